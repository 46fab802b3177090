// The state of a high-precision event timer block: three comparators and a
// 62.5 MHz main counter of guest time. Its MMIO handler is not in the core's
// table, so guest accesses go to the device model.
#pragma once

#include "core/hvm/periodic_time.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;
struct hvm_mmio_handler;

constexpr unsigned int HPET_TIMER_NUM = 3;
constexpr unsigned long HPET_BASE_ADDRESS = 0xFED00000;

struct hpet_registers {
    u64 capability;
    u64 config;
    u64 isr;
    u64 mc64;  // the main counter while halted
    struct {
        u64 config, cmp, fsb;
    } timers[HPET_TIMER_NUM];
    u64 period[HPET_TIMER_NUM];
    u64 comparator64[HPET_TIMER_NUM];
};

struct HPETState {
    hpet_registers hpet;
    struct vcpu *vcpu;
    u64 stime_freq;
    u64 hpet_to_ns_scale;  // ns = ticks * scale >> 10
    u64 hpet_to_ns_limit;
    u64 mc_offset;
    periodic_time pt[HPET_TIMER_NUM];
    spinlock_t lock;
};

void hpet_init(vcpu *v);
void hpet_deinit(domain *d);
extern const hvm_mmio_handler hpet_mmio_handler;

}  // namespace vyr
