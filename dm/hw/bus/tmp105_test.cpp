// The temperature sensor over I2C: the register encoding of temperatures,
// resolution, the two alarm modes with the alert line, and the section.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/tmp105.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

namespace {

constexpr int ADDR = 0x48;

// A sensor on the fixture's bus with its alert line recorded. Registers are reached through I2C
// transfers, while temperatures are set directly with tmp105_set().
class TMP105 : public bus_test::i2c_device {
protected:
    void SetUp() override
    {
        i2c_device::SetUp();
        attach(tmp105_init(bus, alert[0]), ADDR);
    }
    std::vector<int> read(uint8_t pointer, int n = 2) { return i2c_device::read({pointer}, n); }
    // Limits in whole degrees.
    void limits(int low, int high)
    {
        // Limits are in 1/256 degree, so whole degrees fill the high byte and leave the low one 0:
        // 20 is 0x1400.
        ASSERT_EQ(play({{{2, uint8_t(low), 0}, {}}, {{3, uint8_t(high), 0}, {}}}), "");
    }
    bus_test::lines alert{1};
};

TEST_F(TMP105, TemperaturesInRegisterFormAndResolution)
{
    struct row {
        int millidegrees;
        uint8_t config;
        std::vector<int> bytes;  // high, low, then past the register
    };
    // 25970 is cut to 415 sixteenths of a degree, 0x19F0 in the register. The four resolutions
    // show 1 to 4 of the upper bits of 0xF0. The third byte read lies past the register and is
    // 0xFF.
    const row rows[] = {
        {25000, 0x00, {0x19, 0x00, 0xFF}},
        {-500, 0x00, {0xFF, 0x80, 0xFF}},
        {25970, 0x00, {0x19, 0x80, 0xFF}},  // 9 bits keep the half degree
        {25970, 0x20, {0x19, 0xC0, 0xFF}},  // 10 bits
        {25970, 0x40, {0x19, 0xE0, 0xFF}},  // 11 bits
        {25970, 0x60, {0x19, 0xF0, 0xFF}},  // 12 bits
        {127999, 0x60, {0x7F, 0xF0, 0xFF}},
        {-128000, 0x00, {0x80, 0x00, 0xFF}},
    };
    for (const row &r : rows) {
        ASSERT_EQ(play({{{1, r.config}, {}}}), "");
        tmp105_set(dev, r.millidegrees);
        EXPECT_EQ(read(0, 3), r.bytes) << r.millidegrees << " config " << int(r.config);
    }
    // The last row wrote 0x00 to the configuration, so that is what reads back.
    EXPECT_EQ(read(1, 1), std::vector<int>{0x00});
}

TEST_F(TMP105, OutOfRangeTemperatureEndsTheProcess)
{
    // exit(-1) arrives as 255, since an exit status keeps its low 8 bits. The call runs in a child
    // process, so the test itself goes on.
    EXPECT_EXIT(tmp105_set(dev, 128000), testing::ExitedWithCode(255),
                "tmp105_set: values is out of range \\(128.000 C\\)");
}

TEST_F(TMP105, ComparatorModeHoldsBetweenTheLimits)
{
    limits(20, 30);
    EXPECT_EQ(play({{{2}, {20, 0}}, {{3}, {30, 0}}}), "");
    struct row {
        int millidegrees;
        int alarm;
    };
    // 25 degrees occurs three times with different meaning: no alarm at first, still on after
    // T_high was reached at exactly 30, and off again after 19 fell below T_low.
    for (row r : {row{25000, 0}, row{30000, 1}, row{25000, 1}, row{19000, 0}, row{25000, 0}}) {
        tmp105_set(dev, r.millidegrees);
        EXPECT_EQ(alert.level(0), !r.alarm) << r.millidegrees << ": the line is low on alarm";
    }
    ASSERT_EQ(play({{{1, 0x04}, {}}}), "");  // active-high polarity
    // 31 degrees sets the alarm, and with the polarity bit the line is now high for it.
    tmp105_set(dev, 31000);
    EXPECT_EQ(alert.level(0), 1);
}

TEST_F(TMP105, InterruptModeAlarmIsClearedByReads)
{
    limits(20, 30);
    ASSERT_EQ(play({{{1, 0x02}, {}}}), "");
    // Falling below T_low also counts as an alarm in this mode; in comparator mode it would clear
    // one.
    tmp105_set(dev, 19000);
    EXPECT_EQ(alert.level(0), 0);
    tmp105_set(dev, 25000);
    EXPECT_EQ(alert.level(0), 0) << "stays until read";
    read(0);
    EXPECT_EQ(alert.level(0), 1);
}

TEST_F(TMP105, ShutdownStopsAlarmUpdatesUntilOneShot)
{
    limits(20, 30);
    testing::internal::CaptureStdout();
    ASSERT_EQ(play({{{1, 0x01}, {}}}), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tmp105_write: TMP105 shutdown\n");
    // The temperature is stored but not compared, so the line keeps its quiet high level.
    tmp105_set(dev, 35000);
    EXPECT_EQ(alert.level(0), 1);
    // The one-shot write makes one comparison with the stored 35 degrees, which is above T_high.
    ASSERT_EQ(play({{{1, 0x81}, {}}}), "");
    EXPECT_EQ(alert.level(0), 0);
    EXPECT_EQ(read(1, 1), std::vector<int>{0x01}) << "the one-shot bit clears itself";
}

TEST_F(TMP105, LimitNeedsBothBytesAndTheTemperatureIgnoresWrites)
{
    limits(20, 30);
    // One data byte is half a limit: T_high stays at 30.
    ASSERT_EQ(play({{{3, 40}, {}}}), "");
    EXPECT_EQ(read(3), (std::vector<int>{30, 0}));
    tmp105_set(dev, 25000);
    ASSERT_EQ(play({{{0, 0x7F, 0x00}, {}}}), "");
    EXPECT_EQ(read(0), (std::vector<int>{0x19, 0x00}));
    // Bytes past the register are acknowledged and not stored.
    ASSERT_EQ(play({{{2, 10, 0x80, 0x55, 0x66}, {}}}), "");
    EXPECT_EQ(read(2), (std::vector<int>{10, 0x80}));
}

TEST_F(TMP105, SavedSectionRoundTripsAndKeepsItsPositionInTheBuffer)
{
    limits(20, 30);
    tmp105_set(dev, 33000);
    int instance = bus_test::instance_of("TMP105", dev);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("TMP105", instance, &bytes), 0);
    // Position, two buffer bytes, pointer and configuration make 5; the temperature and two limits
    // make 6; then come the alarm and one byte from i2c_slave_save().
    ASSERT_EQ(bytes.size(), 5u + 6 + 1 + 1);
    // The high byte of the temperature: 33 degrees is 0x21.
    EXPECT_EQ(bytes[5], 0x21);
    EXPECT_EQ(alert.level(0), 0);
    bytes[0] = 200;  // a transfer position past the buffer
    ASSERT_EQ(harness::load_section("TMP105", instance, 0, bytes), 0);
    // The start of a transfer puts the position back to 0, whatever the section held.
    i2c_start_transfer(bus, ADDR, 1);
    EXPECT_EQ(reinterpret_cast<tmp105_s *>(dev)->len, 0);
    i2c_end_transfer(bus);
}

}  // namespace
