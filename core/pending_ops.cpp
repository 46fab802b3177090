// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives. Where
// that result would be a success that did nothing the caller relies on, the
// placeholder says so in one line the first time it runs and fails instead:
//   hvm_set_ioreq_page      -ENOSYS
//   guest_physmap_add_page  -ENOSYS (the guest's frames would be unmapped)
//   paging_domain_init      -ENOSYS for HVM domains; others keep no paging state
//   vmx_msr_read_intercept, vmx_msr_write_intercept
//                           #GP queued, X86EMUL_RC_FAULT
//   vmx_inject_hw_exception the domain is crashed (the event would be lost)
#include "core/pending_ops.h"

#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"

namespace vyr {

namespace {

constexpr int ENOSYS = 38;
constexpr int TRAP_gp_fault = 13;

// The one line of a placeholder that cannot do what its caller asks.
void announce(unsigned long *told, const char *name)
{
    if (!test_and_set_bit(0, told))
        printk("%s: not in this image yet\n", name);
}

}  // namespace

int hvm_set_ioreq_page(domain *, hvm_ioreq_page *, unsigned long)
{
    static unsigned long told;
    announce(&told, __func__);
    return -ENOSYS;
}

void hvm_do_resume(vcpu *)
{
}

extern "C" void vmx_asm_do_vmentry(void)
{
}

bool hvm_local_events_need_delivery(vcpu *)
{
    return false;
}

void pt_save_timer(vcpu *)
{
}

void hvm_cpu_down()
{
}

void shadow_init_allocation(domain *, unsigned int)
{
}

int guest_physmap_add_page(domain *, unsigned long, unsigned long, unsigned int)
{
    static unsigned long told;
    announce(&told, __func__);
    return -ENOSYS;
}

long do_hvm_op(unsigned long, void *)
{
    return -38;
}

// HVM life cycle: until the HVM layer exists, only the hardware layer's
// part of set-up and release (the VMCS and the VPID block) is done.
int hvm_domain_initialise(domain *d)
{
    return hvm_enabled ? hvm_funcs.domain_initialise(d) : 0;
}

void hvm_domain_relinquish_resources(domain *)
{
}

void hvm_domain_destroy(domain *d)
{
    if (hvm_enabled)
        hvm_funcs.domain_destroy(d);
}

int hvm_vcpu_initialise(vcpu *v)
{
    return hvm_enabled ? hvm_funcs.vcpu_initialise(v) : 0;
}

void hvm_vcpu_destroy(vcpu *v)
{
    if (hvm_enabled)
        hvm_funcs.vcpu_destroy(v);
}

void hvm_hypercall_page_initialise(domain *, void *)
{
}

unsigned long hvm_guest_cr(vcpu *, unsigned int)
{
    return 0;
}

void hvm_get_segment_register(vcpu *, x86_segment, segment_register *reg)
{
    *reg = segment_register{};
}

page_info *vlapic_regs_page(vcpu *)
{
    return nullptr;
}

// No guest memory can be reached without the HVM layer: nothing copied.
unsigned long copy_to_user_hvm(void *, const void *, unsigned int len)
{
    return len;
}

unsigned long copy_from_user_hvm(void *to, const void *, unsigned int len)
{
    memset(to, 0, len);
    return len;
}

// Paging: no domain is translated and the map holds nothing. A domain that
// is not HVM needs no paging state; an HVM domain cannot be had without it.
int paging_domain_init(domain *d)
{
    if (!is_hvm_domain(d))
        return 0;
    static unsigned long told;
    announce(&told, __func__);
    return -ENOSYS;
}

void paging_vcpu_init(vcpu *)
{
}

void paging_teardown(domain *)
{
}

void paging_final_teardown(domain *)
{
}

mfn_t gfn_to_mfn(domain *, unsigned long, p2m_type_t *t)
{
    *t = p2m_mmio_dm;
    return INVALID_MFN;
}

void guest_physmap_remove_page(domain *, unsigned long, unsigned long, unsigned int)
{
}

// --- VMX engine's calls (see pending_ops.h) ---
extern "C" void vmx_asm_vmexit_handler(void)
{
    BUG();
}

void vmx_inject_hw_exception(vcpu *v, int, int)
{
    static unsigned long told;
    announce(&told, __func__);
    domain_crash(v->domain);
}

void vmx_cpuid_intercept(unsigned int *, unsigned int *, unsigned int *, unsigned int *)
{
}

void vmx_wbinvd_intercept()
{
}

int vmx_msr_read_intercept(cpu_user_regs *)
{
    static unsigned long told;
    announce(&told, __func__);
    vmx_inject_hw_exception(current, TRAP_gp_fault, 0);
    return X86EMUL_RC_FAULT;
}

int vmx_msr_write_intercept(cpu_user_regs *)
{
    static unsigned long told;
    announce(&told, __func__);
    vmx_inject_hw_exception(current, TRAP_gp_fault, 0);
    return X86EMUL_RC_FAULT;
}

void vmx_invlpg_intercept(unsigned long)
{
}

void hvm_migrate_timers(vcpu *)
{
}

void paging_update_paging_modes(vcpu *)
{
}

bool vlapic_hw_disabled(vcpu *)
{
    return false;
}

unsigned long vlapic_base_address(vcpu *)
{
    return 0xFEE00000;
}
// --- end of the VMX engine's calls ---

}  // namespace vyr
