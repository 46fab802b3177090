// The guest's translation lookaside buffer: host pointers to guest pages,
// one direct-mapped table per kind of access. An entry exists only for a
// translation the page tables allow, with its accessed (and, for writes,
// dirty) bits already set, so a hit needs no walk at all. The read and
// write tables are the emulator's direct memory (x86_emulate.h): it reaches
// the pages they hold without the callbacks.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/emulate/x86_emulate.h"

namespace platform::cpu {

enum guest_access : uint8_t {
    ACC_READ = vyr::x86_direct_read,
    ACC_WRITE = vyr::x86_direct_write,
    ACC_FETCH = 2,
};

constexpr unsigned kTlbEntries = vyr::X86_DIRECT_PAGES;

using tlb_entry = vyr::x86_direct_page;  // tag: page | user << 1 | 1; 0 is empty

// The code page the last instruction came from, as the EIPs that reach it
// with a whole instruction's 15 bytes inside the page and the CS limit: an
// instruction that falls through within it needs no translation. It holds
// for the CS base and limit and the privilege level it was made under.
struct fetch_window {
    const uint8_t *page;  // null: none
    uint32_t eip_lo;      // EIP of the page's first byte
    uint32_t last_eip;    // the CS limit less 14
    uint32_t cs_base, cs_limit;
    bool user;
};

struct guest_tlb {
    tlb_entry e[3][kTlbEntries];
    fetch_window fetch;
    // The entries filled since the last flush, which a flush clears alone
    // (every VM entry flushes, and most runs touch a few pages); past
    // kFilledMax fills a flush clears the whole table.
    static constexpr unsigned kFilledMax = 64;
    uint16_t filled[kFilledMax];
    unsigned fills;

    static unsigned index(uint32_t la) { return (la >> 12) % kTlbEntries; }
    static uint32_t tag(uint32_t la, bool user) { return (la & ~0xFFFu) | (user ? 2u : 0u) | 1u; }

    uint8_t *lookup(uint32_t la, guest_access a, bool user) const
    {
        const tlb_entry &t = e[a][index(la)];
        return t.tag == tag(la, user) ? t.page : nullptr;
    }
    void fill(uint32_t la, guest_access a, bool user, uint8_t *page)
    {
        e[a][index(la)] = {tag(la, user), page};
        if (fills < kFilledMax)
            filled[fills] = static_cast<uint16_t>(a * kTlbEntries + index(la));
        if (fills <= kFilledMax)
            fills++;
    }
    void flush()
    {
        if (fills > kFilledMax) {
            memset(e, 0, sizeof e);
        } else {
            for (unsigned i = 0; i < fills; i++)
                e[filled[i] / kTlbEntries][filled[i] % kTlbEntries] = {0, nullptr};
        }
        fills = 0;
        fetch.page = nullptr;
    }
    void flush_page(uint32_t la)
    {
        fetch.page = nullptr;
        for (auto &table : e)
            table[index(la)] = {0, nullptr};
    }
};

}  // namespace platform::cpu
