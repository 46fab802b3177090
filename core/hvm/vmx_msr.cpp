// The MSR bitmap and the guest and host MSR areas of a virtual CPU's VMCS.
#include "core/arch/current.h"
#include "core/arch/processor.h"
#include "core/domain.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_msr_area.h"
#include "core/page_alloc.h"

namespace vyr {

namespace {

// Keeps the lists of MSRs that the processor switches at VM entry and exit, and tells the VMCS
// where they are. Guest values are stored and reloaded through one list, host values are loaded at
// exit from another. Apart from the final free, the functions work on the current vcpu, whose VMCS
// must be loaded.
constexpr int ESRCH = 3;

arch_vmx_struct &vmx_of(vcpu *v)
{
    return v->arch.hvm_vcpu.u.vmx;
}

vmx_msr_area guest_area(arch_vmx_struct &vmx)
{
    return {&vmx.msr_area, &vmx.msr_count};
}

vmx_msr_area host_area(arch_vmx_struct &vmx)
{
    return {&vmx.host_msr_area, &vmx.host_msr_count};
}

void write_addr(unsigned long field, const void *va)
{
    // A 64-bit VMCS field takes two 32-bit writes, the upper half under the next field number.
    u64 ma = vmx_virt_to_maddr(va);
    __vmwrite(field, static_cast<unsigned long>(ma));
    __vmwrite(field + 1, static_cast<unsigned long>(ma >> 32));
}

}  // namespace

int vmx_read_guest_msr(u32 msr, u64 *val)
{
    vmx_msr_entry *e = vmx_msr_area_find(guest_area(vmx_of(current)), msr);
    if (e == nullptr)
        return -ESRCH;
    *val = e->data;
    return 0;
}

int vmx_write_guest_msr(u32 msr, u64 val)
{
    vmx_msr_entry *e = vmx_msr_area_find(guest_area(vmx_of(current)), msr);
    if (e == nullptr)
        return -ESRCH;
    e->data = val;
    return 0;
}

int vmx_add_guest_msr(u32 msr)
{
    arch_vmx_struct &vmx = vmx_of(current);
    // Noted before the add, which allocates the page; afterwards the first use could not be told
    // from later ones.
    bool first = vmx.msr_area == nullptr;
    int rc = vmx_msr_area_add(guest_area(vmx), msr, 0);
    if (rc != 0)
        return rc;
    // Stored at exit and loaded at entry from the same page.
    if (first) {
        write_addr(VM_EXIT_MSR_STORE_ADDR, vmx.msr_area);
        write_addr(VM_ENTRY_MSR_LOAD_ADDR, vmx.msr_area);
    }
    __vmwrite(VM_EXIT_MSR_STORE_COUNT, vmx.msr_count);
    __vmwrite(VM_ENTRY_MSR_LOAD_COUNT, vmx.msr_count);
    return 0;
}

int vmx_add_host_load_msr(u32 msr)
{
    arch_vmx_struct &vmx = vmx_of(current);
    // Checked first so that an MSR already listed is not read from the processor again.
    if (vmx_msr_area_find(host_area(vmx), msr) != nullptr)
        return 0;
    bool first = vmx.host_msr_area == nullptr;
    // The host's value is captured once, here, and each later exit loads that same value.
    int rc = vmx_msr_area_add(host_area(vmx), msr, rdmsr(msr));
    if (rc != 0)
        return rc;
    if (first)
        write_addr(VM_EXIT_MSR_LOAD_ADDR, vmx.host_msr_area);
    __vmwrite(VM_EXIT_MSR_LOAD_COUNT, vmx.host_msr_count);
    return 0;
}

void vmx_free_msr_state(vcpu *v)
{
    arch_vmx_struct &vmx = vmx_of(v);
    vmx_msr_area_free(guest_area(vmx));
    vmx_msr_area_free(host_area(vmx));
    if (vmx.msr_bitmap != nullptr)
        free_vyrheap_page(vmx.msr_bitmap);
    // Cleared so that a second call does not free the page again.
    vmx.msr_bitmap = nullptr;
}

}  // namespace vyr
