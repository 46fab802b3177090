// The HPET's state: the block a new guest has, the read side of its
// handler, the main counter on guest time, the comparators' periodic
// advance, tear-down, and guest accesses left to the device model.
#include <gtest/gtest.h>

#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/hpet.h"
#include "core/hvm/io.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

// Sets up a fresh HPET for v0 before each test. The timers live inside the domain's own state, so
// tear-down destroys them before the base fixture takes its turn, even if a test left one running.
class Hpet : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        hpet_init(v0);
    }
    void TearDown() override
    {
        for (periodic_time &pt : h().pt)
            destroy_periodic_time(&pt);
        Devices::TearDown();
    }
    HPETState &h() { return hd().pl_time.vhpet; }
    // Goes straight to the read handler, so neither the range check nor HVM_PARAM_HPET_ENABLED
    // matters here.
    unsigned long rd(u32 off, unsigned long len = 8)
    {
        unsigned long v = 0;
        EXPECT_EQ(hpet_mmio_handler.read_handler(v0, HPET_BASE_ADDRESS + off, len, &v), 0);
        return v;
    }
};

TEST_F(Hpet, StateOfANewGuest)
{
    EXPECT_EQ(h().hpet.capability, 0x00F424008086A201ull);
    for (auto &t : h().hpet.timers) {
        EXPECT_EQ(t.config, 0x00F0000000000030ull);
        EXPECT_EQ(t.cmp, ~0ull);
    }
    EXPECT_EQ(h().vcpu, v0);
    for (periodic_time &pt : h().pt)
        EXPECT_EQ(pt.source, pt_source_isa);

    // Tear-down with the counter disabled stops nothing.
    h().hpet.timers[0].config |= 1u << 2;
    create_periodic_time(v0, &h().pt[0], 1000000, 1000000, 2, nullptr, nullptr);
    hpet_deinit(d);
    EXPECT_TRUE(h().pt[0].on_list);
    // Timer 0 has its enable bit already; with the counter's bit set as well, the same call now
    // takes the timer off its list.
    h().hpet.config = 1;
    hpet_deinit(d);
    EXPECT_FALSE(h().pt[0].on_list);
}

TEST_F(Hpet, GuestAccessesGoToTheDeviceModel)
{
    // With the HPET enabled for the domain, its range check would accept the address, so an
    // unserved read shows that the handler is not consulted.
    hd().params[HVM_PARAM_HPET_ENABLED] = 1;
    bool served = true;
    mmio_read(HPET_BASE_ADDRESS, 4, &served);
    EXPECT_FALSE(served);
    EXPECT_TRUE(hpet_mmio_handler.check_handler(v0, HPET_BASE_ADDRESS + 0x3FF));
    EXPECT_FALSE(hpet_mmio_handler.check_handler(v0, HPET_BASE_ADDRESS + 0x400));
    EXPECT_FALSE(hpet_mmio_handler.check_handler(v0, HPET_BASE_ADDRESS - 1));
    hd().params[HVM_PARAM_HPET_ENABLED] = 0;
    EXPECT_FALSE(hpet_mmio_handler.check_handler(v0, HPET_BASE_ADDRESS));
}

TEST_F(Hpet, RegisterReads)
{
    // All eight bytes differ, so a read of the wrong half would show.
    h().hpet.timers[1].fsb = 0x1122334455667788ull;
    struct rcase {
        u32 off;
        unsigned long len, value;
    };
    // Offset 0x002 with 2 bytes takes bits 16 to 31 of the first slot. 0x118 is the unused slot of
    // timer 0 and 0x160 lies just past the third timer; both read 0. The last row holds misaligned
    // or oversized accesses, which give all ones.
    const rcase cases[] = {
        {0x000, 4, 0x8086A201},  {0x004, 4, 0x00F42400}, {0x000, 8, 0x8086A201},  // cut to the slot
        {0x002, 2, 0x8086},      {0x007, 1, 0x00},       {0x120, 4, 0x00000030},
        {0x124, 4, 0x00F00000},  {0x130, 4, 0x55667788}, {0x134, 4, 0x11223344},
        {0x118, 4, 0},           {0x160, 4, 0},          {0x3F8, 4, 0},
        {0x002, 4, ~0ul},        {0x001, 2, ~0ul},       {0x000, 16, ~0ul},
    };
    for (const rcase &c : cases)
        EXPECT_EQ(rd(c.off, c.len), c.value) << std::hex << c.off << " " << c.len;
    EXPECT_NE(fake_host::printed().find("HPET: access across register boundary: fed00002 4"),
              std::string::npos);
}

TEST_F(Hpet, MainCounterAndComparators)
{
    h().hpet.mc64 = 1234;
    EXPECT_EQ(rd(0x0F0, 4), 1234u);  // halted
    h().hpet.config = 1;
    h().mc_offset = 100000;
    u64 start = hvm_get_guest_time(v0) >> 4;
    EXPECT_EQ(rd(0x0F0, 4), static_cast<u32>(start + 100000));
    // At 16 ns a tick, 1600 ns are the 100 ticks expected next.
    advance_guest_ns(1600);
    EXPECT_EQ(rd(0x0F0, 4), static_cast<u32>(start + 100100));

    // A periodic comparator behind the counter moves on by whole periods.
    u64 counter = start + 100100;
    h().hpet.timers[0].config |= 1u << 3;
    h().hpet.period[0] = 1000;
    // Being 2500 ticks behind with a period of 1000 takes 3 periods, which ends 500 ahead of the
    // counter.
    h().hpet.comparator64[0] = counter - 2500;
    u64 expect = counter + 500;
    EXPECT_EQ(rd(0x108, 4), static_cast<u32>(expect));
    EXPECT_EQ(h().hpet.comparator64[0], expect);
    EXPECT_EQ(h().hpet.timers[0].cmp, expect);
    EXPECT_EQ(rd(0x108, 4), static_cast<u32>(expect));  // already ahead: stays

    // In 32-bit mode the comparator is cut to 32 bits.
    h().hpet.timers[2].config |= 1u << 8;
    // Timer 2 is not periodic, so the read only cuts the value: the register copy loses the
    // leading 1 and comparator64 keeps it.
    h().hpet.comparator64[2] = 0x123456789ull;
    rd(0x148, 4);
    EXPECT_EQ(h().hpet.timers[2].cmp, 0x23456789u);
    EXPECT_EQ(h().hpet.comparator64[2], 0x123456789ull);
}

}  // namespace
