// The ACPI power-management timer and the PM1a event block: a 32-bit
// counter at 3.579545 MHz of guest time at port PM base + 8, PM1a status and
// enable at PM base + 0-3, and the SCI on ISA line 9. The PM base is 0x1F40
// until the device model reports that the guest moved it.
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
    u32 tick_fraction;  // counted towards the next tick, 0.32 fixed point
    struct timer timer;
    spinlock_t lock;
    u32 base;  // the PM base: the event block's first port, 0 when off
};

constexpr u32 PM_BASE_DEFAULT = 0x1F40;

void pmtimer_init(vcpu *v);
void pmtimer_deinit(domain *d);
// Moves the event block and the timer with the PM base: a 64-port block
// below 0x10000, or 0 to take them off the port space. 0, or -22 (EINVAL)
// for any other base. Before vCPU 0 exists the parameter alone holds it.
long pmtimer_set_base(domain *d, u64 base);
int handle_pmt_io(int dir, u32 port, u32 bytes, u32 *val);
int handle_evt_io(int dir, u32 port, u32 bytes, u32 *val);

}  // namespace vyr
