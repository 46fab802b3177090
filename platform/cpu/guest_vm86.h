// Virtual-8086 mode: IRET at CPL 0 enters it (VM entry may start in it
// too), its segments are paragraphs with 64 KB limits at CPL 3, and the
// instructions it treats apart: PUSHF, POPF, INT n and IRET need IOPL 3,
// IRET returns within the mode, PUSHFD's image holds VM clear, and the
// protected-mode-only instructions are undefined. Events leave it through event delivery (guest_events.cpp).
// The extensions of CR4.VME are not offered.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_insns.h"

namespace platform::cpu {

// The extensions this processor does not offer.
constexpr uint32_t kCr4Vme = 1u << 0;

inline bool in_vm86(const guest_cpu &g)
{
    return g.regs.eflags & vyr::EF_VM;
}

// The segment register a selector gives in virtual-8086 mode.
vyr::segment_register vm86_segment(uint16_t sel);

// The rest of IRET at CPL 0 with VM set in the popped EFLAGS `flags` (a
// 32-bit frame): the stack pointer and the data segments from the stack.
[[nodiscard]] int iret_to_vm86(guest_cpu &g, uint32_t eip, uint16_t cs, uint32_t flags);

// Runs an instruction of virtual-8086 mode that the mode treats apart:
// 1 when handled (the result in *rc), 0 to run it as usual, -1 for the far
// transfers, which are the emulator's there (paragraphs, no descriptors).
int vm86_insn(guest_cpu &g, const insn_peek &p, int *rc);

}  // namespace platform::cpu
