// The alternate signal stack of a thread that runs core code.
//
// A fault is handled on the stack of the thread that took it; a thread whose
// stack has run out would have no room for the handler, and the kernel would
// end the process without a word. With a stack of its own for the fault
// handlers (they are installed with SA_ONSTACK) such a fault is reported
// like any other.
#pragma once

namespace platform::cpu {

// Gives the calling thread its alternate signal stack unless it has one;
// the stack goes when the thread ends. Binding a thread to a CPU calls it,
// so every thread that runs core code has one.
void ensure_signal_stack();

}  // namespace platform::cpu
