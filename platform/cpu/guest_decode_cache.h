// Decoded guest instructions, kept by the host address of their first byte
// (a guest physical page and offset) and the code size. An entry is used
// only while the bytes there are still the ones decoded: a write to the
// code page by any path (the guest, another CPU, a device) or a remap of
// the page (a new translation gives another address) cannot run a stale
// decode, and nothing has to be told to drop one.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/emulate/x86_emulate.h"
#include "platform/cpu/guest_insns.h"

namespace platform::cpu {

// a[0..n) == b[0..n) for 1 <= n <= 15, in at most two overlapping word
// compares.
inline bool same_bytes(const uint8_t *a, const uint8_t *b, unsigned n)
{
    auto differ = [&](unsigned at, unsigned size) {
        uint64_t x = 0, y = 0;
        memcpy(&x, a + at, size);
        memcpy(&y, b + at, size);
        return x != y;
    };
    if (n >= 8)
        return !differ(0, 8) && !differ(n - 8, 8);
    if (n >= 4)
        return !differ(0, 4) && !differ(n - 4, 4);
    return !differ(0, 1) && !differ(n - 1, 1) && !differ(n / 2, 1);
}

struct decoded_insn {
    const uint8_t *code;  // null: empty
    bool code32;
    uint8_t length;       // the whole instruction, all within the page
    uint8_t bytes[15];    // what was decoded
    vyr::x86_insn insn;
    insn_peek peek;
};

struct guest_decode_cache {
    static constexpr unsigned kEntries = 2048;
    decoded_insn e[kEntries];

    decoded_insn &slot(const uint8_t *code)
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(code);
        return e[(a ^ (a >> 11)) % kEntries];
    }
    // The entry for the instruction at code, with `avail` bytes readable.
    decoded_insn *lookup(const uint8_t *code, unsigned avail, bool code32)
    {
        decoded_insn &d = slot(code);
        if (d.code != code || d.code32 != code32 || d.length > avail ||
            !same_bytes(d.bytes, code, d.length))
            return nullptr;
        return &d;
    }
    // Keeps the decode of an instruction whose bytes were copied to
    // `bytes` before it ran (it may have written over them).
    void insert(const uint8_t *code, bool code32, const uint8_t *bytes, unsigned length,
                const vyr::x86_insn &insn, const insn_peek &peek);
};

}  // namespace platform::cpu
