// What the core knows of each CPU it runs on: vendor, model, feature words,
// caches and topology, filled in by identification as the CPU comes up.
#pragma once

#include "core/types.h"

namespace vyr {

constexpr unsigned int NCAPINTS = 7;

// Feature bits: word * 32 + bit.
constexpr unsigned int X86_FEATURE_FPU = 0;
constexpr unsigned int X86_FEATURE_SEP = 11;
constexpr unsigned int X86_FEATURE_PN = 18;
constexpr unsigned int X86_FEATURE_CLFLSH = 19;
constexpr unsigned int X86_FEATURE_MMX = 23;
constexpr unsigned int X86_FEATURE_FXSR = 24;
constexpr unsigned int X86_FEATURE_XMM = 25;
constexpr unsigned int X86_FEATURE_XMM2 = 26;
constexpr unsigned int X86_FEATURE_HT = 28;
constexpr unsigned int X86_FEATURE_SYSCALL = 32 + 11;
constexpr unsigned int X86_FEATURE_NX = 32 + 20;
constexpr unsigned int X86_FEATURE_LM = 32 + 29;
constexpr unsigned int X86_FEATURE_P3 = 96 + 6;
constexpr unsigned int X86_FEATURE_P4 = 96 + 7;
constexpr unsigned int X86_FEATURE_CONSTANT_TSC = 96 + 8;
constexpr unsigned int X86_FEATURE_VMXE = 128 + 5;
constexpr unsigned int X86_FEATURE_SMXE = 128 + 6;
constexpr unsigned int X86_FEATURE_CMP_LEGACY = 192 + 1;

constexpr u8 X86_VENDOR_INTEL = 0;
constexpr u8 X86_VENDOR_UNKNOWN = 0xff;
constexpr unsigned int X86_VENDOR_NUM = 9;

struct cpuinfo_x86 {
    u8 x86;  // family
    u8 x86_vendor;
    u8 x86_model;
    u8 x86_mask;  // stepping
    int cpuid_level;  // -1: no CPUID
    unsigned int x86_capability[NCAPINTS];
    char x86_vendor_id[16];
    char x86_model_id[64];
    int x86_cache_size;  // KB; -1 before identification
    int x86_cache_alignment;
    int x86_power;
    u32 x86_max_cores;
    u32 booted_cores;
    u32 apicid;
    u16 x86_clflush_size;
};

extern cpuinfo_x86 boot_cpu_data;
extern cpuinfo_x86 cpu_data[32];

inline bool cpu_has(const cpuinfo_x86 *c, unsigned int bit)
{
    return (c->x86_capability[bit / 32] >> (bit % 32)) & 1;
}
inline void set_bit_cap(cpuinfo_x86 *c, unsigned int bit)
{
    c->x86_capability[bit / 32] |= 1u << (bit % 32);
}
inline void clear_bit_cap(cpuinfo_x86 *c, unsigned int bit)
{
    c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}

inline bool boot_cpu_has(unsigned int bit)
{
    return cpu_has(&boot_cpu_data, bit);
}
#define cpu_has_fxsr (::vyr::boot_cpu_has(::vyr::X86_FEATURE_FXSR))
#define cpu_has_xmm (::vyr::boot_cpu_has(::vyr::X86_FEATURE_XMM))
#define cpu_has_xmm2 (::vyr::boot_cpu_has(::vyr::X86_FEATURE_XMM2))
#define cpu_has_nx (::vyr::boot_cpu_has(::vyr::X86_FEATURE_NX))
#define cpu_has_clflush (::vyr::boot_cpu_has(::vyr::X86_FEATURE_CLFLSH))

// Topology.
extern int phys_proc_id[32];
extern int cpu_core_id[32];
extern int smp_num_siblings;
extern unsigned int num_cache_leaves;

// Boot options (never parsed; built-in values).
extern unsigned int opt_cpuid_mask_ecx, opt_cpuid_mask_edx;
extern int disable_x86_fxsr, disable_x86_serial_nr;

void early_cpu_init();
void early_cpu_detect();
void identify_cpu(cpuinfo_x86 *c);
void print_cpu_info(const cpuinfo_x86 *c);
unsigned int init_intel_cacheinfo(cpuinfo_x86 *c);
unsigned int intel_size_cache(cpuinfo_x86 *c, unsigned int size);
void detect_ht(cpuinfo_x86 *c);
unsigned int num_cpu_cores(cpuinfo_x86 *c);
void set_cpuidmask();
void Intel_errata_workarounds(cpuinfo_x86 *c);

// Hardware virtualisation switched on at the end of an Intel CPU's
// identification; the VMX layer supplies it.
void start_vmx();

}  // namespace vyr
