// The VMX routines behind the operations table, and the ones the exit
// handlers call directly.
#pragma once

#include "core/emulate/x86_emulate.h"
#include "core/types.h"

namespace vyr {

struct vcpu;
struct domain;

constexpr unsigned long X86_CR0_PE = 0x00000001;
constexpr unsigned long X86_CR0_TS = 0x00000008;
constexpr unsigned long X86_CR0_ET = 0x00000010;
constexpr unsigned long X86_CR0_NE = 0x00000020;
constexpr unsigned long X86_CR0_WP = 0x00010000;
constexpr unsigned long X86_CR0_PG = 0x80000000;
constexpr unsigned long X86_CR4_VME = 0x0001;
constexpr unsigned long X86_CR4_PSE = 0x0010;
constexpr unsigned long X86_CR4_PAE = 0x0020;
constexpr unsigned long X86_CR4_MCE = 0x0040;

void vmx_update_guest_cr(vcpu *v, unsigned int cr);
void vmx_get_segment_register(vcpu *v, x86_segment seg, segment_register *reg);
void vmx_set_segment_register(vcpu *v, x86_segment seg, segment_register *reg);

// Access rights: the VMCS form (bits 12-15 high, bit 16 unusable) and the
// packed 12-bit form.
u16 vmx_ar_to_attr(u32 ar);
u32 vmx_attr_to_ar(x86_segment seg, const segment_register &reg);
// While CR0.PE is clear: set keeps the guest's value and turns reg into
// the value for the hardware (vm86 form, or unchanged with the segment's
// bit set in vm86_segment_mask); get gives the guest's view back.
void vmx_realmode_set_segment(vcpu *v, x86_segment seg, segment_register *reg);
void vmx_realmode_get_segment(vcpu *v, x86_segment seg, segment_register *reg);

// Lazy FPU: the #NM exit hands the FPU to the guest.
void vmx_fpu_enter(vcpu *v);
void vmx_fpu_leave(vcpu *v);
void vmx_fpu_dirty_intercept();

// Debug registers: the guest's are loaded on its first access to them.
void __restore_debug_registers(vcpu *v);
void vmx_save_dr(vcpu *v);

void vmx_ctxt_switch_from(vcpu *v);
void vmx_ctxt_switch_to(vcpu *v);

// The APIC-access page (only with virtualize-APIC-accesses).
[[nodiscard]] int vmx_alloc_vlapic_mapping(domain *d);
void vmx_free_vlapic_mapping(domain *d);
void vmx_install_vlapic_mapping(vcpu *v);
void vmx_vlapic_msr_changed(vcpu *v);

// Fills the hypercall page with 128 call stubs of 32 bytes.
void vmx_init_hypercall_page(domain *d, void *hypercall_page);

}  // namespace vyr
