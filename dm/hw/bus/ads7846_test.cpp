// The touchscreen controller: conversions by control byte, pointer events
// turned into panel readings, the pen line and the saved section.
#include "dm/hw/bus/ads7846.h"
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/input.h"

#include <gtest/gtest.h>

namespace {

// Each test gets a fresh controller whose pen output goes to a recording line. The tests also
// reach into s directly, to inject pointer events and to inspect readings without a conversion.
class ADS7846 : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        s = ads7846_init(pen[0]);
    }
    // One conversion: the control byte, then the reading.
    uint32_t convert(uint8_t control)
    {
        ads7846_write(s, control);
        uint32_t value = ads7846_read(s);
        // The second byte brings cycle back to 0; without it the next control byte would be
        // swallowed.
        ads7846_write(s, 0);
        return value;
    }
    bus_test::lines pen{1};
    ads7846_state *s = nullptr;
};

TEST_F(ADS7846, StartsUntouchedWithItsFixedChannels)
{
    // The recorder starts at -1, so a 1 here shows that init itself drove the line.
    EXPECT_EQ(pen.level(0), 1);
    EXPECT_STREQ(gorf_put_mouse_event_current->gorf_put_mouse_event_name,
                 "GORF ADS7846-driven Touchscreen");
    EXPECT_EQ(gorf_put_mouse_event_current->gorf_put_mouse_event_absolute, 1);
    struct row {
        uint8_t control;
        uint32_t expected;
    };
    // The noise advances by 3 per conversion; quiet channels ignore it.
    for (row r : {row{0x80, 2000}, row{0xA0, 2000}, row{0xE0, 2000}, row{0xF0, 3000},
                  row{0xF8, 3000 >> 4}})
        EXPECT_EQ(convert(r.control), r.expected) << std::hex << int(r.control);
}

TEST_F(ADS7846, TouchGivesReadingsWithTheirNoiseTerms)
{
    gorf_put_mouse_event_current->gorf_put_mouse_event(s, 0, 0x7FFF, 0, MOUSE_EVENT_LBUTTON);
    EXPECT_EQ(pen.level(0), 0);
    // Pointer x is mirrored, so x = 0 gives the largest X, 3759; y = 0x7FFF gives 3649.
    const int x = 290 + ((3470 * 0x7FFF) >> 15), y = 200 + ((3450 * 0x7FFF) >> 15);
    struct row {
        uint8_t control;
        int base;
        int noise_mask;  // noise ^ mask is added
    };
    // Follows the device's own counter, which starts at 0, so the rows depend on their order: 3,
    // 6, 1, 4, 7, 2.
    int noise = 0;
    for (row r : {row{0x90, x, 2}, row{0x98, x, 2}, row{0xB0, 600, 0}, row{0xC0, 600 + 6000 / x, 7},
                  row{0xD0, y, 5}, row{0xD8, y, 5}}) {
        noise = (noise + 3) & 7;
        int expected = r.base + (noise ^ r.noise_mask);
        // The shift comes after the noise: for 0xD8 the term is 2 ^ 5 = 7, and 3649 + 7 = 3656
        // becomes 228.
        if (r.control & 0x08)
            expected >>= 4;
        EXPECT_EQ(convert(r.control), uint32_t(expected)) << std::hex << int(r.control);
    }
}

TEST_F(ADS7846, ReleaseChangesNoReadingAndOnlyFreesThePen)
{
    ads7846_ts_event(s, 0x4000, 0x4000, 0, 1);
    // Taken after the touch, so the drives from init and from the first event are already counted.
    int changes = pen.changes(0);
    ads7846_ts_event(s, 0, 0, 0, 1);
    EXPECT_EQ(pen.changes(0), changes) << "still touched";
    int x = s->input[1], y = s->input[5];
    ads7846_ts_event(s, 0x1234, 0x1234, 0, 0);
    EXPECT_EQ(pen.level(0), 1);
    EXPECT_EQ(s->input[1], x);
    EXPECT_EQ(s->input[5], y);
    ads7846_ts_event(s, 0x7000, 0x7000, 0, 0);
    EXPECT_EQ(pen.changes(0), changes + 1) << "an untouched pen is not driven again";
}

TEST_F(ADS7846, PointerOutsideTheSinkRangeIsHeldToIt)
{
    // 40000 is held to 0x7FFF, which mirrors to 0 and leaves the offset 290; -5 is held to 0 and
    // leaves 200.
    ads7846_ts_event(s, 40000, -5, 0, 1);
    EXPECT_EQ(s->input[1], 290);
    EXPECT_EQ(s->input[5], 200);
}

TEST_F(ADS7846, ByteWithoutStartBitStartsNoConversion)
{
    uint32_t before = ads7846_read(s);
    // Channel 1 is named here, but bit 7 is clear.
    ads7846_write(s, 0x10);
    EXPECT_EQ(ads7846_read(s), before);
    EXPECT_EQ(s->cycle, 0);
}

TEST_F(ADS7846, SavedSectionRestoresReadingsAndReleasesThePen)
{
    ads7846_ts_event(s, 0x100, 0x200, 0, 1);
    // Moves noise and output off their initial zeros before the save.
    convert(0x90);
    int instance = bus_test::instance_of("ads7846", s);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("ads7846", instance, &bytes), 0);
    // Eight readings, then noise, cycle and output, as 32-bit words.
    EXPECT_EQ(bytes.size(), 11u * 4);
    EXPECT_EQ(s->pressure, 0);
    EXPECT_EQ(pen.level(0), 1);
    EXPECT_EQ(harness::load_section("ads7846", instance, 1, bytes), -22);
}

}  // namespace
