// The ACPI PM timer: counting on guest time, the bit-31 status and the SCI,
// the event block's byte lanes, the accesses left to the device model, and
// the ports following the PM base the device model reports.
#include <gtest/gtest.h>

#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/pmtimer.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"
#include "tests/support/fake_host.h"

extern "C" long zalt_do_hvmop(zalt_hvmop_desc *desc);

using namespace vyr;

namespace {

class PmTimer : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        s() = PMTState{};
        pmtimer_init(v0);
        fake_host::printed().clear();
    }
    void TearDown() override
    {
        pmtimer_deinit(d);
        Devices::TearDown();
    }
    PMTState &s() { return hd().pl_time.vpmt; }
    bool sci() { return hd().irq.isa_irq & (1u << 9); }
    // The device model's report of a moved PM base, through hvm_op.
    long set_pm_base(u64 base)
    {
        auto *r = static_cast<vyr_hvm_param *>(control_test::caller_alloc(sizeof(vyr_hvm_param)));
        *r = vyr_hvm_param{1, 0, HVMP_ACPI_PM_BASE, base};
        zalt_hvmop_desc desc{HVM_OP_SET_PARAM, r};
        return zalt_do_hvmop(&desc);
    }
    // Which of the timer's and the event block's ports at `base` answer.
    std::string served_at(unsigned int base)
    {
        std::string got;
        for (unsigned int port : {base + 8, base}) {
            bool served = false;
            in(port, port == base + 8 ? 4 : 2, &served);
            got += served ? "1" : "0";
        }
        return got;
    }
};

TEST_F(PmTimer, CountsAtItsFrequencyOnGuestTime)
{
    u32 start = in(0x1F48, 4);
    advance_guest_ns(1000000000);
    EXPECT_EQ(in(0x1F48, 4) - start, 3579544u);  // the scale rounds down
    EXPECT_EQ(in(0x1F48, 4) - start, 3579544u);  // no guest time passed

    // Read every 100 ns (a third of a tick), it keeps its rate: the part of a
    // tick between reads is not lost.
    start = in(0x1F48, 4);
    for (int i = 0; i < 10000; i++) {
        advance_guest_ns(100);
        in(0x1F48, 4);
    }
    EXPECT_NEAR(double(in(0x1F48, 4) - start), 3579.5, 1.0);

    // The count wraps round at 32 bits.
    s().pm.tmr_val = 0xFFFFFFFF;
    s().tick_fraction = 0;
    advance_guest_ns(1000);
    EXPECT_EQ(in(0x1F48, 4), 2u);
}

TEST_F(PmTimer, BitThirtyOneSetsTheStatusAndRaisesTheSci)
{
    EXPECT_TRUE(out(0x1F42, 0x0001, 2));  // timer enable
    EXPECT_EQ(s().pm.pm1a_en, 1);
    s().pm.tmr_val = 0x7FFFFFF0;
    advance_guest_ns(10000);  // 35 ticks
    in(0x1F48, 4);
    EXPECT_TRUE(s().pm.pm1a_sts & 1);
    EXPECT_TRUE(sci());
    EXPECT_EQ(in(0x1F40, 2), 0x0001u);
    EXPECT_TRUE(out(0x1F40, 0x0001, 2));  // write 1 to clear
    EXPECT_EQ(s().pm.pm1a_sts, 0);
    EXPECT_FALSE(sci());

    // Without a read the watch timer sets the status: it is armed for the
    // next change of bit 31, 1 ms late.
    s().pm.tmr_val = 0x7FFFFFF0;
    s().timer.function(s().timer.data);
    s_time_t wait = s().timer.expires - NOW();
    EXPECT_NEAR(static_cast<double>(wait), 16 * 279.365 + 1000000, 2);
    advance_guest_ns(10000);
    s().timer.function(s().timer.data);
    EXPECT_TRUE(sci());
}

TEST_F(PmTimer, EventBlockByteLanes)
{
    s().pm.pm1a_sts = 0x0121;
    EXPECT_TRUE(out(0x1F40, 0x00010001, 4));  // clear TMR, enable TMR, one access
    EXPECT_EQ(s().pm.pm1a_sts, 0x0120);
    EXPECT_EQ(s().pm.pm1a_en, 0x0001);
    EXPECT_TRUE(out(0x1F41, 0x01, 1));  // high status byte: PWRBTN cleared
    EXPECT_EQ(s().pm.pm1a_sts, 0x0020);
    EXPECT_TRUE(out(0x1F43, 0x01, 1));
    EXPECT_EQ(s().pm.pm1a_en, 0x0101);

    struct rcase {
        unsigned int port, size, value;
    };
    const rcase reads[] = {
        {0x1F40, 4, 0x01010020}, {0x1F40, 1, 0x20}, {0x1F41, 1, 0x00},
        {0x1F42, 2, 0x0101},     {0x1F43, 1, 0x01}, {0x1F41, 2, 0x0100},
    };
    for (const rcase &c : reads)
        EXPECT_EQ(in(c.port, c.size), c.value) << std::hex << c.port << " " << c.size;
}

TEST_F(PmTimer, AccessesLeftToTheDeviceModelOrRefused)
{
    bool served = false;
    EXPECT_EQ(in(0x1F48, 2, &served), 0u);
    EXPECT_TRUE(served);
    EXPECT_NE(fake_host::printed().find("HVM_PMT bad access"), std::string::npos);
    EXPECT_FALSE(out(0x1F48, 0, 4));   // writes are the device model's
    EXPECT_FALSE(out(0x1F43, 0, 2));   // not wholly inside the block
    in(0x1F43, 4, &served);
    EXPECT_FALSE(served);
}

TEST_F(PmTimer, PortsFollowThePmBase)
{
    s().pm.pm1a_en = 0x0101;
    u32 before = in(0x1F48, 4);
    ASSERT_EQ(set_pm_base(0xB000), 0);
    EXPECT_EQ(served_at(0xB000), "11");
    EXPECT_EQ(served_at(0x1F40), "00");
    EXPECT_EQ(in(0xB002, 2), 0x0101u);
    EXPECT_TRUE(out(0xB003, 0x00, 1));
    EXPECT_EQ(s().pm.pm1a_en, 0x0001);
    advance_guest_ns(1000);
    EXPECT_EQ(in(0xB008, 4) - before, 3u);  // the same counter
    EXPECT_FALSE(out(0xB003, 0, 2));        // still only inside the block

    // A base the chipset cannot hold moves nothing.
    EXPECT_EQ(set_pm_base(0xB004), -22);
    EXPECT_EQ(set_pm_base(0x10000), -22);
    EXPECT_EQ(served_at(0xB000), "11");

    // Base 0 takes both off the port space, not onto ports 0-11.
    ASSERT_EQ(set_pm_base(0), 0);
    EXPECT_EQ(served_at(0xB000), "00");
    EXPECT_EQ(served_at(0), "00");
    EXPECT_EQ(served_at(PM_BASE_DEFAULT), "00");

    ASSERT_EQ(set_pm_base(PM_BASE_DEFAULT), 0);
    EXPECT_EQ(served_at(PM_BASE_DEFAULT), "11");
    EXPECT_EQ(in(0x1F42, 2), 0x0001u);
}

}  // namespace
