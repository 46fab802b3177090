// The translations of a virtual CPU: a buffer of host code, and a table of
// blocks by the host address of their first guest byte, their EIP and
// privilege, which translated code looks up too (at a return or an
// indirect jump). The table is kept in sets of a few blocks whose host
// addresses hash alike, so that two hot blocks meeting in one place do not
// push each other out and get translated again at every turn. A return
// tries the return site its call predicted before the table. A full
// buffer starts over empty.
#pragma once

#include <stdint.h>

#include "platform/cpu/translator_blocks.h"

namespace platform::cpu {

// As the look-up in translated code reads it.
struct block_entry {
    const uint8_t *host;  // null: empty
    uint32_t eip;
    uint8_t *code;        // null: the first instruction is the interpreter's
    uint32_t tag;         // 1, or 3 for CPL 3: as the TLB's tags
};
static_assert(sizeof(block_entry) == 16);

class translation_cache {
public:
    // Null where the host refuses executable memory (said once).
    static translation_cache *of(unsigned cpu);

    // The block at host/eip/user, translated when there is none or the
    // one there no longer matches its bytes.
    const block_entry &block(const uint8_t *host, uint32_t eip, bool user);
    // A block whose bytes changed: it is translated again when next looked
    // up, and what is linked to it reaches that through the dispatcher.
    void drop(const uint8_t *host);
    // The JMP whose rel32 is at `link` goes to the block at host/eip/user
    // from now on, unless the buffer starts over first.
    void link(uint8_t *link, const uint8_t *host, uint32_t eip, bool user);
    void reset();

    // Runs a block's code on the guest frame: EAX status, EDX a link.
    uint64_t run(void *frame, const uint8_t *code) const
    {
        return reinterpret_cast<uint64_t (*)(void *, const uint8_t *)>(enter_)(frame, code);
    }

    uint64_t insns = 0;  // run translated
    uint32_t unpredicted = 0;  // returns the ring's top did not match
    // Starts over after the first, when the buffer was full.
    unsigned restarts() const { return resets_ - 1; }

    static constexpr unsigned kWays = 4;  // blocks per set: one cache line
    static constexpr unsigned kBlocks = 1u << 15;
    static constexpr unsigned kSets = kBlocks / kWays;

private:
    static constexpr unsigned kBufferBytes = 32u << 20;

    // What only the dispatcher needs of a block.
    struct block_extra {
        const uint8_t *retire;  // where its entry jumps once its bytes changed
        uint8_t head[15];       // an uncovered first instruction's bytes, to
        uint8_t head_len;       // tell when they change
    };

    explicit translation_cache(uint8_t *buffer);
    // The first slot of the set that holds the block at `host`.
    static unsigned set_of(const uint8_t *host)
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(host);
        return (a ^ (a >> 13)) % kSets * kWays;
    }
    // The slot of the block in its set, or kWays.
    unsigned find(unsigned set, const uint8_t *host, uint32_t eip, uint32_t tag) const;
    // Makes room at the set's first slot for a new block: the others move
    // down one, and the last of the set is forgotten.
    void make_room(unsigned set);
    void translate(unsigned at, const uint8_t *host, uint32_t eip, bool user);
    void emit_dispatch();
    void emit_look_ups();
    void emit_dispatch_return(emitter &e, const uint8_t *look_up, const uint8_t *out);
    void emit_pop(emitter &e);
    // Where blocks find the frame's fields and this cache's code.
    block_layout layout() const;

    uint8_t *buffer_, *blocks_start_, *free_;
    unsigned resets_ = 0;
    const uint8_t *enter_, *exit_, *dispatch_, *dispatch_return_, *return_spent_;
    look_up_table look_ups_;
    alignas(64) block_entry table_[kBlocks];
    // The returns predicted (translator_blocks.h), made by the CALLs of
    // this buffer's blocks: one that starts over forgets them. Only the
    // thread that runs this host CPU's guest uses them, as the table.
    alignas(64) block_entry predictions_[kPredictions];
    uint32_t prediction_top_;
    block_extra extra_[kBlocks];
};

}  // namespace platform::cpu
