// The HVM common layer: control registers, EFER, TSC, guest-memory copies,
// CPUID, MSRs, hypercalls, and the events queued for the next VM entry.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/emulate/x86_emulate.h"
#include "core/types.h"

namespace vyr {

struct vcpu;
struct domain;

constexpr u32 TRAP_divide_error = 0;
constexpr u32 TRAP_debug = 1;
constexpr u32 TRAP_nmi = 2;
constexpr u32 TRAP_int3 = 3;
constexpr u32 TRAP_overflow = 4;
constexpr u32 TRAP_invalid_op = 6;
constexpr u32 TRAP_no_device = 7;
constexpr u32 TRAP_double_fault = 8;
constexpr u32 TRAP_invalid_tss = 10;
constexpr u32 TRAP_no_segment = 11;
constexpr u32 TRAP_stack_error = 12;
constexpr u32 TRAP_gp_fault = 13;
constexpr u32 TRAP_page_fault = 14;
constexpr u32 TRAP_alignment_check = 17;
constexpr u32 TRAP_machine_check = 18;

constexpr int HVM_DELIVER_NO_ERROR_CODE = -1;

// Event types of the VM-entry interruption information.
constexpr u32 X86_EVENTTYPE_EXT_INTR = 0;
constexpr u32 X86_EVENTTYPE_NMI = 2;
constexpr u32 X86_EVENTTYPE_HW_EXCEPTION = 3;
constexpr u32 X86_EVENTTYPE_SW_INTERRUPT = 4;
constexpr u32 INTR_INFO_VECTOR_MASK = 0xFF;
constexpr u32 INTR_INFO_INTR_TYPE_MASK = 0x700;
constexpr u32 INTR_INFO_DELIVER_CODE_MASK = 0x800;
constexpr u32 INTR_INFO_NMI_UNBLOCKED_BY_IRET = 0x1000;
constexpr u32 INTR_INFO_VALID_MASK = 0x80000000;

// Guest interruptibility state.
constexpr u32 VMX_INTR_SHADOW_STI = 1;
constexpr u32 VMX_INTR_SHADOW_MOV_SS = 2;
constexpr u32 VMX_INTR_SHADOW_NMI = 8;

constexpr u64 EFER_SCE = 1ull << 0;
constexpr u64 EFER_LME = 1ull << 8;
constexpr u64 EFER_LMA = 1ull << 10;
constexpr u64 EFER_NX = 1ull << 11;
constexpr u64 EFER_FFXSR = 1ull << 14;

// Debug-print mask of the HVM handlers (built-in 0): bit 10 parameters.
extern unsigned int opt_hvm_debug_level;

// --- life cycle ---
void hvm_vcpu_reset_state(vcpu *v, u16 cs, u16 ip);
// CR0 as given, CR2, CR3, CR4 and EFER 0: a processor's state at its start.
void hvm_set_start_control_registers(vcpu *v, unsigned long cr0);
void hvm_vcpu_down(vcpu *v);
void hvm_hlt(unsigned long rflags);
void hvm_triple_fault();

// --- control registers, EFER, TSC (X86EMUL_RC_* results) ---
[[nodiscard]] int hvm_set_cr0(unsigned long value);
// Drops the reference on the guest's top page table.
void hvm_put_guest_table(vcpu *v);
[[nodiscard]] int hvm_set_cr3(unsigned long value);
[[nodiscard]] int hvm_set_cr4(unsigned long value);
[[nodiscard]] int hvm_set_efer(u64 value);
void hvm_set_guest_tsc(vcpu *v, u64 guest_tsc);
u64 hvm_get_guest_tsc(vcpu *v);
void hvm_rdtsc_intercept(cpu_user_regs *regs);

// --- guest memory ---
enum hvm_copy_result {
    HVMCOPY_okay = 0,
    HVMCOPY_bad_gva_to_gfn = 1,
    HVMCOPY_bad_gfn_to_mfn = 2,
};
constexpr u32 PFEC_page_present = 1;
constexpr u32 PFEC_write_access = 2;
constexpr u32 PFEC_user_mode = 4;
constexpr u32 PFEC_insn_fetch = 16;
[[nodiscard]] hvm_copy_result hvm_copy_to_guest_phys(u64 paddr, const void *buf, int size);
[[nodiscard]] hvm_copy_result hvm_copy_from_guest_phys(void *buf, u64 paddr, int size);
[[nodiscard]] hvm_copy_result hvm_copy_to_guest_virt(unsigned long vaddr, const void *buf,
                                                     int size, u32 pfec);
[[nodiscard]] hvm_copy_result hvm_copy_from_guest_virt(void *buf, unsigned long vaddr, int size,
                                                       u32 pfec);
[[nodiscard]] hvm_copy_result hvm_fetch_from_guest_virt(void *buf, unsigned long vaddr, int size,
                                                        u32 pfec);
[[nodiscard]] hvm_copy_result hvm_copy_to_guest_virt_nofault(unsigned long vaddr, const void *buf,
                                                             int size, u32 pfec);
[[nodiscard]] hvm_copy_result hvm_copy_from_guest_virt_nofault(void *buf, unsigned long vaddr,
                                                               int size, u32 pfec);
[[nodiscard]] hvm_copy_result hvm_fetch_from_guest_virt_nofault(void *buf, unsigned long vaddr,
                                                                int size, u32 pfec);

// --- CPUID, MSRs, hypercalls ---
void hvm_cpuid(unsigned int input, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
               unsigned int *edx);
[[nodiscard]] int hvm_msr_read_intercept(cpu_user_regs *regs);
[[nodiscard]] int hvm_msr_write_intercept(cpu_user_regs *regs);
enum : int { HVM_HCALL_completed = 0, HVM_HCALL_preempted = 1, HVM_HCALL_invalidate = 2 };
[[nodiscard]] int hvm_do_hypercall(cpu_user_regs *regs);
void hvm_latch_shinfo_size(domain *d);

// --- hardware task switch ---
enum hvm_task_switch_reason { TSW_jmp = 0, TSW_iret = 1, TSW_call_or_int = 2 };
void hvm_task_switch(u16 tss_sel, hvm_task_switch_reason taskswitch_reason, s32 errcode);

// --- the guest's segments and mode through the hardware layer ---
void hvm_set_segment_register(vcpu *v, x86_segment seg, segment_register *reg);
int hvm_guest_x86_mode(vcpu *v);
bool hvm_paging_enabled(const vcpu *v);

// --- interrupts offered to the guest and whether they can go in now ---
enum hvm_intsrc : u8 {
    hvm_intsrc_none = 0,
    hvm_intsrc_pic = 1,
    hvm_intsrc_lapic = 2,
    hvm_intsrc_nmi = 3,
};
struct hvm_intack {
    u8 source;  // hvm_intsrc
    u8 vector;
};
enum hvm_intblk {
    hvm_intblk_none = 0,
    hvm_intblk_shadow = 1,
    hvm_intblk_rflags_ie = 2,
    hvm_intblk_tpr = 3,
    hvm_intblk_nmi_iret = 4,
};
hvm_intblk hvm_interrupt_blocked(vcpu *v, hvm_intack intack);

// --- events for the next entry (VMX layer) ---
void vmx_inject_hw_exception(vcpu *v, int trap, int error_code);
void vmx_inject_extint(vcpu *v, int trap);
// INT n of insn_len bytes, delivered as the instruction would have been.
void vmx_inject_sw_interrupt(vcpu *v, u8 vector, u8 insn_len);
// The event of type and vector for the next entry, with the error code
// (HVM_DELIVER_NO_ERROR_CODE for none) as an entry can carry it.
void vmx_set_entry_event(u32 type, u8 vector, int error_code);
void vmx_inject_nmi(vcpu *v);
inline void hvm_inject_exception(unsigned int trap, int errcode, unsigned long cr2);
bool hvm_event_needs_reinjection(u8 type, u8 vector);
u8 hvm_combine_hw_exceptions(u8 vec1, u8 vec2);

}  // namespace vyr

#include "core/hvm/hvm.h"

namespace vyr {

inline void hvm_inject_exception(unsigned int trap, int errcode, unsigned long cr2)
{
    hvm_funcs.inject_exception(trap, errcode, cr2);
}

}  // namespace vyr
