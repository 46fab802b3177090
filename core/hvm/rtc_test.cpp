// The RTC's clock: reset state, index and data ports with the device model's
// share, BCD/binary and 12/24-hour modes, setting the clock, the update
// cycle with UIP, alarm and update-ended interrupts, the periodic rate.
#include <gtest/gtest.h>

#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/rtc.h"
#include "core/time.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

std::vector<long> offsets;  // time offsets sent to the device model

class Rtc : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        offsets.clear();
        rtc_init(d);
        fake_host::printed().clear();
    }
    void TearDown() override
    {
        rtc_deinit(d);
        Devices::TearDown();
    }
    RTCState &s() { return hd().pl_time.vrtc; }
    u8 read(u8 index, bool *served = nullptr)
    {
        bool ok = out(0x70, index);
        u8 v = static_cast<u8>(in(0x71, 1, served));
        if (served != nullptr)
            *served = *served && ok;
        return v;
    }
    bool write(u8 index, u8 value) { return out(0x70, index) && out(0x71, value); }
    // One whole update cycle: its start, then its end.
    void update_cycle()
    {
        s().second_timer.function(s().second_timer.data);
        s().second_timer2.function(s().second_timer2.data);
    }
    bool line8() { return hd().irq.isa_irq & (1u << 8); }
    // The guest time a host timer's expiry stands for.
    s_time_t guest_expiry(const timer &t)
    {
        return t.expires - NOW() + static_cast<s_time_t>(hvm_get_platform_time(d));
    }
    // Sets the clock to date and time in binary 24-hour mode.
    void set_clock(int year, int mon, int mday, int hour, int min, int sec)
    {
        write(RTC_REG_B, 0x86);  // SET, binary, 24-hour
        write(0x09, static_cast<u8>(year % 100));
        write(0x08, static_cast<u8>(mon));
        write(0x07, static_cast<u8>(mday));
        write(0x04, static_cast<u8>(hour));
        write(0x02, static_cast<u8>(min));
        write(0x00, static_cast<u8>(sec));
        write(RTC_REG_B, 0x06);
    }
};

u8 bcd(int v)
{
    return static_cast<u8>(((v / 10) << 4) | (v % 10));
}

}  // namespace

namespace vyr {
void send_timeoffset_req(unsigned long timeoff)
{
    offsets.push_back(static_cast<long>(timeoff));
}
}  // namespace vyr

namespace {

TEST_F(Rtc, StateAfterCreation)
{
    EXPECT_EQ(read(RTC_REG_A), 0x26);
    EXPECT_EQ(read(RTC_REG_B), 0x02);
    EXPECT_EQ(read(RTC_REG_C), 0x00);
    EXPECT_EQ(read(RTC_REG_D), 0x80);
    vyr::tm t = gmtime(get_localtime(d));
    EXPECT_EQ(read(0x00), bcd(t.tm_sec));
    EXPECT_EQ(read(0x02), bcd(t.tm_min));
    EXPECT_EQ(read(0x04), bcd(t.tm_hour));
    EXPECT_EQ(read(0x07), bcd(t.tm_mday));
    EXPECT_EQ(read(0x08), bcd(t.tm_mon + 1));
    EXPECT_EQ(read(0x09), bcd(t.tm_year % 100));
    EXPECT_EQ(guest_expiry(s().second_timer2), s().next_second_time);
}

TEST_F(Rtc, StartsAtTheHostsTimeAndTurnsItsSecondsWithIt)
{
    // 2023-11-14 22:13:20 and a fraction of a second on the host.
    for (u32 fraction : {0u, 300000000u, 700000000u, 999999999u}) {
        rtc_deinit(d);
        do_settime(1700000000, fraction, static_cast<u64>(NOW()));
        rtc_init(d);
        EXPECT_EQ(read(0x00), bcd(20)) << fraction;
        EXPECT_EQ(read(0x02), bcd(13)) << fraction;
        EXPECT_EQ(read(0x04), bcd(22)) << fraction;
        s_time_t to_next = s().next_second_time - static_cast<s_time_t>(hvm_get_platform_time(d));
        EXPECT_EQ(to_next, 1000000000 - s_time_t(fraction)) << fraction;
        EXPECT_EQ(guest_expiry(s().second_timer2), s().next_second_time) << fraction;
    }
}

TEST_F(Rtc, PortsAndTheDeviceModelsShare)
{
    bool served = true;
    read(0x0E, &served);  // CMOS RAM: the device model's
    EXPECT_FALSE(served);
    EXPECT_FALSE(out(0x70, 0x0E));
    EXPECT_FALSE(out(0x71, 0x12));
    EXPECT_TRUE(out(0x70, 0x8D));  // NMI mask bit dropped: register D
    EXPECT_EQ(in(0x71), 0x80u);
    EXPECT_EQ(in(0x70), 0xFFu);
    EXPECT_TRUE(out(0x70, 0x0D, 2));  // wrong width: ignored, done
    EXPECT_NE(fake_host::printed().find("HVM_RTC bas access"), std::string::npos);
    EXPECT_EQ(s().hw.cmos_index, 0x0D);
    EXPECT_TRUE(write(RTC_REG_D, 0));  // read-only
    EXPECT_EQ(read(RTC_REG_D), 0x80);
}

TEST_F(Rtc, HourModesAndSettingTheClock)
{
    set_clock(2024, 3, 10, 13, 30, 0);
    ASSERT_EQ(offsets.size(), 1u);  // one offset for the whole SET period
    write(RTC_REG_B, 0x00);         // BCD, 12-hour: shown on the next update
    update_cycle();
    EXPECT_EQ(read(0x04), 0x81);    // 1 PM
    EXPECT_EQ(read(0x00), 0x01);
    write(RTC_REG_B, 0x02);         // BCD, 24-hour
    update_cycle();
    EXPECT_EQ(read(0x04), 0x13);

    offsets.clear();
    write(RTC_REG_B, 0x00);
    EXPECT_TRUE(write(0x04, 0x81));  // 1 PM in 12-hour mode, SET clear: hour 13
    EXPECT_EQ(s().current_tm.tm_hour, 13);
    EXPECT_EQ(offsets.size(), 1u);
    EXPECT_TRUE(write(0x04, 0x12));  // 12 AM ... hour 12 in the register
    EXPECT_EQ(s().current_tm.tm_hour, 12);

    // While SET is on, writes of the time change nothing until SET clears.
    offsets.clear();
    write(RTC_REG_B, 0x82);
    write(0x00, 0x45);
    EXPECT_TRUE(offsets.empty());
    write(RTC_REG_B, 0x02);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(s().current_tm.tm_sec, 45);
}

TEST_F(Rtc, UpdateCycleCarriesTheCalendar)
{
    struct ccase {
        int year, mon, mday, hour, min, sec;
        int next_year, next_mon, next_mday, next_hour, next_min, next_sec;
    };
    const ccase cases[] = {
        {2024, 3, 10, 13, 30, 59, 2024, 3, 10, 13, 31, 0},
        {2024, 3, 10, 23, 59, 59, 2024, 3, 11, 0, 0, 0},
        {2024, 2, 28, 23, 59, 59, 2024, 2, 29, 0, 0, 0},
        {2023, 2, 28, 23, 59, 59, 2023, 3, 1, 0, 0, 0},
        {2000, 2, 28, 23, 59, 59, 2000, 2, 29, 0, 0, 0},
        {2099, 12, 31, 23, 59, 59, 2000, 1, 1, 0, 0, 0},  // the register holds the century's year
        {2024, 4, 30, 23, 59, 59, 2024, 5, 1, 0, 0, 0},
    };
    for (const ccase &c : cases) {
        set_clock(c.year, c.mon, c.mday, c.hour, c.min, c.sec);
        update_cycle();
        EXPECT_EQ(read(0x09), c.next_year % 100) << c.year << "-" << c.mon << "-" << c.mday;
        EXPECT_EQ(read(0x08), c.next_mon) << c.year << "-" << c.mon << "-" << c.mday;
        EXPECT_EQ(read(0x07), c.next_mday) << c.year << "-" << c.mon << "-" << c.mday;
        EXPECT_EQ(read(0x04), c.next_hour);
        EXPECT_EQ(read(0x02), c.next_min);
        EXPECT_EQ(read(0x00), c.next_sec);
    }
    // 2100 is not a leap year: the register's year 00 means 2000 here, so
    // the calendar's own year is checked.
    set_clock(2024, 2, 28, 23, 59, 59);
    s().current_tm.tm_year = 200;  // 2100
    update_cycle();
    EXPECT_EQ(s().current_tm.tm_mon, 2);
    EXPECT_EQ(s().current_tm.tm_mday, 1);
}

TEST_F(Rtc, UpdateInProgressAndStoppedDivider)
{
    set_clock(2024, 3, 10, 13, 30, 0);
    s().second_timer.function(s().second_timer.data);  // start of the cycle
    EXPECT_TRUE(read(RTC_REG_A) & 0x80);
    EXPECT_EQ(guest_expiry(s().second_timer2), s().next_second_time + 244000);
    s().second_timer2.function(s().second_timer2.data);
    EXPECT_FALSE(read(RTC_REG_A) & 0x80);
    EXPECT_EQ(read(0x00), 1);

    write(RTC_REG_A, 0x66);  // divider 110: the clock stops
    update_cycle();
    EXPECT_EQ(read(0x00), 1);
    write(RTC_REG_A, 0x26);
    update_cycle();
    EXPECT_EQ(read(0x00), 2);
}

TEST_F(Rtc, AlarmAndUpdateEndedInterrupts)
{
    set_clock(2024, 3, 10, 13, 30, 0);
    write(0x01, 0xC0);  // any second, minute and hour
    write(0x03, 0xC0);
    write(0x05, 0xC0);
    write(RTC_REG_B, 0x26);  // AIE
    for (int i = 0; i < 2; i++) {
        update_cycle();
        EXPECT_TRUE(line8());
        EXPECT_EQ(read(RTC_REG_C), 0xA0);  // IRQF | AF, and the line falls
        EXPECT_FALSE(line8());
        EXPECT_EQ(read(RTC_REG_C), 0x00);
    }

    write(0x01, 5);  // second 5 exactly
    write(0x03, 0xC0);
    update_cycle();  // second 3
    EXPECT_EQ(read(RTC_REG_C), 0x00);
    update_cycle();
    update_cycle();  // second 5
    EXPECT_EQ(read(RTC_REG_C), 0xA0);

    write(RTC_REG_B, 0x16);  // UIE only
    update_cycle();
    EXPECT_EQ(read(RTC_REG_C), 0x90);
}

TEST_F(Rtc, PeriodicRates)
{
    struct rcase {
        u8 a, b;
        u64 period;  // 0: no source
    };
    const rcase cases[] = {
        {0x26, 0x42, 976563},    {0x21, 0x42, 3906250}, {0x22, 0x42, 7812500},
        {0x23, 0x42, 122070},    {0x2F, 0x42, 500000000}, {0x20, 0x42, 0},
        {0x26, 0x02, 0},
    };
    for (const rcase &c : cases) {
        write(RTC_REG_A, c.a);
        write(RTC_REG_B, c.b);
        periodic_time &pt = s().pt;
        EXPECT_EQ(pt.on_list, c.period != 0) << std::hex << +c.a;
        if (c.period != 0) {
            EXPECT_EQ(pt.period, c.period) << std::hex << +c.a;
            EXPECT_EQ(pt.irq, 8);
            EXPECT_EQ(pt.vcpu, v0);
        }
    }
    // Each delivered tick sets IRQF and PF.
    write(RTC_REG_A, 0x26);
    write(RTC_REG_B, 0x42);
    s().pt.cb(v0, s().pt.priv);
    EXPECT_EQ(read(RTC_REG_C), 0xC0);
}

}  // namespace
