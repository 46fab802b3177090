// The periodic-timer core: one host timer per guest timer source, ticks
// counted as they fall due, the earliest due source raised before each VM
// entry and its tick booked when the guest takes the interrupt.
#include "core/arch/div64.h"
#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/irq.h"
#include "core/hvm/support.h"
#include "core/hvm/periodic_time.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

constexpr u64 MIN_PERIOD = 100000;  // 0.1 ms: at most 10 000 host timers a second

u64 timer_mode(const vcpu *v)
{
    return v->domain->arch.hvm_domain.params[HVM_PARAM_TIMER_MODE];
}

// One lock per vCPU guards both its list of sources and the records on it.
spinlock_t *tm_lock(vcpu *v)
{
    return &v->arch.hvm_vcpu.tm_lock;
}

// Locks a record from its side: its owner may change meanwhile.
void pt_lock(periodic_time *pt)
{
    for (;;) {
        vcpu *v = pt->vcpu;
        spin_lock(tm_lock(v));
        // The owner was read without a lock, so the lock taken may belong to a former owner. Only
        // when the owner is still the same does the lock held protect the record; otherwise try
        // again.
        if (v == pt->vcpu)
            return;
        spin_unlock(tm_lock(v));
    }
}

void pt_unlock(periodic_time *pt)
{
    spin_unlock(tm_lock(pt->vcpu));
}

// Catches up with deadlines that have passed, counting a tick for each, and leaves scheduled in
// the future. With a 10 ms period and a deadline 25 ms ago, n is 2 + 1 = 3 and the next deadline
// is 5 ms ahead. The caller holds the tm_lock.
void pt_process_missed_ticks(periodic_time *pt)
{
    // Also keeps a zero period away from the division below: one_shot is set exactly when the
    // period is 0.
    if (pt->one_shot)
        return;
    s_time_t missed = NOW() - pt->scheduled;
    if (missed <= 0)
        return;
    u64 n = div64_u64(static_cast<u64>(missed), pt->period) + 1;
    // No ticks are added in this mode. With none pending, the record is marked so that
    // pt_save_timer leaves its host timer running; otherwise the timer could be stopped at every
    // switch and hardly ever tick.
    if (timer_mode(pt->vcpu) == tmode_drop_missed)
        pt->do_not_freeze = pt->pending_intr_nr == 0;
    else
        pt->pending_intr_nr += static_cast<u32>(n);
    pt->scheduled += static_cast<s_time_t>(n * pt->period);
}

// Runs when the host timer expires. The expiry itself counts as one tick, and the deadline moves
// on by its period before the missed ones are added, so it isn't counted twice. For a 10 ms
// period, 35 ms late: one tick, 25 ms still missed, three more ticks, next expiry in 5 ms.
void pt_timer_fn(void *data)
{
    auto *pt = static_cast<periodic_time *>(data);
    pt_lock(pt);
    pt->pending_intr_nr++;
    pt->do_not_freeze = false;
    if (!pt->one_shot) {
        pt->scheduled += static_cast<s_time_t>(pt->period);
        pt_process_missed_ticks(pt);
        set_timer(&pt->timer, pt->scheduled);
    }
    // Gets the vCPU to notice the tick. Done under the lock because the owner is read from the
    // record.
    vcpu_kick(pt->vcpu);
    pt_unlock(pt);
}

// An ISA source counts as masked only when neither controller can deliver it: the PIC path is
// tried first, then the mask of its IOAPIC pin.
bool pt_irq_masked(periodic_time *pt)
{
    vcpu *v = pt->vcpu;
    if (pt->source == pt_source_lapic)
        return vlapic_hw_disabled(v) || (vlapic_get_reg(v, APIC_LVTT) & APIC_LVT_MASKED);

    hvm_domain &hd = v->domain->arch.hvm_domain;
    unsigned int isa_irq = pt->irq & 15;
    if (!(hd.vpic[isa_irq >> 3].imr & (1u << (isa_irq & 7))) && vlapic_accept_pic_intr(v))
        return false;
    return hd.vioapic->hw.redirtbl[hvm_isa_irq_to_gsi(isa_irq)].fields.mask;
}

int pt_irq_vector(periodic_time *pt, u8 src)
{
    if (pt->source == pt_source_lapic)
        return pt->irq;
    hvm_domain &hd = pt->vcpu->domain->arch.hvm_domain;
    unsigned int isa_irq = pt->irq & 15;
    if (src == hvm_intsrc_pic)
        return hd.vpic[isa_irq >> 3].irq_base + (isa_irq & 7);
    return hd.vioapic->hw.redirtbl[hvm_isa_irq_to_gsi(isa_irq)].fields.vector;
}

// Finds the source that an injected interrupt belongs to. The vector alone doesn't prove it, since
// another device may use the same one, so the source must also have a tick pending and have been
// raised by pt_update_irq.
periodic_time *is_pt_irq(vcpu *v, hvm_intack intack)
{
    periodic_time *pt;
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list)
        if (pt->pending_intr_nr && pt->irq_issued && intack.vector == pt_irq_vector(pt, intack.source))
            return pt;
    return nullptr;
}

}  // namespace

void create_periodic_time(vcpu *v, periodic_time *pt, u64 delta, u64 period, u8 irq, time_cb cb,
                          void *data)
{
    ASSERT(pt->source != 0);
    ASSERT(pt->source == pt_source_lapic || irq < 16);
    // The record may still be on a list with a live host timer from an earlier call. A record used
    // for the first time must be zeroed, because destroy_periodic_time goes by its vcpu pointer.
    destroy_periodic_time(pt);

    spin_lock(tm_lock(v));
    pt->pending_intr_nr = 0;
    pt->do_not_freeze = false;
    pt->irq_issued = false;

    // Zero is exempt from the floor because it asks for a one-shot timer.
    if (period != 0 && period < MIN_PERIOD) {
        // The exchange lets only the first caller print. The flag isn't reset here, so re-creating
        // the record doesn't warn again.
        if (!__atomic_exchange_n(&pt->warned_timeout_too_short, true, __ATOMIC_SEQ_CST))
            guest_printk(GLOG_WARNING, 0, "HVM_PlatformTime: program too small period %llu\n",
                         static_cast<unsigned long long>(period));
        period = MIN_PERIOD;
    }

    pt->period = period;
    pt->vcpu = v;
    // The starting point of the due time, which pt_update_irq works out as this plus one period.
    pt->last_plt_gtime = hvm_get_guest_time(v);
    pt->irq = irq;
    pt->period_cycles = period;
    pt->one_shot = period == 0;
    // A delta of 10 ms puts a periodic LAPIC source 10 + 5 = 15 ms ahead, and any other source 10
    // ms ahead.
    pt->scheduled = NOW() + static_cast<s_time_t>(delta);
    // Periodic LAPIC ticks fall between the ticks of the other sources.
    if (pt->source == pt_source_lapic && !pt->one_shot)
        pt->scheduled += static_cast<s_time_t>(delta >> 1);
    pt->cb = cb;
    pt->priv = data;

    pt->on_list = true;
    list_add(&pt->list, &v->arch.hvm_vcpu.tm_list);
    init_timer(&pt->timer, pt_timer_fn, pt, static_cast<unsigned int>(v->processor));
    set_timer(&pt->timer, pt->scheduled);
    spin_unlock(tm_lock(v));
}

// Can be called on a zeroed record, which has no vCPU and hence no lock, and again on a destroyed
// one, where on_list prevents a second removal.
void destroy_periodic_time(periodic_time *pt)
{
    if (pt->vcpu == nullptr)
        return;
    pt_lock(pt);
    if (pt->on_list)
        list_del(&pt->list);
    pt->on_list = false;
    pt_unlock(pt);
    // Outside the lock: the handler takes it.
    kill_timer(&pt->timer);
}

// Raises at most one source per call; the others keep their pending ticks for later calls. The due
// time is in guest time, so a one-shot source, whose period is 0, is due from the moment it was
// created.
void pt_update_irq(vcpu *v)
{
    periodic_time *earliest = nullptr, *pt;
    u64 earliest_due = 0;

    spin_lock(tm_lock(v));
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list) {
        if (pt->pending_intr_nr == 0 || pt_irq_masked(pt))
            continue;
        u64 due = pt->last_plt_gtime + pt->period_cycles;
        // The strict comparison keeps the first of equal due times, and as list_add puts new
        // records at the head, that is the one created last.
        if (earliest == nullptr || due < earliest_due) {
            earliest = pt;
            earliest_due = due;
        }
    }
    if (earliest == nullptr) {
        spin_unlock(tm_lock(v));
        return;
    }
    // Marked and copied while the lock is held, as the record may be changed or destroyed once it
    // is released.
    earliest->irq_issued = true;
    u8 irq = earliest->irq;
    u8 source = earliest->source;
    spin_unlock(tm_lock(v));

    // The interrupt lock is never taken under tm_lock.
    if (source == pt_source_lapic) {
        vlapic_set_irq(v, irq, 0);
    } else {
        // A fresh edge for the PIC and the IOAPIC.
        hvm_isa_irq_deassert(v->domain, irq);
        // The line stays high afterwards. Asserting a high line changes nothing, so without the
        // deassert before it the next tick would raise no interrupt.
        hvm_isa_irq_assert(v->domain, irq);
    }
}

// Does the bookkeeping for a tick the guest has taken, according to the timer mode, then tells the
// device. Clearing irq_issued keeps a later interrupt with the same vector from being booked until
// pt_update_irq raises the source again.
void pt_intr_post(vcpu *v, hvm_intack intack)
{
    spin_lock(tm_lock(v));
    periodic_time *pt = is_pt_irq(v, intack);
    // The interrupt came from something other than a raised timer source, so there is nothing to
    // book.
    if (pt == nullptr) {
        spin_unlock(tm_lock(v));
        return;
    }

    u64 mode = timer_mode(v);
    pt->irq_issued = false;
    // Leaving the list is what ends a one-shot source: its pending count stays as it is, but
    // pt_update_irq no longer comes across it.
    if (pt->one_shot) {
        if (pt->on_list)
            list_del(&pt->list);
        pt->on_list = false;
    } else if (mode == tmode_drop_missed || mode == tmode_single_catchup) {
        // One interrupt stands for all the ticks due so far, and the next due time counts from
        // now.
        pt->last_plt_gtime = hvm_get_guest_time(v);
        pt->pending_intr_nr = 0;
    } else {
        // Books exactly one tick. Those left stay pending, and the due time moves on by whole
        // periods, so it doesn't drift with late delivery.
        pt->last_plt_gtime += pt->period_cycles;
        pt->pending_intr_nr--;
    }
    // Moves the guest's clock forward to the tick it has just taken, and not back: with a 10 ms
    // period and guest time still at 0, the first tick sets it to 10 ms.
    if (mode == tmode_hold_guest_time && hvm_get_guest_time(v) < pt->last_plt_gtime)
        hvm_set_guest_time(v, pt->last_plt_gtime);

    // Copied because the record may change once the lock is released. The call must come after
    // that, as a callback that re-creates or destroys its source takes tm_lock again.
    time_cb cb = pt->cb;
    void *priv = pt->priv;
    spin_unlock(tm_lock(v));
    // The callback takes its device's own lock.
    if (cb != nullptr)
        cb(v, priv);
}

void pt_save_timer(vcpu *v)
{
    // A blocked vCPU's timers must keep running to wake it.
    if (test_bit(PAUSEF_blocked, &v->pause_flags))
        return;
    periodic_time *pt;
    spin_lock(tm_lock(v));
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list)
        if (!pt->do_not_freeze)
            stop_timer(&pt->timer);
    // Only in this mode is the guest's clock held while the vCPU is away; pt_restore_timer puts
    // the saved value back.
    if (timer_mode(v) == tmode_hold_guest_time)
        v->arch.hvm_vcpu.guest_time = hvm_get_guest_time(v);
    spin_unlock(tm_lock(v));
}

void pt_restore_timer(vcpu *v)
{
    periodic_time *pt;
    spin_lock(tm_lock(v));
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list) {
        // Accounts for the time away before the timer is armed, so that its deadline lies ahead
        // instead of expiring at once.
        pt_process_missed_ticks(pt);
        set_timer(&pt->timer, pt->scheduled);
    }
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    // Zero means that nothing was saved, as when the vCPU was blocked. Clearing the value after
    // use keeps a later restore from setting the clock back to it.
    if (timer_mode(v) == tmode_hold_guest_time && hv.guest_time != 0) {
        hvm_set_guest_time(v, hv.guest_time);
        hv.guest_time = 0;
    }
    spin_unlock(tm_lock(v));
}

// Reads v->processor, which must therefore name the new host CPU before the call.
void pt_migrate(vcpu *v)
{
    periodic_time *pt;
    spin_lock(tm_lock(v));
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list)
        migrate_timer(&pt->timer, static_cast<unsigned int>(v->processor));
    spin_unlock(tm_lock(v));
}

void pt_reset(vcpu *v)
{
    periodic_time *pt;
    spin_lock(tm_lock(v));
    list_for_each_entry(pt, &v->arch.hvm_vcpu.tm_list, list) {
        pt->pending_intr_nr = 0;
        // Both clocks start again together: the due time counts from the guest's present time and
        // the host deadline from the host's.
        pt->last_plt_gtime = hvm_get_guest_time(pt->vcpu);
        pt->scheduled = NOW() + static_cast<s_time_t>(pt->period);
        set_timer(&pt->timer, pt->scheduled);
    }
    spin_unlock(tm_lock(v));
}

void hvm_migrate_timers(vcpu *v)
{
    rtc_migrate_timers(v);
    pt_migrate(v);
}

}  // namespace vyr
