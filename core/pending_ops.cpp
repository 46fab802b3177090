// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives.
#include "core/pending_ops.h"

#include "core/bug.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"

namespace vyr {

int hvm_set_ioreq_page(domain *, hvm_ioreq_page *, unsigned long)
{
    return 0;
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



long do_hvm_op(unsigned long, void *)
{
    return -38;
}

// HVM life cycle: until the HVM layer exists, only the hardware layer's
// part of set-up and release (the VMCS and the VPID block) and the
// guest's paging are done.
int hvm_domain_initialise(domain *d)
{
    if (!hvm_enabled)
        return 0;
    int rc = hvm_funcs.domain_initialise(d);
    // The guest runs on shadow paging with translation and refcounts.
    return rc ? rc : paging_enable(d, PG_refcounts | PG_translate | PG_external);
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

// --- VMX engine's calls (see pending_ops.h) ---
extern "C" void vmx_asm_vmexit_handler(void)
{
    BUG();
}

void vmx_inject_hw_exception(vcpu *, int, int)
{
}

void vmx_cpuid_intercept(unsigned int *, unsigned int *, unsigned int *, unsigned int *)
{
}

void vmx_wbinvd_intercept()
{
}

int vmx_msr_read_intercept(cpu_user_regs *)
{
    return 0;
}

int vmx_msr_write_intercept(cpu_user_regs *)
{
    return 0;
}

void vmx_invlpg_intercept(unsigned long)
{
}

void hvm_migrate_timers(vcpu *)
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

hvm_copy_result hvm_copy_from_guest_virt(void *, unsigned long, int, u32)
{
    BUG();
}

hvm_copy_result hvm_fetch_from_guest_virt(void *, unsigned long, int, u32)
{
    BUG();
}

hvm_copy_result hvm_fetch_from_guest_virt_nofault(void *, unsigned long, int, u32)
{
    BUG();
}

int hvm_virtual_to_linear_addr(x86_segment, segment_register *, unsigned long, unsigned int,
                               hvm_access_type, unsigned int, unsigned long *)
{
    BUG();
}

int handle_mmio_with_translation(unsigned long, unsigned long)
{
    BUG();
}

}  // namespace vyr
