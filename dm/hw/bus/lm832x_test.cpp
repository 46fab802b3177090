// The keypad controller over I2C: start-up status, the key FIFO and its
// overflow, and the register commands with their parameter checks.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/lm832x.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

namespace {

constexpr int ADDR = 0x45;

class LM8323 : public bus_test::i2c_device {
protected:
    void SetUp() override
    {
        i2c_device::SetUp();
        attach(lm8323_init(bus, nirq[0]), ADDR);
        // Gives the tests direct access to registers, some of which no command reads back.
        s = reinterpret_cast<lm_kbd_s *>(dev);
    }
    // Configure: the status leaves its not-initialised state.
    void configure() { ASSERT_EQ(play({{{0x81, 0x00}, {}}}), ""); }
    bus_test::lines nirq{1};
    lm_kbd_s *s = nullptr;
};

TEST_F(LM8323, NotInitialisedUntilConfiguredAndTheStatusReadThenClears)
{
    // The reset inside lm8323_init has already driven the line, before any transfer.
    EXPECT_EQ(nirq.level(0), 0) << "status 0x10 asserts the line";
    // The identity 0x0400 comes low byte first, then 0 beyond its end. Configuration 0x80 reads as
    // 0x00 because its low nibble alone is returned, and clock 0x08 reads as 0x0A.
    EXPECT_EQ(play({{{0x80}, {0x00, 0x04, 0x00}},
                    {{0x82}, {0x10}},
                    {{0x82}, {0x10}},  // does not clear yet
                    {{0x92}, {0x00}},
                    {{0x91}, {0x33}},
                    {{0x94}, {0x0A}}}),
              "");
    configure();
    EXPECT_EQ(nirq.level(0), 1);
    lm832x_key_event(dev, 0x3C, 1);
    EXPECT_EQ(nirq.level(0), 0);
    // The first read returns the key bit and clears it, so the second finds 0 and the line is
    // released.
    EXPECT_EQ(play({{{0x82}, {0x01}}, {{0x82}, {0x00}}}), "");
    EXPECT_EQ(nirq.level(0), 1);
}

TEST_F(LM8323, FifoReadsAndRepeatedReads)
{
    configure();
    lm832x_key_event(dev, 0x10, 1);
    EXPECT_EQ(play({{{0x89}, {0x00}}}), "") << "one queued event reads 0";
    EXPECT_EQ(s->kbd.len, 1) << "and stays";
    lm832x_key_event(dev, 0x10, 0);
    lm832x_key_event(dev, 0x11, 1);
    // The queue holds press 0x10, release 0x10 and press 0x11, that is 0x90, 0x10, 0x91. The
    // repeated read shows all three and then 0, without removing them.
    EXPECT_EQ(play({{{0x8A}, {0x90, 0x10, 0x91, 0x00}},
                    {{0x89}, {0x10}},
                    {{0x89}, {0x91}},
                    {{0x89}, {0x00}}}),
              "");
}

TEST_F(LM8323, SeventeenthEventOverflowsAndLaterOnesAreIgnored)
{
    configure();
    // Keys 0 to 15 fill all 16 entries; key 0 pressed is stored as 0x80.
    for (int k = 0; k < 16; ++k)
        lm832x_key_event(dev, k, 1);
    // The seventeenth event changes nothing in the queue and records error 0x40.
    lm832x_key_event(dev, 0x50, 1);
    EXPECT_EQ(s->kbd.len, 16);
    EXPECT_EQ(play({{{0x8C}, {0x40}}}), "");
    // Dropped without a new error, since the overflow is still pending; the head of the queue
    // stays 0x80.
    lm832x_key_event(dev, 0x51, 1);
    EXPECT_EQ(play({{{0x8A}, {0x80}}}), "");
    EXPECT_EQ(play({{{0x82}, {0x09}}}), "") << "key and error bits; the read clears them";
    EXPECT_EQ(play({{{0x81, 0x00}, {}}}), "");  // empties the FIFO
    // Accepted although error still holds 0x40, because the status read cleared the pending bit. A
    // release has bit 7 clear, hence 0x52.
    lm832x_key_event(dev, 0x52, 0);
    EXPECT_EQ(play({{{0x8A}, {0x52}}}), "");
}

TEST_F(LM8323, WritesStoreAndCheckTheirParameters)
{
    configure();
    struct row {
        const char *what;
        std::vector<uint8_t> write;
        uint8_t error;  // raised by it
    };
    // The rows run in order on one device, so the checks after the loop see the last value stored
    // in each register. In the row with a byte after the end, 0x05 completes the debounce command
    // and 0x02 then meets no command.
    const row rows[] = {
        {"pull-down word", {0x84, 0x34, 0x12}, 0},
        {"port select word", {0x85, 0xCD, 0xAB}, 0},
        {"port state word", {0x86, 0x01, 0x80}, 0},
        {"active time", {0x8B, 0x42}, 0},
        {"debounce 0", {0x8F, 0x00}, 0x01},
        {"key size 9x3", {0x90, 0x93}, 0x01},
        {"key size 8x12", {0x90, 0x8C}, 0},
        {"clock with bad RCPWM", {0x93, 0x01}, 0x01},
        {"clock", {0x93, 0x0B}, 0},
        {"PWM word", {0x95, 0x01, 0xBE, 0xEF}, 0},
        {"PWM address too high", {0x95, 0xF1, 0x00}, 0x01},
        {"PWM start", {0x96, 0x0B}, 0},
        {"PWM start, no channel", {0x96, 0x08}, 0x01},
        {"PWM stop", {0x97, 0x03}, 0},
        {"PWM stop, no channel", {0x97, 0x00}, 0x01},
        {"reset without 0xAA", {0x83, 0x55}, 0x01},
        {"byte after the command ended", {0x8F, 0x05, 0x02}, 0x01},
        {"unknown command", {0x99, 0x00}, 0x02},
    };
    testing::internal::CaptureStderr();
    for (const row &r : rows) {
        // Errors are ORed together, so without this a row would also show the bits of earlier
        // rows.
        s->error = 0;
        EXPECT_EQ(play({{r.write, {}}}), "") << r.what;
        EXPECT_EQ(s->error, r.error) << r.what;
    }
    std::string messages = testing::internal::GetCapturedStderr();
    // Just two rows print; the other refused parameters show in the error byte alone.
    EXPECT_EQ(messages, "lm_kbd_write: invalid clock setting in RCPWM\n"
                        "lm_kbd_write: unknown command 99\n");
    EXPECT_EQ(s->gpio.pull, 0x1234);
    EXPECT_EQ(s->acttime, 0x42);
    // The later 0x8C replaced 0x93, which was stored too despite its error.
    EXPECT_EQ(s->kbd.size, 0x8C);
    EXPECT_EQ(s->pwm.file[1], 0xBEEF);
    // 0x0B names channel 3, kept at index 2.
    EXPECT_EQ(s->pwm.addr[2], 0x0B >> 2);
    // A third byte of a 16-bit register reads 0. The clock was written as 0x0B, but its low two
    // bits read back as 2.
    EXPECT_EQ(play({{{0x87}, {0xCD, 0xAB, 0x00}},
                    {{0x88}, {0x01, 0x80}},
                    {{0x94}, {0x0A}},
                    {{0x91}, {0x8C}}}),
              "");
}

TEST_F(LM8323, UnknownReadRaisesTheCommandError)
{
    configure();
    testing::internal::CaptureStderr();
    // Writing the command byte raises nothing by itself; the error comes with the read that
    // follows.
    EXPECT_EQ(play({{{0x7F}, {0x00}}}), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lm_kbd_read: unknown command 7f\n");
    EXPECT_EQ(s->error, 0x02);
    EXPECT_EQ(nirq.level(0), 0);
}

TEST_F(LM8323, ResetCommandAndSavedSection)
{
    configure();
    lm832x_key_event(dev, 0x21, 1);
    lm832x_key_event(dev, 0x22, 1);
    int instance = bus_test::instance_of("LM8323", s);
    std::vector<uint8_t> bytes;
    // Saved between transfers, with two events queued and no command active.
    ASSERT_EQ(harness::save_and_load("LM8323", instance, &bytes), 0);
    EXPECT_EQ(s->reg, -1) << "the command ended and stays ended";
    EXPECT_EQ(play({{{0x8A}, {0xA1, 0xA2}}}), "");
    // A section naming a position and count beyond the FIFO stays inside it.
    const size_t at = 1 + 3 + 5 + 8 + 2;
    // Offset 19 follows the slave address (1), transfer state (3), registers (5), GPIO words (8),
    // debounce and key size (2). There 0xFF is masked to a start of 15, and the next 0xFF becomes
    // a count of 16.
    bytes[at] = 0xFF;
    bytes[at + 1] = 0xFF;
    ASSERT_EQ(harness::load_section("LM8323", instance, 0, bytes), 0);
    EXPECT_LT(s->kbd.start, 16);
    EXPECT_LE(s->kbd.len, 16);

    // The confirmed reset returns the status to NOT_INIT, which asserts the line again.
    EXPECT_EQ(play({{{0x83, 0xAA}, {}}}), "");
    EXPECT_EQ(s->status, 0x10);
    EXPECT_EQ(nirq.level(0), 0);
}

}  // namespace
