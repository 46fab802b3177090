// The scaler against a floating-point reference on synthetic pictures, and
// its destination rectangle: inside the window, covering every pixel the
// changed source rectangle reaches.
#include "dm/ui/sdl_zoom.h"

#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>

namespace {

// Checks the scaler through sdl_zoom_blit on software surfaces in memory, so no window is opened.
// A test builds a source with make, paints it with gradient or fill, scales it and reads the
// destination back pixel by pixel through get. The results are held against a floating-point
// reference, against rectangles worked out by hand, or against a second scaling of the whole
// picture. Surfaces belong to unique pointers, so they are freed even when an ASSERT leaves the
// test early.
struct surface_deleter {
    void operator()(SDL_Surface *s) const { SDL_FreeSurface(s); }
};
using surface = std::unique_ptr<SDL_Surface, surface_deleter>;

// The alpha mask is zero, so a pixel value holds its colour channels only and whole pixels can be
// compared directly.
surface make(int w, int h, int bpp)
{
    if (bpp == 16)
        return surface(SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 16, 0xf800, 0x07e0, 0x001f, 0));
    return surface(SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, bpp, 0xff0000, 0xff00, 0xff, 0));
}

// The row is found in bytes through pitch, which may be more than the width times the pixel size;
// x then counts whole pixels. A size other than two bytes is read as four.
uint32_t get(const SDL_Surface *s, int x, int y)
{
    const uint8_t *p = static_cast<const uint8_t *>(s->pixels) + y * s->pitch;
    return s->format->BytesPerPixel == 2 ? reinterpret_cast<const uint16_t *>(p)[x]
                                         : reinterpret_cast<const uint32_t *>(p)[x];
}

void put(SDL_Surface *s, int x, int y, uint32_t v)
{
    uint8_t *p = static_cast<uint8_t *>(s->pixels) + y * s->pitch;
    if (s->format->BytesPerPixel == 2)
        reinterpret_cast<uint16_t *>(p)[x] = uint16_t(v);
    else
        reinterpret_cast<uint32_t *>(p)[x] = v;
}

// A picture whose channels change smoothly, as bilinear scaling assumes:
// red along x, green along y, blue along both.
void gradient(SDL_Surface *s)
{
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x)
            put(s, x, y, SDL_MapRGB(s->format, Uint8(x * 255 / s->w), Uint8(y * 255 / s->h),
                                    Uint8((x + y) * 127 / (s->w + s->h))));
}

void fill(SDL_Surface *s, uint32_t v)
{
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x)
            put(s, x, y, v);
}

// Any message on stderr fails the calling test, but the result is still returned. On success r
// comes back as the destination rectangle, so a caller that needs the source rectangle again must
// set it anew.
int scale(SDL_Surface *src, SDL_Surface *dst, int smooth, SDL_Rect *r)
{
    testing::internal::CaptureStderr();
    int ret = sdl_zoom_blit(src, dst, smooth, r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return ret;
}

// The reference: sample positions in real numbers, channels mixed in
// doubles and rounded down.
double reference_channel(const SDL_Surface *s, double fx, double fy, int channel, bool smooth)
{
    // Past the last column or row the edge pixel is its own neighbour, the same rule the scaler
    // follows.
    auto ch = [&](int x, int y) {
        Uint8 c[3];
        SDL_GetRGB(get(s, std::min(x, s->w - 1), std::min(y, s->h - 1)), s->format, &c[0], &c[1],
                   &c[2]);
        return double(c[channel]);
    };
    // Positions are never negative, so the conversion rounds down to the left and upper pixel of
    // the pair.
    int x = int(fx), y = int(fy);
    if (!smooth)
        return ch(x, y);
    double ax = fx - x, ay = fy - y;
    double top = ch(x, y) + (ch(x + 1, y) - ch(x, y)) * ax;
    double bottom = ch(x, y + 1) + (ch(x + 1, y + 1) - ch(x, y + 1)) * ax;
    return top + (bottom - top) * ay;
}

// The largest difference from the reference, in channel steps of the
// destination's format.
double worst_difference(const SDL_Surface *src, const SDL_Surface *dst, bool smooth)
{
    // Smooth steps span the source less one pixel, so that a right neighbour exists: 64 to 150
    // columns steps 0.42, and column 149 samples at 62.58, between pixels 62 and 63. Nearest steps
    // span the full width.
    double sx = smooth ? double(src->w - 1) / dst->w : double(src->w) / dst->w;
    double sy = smooth ? double(src->h - 1) / dst->h : double(src->h) / dst->h;
    double worst = 0;
    for (int y = 0; y < dst->h; ++y) {
        for (int x = 0; x < dst->w; ++x) {
            Uint8 c[3];
            // Channels are compared after widening to 8 bits, so one step of a 5-bit channel
            // counts as about 8 here.
            SDL_GetRGB(get(dst, x, y), dst->format, &c[0], &c[1], &c[2]);
            for (int channel = 0; channel < 3; ++channel) {
                double want = reference_channel(src, x * sx, y * sy, channel, smooth);
                worst = std::max(worst, fabs(want - c[channel]));
            }
        }
    }
    return worst;
}

TEST(sdl_zoom, ScalesAsTheReferenceDoes)
{
    const struct {
        int bpp, sw, sh, dw, dh, smooth;
        // Nearest only copies pixels and must match exactly. Fixed-point mixing drops fractions,
        // so 32-bit cases may be off by 2, and 16-bit ones by 9, just over one 5-bit step. The
        // one-pixel source has a step of zero and must be exact as well.
        double tolerance;  // in 8-bit channel steps
    } cases[] = {
        {32, 64, 48, 128, 96, 0, 0},  {32, 64, 48, 32, 24, 0, 0},
        {16, 64, 48, 128, 96, 0, 0},  {32, 64, 48, 150, 70, 1, 2},
        {32, 64, 48, 40, 30, 1, 2},   {16, 64, 48, 150, 70, 1, 9},
        {32, 1, 1, 17, 9, 1, 0},      {32, 13, 1, 40, 3, 1, 2},
    };
    for (auto c : cases) {
        std::string what = std::to_string(c.bpp) + " bits " + std::to_string(c.sw) + "x" +
                           std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                           std::to_string(c.dh) + (c.smooth ? " smooth" : " nearest");
        surface src = make(c.sw, c.sh, c.bpp), dst = make(c.dw, c.dh, c.bpp);
        gradient(src.get());
        SDL_Rect r = {0, 0, Uint16(c.sw), Uint16(c.sh)};
        ASSERT_EQ(scale(src.get(), dst.get(), c.smooth, &r), 0) << what;
        // A changed rectangle covering the whole source has to come back as the whole window, also
        // where the ratio is not a whole number.
        EXPECT_EQ(r.x, 0) << what;
        EXPECT_EQ(r.w, c.dw) << what;
        EXPECT_EQ(r.h, c.dh) << what;
        EXPECT_LE(worst_difference(src.get(), dst.get(), c.smooth), c.tolerance) << what;
    }
}

TEST(sdl_zoom, TheDestinationRectangleStaysInsideTheWindow)
{
    const struct {
        int sw, sh, dw, dh;
        // The 1x1 change at 100,100 shows the rounding: it grows to 2 pixels from 99, which halves
        // to start 49 and width 1, and the edge allowance makes it 2. The last case starts right
        // of the source, so nothing is written and the call still succeeds.
        SDL_Rect in, want;
    } cases[] = {
        // 11 pixels of source (one grown left) are 22 of destination, and
        // the edge allowance adds 2.
        {640, 480, 1280, 960, {0, 0, 10, 10}, {0, 0, 24, 24}},
        {640, 480, 1280, 960, {630, 470, 10, 10}, {1258, 938, 22, 22}},
        {640, 480, 1280, 960, {630, 470, 50, 50}, {1258, 938, 22, 22}},
        {640, 480, 320, 240, {100, 100, 1, 1}, {49, 49, 2, 2}},
        {640, 480, 1, 1, {300, 200, 20, 20}, {0, 0, 1, 1}},
        {1, 1, 1000, 1000, {0, 0, 1, 1}, {0, 0, 1000, 1000}},
        {640, 400, 8000, 20, {639, 399, 1, 1}, {7975, 19, 25, 1}},
        {640, 480, 1280, 960, {700, 10, 5, 5}, {0, 0, 0, 0}},
    };
    for (auto c : cases) {
        std::string what = std::to_string(c.in.x) + "," + std::to_string(c.in.y) + " of " +
                           std::to_string(c.sw) + "x" + std::to_string(c.sh) + " into " +
                           std::to_string(c.dw) + "x" + std::to_string(c.dh);
        surface src = make(c.sw, c.sh, 32), dst = make(c.dw, c.dh, 32);
        // Mixing equal pixels gives the same colour back, so each written pixel is exactly
        // 0x123456 and what lies outside must keep the other colour.
        fill(src.get(), 0x123456);
        fill(dst.get(), 0xabcdef);
        SDL_Rect r = c.in;
        ASSERT_EQ(scale(src.get(), dst.get(), 1, &r), 0) << what;
        EXPECT_EQ(r.x, c.want.x) << what;
        EXPECT_EQ(r.y, c.want.y) << what;
        EXPECT_EQ(r.w, c.want.w) << what;
        EXPECT_EQ(r.h, c.want.h) << what;
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
                ASSERT_EQ(get(dst.get(), x, y), inside ? 0x123456u : 0xabcdefu)
                    << what << " at " << x << "," << y;
            }
        }
    }
}

// Scaling only the changed rectangle leaves the window as scaling the
// whole picture again would.
TEST(sdl_zoom, TheChangedRectangleIsAllThatNeedsScaling)
{
    // The ratios from 50x34 are uneven, so sample positions fall between pixels. The third change
    // ends exactly at the source's right and lower edges.
    const struct {
        int bpp, dw, dh;
        SDL_Rect changed;
    } cases[] = {
        {32, 173, 91, {10, 7, 3, 2}}, {32, 300, 200, {0, 0, 1, 1}},
        {32, 37, 29, {45, 30, 5, 4}}, {16, 173, 91, {20, 20, 9, 1}},
    };
    for (auto c : cases) {
        surface src = make(50, 34, c.bpp), partial = make(c.dw, c.dh, c.bpp),
                whole = make(c.dw, c.dh, c.bpp);
        gradient(src.get());
        SDL_Rect all = {0, 0, 50, 34};
        // The partial window starts out with the old picture complete, as a real window would
        // before an update.
        ASSERT_EQ(scale(src.get(), partial.get(), 1, &all), 0);
        for (int y = c.changed.y; y < c.changed.y + c.changed.h; ++y)
            for (int x = c.changed.x; x < c.changed.x + c.changed.w; ++x)
                put(src.get(), x, y, SDL_MapRGB(src->format, 255, 255, 255));
        // Only the changed part is scaled now. A pixel that depends on it but lies outside the
        // computed rectangle would keep its old colour and differ from the whole picture below.
        SDL_Rect r = c.changed;
        ASSERT_EQ(scale(src.get(), partial.get(), 1, &r), 0);
        // The first call replaced this with the destination rectangle, so the source rectangle is
        // set again.
        all = {0, 0, 50, 34};
        ASSERT_EQ(scale(src.get(), whole.get(), 1, &all), 0);
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x)
                ASSERT_EQ(get(partial.get(), x, y), get(whole.get(), x, y))
                    << c.bpp << " bits into " << c.dw << "x" << c.dh << " at " << x << "," << y;
    }
}

// The source stays at 32 bits, so the destination's depth alone causes the refusal. The blit is
// called directly because scale would fail on the expected message, and the rectangle must be left
// as it was.
TEST(sdl_zoom, OtherDepthsAreRefused)
{
    for (int bpp : {8, 24}) {
        surface src = make(64, 48, 32), dst = make(128, 96, bpp);
        SDL_Rect r = {0, 0, 10, 10};
        testing::internal::CaptureStderr();
        EXPECT_EQ(sdl_zoom_blit(src.get(), dst.get(), 1, &r), -1) << bpp;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "pixel format not supported\n") << bpp;
        EXPECT_EQ(r.w, 10) << bpp;
    }
}

// Each getter sees its own field full; the last value has green and blue full, which must not leak
// into red.
TEST(sdl_zoom, SixteenBitChannels)
{
    EXPECT_EQ(getRed16(0xf800), 0x1f);
    EXPECT_EQ(getGreen16(0x07e0), 0x3f);
    EXPECT_EQ(getBlue16(0x001f), 0x1f);
    EXPECT_EQ(getRed16(0x07ff), 0);
}

}  // namespace
