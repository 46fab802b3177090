// The VMCS field lookup: every encoding of the 16-bit space, against what
// the field list says.
#include <gtest/gtest.h>

#include <set>

#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;

namespace {

TEST(VmcsFields, EachFieldIsFoundByItsEncodingAndNothingElseIs)
{
    std::set<unsigned> slots;
    unsigned full = 0;
    // The loop runs to 0x20000 rather than 0x10000, so encodings with bit 16 set are tried too. A
    // lookup that cut its argument to 16 bits would fail the encoding check below.
    for (uint32_t e = 0; e < 0x20000; e++) {
        bool high = false;
        const pc::vmcs_field_info *f = pc::find_vmcs_field(e, &high);
        if (!f)
            continue;
        // Bit 0 asks for the high half, so a hit at 0x2011 must return the field whose encoding is
        // 0x2010, with high set.
        ASSERT_EQ(f->encoding, e & ~1u) << std::hex << e;
        ASSERT_EQ(high, (e & 1) != 0) << std::hex << e;
        if (e & 1) {
            EXPECT_EQ(f->width, pc::field_width::w64) << "only 64-bit fields have a high half";
            continue;
        }
        full++;
        EXPECT_LT(f->slot, pc::vmcs_field_count());
        // Distinct slots, each below the count and as many as the count, can only be 0 to count -
        // 1 without gaps.
        EXPECT_TRUE(slots.insert(f->slot).second) << "slot shared: " << std::hex << e;
    }
    EXPECT_EQ(full, pc::vmcs_field_count());
    EXPECT_NE(pc::find_vmcs_field(pc::GUEST_RIP, nullptr), nullptr);
    EXPECT_NE(pc::find_vmcs_field(pc::TSC_OFFSET + 1, nullptr), nullptr);
    EXPECT_EQ(pc::find_vmcs_field(pc::GUEST_RIP + 1, nullptr), nullptr) << "natural width: no high half";
    EXPECT_EQ(pc::find_vmcs_field(0x7777, nullptr), nullptr);
    EXPECT_EQ(pc::find_vmcs_field(pc::GUEST_RIP | 0x1000, nullptr), nullptr) << "reserved bit 12";
    EXPECT_EQ(pc::find_vmcs_field(pc::GUEST_RIP | 0x10000, nullptr), nullptr);
}

}  // namespace
