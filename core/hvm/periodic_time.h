// Guest timer sources that tick into interrupts (PIT channel 0, the RTC's
// periodic interrupt, the local APIC timer) on one list per virtual CPU,
// with the missed-tick policy of the domain's timer mode.
#pragma once

#include "core/list.h"
#include "core/time.h"
#include "core/timer.h"
#include "core/types.h"

namespace vyr {

struct vcpu;
struct hvm_intack;

using time_cb = void (*)(vcpu *v, void *opaque);

enum : u8 {
    pt_source_isa = 1,    // an ISA interrupt line
    pt_source_lapic = 2,  // a local APIC vector
};

// Timer modes: the values of the timer-mode HVM parameter.
enum : u64 {
    tmode_hold_guest_time = 0,
    tmode_replay_missed = 1,
    tmode_drop_missed = 2,
    tmode_single_catchup = 3,
};

struct periodic_time {
    list_head list;
    bool on_list;
    bool one_shot;
    bool do_not_freeze;
    bool irq_issued;
    bool warned_timeout_too_short;
    u8 source;  // pt_source_*; 0: not set
    u8 irq;     // ISA line or LAPIC vector
    struct vcpu *vcpu;
    u32 pending_intr_nr;
    u64 period;
    u64 period_cycles;
    s_time_t scheduled;
    u64 last_plt_gtime;
    struct timer timer;
    time_cb cb;
    void *priv;
};

void create_periodic_time(vcpu *v, periodic_time *pt, u64 delta, u64 period, u8 irq, time_cb cb,
                          void *data);
void destroy_periodic_time(periodic_time *pt);

// Before each VM entry: raise the most overdue unmasked source.
void pt_update_irq(vcpu *v);
// After the interrupt assist injected intack: book the tick.
void pt_intr_post(vcpu *v, hvm_intack intack);

void pt_save_timer(vcpu *v);
void pt_restore_timer(vcpu *v);
void pt_migrate(vcpu *v);
void pt_reset(vcpu *v);
// Moves every guest timer of v to its current host CPU.
void hvm_migrate_timers(vcpu *v);

}  // namespace vyr
