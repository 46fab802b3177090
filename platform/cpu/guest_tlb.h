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

// The code page the last instruction came from, as the EIPs whose
// instruction lies in it whatever its length: 15 bytes within the CS limit,
// and 16 within the page (the decode cache compares whole words). An
// instruction there needs no translation. It holds for the CS base and
// limit and the privilege level it was opened under: whatever changes them
// drops it (refresh_segment_facts), as every flush does.
struct fetch_window {
    const uint8_t *start;  // the host address of the first EIP served
    uint32_t first_eip;
    uint32_t count;        // EIPs served from first_eip on; 0: none

    bool serves(uint32_t eip) const { return eip - first_eip < count; }
    // The host address of the instruction at eip, which it serves.
    const uint8_t *host(uint32_t eip) const { return start + (eip - first_eip); }
    // The same, or null where it does not serve eip.
    const uint8_t *at(uint32_t eip) const { return serves(eip) ? host(eip) : nullptr; }
    // The window of the page the instruction at eip, linear address la and
    // host address h, lies in, under a CS limit of cs_limit (eip within it).
    void open(uint32_t eip, uint32_t la, const uint8_t *h, uint32_t cs_limit)
    {
        const uint32_t in_page = la & 0xFFF;
        const uint32_t back = eip < in_page ? eip : in_page;  // EIPs below eip in the page
        start = h - back;
        first_eip = eip - back;
        const uint32_t first_in_page = in_page - back;
        const uint32_t page_room = first_in_page <= 4096 - 16 ? 4096 - 16 - first_in_page + 1 : 0;
        const uint32_t limit_room = cs_limit - first_eip >= 14 ? cs_limit - first_eip - 14 + 1 : 0;
        count = page_room < limit_room ? page_room : limit_room;
    }
    void drop() { count = 0; }
};

struct guest_tlb {
    tlb_entry e[3][kTlbEntries];
    fetch_window fetch;
    // The entries filled since the last flush, which a flush clears alone
    // (without VPID every VM entry flushes, and most runs touch a few
    // pages); past kFilledMax fills a flush clears the whole table.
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
        fetch.drop();
    }
    void flush_page(uint32_t la)
    {
        fetch.drop();
        for (auto &table : e)
            table[index(la)] = {0, nullptr};
    }
};

}  // namespace platform::cpu
