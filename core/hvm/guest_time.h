// Guest time: the platform time of an HVM domain, never going backwards
// across host CPUs, plus each virtual CPU's own offset.
#pragma once

#include "core/arch/time_scale.h"
#include "core/hvm/hpet.h"
#include "core/hvm/pit.h"
#include "core/hvm/pmtimer.h"
#include "core/hvm/rtc.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

struct pl_time {
    s64 stime_offset;  // added to the time counted on the TSC
    u64 tsc_base;      // the host TSC at domain creation
    time_scale tsc_scale;
    u64 last_guest_time;
    spinlock_t pl_time_lock;
    PITState vpit;
    RTCState vrtc;
    PMTState vpmt;
    HPETState vhpet;
};

void hvm_init_guest_time(domain *d);
// The domain's platform time in nanoseconds, which every virtual CPU's guest
// time follows.
u64 hvm_get_platform_time(domain *d);
u64 hvm_get_guest_time(vcpu *v);
void hvm_set_guest_time(vcpu *v, u64 gtime);

}  // namespace vyr
