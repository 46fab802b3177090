// The power-management companion over I2C: register reset values and
// masks, the interrupt controller, the general-purpose lines, the clock's
// registers, ticks and compensation, and the saved section.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/twl92230.h"
#include "dm/timers.h"

#include <gtest/gtest.h>

namespace {

constexpr int ADDR = 0x72;

// Brings up one chip with its interrupt line and three output lines wired to recorders, so a test
// can compare register reads with line levels. s is the same object as dev, seen through the cast,
// and gives tests the internal fields that no register shows.
class TWL92230 : public bus_test::i2c_device {
protected:
    void SetUp() override
    {
        i2c_device::SetUp();
        init_get_clock();  // the clock's ticks run on real time
        attach(twl92230_init(bus, irq[0]), ADDR);
        s = reinterpret_cast<menelaus_s *>(dev);
        for (int i = 0; i < 3; i++)
            twl92230_gpio_out_set(dev, i, out[i]);
    }
    void write(uint8_t reg, std::vector<uint8_t> values)
    {
        // The register number leads the message and the values follow it. The chip's register
        // pointer advances after every data byte, so one call fills consecutive registers.
        values.insert(values.begin(), reg);
        ASSERT_EQ(play({{values, {}}}), "");
    }
    int reg(uint8_t r) { return read({r}, 1)[0]; }
    // Runs the clock's timer callback by hand, so a test passes a second without waiting for it.
    void tick() { s->rtc.hz->cb(s->rtc.hz->opaque); }
    // Stages a whole date and time (24-hour values) and sets the clock to it.
    void set_clock(int year, int month, int day, int hour, int min, int sec)
    {
        // Two decimal digits go into one byte, tens in the high half: 45 becomes 0x45, and the
        // year 2010 is sent as 0x10. Six values starting at 0x23 reach seconds, minutes, hours,
        // day, month and year in that order.
        write(0x23, {uint8_t(sec / 10 << 4 | sec % 10), uint8_t(min / 10 << 4 | min % 10),
                     uint8_t(hour / 10 << 4 | hour % 10), uint8_t(day / 10 << 4 | day % 10),
                     uint8_t(month / 10 << 4 | month % 10),
                     uint8_t((year - 2000) / 10 << 4 | (year - 2000) % 10)});
        write(0x22, {0x08});
    }
    bus_test::lines irq{1};
    bus_test::lines out{3};
    menelaus_s *s = nullptr;
};

TEST_F(TWL92230, ResetValuesReadUpwardFromTheFirstRegister)
{
    EXPECT_EQ(irq.level(0), 0);
    // The two mask bytes form 0x0FFF with the low byte first, so twelve interrupt sources start
    // masked.
    EXPECT_EQ(read({0x17}, 2), (std::vector<int>{0xFF, 0x0F}));
    EXPECT_EQ(reg(0x01), 0x22);
    EXPECT_EQ(read({0x02}, 18), (std::vector<int>{0x0C, 0x05, 0x02, 0x0C, 0x03, 0x33, 0x03, 0x00,
                                                  0x95, 0x7E, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                                  0x00, 0x00}));
    EXPECT_EQ(read({0x15}, 2), (std::vector<int>{0x81, 0x09}));
    EXPECT_EQ(read({0x36}, 5), (std::vector<int>{0x03, 0xC0, 0x00, 0x00, 0x05}));
    EXPECT_EQ(read({0x2A}, 6), (std::vector<int>{0x00, 0x00, 0x00, 0x01, 0x01, 0x04}))
        << "the alarm starts at 2004-01-01 00:00:00";
}

TEST_F(TWL92230, WritesKeepTheirFieldsOnly)
{
    struct row {
        uint8_t reg, value;
        int reads;
    };
    // Each row writes a value and expects just the bits the register keeps: 0x13 into 0x04 comes
    // back as 0x12, without bit 0. Register 0x20 reads 0x0D although 0 was written.
    for (row r : {row{0x02, 0xFF, 0x1E}, row{0x03, 0xFF, 0xFF}, row{0x04, 0x13, 0x12},
                  row{0x05, 0x0A, 0x0A}, row{0x06, 0xFF, 0x03}, row{0x07, 0xFF, 0x3F},
                  row{0x08, 0xFF, 0x07}, row{0x0B, 0xFF, 0x7F}, row{0x0C, 0xFF, 0x03},
                  row{0x11, 0xFF, 0x03}, row{0x13, 0xA5, 0xA5}, row{0x15, 0xFF, 0x87},
                  row{0x16, 0xFF, 0x7F}, row{0x20, 0x00, 0x0D}, row{0x30, 0x12, 0x12},
                  row{0x31, 0x34, 0x34}, row{0x33, 0xFF, 0x1F}, row{0x34, 0xFF, 0xFF},
                  row{0x36, 0xFF, 0x7F}, row{0x38, 0xFF, 0x0F}, row{0x3A, 0xFF, 0x3F}}) {
        write(r.reg, {r.value});
        EXPECT_EQ(reg(r.reg), r.reads) << std::hex << int(r.reg);
    }
    // One message writes four registers and one read returns them, which shows the pointer
    // advancing both ways. The 2 that lands in 0x33 fits that register's 0x1F mask.
    write(0x32, {1, 2, 3, 4});
    EXPECT_EQ(read({0x32}, 4), (std::vector<int>{1, 2, 3, 4}));
    // An unknown register logs a line and reads as 0. Register 0x39 also reads 0 but must log
    // nothing, so the captured text has two lines.
    testing::internal::CaptureStdout();
    write(0x3B, {1});
    EXPECT_EQ(reg(0x50), 0);
    EXPECT_EQ(reg(0x39), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "menelaus_write: unknown register 3b\nmenelaus_read: unknown register 50\n");
    // The rows above left 0x12 in register 0x04, so reading its reset value 0x02 proves that the
    // reset happened.
    write(0x14, {0x01});
    EXPECT_EQ(reg(0x04), 0x02) << "device off resets";
}

TEST_F(TWL92230, InterruptFollowsStatusAndMask)
{
    s->pwrbtn->handler(s->pwrbtn->opaque, 0, 1);
    // The status is read low byte first: 0x00 and 0x08 make 0x0800, the power button's bit.
    EXPECT_EQ(read({0x19}, 2), (std::vector<int>{0x00, 0x08}));
    EXPECT_EQ(irq.level(0), 0) << "masked";
    // Writing 0x07 to the mask's high byte clears mask bit 11. The interrupt follows at once,
    // because the pending status bit was kept while masked.
    write(0x18, {0x07});
    EXPECT_EQ(irq.level(0), 0x0800);
    // Writing a 1 to the acknowledge register clears that status bit; 0x08 in this high byte
    // stands for 0x0800.
    write(0x1C, {0x08});
    EXPECT_EQ(irq.level(0), 0);
    s->pwrbtn->handler(s->pwrbtn->opaque, 0, 1);
    EXPECT_EQ(irq.level(0), 0) << "a level that stays high sets the bit once";
    s->pwrbtn->handler(s->pwrbtn->opaque, 0, 0);
    s->pwrbtn->handler(s->pwrbtn->opaque, 0, 1);
    EXPECT_EQ(irq.level(0), 0x0800);
}

TEST_F(TWL92230, GeneralPurposeLines)
{
    gorf_irq *in = twl92230_gpio_in_get(dev);
    gorf_set_irq(in[1], 1);
    EXPECT_EQ(reg(0x1E), 0x02);
    write(0x1F, {0x05});
    EXPECT_EQ(out.changes(0), 0) << "all lines are inputs";
    // Lines whose direction changes are driven from the old direction's
    // outputs: none.
    write(0x1D, {0x02});
    EXPECT_EQ(out.level(0), 0);
    EXPECT_EQ(out.level(2), 0);
    EXPECT_EQ(out.changes(1), 0);
    write(0x1F, {0x04});
    EXPECT_EQ(out.level(0), 0);
    EXPECT_EQ(out.changes(0), 2);
    EXPECT_EQ(out.changes(2), 1) << "its latched level did not change";
    EXPECT_EQ(reg(0x1E), 0x06);
    write(0x1D, {0xFF});
    EXPECT_EQ(reg(0x1D), 0x67);
}

TEST_F(TWL92230, TwelveHourClockRegisters)
{
    struct row {
        int hour;
        int reads;
    };
    // The 12-hour form holds hour % 12 + 1 in decimal digits, with bit 7 for the second half of
    // the day. Hour 23 gives 11 + 1 = 12, so 0x12 | 0x80 = 0x92.
    for (row r : {row{0, 0x01}, row{11, 0x12}, row{12, 0x81}, row{23, 0x92}}) {
        // The mode also decides how a written hour is decoded, so it must be 24-hour before
        // set_clock stages its values.
        write(0x21, {0x00});
        set_clock(2010, 6, 15, r.hour, 0, 0);
        EXPECT_EQ(reg(0x25), r.hour / 10 << 4 | r.hour % 10) << r.hour;
        write(0x21, {0x04});
        EXPECT_EQ(reg(0x25), r.reads) << r.hour;
    }
    write(0x25, {0x81});
    EXPECT_EQ(s->rtc.new_time.tm_hour, 12);
    write(0x25, {0x12});
    EXPECT_EQ(s->rtc.new_time.tm_hour, 11);
    write(0x21, {0x00});
    // The fourth value is compared with a second read of the same register, so this pins the day,
    // month and year but no particular weekday.
    EXPECT_EQ(read({0x26}, 4), (std::vector<int>{0x15, 0x06, 0x10, reg(0x29)}))
        << "day, month, year";
}

TEST_F(TWL92230, BadClockUpdatesAreRefused)
{
    set_clock(2011, 3, 4, 5, 6, 0);
    // Starts at the minutes, because the seconds may move on by themselves during the test.
    std::vector<int> before = read({0x24}, 5);
    // Hour 24 is out of range. Staging it is accepted; the update command 0x03 is what refuses it,
    // while 0x0F is refused as a command.
    write(0x25, {0x24});
    testing::internal::CaptureStderr();
    write(0x22, {0x03});
    write(0x22, {0x0F});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "menelaus_write: bad RTC_UPDATE value 03\nmenelaus_write: bad RTC_UPDATE value 0f\n");
    EXPECT_EQ(reg(0x1A) & 0x04, 0x04);
    EXPECT_EQ(read({0x24}, 5), before);
    write(0x25, {0x07});
    write(0x22, {0x03});
    EXPECT_EQ(reg(0x25), 0x07);
}

TEST_F(TWL92230, TicksSetTheirStatusBits)
{
    tick();
    EXPECT_EQ(s->status & 0x100, 0x100) << "period 0: every tick";
    write(0x1C, {0x01});
    tick();
    EXPECT_EQ(s->status & 0x100, 0x100);
    write(0x1C, {0x01});
    // The status bit stays set until acknowledged, hence the clearing write above; the clock is
    // then put at a time whose seconds are not 0.
    set_clock(2012, 1, 1, 0, 0, 30);
    write(0x21, {0x08});  // once a minute: the seconds are 30
    tick();
    EXPECT_EQ(s->status & 0x100, 0);
    write(0x21, {0x18});  // once a day: the hour is 0
    tick();
    EXPECT_EQ(s->status & 0x100, 0x100);
}

TEST_F(TWL92230, AlarmFiresAfterItsSeconds)
{
    set_clock(2010, 6, 15, 10, 20, 30);
    // The alarm is set to 10:20:33 on the same day, three seconds ahead of the clock.
    write(0x2A, {0x33, 0x20, 0x10, 0x15, 0x06, 0x10});
    write(0x21, {0x03});
    int seconds = s->rtc.alm_sec;
    // Real time runs between setting the clock and enabling the alarm, so one of the three seconds
    // may already be gone.
    ASSERT_GE(seconds, 2);
    ASSERT_LE(seconds, 3);
    for (int i = 1; i < seconds; i++)
        tick();
    EXPECT_EQ(s->status & 0x200, 0);
    tick();
    EXPECT_EQ(s->status & 0x200, 0x200);
    write(0x21, {0x00});
    EXPECT_EQ(gorf_timer_pending(s->rtc.hz), 0);
}

TEST_F(TWL92230, HourlyCompensationMovesTheFollowingTick)
{
    struct row {
        uint16_t comp;
        int64_t shift;
    };
    // The shift in milliseconds is -comp * 1000 / 32768 with comp signed. 0x8000 is -32768 and
    // gives 1000; 0x7FFF gives -999.97, cut to -999; 0xFFFF is -1 and gives 0.
    for (row r : {row{0x8000, 1000}, row{0x7FFF, -999}, row{0xFFFF, 0}, row{0x0000, 0}}) {
        write(0x30, {uint8_t(r.comp >> 8), uint8_t(r.comp)});
        // Makes the next tick the one that applies the compensation, instead of running an hour of
        // them.
        s->rtc.next_comp = 1;
        int64_t before = s->rtc.next;
        tick();
        EXPECT_EQ(s->rtc.next - before, 1000 + r.shift) << std::hex << r.comp;
        EXPECT_EQ(s->rtc.next_comp, 3600);
        // The second tick adds a plain 1000 ms, so the shift is applied once and not on every
        // tick.
        tick();
        EXPECT_EQ(s->rtc.next - before, 2000 + r.shift) << std::hex << r.comp;
    }
}

TEST_F(TWL92230, SavedSectionKeepsTheNextTickRelativeToNow)
{
    write(0x21, {0x01});
    int64_t now = gorf_get_clock(rt_clock);
    s->rtc.next = now + 700;
    write(0x17, {0x5A});
    int instance = bus_test::instance_of("menelaus", s);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("menelaus", instance, &bytes), 0);
    EXPECT_EQ(bytes.size(), 4u + 1 + 18 + 2 + 4 + 4 + 4 + 3 + 1 + 1 + 2 + 2 + 24 + 1 + 1);
    int64_t ahead = s->rtc.next - gorf_get_clock(rt_clock);
    // Leaves 100 ms for the save and load themselves; the distance to the tick can shrink by that
    // time but not grow.
    EXPECT_GT(ahead, 600);
    EXPECT_LE(ahead, 700);
    EXPECT_EQ(s->rtc.hz->expire_time, s->rtc.next);
    EXPECT_EQ(reg(0x17), 0x5A);
    EXPECT_EQ(harness::load_section("menelaus", instance, 1, bytes), -22);
}

TEST_F(TWL92230, OutputLineOutsideTheThreeEndsTheProcess)
{
    EXPECT_EXIT(twl92230_gpio_out_set(dev, 3, out[0]), testing::ExitedWithCode(255),
                "twl92230_gpio_out_set: No GPO line 3");
}

}  // namespace
