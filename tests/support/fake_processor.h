// The processor instructions of host builds of the core: CPUID answers that
// tests set, control registers, MSRs, TLB and cache flushes and the FPU
// loads, all recorded.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace fake_processor {

struct regs {
    uint32_t eax, ebx, ecx, edx;
};

struct state {
    // CPUID: by (leaf, sub-leaf); a sub-leaf of -1 answers any sub-leaf.
    std::map<std::pair<uint32_t, int64_t>, regs> cpuid;
    bool cpuid_present = true;  // EFLAGS.ID toggles
    bool ac_flag = true;        // EFLAGS.AC toggles
    unsigned long cr3 = 0x1000, cr4 = 0x6F0;
    std::map<uint32_t, uint64_t> msrs;

    // Records.
    int cr3_loads = 0;
    std::vector<unsigned long> cr4_writes;
    std::vector<const void *> invlpgs;
    int wbinvds = 0;
    std::vector<const void *> clflushes;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    int fninits = 0;
    std::vector<uint32_t> mxcsr_loads;
    int fxrstors = 0, fxrstor_faults = 0, frstors = 0;
};

// The processor the calling test sees.
state &cpu();

// Resets to a plain Intel family 6 processor with VMX, FXSR, SSE, SSE2,
// CLFLUSH (64-byte lines), leaf-4 caches and a brand string.
void reset();

// Removes every CPUID answer (a processor whose leaves all read 0).
void clear_cpuid();
void set_cpuid(uint32_t leaf, regs r, int64_t subleaf = -1);
// Writes a 48-byte brand string into leaves 0x80000002 to 0x80000004.
void set_brand(const char *brand);

}  // namespace fake_processor
