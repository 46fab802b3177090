// The run entry: the only way the guest ever runs. Its first call creates
// the guest, the second releases it, and every later call runs the guest's
// virtual CPU until the device model is needed or the run must end.
#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/restart.h"
#include "core/hvm/vmcs.h"
#include "core/mm.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/sched.h"
#include "core/softirq.h"

namespace vyr {

namespace {

// 0 nothing created yet, 1 guest created and paused, 2 guest released.
// Nothing resets it: one load of the image serves one guest.
int run_phase;

// Guest frames of the legacy video window get no mapping.
constexpr unsigned long VGA_FIRST_GFN = 0xA0;
// Inclusive, so the window covers 32 frames.
constexpr unsigned long VGA_LAST_GFN = 0xBF;

constexpr u32 PGC_allocated = 0x80000000u;

// which tells the calls apart: 1 before hvm_do_resume, 2 after it, 3 just before the run loop. The
// message is only a diagnostic and stops nothing.
void print_not_ready(int which, vcpu *v)
{
    printk("%d run_vm not ready %x %lx %x %x\n", which, v->runstate.state, v->pause_flags,
           atomic_read(&v->pause_count), atomic_read(&v->domain->pause_count));
}

// Returns 0 with the guest still paused, or -1 on failure. run_phase changes only at the very end,
// after every step has succeeded.
long create_guest(vm_info *vm)
{
    printk("run_vm init\n");
    // context_switch below switches from this virtual CPU to the guest's. Later calls of
    // zalt_run_vm find the guest through current.
    set_current(dom0->vcpu[0]);

    domain *d = domain_create(1, DOMCRF_hvm, 0);
    if (d == nullptr) {
        printk("domain create failed\n");
        return -1;
    }
    printk("create domain %d: %p\n", d->domain_id, static_cast<void *>(d));
    vm->domain = d;

    vcpu *v = alloc_vcpu(d, 0, smp_processor_id());
    if (v == nullptr) {
        printk("alloc vcpu failed\n");
        return -1;
    }
    printk("vcpu alloc %d: %p on cpu %d\n", v->vcpu_id, static_cast<void *>(v), v->processor);

    hostsched_setup_vm(v, vm);
    context_switch(current, v);

    d->max_pages = vm->vi_nrpages;
    // One unit for every 32768 pages, rounded down: 65536 pages give 2, and 512 give 0.
    shadow_init_allocation(d, d->max_pages >> 15);

    int rc = 0;
    for (unsigned long i = 0; i < d->max_pages; i++) {
        unsigned long mfn = vm->vi_p2m[i];
        page_info *pg = mfn_to_page(mfn);
        d->tot_pages++;
        // Without the allocated bit, what remains is the reference count. A frame handed over for
        // the guest may have at most one reference and no owner.
        u32 count = pg->count_info & ~PGC_allocated;
        if (count > 1) {
            printk("page %p caf %x\n", static_cast<void *>(pg), pg->count_info);
            printk("p2m %p\n", static_cast<void *>(vm->vi_p2m));
        }
        ASSERT(page_get_owner(pg) == nullptr);
        ASSERT(count <= 1);
        page_set_owner(pg, d);
        // Overwrites the old count: the frame is allocated with exactly one reference, 0x80000001.
        pg->count_info = PGC_allocated | 1;
        list_add_tail(&pg->list, &d->page_list);
        // Frames in the video window still belong to the domain and count in tot_pages; they only
        // lack a mapping.
        if (i < VGA_FIRST_GFN || i > VGA_LAST_GFN) {
            rc = guest_physmap_add_page(d, i, mfn, 0);
            if (rc != 0)
                printk("guest_physmap_add_page %x %x => %ld\n", static_cast<unsigned>(i),
                       static_cast<unsigned>(mfn), static_cast<long>(rc));
        }
        ASSERT(vmap_table[mfn].vaddr != nullptr);
        ASSERT(rc == 0);
    }

    // Both request pages are taken from the end of guest memory. With 512 pages they are frames
    // 510 and 508.
    rc = hvm_set_ioreq_page(d, &d->arch.hvm_domain.ioreq, d->max_pages - 2);
    if (rc != 0)
        printk("set ioreq -> %ld\n", static_cast<long>(rc));
    ASSERT(rc == 0);
    rc = hvm_set_ioreq_page(d, &d->arch.hvm_domain.buf_ioreq, d->max_pages - 4);
    if (rc != 0)
        printk("set buf ioreq -> %ld\n", static_cast<long>(rc));
    ASSERT(rc == 0);

    zalt_printk_enabled = 0;
    zalt_printk("vmx do resume cpu info %p\n", static_cast<void *>(get_cpu_info()));
    vmx_do_resume(v);

    run_phase = 1;
    return 0;
}

}  // namespace

// Returns 0 when the device model must act before the next call, and -1 when the run is over or
// the guest could not be created or released. The creating call also returns 0, without entering
// the guest. The releasing call goes straight on into the run loop.
extern "C" long zalt_run_vm(vm_info *vm)
{
    switch (run_phase) {
    case 0:
        return create_guest(vm);
    case 1: {
        vcpu *v = current;
        // Drop the creation pause once: a retry after "not runnable" must
        // not take the domain's count below zero.
        if (v->domain->is_paused_by_controller) {
            v->domain->is_paused_by_controller = false;
            domain_unpause(v->domain);
        }
        // run_phase stays 1 here, so the caller may try the release again.
        if (!vcpu_runnable(v)) {
            printk("vcpu not runnable %lx %x %x\n", v->pause_flags, atomic_read(&v->pause_count),
                   atomic_read(&v->domain->pause_count));
            return -1;
        }
        schedule_vcpu(v);
        run_phase = 2;
        break;
    }
    case 2: {
        vcpu *v = current;
        // The bit was left set when an earlier call returned 0. Calling again means the device
        // model has had its turn, so the virtual CPU is woken and scheduled before hvm_do_resume.
        if (test_and_clear_bit(PAUSEF_blocked_in_core, &v->pause_flags)) {
            vcpu_wake(v);
            schedule_vcpu(v);
        }
        if (v->runstate.state > VCPU_RS_runnable)
            print_not_ready(1, v);
        hvm_do_resume(v);
        if (v->runstate.state > VCPU_RS_runnable)
            print_not_ready(2, v);
        break;
    }
    default:
        break;
    }

    vcpu *v = current;
    if (v->runstate.state > VCPU_RS_runnable)
        print_not_ready(3, v);

    for (;;) {
        // Checked on every turn, so a stop requested during a guest run or a halt takes effect
        // before the next entry.
        if (zalt_info.zi_running == 0 || v->domain->is_shutting_down)
            return -1;

        // Interrupts go off before the check. Otherwise one arriving between the check and the
        // halt could raise a soft interrupt, and the CPU would halt with that work waiting.
        local_irq_disable();
        // A blocked virtual CPU with soft interrupts pending takes the other branch, since one of
        // them, such as a timer, may be what wakes it.
        if (softirq_pending(smp_processor_id()) == 0 && v->runstate.state > VCPU_RS_runnable) {
            hostsched_halt_vm(v);
        } else {
            local_irq_enable();
            hvm_restart_if_requested(v);
            if (v->runstate.state == VCPU_RS_runnable)
                schedule_vcpu(v);
            vmx_asm_do_vmentry();
        }

        // Both conditions are needed. A guest blocked by its own HLT lacks the bit and stays in
        // the loop, to be halted until something wakes it.
        if (v->runstate.state > VCPU_RS_runnable &&
            test_bit(PAUSEF_blocked_in_core, &v->pause_flags)) {
            perfc_incr(blocked_in_vyr);
            return 0;
        }
    }
}

}  // namespace vyr
