// The guest state of VM entry and exit: what entry loads from the VMCS into
// the processor's record of the guest (guest_cpu.h), and what the exit saves
// back into the VMCS with the exit information.
#pragma once

#include "platform/cpu/guest_cpu.h"
#include "platform/cpu/vm_entry.h"

namespace platform::cpu {

// The guest's registers, state and controls from r.vmcs and r.gprs; the
// guest's TLB starts empty.
void load_guest_state(guest_cpu &g, const vm_entry_request &r);

// The guest's state and g.exit into r.vmcs, its registers into r.gprs.
void save_guest_state(const guest_cpu &g, vm_entry_request &r);

}  // namespace platform::cpu
