// What a block's memory operand does when the inline TLB look-up misses.
#pragma once

#include <stdint.h>

#include "core/emulate/cpu_user_regs.h"

namespace platform::cpu {

// The host address of `how & 0xFF` bytes at linear address la for an access
// of kind how >> 8 (guest_access), from the guest frame a block runs on:
// the TLB is filled from the guest's tables, and a read across a page end
// is gathered into a buffer. Null where the interpreter must run the
// instruction: a fault (raised there again, precisely), or a write across
// a page end. Called from translated code, its arguments in EAX, EDX, ECX.
__attribute__((regparm(3))) uint8_t *translator_fill(vyr::cpu_user_regs *frame, uint32_t la,
                                                     uint32_t how);

}  // namespace platform::cpu
