// The VMX instructions as the core issues them. A failing VMX instruction
// sets CF (no current VMCS) or ZF (error number in VM_INSTRUCTION_ERROR).
#pragma once

#include "core/arch/extable.h"
#include "core/bug.h"
#include "core/types.h"

namespace vyr {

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
    u8 failed;
    asm volatile("vmclear %1\n\tsetbe %0" : "=qm"(failed) : "m"(addr) : "memory", "cc");
    BUG_ON(failed);
}

inline void __vmptrld(u64 addr)
{
    u8 failed;
    asm volatile("vmptrld %1\n\tsetbe %0" : "=qm"(failed) : "m"(addr) : "memory", "cc");
    BUG_ON(failed);
}

inline unsigned long __vmread_safe(unsigned long field, int *error)
{
    unsigned long value = 0;
    u8 failed;
    asm volatile("vmread %2, %1\n\tsetbe %0" : "=qm"(failed), "=rm"(value) : "r"(field) : "cc");
    *error = failed;
    return value;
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
    u8 failed;
    asm volatile("vmwrite %2, %1\n\tsetbe %0" : "=qm"(failed) : "r"(field), "rm"(value) : "cc");
    BUG_ON(failed);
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
    u8 failed;
    asm volatile("invvpid %1, %2\n\tsetbe %0" : "=qm"(failed) : "m"(desc), "r"(type) : "memory", "cc");
    BUG_ON(failed);
}

}  // namespace vyr
