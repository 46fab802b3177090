// HVM life cycle of domains and virtual CPUs: set-up and teardown around the
// VMX layer, the start-up reset, HLT, going offline and the triple fault.
#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/event_channel.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/stdvga.h"
#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/pending_ops.h"
#include "core/sched.h"
#include "core/time.h"

namespace vyr {

namespace {

// Brings guests up and down in layers: hvm_domain_initialise prepares paging, emulated devices and
// port handlers before the VMX hook, and hvm_vcpu_initialise then adds virtual CPUs. Number 0
// leaves that function ready to run, while hvm_vcpu_reset_state gives a virtual CPU a real-mode
// start. is_initialised and PAUSEF_down carry this state between start-up, reset and
// hvm_vcpu_down. The control-register hooks in hvm_funcs receive a register number and no value,
// so guest_cr has to be written before they are called.
constexpr int EINVAL = 22;
constexpr u8 SHUTDOWN_poweroff = 0;
constexpr u8 SHUTDOWN_reboot = 1;

// The 0xE9 debug port: bytes collect into lines printed as the guest's.
int hvm_print_line(int dir, u32, u32 bytes, u32 *val)
{
    domain *d = current->domain;
    hvm_domain &hd = d->arch.hvm_domain;
    if (bytes != 1)
        return X86EMUL_RC_CANNOT;
    // A read has nothing to print and reads as an absent port.
    if (dir == IOREQ_DIR_READ) {
        *val = 0xFF;
        return X86EMUL_RC_OK;
    }
    char c = static_cast<char>(*val);
    spin_lock(&hd.pbuf_lock);
    hd.pbuf[hd.pbuf_idx++] = c;
    // In the 80-byte buffer a full line is flushed at index 78: the added newline takes byte 78
    // and the terminator byte 79, the last one. A newline from the guest flushes at once and is
    // not doubled.
    if (hd.pbuf_idx == static_cast<int>(sizeof(hd.pbuf)) - 2 || c == '\n') {
        if (c != '\n')
            hd.pbuf[hd.pbuf_idx++] = '\n';
        hd.pbuf[hd.pbuf_idx] = '\0';
        printk("<G><3>HVM%u: %s", d->domain_id, hd.pbuf);
        hd.pbuf_idx = 0;
    }
    spin_unlock(&hd.pbuf_lock);
    return X86EMUL_RC_OK;
}

// The 0xEA port is accepted and does nothing.
int hvm_enable_printk(int, u32, u32, u32 *)
{
    return X86EMUL_RC_OK;
}

// The POST-code port is the host's: the I/O bitmap passes the guest's codes
// through to it, so those written under emulation stay out of the device
// model as well. Reads, and wider accesses that reach the ports beside it,
// go on as before.
constexpr u32 PORT_POST_CODE = 0x80;

int hvm_post_code(int dir, u32, u32, u32 *)
{
    return dir == IOREQ_DIR_WRITE ? X86EMUL_RC_OK : X86EMUL_RC_CANNOT;
}

}  // namespace

int hvm_domain_initialise(domain *d)
{
    if (!hvm_enabled) {
        guest_printk(GLOG_WARNING, current_domid(),
                     "Attempt to create a HVM guest on a non-VT/AMDV platform.\n");
        return -EINVAL;
    }
    hvm_domain &hd = d->arch.hvm_domain;
    spin_lock_init(&hd.pbuf_lock);
    spin_lock_init(&hd.irq_lock);
    spin_lock_init(&hd.uc_lock);
    hvm_init_guest_time(d);
    hd.params[HVM_PARAM_HPET_ENABLED] = 1;
    hd.params[HVM_PARAM_TIMER_MODE] = 1;  // replay missed ticks
    hd.params[HVM_PARAM_ACPI_PM_BASE] = PM_BASE_DEFAULT;
    hvm_init_cacheattr_region_list(d);

    int rc = paging_enable(d, PG_refcounts | PG_translate | PG_external);
    if (rc != 0)
        goto fail_cacheattr;

    vpic_init(d);
    rc = vioapic_init(d);
    if (rc != 0)
        goto fail_cacheattr;
    stdvga_init(d);
    rtc_init(d);

    hvm_init_ioreq_page(d, &hd.ioreq);
    hvm_init_ioreq_page(d, &hd.buf_ioreq);

    register_portio_handler(d, 0xE9, 1, hvm_print_line);
    register_portio_handler(d, 0xEA, 1, hvm_enable_printk);
    register_portio_handler(d, PORT_POST_CODE, 1, hvm_post_code);

    // The VMX hook comes last, so its failure has to undo the devices here, in the reverse of
    // their set-up order.
    rc = hvm_funcs.domain_initialise(d);
    if (rc != 0) {
        rtc_deinit(d);
        stdvga_deinit(d);
        vioapic_deinit(d);
        goto fail_cacheattr;
    }
    return 0;

fail_cacheattr:
    hvm_destroy_cacheattr_region_list(d);
    return rc;
}

void hvm_domain_relinquish_resources(domain *d)
{
    hvm_destroy_ioreq_page(d, &d->arch.hvm_domain.ioreq);
    hvm_destroy_ioreq_page(d, &d->arch.hvm_domain.buf_ioreq);
    rtc_deinit(d);
    // The PIT, PM timer and HPET are set up together with virtual CPU 0 in hvm_vcpu_initialise, so
    // a domain without it has none of them to stop.
    if (d->vcpu[0] != nullptr) {
        pit_deinit(d);
        pmtimer_deinit(d);
        hpet_deinit(d);
    }
}

void hvm_domain_destroy(domain *d)
{
    hvm_funcs.domain_destroy(d);
    rtc_deinit(d);
    stdvga_deinit(d);
    vioapic_deinit(d);
    hvm_destroy_cacheattr_region_list(d);
}

int hvm_vcpu_initialise(vcpu *v)
{
    domain *d = v->domain;
    printk("hvm_vcpu_initialise %d:%d\n", d->domain_id, v->vcpu_id);

    INIT_LIST_HEAD(&v->arch.hvm_vcpu.tm_list);
    spin_lock_init(&v->arch.hvm_vcpu.tm_lock);

    int rc = vlapic_init(v);
    if (rc != 0)
        return rc;
    rc = hvm_funcs.vcpu_initialise(v);
    if (rc != 0) {
        vlapic_destroy(v);
        return rc;
    }

    // One int carries either the port or a negative error, hence the test for rc < 0 where the
    // other steps test for nonzero.
    rc = alloc_unbound_vyr_event_channel(v, 0);
    if (rc < 0)
        goto fail;
    v->arch.hvm_vcpu.vyr_port = rc;
    hvm_set_vcpu_eport(v);

    rc = hvm_vcpu_cacheattr_init(v);
    if (rc != 0)
        goto fail;

    // Bit 1 of EFLAGS is fixed at 1 on x86, so an otherwise empty flags image is 2, and VM entry
    // refuses 0.
    v->arch.guest_context.user_regs.eflags = 2;

    // Virtual CPU 0 brings the domain-wide timers with it and starts the guest TSC at 0;
    // hvm_vcpu_reset_state later copies its TSC offset to the others.
    if (v->vcpu_id == 0) {
        pit_init(v, cpu_khz);
        pmtimer_init(v);
        hpet_init(v);
        hvm_set_guest_tsc(v, 0);
        v->is_initialised = true;
        clear_bit(PAUSEF_down, &v->pause_flags);
    }
    return 0;

fail:
    hvm_funcs.vcpu_destroy(v);
    vlapic_destroy(v);
    return rc;
}

void hvm_vcpu_destroy(vcpu *v)
{
    hvm_vcpu_cacheattr_destroy(v);
    vlapic_destroy(v);
    hvm_funcs.vcpu_destroy(v);
}

void hvm_set_start_control_registers(vcpu *v, unsigned long cr0)
{
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    hv.guest_cr[0] = cr0;
    hvm_funcs.update_guest_cr(v, 0);
    hv.guest_cr[2] = 0;
    hvm_funcs.update_guest_cr(v, 2);
    hv.guest_cr[3] = 0;
    hvm_funcs.update_guest_cr(v, 3);
    hv.guest_cr[4] = 0;
    hvm_funcs.update_guest_cr(v, 4);
    hv.guest_efer = 0;
    hvm_funcs.update_guest_efer(v);
}

// Starts a virtual CPU in real mode at cs:ip. It must not be runnable, because its registers are
// rewritten here, and one that is already initialised is left untouched.
void hvm_vcpu_reset_state(vcpu *v, u16 cs, u16 ip)
{
    domain *d = v->domain;
    BUG_ON(vcpu_runnable(v));

    spin_lock(&d->domain_lock);
    if (v->is_initialised) {
        spin_unlock(&d->domain_lock);
        return;
    }
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    // With shadow paging, a guest that has paging on holds a reference on its page-table root. It
    // is dropped before the new CR0 clears PG, since PG is what shows that there is one to drop.
    if (hvm_paging_enabled(v) && !d->arch.hvm_domain.hap_enabled)
        hvm_put_guest_table(v);

    cpu_user_regs &regs = v->arch.guest_context.user_regs;
    memset(&v->arch.guest_context, 0, sizeof(v->arch.guest_context));
    regs.eflags = 2;
    regs.edx = 0x00000F00;
    regs.eip = ip;

    hvm_set_start_control_registers(v, X86_CR0_ET);

    segment_register reg{};
    reg.sel = cs;
    // A real-mode base is the selector times 16: cs 0xF000 gives 0xF0000, and with ip 0xFFF0
    // execution starts at 0xFFFF0.
    reg.base = static_cast<u64>(cs) << 4;
    reg.limit = 0xFFFF;
    reg.attr.bytes = 0x9B;
    hvm_set_segment_register(v, x86_seg_cs, &reg);
    reg.sel = 0;
    reg.base = 0;
    reg.attr.bytes = 0x93;
    static constexpr x86_segment data_segs[] = {x86_seg_ds, x86_seg_es, x86_seg_fs, x86_seg_gs,
                                                x86_seg_ss};
    for (x86_segment s : data_segs)
        hvm_set_segment_register(v, s, &reg);
    // 0x82 marks a present LDT and 0x8B below a busy TSS, the type VM entry demands of TR. The
    // limit of 0xFFFF stays in force, as reg is reused.
    reg.attr.bytes = 0x82;
    hvm_set_segment_register(v, x86_seg_ldtr, &reg);
    reg.attr.bytes = 0x8B;
    hvm_set_segment_register(v, x86_seg_tr, &reg);
    reg.attr.bytes = 0;
    hvm_set_segment_register(v, x86_seg_gdtr, &reg);
    hvm_set_segment_register(v, x86_seg_idtr, &reg);

    // Sharing the offset of virtual CPU 0 makes both read the same guest TSC.
    if (d->vcpu[0] != nullptr && d->vcpu[0] != v) {
        hv.cache_tsc_offset = d->vcpu[0]->arch.hvm_vcpu.cache_tsc_offset;
        hvm_funcs.set_tsc_offset(v, hv.cache_tsc_offset);
    }
    paging_update_paging_modes(v);
    v->arch.flags |= TF_kernel_mode;
    // Set after the whole state is in place and still under domain_lock, so a competing start
    // finds the virtual CPU either untouched or finished.
    v->is_initialised = true;
    clear_bit(PAUSEF_down, &v->pause_flags);
    spin_unlock(&d->domain_lock);
}

void hvm_vcpu_down(vcpu *v)
{
    domain *d = v->domain;
    // The flag is set before the count, so v does not count itself. If two go down together, the
    // second to take the lock sees both flags and finds online at 0.
    set_bit(PAUSEF_down, &v->pause_flags);
    // No waiting here: from hvm_hlt, v is the virtual CPU running this code and cannot wait for
    // itself to stop.
    vcpu_sleep_nosync(v);

    int online = 0;
    spin_lock(&d->domain_lock);
    for_each_vcpu (d, w)
        if (!test_bit(PAUSEF_down, &w->pause_flags))
            online++;
    spin_unlock(&d->domain_lock);

    if (online == 0) {
        guest_printk(GLOG_INFO, d->domain_id, "All CPUs offline -- powering off.\n");
        domain_shutdown(d, SHUTDOWN_poweroff);
    }
}

void hvm_hlt(unsigned long rflags)
{
    vcpu *curr = current;
    // This test precedes the one on IF, so a virtual CPU that halts with interrupts off but has an
    // event pending stays online.
    if (hvm_funcs.event_pending(curr))
        return;
    // HLT with interrupts off switches the virtual CPU off.
    if (!(rflags & X86_EFLAGS_IF)) {
        hvm_vcpu_down(curr);
        return;
    }
    (void)do_sched_op_compat(SCHEDOP_block, 0);
}

void hvm_triple_fault()
{
    vcpu *v = current;
    guest_printk(GLOG_INFO, v->domain->domain_id,
                 "Triple fault on VCPU%d - invoking HVM system reset.\n", v->vcpu_id);
    domain_shutdown(v->domain, SHUTDOWN_reboot);
}

void hvm_set_segment_register(vcpu *v, x86_segment seg, segment_register *reg)
{
    hvm_funcs.set_segment_register(v, seg, reg);
}

void hvm_get_segment_register(vcpu *v, x86_segment seg, segment_register *reg)
{
    hvm_funcs.get_segment_register(v, seg, reg);
}

int hvm_guest_x86_mode(vcpu *v)
{
    return hvm_funcs.guest_x86_mode(v);
}

bool hvm_paging_enabled(const vcpu *v)
{
    return v->arch.hvm_vcpu.guest_cr[0] & X86_CR0_PG;
}

unsigned long hvm_guest_cr(vcpu *v, unsigned int n)
{
    // guest_cr has indexes 0 to 4, so 5 and above read as 0 instead of running past the array.
    return n < 5 ? v->arch.hvm_vcpu.guest_cr[n] : 0;
}

}  // namespace vyr
