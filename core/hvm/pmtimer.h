// The ACPI power-management timer and the PM1a event block: a 32-bit
// counter at 3.579545 MHz of guest time at port 0x1F48, PM1a status and
// enable at 0x1F40-0x1F43, and the SCI on ISA line 9.
#pragma once

#include "core/spinlock.h"
#include "core/timer.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

struct hvm_hw_pmtimer {
    u32 tmr_val;
    u16 pm1a_sts;
    u16 pm1a_en;
};
static_assert(sizeof(hvm_hw_pmtimer) == 8);

struct PMTState {
    hvm_hw_pmtimer pm;
    struct vcpu *vcpu;
    u64 last_gtime;
    u64 scale;  // PM ticks per nanosecond, 32.32 fixed point
    struct timer timer;
    spinlock_t lock;
};

void pmtimer_init(vcpu *v);
void pmtimer_deinit(domain *d);
int handle_pmt_io(int dir, u32 port, u32 bytes, u32 *val);
int handle_evt_io(int dir, u32 port, u32 bytes, u32 *val);

}  // namespace vyr
