// Scheduling bookkeeping on host threads: the host decides which thread runs;
// the core only records run states and parks or wakes the guest's runner.
#include "core/sched.h"

#include "core/bitops.h"
#include "core/bug.h"
#include "core/follow_lock.h"
#include "core/lib.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/softirq.h"
#include "core/xmalloc.h"

namespace vyr {

DEFINE_PER_CPU(schedule_data, schedule_data);

namespace {

// A copy of sched_host_def made by scheduler_init(). Until then its hooks are null and calls
// through it are skipped.
scheduler ops;

void hostsched_init()
{
}

int hostsched_vcpu_init(vcpu *v)
{
    printk("*** sched_init_vcpu %d:%d\n", v->domain->domain_id, v->vcpu_id);
    auto *info = static_cast<hostsched_info *>(_xmalloc(sizeof(hostsched_info), alignof(hostsched_info)));
    if (info == nullptr)
        return -1;
    // Zeroing leaves the halted mark clear, so a wake before the first park makes no host call.
    memset(info, 0, sizeof(*info));
    v->sched_priv = info;
    return 0;
}

void hostsched_vcpu_destroy(vcpu *v)
{
    xfree(v->sched_priv);
    v->sched_priv = nullptr;
}

void hostsched_vcpu_yield(vcpu *)
{
}

// Locks the schedule lock of v's CPU, following v if it moved meanwhile.
void vcpu_schedule_lock(vcpu *v)
{
    // The processor is passed as a callable and not as a value, so that it can be read again once
    // a lock is held and the lock of the right CPU taken if v has moved.
    spin_lock_following([v] { return static_cast<unsigned int>(v->processor); },
                        [](unsigned int cpu) {
                            return &per_cpu(schedule_data, cpu).schedule_lock;
                        });
}

void vcpu_schedule_unlock(vcpu *v)
{
    // Reads the processor anew, so it must not change between lock and unlock, or another CPU's
    // lock would be released.
    spin_unlock(&per_cpu(schedule_data, v->processor).schedule_lock);
}

unsigned long vcpu_schedule_lock_irqsave(vcpu *v)
{
    // Preemption stops before the lock is taken and returns only after it is dropped, so the host
    // does not deschedule a holder while others spin.
    unsigned long flags = local_irq_save_flags();
    vcpu_schedule_lock(v);
    return flags;
}

void vcpu_schedule_unlock_irqrestore(vcpu *v, unsigned long flags)
{
    vcpu_schedule_unlock(v);
    local_irq_restore(flags);
}

// The domain state from its virtual CPUs' states: see the table of states
// in domain_runstate_info users.
u32 domain_state_of(domain *d)
{
    // Indexed by a mask of running (1), runnable (2) and blocked (4). One running and one runnable
    // give 3, hence state 2; runnable with blocked gives 6, hence state 5.
    static constexpr u8 state_of_mask[8] = {0xFF, 0, 1, 2, 3, 4, 5, 2};
    unsigned int mask = 0;
    for_each_vcpu(d, v) {
        // A virtual CPU that is down and offline does not count; otherwise it would make the
        // domain look partly blocked.
        if (v->runstate.state == VCPU_RS_offline && test_bit(PAUSEF_down, &v->pause_flags))
            continue;
        mask |= 1u << v->runstate.state;
    }
    if (mask & (1u << VCPU_RS_offline))
        mask |= 1u << VCPU_RS_blocked;
    // At least one virtual CPU must have been counted, since index 0 selects 0xFF, which is no
    // domain state.
    ASSERT(mask != 0);
    // Bit 3 folds into bit 2 above; the low three bits select the state.
    return state_of_mask[mask & 7];
}

// Charges the time since the last change to the old state, then enters the new one. Entered at 100
// and changed at 250, the old state gains 150. The caller holds the schedule lock of v's CPU and
// passes a state that differs from the current one.
void vcpu_runstate_change(vcpu *v, int new_state, s_time_t now)
{
    ASSERT(v->runstate.state != new_state);
    ASSERT(spin_is_locked(&per_cpu(schedule_data, v->processor).schedule_lock));

    v->runstate.time[v->runstate.state] += now - v->runstate.state_entry_time;
    v->runstate.state_entry_time = now;
    v->runstate.state = new_state;

    domain *d = v->domain;
    // Virtual CPUs of one domain can change state under different schedule locks. Instead of
    // waiting here with one held, the change is counted as missed, and the domain state stays as
    // it was until a later change recomputes it.
    if (!spin_trylock(&d->runstate_lock)) {
        atomic_inc(&d->runstate_missed_changes);
        return;
    }
    ASSERT(d->runstate.state <= 5);
    d->runstate.time[d->runstate.state] += now - d->runstate.state_entry_time;
    d->runstate.state_entry_time = now;
    // Computed after v's own state is stored, so the new state is included.
    d->runstate.state = domain_state_of(d);
    spin_unlock(&d->runstate_lock);
}

bool local_events_need_delivery(vcpu *v)
{
    if (is_hvm_vcpu(v))
        return hvm_local_events_need_delivery(v);
    // A guest that is not HVM needs an event both pending and unmasked; without a vcpu_info there
    // is nothing to deliver.
    return v->vcpu_info && v->vcpu_info->evtchn_upcall_pending &&
           !v->vcpu_info->evtchn_upcall_mask;
}

long do_block()
{
    vcpu *v = current;
    // Blocking unmasks event delivery, as a masked event would not count in the check below and
    // could not end the block.
    if (v->vcpu_info)
        v->vcpu_info->evtchn_upcall_mask = 0;
    // The flag is set before events are checked. An event arriving in between finds the flag set
    // and can clear it; in the opposite order that wake could be lost.
    set_bit(PAUSEF_blocked, &v->pause_flags);
    if (local_events_need_delivery(v))
        clear_bit(PAUSEF_blocked, &v->pause_flags);
    else
        raise_softirq(SCHEDULE_SOFTIRQ);
    return 0;
}

}  // namespace

const scheduler sched_host_def = {
    "Host Scheduler", "host", 6,
    hostsched_init, nullptr, nullptr, hostsched_vcpu_init, hostsched_vcpu_destroy,
    nullptr, hostsched_vcpu_wake, hostsched_vcpu_yield, nullptr, nullptr, nullptr,
    nullptr, nullptr,
};

void scheduler_init()
{
    open_softirq(SCHEDULE_SOFTIRQ, schedule);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        spin_lock_init(&per_cpu(schedule_data, cpu).schedule_lock);
    // From here on the hooks are live, so this must come before the first sched_init_vcpu().
    ops = sched_host_def;
    printk("Using scheduler: %s (%s)\n", ops.name, ops.opt_name);
    if (ops.init)
        ops.init();
}

int sched_init_vcpu(vcpu *v, unsigned int cpu)
{
    domain *d = v->domain;
    v->processor = static_cast<int>(cpu);
    // Idle and pinned virtual CPUs may use one CPU only, so CPU 1 gives the mask 0b10; others
    // start with every bit set.
    v->cpu_affinity = (is_idle_domain(d) || d->is_pinned) ? cpumask_of(cpu) : ~0u;

    init_timer(&v->periodic_timer, vcpu_periodic_timer_fn, v, cpu);
    init_timer(&v->singleshot_timer, vcpu_singleshot_timer_fn, v, cpu);
    init_timer(&v->poll_timer, poll_timer_fn, v, cpu);

    // The idle virtual CPU is what its CPU runs from the start, so it is marked running here
    // without passing through schedule_vcpu().
    if (is_idle_domain(d)) {
        per_cpu(schedule_data, cpu).curr = v;
        per_cpu(schedule_data, cpu).idle = v;
        v->is_running = true;
    }
    // A nonzero result is a failure: the hook returns -1 when its record cannot be allocated.
    return ops.init_vcpu ? ops.init_vcpu(v) : 0;
}

void sched_destroy_vcpu(vcpu *v)
{
    // The timers go first, so that none of them is left to act on v once its scheduler record has
    // been freed.
    kill_timer(&v->periodic_timer);
    kill_timer(&v->singleshot_timer);
    kill_timer(&v->poll_timer);
    if (ops.destroy_vcpu)
        ops.destroy_vcpu(v);
}

int sched_init_domain(domain *d)
{
    zalt_printk("*** sched_init_domain %d\n", d->domain_id);
    return 0;
}

void sched_destroy_domain(domain *)
{
    BUG();
}

void vcpu_sleep_nosync(vcpu *v)
{
    unsigned long flags = vcpu_schedule_lock_irqsave(v);
    // Only the runnable state is changed here. A virtual CPU that is still running keeps its state
    // until schedule() on its CPU records the change.
    if (!vcpu_runnable(v) && v->runstate.state == VCPU_RS_runnable)
        vcpu_runstate_change(v, VCPU_RS_offline, NOW());
    vcpu_schedule_unlock_irqrestore(v, flags);
}

void vcpu_sleep_sync(vcpu *v)
{
    vcpu_sleep_nosync(v);
    sync_vcpu_execstate(v);
}

void vcpu_wake(vcpu *v)
{
    unsigned long flags = vcpu_schedule_lock_irqsave(v);
    if (vcpu_runnable(v)) {
        // Covers blocked and offline. One that is already running or runnable keeps its state but
        // still gets the wake hook, because its runner may be parked.
        if (v->runstate.state >= VCPU_RS_blocked)
            vcpu_runstate_change(v, VCPU_RS_runnable, NOW());
        if (ops.wake)
            ops.wake(v);
    } else if (!test_bit(PAUSEF_blocked, &v->pause_flags) &&
               v->runstate.state == VCPU_RS_blocked) {
        // No longer blocked but still paused: it moves to offline, so that the time from now on is
        // not charged to blocking.
        vcpu_runstate_change(v, VCPU_RS_offline, NOW());
    }
    vcpu_schedule_unlock_irqrestore(v, flags);
}

void schedule()
{
    vcpu *prev = current;
    s_time_t now = NOW();
    perfc_incr(sched_run);
    // Nothing to record while prev can go on; choosing another thread is left to the host.
    if (vcpu_runnable(prev))
        return;

    schedule_data *sd = &this_cpu(schedule_data);
    spin_lock_irq(&sd->schedule_lock);
    // Evaluated again under the lock, since a wake may have come after the first check. Blocked
    // takes precedence over paused, and equal states are skipped because vcpu_runstate_change()
    // asserts a real change.
    int state = test_bit(PAUSEF_blocked, &prev->pause_flags) ? VCPU_RS_blocked
                : vcpu_runnable(prev)                          ? VCPU_RS_runnable
                                                               : VCPU_RS_offline;
    if (state != prev->runstate.state)
        vcpu_runstate_change(prev, state, now);
    prev->is_running = false;
    spin_unlock_irq(&sd->schedule_lock);
}

void schedule_vcpu(vcpu *next)
{
    s_time_t now = NOW();
    schedule_data *sd = &this_cpu(schedule_data);
    spin_lock_irq(&sd->schedule_lock);
    ASSERT(next->runstate.state != VCPU_RS_running);
    vcpu_runstate_change(next, VCPU_RS_running, now);
    ASSERT(!next->is_running);
    next->is_running = true;
    spin_unlock_irq(&sd->schedule_lock);

    perfc_incr(sched_ctx);

    domain *d = next->domain;
    // Each set bit names a virtual CPU that paused itself until next runs; 0b101 releases 0 and 2.
    // This comes after the unlock because waking one needs the schedule lock of its CPU, which may
    // be the same lock.
    for (unsigned int id = 0; id < MAX_VIRT_CPUS; id++) {
        if (!(next->paused_dependent & cpumask_of(id)))
            continue;
        // The atomic clear claims the bit. If someone else cleared it since the plain test, the
        // unpause is skipped, so a pause is not undone twice.
        if (!(__atomic_fetch_and(&next->paused_dependent, ~cpumask_of(id), __ATOMIC_SEQ_CST) &
              cpumask_of(id)))
            continue;
        vcpu *dependant = d->vcpu[id];
        vcpu_unpause(dependant);
        next->deferred_wake++;
        dependant->pause_self_woken++;
    }
    atomic_set(&next->dependent_pause_deferred, 0);

    update_vcpu_system_time(next);
}

void context_saved(vcpu *prev)
{
    prev->is_running = false;
    // Makes the cleared running flag visible before the migrating flag is read. Without the fence,
    // a CPU that sets that flag and then looks at is_running could miss this change while this one
    // misses the flag.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (test_bit(PAUSEF_migrating, &prev->pause_flags))
        vcpu_migrate(prev);
}

long do_sched_op_compat(int cmd, unsigned long arg)
{
    switch (cmd) {
    case SCHEDOP_yield:
        // The host picks the threads to run; there is nothing to give up.
        return 0;
    case SCHEDOP_block:
        return do_block();
    case SCHEDOP_shutdown:
        // Only the low eight bits of the argument are kept as the reason, so 0x102 becomes 2.
        domain_shutdown(current->domain, static_cast<u8>(arg));
        return 0;
    default:
        return -38;
    }
}

void hostsched_setup_vm(vcpu *v, ::vm_info *vm)
{
    auto *info = static_cast<hostsched_info *>(v->sched_priv);
    ASSERT(info != nullptr);
    info->hi_vm_info = vm;
}

void hostsched_halt_vm(vcpu *v)
{
    auto *info = static_cast<hostsched_info *>(v->sched_priv);
    ASSERT(info != nullptr);
    perfc_incr(hostsched_halt_vm);
    // The mark comes before the park, so a wake in between reaches the host,
    // which keeps it for the coming wait.
    set_bit(0, &info->hi_host_halted);
    // Preemption must be allowed again before the thread sleeps in the host.
    host_preemption_enable();
    zalt_info.zi_halt_vm(info->hi_vm_info);
}

void hostsched_vcpu_wake(vcpu *v)
{
    auto *info = static_cast<hostsched_info *>(v->sched_priv);
    ASSERT(info != nullptr);
    // Testing and clearing in one atomic step lets only one of several racing wakers call the
    // host; the others find the mark gone and return.
    if (!test_and_clear_bit(0, &info->hi_host_halted))
        return;
    perfc_incr(hostsched_wake_vm);
    zalt_info.zi_wake_vm(info->hi_vm_info);
}

void hostsched_vcpu_softirq(vcpu *v)
{
    hostsched_vcpu_wake(v);
}

void vcpu_runstate_get(vcpu *v, vcpu_runstate_info *out)
{
    unsigned long flags = vcpu_schedule_lock_irqsave(v);
    *out = v->runstate;
    // The stored times stop at the last change, so the copy is topped up with the time spent in
    // the present state. The record itself stays unchanged.
    out->time[out->state] += NOW() - out->state_entry_time;
    vcpu_schedule_unlock_irqrestore(v, flags);
}

void domain_runstate_get(domain *d, domain_runstate_info *out)
{
    // While this lock is held, a state change in the domain does not wait but is counted as
    // missed.
    spin_lock(&d->runstate_lock);
    *out = d->runstate;
    out->time[out->state] += NOW() - out->state_entry_time;
    spin_unlock(&d->runstate_lock);
}

}  // namespace vyr
