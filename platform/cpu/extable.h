// Lookup of exception-table fix-ups (the registration is in processor.h).
#pragma once

#include <stdint.h>

namespace platform::cpu {

// The fix-up for a faulting instruction address, or 0.
uint32_t find_fixup(uint32_t insn_address);

}  // namespace platform::cpu
