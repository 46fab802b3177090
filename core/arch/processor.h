// The processor instructions the foundations execute. In the image they are
// the instructions themselves; host builds of the core (unit tests) hand each
// one to the test's fake processor, which answers and records it.
#pragma once

#include "core/types.h"

namespace vyr {

constexpr unsigned long X86_CR4_PGE = 0x080;
constexpr unsigned long X86_CR4_OSFXSR = 0x200;
constexpr unsigned long X86_CR4_OSXMMEXCPT = 0x400;
constexpr unsigned long X86_EFLAGS_AC = 1ul << 18;
constexpr unsigned long X86_EFLAGS_ID = 1ul << 21;

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

#ifndef ZALT_IMAGE
extern "C" {
void zalt_fake_cpuid(u32 leaf, u32 subleaf, cpuid_regs *out);
int zalt_fake_flag_is_changeable(unsigned long flag);
unsigned long zalt_fake_read_cr(int cr);
void zalt_fake_write_cr(int cr, unsigned long value);
void zalt_fake_invlpg(const void *va);
void zalt_fake_wbinvd(void);
void zalt_fake_clflush(const void *va);
u64 zalt_fake_rdmsr(u32 msr);
void zalt_fake_wrmsr(u32 msr, u64 value);
void zalt_fake_fninit(void);
void zalt_fake_ldmxcsr(u32 value);
int zalt_fake_fxrstor(const void *area);
void zalt_fake_frstor(const void *area);
}
#endif

inline cpuid_regs cpuid_count(u32 leaf, u32 subleaf)
{
    cpuid_regs r;
#ifdef ZALT_IMAGE
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
#else
    zalt_fake_cpuid(leaf, subleaf, &r);
#endif
    return r;
}

inline cpuid_regs cpuid(u32 leaf)
{
    return cpuid_count(leaf, 0);
}
inline u32 cpuid_eax(u32 leaf)
{
    return cpuid(leaf).eax;
}
inline u32 cpuid_ebx(u32 leaf)
{
    return cpuid(leaf).ebx;
}
inline u32 cpuid_ecx(u32 leaf)
{
    return cpuid(leaf).ecx;
}
inline u32 cpuid_edx(u32 leaf)
{
    return cpuid(leaf).edx;
}

// Whether the flag can be toggled in EFLAGS (bit 21: CPUID exists; bit 18:
// at least a 486).
inline bool flag_is_changeable_p(unsigned long flag)
{
#ifdef ZALT_IMAGE
    unsigned long f1, f2;
    asm volatile("pushfl\n\tpushfl\n\tpopl %0\n\tmovl %0,%1\n\txorl %2,%0\n\t"
                 "pushl %0\n\tpopfl\n\tpushfl\n\tpopl %0\n\tpopfl\n\t"
                 : "=&r"(f1), "=&r"(f2)
                 : "ir"(flag));
    return ((f1 ^ f2) & flag) != 0;
#else
    return zalt_fake_flag_is_changeable(flag);
#endif
}

inline bool have_cpuid_p()
{
    return flag_is_changeable_p(X86_EFLAGS_ID);
}

inline unsigned long read_cr0()
{
#ifdef ZALT_IMAGE
    unsigned long v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
#else
    return zalt_fake_read_cr(0);
#endif
}

inline unsigned long read_cr3()
{
#ifdef ZALT_IMAGE
    unsigned long v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
#else
    return zalt_fake_read_cr(3);
#endif
}

// Reloads CR3 (a full flush of non-global entries).
inline void load_cr3(unsigned long v)
{
#ifdef ZALT_IMAGE
    asm volatile("mov %0, %%cr3" : : "r"(v) : "memory");
#else
    zalt_fake_write_cr(3, v);
#endif
}

inline unsigned long read_cr4()
{
#ifdef ZALT_IMAGE
    unsigned long v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
#else
    return zalt_fake_read_cr(4);
#endif
}

inline void write_cr4(unsigned long v)
{
#ifdef ZALT_IMAGE
    asm volatile("mov %0, %%cr4" : : "r"(v) : "memory");
#else
    zalt_fake_write_cr(4, v);
#endif
}

inline void invlpg(const void *va)
{
#ifdef ZALT_IMAGE
    asm volatile("invlpg (%0)" : : "r"(va) : "memory");
#else
    zalt_fake_invlpg(va);
#endif
}

inline void wbinvd()
{
#ifdef ZALT_IMAGE
    asm volatile("wbinvd" ::: "memory");
#else
    zalt_fake_wbinvd();
#endif
}

inline void clflush(const void *va)
{
#ifdef ZALT_IMAGE
    asm volatile("clflush (%0)" : : "r"(va) : "memory");
#else
    zalt_fake_clflush(va);
#endif
}

inline u64 rdmsr(u32 msr)
{
#ifdef ZALT_IMAGE
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
#else
    return zalt_fake_rdmsr(msr);
#endif
}

inline void wrmsr(u32 msr, u64 value)
{
#ifdef ZALT_IMAGE
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
#else
    zalt_fake_wrmsr(msr, value);
#endif
}

}  // namespace vyr
