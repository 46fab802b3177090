// What the trap layer offers the rest of platform/cpu.
#pragma once

namespace platform::cpu {

// Turns CPUID faulting on for the calling thread once the layer runs.
void enable_cpuid_faulting_here();

}  // namespace platform::cpu
