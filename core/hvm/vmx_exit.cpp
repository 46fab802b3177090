// Dispatch of one VM exit: event re-injection, then the handler of the exit
// reason. Reasons the core does not expect end only the guest's domain.
#include "core/arch/irq.h"
#include "core/arch/traps.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_ops.h"
#include "core/pending_ops.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// Handles one VM exit of the current virtual CPU. vmx_vmexit_handler reads the reason, enables
// interrupts, deals with failed entries and real-mode guests, puts an interrupted event delivery
// back in the queue and then switches on the reason. The handlers work on the saved register frame
// and the VMCS; vmx_entry_prepare later copies EIP, ESP and EFLAGS from the frame into the VMCS.
// An instruction completed on the guest's behalf needs update_guest_eip, while one that faults or
// must run again keeps its EIP. Reasons without a case go to bad_vmexit, which crashes the domain.
enum : unsigned int {
    EXIT_REASON_EXCEPTION_NMI = 0,
    EXIT_REASON_EXTERNAL_INTERRUPT = 1,
    EXIT_REASON_TRIPLE_FAULT = 2,
    EXIT_REASON_PENDING_VIRT_INTR = 7,
    EXIT_REASON_PENDING_VIRT_NMI = 8,
    EXIT_REASON_TASK_SWITCH = 9,
    EXIT_REASON_CPUID = 10,
    EXIT_REASON_HLT = 12,
    EXIT_REASON_INVD = 13,
    EXIT_REASON_INVLPG = 14,
    EXIT_REASON_RDTSC = 16,
    EXIT_REASON_VMCALL = 18,
    EXIT_REASON_VMCLEAR = 19,
    EXIT_REASON_VMXON = 27,
    EXIT_REASON_CR_ACCESS = 28,
    EXIT_REASON_DR_ACCESS = 29,
    EXIT_REASON_IO_INSTRUCTION = 30,
    EXIT_REASON_MSR_READ = 31,
    EXIT_REASON_MSR_WRITE = 32,
    EXIT_REASON_INVALID_GUEST_STATE = 33,
    EXIT_REASON_MSR_LOADING = 34,
    EXIT_REASON_MWAIT_INSTRUCTION = 36,
    EXIT_REASON_MONITOR_INSTRUCTION = 39,
    EXIT_REASON_MACHINE_CHECK = 41,
    EXIT_REASON_TPR_BELOW_THRESHOLD = 43,
    EXIT_REASON_APIC_ACCESS = 44,
    EXIT_REASON_EPT_VIOLATION = 48,
    EXIT_REASON_WBINVD = 54,
};
// Bit 31 of the exit reason, with the basic reason in the low 16 bits: 0x80000021 is an entry that
// failed with reason 33, invalid guest state.
constexpr u32 VMX_EXIT_REASONS_FAILED_VMENTRY = 0x80000000;
constexpr unsigned long X86_EFLAGS_TF = 0x100;
constexpr unsigned long X86_EFLAGS_RF = 0x10000;
constexpr unsigned long X86_EFLAGS_VM = 0x20000;
constexpr unsigned long X86_EFLAGS_IOPL = 0x3000;

arch_vmx_struct &vmx_of(vcpu *v)
{
    return v->arch.hvm_vcpu.u.vmx;
}

void write_dr6(unsigned long v)
{
    asm volatile("mov %0, %%db6" : : "r"(v));
}

// Moves EIP past the exiting instruction as the processor would have.
void update_guest_eip()
{
    cpu_user_regs *regs = guest_cpu_user_regs();
    // The processor supplies this length for exits caused by executing an instruction, so call
    // this only for those. An x86 instruction has 1 to 15 bytes; anything else means the field was
    // not valid for this exit.
    unsigned long len = __vmread(VM_EXIT_INSTRUCTION_LEN);
    BUG_ON(len < 1 || len > 15);
    regs->eip += len;
    // RF suppresses instruction breakpoints for one instruction only, and that instruction is now
    // complete.
    regs->eflags &= ~X86_EFLAGS_RF;
    unsigned long intr = __vmread(GUEST_INTERRUPTIBILITY_INFO);
    // The STI and MOV SS shadows also cover just one instruction. Left set, they would hold back
    // interrupts for one instruction too many.
    if (intr & (VMX_INTR_SHADOW_STI | VMX_INTR_SHADOW_MOV_SS)) {
        intr &= ~(VMX_INTR_SHADOW_STI | VMX_INTR_SHADOW_MOV_SS);
        __vmwrite(GUEST_INTERRUPTIBILITY_INFO, intr);
    }
    // A single-stepping guest expects its trap after this instruction too, but the processor did
    // not finish it and so raises none.
    if (regs->eflags & X86_EFLAGS_TF)
        vmx_inject_hw_exception(current, TRAP_debug, HVM_DELIVER_NO_ERROR_CODE);
}

void bad_vmexit(unsigned int reason)
{
    domain *d = current->domain;
    guest_printk(GLOG_ERR, d->domain_id, "Bad vmexit (reason %x)\n", reason);
    domain_crash(d);
}

void vmx_failed_vmentry(unsigned int exit_reason, cpu_user_regs *regs)
{
    // Drops the failure flag, so the value can be compared with the plain exit reasons.
    unsigned int failed_vmentry_reason = exit_reason & 0xFFFF;
    unsigned long qual = __vmread(EXIT_QUALIFICATION);
    vcpu *curr = current;

    printk("Failed vm entry (exit reason 0x%x) ", exit_reason);
    switch (failed_vmentry_reason) {
    case EXIT_REASON_INVALID_GUEST_STATE:
        printk("caused by invalid guest state (%ld).\n", static_cast<long>(qual));
        break;
    case EXIT_REASON_MSR_LOADING:
        printk("caused by MSR entry %ld loading.\n", static_cast<long>(qual));
        break;
    case EXIT_REASON_MACHINE_CHECK:
        printk("caused by machine check.\n");
        // The handler returns right after a failed entry, so the usual machine check case is not
        // reached and the host's handling has to start here.
        do_machine_check(regs);
        break;
    default:
        printk("reason not known yet!");
        break;
    }
    printk("************* VMCS Area **************\n");
    vmcs_dump_vcpu(curr);
    printk("**************************************\n");
    domain_crash(curr->domain);
}

// EAX and ECX go in as leaf and subleaf. The four values pass through locals, and the frame is
// updated only once vmx_cpuid_intercept has returned.
void vmx_do_cpuid(cpu_user_regs *regs)
{
    unsigned int eax = regs->eax, ebx = regs->ebx, ecx = regs->ecx, edx = regs->edx;
    vmx_cpuid_intercept(&eax, &ebx, &ecx, &edx);
    regs->eax = eax;
    regs->ebx = ebx;
    regs->ecx = ecx;
    regs->edx = edx;
}

// Maps the x86 register encoding to the frame, where the order is EAX, ECX, EDX, EBX. Values other
// than 0 to 6 yield EDI. A write through the ESP pointer reaches the guest, because
// vmx_entry_prepare loads GUEST_RSP from the frame.
u32 *decode_gpr(cpu_user_regs *regs, unsigned int gp)
{
    switch (gp) {
    case 0: return &regs->eax;
    case 1: return &regs->ecx;
    case 2: return &regs->edx;
    case 3: return &regs->ebx;
    case 4: return &regs->esp;
    case 5: return &regs->ebp;
    case 6: return &regs->esi;
    default: return &regs->edi;
    }
}

// MOV to a control register: nonzero when the instruction completed.
int mov_to_cr(unsigned int gp, unsigned int cr, cpu_user_regs *regs)
{
    unsigned long value = *decode_gpr(regs, gp);
    vcpu *v = current;
    switch (cr) {
    case 0:
        // Any result other than X86EMUL_RC_OK makes this return 0, and the caller then leaves EIP
        // on the instruction.
        return hvm_set_cr0(value) == X86EMUL_RC_OK;
    case 3:
        return hvm_set_cr3(value) == X86EMUL_RC_OK;
    case 4:
        return hvm_set_cr4(value) == X86EMUL_RC_OK;
    case 8:
        // CR8 carries the upper four bits of the TPR: a guest value of 5 becomes TPR 0x50.
        vlapic_set_tpr(v, (value & 0x0F) << 4);
        return 1;
    default:
        guest_printk(GLOG_ERR, v->domain->domain_id, "invalid cr: %d\n", cr);
        domain_crash(v->domain);
        return 0;
    }
}

// Only CR3 and CR8 are expected, since VMX has no exit for reading CR0 or CR4. Returns nonzero
// when the register was stored; otherwise the domain has been crashed.
int mov_from_cr(unsigned int cr, unsigned int gp, cpu_user_regs *regs)
{
    vcpu *v = current;
    unsigned long value;
    switch (cr) {
    case 3:
        value = v->arch.hvm_vcpu.guest_cr[3];
        break;
    case 8:
        // The reverse of the CR8 write: TPR 0x53 reads as 5.
        value = (vlapic_get_tpr(v) & 0xF0) >> 4;
        break;
    default:
        guest_printk(GLOG_ERR, v->domain->domain_id, "invalid cr: %d\n", cr);
        domain_crash(v->domain);
        return 0;
    }
    *decode_gpr(regs, gp) = static_cast<u32>(value);
    return 1;
}

// Decodes the exit qualification: bits 3:0 name the control register, 5:4 the kind of access, 11:8
// the general register. For example, 0x113 is CR3, kind 1, register 1, a move from CR3 to ECX.
// Returns nonzero when the caller should advance EIP.
int vmx_cr_access(unsigned long qual, cpu_user_regs *regs)
{
    unsigned int cr = qual & 0xF;
    unsigned int gp = (qual >> 8) & 0xF;
    vcpu *v = current;
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    switch ((qual >> 4) & 3) {
    case 0:
        return mov_to_cr(gp, cr, regs);
    case 1:
        return mov_from_cr(cr, gp, regs);
    case 2:
        // CLTS changes only TS. The guest's view of CR0 is updated first, then update_guest_cr is
        // told that register 0 changed.
        hv.guest_cr[0] &= ~X86_CR0_TS;
        hvm_funcs.update_guest_cr(v, 0);
        return 1;
    default: {
        // LMSW loads only the low four bits of CR0, and bit 0 (PE) is left out of the clearing
        // mask because LMSW can set PE but not clear it. CR0 0x11 with source 0x8 gives 0x19.
        unsigned long value = (hv.guest_cr[0] & ~0xEul) | ((qual >> 16) & 0xF);
        return hvm_set_cr0(value) == X86EMUL_RC_OK;
    }
    }
}

// Restores the debug registers before exiting is turned off, because from then on the guest
// reaches the hardware registers directly. EIP is not moved, so the instruction runs again.
void vmx_dr_access()
{
    vcpu *v = current;
    __restore_debug_registers(v);
    // The instruction, and later ones, run natively until the next switch away.
    vmx_of(v).exec_control &= ~CPU_BASED_MOV_DR_EXITING;
    __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx_of(v).exec_control);
}

// If the exit cut short the delivery of an event, that event is lost unless it is queued for the
// next entry. An info word of 0x80000B0E is valid, type 3, vector 14, with an error code to pass
// along.
void vmx_reflect_idt_vectoring(unsigned int exit_reason)
{
    unsigned long idtv_info = __vmread(IDT_VECTORING_INFO);
    // Task switches are left out because vmx_task_switch_exit reads the same field and gives the
    // error code to hvm_task_switch.
    if (!(idtv_info & INTR_INFO_VALID_MASK) || exit_reason == EXIT_REASON_TASK_SWITCH)
        return;
    u8 type = (idtv_info & INTR_INFO_INTR_TYPE_MASK) >> 8;
    u8 vector = idtv_info & INTR_INFO_VECTOR_MASK;
    if (hvm_event_needs_reinjection(type, vector))
        vmx_set_entry_event(type, vector,
                            (idtv_info & INTR_INFO_DELIVER_CODE_MASK)
                                ? static_cast<int>(__vmread(IDT_VECTORING_ERROR_CODE))
                                : HVM_DELIVER_NO_ERROR_CODE);
    // The interrupted NMI had already blocked further NMIs. Blocking must be off for the NMI to be
    // injected again, and its delivery turns it back on.
    if (type == X86_EVENTTYPE_NMI)
        __vmwrite(GUEST_INTERRUPTIBILITY_INFO,
                  __vmread(GUEST_INTERRUPTIBILITY_INFO) & ~VMX_INTR_SHADOW_NMI);
}

void vmx_exception_exit(unsigned int exit_reason, cpu_user_regs *regs)
{
    vcpu *v = current;
    unsigned long intr_info = __vmread(VM_EXIT_INTR_INFO);
    // An exception or NMI exit always comes with valid interruption information, so a clear bit
    // means the VMCS cannot be relied on.
    BUG_ON(!(intr_info & INTR_INFO_VALID_MASK));
    unsigned int vector = intr_info & INTR_INFO_VECTOR_MASK;

    // An IRET that unblocked NMIs faulted: the processor blocks them again.
    if ((intr_info & INTR_INFO_NMI_UNBLOCKED_BY_IRET) &&
        !(__vmread(IDT_VECTORING_INFO) & INTR_INFO_VALID_MASK) && vector != TRAP_double_fault)
        __vmwrite(GUEST_INTERRUPTIBILITY_INFO,
                  __vmread(GUEST_INTERRUPTIBILITY_INFO) | VMX_INTR_SHADOW_NMI);

    perfc_incra(cause_vector, vector);
    switch (vector) {
    case TRAP_debug:
        // A debug exception that exits does not update DR6; the qualification holds just the new
        // conditions. The constant adds the bits that read as 1, so a single step, 0x4000, is
        // written as 0xFFFF4FF0.
        write_dr6(__vmread(EXIT_QUALIFICATION) | 0xFFFF0FF0);
        if (!v->domain->debugger_attached)
            goto bad;
        domain_pause_for_debugger();
    case TRAP_int3:
        if (!v->domain->debugger_attached)
            goto bad;
        update_guest_eip();
        domain_pause_for_debugger();
    case TRAP_no_device:
        vmx_fpu_dirty_intercept();
        return;
    case TRAP_page_fault: {
        unsigned long addr = __vmread(EXIT_QUALIFICATION);
        regs->error_code = static_cast<u16>(__vmread(VM_EXIT_INTR_ERROR_CODE));
        // A nonzero result means the fault was dealt with and the guest can simply retry.
        // Otherwise the fault belongs to the guest.
        if (paging_fault(addr, regs))
            return;
        // Injecting a page fault does not load CR2. vmx_entry_prepare does so from guest_cr[2], so
        // the address must be stored here before the guest resumes.
        v->arch.hvm_vcpu.guest_cr[2] = addr;
        vmx_inject_hw_exception(v, TRAP_page_fault, regs->error_code);
        return;
    }
    case TRAP_nmi:
        // Vector 2 of another event type is not a real NMI and must not reach the host's handler.
        if (((intr_info & INTR_INFO_INTR_TYPE_MASK) >> 8) != X86_EVENTTYPE_NMI)
            goto bad;
        // The exit has already consumed the NMI, so it will not arrive again by itself and the
        // host's handler is called directly.
        do_nmi(regs);
        return;
    case TRAP_machine_check:
        do_machine_check(regs);
        return;
    default:
        goto bad;
    }
bad:
    bad_vmexit(exit_reason);
}

void vmx_task_switch_exit()
{
    unsigned long qual = __vmread(EXIT_QUALIFICATION);
    // Indexed by bits 31:30 of the qualification. Entry 3 is a task gate reached through the IDT,
    // treated like a call. A qualification of 0x40000028 selects TSW_iret with selector 0x28.
    static constexpr hvm_task_switch_reason reasons[] = {TSW_call_or_int, TSW_iret, TSW_jmp,
                                                         TSW_call_or_int};
    // Stays -1 when no error code goes with the switch; otherwise the interrupted delivery
    // supplies it.
    int errcode = -1;
    unsigned long idtv_info = __vmread(IDT_VECTORING_INFO);
    if ((idtv_info & INTR_INFO_VALID_MASK) && (idtv_info & INTR_INFO_DELIVER_CODE_MASK))
        errcode = static_cast<int>(__vmread(IDT_VECTORING_ERROR_CODE));
    hvm_task_switch(static_cast<u16>(qual & 0xFFFF), reasons[(qual >> 30) & 3], errcode);
}

}  // namespace

// Runs after vmx_exit_save has filled the frame, and regs must be the frame that
// guest_cpu_user_regs returns, since update_guest_eip edits that one. Interrupts are off on
// arrival and on after the exit reason has been read.
extern "C" void vmx_vmexit_handler(cpu_user_regs *regs)
{
    vcpu *v = current;
    arch_vmx_struct &vmx = vmx_of(v);
    hvm_vcpu &hv = v->arch.hvm_vcpu;

    if (v->domain->arch.hvm_domain.hap_enabled && hvm_paging_enabled(v))
        hv.hw_cr[3] = hv.guest_cr[3] = __vmread(GUEST_CR3);

    unsigned int exit_reason = static_cast<unsigned int>(__vmread(VM_EXIT_REASON));
    perfc_incra(vmexits, exit_reason);

    // Not acknowledged at exit: the host takes the interrupt once enabled.
    sti_insn();

    // The guest executed nothing, so there is no event to queue again and no exit to dispatch.
    if (exit_reason & VMX_EXIT_REASONS_FAILED_VMENTRY) {
        vmx_failed_vmentry(exit_reason, regs);
        return;
    }

    if (vmx.vmx_realmode) {
        // Real-mode code runs in virtual-8086 mode, so VM and IOPL in the frame belong to the
        // core. VM is hidden and the IOPL bits come from the saved flags, giving later code the
        // guest's own view.
        regs->eflags &= ~(X86_EFLAGS_VM | X86_EFLAGS_IOPL);
        regs->eflags |= vmx.vm86_saved_eflags & X86_EFLAGS_IOPL;
        switch (exit_reason) {
        case EXIT_REASON_EXCEPTION_NMI: {
            unsigned int vector = __vmread(VM_EXIT_INTR_INFO) & INTR_INFO_VECTOR_MASK;
            if (vector != TRAP_page_fault && vector != TRAP_nmi &&
                vector != TRAP_machine_check) {
                perfc_incr(realmode_exits);
                // The next vmx_entry_prepare sees this flag and calls vmx_realmode instead of
                // entering the guest, so EIP must still point at the instruction.
                vmx.vmx_emulate = 1;
                return;
            }
            break;
        }
        // These come from outside the instruction stream, so there is nothing to emulate and the
        // normal dispatch takes them.
        case EXIT_REASON_EXTERNAL_INTERRUPT:
        case 3:  // INIT
        case 4:  // SIPI
        case EXIT_REASON_PENDING_VIRT_INTR:
        case EXIT_REASON_PENDING_VIRT_NMI:
        case EXIT_REASON_MACHINE_CHECK:
            break;
        default:
            perfc_incr(realmode_exits);
            vmx.vmx_emulate = 1;
            return;
        }
    }

    hvm_maybe_deassert_evtchn_irq();
    vmx_reflect_idt_vectoring(exit_reason);

    switch (exit_reason) {
    case EXIT_REASON_EXCEPTION_NMI:
        vmx_exception_exit(exit_reason, regs);
        break;
    case EXIT_REASON_EXTERNAL_INTERRUPT:
        break;
    case EXIT_REASON_TRIPLE_FAULT:
        vmcs_mini_dump_vcpu(v, static_cast<int>(exit_reason));
        hvm_triple_fault();
        break;
    case EXIT_REASON_PENDING_VIRT_INTR:
        // The window exit has done its job. Left on, it would exit again whenever the guest could
        // take an interrupt.
        vmx.exec_control &= ~CPU_BASED_VIRTUAL_INTR_PENDING;
        __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx.exec_control);
        break;
    case EXIT_REASON_PENDING_VIRT_NMI:
        vmx.exec_control &= ~CPU_BASED_VIRTUAL_NMI_PENDING;
        __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx.exec_control);
        break;
    case EXIT_REASON_TASK_SWITCH:
        vmx_task_switch_exit();
        break;
    case EXIT_REASON_CPUID:
        update_guest_eip();
        vmx_do_cpuid(regs);
        break;
    case EXIT_REASON_HLT:
        // Moves on first, so the guest wakes up after the HLT rather than on it.
        update_guest_eip();
        hvm_hlt(regs->eflags);
        break;
    case EXIT_REASON_INVD:
    case EXIT_REASON_WBINVD:
        update_guest_eip();
        vmx_wbinvd_intercept();
        break;
    case EXIT_REASON_INVLPG:
        update_guest_eip();
        vmx_invlpg_intercept(__vmread(EXIT_QUALIFICATION));
        break;
    case EXIT_REASON_RDTSC:
        update_guest_eip();
        hvm_rdtsc_intercept(regs);
        break;
    case EXIT_REASON_VMCALL: {
        int rc = hvm_do_hypercall(regs);
        // A preempted hypercall leaves EIP on the VMCALL, so the guest issues it again when it
        // next runs.
        if (rc != HVM_HCALL_preempted) {
            update_guest_eip();
            if (rc == HVM_HCALL_invalidate)
                send_invalidate_req();
        }
        break;
    }
    // The guest sees the VMX instructions, MONITOR and MWAIT as undefined. EIP stays put because a
    // fault reports the address of the faulting instruction.
    case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26:
    case EXIT_REASON_VMXON:
    case EXIT_REASON_MWAIT_INSTRUCTION:
    case EXIT_REASON_MONITOR_INSTRUCTION:
        vmx_inject_hw_exception(v, TRAP_invalid_op, HVM_DELIVER_NO_ERROR_CODE);
        break;
    case EXIT_REASON_CR_ACCESS:
        if (vmx_cr_access(__vmread(EXIT_QUALIFICATION), regs))
            update_guest_eip();
        break;
    case EXIT_REASON_DR_ACCESS:
        vmx_dr_access();
        break;
    case EXIT_REASON_IO_INSTRUCTION:
    case EXIT_REASON_APIC_ACCESS:
        // On failure the guest gets #GP with error code 0. This case does not advance EIP itself
        // on either outcome.
        if (!handle_mmio())
            vmx_inject_hw_exception(v, TRAP_gp_fault, 0);
        break;
    case EXIT_REASON_MSR_READ:
        // EIP moves only when the access succeeded; otherwise it stays on the RDMSR, as it would
        // for a fault.
        if (hvm_msr_read_intercept(regs) == X86EMUL_RC_OK)
            update_guest_eip();
        break;
    case EXIT_REASON_MSR_WRITE:
        if (hvm_msr_write_intercept(regs) == X86EMUL_RC_OK)
            update_guest_eip();
        break;
    case EXIT_REASON_TPR_BELOW_THRESHOLD:
        break;
    default:
        // EPT violations among them: hardware-assisted paging is never on.
        bad_vmexit(exit_reason);
        break;
    }
}

}  // namespace vyr
