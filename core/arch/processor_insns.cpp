// The processor instructions of processor.h and tsc.h, as the image
// executes them.
#include "core/arch/processor.h"
#include "core/arch/tsc.h"
#include "core/hvm/vmx_insn.h"

namespace vyr {

// Bindable (core/hvm/vmx_insns.cpp): the processor that runs the image
// answers, whichever host it runs on.
cpuid_regs cpuid_count(u32 leaf, u32 subleaf)
{
    u32 regs[4];
    cpuid_insn(leaf, subleaf, regs);
    return {regs[0], regs[1], regs[2], regs[3]};
}

bool flag_is_changeable_p(unsigned long flag)
{
    unsigned long f1, f2;
    asm volatile("pushfl\n\tpushfl\n\tpopl %0\n\tmovl %0,%1\n\txorl %2,%0\n\t"
                 "pushl %0\n\tpopfl\n\tpushfl\n\tpopl %0\n\tpopfl\n\t"
                 : "=&r"(f1), "=&r"(f2)
                 : "ir"(flag));
    return ((f1 ^ f2) & flag) != 0;
}

unsigned long read_cr0()
{
    unsigned long v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

// Out of line and bindable (core/hvm/vmx_insns.cpp): every guest CR3 load
// reads it.
unsigned long read_cr3()
{
    return read_cr3_insn();
}

// Both bindable too: every local TLB flush reads CR4 and reloads CR3.
void load_cr3(unsigned long v)
{
    load_cr3_insn(v);
}

unsigned long read_cr4()
{
    return read_cr4_insn();
}

void write_cr4(unsigned long v)
{
    asm volatile("mov %0, %%cr4" : : "r"(v) : "memory");
}

void invlpg(const void *va)
{
    asm volatile("invlpg (%0)" : : "r"(va) : "memory");
}

void wbinvd()
{
    asm volatile("wbinvd" ::: "memory");
}

void clflush(const void *va)
{
    asm volatile("clflush (%0)" : : "r"(va) : "memory");
}

u64 rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
}

void wrmsr(u32 msr, u64 value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

}  // namespace vyr
