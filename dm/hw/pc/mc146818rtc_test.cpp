// The RTC as the guest sees it through ports 0x70/0x71: the CMOS bytes, the
// register rules, the clock's seconds and calendar, and its interrupts.
#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/mc146818rtc.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/timers.h"

#include <vector>

namespace {

using harness::io;
using harness::isa_level;

// Virtual time in these tests counts nanoseconds.
constexpr int64_t second = 1000000000;

class Rtc : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        isa = i8259_init(nullptr);
        s = rtc_init(0x70, isa[8]);
        ASSERT_NE(s, nullptr);
    }
    // Leaves the index selected afterwards. Reading 0x0C this way also clears that register and
    // lowers the line, so a test gets its flags only once.
    uint32_t reg(int index)
    {
        harness::out(0x70, uint32_t(index));
        return harness::in(0x71);
    }
    // Takes a full year and a month from 1 to 12 and converts them to struct tm's counting: 2026
    // and 12 become 126 and 11. It goes straight to the model, so the data mode in register B does
    // not matter here.
    void set(int y, int mon, int mday, int h, int m, int sec, int wday)
    {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = mday;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = sec;
        tm.tm_wday = wday;
        rtc_set_date(s, &tm);
    }
    gorf_irq *isa = nullptr;
    RTCState *s = nullptr;
};

TEST_F(Rtc, PortRulesForIndexAndData)
{
    rtc_set_memory(s, 0x10, 0x40);
    rtc_set_memory(s, 200, 0x55);  // out of range: ignored
    // Each step gives direction, port, width, value written and value expected back.
    EXPECT_EQ(harness::play({
                  {io::out, 0x70, 1, 0x10, 0},
                  {io::in, 0x71, 1, 0, 0x40},
                  {io::in, 0x70, 1, 0, 0xFF},   // the index port reads all ones
                  {io::out, 0x70, 1, 0x8F, 0},  // bit 7 dropped: 0x0F
                  {io::out, 0x71, 1, 0x5A, 0},
                  {io::out, 0x70, 1, 0x0F, 0},
                  {io::in, 0x71, 1, 0, 0x5A},
                  {io::out, 0x70, 1, 0x0D, 0},  // D ignores writes
                  {io::out, 0x71, 1, 0x00, 0},
                  {io::in, 0x71, 1, 0, 0x80},
                  {io::out, 0x70, 1, 0x0A, 0},  // A keeps its UIP bit
                  {io::out, 0x71, 1, 0xA6, 0},
                  {io::in, 0x71, 1, 0, 0x26},
                  {io::out, 0x70, 1, 0x7F, 0},
                  {io::out, 0x71, 1, 0x99, 0},
                  {io::in, 0x71, 1, 0, 0x99},
              }),
              "");
}

TEST_F(Rtc, ReadingRegisterCLowersTheLineAndClearsIt)
{
    // The flags are planted directly, so no timer has to run: 0x80 is the interrupt request flag
    // and 0x10 the update-ended flag.
    s->cmos_data[RTC_REG_C] = 0x90;
    EXPECT_EQ(harness::play({{io::out, 0x70, 1, 0x0C, 0},
                             {io::out, 0x71, 1, 0xFF, 0},  // C ignores writes
                             {io::in, 0x71, 1, 0, 0x90},
                             {io::in, 0x71, 1, 0, 0x00}}),
              "");
    EXPECT_EQ(harness::isa_levels(), (std::vector<isa_level>{{8, 0}, {8, 0}}));
}

TEST_F(Rtc, CenturyBytesFollowTheHostDate)
{
    // BCD 20 fits a host year from 2000 to 2099.
    EXPECT_EQ(reg(0x32), 0x20u);
    EXPECT_EQ(reg(0x37), 0x20u);
}

TEST_F(Rtc, SecondsAdvanceWithUpdateInProgressAndNoInterrupt)
{
    set(2026, 12, 26, 12, 30, 15, 6);
    harness::advance_vm_time(second * 99 / 100);  // first update end: date copied
    EXPECT_EQ(reg(0), 0x15u);
    // Time is now 1.99 s less 1 ns, just before the tick at 1.99 s, so UIP (0x80) is still clear.
    harness::advance_vm_time(second - 1);
    EXPECT_EQ(reg(0x0A), 0x26u);
    harness::advance_vm_time(2);  // the second ticks: UIP up for 1/100 s
    EXPECT_EQ(reg(0x0A), 0xA6u);
    EXPECT_EQ(reg(0), 0x15u);
    // The update has ended, so the new second is copied to the registers. While UIP was up,
    // register 0 still showed 15.
    harness::advance_vm_time(second / 100);
    EXPECT_EQ(reg(0x0A), 0x26u);
    EXPECT_EQ(reg(0), 0x16u);
    harness::advance_vm_time(10 * second);
    EXPECT_EQ(reg(0), 0x26u);
    EXPECT_EQ(reg(2), 0x30u);
    EXPECT_TRUE(harness::isa_levels().empty());
}

TEST_F(Rtc, CalendarRollsOverLeapDaysAndCenturies)
{
    // The expected values are BCD register contents. 2000 is a leap year because 400 divides it,
    // while 2100 is not. The weekday starts at 1 and one midnight makes it 2.
    struct {
        int year;
        uint32_t mday, month, year_reg, wday;
    } cases[] = {{2000, 0x29, 0x02, 0x00, 0x02}, {2100, 0x01, 0x03, 0x00, 0x02},
                 {2024, 0x29, 0x02, 0x24, 0x02}, {2023, 0x01, 0x03, 0x23, 0x02}};
    for (auto &c : cases) {
        set(c.year, 2, 28, 23, 59, 59, 1);
        // One second would not do: the registers lag the count until an update ends, and the first
        // update end only copies 23:59:59.
        harness::advance_vm_time(2 * second);
        EXPECT_EQ(reg(7), c.mday) << c.year;
        EXPECT_EQ(reg(8), c.month) << c.year;
        EXPECT_EQ(reg(9), c.year_reg) << c.year;
        EXPECT_EQ(reg(6), c.wday) << c.year;
        EXPECT_EQ(reg(4), 0x00u) << c.year;
    }
}

TEST_F(Rtc, GuestWrittenTimeIsReadBackInTwelveHourAndBinaryModes)
{
    // 12-hour BCD: 11 PM is 0x91.
    EXPECT_EQ(harness::play({{io::out, 0x70, 1, 0x0B, 0}, {io::out, 0x71, 1, 0x00, 0},
                             {io::out, 0x70, 1, 0x04, 0}, {io::out, 0x71, 1, 0x91, 0}}),
              "");
    // 0x91 is the PM bit 0x80 plus BCD 11, giving 11 + 12 = 23. SET is clear, so the write reaches
    // the running time at once.
    EXPECT_EQ(s->current_tm.tm_hour, 23);
    // Binary, 24-hour, with SET held: the time is taken when SET drops.
    set(2026, 12, 26, 23, 30, 14, 6);  // a minute other than the one written
    harness::out(0x70, 0x0B);
    // 0x86 is SET (0x80), binary data (0x04) and 24-hour mode (0x02).
    harness::out(0x71, 0x86);
    harness::out(0x70, 0x02);
    harness::out(0x71, 45);
    // With SET held the minute waits in the CMOS byte, and the running time keeps its 30.
    EXPECT_NE(s->current_tm.tm_min, 45);
    harness::out(0x70, 0x0B);
    harness::out(0x71, 0x06);
    EXPECT_EQ(s->current_tm.tm_min, 45);
}

TEST_F(Rtc, PeriodicInterruptAtItsRate)
{
    harness::out(0x70, 0x0B);
    harness::out(0x71, 0x42);  // PIE, 24-hour
    // 1/1024 s is 976562.5 ns; the extra 2 ns cover the fraction that integer division drops.
    harness::advance_vm_time(second / 1024 + 2);  // rate 6: 1024 Hz
    EXPECT_EQ(harness::isa_line(8), 1);
    // 0xC0 is the request flag 0x80 with the periodic flag 0x40.
    EXPECT_EQ(reg(0x0C), 0xC0u);
    EXPECT_EQ(harness::isa_line(8), 0);
    size_t before = harness::isa_levels().size();
    harness::advance_vm_time(second / 100);  // ten more periods
    // 10 ms holds 10.24 periods, so a bound of nine leaves room for where the first one falls.
    EXPECT_GE(harness::isa_levels().size() - before, 9u);
    harness::out(0x70, 0x0B);
    harness::out(0x71, 0x02);
    // The count is taken again after PIE is cleared, so a level driven by that write itself would
    // not matter.
    before = harness::isa_levels().size();
    harness::advance_vm_time(second / 10);
    EXPECT_EQ(harness::isa_levels().size(), before);
}

TEST_F(Rtc, AlarmAndUpdateInterruptsInBcdMode)
{
    set(2026, 12, 26, 12, 30, 14, 6);
    rtc_set_memory(s, 1, 0x15);  // 15 s, BCD
    rtc_set_memory(s, 3, 0xC0);  // any minute
    rtc_set_memory(s, 5, 0xC0);  // any hour
    harness::out(0x70, 0x0B);
    harness::out(0x71, 0x22);  // AIE
    harness::advance_vm_time(second);  // 14 s copied: no match
    EXPECT_EQ(harness::isa_line(8), -1);
    harness::advance_vm_time(second);  // 15 s
    EXPECT_EQ(harness::isa_line(8), 1);
    // 0xA0 is the request flag with the alarm flag 0x20. The update flag 0x10 is absent because
    // UIE is off.
    EXPECT_EQ(reg(0x0C), 0xA0u);
    harness::out(0x70, 0x0B);
    harness::out(0x71, 0x12);  // UIE
    harness::advance_vm_time(second);
    EXPECT_EQ(reg(0x0C), 0x90u);
}

TEST_F(Rtc, SavedStateRoundTripsAndOtherVersionsAreRefused)
{
    rtc_set_memory(s, 0x40, 0x77);
    harness::out(0x70, 0x40);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(harness::save_and_load("mc146818rtc", 0x70, &bytes), 0);
    // The layout is 128 CMOS bytes, the index byte, seven 32-bit and five 64-bit values, 197 bytes
    // in all. A changed size would break the loading of existing states.
    EXPECT_EQ(bytes.size(), 128u + 1 + 7 * 4 + 5 * 8);
    EXPECT_EQ(bytes[0x40], 0x77);
    EXPECT_EQ(bytes[128], 0x40);
    // -22 is -EINVAL: version 2 is refused, although the bytes are the ones just saved.
    EXPECT_EQ(harness::load_section("mc146818rtc", 0x70, 2, bytes), -22);
    // A loaded index beyond the CMOS still selects one of its bytes.
    bytes[128] = 0xC0;
    // Bit 7 is dropped on load, so 0xC0 becomes 0x40, the byte that holds 0x77.
    EXPECT_EQ(harness::load_section("mc146818rtc", 0x70, 1, bytes), 0);
    EXPECT_EQ(s->cmos_index, 0x40);
    EXPECT_EQ(harness::in(0x71), 0x77u);
}

}  // namespace
