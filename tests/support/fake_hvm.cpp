// The HVM layer as host builds of the core see it: the image's HVM code
// issues VMX instructions, so host tests get these weak stand-ins, which
// do only the hardware layer's part of set-up and release and know no guest
// memory. A test may define its own.
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/restart.h"
#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/pending_ops.h"

namespace vyr {

__attribute__((weak)) int hvm_domain_initialise(domain *d)
{
    return hvm_enabled ? hvm_funcs.domain_initialise(d) : 0;
}

__attribute__((weak)) void hvm_domain_relinquish_resources(domain *)
{
}

__attribute__((weak)) void hvm_domain_destroy(domain *d)
{
    if (hvm_enabled)
        hvm_funcs.domain_destroy(d);
}

__attribute__((weak)) int hvm_vcpu_initialise(vcpu *v)
{
    return hvm_enabled ? hvm_funcs.vcpu_initialise(v) : 0;
}

__attribute__((weak)) void hvm_vcpu_destroy(vcpu *v)
{
    if (hvm_enabled)
        hvm_funcs.vcpu_destroy(v);
}

__attribute__((weak)) void hvm_hypercall_page_initialise(domain *, void *)
{
}

__attribute__((weak)) unsigned long hvm_guest_cr(vcpu *, unsigned int)
{
    return 0;
}

__attribute__((weak)) void hvm_get_segment_register(vcpu *, x86_segment, segment_register *reg)
{
    *reg = segment_register{};
}

__attribute__((weak)) unsigned long copy_to_user_hvm(void *, const void *, unsigned int len)
{
    return len;
}

__attribute__((weak)) unsigned long copy_from_user_hvm(void *to, const void *, unsigned int len)
{
    memset(to, 0, len);
    return len;
}

extern "C" __attribute__((weak)) void vmx_asm_do_vmentry(void)
{
}

// No restart is ever asked for without the image's HVM layer.
__attribute__((weak)) void hvm_restart_if_requested(vcpu *)
{
}

// Guest-physical copies, request pages and the interrupt-blocking test of
// the image's HVM layer: no guest memory, no page, nothing blocked.
__attribute__((weak)) hvm_copy_result hvm_copy_to_guest_phys(u64, const void *, int)
{
    return HVMCOPY_bad_gfn_to_mfn;
}

__attribute__((weak)) hvm_copy_result hvm_copy_from_guest_phys(void *buf, u64, int size)
{
    memset(buf, 0, static_cast<size_t>(size));
    return HVMCOPY_bad_gfn_to_mfn;
}

__attribute__((weak)) int hvm_set_ioreq_page(domain *, hvm_ioreq_page *, unsigned long)
{
    return -22;
}

__attribute__((weak)) void hvm_set_vcpu_eport(vcpu *)
{
}

__attribute__((weak)) void hvm_latch_shinfo_size(domain *)
{
}

__attribute__((weak)) hvm_intblk hvm_interrupt_blocked(vcpu *, hvm_intack)
{
    return hvm_intblk_none;
}

// Processor states of the HVM layer the local APIC drives: the virtual CPU
// goes down, or is set to start in real mode at cs:ip.
__attribute__((weak)) void hvm_vcpu_down(vcpu *v)
{
    set_bit(PAUSEF_down, &v->pause_flags);
}

__attribute__((weak)) void hvm_vcpu_reset_state(vcpu *v, u16 cs, u16 ip)
{
    v->arch.hvm_vcpu.guest_cr[0] = 0;
    v->arch.guest_context.user_regs.cs = cs;
    v->arch.guest_context.user_regs.eip = ip;
    clear_bit(PAUSEF_down, &v->pause_flags);
}

// The guest's mode as the hardware layer reports it (0, real mode, without
// one), and a CR3 load that only records the value.
__attribute__((weak)) int hvm_guest_x86_mode(vcpu *v)
{
    return hvm_funcs.guest_x86_mode != nullptr ? hvm_funcs.guest_x86_mode(v) : 0;
}

__attribute__((weak)) int hvm_set_cr3(unsigned long value)
{
    current->arch.hvm_vcpu.guest_cr[3] = value;
    return X86EMUL_RC_OK;
}

// The device model is told nothing.
__attribute__((weak)) void send_timeoffset_req(unsigned long)
{
}

__attribute__((weak)) void vmx_vlapic_msr_changed(vcpu *)
{
}

}  // namespace vyr
