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
        tlb.fetch.page = page;
        tlb.flush();
        EXPECT_EQ(tlb.fetch.page, nullptr) << "the fetch window goes too";
        for (unsigned i = 0; i < fills; i++)
            EXPECT_EQ(tlb.lookup(i << 12, pc::guest_access(i % 3), i & 1), nullptr) << i;
    }
}

}  // namespace
