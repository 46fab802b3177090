// MTRR and PAT state: the values a new virtual CPU shows, where each MSR
// reads its state from, and the pinned-range list's release.
#include <gtest/gtest.h>

#include "core/domain.h"
#include "core/hvm/mtrr.h"
#include "core/hvm/devices_fixture.h"
#include "core/xmalloc.h"

using namespace vyr;

namespace {

// Gives vCPU 0 its own cache-attribute state around each test.
class Mtrr : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        ASSERT_EQ(hvm_vcpu_cacheattr_init(v0), 0);
    }
    void TearDown() override
    {
        // Released before the base fixture is torn down, because the pointer to the ranges is held
        // inside the vCPU.
        hvm_vcpu_cacheattr_destroy(v0);
        Devices::TearDown();
    }
    mtrr_state &m() { return v0->arch.hvm_vcpu.mtrr; }
};

TEST_F(Mtrr, NewVcpuShowsThePowerOnState)
{
    EXPECT_EQ(hvm_mtrr_msr(v0, 0xFE), 0x508u);
    EXPECT_EQ(hvm_mtrr_msr(v0, 0x2FF), 0u);
    EXPECT_EQ(hvm_pat_cr(v0), 0x0007040600070406ull);
    for (u32 msr = 0x200; msr <= 0x20F; msr++)
        EXPECT_EQ(hvm_mtrr_msr(v0, msr), 0u) << std::hex << msr;
    EXPECT_EQ(hvm_mtrr_msr(v0, 0x250), 0u);
}

// Fills the state with values that differ from place to place, so that a read from the wrong spot
// can't pass by chance.
TEST_F(Mtrr, EachMsrReadsItsPartOfTheState)
{
    // Each byte holds its own index, so the expected values spell out which bytes an MSR covers:
    // 0x26F shows 0x50 to 0x57, bytes 80 to 87.
    for (unsigned int i = 0; i < MTRR_FIXED_BYTES; i++)
        m().fixed_ranges[i] = static_cast<u8>(i);
    m().enabled = 3;
    m().def_type = 6;
    // In the order base low, base high, mask low, mask high: a base of 1 and 6 reads as
    // 0x100000006. The first and last ranges are filled to check both ends of the array.
    m().var_ranges[0] = {0x00000006, 0x1, 0xFFF00800, 0xF};
    m().var_ranges[7] = {0x80000000, 0x0, 0xC0000800, 0x0};

    struct rcase {
        u32 msr;
        u64 value;
    };
    const rcase cases[] = {
        {0x2FF, 0xC06},
        {0x250, 0x0706050403020100ull},
        {0x258, 0x0F0E0D0C0B0A0908ull},
        {0x259, 0x1716151413121110ull},
        {0x268, 0x1F1E1D1C1B1A1918ull},
        {0x26F, 0x5756555453525150ull},
        {0x200, 0x100000006ull},
        {0x201, 0xFFFF00800ull},
        {0x20E, 0x80000000ull},
        {0x20F, 0xC0000800ull},
        {0x210, 0},  // no ninth range
        {0x251, 0},  // not a fixed-range MSR
    };
    for (const rcase &c : cases)
        EXPECT_EQ(hvm_mtrr_msr(v0, c.msr), c.value) << std::hex << c.msr;
}

TEST_F(Mtrr, PinnedRangesAreFreed)
{
    hvm_init_cacheattr_region_list(d);
    list_head *head = &hd().pinned_cacheattr_ranges;
    EXPECT_TRUE(list_empty(head));
    for (int i = 0; i < 3; i++) {
        // Allocated with xmalloc because the list's release hands each entry to xfree. Three
        // entries make the release loop go on past its first one.
        auto *r = xmalloc<hvm_mem_pinned_cacheattr_range>();
        ASSERT_NE(r, nullptr);
        list_add(&r->list, head);
    }
    hvm_destroy_cacheattr_region_list(d);
    EXPECT_TRUE(list_empty(head));
}

}  // namespace
