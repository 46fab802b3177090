// The guest execution of VM entry (vm_entry.h): software VMX non-root
// operation on the emulator's instruction semantics.
#pragma once

#include "platform/cpu/vm_entry.h"

namespace platform::cpu {

void run_guest(vm_entry_request &request);

}  // namespace platform::cpu
