// The C halves of the entry path and the exit stub (vmx_entry.S): what
// decides whether an entry happens, and what the stub saves at an exit.
#include "core/arch/current.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/realmode.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/softirq.h"

namespace vyr {

namespace {

constexpr u16 POISON = 0xBEEF;

}  // namespace

// Called with interrupts disabled, with the stack pointer the entry site
// will be called on. Returns the register frame with bit 0 set when the VMCS
// was launched, or 0 when the entry must not happen now (soft interrupts
// ran, or real-mode code was emulated instead).
extern "C" unsigned long vmx_entry_prepare(unsigned long host_rsp)
{
    vcpu *v = current;
    arch_vmx_struct &vmx = v->arch.hvm_vcpu.u.vmx;
    cpu_user_regs *regs = guest_cpu_user_regs();

    if (softirq_pending(v->processor) != 0) {
        sti_insn();
        do_softirq();
        return 0;
    }
    if (vmx.vmx_emulate || (vmx.vmx_realmode && vmx.vm86_segment_mask != 0)) {
        sti_insn();
        vmx_realmode(regs);
        return 0;
    }
    if (vmx.vmx_realmode)
        vmx_enter_realmode(regs);

    write_cr2_insn(v->arch.hvm_vcpu.guest_cr[2]);
    __vmwrite(HOST_RSP, host_rsp);
    __vmwrite(GUEST_RIP, regs->eip);
    __vmwrite(GUEST_RSP, regs->esp);
    __vmwrite(GUEST_RFLAGS, regs->eflags);
    return reinterpret_cast<unsigned long>(regs) | (vmx.launched ? 1 : 0);
}

// The exit stub has stored the general registers into regs.
extern "C" void vmx_exit_save(cpu_user_regs *regs)
{
    vcpu *v = current;
    v->arch.hvm_vcpu.u.vmx.launched = 1;
    regs->eip = static_cast<u32>(__vmread(GUEST_RIP));
    regs->esp = static_cast<u32>(__vmread(GUEST_RSP));
    regs->eflags = static_cast<u32>(__vmread(GUEST_RFLAGS));
    v->arch.hvm_vcpu.guest_cr[2] = read_cr2_insn();
    // The real selectors live only in the VMCS.
    regs->error_code = regs->entry_vector = POISON;
    regs->saved_upcall_mask = POISON & 0xFF;
    regs->pad0 = POISON >> 8;
    regs->cs = regs->ds = regs->es = regs->fs = regs->gs = regs->ss = POISON;
}

}  // namespace vyr
