// Failure injection for tests of the allocators and their callers. Linking
// it replaces the layer's allocation seam (physical_memory.h); the programs
// that ship do not link it.
#pragma once

#include "platform/kernel/physical_memory.h"

namespace platform::kernel {

// The n-th next call of the kind fails (1 = the next one); 0 turns it off.
void inject_memory_fault(memory_fault kind, unsigned nth);

}  // namespace platform::kernel
