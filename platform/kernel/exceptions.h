// Structured exception handling for driver and core code.
//
// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) raised while a thread is
// inside KeTryExcept reach that call's filter. This layer installs its own
// handlers for those signals only where none is installed yet; a layer that
// installs its own (the processor layer traps privileged instructions) must
// pass every fault it does not handle to dispatch_fault.
#pragma once

#include <signal.h>

namespace platform::kernel {

// Installs the fault handlers where the signals still have their default
// action. Idempotent; called by the I/O manager and by KeTryExcept.
void install_fault_handlers();

// Offers a fault to the innermost KeTryExcept frames of the calling thread.
// When a filter takes it, this does not return (it unwinds to that frame).
// Returns false when no frame takes it: the caller then treats the fault as
// unhandled.
bool dispatch_fault(int sig, siginfo_t *info, void *ucontext);

// Number of KeTryExcept frames active on the calling thread.
unsigned exception_frame_depth();

}  // namespace platform::kernel
