// VMX enablement: the controls chosen once from the capability MSRs, VMX
// operation on each CPU, the VMCS pages.
#pragma once

#include "core/arch/current.h"
#include "core/list.h"
#include "core/types.h"

namespace vyr {

// Control bits the core chooses from.
constexpr u32 PIN_BASED_EXT_INTR_MASK = 0x00000001;
constexpr u32 PIN_BASED_NMI_EXITING = 0x00000008;
constexpr u32 PIN_BASED_VIRTUAL_NMIS = 0x00000020;
constexpr u32 CPU_BASED_RDTSC_EXITING = 0x00001000;
constexpr u32 CPU_BASED_TPR_SHADOW = 0x00200000;
constexpr u32 CPU_BASED_ACTIVATE_MSR_BITMAP = 0x10000000;
constexpr u32 CPU_BASED_ACTIVATE_SECONDARY_CONTROLS = 0x80000000;
constexpr u32 CPU_BASED_REQUIRED = 0x22818688;
constexpr u32 CPU_BASED_CR3_AND_INVLPG_EXITING = 0x00018200;
constexpr u32 SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES = 0x00000001;
constexpr u32 SECONDARY_EXEC_ENABLE_EPT = 0x00000002;
constexpr u32 SECONDARY_EXEC_ENABLE_VPID = 0x00000020;
constexpr u32 SECONDARY_EXEC_WBINVD_EXITING = 0x00000040;

constexpr u32 MSR_IA32_FEATURE_CONTROL = 0x3A;
constexpr u32 MSR_IA32_VMX_BASIC = 0x480;
constexpr u32 MSR_IA32_VMX_PINBASED_CTLS = 0x481;
constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS = 0x482;
constexpr u32 MSR_IA32_VMX_EXIT_CTLS = 0x483;
constexpr u32 MSR_IA32_VMX_ENTRY_CTLS = 0x484;
constexpr u32 MSR_IA32_VMX_CR0_FIXED0 = 0x486;
constexpr u32 MSR_IA32_VMX_CR0_FIXED1 = 0x487;
constexpr u32 MSR_IA32_VMX_PROCBASED_CTLS2 = 0x48B;
constexpr u32 MSR_IA32_VMX_TRUE_PROCBASED_CTLS = 0x48E;
constexpr u64 IA32_FEATURE_CONTROL_LOCK = 0x1;
constexpr u64 IA32_FEATURE_CONTROL_VMXON_INSIDE_SMX = 0x2;
constexpr u64 IA32_FEATURE_CONTROL_VMXON_OUTSIDE_SMX = 0x4;

constexpr unsigned long X86_CR4_VMXE = 0x2000;

extern u32 vmx_pin_based_exec_control;
extern u32 vmx_cpu_based_exec_control;
extern u32 vmx_secondary_exec_control;
extern u32 vmx_vmexit_control;
extern u32 vmx_vmentry_control;
extern u32 vmcs_revision_id;
extern u8 cpu_has_vmx_ins_outs_instr_info;
extern u32 hvm_vlapic_mapfail;
extern unsigned long *vpid_bitmap;

extern bool opt_vpid_enabled;
extern bool opt_hap_enabled;
extern bool opt_softtsc;

// The processor-defined region: revision, then the processor's data.
struct vmcs_struct {
    u32 vmcs_revision_id;
};

// Controls in use, as chosen by the probe.
inline bool cpu_has_vmx_msr_bitmap()
{
    return vmx_cpu_based_exec_control & CPU_BASED_ACTIVATE_MSR_BITMAP;
}
inline bool cpu_has_vmx_tpr_shadow()
{
    return vmx_cpu_based_exec_control & CPU_BASED_TPR_SHADOW;
}
inline bool cpu_has_vmx_secondary_exec_control()
{
    return vmx_cpu_based_exec_control & CPU_BASED_ACTIVATE_SECONDARY_CONTROLS;
}
inline bool cpu_has_vmx_vpid()
{
    return vmx_secondary_exec_control & SECONDARY_EXEC_ENABLE_VPID;
}
inline bool cpu_has_vmx_virtualize_apic_accesses()
{
    return vmx_secondary_exec_control & SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES;
}
inline bool cpu_has_wbinvd_exiting()
{
    return vmx_secondary_exec_control & SECONDARY_EXEC_WBINVD_EXITING;
}

// Per CPU: the VMXON region, the VMCS current here, the virtual CPUs whose
// VMCS is active here.
DECLARE_PER_CPU(vmcs_struct *, host_vmcs);
DECLARE_PER_CPU(vmcs_struct *, current_vmcs);
DECLARE_PER_CPU(list_head, active_vmcs_list);

// A zeroed VMCS page stamped with the revision, or null.
[[nodiscard]] vmcs_struct *vmx_alloc_vmcs();
void vmx_free_vmcs(vmcs_struct *vmcs);

// VMX operation on the calling CPU: 1 when on, 0 otherwise.
int vmx_cpu_up();
void vmx_cpu_down();

// Called once per CPU at the end of its identification.
void start_vmx();

}  // namespace vyr
