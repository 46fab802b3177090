// The MAX1110 and MAX1111 converters: channel decoding, the measure in its
// single-ended, differential, unipolar and bipolar forms, and the section.
#include "dm/hw/bus/bus_fixture.h"
#include "dm/hw/bus/max111x.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

namespace {

// The three bytes of one conversion: the control byte's answer, then the
// two result bytes.
std::vector<uint32_t> convert(max111x_s *s, uint8_t control)
{
    max111x_write(s, control);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(max111x_read(s));
    return got;
}

using MAX111x = harness::device_test;

TEST_F(MAX111x, ConversionsByControlByte)
{
    bus_test::lines done(1);
    max111x_s *m8 = max1110_init(done[0]);
    max111x_s *m4 = max1111_init(nullptr);
    struct row {
        max111x_s *dev;
        uint8_t control;
        uint8_t measure;
    };
    // Inputs start at 0xF0, 0xE0, ... 0x80.
    const row rows[] = {
        {m4, 0x82, 0x10 ^ 0x80},        // channel 0 against 1, bipolar
        {m4, 0x8A, 0x10},               // unipolar
        {m4, 0x8E, 0xF0},               // single-ended channel 0
        {m4, 0xCE, 0xE0},               // bit 6: channel 1
        {m4, 0xAE, 0xD0},               // bit 5: channel 2 of 4
        {m8, 0xAE, 0xB0},               // bit 5: channel 4 of 8
        {m8, 0x9E, 0xD0},               // bit 4: channel 2 of 8
        {m8, 0xFE, 0x80},               // channel 7
        {m8, 0xF2, uint8_t((0x80 - 0x90) ^ 0x80)},  // 7 against 6
    };
    for (const row &r : rows) {
        std::vector<uint32_t> expected = {0, uint32_t(r.measure >> 2),
                                          uint32_t((r.measure << 6) & 0xC0), 0};
        EXPECT_EQ(convert(r.dev, r.control), expected) << std::hex << int(r.control);
    }
    EXPECT_EQ(done.level(0), 1);
}

TEST_F(MAX111x, NothingToReadWithoutAPoweredStart)
{
    max111x_s *m = max1111_init(nullptr);
    EXPECT_EQ(convert(m, 0x00), (std::vector<uint32_t>{0, 0, 0, 0})) << "never started";
    convert(m, 0x8E);
    max111x_set_input(m, 0, 0x40);
    max111x_write(m, 0x0E);
    EXPECT_EQ(m->rb2, 0xF0 >> 2) << "no start bit: no conversion";
    EXPECT_EQ(convert(m, 0x8C), (std::vector<uint32_t>{0, 0, 0, 0})) << "powered down";
}

TEST_F(MAX111x, InputsOutsideTheModelAreRefused)
{
    max111x_s *m = max1111_init(nullptr);
    max111x_set_input(m, 3, 0x42);
    EXPECT_EQ(m->input[3], 0x42);
    testing::internal::CaptureStdout();
    max111x_set_input(m, 4, 0x11);
    max111x_set_input(m, -1, 0x11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "max111x_set_input: There's no input 4\nmax111x_set_input: There's no input -1\n");
    EXPECT_EQ(m->input[4], 0xB0);
}

TEST_F(MAX111x, SavedSectionKeepsItsInputCount)
{
    max111x_s *m = max1111_init(nullptr);
    max111x_set_input(m, 2, 0x33);
    convert(m, 0x8E);
    int instance = bus_test::instance_of("max111x", m);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("max111x", instance, &bytes), 0);
    ASSERT_EQ(bytes.size(), 3u + 8 + 4);
    EXPECT_EQ(bytes[11 + 2], 0x33);
    EXPECT_EQ(m->input[2], 0x33);
    std::vector<uint8_t> other = bytes;
    other[6] = 8;  // a MAX1110's section
    other.resize(3 + 8 + 8);
    EXPECT_EQ(harness::load_section("max111x", instance, 0, other), -22);
    EXPECT_EQ(m->rb2, 0xF0 >> 2);
}

}  // namespace
