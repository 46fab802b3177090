// The translation of one block of guest code into host code.
#pragma once

#include <stdint.h>

#include "platform/cpu/translator_emit.h"

namespace platform::cpu {

// What a block returns in EAX (EDX: the guest instructions it completed).
// Every status leaves the guest's frame exact, EIP included.
enum block_status : uint32_t {
    kBlockContinue = 0,   // at the next block
    kBlockInterpret = 1,  // the next instruction is the interpreter's
    kBlockStale = 2,      // its guest bytes changed: nothing ran
};

struct block_source {
    const uint8_t *code;  // the host address of the first byte
    uint32_t eip;
    bool user;            // the TLB entries it matches are a user's
};

// Where the guest's TLB tables are, from the frame (EBP), and the code
// every block leaves through.
struct block_layout {
    int32_t tlb_read, tlb_write;
    const uint8_t *exit;
};

// Translates the block at src into e (at most kBlockCodeMax bytes). Returns
// the guest instructions it covers; 0 when the first is not covered, and
// nothing is emitted.
unsigned translate_block(emitter &e, const block_source &src, const block_layout &l);

constexpr unsigned kBlockCodeMax = 16384;

}  // namespace platform::cpu
