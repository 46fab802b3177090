// The VMX instructions as the core issues them. A failing VMX instruction
// sets CF (no current VMCS) or ZF (error number in VM_INSTRUCTION_ERROR).
#pragma once

#include "core/arch/extable.h"
#include "core/bug.h"
#include "core/types.h"

namespace vyr {

// The out-of-line instructions (vmx_insns.cpp), which a software processor
// may bind to itself. Each returns (or leaves in *failed) 1 when the
// instruction failed (CF or ZF), else 0.
extern "C" {
unsigned long vmx_vmread_insn(unsigned long field, int *failed);
int vmx_vmwrite_insn(unsigned long field, unsigned long value);
int vmx_vmptrld_insn(u64 addr);
int vmx_vmclear_insn(u64 addr);
int vmx_invvpid_insn(u32 type, const void *descriptor);
// VM-entry sites for the entry stub: CALL one with the guest's registers
// loaded and HOST_RSP equal to ESP before the call. It returns only when
// the entry failed, with the instruction's flags.
void vmx_launch_site();
void vmx_resume_site();
// The entry and exit path's other privileged instructions, bound the same
// way: CLI, STI, the CR2 load before an entry and save after an exit, the
// CR3 read of every guest CR3 load, and the CR4 read and CR3 load of every
// local TLB flush.
void cli_insn();
void sti_insn();
unsigned long read_cr2_insn();
void write_cr2_insn(unsigned long value);
unsigned long read_cr3_insn();
unsigned long read_cr4_insn();
void load_cr3_insn(unsigned long value);
// What the processor is: CPUID (EAX, EBX, ECX, EDX into regs), the host's
// GDT and IDT registers (six bytes each) and its task register.
void cpuid_insn(u32 leaf, u32 subleaf, u32 regs[4]);
void sgdt_insn(void *pseudo_descriptor);
void sidt_insn(void *pseudo_descriptor);
unsigned long str_insn();
}

// 0: success; -1: the instruction failed (CF or ZF); -2: it faulted (#UD or
// #GP) and its fix-up resumed after it.
inline int __vmxon(u64 addr)
{
    int rc = 0;
    asm volatile("1: vmxon %1\n\t"
                 "ja 2f\n\t"
                 "movl $-1, %0\n"
                 "2:\n\t"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl $-2, %0\n\t"
                 "jmp 2b\n\t"
                 ".popsection\n\t" EXTABLE_ENTRY("1b", "3b")
                 : "+r"(rc)
                 : "m"(addr)
                 : "memory", "cc");
    return rc;
}

inline void __vmxoff()
{
    asm volatile("vmxoff" ::: "memory", "cc");
}

// VMCLEAR and VMPTRLD of a VMCS the core allocated cannot fail.
inline void __vmpclear(u64 addr)
{
    BUG_ON(vmx_vmclear_insn(addr));
}

inline void __vmptrld(u64 addr)
{
    BUG_ON(vmx_vmptrld_insn(addr));
}

inline unsigned long __vmread_safe(unsigned long field, int *error)
{
    return vmx_vmread_insn(field, error);
}

inline unsigned long __vmread(unsigned long field)
{
    int error;
    unsigned long value = __vmread_safe(field, &error);
    BUG_ON(error);
    return value;
}

inline void __vmwrite(unsigned long field, unsigned long value)
{
    BUG_ON(vmx_vmwrite_insn(field, value));
}

inline void __vm_set_bit(unsigned long field, unsigned int bit)
{
    __vmwrite(field, __vmread(field) | (1ul << bit));
}

inline void __vm_clear_bit(unsigned long field, unsigned int bit)
{
    __vmwrite(field, __vmread(field) & ~(1ul << bit));
}

enum : int { INVVPID_INDIVIDUAL_ADDR = 0, INVVPID_SINGLE_CONTEXT = 1, INVVPID_ALL_CONTEXT = 2 };

inline void __invvpid(int type, u16 vpid, u64 gva)
{
    struct {
        u64 vpid : 16;
        u64 rsvd : 48;
        u64 gva;
    } desc = {vpid, 0, gva};
    BUG_ON(vmx_invvpid_insn(static_cast<u32>(type), &desc));
}

}  // namespace vyr
