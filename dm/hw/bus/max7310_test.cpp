// The port expander over I2C: registers after reset, outputs reaching their
// lines, inputs following the board's lines, and refused bytes.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/max7310.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

namespace {

constexpr int ADDR = 0x18;

// Puts one expander on the fixture's bus, with its outputs wired to out and its input lines in in.
class MAX7310 : public bus_test::i2c_device {
protected:
    void SetUp() override
    {
        i2c_device::SetUp();
        attach(max7310_init(bus), ADDR);
        for (int i = 0; i < 8; ++i)
            max7310_gpio_out_set(dev, i, out[i]);
        in = max7310_gpio_in_get(dev);
    }
    // Total over the eight outputs, so a test also notices a change on a line it did not expect.
    int changes() const
    {
        int n = 0;
        for (int i = 0; i < 8; ++i)
            n += out.changes(i);
        return n;
    }
    bus_test::lines out{8};
    gorf_irq *in = nullptr;
};

TEST_F(MAX7310, AfterResetAllLinesAreInputsReadThroughThePolarity)
{
    // Each pair holds the bytes written and then the bytes expected back. Register 5 can be
    // selected, but reads as 0xFF.
    EXPECT_EQ(play({{{0}, {0xF0}}, {{1}, {0x00}}, {{2}, {0xF0}}, {{3}, {0xFF}}, {{4}, {0x01}},
                    {{5}, {0xFF}}}),
              "");
    gorf_set_irq(in[0], 1);
    gorf_set_irq(in[7], 1);
    EXPECT_EQ(play({{{0}, {0x71}}}), "");
    gorf_set_irq(in[7], 0);
    EXPECT_EQ(play({{{0}, {0xF1}}}), "");
}

TEST_F(MAX7310, OutputsDriveOnlyTheLinesThatChange)
{
    gorf_set_irq(in[0], 1);
    EXPECT_EQ(play({{{3, 0xFE}, {}}}), "") << "line 0 becomes an output";
    EXPECT_EQ(changes(), 0);
    EXPECT_EQ(play({{{1}, {0x00}}}), "") << "its level was cleared";

    EXPECT_EQ(play({{{1, 0xFF}, {}}}), "");
    EXPECT_EQ(out.level(0), 1);
    EXPECT_EQ(changes(), 1) << "input lines are not driven";
    // Only bit 0 is an output, so 0xFF and 0x01 mean the same to the lines.
    EXPECT_EQ(play({{{1, 0x01}, {}}}), "");
    EXPECT_EQ(changes(), 1) << "no output bit changed";
    gorf_set_irq(in[0], 0);
    EXPECT_EQ(play({{{1}, {0x01}}}), "") << "an output ignores its input line";
    EXPECT_EQ(play({{{1, 0x00}, {}}}), "");
    EXPECT_EQ(out.level(0), 0);
}

TEST_F(MAX7310, BytesBeyondTheRegisterAndItsValueAreRefused)
{
    i2c_start_transfer(bus, ADDR, 0);
    EXPECT_EQ(i2c_send(bus, 2), 0);
    EXPECT_EQ(i2c_send(bus, 0x0F), 0);
    EXPECT_EQ(i2c_send(bus, 0x33), 1);
    i2c_end_transfer(bus);
    // The refused 0x33 left the register at 0x0F.
    EXPECT_EQ(play({{{2}, {0x0F}}}), "");

    i2c_start_transfer(bus, ADDR, 0);
    // Selecting a register succeeds whatever its number; the value byte is what gets refused.
    EXPECT_EQ(i2c_send(bus, 7), 0);
    EXPECT_EQ(i2c_send(bus, 0x00), 1) << "no register 7";
    i2c_end_transfer(bus);
    EXPECT_EQ(play({{{0, 0x12}, {}}, {{4, 0x00}, {0x00}}}), "")
        << "the input register ignores writes";
}

TEST_F(MAX7310, LinesOutsideTheEightAreSetUpErrors)
{
    EXPECT_DEATH(max7310_gpio_out_set(dev, 8, out[0]), "bad GPIO line");
}

TEST_F(MAX7310, SavedSectionRoundTrips)
{
    EXPECT_EQ(play({{{3, 0x0F}, {}}, {{1, 0xA0}, {}}}), "");
    int instance = bus_test::instance_of("max7310", dev);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("max7310", instance, &bytes), 0);
    ASSERT_EQ(bytes.size(), 4u + 4 + 5 + 1);
    // The slave's address follows two 4-byte integers and five register bytes, 4 + 4 + 5 = 13.
    EXPECT_EQ(bytes[13], ADDR);
    EXPECT_EQ(play({{{1}, {0xA0}}, {{3}, {0x0F}}}), "");
}

}  // namespace
