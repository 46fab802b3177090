// The translation of one block of guest code into host code.
#pragma once

#include <stdint.h>

#include "platform/cpu/translator_emit.h"

namespace platform::cpu {

// What a block returns in EAX. Every status leaves the guest's frame
// exact, EIP included; the instructions done are taken off the budget
// (guest_cpu::block_budget), and a block runs on into a linked one while
// some is left.
enum block_status : uint32_t {
    kBlockContinue = 0,   // at the next block
    kBlockInterpret = 1,  // the next instruction is the interpreter's
    kBlockStale = 2,      // its guest bytes changed: nothing ran
    kBlockLink = 3,       // at the next block, in the same page: EDX is the
                          // rel32 of a JMP that may go there directly
};

struct block_source {
    const uint8_t *code;  // the host address of the first byte
    uint32_t eip;
    bool user;            // the TLB entries it matches are a user's
};

// The returns predicted: a ring of the last calls' return sites, each as
// a block_entry whose code is where its caller goes on to the block there.
constexpr unsigned kPredictions = 32;
constexpr uint32_t kPredictionMask = kPredictions * 16 - 1;  // of the top's byte offset

// The TLB look-ups every block calls, one for each table, privilege and
// access size (translator_cache.cpp makes them with emit_look_up): in one
// place, kernel code's cold blocks are that much shorter.
// Each size is 1 << its value bytes.
enum look_up_size : uint8_t { kLookUp1, kLookUp2, kLookUp4, kLookUp8, kLookUpSizes };
struct look_up_table {
    const uint8_t *at[2][2][kLookUpSizes];  // [write][user][size]
};

// Emits the look-up of `size` bytes at the linear address in ESI through
// the TLB table at EBP + table: on a hit ESI is the host address and ZF is
// set; on a miss ESI is unchanged and ZF clear. EAX and EDI are lost.
void emit_look_up(emitter &e, int32_t table, bool user, look_up_size size);

// Where the frame's fields blocks use are (offsets from EBP), the code every
// block leaves through and the look-ups it calls.
struct block_layout {
    int32_t budget;
    int32_t whole;            // segment_facts::whole
    int32_t base[2];          // FS's and GS's base
    const uint8_t *exit;
    const uint8_t *dispatch;  // on to the block at EBX (translator_cache.cpp)
    const uint8_t *dispatch_return;  // the same, the prediction tried first
    const uint8_t *return_spent;     // a RET's exit with the budget spent
    const void *predictions;  // the ring
    const void *prediction_top;  // the byte offset of its top, a uint32_t
    const void *fill;         // translator_fill
    const look_up_table *look_ups;
};

struct translated_block {
    unsigned insns;         // 0: the first is not covered, nothing emitted
    const uint8_t *retire;  // the code a retired block's entry jumps to
};

// Translates the block at src into e (at most kBlockCodeMax bytes).
translated_block translate_block(emitter &e, const block_source &src, const block_layout &l);

// A block whose bytes changed: blocks linked to it go to the dispatcher.
void retire_block(uint8_t *code, const uint8_t *retire);

constexpr unsigned kBlockCodeMax = 32768;

}  // namespace platform::cpu
