// The translations of a virtual CPU: a buffer of host code, and a table of
// blocks by the host address of their first guest byte, their EIP and
// privilege. A full buffer starts over empty.
#pragma once

#include <stdint.h>

namespace platform::cpu {

struct block_entry {
    const uint8_t *host;  // null: empty
    uint32_t eip;
    bool user;
    const uint8_t *code;  // null: the first instruction is the interpreter's
    uint8_t head[16];     // then its first bytes, to tell when they change
    uint8_t head_len;
};

class translation_cache {
public:
    // Null where the host refuses executable memory (said once).
    static translation_cache *of(unsigned cpu);

    // The block at host/eip/user, translated when there is none or the
    // one there no longer matches its bytes.
    const block_entry &block(const uint8_t *host, uint32_t eip, bool user);
    void drop(const uint8_t *host) { slot(host).host = nullptr; }
    void reset();

    uint64_t insns = 0;  // run translated

    // Runs a block's code on the guest frame: EAX status, EDX instructions.
    uint64_t run(void *frame, const uint8_t *code) const
    {
        return reinterpret_cast<uint64_t (*)(void *, const uint8_t *)>(enter_)(frame, code);
    }

private:
    static constexpr unsigned kBlocks = 8192;
    static constexpr unsigned kBufferBytes = 4u << 20;

    explicit translation_cache(uint8_t *buffer);
    block_entry &slot(const uint8_t *host)
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(host);
        return table_[(a ^ (a >> 13)) % kBlocks];
    }
    void translate(block_entry &b, const uint8_t *host, uint32_t eip, bool user);

    uint8_t *buffer_, *blocks_start_, *free_;
    const uint8_t *enter_, *exit_;
    block_entry table_[kBlocks];
};

}  // namespace platform::cpu
