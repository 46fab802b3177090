// The FPU state of virtual CPUs: fresh state for the current one, and
// loading a saved one.
#pragma once

namespace vyr {

struct vcpu;

constexpr unsigned int MXCSR_DEFAULT = 0x1F80;

void init_fpu();
void restore_fpu(vcpu *v);

// Loads a 512-byte FXSAVE-format area; a faulting area is zero-filled and
// loaded again.
void restore_fpu_area(void *area);

}  // namespace vyr
