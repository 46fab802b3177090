// The processor's own stack accesses for a change of control: the inner
// stack a privilege change takes from the TSS, the frames that event
// delivery and far calls push (each item within the stack segment's
// limit), and the entry into the new code segment that follows.
#pragma once

#include <stdint.h>

#include "platform/cpu/guest_segments.h"

namespace platform::cpu {

struct stack_target {
    vyr::segment_register ss;
    uint32_t esp;
};

// The stack for privilege level `dpl` from the TSS, with the checks of its
// SS (faults carry `ext`). Its descriptor is marked accessed.
[[nodiscard]] int tss_stack(guest_cpu &g, unsigned dpl, uint32_t ext, stack_target *t);

// Items pushed in order (items[0] at the highest address), `width` bytes
// each, onto the stack t.
struct stack_frame {
    uint32_t items[36];  // a call gate's 31 parameters and four more
    unsigned count = 0;

    void push(uint32_t v) { items[count++] = v; }
};

// Whether the frame fits below t.esp within the segment's limit.
bool frame_fits(const stack_target &t, const stack_frame &f, unsigned width);

// Writes a frame that fits (supervisor accesses unless `user`); the stack
// pointer below it is *esp.
[[nodiscard]] int write_frame(guest_cpu &g, const stack_target &t, const stack_frame &f,
                              unsigned width, bool user, uint32_t *esp);

// Reads the item of `width` bytes `above` bytes over the guest's ESP,
// through SS with its checks, at the guest's privilege level.
[[nodiscard]] int read_stack(guest_cpu &g, uint32_t above, unsigned width, uint32_t *v);

// The end of an event delivery or a far call through a gate: the frame
// written onto the stack t, then CS loaded from `cs` (selected by `sel`)
// at privilege `cpl`, SS and ESP from t and EIP. The entry point must lie
// within CS's limit (else #GP with `gp_error`).
[[nodiscard]] int enter_code_segment(guest_cpu &g, uint16_t sel, descriptor &cs, unsigned cpl,
                                     uint32_t eip, const stack_target &t, const stack_frame &f,
                                     unsigned width, uint32_t gp_error);

// The stack pointer `bytes` above or below esp, within 64 KB on a 16-bit
// stack.
uint32_t stack_moved(const vyr::segment_register &ss, uint32_t esp, int32_t bytes);

}  // namespace platform::cpu
