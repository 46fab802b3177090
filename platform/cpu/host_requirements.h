// What the processor layer needs of the host and cannot make up for itself.
// Everything else it carries out the same way on every host: the core's
// CPUID and descriptor-table reads are bound to the processor model, never
// left to what a host lets a process trap.
#pragma once

namespace platform::cpu {

// Checks, once at start, that the host lets this process run code on its
// stack (the core's emulator runs FPU instructions from a buffer there).
// Returns 0, or -ENODEV after one line on standard error naming what is
// missing.
[[nodiscard]] int check_host_requirements();

}  // namespace platform::cpu
