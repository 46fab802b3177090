// Domains and virtual CPUs: creation, lookup, pausing, shutdown and crash,
// and the switch of a CPU's current virtual CPU.
#include "core/domain.h"

#include "core/bitops.h"
#include "core/arch/traps.h"
#include "core/bug.h"
#include "core/event_channel.h"
#include "core/grant_table.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/pending_ops.h"
#include "core/rangeset.h"
#include "core/sched.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/xmalloc.h"

namespace vyr {

// Sorted by ascending id. Insertions hold domlist_update_lock, while lookups walk the hash chains
// without it.
domain *domain_list;
domain *domain_hash[256];
DEFINE_SPINLOCK(domlist_update_lock);
domain *dom0;
vcpu *idle_vcpu[NR_CPUS];
// The virtual CPU whose registers are loaded on this CPU. It may differ from current while the
// idle one runs, because switching to idle leaves the previous state loaded.
DEFINE_PER_CPU(vcpu *, curr_vcpu);

// Virtual CPUs of domain 0 stay on their CPU when this is on.
static bool opt_dom0_vcpus_pin = false;

// TLB-flush flag that makes the flushed CPUs give up lazily held state.
constexpr unsigned int FLUSH_TLB = 0x100;

domain *alloc_domain_struct()
{
    auto *d = static_cast<domain *>(_xmalloc(sizeof(domain), alignof(domain)));
    if (d != nullptr)
        memset(d, 0, sizeof(*d));
    return d;
}

void free_domain_struct(domain *d)
{
    xfree(d);
}

vcpu *alloc_vcpu_struct()
{
    auto *v = static_cast<vcpu *>(_xmalloc(sizeof(vcpu), 128));
    if (v != nullptr)
        memset(v, 0, sizeof(*v));
    return v;
}

void free_vcpu_struct(vcpu *v)
{
    xfree(v);
}

// Builds a domain in stages and returns null if one fails. init_status records the stages passed,
// so that the exit at fail knows what to undo. The domain becomes visible to lookups as the very
// last step.
domain *domain_create(domid_t id, unsigned int flags, u32)
{
    enum { INIT_xsm = 1, INIT_rangeset = 2, INIT_evtchn = 4, INIT_gnttab = 8, INIT_arch = 16 };
    unsigned int init_status = 0;

    domain *d = alloc_domain_struct();
    if (d == nullptr)
        return nullptr;
    d->domain_id = id;
    spin_lock_init(&d->domain_lock);
    spin_lock_recursive_init(&d->page_alloc_lock);
    spin_lock_init(&d->shutdown_lock);
    spin_lock_init(&d->hypercall_deadlock_mutex);
    spin_lock_init(&d->evtchn_lock);
    spin_lock_init(&d->watchdog_lock);
    spin_lock_init(&d->runstate_lock);
    INIT_LIST_HEAD(&d->page_list);
    INIT_LIST_HEAD(&d->vyrpage_list);

    // The security module allocates nothing and permits everything.
    init_status |= INIT_xsm;

    atomic_set(&d->refcnt, 1);
    if (flags & DOMCRF_hvm)
        d->is_hvm = true;
    if (id == 0 && opt_dom0_vcpus_pin)
        d->is_pinned = true;

    // A dummy domain ends here: it has its locks, lists and one reference, but is not entered in
    // the list or hash, so lookups by id do not find it.
    if (flags & DOMCRF_dummy)
        return d;

    rangeset_domain_initialise(d);
    init_status |= INIT_rangeset;

    if (!is_idle_domain(d)) {
        // A new domain starts with one pause held in the controller's name and cannot run until a
        // matching domain_unpause.
        d->is_paused_by_controller = true;
        atomic_set(&d->pause_count, 1);
        if (evtchn_init(d) != 0)
            goto fail;
        init_status |= INIT_evtchn;
        if (grant_table_create(d) != 0)
            goto fail;
        init_status |= INIT_gnttab;
    }

    if (arch_domain_create(d, flags) != 0)
        goto fail;
    init_status |= INIT_arch;

    d->iomem_caps = rangeset_new(d, "I/O Memory", RANGESETF_prettyprint_hex);
    d->irq_caps = rangeset_new(d, "Interrupts", 0);
    if (d->iomem_caps == nullptr || d->irq_caps == nullptr)
        goto fail;

    if (sched_init_domain(d) != 0)
        goto fail;

    if (!is_idle_domain(d)) {
        spin_lock(&domlist_update_lock);
        // Ascending ids; a new domain goes after those with the same id.
        domain **pd = &domain_list;
        // With ids 0 and 5 present, a new 3 stops at the link inside domain 0, which points to 5,
        // and is inserted there.
        while (*pd != nullptr && (*pd)->domain_id <= d->domain_id)
            pd = &(*pd)->next_in_list;
        d->next_in_list = *pd;
        // The newest domain heads its bucket, so among equal ids a lookup finds it first. Ids 5
        // and 261 share bucket 5, which is why lookups compare the full id.
        d->next_in_hashbucket = domain_hash[id & 0xFF];
        // Both links of d are set before these release stores, so a reader walking without the
        // lock reaches a complete domain.
        __atomic_store_n(pd, d, __ATOMIC_RELEASE);
        __atomic_store_n(&domain_hash[id & 0xFF], d, __ATOMIC_RELEASE);
        spin_unlock(&domlist_update_lock);
    }
    return d;

fail:
    // Teardown runs in the reverse order of construction, on a domain already marked dead and with
    // bit 31 set in its count.
    d->is_dying = DOMDYING_dead;
    atomic_set(&d->refcnt, static_cast<int>(0x80000000u));
    if (init_status & INIT_arch)
        arch_domain_destroy(d);
    if (init_status & INIT_evtchn)
        evtchn_destroy(d);
    if (init_status & INIT_rangeset)
        rangeset_domain_destroy(d);
    free_domain_struct(d);
    return nullptr;
}

// Ids must be handed out upwards from 0 without gaps, because the new virtual CPU is linked behind
// the one with the preceding id. Returns null on failure and then leaves the slot empty.
vcpu *alloc_vcpu(domain *d, unsigned int vcpu_id, unsigned int cpu)
{
    BUG_ON(vcpu_id >= MAX_VIRT_CPUS || d->vcpu[vcpu_id] != nullptr);

    vcpu *v = alloc_vcpu_struct();
    if (v == nullptr)
        return nullptr;
    v->domain = d;
    v->vcpu_id = static_cast<int>(vcpu_id);
    spin_lock_init(&v->virq_lock);

    v->runstate.state = is_idle_domain(d) ? VCPU_RS_running : VCPU_RS_offline;
    v->runstate.state_entry_time = static_cast<u64>(NOW());

    if (!is_idle_domain(d)) {
        // Starts down, so it is not run until something clears this flag.
        set_bit(PAUSEF_down, &v->pause_flags);
        if (d->shared_info != nullptr)
            v->vcpu_info = &d->shared_info->vcpu_info[vcpu_id];
    }

    if (sched_init_vcpu(v, cpu) != 0) {
        free_vcpu_struct(v);
        return nullptr;
    }

    printk("vcpu_initialise %d\n", cpu);
    if (vcpu_initialise(v) != 0) {
        sched_destroy_vcpu(v);
        free_vcpu_struct(v);
        return nullptr;
    }
    printk("vcpu init %d\n", vcpu_id);

    // Entered only after both initialisations succeeded, so that walks over the domain do not meet
    // a half-built one.
    d->vcpu[vcpu_id] = v;
    if (vcpu_id != 0)
        d->vcpu[vcpu_id - 1]->next_in_list = v;

    // A shutdown that began earlier walked the list without v; this check pauses it now.
    vcpu_check_shutdown(v);
    return v;
}

vcpu *alloc_idle_vcpu(unsigned int cpu)
{
    // The idle virtual CPUs share one domain and use the CPU number as their id, so CPU 0 must be
    // set up first and the others in order.
    domain *idle = idle_vcpu[0]->domain;
    vcpu *v = alloc_vcpu(idle, cpu, cpu);
    if (v != nullptr)
        idle_vcpu[cpu] = v;
    return v;
}

// Takes neither a lock nor a reference, whatever the name suggests; a caller that needs a counted
// reference uses get_domain_by_id.
domain *rcu_lock_domain_by_id(domid_t id)
{
    for (domain *d = __atomic_load_n(&domain_hash[id & 0xFF], __ATOMIC_ACQUIRE); d;
         d = d->next_in_hashbucket)
        if (d->domain_id == id)
            return d;
    return nullptr;
}

domain *rcu_lock_current_domain()
{
    return current->domain;
}

// Returns 0 on success, -3 if no domain has the id and -1 if the caller may not act on it. *out is
// written only on success.
int rcu_lock_target_domain_by_id(domid_t id, domain **out)
{
    domain *cur = current->domain;
    if (id == DOMID_SELF) {
        *out = cur;
        return 0;
    }
    domain *d = rcu_lock_domain_by_id(id);
    if (d == nullptr)
        return -3;
    // The caller controls the domain it names as its target.
    if (!cur->is_privileged && cur->target != d)
        return -1;
    *out = d;
    return 0;
}

domain *get_domain_by_id(domid_t id)
{
    domain *d = rcu_lock_domain_by_id(id);
    if (d == nullptr)
        return nullptr;
    // A destroyed domain (bit 31) cannot gain references.
    int old = atomic_read(&d->refcnt);
    for (;;) {
        if (old & static_cast<int>(0x80000000u))
            return nullptr;
        // A failed exchange reloads old, so bit 31 is tested again before the next try. If another
        // CPU raises 1 to 2 in between, the second round stores 3.
        if (__atomic_compare_exchange_n(&d->refcnt.counter, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return d;
    }
}

void vcpu_pause_nosync(vcpu *v)
{
    // Records the caller's address, so each function that pauses reads it itself instead of
    // sharing a helper.
    v->pauser = __builtin_return_address(0);
    atomic_inc(&v->pause_count);
    vcpu_sleep_nosync(v);
}

void vcpu_pause(vcpu *v)
{
    // The synchronous form waits until v is off its CPU, which could not happen while v itself is
    // waiting; use vcpu_pause_nosync there.
    ASSERT(v != current);
    v->pauser = __builtin_return_address(0);
    atomic_inc(&v->pause_count);
    vcpu_sleep_sync(v);
}

void vcpu_unpause(vcpu *v)
{
    // Pauses nest: after two of them the first unpause leaves the count at 1, and just the second
    // wakes v.
    if (atomic_dec_return(&v->pause_count) == 0)
        vcpu_wake(v);
}

void domain_pause(domain *d)
{
    ASSERT(d != current->domain);
    // Raised before the walk, so that a virtual CPU put to sleep is not picked again. The counts
    // of the single virtual CPUs stay untouched.
    atomic_inc(&d->pause_count);
    for_each_vcpu(d, v)
        vcpu_sleep_sync(v);
}

void domain_unpause(domain *d)
{
    if (atomic_dec_return(&d->pause_count) == 0)
        for_each_vcpu(d, v)
            vcpu_wake(v);
}

void vcpu_unblock(vcpu *v)
{
    // The flag is tested and cleared in one step, so of several simultaneous callers one performs
    // the wake.
    if (test_and_clear_bit(PAUSEF_blocked, &v->pause_flags))
        vcpu_wake(v);
}

void vcpu_kick(vcpu *v)
{
    // Sampled before the unblock, which may itself start v; one that was not running needs no
    // softirq to make it notice the event.
    bool running = v->is_running;
    vcpu_unblock(v);
    if (running && (in_irq() || v != current))
        cpu_raise_softirq(v->processor, VCPU_KICK_SOFTIRQ);
}

void vcpu_pause_self_deferred(vcpu *target)
{
    // The first 19 calls just count and return; from the 20th on the caller really pauses.
    if (atomic_inc_return(&target->dependent_pause_deferred) < 20)
        return;
    vcpu *self = current;
    cpumask_t bit = cpumask_of(self->vcpu_id);
    target->pauser = __builtin_return_address(0);
    // The pause is taken before the bit is published, so whoever takes the bit finds a pause to
    // undo.
    atomic_inc(&self->pause_count);
    // The bit was already set, so an earlier pause on this target is still pending and the extra
    // count is withdrawn.
    if (__atomic_fetch_or(&target->paused_dependent, bit, __ATOMIC_SEQ_CST) & bit) {
        atomic_dec(&self->pause_count);
        return;
    }
    if (target->runstate.state == VCPU_RS_running) {
        // The target runs already: withdraw, unless its scheduling has just
        // taken the bit (and with it the unpause).
        if (__atomic_fetch_and(&target->paused_dependent, ~bit, __ATOMIC_SEQ_CST) & bit) {
            atomic_dec(&self->pause_count);
            return;
        }
    }
    raise_softirq(SCHEDULE_SOFTIRQ);
    self->pause_self_count++;
}

namespace {

// Completes the shutdown once each virtual CPU is paused for it. One that defers holds this back
// until vcpu_check_shutdown pauses it; a domain without any completes at once.
void domain_finalise_shutdown(domain *d)
{
    ASSERT(spin_is_locked(&d->shutdown_lock));
    if (d->is_shut_down)
        return;
    for_each_vcpu(d, v)
        if (!v->paused_for_shutdown)
            return;
    d->is_shut_down = true;
}

}  // namespace

void domain_shutdown(domain *d, u8 reason)
{
    spin_lock(&d->shutdown_lock);
    if (!d->has_shutdown_code) {
        d->shutdown_code = reason;
        d->has_shutdown_code = true;
    }
    if (d->is_shutting_down) {
        spin_unlock(&d->shutdown_lock);
        return;
    }
    d->is_shutting_down = true;
    // Pairs with the fence in vcpu_start_shutdown_deferral. Each side writes its own flag before
    // reading the other's, so at least one sees the other and no virtual CPU slips past both.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for_each_vcpu(d, v) {
        if (v->defer_shutdown)
            continue;
        vcpu_pause_nosync(v);
        v->paused_for_shutdown = true;
    }
    domain_finalise_shutdown(d);
    spin_unlock(&d->shutdown_lock);
}

// Undoes a shutdown for reboot, complete or not, and returns whether it did. Other reasons, such
// as a crash, stay in force.
bool domain_lift_reboot_shutdown(domain *d)
{
    spin_lock(&d->shutdown_lock);
    bool lifted = d->is_shutting_down && d->has_shutdown_code &&
                  d->shutdown_code == SHUTCODE_reboot;
    if (lifted) {
        // The flags are cleared before the first wake, so a resumed virtual CPU does not find its
        // domain still shutting down.
        d->is_shutting_down = false;
        d->is_shut_down = false;
        d->has_shutdown_code = false;
        for_each_vcpu(d, v) {
            if (!v->paused_for_shutdown)
                continue;
            v->paused_for_shutdown = false;
            vcpu_unpause(v);
        }
    }
    spin_unlock(&d->shutdown_lock);
    return lifted;
}

void vcpu_check_shutdown(vcpu *v)
{
    domain *d = v->domain;
    spin_lock(&d->shutdown_lock);
    if (d->is_shutting_down) {
        // Pauses once at most, so that the single unpause in domain_lift_reboot_shutdown balances
        // it.
        if (!v->paused_for_shutdown)
            vcpu_pause_nosync(v);
        v->paused_for_shutdown = true;
        v->defer_shutdown = false;
        domain_finalise_shutdown(d);
    }
    spin_unlock(&d->shutdown_lock);
}

bool vcpu_start_shutdown_deferral(vcpu *v)
{
    if (v->defer_shutdown)
        return true;
    v->defer_shutdown = true;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (v->domain->is_shutting_down)
        vcpu_check_shutdown(v);
    // False means a shutdown got in first: vcpu_check_shutdown has cleared the flag and paused v,
    // so the caller must not go on as if deferred.
    return v->defer_shutdown;
}

void vcpu_end_shutdown_deferral(vcpu *v)
{
    v->defer_shutdown = false;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (v->domain->is_shutting_down)
        vcpu_check_shutdown(v);
}

void __domain_crash(domain *d)
{
    if (d->is_shutting_down) {
        // Already on its way down: the first reason stands.
    } else if (d == current->domain) {
        printk("Domain %d (vcpu#%d) crashed on cpu#%d:\n", d->domain_id, current->vcpu_id,
               smp_processor_id());
        // Registers are shown just for the domain running here, as this CPU's frame does not
        // belong to the other one.
        show_execution_state(guest_cpu_user_regs());
    } else {
        printk("Domain %d reported crashed by domain %d on cpu#%d:\n", d->domain_id,
               current->domain->domain_id, smp_processor_id());
    }
    domain_shutdown(d, SHUTCODE_crash);
}

// Saves the register frame of this CPU into the loaded virtual CPU and loads
// the current one's.
static void __context_switch()
{
    unsigned int cpu = smp_processor_id();
    vcpu *p = per_cpu(curr_vcpu, cpu);
    vcpu *n = current;
    cpu_user_regs *frame = guest_cpu_user_regs();

    ASSERT(p != n);
    // n must not be loaded on any CPU, or its saved registers would be stale. Callers enter with
    // interrupts off.
    ASSERT(n->vcpu_dirty_cpumask == 0);

    if (!is_idle_vcpu(p)) {
        memcpy(&p->arch.guest_context.user_regs, frame, sizeof(*frame));
        if (p->arch.ctxt_switch_from)
            p->arch.ctxt_switch_from(p);
    }
    if (!is_idle_vcpu(n)) {
        memcpy(frame, &n->arch.guest_context.user_regs, sizeof(*frame));
        if (n->arch.ctxt_switch_to)
            n->arch.ctxt_switch_to(n);
    }

    cpu_set_atomic(cpu, &n->vcpu_dirty_cpumask);
    // Skipped within one domain; setting and then clearing the same bit would lose the mark of a
    // domain that is still loaded here.
    if (p->domain != n->domain)
        cpu_set_atomic(cpu, &n->domain->domain_dirty_cpumask);
    cpu_clear_atomic(cpu, &p->vcpu_dirty_cpumask);
    if (p->domain != n->domain)
        cpu_clear_atomic(cpu, &p->domain->domain_dirty_cpumask);

    per_cpu(curr_vcpu, cpu) = n;
}

void context_switch(vcpu *prev, vcpu *next)
{
    unsigned int cpu = smp_processor_id();
    ASSERT(local_irq_is_enabled());
    cpumask_t dirty = next->vcpu_dirty_cpumask;
    ASSERT(cpus_weight(dirty) <= 1);

    // The registers of next are still loaded on another CPU, which must save them first. On CPU 0
    // with dirty 0x2, CPU 1 is flushed; if the bit is this CPU's own, nothing needs moving.
    if (dirty != 0 && !cpu_isset(cpu, dirty))
        flush_area_mask(dirty, nullptr, FLUSH_TLB);

    if (is_hvm_vcpu(prev))
        pt_save_timer(prev);

    local_irq_disable();
    set_current(next);
    // Switching to idle copies nothing and leaves the old state loaded, so coming back to the same
    // virtual CPU skips the copy too.
    if (per_cpu(curr_vcpu, cpu) != next && !is_idle_vcpu(next))
        __context_switch();
    local_irq_enable();

    context_saved(prev);

    // Nothing in this system registers a guest copy of the run state; an
    // HVM guest's copy goes through guest memory.
    if (next->runstate_guest != nullptr) {
        if (is_hvm_vcpu(current))
            (void)copy_to_user_hvm(next->runstate_guest, &next->runstate, sizeof(next->runstate));
        else
            memcpy(next->runstate_guest, &next->runstate, sizeof(next->runstate));
    }
}

// Copies no registers and leaves the dirty masks alone. It sets current and curr_vcpu together
// with interrupts off, so that an interrupt does not see them disagree.
extern "C" void zalt_context_switch(vcpu *, vcpu *next)
{
    ASSERT(local_irq_is_enabled());
    local_irq_disable();
    cpu_info *ci = &cpu_info_space[host_cpu_number_bx()].info;
    ci->current_vcpu = next;
    per_cpu(curr_vcpu, ci->processor_id) = next;
    local_irq_enable();
    do_softirq();
}

bool __sync_lazy_execstate()
{
    unsigned int cpu = smp_processor_id();
    bool switch_required = per_cpu(curr_vcpu, cpu) != current;
    if (switch_required) {
        // Just the idle virtual CPU may run over another one's loaded state.
        ASSERT(current == idle_vcpu[cpu]);
        unsigned long flags = local_irq_save_flags();
        __context_switch();
        local_irq_restore(flags);
    }
    return switch_required;
}

void sync_vcpu_execstate(vcpu *v)
{
    if (cpu_isset(smp_processor_id(), v->vcpu_dirty_cpumask))
        __sync_lazy_execstate();
    // The mask is read again here, since the local switch may have cleared this CPU's bit.
    flush_area_mask(v->vcpu_dirty_cpumask, nullptr, FLUSH_TLB);
}

// From here to the end of the namespace each function stops in BUG, so a call that arrives here is
// reported by name instead of passing unnoticed.
void domain_destroy(domain *)
{
    BUG();
}

void domain_pause_for_debugger()
{
    BUG();
}

void __domain_crash_synchronous()
{
    BUG();
}

void vcpu_reset(vcpu *)
{
    BUG();
}

void vcpu_migrate(vcpu *)
{
    BUG();
}

void vcpu_periodic_timer_fn(void *)
{
    BUG();
}

void vcpu_singleshot_timer_fn(void *)
{
    BUG();
}

void poll_timer_fn(void *)
{
    BUG();
}

void vcpu_mark_events_pending(vcpu *)
{
    BUG();
}

void default_idle()
{
    BUG();
}

int pirq_guest_bind(vcpu *, int, int)
{
    BUG();
}

void pirq_guest_unbind(domain *, int)
{
    BUG();
}

}  // namespace vyr
