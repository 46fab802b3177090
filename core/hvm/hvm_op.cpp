// hvm_op: the device model's control of the guest platform (parameters,
// interrupt lines, link routes, video-memory tracking, page types) and the
// guest's TLB flush.
#include "core/arch/cpufeature.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/event_channel.h"
#include "core/hvm/hvm_op.h"
#include "core/hvm/io.h"
#include "core/hvm/pmtimer.h"
#include "core/hvm/support.h"
#include "core/memory.h"
#include "core/mm/p2m.h"
#include "core/mm/paging.h"
#include "core/mm/shadow_remove.h"
#include "core/mm/shadow_vram.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/sched.h"
#include "core/smp.h"
#include "core/arch/flushtlb.h"
#include "include/shared/hvm_op.h"

namespace vyr {

// Serves the hvm_op requests. do_hvm_op repeats hvm_op_once until the result is something other
// than -EAGAIN, and hvm_op_once picks the handler by operation number. A handler for a guest
// typically copies its record in, looks up and locks the domain the record names, acts, and drops
// the lock again. Parameter writes pass through hvm_set_param, which carries out the side effect
// and tells hvmop_param whether to keep the value in the domain's params array. The TLB flush
// works on the caller's own domain and returns -EAGAIN when it has to be tried again.
unsigned int opt_hvm_debug_level;

namespace {

// Error numbers are held positive and negated on return, so a caller sees EINVAL as -22.
constexpr long EPERM = 1;
constexpr long ESRCH = 3;
constexpr long EAGAIN = 11;
constexpr long EFAULT = 14;
constexpr long EINVAL = 22;
constexpr long ENOSYS = 38;
// Bit 10 (0x400) of opt_hvm_debug_level; hvmop_param logs the parameter accesses that reach its
// end when it is set.
constexpr unsigned int DBG_LEVEL_HCALL = 1u << 10;

// Security-module hooks: every request is allowed.
int vsm_hvm_param(domain *, unsigned long)
{
    return 0;
}
int vsm_hvm_set_pci_intx_level(domain *)
{
    return 0;
}
int vsm_hvm_set_isa_irq_level(domain *)
{
    return 0;
}
int vsm_hvm_set_pci_link_route(domain *)
{
    return 0;
}

// The record's type fixes how many bytes are copied. False means the copy failed, and the handlers
// turn that into -EFAULT before they use a field.
template <typename T>
bool copy_in(T *rec, const void *arg)
{
    return copy_from_caller(rec, arg, sizeof(*rec)) == 0;
}

// Counterpart of copy_in for results. The handlers report false as -EFAULT even though the work
// before it is done.
template <typename T>
bool copy_out(void *arg, const T *rec)
{
    return copy_to_caller(arg, rec, sizeof(*rec)) == 0;
}

// The caller controls d: it is privileged or has d as its target.
bool is_priv_for(const domain *caller, const domain *d)
{
    return caller->is_privileged || caller->target == d;
}

// Looks up a domain the caller may drive (operations 2 and 4).
long lock_hvm_domain(domid_t id, domain **out)
{
    domain *d = rcu_lock_domain_by_id(id);
    if (d == nullptr)
        return -ESRCH;
    if (!is_priv_for(current->domain, d))
        return -EPERM;
    if (!is_hvm_domain(d))
        return -EINVAL;
    *out = d;
    return 0;
}

// Moves each vCPU's event channel over to a new device-model domain. value is a reference into
// hvmop_param's record, so what is written to it here is what ends up in params.
long set_dm_domain(domain *d, u64 &value)
{
    domain *caller = current->domain;
    if (!is_priv_for(caller, d))
        return -EPERM;
    // DOMID_SELF is replaced by the real id before it is used or stored: a caller with id 0 leaves
    // 0 in params, not the placeholder.
    if (value == DOMID_SELF)
        value = caller->domain_id;

    long rc = 0;
    // The guest stays paused while its ports are swapped, so its vCPUs do not run with some ports
    // old and some new.
    domain_pause(d);
    for_each_vcpu(d, v) {
        int port = alloc_unbound_vyr_event_channel(v, static_cast<u16>(value));
        if (port < 0) {
            rc = port;
            // Leaves the loop instead of returning, so that domain_unpause below still runs. The
            // negative rc also keeps hvmop_param from storing the value.
            break;
        }
        // The new port goes in before the old one is freed, so vyr_port does not name a channel
        // that has already been given up.
        int old = __atomic_exchange_n(&v->arch.hvm_vcpu.vyr_port, port, __ATOMIC_SEQ_CST);
        free_vyr_event_channel(v, old);
        hvm_set_vcpu_eport(v);
    }
    domain_unpause(d);
    return rc;
}

// What setting a parameter does; *store says whether the (possibly
// rewritten) value is kept.
long hvm_set_param(domain *d, u32 index, u64 &value, bool *store)
{
    hvm_domain &hd = d->arch.hvm_domain;
    *store = true;
    switch (index) {
    case HVMP_CALLBACK_IRQ:
        hvm_set_callback_via(d, value);
        // Has an effect only when the caller belongs to d; hvm_latch_shinfo_size returns at once
        // for another domain.
        hvm_latch_shinfo_size(d);
        return 0;
    case HVMP_IOREQ_PFN:
        // The helper's result is passed on, so a refused page leaves the old parameter value in
        // place.
        return hvm_set_ioreq_page(d, &hd.ioreq, static_cast<unsigned long>(value));
    case HVMP_BUFIOREQ_PFN:
        return hvm_set_ioreq_page(d, &hd.buf_ioreq, static_cast<unsigned long>(value));
    // Without NX on the host the write still succeeds but is dropped, and a later get returns the
    // earlier value.
    case HVMP_NX_ENABLED:
        *store = cpu_has_nx;
        return 0;
    // A zero is accepted and ignored: with 7 stored, writing 0 returns 0 and leaves 7, while
    // writing 5 stores 5.
    case 8:
        *store = value != 0;
        return 0;
    case HVMP_TIMER_MODE:
        // value is unsigned, so this one upper bound covers the whole range.
        return value > tmode_single_catchup ? -EINVAL : 0;
    case HVMP_IDENT_PT:
        *store = false;
        // Not settable by this route for either kind of caller; privilege only decides which error
        // is returned.
        return current->domain->is_privileged ? -EINVAL : -EPERM;
    case HVMP_DM_DOMAIN:
        return set_dm_domain(d, value);
    case HVMP_ACPI_S_STATE:
        // The device model marks an S3 suspend (3) and its end (0).
        *store = false;
        if (value != 0 && value != 3)
            return -EINVAL;
        // The state lives in this flag and not in params, which is why *store is false and why a
        // get of this index reads the flag.
        hd.is_s3_suspended = value == 3;
        return 0;
    case HVMP_SHUTDOWN_CODE:
        *store = false;
        return -EPERM;
    case HVMP_ACPI_PM_BASE:
        return pmtimer_set_base(d, value);
    default:
        return 0;
    }
}

// Handles both set and get. A set does not write the record back, so a value rewritten by
// hvm_set_param shows up in params and the log but not in the caller's copy.
long hvmop_param(unsigned long op, void *arg)
{
    vyr_hvm_param a;
    if (!copy_in(&a, arg))
        return -EFAULT;
    // Bounds the index before it reaches the params array, and does so before the lookup: a bad
    // index gives -EINVAL even for an unknown domain.
    if (a.index >= HVMP_NR)
        return -EINVAL;
    domain *d;
    long rc = rcu_lock_target_domain_by_id(a.domid, &d);
    if (rc != 0)
        return rc;
    if (!is_hvm_domain(d)) {
        rc = -EINVAL;
        goto out;
    }
    rc = vsm_hvm_param(d, op);
    if (rc != 0)
        goto out;

    if (op == HVM_OP_SET_PARAM) {
        bool store;
        rc = hvm_set_param(d, a.index, a.value, &store);
        // Both conditions matter: a failed write must not change params, and a successful one may
        // have asked not to be kept.
        if (rc == 0 && store)
            d->arch.hvm_domain.params[a.index] = a.value;
    } else {
        // These two indexes are computed from live domain state, because hvm_set_param never lets
        // them into params. The shutdown code reads as 0xFFFFFFFF until the domain is shutting
        // down and has a code.
        if (a.index == HVMP_ACPI_S_STATE)
            a.value = d->arch.hvm_domain.is_s3_suspended ? 3 : 0;
        else if (a.index == HVMP_SHUTDOWN_CODE)
            a.value = d->is_shutting_down && d->has_shutdown_code
                          ? static_cast<u32>(d->shutdown_code)
                          : 0xFFFFFFFFu;
        else
            a.value = d->arch.hvm_domain.params[a.index];
        rc = copy_out(arg, &a) ? 0 : -EFAULT;
    }
    if (opt_hvm_debug_level & DBG_LEVEL_HCALL)
        printk("[HVM:%d.%d] <%s> %s param %u = %llx", current->domain->domain_id,
               current->vcpu_id, __func__, op == HVM_OP_SET_PARAM ? "set" : "get", a.index,
               static_cast<unsigned long long>(a.value));
// Every path after a successful lookup ends here, so the domain lock is dropped once whatever the
// result.
out:
    rcu_unlock_domain(d);
    return rc;
}

long hvmop_set_pci_intx_level(void *arg)
{
    vyr_hvm_set_pci_intx_level op;
    if (!copy_in(&op, arg))
        return -EFAULT;
    // Accepts PCI domain 0, bus 0, devices 0-31 and pins 0-3. This comes before the lookup, so a
    // bad bus with an unknown domain gives -EINVAL, not -ESRCH.
    if (op.domain != 0 || op.bus != 0 || op.device > 31 || op.intx > 3)
        return -EINVAL;
    domain *d;
    long rc = lock_hvm_domain(op.domid, &d);
    if (rc != 0)
        return rc;
    rc = vsm_hvm_set_pci_intx_level(d);
    if (rc == 0) {
        // The level is checked last, after the lookup and the hook. A value other than 0 or 1
        // changes no line.
        if (op.level == 0)
            hvm_pci_intx_deassert(d, op.device, op.intx);
        else if (op.level == 1)
            hvm_pci_intx_assert(d, op.device, op.intx);
        else
            rc = -EINVAL;
    }
    rcu_unlock_domain(d);
    return rc;
}

long hvmop_set_isa_irq_level(void *arg)
{
    vyr_hvm_set_isa_irq_level op;
    if (!copy_in(&op, arg)) {
        zalt_printk("hvmop_set_isa_irq_level copy fail");
        return -EFAULT;
    }
    if (op.isa_irq > 15) {
        zalt_printk("hvmop_set_isa_irq_level irq fail");
        return -EINVAL;
    }
    // Does the steps of lock_hvm_domain one by one, so that each failure can print its own
    // message.
    domain *d = rcu_lock_domain_by_id(op.domid);
    if (d == nullptr) {
        zalt_printk("hvmop_set_isa_irq_level rcu lock fail");
        return -ESRCH;
    }
    long rc = 0;
    domain *caller = current->domain;
    if (!is_priv_for(caller, d)) {
        zalt_printk("hvmop_set_isa_irq_level is priv for fail");
        zalt_printk("current domain %d is priv %d", caller->domain_id, caller->is_privileged);
        rc = -EPERM;
    } else if (!is_hvm_domain(d)) {
        zalt_printk("hvmop_set_isa_irq_level is hvm fail");
        // The assignment inside the next condition leaves rc at 0 when the hook allows the
        // request, and the level branches rely on that for their success result.
        rc = -EINVAL;
    } else if ((rc = vsm_hvm_set_isa_irq_level(d)) != 0) {
        zalt_printk("hvmop_set_isa_irq_level is vsm");
    } else if (op.level == 0) {
        hvm_isa_irq_deassert(d, op.isa_irq);
    } else if (op.level == 1) {
        hvm_isa_irq_assert(d, op.isa_irq);
    } else {
        rc = -EINVAL;
    }
    rcu_unlock_domain(d);
    return rc;
}

long hvmop_set_pci_link_route(void *arg)
{
    vyr_hvm_set_pci_link_route op;
    if (!copy_in(&op, arg))
        return -EFAULT;
    // Four links, 0-3, each routed to one of the ISA interrupts 0-15.
    if (op.link > 3 || op.isa_irq > 15)
        return -EINVAL;
    domain *d;
    long rc = lock_hvm_domain(op.domid, &d);
    if (rc != 0)
        return rc;
    rc = vsm_hvm_set_pci_link_route(d);
    if (rc == 0) {
        zalt_printk("set pci link route link %d = irq %d", op.link, op.isa_irq);
        hvm_set_pci_link_route(d, op.link, op.isa_irq);
    }
    rcu_unlock_domain(d);
    return rc;
}

// Writes the whole record without reading it first, and needs no domain. NOW() is taken before the
// copy.
long hvmop_get_time(void *arg)
{
    vyr_hvm_get_time t{static_cast<uint64_t>(NOW())};
    return copy_out(arg, &t) ? 0 : -EFAULT;
}

// Resolves the domain of a memory record: HVM, hook allowed.
long lock_memory_domain(domid_t id, domain **out)
{
    domain *d;
    long rc = rcu_lock_target_domain_by_id(id, &d);
    if (rc != 0)
        return rc;
    // On success the domain is returned locked and the caller must unlock it; on failure it is
    // unlocked here. A refusal by the hook is reported as -EINVAL too.
    if (!is_hvm_domain(d) || vsm_hvm_param(d, 0) != 0) {
        rcu_unlock_domain(d);
        return -EINVAL;
    }
    *out = d;
    return 0;
}

// [first, first + nr) lies inside the guest's mapped frames and does not
// wrap.
bool valid_frame_range(domain *d, u64 first, u64 nr)
{
    // With max 15, first 8 and nr 8 give last 15, which fits; nr 9 gives 16, which does not. An nr
    // of 2^64-1 wraps to last 6, below first. An nr of 0 is refused as well: last becomes 7, or
    // the largest u64 when first is 0.
    u64 max = d->arch.p2m != nullptr ? d->arch.p2m->max_mapped_pfn : 0;
    u64 last = first + nr - 1;
    return first <= max && last >= first && last <= max;
}

long hvmop_track_dirty_vram(void *arg)
{
    vyr_hvm_track_dirty_vram a;
    if (!copy_in(&a, arg))
        return -EFAULT;
    domain *d;
    long rc = lock_memory_domain(a.domid, &d);
    if (rc != 0)
        return rc;
    // A dying domain is reported as gone. Otherwise the domain must be in shadow mode and have a
    // vCPU 0 before the tracking code is called.
    if (d->is_dying != DOMDYING_alive)
        rc = -ESRCH;
    else if (!paging_mode_shadow(d) || d->vcpu[0] == nullptr)
        rc = -EINVAL;
    else
        rc = shadow_track_dirty_vram(d, static_cast<unsigned long>(a.first_pfn),
                                     static_cast<unsigned long>(a.nr),
                                     reinterpret_cast<void *>(static_cast<uintptr_t>(a.dirty_bitmap)));
    rcu_unlock_domain(d);
    return rc;
}

long hvmop_modified_memory(void *arg)
{
    vyr_hvm_modified_memory a;
    if (!copy_in(&a, arg))
        return -EFAULT;
    domain *d;
    long rc = lock_memory_domain(a.domid, &d);
    if (rc != 0)
        return rc;
    if (!valid_frame_range(d, a.first_pfn, a.nr)) {
        rc = -EINVAL;
    } else if (d->arch.paging.mode & PG_log_dirty) {
        for (u64 pfn = a.first_pfn; pfn < a.first_pfn + a.nr; pfn++) {
            p2m_type_t t;
            mfn_t mfn = gfn_to_mfn(d, static_cast<unsigned long>(pfn), &t);
            // Frames with no machine frame behind them are skipped, so holes in the range are not
            // an error.
            if (mfn_x(mfn) == mfn_x(INVALID_MFN))
                continue;
            paging_mark_dirty(d, mfn_x(mfn));
            sh_remove_shadows(d->vcpu[0], mfn, 1, 0);
        }
    }
    rcu_unlock_domain(d);
    return rc;
}

long hvmop_set_mem_type(void *arg)
{
    // Indexed by the record's hvmmem_type: 0 is read-write RAM, 1 read-only RAM, 2 device-model
    // MMIO. The check for >= 3 below must follow the length of this table.
    static constexpr p2m_type_t memtype[] = {p2m_ram_rw, p2m_ram_ro, p2m_mmio_dm};
    vyr_hvm_set_mem_type a;
    if (!copy_in(&a, arg))
        return -EFAULT;
    domain *d;
    long rc = lock_memory_domain(a.domid, &d);
    if (rc != 0)
        return rc;
    if (!valid_frame_range(d, a.first_pfn, a.nr) || a.hvmmem_type >= 3) {
        rc = -EINVAL;
    } else {
        // Each frame's current type is read first because p2m_change_type takes both the old and
        // the new one. Its result is dropped, so the operation returns 0 once the range and type
        // are valid.
        for (u64 pfn = a.first_pfn; pfn < a.first_pfn + a.nr; pfn++) {
            p2m_type_t t;
            (void)gfn_to_mfn(d, static_cast<unsigned long>(pfn), &t);
            (void)p2m_change_type(d, static_cast<unsigned long>(pfn), t, memtype[a.hvmmem_type]);
        }
    }
    rcu_unlock_domain(d);
    return rc;
}

// Copies a record in and looks up the HVM domain it names for the caller.
template <typename T>
long take_hvm_record(void *arg, T *rec, domain **d)
{
    // On success the domain comes back locked and the caller has to unlock it.
    if (!copy_in(rec, arg))
        return -EFAULT;
    return lock_hvm_domain(rec->domid, d);
}

// The restart itself waits for the guest's next entry (core/hvm/restart.h).
long hvmop_restart(void *arg)
{
    vyr_hvm_restart op;
    domain *d;
    long rc = take_hvm_record(arg, &op, &d);
    if (rc != 0)
        return rc;
    // A triple fault shut the domain down for reboot: it restarts instead.
    (void)domain_lift_reboot_shutdown(d);
    // The release order makes the lifted shutdown visible to a CPU that sees this flag through an
    // acquire load.
    __atomic_store_n(&d->arch.hvm_domain.restart_pending, true, __ATOMIC_RELEASE);
    rcu_unlock_domain(d);
    return 0;
}

// The registers of a virtual CPU: in the frame of the CPU it last ran on
// while it is that CPU's current one, else where its context was saved.
const cpu_user_regs &saved_registers(vcpu *v)
{
    // cpu_info_space is indexed by APIC id, so the vCPU's processor number is translated first.
    cpu_info &ci = cpu_info_space[x86_cpu_to_apicid[v->processor]].info;
    return ci.current_vcpu == v ? ci.guest_cpu_user_regs : v->arch.guest_context.user_regs;
}

long hvmop_get_registers(void *arg)
{
    vyr_hvm_get_registers op;
    domain *d;
    long rc = take_hvm_record(arg, &op, &d);
    if (rc != 0)
        return rc;
    // Reports vCPU 0, whichever vCPU the caller may have in mind; the record has no field read for
    // another one.
    vcpu *v = d->vcpu[0];
    rcu_unlock_domain(d);
    if (v == nullptr)
        return -ESRCH;
    const cpu_user_regs &r = saved_registers(v);
    const hvm_vcpu &hv = v->arch.hvm_vcpu;
    // The initialisers follow the field order of vyr_hvm_registers. Control registers come from
    // guest_cr, since the saved frame holds just the general registers, eip and eflags used here.
    vyr_hvm_registers out = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp,
                             r.eip, r.eflags,
                             static_cast<u32>(hv.guest_cr[0]), static_cast<u32>(hv.guest_cr[2]),
                             static_cast<u32>(hv.guest_cr[3]), static_cast<u32>(hv.guest_cr[4])};
    void *to = reinterpret_cast<void *>(static_cast<uintptr_t>(op.registers));
    return copy_to_caller(to, &out, sizeof(out)) == 0 ? 0 : -EFAULT;
}

long hvmop_trace(void *arg)
{
    vyr_hvm_vyrtrace tr;
    if (!copy_in(&tr, arg))
        return -EFAULT;
    // The event must fit in 12 bits so that it does not run into the bits OR-ed in below: 0xFFF
    // becomes 0x80FFFF. The byte count is bounded by the record's own extra array.
    if (tr.extra_bytes > sizeof(tr.extra) || tr.event > 0xFFF)
        return -EINVAL;
    // With tracing off, a valid record is accepted and dropped, and the result is still 0.
    if (tb_init_done)
        __trace_var(tr.event | 0x80F000u, 0, tr.extra_bytes, tr.extra);
    return 0;
}

long hvm_op_once(unsigned long op, void *arg)
{
    switch (op) {
    case HVM_OP_SET_PARAM:
    case HVM_OP_GET_PARAM:
        return hvmop_param(op, arg);
    case HVM_OP_SET_PCI_INTX_LEVEL:
        return hvmop_set_pci_intx_level(arg);
    case HVM_OP_SET_ISA_IRQ_LEVEL:
        return hvmop_set_isa_irq_level(arg);
    case HVM_OP_SET_PCI_LINK_ROUTE:
        return hvmop_set_pci_link_route(arg);
    case HVM_OP_FLUSH_TLBS:
        // The flush takes no record; a non-null argument is refused as an unsupported form.
        return arg != nullptr ? -ENOSYS : hvmop_flush_tlb_all();
    case HVM_OP_GET_TIME:
    case HVM_OP_GET_TIME_ALT:
        return hvmop_get_time(arg);
    case HVM_OP_PROCESS_DYING:
    case HVM_OP_PROCESS_DYING_ALT:
        paging_process_dying(current);
        return 0;
    case HVM_OP_TRACK_DIRTY_VRAM:
        return hvmop_track_dirty_vram(arg);
    case HVM_OP_MODIFIED_MEMORY:
        return hvmop_modified_memory(arg);
    case HVM_OP_SET_MEM_TYPE:
        return hvmop_set_mem_type(arg);
    case HVM_OP_RESTART:
        return hvmop_restart(arg);
    case HVM_OP_GET_REGISTERS:
        return hvmop_get_registers(arg);
    case HVM_OP_TRACE:
        return hvmop_trace(arg);
    case HVM_OP_NOP:
        return 0;
    default:
        guest_printk(GLOG_WARNING, current_domid(), "Bad HVM op %ld.", static_cast<long>(op));
        return -ENOSYS;
    }
}

}  // namespace

// Stops the domain's other vCPUs, refreshes every vCPU's CR3 and flushes the CPUs in the domain's
// dirty mask. The mutex covers the pausing and waiting: without it, two vCPUs flushing at once
// could pause each other and both spin.
long hvmop_flush_tlb_all()
{
    vcpu *curr = current;
    domain *d = curr->domain;
    // Two flushes never wait on each other here: the loser is restarted.
    if (!spin_trylock(&d->hypercall_deadlock_mutex))
        return -EAGAIN;
    // All are asked to pause before any is waited for, so they wind down in parallel.
    for_each_vcpu(d, v)
        if (v != curr)
            vcpu_pause_nosync(v);
    // Waits for a paused vCPU to leave its CPU; the loop also ends if the vCPU becomes runnable
    // again.
    for_each_vcpu(d, v)
        if (v != curr)
            while (!vcpu_runnable(v) && v->is_running)
                asm volatile("pause" ::: "memory");
    spin_unlock(&d->hypercall_deadlock_mutex);

    for_each_vcpu(d, v)
        paging_update_cr3(v);
    flush_area_mask(d->domain_dirty_cpumask, nullptr, FLUSH_TLB);

    // Undoes the one pause given to each other vCPU above; the caller itself was never paused.
    for_each_vcpu(d, v)
        if (v != curr)
            vcpu_unpause(v);
    return 0;
}

// Retries in place with the same op and arg, so a handler that returns -EAGAIN is run again from
// its start.
long do_hvm_op(unsigned long op, void *arg)
{
    for (;;) {
        long rc = hvm_op_once(op, arg);
        if (rc != -EAGAIN)
            return rc;
        zalt_printk("do_hvm_op create continuation");
    }
}

}  // namespace vyr
