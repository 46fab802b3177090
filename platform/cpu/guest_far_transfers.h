// Far transfers between privilege levels, which the emulator leaves to the
// processor: CALL and JMP through a call gate (a CALL to a more privileged
// level switches to the TSS's stack and copies the gate's parameters), and
// the checks of a far return's code and stack segments, which RETF and
// IRET share.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_segments.h"

namespace platform::cpu {

// CALL (`call`) or JMP through the call gate `gate`, selected by `sel`; the
// instruction is `length` bytes long. 0 when the guest goes on at the
// gate's entry point.
[[nodiscard]] int through_call_gate(guest_cpu &g, uint16_t sel, const descriptor &gate, bool call,
                                    unsigned length);

// The code segment a far return loads from `sel`, with its checks.
[[nodiscard]] int return_code_segment(guest_cpu &g, uint16_t sel, descriptor *cs);

// The stack segment a return to the outer level `rpl` loads from `sel`.
[[nodiscard]] int return_stack_segment(guest_cpu &g, uint16_t sel, unsigned rpl,
                                       vyr::segment_register *ss);

// RETF with `width`-byte items that releases `release` bytes of
// parameters: 1 when it returns to an outer level (carried out here, the
// result in *rc), 0 to leave a return within the level to the emulator.
int far_return_outward(guest_cpu &g, unsigned width, uint16_t release, int *rc);

}  // namespace platform::cpu
