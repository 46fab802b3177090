// The guest's x87 and SSE state while it runs: the host thread's saved FPU
// state (the signal frame's) is loaded into the processor at VM entry and
// stored back at the exit, so the emulator's FPU instructions run on it.
// An FPU exception raised by one of them reaches the handler the emulator
// gave with get_fpu, as the core's own host fault path would.
#pragma once

#include "core/emulate/cpu_user_regs.h"

namespace platform::cpu {

void guest_fpu_enter(void *fpstate);
void guest_fpu_leave(void *fpstate);

void guest_fpu_arm(void (*handler)(void *, vyr::cpu_user_regs *), void *arg);
void guest_fpu_disarm();

}  // namespace platform::cpu
