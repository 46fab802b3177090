// The mixing engine's arithmetic: each format into mixing samples and back,
// the saturation, and the rate converter's steps.
#include "dm/audio/mixeng.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// Runs the conversion and clip tables and the rate converter on hand-worked values and compares
// exact integers. The table tests pick their function by the same indices as the voices do, so a
// wrongly ordered row shows up as a wrong value. The converter tests check the frame counts as
// well as the samples, since callers advance their buffers by those counts.
int bits_index(int bits)
{
    return bits == 8 ? 0 : bits == 16 ? 1 : 2;
}

TEST(Mixeng, ConversionIntoMixingSamples)
{
    struct {
        int bits, sign, swap;
        // The low bytes are copied into the source buffer, so the values assume a little-endian
        // host. 0xFF7F is stored as 7F FF, which the swapped 16-bit reader turns into 0x7FFF.
        uint32_t raw;  // one sample as stored
        int64_t expected;
    } cases[] = {
        {8, 0, 0, 0x80, int64_t(1) << 24},  // the unsigned mid value sits one step up
        {8, 0, 0, 0x7F, 0},
        {8, 0, 0, 0x00, -(int64_t(127) << 24)},
        {8, 1, 0, 0x80, -(int64_t(128) << 24)},
        {8, 1, 1, 0x7F, int64_t(127) << 24},  // no byte order for 8 bits
        {16, 1, 0, 0x7FFF, 0x7FFF0000},
        {16, 1, 0, 0x8000, -(int64_t(0x8000) << 16)},
        {16, 1, 1, 0xFF7F, 0x7FFF0000},
        {16, 0, 0, 0x7FFF, 0},
        {16, 0, 1, 0x0080, int64_t(1) << 16},
        {32, 1, 0, 0x80000000, -2147483648LL},
        {32, 1, 1, 0x0000807F, 0x7F800000},
        {32, 0, 0, 0xFFFFFFFF, 2147483648LL},
    };
    for (auto &c : cases) {
        // Both channels hold the same sample, so the mono and the stereo function must give the
        // same frame.
        for (int stereo = 0; stereo < 2; ++stereo) {
            uint8_t src[8];
            memcpy(src, &c.raw, 4);
            memcpy(src + c.bits / 8, &c.raw, 4);  // the right channel alike
            // Starts at 1, which no case expects, so a channel left unwritten fails the test.
            st_sample_t dst[1] = {{1, 1}};
            mixeng_conv[stereo][c.sign][c.swap][bits_index(c.bits)](dst, src, 1,
                                                                     &nominal_volume);
            EXPECT_EQ(dst[0].l, c.expected) << c.bits << " bits, raw " << std::hex << c.raw;
            EXPECT_EQ(dst[0].r, c.expected) << c.bits << " bits, raw " << std::hex << c.raw;
        }
    }
}

// The first case holds the saturation edge: 0x7F000000 becomes the maximum 0x7FFF, while
// 0x7EFFFFFF, one below, is still shifted down to 0x7EFF.
TEST(Mixeng, ClippingIntoEachFormat)
{
    struct {
        int bits, sign, swap, stereo;
        int64_t l, r;
        std::vector<uint8_t> expected;  // bytes written for the frame
    } cases[] = {
        {16, 1, 0, 1, 0x7F000000, 0x7EFFFFFF, {0xFF, 0x7F, 0xFF, 0x7E}},
        {16, 1, 0, 0, 0x40000000, 0x40000000, {0xFF, 0x7F}},  // mono sums both channels
        {16, 1, 1, 1, 0x7F000001, -0x7FFFFFFFFLL, {0x7F, 0xFF, 0x80, 0x00}},
        {16, 0, 0, 1, 0, -0x7FFFFFFFFLL, {0xFF, 0x7F, 0x00, 0x00}},
        {32, 1, 0, 1, 0x7F000000, -2147483648LL, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
        {32, 0, 0, 1, 0x7F000000, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {8, 0, 0, 1, 0x7F000000, -2147483649LL, {0xFF, 0x00}},
        {8, 1, 0, 1, 1 << 24, -(int64_t(1) << 24), {0x01, 0xFF}},
        {8, 0, 0, 1, 1 << 24, 0, {0x80, 0x7F}},
    };
    for (auto &c : cases) {
        // Sized to the frame and filled with 0xAA, so bytes that the clip function does not write
        // show up in the comparison.
        std::vector<uint8_t> out(c.expected.size(), 0xAA);
        st_sample_t src[1] = {{c.l, c.r}};
        mixeng_clip[c.stereo][c.sign][c.swap][bits_index(c.bits)](out.data(), src, 1);
        EXPECT_EQ(out, c.expected) << c.bits << " bits, sign " << c.sign << ", swap " << c.swap
                                   << ", stereo " << c.stereo;
    }
}

TEST(Mixeng, VolumeScalesAndMutes)
{
    int16_t src[2] = {0x4000, 0x4000};
    st_sample_t dst[1];
    // The struct lists r before l, so this halves the right channel and keeps the left at full
    // level.
    volume_t half = {0, int64_t(1) << 31, int64_t(1) << 32};
    mixeng_conv[1][1][0][1](dst, src, 1, &half);
    EXPECT_EQ(dst[0].l, int64_t(0x4000) << 16);  // r at full level
    // 0x4000 is 0x40000000 on the mixing scale, and half of that is 0x20000000.
    EXPECT_EQ(dst[0].r, int64_t(0x2000) << 16);
    // Both levels are full here, so the zeros can come only from the mute flag.
    volume_t mute = {1, int64_t(1) << 32, int64_t(1) << 32};
    mixeng_conv[1][1][0][1](dst, src, 1, &mute);
    EXPECT_EQ(dst[0].l, 0);
    EXPECT_EQ(dst[0].r, 0);
}

// The right channel is the negated left one, so tests also run over negative samples and a swap of
// channels would be seen.
std::vector<st_sample_t> ramp(int n)
{
    std::vector<st_sample_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = {int64_t(i) << 20, -(int64_t(i) << 20)};
    return v;
}

TEST(Mixeng, EqualRatesCopyAsMuchAsFits)
{
    rate_t *rate = st_rate_start(44100, 44100);
    auto in = ramp(100);
    // A nonzero start value tells adding from overwriting.
    std::vector<st_sample_t> out(60, st_sample_t{5, 5});
    int isamp = 100, osamp = 60;
    st_rate_flow_mix(rate, in.data(), out.data(), &isamp, &osamp);
    // The output room of 60 is the smaller count, so the remaining 40 input frames are reported as
    // not consumed.
    EXPECT_EQ(isamp, 60);
    EXPECT_EQ(osamp, 60);
    EXPECT_EQ(out[59].l, (int64_t(59) << 20) + 5);
    st_rate_stop(rate);
}

TEST(Mixeng, DoublingInterpolatesHalfway)
{
    rate_t *rate = st_rate_start(22050, 44100);
    auto in = ramp(10);
    std::vector<st_sample_t> out(100);
    int isamp = 10, osamp = 100;
    st_rate_flow(rate, in.data(), out.data(), &isamp, &osamp);
    EXPECT_EQ(isamp, 10);  // the last frame waits in the converter for its successor
    // Outputs fall at 0, 0.5 and so on up to 8.5, which makes 18; position 9 would need a frame
    // after the last one.
    EXPECT_EQ(osamp, 18);
    // Weights sum to 2^32 - 1: each frame comes out a hair below itself.
    int64_t f3 = int64_t(3) << 20;
    EXPECT_EQ(out[6].l, (f3 * 0xFFFFFFFFLL) >> 32);
    // Output 7 lies at 3.5, between frames 3 and 4, with weights 0x7FFFFFFF and 0x80000000.
    EXPECT_EQ(out[7].l, (f3 * (0xFFFFFFFFLL - 0x80000000LL) + (int64_t(4) << 20) * 0x80000000LL) >> 32);
    EXPECT_LT(out[7].r, 0);
    st_rate_stop(rate);
}

TEST(Mixeng, HalvingStepsTwoInputFramesPerOutput)
{
    rate_t *rate = st_rate_start(44100, 22050);
    auto in = ramp(21);
    std::vector<st_sample_t> out(100);
    int isamp = 21, osamp = 100;
    st_rate_flow(rate, in.data(), out.data(), &isamp, &osamp);
    // Output i sits at frame 2 * i and also needs the frame after it. Frames 0 to 20 therefore
    // serve positions 0 to 18, and position 20 has to wait.
    EXPECT_EQ(osamp, 10);
    for (int i = 0; i < osamp; ++i)
        EXPECT_EQ(out[size_t(i)].l, ((int64_t(2 * i) << 20) * 0xFFFFFFFFLL) >> 32) << i;
    st_rate_stop(rate);
}

}  // namespace
