// The processor of host builds of the core: the host processor layer's own
// model (CPUID, control registers, MSRs) answers for the instructions of
// core/arch/processor.h, on the model's CPU of the test thread's host CPU.
// The FPU instructions run on the real FPU. Tests may record what the core
// executed, and may describe another processor by overriding CPUID leaves.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/cpu/cpu_model.h"

namespace fake_processor {

struct regs {
    uint32_t eax, ebx, ecx, edx;
};

struct state {
    // CPUID overrides: by (leaf, sub-leaf); a sub-leaf of -1 answers any
    // sub-leaf. Leaves without one come from the model, or read 0 after
    // clear_cpuid.
    std::map<std::pair<uint32_t, int64_t>, regs> cpuid;
    bool model_leaves = true;
    bool cpuid_present = true;  // EFLAGS.ID toggles
    bool ac_flag = true;        // EFLAGS.AC toggles

    // Records.
    int cr3_loads = 0;
    std::vector<unsigned long> cr4_writes;
    std::vector<const void *> invlpgs;
    int wbinvds = 0;
    std::vector<const void *> clflushes;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
};

// The overrides and records of the calling test.
state &cpu();

// The model's registers of the calling thread's host CPU.
platform::cpu::cpu_state &registers();

// Drops overrides and records and puts every model CPU in its power-on state.
void reset();

// Overrides every CPUID leaf: leaves not set read 0.
void clear_cpuid();
void set_cpuid(uint32_t leaf, regs r, int64_t subleaf = -1);
// Writes a 48-byte brand string into leaves 0x80000002 to 0x80000004.
void set_brand(const char *brand);

}  // namespace fake_processor
