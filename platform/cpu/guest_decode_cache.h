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

// A power of two in size: the slot's address is a shift away from its
// index, on the path of every instruction.
struct alignas(128) decoded_insn {
    const uint8_t *code;  // null: empty
    unsigned addr_size;   // the code size it was decoded for (segment_facts)
    uint8_t length;       // the whole instruction, all within the page
    uint32_t word[4];     // what was decoded, zero past length
    uint32_t mask[4];     // the bytes of word that belong to it
    vyr::x86_insn insn;
    insn_peek peek;
    // The entry that followed it last time: a guess, checked as any entry
    // is. Never null once the entry is filled.
    decoded_insn *next;

    // Whether the bytes at `at`, 16 of which may be read, are still the
    // instruction: masked word compares.
    bool matches_whole_words(const uint8_t *at) const
    {
        auto differ = [&](unsigned i) {
            uint32_t w;
            __builtin_memcpy(&w, at + 4 * i, 4);
            return (w ^ word[i]) & mask[i];
        };
        uint32_t differs = differ(0) | differ(1);
        if (length > 8)
            differs |= differ(2) | differ(3);
        return differs == 0;
    }
    // The same where only `avail` bytes may be read.
    bool matches(const uint8_t *at, unsigned avail) const
    {
        if (length > avail)
            return false;
        for (unsigned i = 0; i < length; i++)
            if (at[i] != static_cast<uint8_t>(word[i / 4] >> (8 * (i % 4))))
                return false;
        return true;
    }
};

static_assert(sizeof(decoded_insn) == 128);

struct guest_decode_cache {
    static constexpr unsigned kEntries = 4096;
    decoded_insn e[kEntries];
    // What precedes the first instruction of a run: no entry.
    decoded_insn run_start;

    guest_decode_cache() { run_start.next = &run_start; }

    decoded_insn &slot(const uint8_t *code)
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(code);
        return e[(a ^ (a >> 12)) % kEntries];
    }
    // The entry for the instruction at code that follows prev, where 16
    // bytes may be read (the fetch window's instructions): prev's successor
    // when that is it, else its slot's, which becomes prev's successor.
    decoded_insn *lookup_after(decoded_insn &prev, const uint8_t *code, unsigned addr_size)
    {
        decoded_insn *d = prev.next;
        if (d->code != code) {
            d = &slot(code);
            prev.next = d;
        }
        if (d->code != code || d->addr_size != addr_size || !d->matches_whole_words(code))
            return nullptr;
        return d;
    }
    // The same where only `avail` bytes may be read.
    decoded_insn *lookup(const uint8_t *code, unsigned avail, unsigned addr_size)
    {
        decoded_insn &d = slot(code);
        if (d.code != code || d.addr_size != addr_size || !d.matches(code, avail))
            return nullptr;
        return &d;
    }
    // Keeps the decode of an instruction whose bytes were copied to
    // `bytes` before it ran (it may have written over them).
    void insert(const uint8_t *code, unsigned addr_size, const uint8_t *bytes, unsigned length,
                const vyr::x86_insn &insn, const insn_peek &peek);
};

}  // namespace platform::cpu
