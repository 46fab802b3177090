// The guest TLB's flush: after a few fills it clears those entries, after
// many the whole table; either way nothing filled before it hits after it,
// and the fetch window is dropped.
#include <gtest/gtest.h>

#include "platform/cpu/guest_tlb.h"

namespace pc = platform::cpu;

namespace {

TEST(GuestTlb, AFlushLeavesNoEntryOfAnyKindOfAccess)
{
    static pc::guest_tlb tlb;  // zeroed, as the guest records are
    uint8_t page[1];
    for (unsigned fills : {1u, pc::guest_tlb::kFilledMax, pc::guest_tlb::kFilledMax + 1, 700u}) {
        SCOPED_TRACE(fills);
        for (unsigned i = 0; i < fills; i++) {
            uint32_t la = i << 12;
            tlb.fill(la, pc::guest_access(i % 3), i & 1, page);
            ASSERT_EQ(tlb.lookup(la, pc::guest_access(i % 3), i & 1), page);
        }
        tlb.fetch.open(0, 0, page, 0xFFFFFFFF);
        ASSERT_EQ(tlb.fetch.at(0), page);
        tlb.flush();
        EXPECT_EQ(tlb.fetch.at(0), nullptr) << "the fetch window goes too";
        for (unsigned i = 0; i < fills; i++)
            EXPECT_EQ(tlb.lookup(i << 12, pc::guest_access(i % 3), i & 1), nullptr) << i;
    }
}

// The EIPs the window of a code page serves: those whose 15 bytes lie
// within the CS limit and 16 within the page, none below EIP 0.
TEST(GuestTlb, TheFetchWindowServesWholeInstructionsWithinThePageAndTheLimit)
{
    static uint8_t page[4096];
    struct window_case {
        const char *name;
        uint32_t eip, la, cs_limit;  // the instruction it opens at
        uint32_t first, last;        // the EIPs served (last < first: none)
    } cases[] = {
        {"a flat page", 0x10123, 0x10123, 0xFFFFFFFF, 0x10000, 0x10FF0},
        {"a base 0x20 into the page: EIP 0 is its first", 0x30, 0x10050, 0xFFFFFFFF, 0, 0x10FF0 - 0x10020},
        {"the limit ends it", 0x10123, 0x10123, 0x10800, 0x10000, 0x10800 - 14},
        {"a limit short of one instruction", 0x10003, 0x10003, 0x1000D, 1, 0},
    };
    for (const window_case &c : cases) {
        SCOPED_TRACE(c.name);
        pc::fetch_window w{};
        const uint8_t *h = page + (c.la & 0xFFF);
        w.open(c.eip, c.la, h, c.cs_limit);
        const bool any = c.last >= c.first;
        EXPECT_EQ(w.at(c.eip), any ? h : nullptr);
        if (!any)
            continue;
        EXPECT_EQ(w.at(c.first), h - (c.eip - c.first));
        EXPECT_EQ(w.at(c.last), h + (c.last - c.eip));
        EXPECT_EQ(w.at(c.last + 1), nullptr);
        EXPECT_EQ(w.at(c.first - 1), nullptr);
        w.drop();
        EXPECT_EQ(w.at(c.eip), nullptr);
    }
}

}  // namespace
