// Events for the next VM entry: interrupt injection with its windows, and
// queued exceptions merged as the processor merges them.
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx.h"
#include "core/hvm/vmx_insn.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Chooses the event that the next VM entry delivers to the guest. vmx_intr_assist takes a pending
// interrupt and either injects it or asks for an exit as soon as the guest can accept one.
// Injections of all kinds end in vmx_set_entry_event, which fills the single event slot of the
// VMCS. Because there is only one slot, interrupts wait while it is taken, and a new hardware
// exception is merged with one already queued.
arch_vmx_struct &vmx_of(vcpu *v)
{
    return v->arch.hvm_vcpu.u.vmx;
}

// The exceptions that push an error code.
bool pushes_error_code(u8 vector)
{
    return vector == TRAP_double_fault || (vector >= TRAP_invalid_tss && vector <= TRAP_page_fault) ||
           vector == TRAP_alignment_check;
}

void __vmx_inject_exception(vcpu *v, int trap, u32 type, int error_code)
{
    vmx_set_entry_event(type, static_cast<u8>(trap), error_code);
    // A real-mode guest gets its events from the emulator.
    if (vmx_of(v).vmx_realmode)
        vmx_of(v).vmx_emulate = 1;
}

void enable_intr_window(vcpu *v, hvm_intack intack)
{
    BUG_ON(intack.source == hvm_intsrc_none);
    // The plain interrupt window also serves NMIs when the processor has no virtual NMI support.
    u32 ctl = CPU_BASED_VIRTUAL_INTR_PENDING;
    if (intack.source == hvm_intsrc_nmi && (vmx_pin_based_exec_control & PIN_BASED_VIRTUAL_NMIS)) {
        unsigned long intr = __vmread(GUEST_INTERRUPTIBILITY_INFO);
        ctl = CPU_BASED_VIRTUAL_NMI_PENDING;
        // The NMI window does not open under STI blocking.
        if (intr & VMX_INTR_SHADOW_STI) {
            // Swaps STI blocking for MOV SS blocking, so the guest is still held off for one
            // instruction, but in a form that lets the NMI window open afterwards.
            intr = (intr & ~VMX_INTR_SHADOW_STI) | VMX_INTR_SHADOW_MOV_SS;
            __vmwrite(GUEST_INTERRUPTIBILITY_INFO, intr);
        }
    }
    arch_vmx_struct &vmx = vmx_of(v);
    // exec_control mirrors the VMCS field, so a window that is already requested costs no further
    // write. Both must change together.
    if (!(vmx.exec_control & ctl)) {
        vmx.exec_control |= ctl;
        __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx.exec_control);
    }
}

}  // namespace

// A processor refuses an entry whose event is not one it could raise: an
// error code for a vector that pushes none, or one wider than 15 bits (a
// selector's bit 15 cannot be carried).
void vmx_set_entry_event(u32 type, u8 vector, int error_code)
{
    // Packs the valid bit, the type from bit 8 and the vector in the low byte. The deliver-code
    // bit is added only when the error code field has been filled.
    u32 intr_fields = INTR_INFO_VALID_MASK | (type << 8) | vector;
    if (error_code != HVM_DELIVER_NO_ERROR_CODE && type == X86_EVENTTYPE_HW_EXCEPTION &&
        pushes_error_code(vector)) {
        __vmwrite(VM_ENTRY_EXCEPTION_ERROR_CODE, static_cast<u32>(error_code) & 0x7FFF);
        intr_fields |= INTR_INFO_DELIVER_CODE_MASK;
    }
    __vmwrite(VM_ENTRY_INTR_INFO, intr_fields);
}

// Tells whether an event whose delivery was cut short must be queued again. Interrupts and NMIs
// would otherwise be lost. Software events, and the int3 and overflow traps, come from an
// instruction that raises them again when it is rerun.
bool hvm_event_needs_reinjection(u8 type, u8 vector)
{
    switch (type) {
    case X86_EVENTTYPE_EXT_INTR:
    case X86_EVENTTYPE_NMI:
        return true;
    case X86_EVENTTYPE_HW_EXCEPTION:
        return vector != TRAP_int3 && vector != TRAP_overflow;
    default:
        return false;
    }
}

u8 hvm_combine_hw_exceptions(u8 vec1, u8 vec2)
{
    // Contributory (#DE, #TS, #NP, #SS, #GP) and page-fault classes.
    constexpr u32 contributory_or_pf = 0x7C01;
    // The test against 32 keeps the shift within the mask's width. For example, #NP (11) during
    // #GP (13) gives a double fault, #PF (14) during #GP stays #PF, and anything during #PF gives
    // a double fault.
    bool class1 = vec1 < 32 && ((contributory_or_pf >> vec1) & 1);
    if (vec1 == TRAP_page_fault || (class1 && vec2 != TRAP_page_fault))
        return TRAP_double_fault;
    return vec2;
}

void vmx_inject_hw_exception(vcpu *v, int trap, int error_code)
{
    unsigned long intr_info = __vmread(VM_ENTRY_INTR_INFO);
    if ((intr_info & INTR_INFO_VALID_MASK) &&
        ((intr_info & INTR_INFO_INTR_TYPE_MASK) >> 8) == X86_EVENTTYPE_HW_EXCEPTION) {
        u8 queued = intr_info & INTR_INFO_VECTOR_MASK;
        // A further exception while a double fault is waiting is a triple fault, and nothing more
        // is queued.
        if (queued == TRAP_double_fault) {
            hvm_triple_fault();
            return;
        }
        trap = hvm_combine_hw_exceptions(queued, static_cast<u8>(trap));
        // A double fault pushes an error code of zero, so the code of the exception it replaces
        // must not be carried over.
        if (trap == static_cast<int>(TRAP_double_fault))
            error_code = 0;
    }
    __vmx_inject_exception(v, trap, X86_EVENTTYPE_HW_EXCEPTION, error_code);
}

void vmx_inject_extint(vcpu *v, int trap)
{
    __vmx_inject_exception(v, trap, X86_EVENTTYPE_EXT_INTR, HVM_DELIVER_NO_ERROR_CODE);
}

void vmx_inject_sw_interrupt(vcpu *v, u8 vector, u8 insn_len)
{
    // The processor adds this length to the instruction pointer to form the return address that it
    // pushes for a software interrupt.
    __vmwrite(VM_ENTRY_INSTRUCTION_LEN, insn_len);
    __vmx_inject_exception(v, vector, X86_EVENTTYPE_SW_INTERRUPT, HVM_DELIVER_NO_ERROR_CODE);
}

void vmx_inject_nmi(vcpu *v)
{
    __vmx_inject_exception(v, TRAP_nmi, X86_EVENTTYPE_NMI, HVM_DELIVER_NO_ERROR_CODE);
}

hvm_intblk hvm_interrupt_blocked(vcpu *v, hvm_intack intack)
{
    // The order of the checks gives the reason reported. NMIs ignore the interrupt flag and the
    // task priority, but not the STI or MOV SS shadow, and they are also held until the IRET of an
    // earlier NMI.
    if (intack.source != hvm_intsrc_nmi && !(guest_cpu_user_regs()->eflags & X86_EFLAGS_IF))
        return hvm_intblk_rflags_ie;
    unsigned int intr_shadow = hvm_funcs.get_interrupt_shadow(v);
    if (intr_shadow & (VMX_INTR_SHADOW_STI | VMX_INTR_SHADOW_MOV_SS))
        return hvm_intblk_shadow;
    if (intack.source == hvm_intsrc_nmi)
        return (intr_shadow & VMX_INTR_SHADOW_NMI) ? hvm_intblk_nmi_iret : hvm_intblk_none;
    // Compares priority classes, the high four bits: with a TPR of 0x50, vector 0x5F is blocked
    // and 0x61 passes.
    if (intack.source == hvm_intsrc_lapic && (intack.vector >> 4) <= (vlapic_get_tpr(v) >> 4))
        return hvm_intblk_tpr;
    return hvm_intblk_none;
}

extern "C" void vmx_intr_assist(void)
{
    vcpu *v = current;
    // Timer interrupts that are due must be raised first, or the search below would miss them.
    pt_update_irq(v);

    hvm_intack intack;
    for (;;) {
        intack = hvm_vcpu_has_pending_irq(v);
        if (intack.source == hvm_intsrc_none)
            return;
        hvm_intblk blk = hvm_interrupt_blocked(v, intack);
        if (blk == hvm_intblk_tpr) {
            ASSERT(vlapic_enabled(v));
            ASSERT(intack.source == hvm_intsrc_lapic);
            // The threshold matters only with a TPR shadow, which is never used.
            return;
        }
        // An event already in the slot holds back even an interrupt that the guest could take now,
        // since injecting it would overwrite that event.
        if (blk != hvm_intblk_none || (__vmread(VM_ENTRY_INTR_INFO) & INTR_INFO_VALID_MASK)) {
            enable_intr_window(v, intack);
            return;
        }
        // The acknowledgement can find that the interrupt has gone and return none; the loop then
        // looks again.
        intack = hvm_vcpu_ack_pending_irq(v, intack);
        if (intack.source != hvm_intsrc_none)
            break;
    }

    if (intack.source == hvm_intsrc_nmi) {
        vmx_inject_nmi(v);
    } else {
        vmx_inject_extint(v, intack.vector);
        pt_intr_post(v, intack);
    }
    // The slot is now taken, so anything else pending needs a window to be noticed once the guest
    // can accept it.
    intack = hvm_vcpu_has_pending_irq(v);
    if (intack.source != hvm_intsrc_none)
        enable_intr_window(v, intack);
}

}  // namespace vyr
