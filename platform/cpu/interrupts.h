// The virtual interrupt flag of each host CPU, as the trap handlers see it.
#pragma once

namespace platform::cpu {

// CLI on CPU n by the calling thread: waits while an interrupt runs there
// (an interrupt cannot be taken halfway), then holds IF clear for this thread.
void cli_on(unsigned cpu);

// STI on CPU n by the calling thread: gives IF back if this thread holds it
// clear, and runs the window hook when an interrupt was left pending.
void sti_on(unsigned cpu);

}  // namespace platform::cpu
