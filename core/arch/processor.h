// The processor instructions the foundations execute. The image carries
// them as instructions (processor_insns.cpp); host builds of the core (unit
// tests) link the host processor layer's model in their place, so both see
// one processor.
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

cpuid_regs cpuid_count(u32 leaf, u32 subleaf);

// Whether the flag can be toggled in EFLAGS (bit 21: CPUID exists; bit 18:
// at least a 486).
bool flag_is_changeable_p(unsigned long flag);

unsigned long read_cr0();
unsigned long read_cr3();
// Reloads CR3 (a full flush of non-global entries).
void load_cr3(unsigned long v);
unsigned long read_cr4();
void write_cr4(unsigned long v);
void invlpg(const void *va);
void wbinvd();
void clflush(const void *va);
u64 rdmsr(u32 msr);
void wrmsr(u32 msr, u64 value);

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

inline bool have_cpuid_p()
{
    return flag_is_changeable_p(X86_EFLAGS_ID);
}

}  // namespace vyr
