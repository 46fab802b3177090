// The BitBLT engine played through its registers, against a small reference
// model of the raster operations over golden buffers: every operation at
// every pixel width in both directions, then the engine's refusals, its
// system-to-video transfers and its screen copies.
#include "dm/hw/display/cirrus_rop.h"
#include "dm/hw/display/cirrus_state.h"
#include "dm/hw/display/vga_fixture.h"

#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

#include <string.h>

#include <functional>

namespace vga_test {
namespace {

constexpr uint8_t fill_mode = CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND;
constexpr uint8_t backward = CIRRUS_BLTMODE_BACKWARDS;
constexpr uint8_t transparent = CIRRUS_BLTMODE_TRANSPARENTCOMP;
constexpr uint8_t pattern = CIRRUS_BLTMODE_PATTERNCOPY;
constexpr uint8_t expand = CIRRUS_BLTMODE_COLOREXPAND;
constexpr uint8_t from_system = CIRRUS_BLTMODE_MEMSYSSRC;

// The GR32 codes of the 15 operations and the no-op, and one code with none.
constexpr uint8_t codes[] = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50, 0x59,
                             0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda, 0x01};

// Code 0x06 has no case of its own and falls to the default with the unknown 0x01: both leave the
// destination as it was.
uint8_t reference_rop(uint8_t code, uint8_t d, uint8_t s)
{
    switch (code) {
    case 0x00: return 0;
    case 0x05: return s & d;
    case 0x09: return s & ~d;
    case 0x0b: return ~d;
    case 0x0d: return s;
    case 0x0e: return 0xff;
    case 0x50: return ~s & d;
    case 0x59: return s ^ d;
    case 0x6d: return s | d;
    case 0x90: return ~s | ~d;
    case 0x95: return ~(s ^ d);
    case 0xad: return s | ~d;
    case 0xd0: return ~s;
    case 0xd6: return ~s | d;
    case 0xda: return ~s & ~d;
    default: return d;
    }
}

// Width and pitches are in bytes, as in the registers, and the pitches stay positive even for a
// backward transfer. A backward dst or src names the rectangle's last byte.
struct blt {
    uint8_t mode;  // GR30 without the pixel width
    int pw;
    int width, height;
    int dstpitch, srcpitch;
    uint32_t dst, src;
    uint8_t modeext = 0;
    uint8_t skip = 0;  // GR2F
};

// The four bytes of each colour differ, so a swapped or missing byte shows. The background is the
// exact complement of the foreground, so picking the wrong colour changes all bits.
constexpr uint32_t fg = 0xc3a51e7f, bg = 0x3c5ae180;
constexpr uint16_t key = 0x3b5a;

// What the hardware does, pixel by pixel in the order it writes, on a copy
// of video memory.
struct model {
    // Written in place, so overlapping copies read bytes that earlier steps have already changed,
    // as they must to match the engine.
    std::vector<uint8_t> &m;
    const blt &b;
    uint8_t code;

    void op(uint32_t o, uint8_t v) { m[o] = reference_rop(code, m[o], v); }
    void pixel(uint32_t o, uint32_t c)
    {
        // Low byte first, each combined with the destination byte it lands on.
        for (int i = 0; i < b.pw; i++)
            op(o + i, uint8_t(c >> (8 * i)));
    }
    // Colour expansion's bit: opaque writes both colours, transparent only
    // set bits (clear ones when inverted, in the background colour).
    void expanded(uint32_t o, bool bit)
    {
        bool inv = b.modeext & CIRRUS_BLTMODEEXT_COLOREXPINV;
        if (!(b.mode & transparent))
            pixel(o, bit ? fg : bg);
        else if (bit != inv)
            pixel(o, inv ? bg : fg);
    }
    uint32_t colour_of(uint32_t c) const { return b.pw == 4 ? c : c & ((1u << (8 * b.pw)) - 1); }

    // Tests the solid fill first and expansion before the plain pattern, the same precedence as
    // the engine. A fill carries the pattern and expansion bits too and would otherwise be
    // expanded from source bits.
    void run()
    {
        if (b.modeext & CIRRUS_BLTMODEEXT_SOLIDFILL)
            return fill();
        if (b.mode & expand)
            return b.mode & pattern ? mono_pattern() : colour_expand();
        if (b.mode & pattern)
            return pattern_fill();
        copy();
    }
    void fill()
    {
        // The colour repeats every pw bytes along a line and starts afresh on each line.
        for (int y = 0; y < b.height; y++)
            for (int x = 0; x < b.width; x++)
                op(b.dst + y * b.dstpitch + x, uint8_t(fg >> (8 * (x % b.pw))));
    }
    void copy()
    {
        bool back = b.mode & backward;
        int dir = back ? -1 : 1;
        for (int y = 0; y < b.height; y++) {
            // A plain copy steps by bytes and a transparent one by whole pixels, because the key
            // is compared for a pixel at once.
            for (int x = 0; x < b.width; x += (b.mode & transparent) ? b.pw : 1) {
                uint32_t d = b.dst + dir * (y * b.dstpitch + x), s = b.src + dir * (y * b.srcpitch + x);
                if (!(b.mode & transparent)) {
                    op(d, m[s]);
                    continue;
                }
                // Walking down, the address stands on a pixel's last byte. Moving back pw - 1 puts
                // d and s on its low byte, so that the key's bytes are compared in order.
                if (back)
                    d -= b.pw - 1, s -= b.pw - 1;
                uint8_t r0 = reference_rop(code, m[d], m[s]);
                uint8_t r1 = b.pw == 2 ? reference_rop(code, m[d + 1], m[s + 1]) : 0;
                // The key is compared with the result of the operation, not with the source. A
                // 16-bit pixel is left alone only when both bytes match, 0x5a and then 0x3b; at 8
                // bits just 0x5a counts.
                if (r0 != (key & 0xff) || (b.pw == 2 && r1 != key >> 8)) {
                    m[d] = r0;
                    if (b.pw == 2)
                        m[d + 1] = r1;
                }
            }
        }
    }
    void pattern_fill()
    {
        // Eight 24-bit pixels fill 24 bytes, but their rows lie 32 bytes apart.
        int row_bytes = b.pw == 3 ? 32 : 8 * b.pw;
        // At 24 bits the skip is a count of bytes up to 31; at the other widths it is a count of
        // pixels up to 7, turned into bytes here.
        int skip = b.pw == 3 ? b.skip & 0x1f : (b.skip & 7) * b.pw;
        uint32_t base = b.src & ~7u;
        for (int y = 0; y < b.height; y++) {
            // The low three bits of the source choose the first row: from 0x3006 the lines use
            // rows 6, 7, 0, 1 and so on.
            uint32_t row = base + ((b.src + y) & 7) * row_bytes;
            for (int x = skip, n = 0; x < b.width; x += b.pw, n++) {
                // The skip moves the start in the pattern as well as on the line: with 2 skipped
                // at 8 bits, the pixel at x = 2 is pattern pixel 2. After pixel 7 the pattern
                // repeats.
                int px = (skip / (b.pw == 3 ? 1 : b.pw) + n) % 8;
                uint32_t c = 0;
                for (int i = 0; i < b.pw; i++)
                    c |= uint32_t(m[row + px * b.pw + i]) << (8 * i);
                pixel(b.dst + y * b.dstpitch + x, c);
            }
        }
    }
    void colour_expand()
    {
        uint32_t byte = b.src;
        // Skipped pixels use up their bits too, so bit and x start at the same pixel.
        int k = b.skip & 7;
        for (int y = 0; y < b.height; y++) {
            int bit = k;
            for (int x = k * b.pw; x < b.width; x += b.pw, bit++) {
                // Moves to the next byte only when another pixel needs it. A 48-pixel line
                // therefore ends while still on its sixth byte, and the increment after the loop
                // leads to the seventh.
                if (bit == 8)
                    bit = 0, byte++;
                expanded(b.dst + y * b.dstpitch + x, (m[byte] >> (7 - bit)) & 1);
            }
            byte++;
        }
    }
    void mono_pattern()
    {
        int k = b.skip & 7;
        for (int y = 0; y < b.height; y++) {
            // One byte is one row of the pattern, chosen by the low bits of the source as in the
            // colour pattern.
            uint8_t bits = m[(b.src & ~7u) + ((b.src + y) & 7)];
            // Adding 7 modulo 8 counts the bit down from 7 to 0 and then back to 7, so the byte
            // repeats every eight pixels.
            for (int x = k * b.pw, bit = 7 - k; x < b.width; x += b.pw, bit = (bit + 7) % 8)
                expanded(b.dst + y * b.dstpitch + x, (bits >> bit) & 1);
        }
    }
};

// Fills the start of video memory with known bytes, programs transfers through the graphics
// registers, and compares the memory with what the model makes of the same bytes.
class cirrus_blt : public vga_fixture {
protected:
    void SetUp() override
    {
        vga_fixture::SetUp();
        create_cirrus();
        // A fixed generator gives the same varied bytes on each run, so that a failure can be
        // repeated and a misplaced byte is likely to show.
        for (uint32_t i = 0, v = 1; i < golden_bytes; i++) {
            v = v * 1103515245u + 12345u;
            s->vram_ptr[i] = uint8_t(v >> 16);
        }
        set_colours();
    }
    CirrusVGAState *c() const { return static_cast<CirrusVGAState *>(s); }

    static void set_colours()
    {
        // The lowest byte of each colour goes to register 0x01 or 0x00, which the engine reads as
        // a shadow; the rest go to the odd or even registers from 0x10.
        gfx(0x01, fg & 0xff), gfx(0x11, (fg >> 8) & 0xff);
        gfx(0x13, (fg >> 16) & 0xff), gfx(0x15, fg >> 24);
        gfx(0x00, bg & 0xff), gfx(0x10, (bg >> 8) & 0xff);
        gfx(0x12, (bg >> 16) & 0xff), gfx(0x14, bg >> 24);
        gfx(0x34, key & 0xff), gfx(0x35, key >> 8);
    }
    static void program(const blt &b, uint8_t code)
    {
        // Sizes are stored less one, so a width of 48 is written as 47.
        gfx(0x20, (b.width - 1) & 0xff), gfx(0x21, (b.width - 1) >> 8);
        gfx(0x22, (b.height - 1) & 0xff), gfx(0x23, (b.height - 1) >> 8);
        gfx(0x24, b.dstpitch & 0xff), gfx(0x25, b.dstpitch >> 8);
        gfx(0x26, b.srcpitch & 0xff), gfx(0x27, b.srcpitch >> 8);
        gfx(0x28, b.dst & 0xff), gfx(0x29, (b.dst >> 8) & 0xff), gfx(0x2a, b.dst >> 16);
        gfx(0x2c, b.src & 0xff), gfx(0x2d, (b.src >> 8) & 0xff), gfx(0x2e, b.src >> 16);
        gfx(0x2f, b.skip);
        gfx(0x30, b.mode | (b.pw - 1) << 4);
        gfx(0x32, code);
        gfx(0x33, b.modeext);
    }
    static void start(const blt &b, uint8_t code)
    {
        program(b, code);
        // Must be last: setting the start bit runs the transfer from the registers as they stand.
        gfx(0x31, CIRRUS_BLT_START);
    }
    std::vector<uint8_t> golden() const { return {s->vram_ptr, s->vram_ptr + golden_bytes}; }
    // Works on a copy of the current memory, so it has to be called before the transfer is
    // started.
    std::vector<uint8_t> expected(const blt &b, uint8_t code) const
    {
        std::vector<uint8_t> m = golden();
        model{m, b, code}.run();
        return m;
    }
    // Every operation code on the transfer: the engine's bytes against the
    // model's, then the engine idle.
    void expect_every_code(const blt &b, const char *what)
    {
        // Kept so that each operation begins from the same bytes; otherwise it would work on the
        // result of the one before.
        std::vector<uint8_t> start_bytes = golden();
        for (uint8_t code : codes) {
            memcpy(s->vram_ptr, start_bytes.data(), golden_bytes);
            std::vector<uint8_t> want = expected(b, code);
            start(b, code);
            ASSERT_TRUE(golden() == want) << what << " pw " << b.pw << " code " << int(code);
            // Reads the busy bit after the write to 0x31 has returned: transfers inside video
            // memory finish within that write.
            ASSERT_EQ(s->gr[0x31] & CIRRUS_BLT_BUSY, 0) << what;
        }
    }

    // Covers the source and destination rectangles of the tests that compare against the model. A
    // write beyond it would go unnoticed by those comparisons.
    static constexpr uint32_t golden_bytes = 0x10000;
};

TEST_F(cirrus_blt, fills_at_every_width_and_operation)
{
    // A line of 48 bytes holds a whole number of pixels at 1, 2, 3 and 4 bytes each.
    for (int pw = 1; pw <= 4; pw++)
        expect_every_code({fill_mode, pw, 48, 5, 64, 0, 0x1010, 0, CIRRUS_BLTMODEEXT_SOLIDFILL}, "fill");
}

TEST_F(cirrus_blt, copies_in_both_directions_and_overlapping)
{
    // Backward addresses are the last byte of the rectangle: 4 * 64 + 47 is byte 47 of the fifth
    // line. The scrolls and the 3-byte moves overlap, so their result depends on the order in
    // which bytes are copied. With a pitch of 30 and a width of 40, neighbouring lines share 10
    // bytes.
    const std::pair<blt, const char *> rows[] = {
        {{0, 1, 48, 5, 64, 64, 0x1010, 0x3020}, "forward"},
        {{backward, 1, 48, 5, 64, 64, 0x1010 + 4 * 64 + 47, 0x3020 + 4 * 64 + 47}, "backward"},
        {{0, 1, 48, 5, 64, 64, 0x1010, 0x1010 + 64}, "scroll up"},
        {{backward, 1, 48, 5, 64, 64, 0x1010 + 5 * 64 + 47, 0x1010 + 4 * 64 + 47}, "scroll down"},
        {{0, 1, 48, 5, 64, 64, 0x1013, 0x1010}, "3 bytes right"},
        {{backward, 1, 48, 5, 64, 64, 0x1010 + 4 * 64 + 44, 0x1010 + 4 * 64 + 47}, "3 bytes left"},
        {{backward, 1, 40, 2, 30, 30, 0x2000 + 30 + 39, 0x3000 + 30 + 39}, "rows overlapping"},
    };
    for (const auto &[b, what] : rows)
        expect_every_code(b, what);
}

TEST_F(cirrus_blt, transparent_copies_at_8_and_16_bits)
{
    // Sources that hit the key: every other pixel of the source is the key.
    for (uint32_t i = 0; i < 64 * 5; i += 4)
        s->vram_ptr[0x3020 + i] = key & 0xff, s->vram_ptr[0x3021 + i] = key >> 8;
    for (int pw = 1; pw <= 2; pw++) {
        // The same keyed source serves both widths: at 16 bits the whole pixel matches, at 8 bits
        // just its low byte does. Under other operations the match falls elsewhere, since the
        // result is what is compared.
        expect_every_code({transparent, pw, 48, 5, 64, 64, 0x1010, 0x3020}, "forward");
        expect_every_code({transparent | backward, pw, 48, 5, 64, 64, 0x1010 + 4 * 64 + 47,
                           0x3020 + 4 * 64 + 47},
                          "backward");
    }
}

TEST_F(cirrus_blt, pattern_fills_at_every_width)
{
    // Ten lines are more than the pattern's eight rows, so the wrap from the last row to the first
    // is covered.
    for (int pw = 1; pw <= 4; pw++) {
        expect_every_code({pattern, pw, 48, 10, 64, 0, 0x1010, 0x3000}, "pattern");
        expect_every_code({pattern, pw, 48, 10, 64, 0, 0x1010, 0x3006, 0, 2}, "pattern, row 6, skip 2");
    }
}

TEST_F(cirrus_blt, colour_expansion_opaque_transparent_and_inverted)
{
    // The source pitch is 0 throughout because expansion reads its bits as one packed run: 48
    // pixels take 6 bytes and the next line follows directly.
    const std::pair<blt, const char *> kinds[] = {
        {{expand, 1, 48, 5, 64, 0, 0x1010, 0x3000}, "opaque"},
        {{expand, 1, 48, 5, 64, 0, 0x1010, 0x3000, 0, 3}, "opaque, skip 3"},
        {{expand | transparent, 1, 48, 5, 64, 0, 0x1010, 0x3000}, "transparent"},
        {{expand | transparent, 1, 48, 5, 64, 0, 0x1010, 0x3000, CIRRUS_BLTMODEEXT_COLOREXPINV, 3},
         "inverted, skip 3"},
        {{expand | pattern, 1, 48, 10, 64, 0, 0x1010, 0x3006}, "mono pattern from row 6"},
        {{expand | pattern | transparent, 1, 48, 10, 64, 0, 0x1010, 0x3000, 0, 3},
         "transparent mono pattern, skip 3"},
    };
    for (const auto &[kind, what] : kinds) {
        for (int pw = 1; pw <= 4; pw++) {
            // The transparent 24-bit skip counts bytes: keep it 0 there.
            blt b = kind;
            b.pw = pw;
            if (pw == 3 && (b.mode & transparent))
                b.skip = 0;
            expect_every_code(b, what);
        }
    }
}

TEST_F(cirrus_blt, colour_expansion_skip_starts_at_pixel_3_with_bit_0x10)
{
    // Cleared memory makes a single drawn pixel stand out and shows that clear bits write nothing.
    std::vector<uint8_t> zero(16, 0);
    memcpy(s->vram_ptr + 0x1000, zero.data(), 16);
    // The top bit belongs to pixel 0, so 0x10, which is bit 4, belongs to pixel 3, the first one
    // after a skip of 3.
    s->vram_ptr[0x3000] = 0x10;  // only the first bit used
    start({expand | transparent, 1, 8, 1, 64, 0, 0x1000, 0x3000, 0, 3}, 0x0d);
    std::vector<uint8_t> want(16, 0);
    want[3] = fg & 0xff;
    EXPECT_EQ(std::vector<uint8_t>(s->vram_ptr + 0x1000, s->vram_ptr + 0x1010), want);
}

TEST_F(cirrus_blt, refused_transfers_change_nothing)
{
    struct row {
        blt b;
        const char *what;
    };
    // The rows fail at different stages. The fill spans 2048 * 8191 bytes and fails the size test,
    // as does the backward copy, whose end wraps below 0. The two with a system destination are
    // turned away before any test of size. The last passes the engine's own checks, which never
    // compare pitch with width, so it relies on the member.
    const row rows[] = {
        {{fill_mode, 2, 2048, 2048, 8191, 0, 0x1fff00, 0, CIRRUS_BLTMODEEXT_SOLIDFILL},
         "fill past video memory"},
        {{backward, 1, 48, 2, 64, 64, 0, 0x3000}, "backward below offset 0"},
        {{from_system | CIRRUS_BLTMODE_MEMSYSDEST, 1, 48, 2, 64, 64, 0x1000, 0}, "both in system memory"},
        {{CIRRUS_BLTMODE_MEMSYSDEST, 1, 48, 2, 64, 64, 0x1000, 0x3000}, "video to system"},
        {{0, 1, 40, 2, 30, 30, 0x2000, 0x3000}, "forward with pitch below width"},
    };
    // All of video memory is compared here, not just the golden part, since a refused rectangle
    // may point anywhere in it.
    std::vector<uint8_t> before(s->vram_ptr, s->vram_ptr + s->vram_size);
    for (const row &r : rows) {
        start(r.b, 0x0d);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), s->vram_ptr)) << r.what;
        // Zero means that the start bit has been cleared along with busy, so the guest can start
        // again.
        EXPECT_EQ(s->gr[0x31], 0) << r.what;
        EXPECT_FALSE(cirrus_bitblt_collecting(c())) << r.what;
    }
}

TEST_F(cirrus_blt, transparent_copy_at_24_bits_says_so_and_does_nothing)
{
    std::vector<uint8_t> before = golden();
    // Capturing has to begin before the start, because the message is printed while the registers
    // are being decoded into a member.
    testing::internal::CaptureStdout();
    start({transparent, 3, 48, 5, 64, 64, 0x1010, 0x3020}, 0x0d);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "src transparent without colorexpand must be 8bpp or 16bpp\n");
    EXPECT_EQ(golden(), before);
    EXPECT_EQ(s->gr[0x31], 0);
}

TEST_F(cirrus_blt, gr2a_starts_only_with_autostart)
{
    blt b{fill_mode, 1, 16, 1, 64, 0, 0x1000, 0, CIRRUS_BLTMODEEXT_SOLIDFILL};
    // Operation 0x0e writes 0xff whatever the colour, so a single byte tells whether the fill has
    // run. Programming includes a write to 0x2a, which must not start anything yet.
    program(b, 0x0e);
    gfx(0x2a, 0x00);
    EXPECT_NE(s->vram_ptr[0x1000], 0xff);
    // Arms the engine without the start bit; the next write to 0x2a, the top byte of the
    // destination, then sets it off.
    gfx(0x31, CIRRUS_BLT_AUTOSTART);
    gfx(0x2a, 0x00);
    EXPECT_EQ(s->vram_ptr[0x1000], 0xff);
    EXPECT_EQ(s->vram_ptr[0x100f], 0xff);
    EXPECT_EQ(s->gr[0x2a], 0x00);
}

TEST_F(cirrus_blt, copy_wrapping_at_the_end_of_adapter_memory)
{
    s->vram_ptr[0x200000] = 0x5a;  // video memory past the adapter's
    // Ten bytes fit between 0x1ffff6 and 0x200000, and the other 30 continue at offset 0. The
    // marker at 0x200000 would be overwritten if the copy ran straight on.
    start({0, 1, 40, 1, 64, 64, 0x1ffff6, 0x3000}, 0x0d);
    EXPECT_EQ(memcmp(s->vram_ptr + 0x1ffff6, golden().data() + 0x3000, 10), 0);
    EXPECT_EQ(memcmp(s->vram_ptr, s->vram_ptr + 0x300a, 30), 0);
    EXPECT_EQ(s->vram_ptr[0x200000], 0x5a);
}

TEST_F(cirrus_blt, written_pages_are_marked_for_the_refresh)
{
    struct row {
        blt b;
        std::vector<int> pages;
    };
    const row rows[] = {
        {{fill_mode, 1, 16, 2, 0x1000, 0, 0x2ff8, 0, CIRRUS_BLTMODEEXT_SOLIDFILL}, {2, 3, 4}},
        {{backward, 1, 20, 1, 64, 64, 0x200a, 0x8100}, {1, 2}},  // lies below its address
        {{fill_mode | backward, 1, 16, 1, 64, 0, 0x3000, 0, CIRRUS_BLTMODEEXT_SOLIDFILL}, {3}},
    };
    for (const row &r : rows) {
        // Cleared before each transfer, so that marks from the setup or the row before are not
        // counted.
        std::fill(dirty.begin(), dirty.end(), 0);
        start(r.b, 0x0d);
        std::vector<int> marked;
        for (int page = 0; page < 16; page++)
            if (dirty[size_t(page)])
                marked.push_back(page);
        EXPECT_EQ(marked, r.pages);
    }
}

TEST_F(cirrus_blt, members_ignore_pointers_outside_their_areas)
{
    std::vector<uint8_t> outside(64, 0x11);
    // Calls the members directly, past the engine's checks, with a pointer to memory that is
    // neither video memory nor the source buffer: first as destination of a copy, then of a fill.
    cirrus_fwd_rop[rop_to_index[0x0d]][0](c(), outside.data(), s->vram_ptr, 64, 64, 64, 1);
    cirrus_fill[rop_to_index[0x0e]][0](c(), outside.data(), 64, 64, 1);
    EXPECT_EQ(outside, std::vector<uint8_t>(64, 0x11));
    // A backward member on the source buffer wraps inside the buffer.
    std::vector<uint8_t> before = golden();
    cirrus_bkwd_rop[rop_to_index[0x0d]][0](c(), s->vram_ptr + 0x1000, c()->cirrus_bltbuf, -64, 0, 64, 1);
    EXPECT_EQ(s->vram_ptr[0x1000], c()->cirrus_bltbuf[0]);
    // The second byte of a backward run from the buffer's first byte comes from its last one.
    EXPECT_EQ(s->vram_ptr[0x0fff], c()->cirrus_bltbuf[CIRRUS_BLTBUFSIZE - 1]);
}

class cirrus_system_blt : public cirrus_blt {
protected:
    void SetUp() override
    {
        cirrus_blt::SetUp();
        seq(7, 0x01);
        gfx(0x09, 0x00);  // bank 0 open for the source bytes
    }
    // Writes to one address throughout, because the engine takes the bytes in the order they
    // arrive.
    static void send(std::initializer_list<uint32_t> bytes)
    {
        for (uint32_t b : bytes)
            poke(0xa0000, b);
    }
};

TEST_F(cirrus_system_blt, lines_are_whole_32_bit_words_and_extra_bytes_carry_over)
{
    start({from_system, 1, 10, 2, 64, 0, 0x1000, 0}, 0x0d);
    EXPECT_TRUE(cirrus_bitblt_collecting(c()));
    // Ten bytes a line are sent as 12, and two lines make 24.
    EXPECT_EQ(c()->cirrus_srccounter, 24u);
    send({1, 2, 3, 4, 5, 6, 7, 8});
    poke(0xa0000, 0x0c0b0a09, 4);   // the line's last bytes and its padding
    // The first line was completed by the write before, at 8 + 4 bytes, so these four already
    // count towards the second.
    poke(0xa0000, 0x14131211, 4);   // the next line
    EXPECT_EQ(s->vram_ptr[0x1009], 10);
    // The eleventh byte was padding and must not reach the screen memory.
    EXPECT_NE(s->vram_ptr[0x100a], 11);
    EXPECT_EQ(s->gr[0x31] & CIRRUS_BLT_BUSY, CIRRUS_BLT_BUSY);
    // Eight more bytes complete the second line at 12. Its tenth byte is 0x1a, and the last two
    // are padding.
    send({0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c});
    EXPECT_EQ(s->vram_ptr[0x1040], 0x11);
    EXPECT_EQ(s->vram_ptr[0x1049], 0x1a);
    EXPECT_EQ(s->gr[0x31], 0);
    EXPECT_FALSE(cirrus_bitblt_collecting(c()));
    poke(0xa0000, 0x77);  // the window is memory again
    EXPECT_EQ(s->vram_ptr[0], 0x77);
}

TEST_F(cirrus_system_blt, colour_expansion_of_32_bit_granularity)
{
    // 40 pixels a line: 5 bytes of bits, padded to 8.
    start({expand | from_system, 1, 40, 2, 64, 0, 0x1000, 0, CIRRUS_BLTMODEEXT_SOURCEDWORDGRANULARITY}, 0x0d);
    EXPECT_EQ(c()->cirrus_blt_srcpitch, 8);
    // In the first line the bits of pixels 0 and 39 are set, in the second that of pixel 32. The
    // bytes 0xee are padding, so they must neither be drawn nor taken for the start of the next
    // line.
    send({0x80, 0, 0, 0, 0x01, 0xee, 0xee, 0xee, 0x00, 0, 0, 0, 0x80, 0xee, 0xee, 0xee});
    EXPECT_EQ(s->vram_ptr[0x1000], fg & 0xff);
    EXPECT_EQ(s->vram_ptr[0x1001], bg & 0xff);
    EXPECT_EQ(s->vram_ptr[0x1027], fg & 0xff);
    EXPECT_EQ(s->vram_ptr[0x1040], bg & 0xff);
    EXPECT_EQ(s->vram_ptr[0x1060], fg & 0xff);
    EXPECT_EQ(s->gr[0x31], 0);
}

TEST_F(cirrus_system_blt, engine_reset_abandons_a_collecting_transfer)
{
    start({from_system, 1, 10, 2, 64, 0, 0x1000, 0}, 0x0d);
    send({1, 2, 3});
    // Three bytes are waiting in the buffer at this point. The reset has to discard them and give
    // the window back to video memory, which the write of 0x42 then confirms.
    gfx(0x31, CIRRUS_BLT_RESET);
    gfx(0x31, 0);
    EXPECT_FALSE(cirrus_bitblt_collecting(c()));
    EXPECT_EQ(s->gr[0x31], 0);
    send({0x42});
    EXPECT_EQ(s->vram_ptr[0], 0x42);
}

class cirrus_screen_copy : public cirrus_blt {
protected:
    void SetUp() override
    {
        cirrus_blt::SetUp();
        // The hooks are plain function pointers, so the lambdas cannot capture; what they record
        // therefore lives in static members, which are cleared for each test.
        ds.dpy_copy = [](DisplayState *, int sx, int sy, int dx, int dy, int w, int h) {
            copies.push_back({sx, sy, dx, dy, w, h});
        };
        ds.hw_update = [](void *) { refreshes++; };
        copies.clear();
        refreshes = 0;
    }
    // 640x480 at 8 bits per pixel, drawn from offset 0.
    static void mode_640x480x8()
    {
        seq(7, 0x01);
        // Comes first because bit 7 of this register write-protects registers 0x00 to 0x07, two of
        // which are set below.
        crt(0x11, 0x00);
        // One less than the 80 characters of 8 pixels that make 640.
        crt(0x01, 79);
        // The last line is 479, or 0x1df: the low byte goes here and its ninth bit into register
        // 0x07.
        crt(0x12, 0xdf);
        crt(0x07, 0x02);
    }
    struct copy {
        int sx, sy, dx, dy, w, h;
        bool operator==(const copy &) const = default;
    };
    static inline std::vector<copy> copies;
    static inline int refreshes;
};

TEST_F(cirrus_screen_copy, a_visible_source_copy_goes_to_the_front_end)
{
    mode_640x480x8();
    blt b{0, 1, 32, 4, 640, 640, 10 * 640 + 16, 2 * 640 + 8};
    std::vector<uint8_t> want = expected(b, 0x0d);
    start(b, 0x0d);
    EXPECT_EQ(copies, (std::vector<copy>{{8, 2, 16, 10, 32, 4}}));
    // The pending display changes are flushed once, and before the front end is asked to move
    // pixels.
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(golden() == want);
    // Backward: the corners become the upper left.
    b = {backward, 1, 32, 4, 640, 640, 13 * 640 + 47, 5 * 640 + 39};
    want = expected(b, 0x0d);
    start(b, 0x0d);
    EXPECT_EQ(copies.back(), (copy{8, 2, 16, 10, 32, 4}));
    EXPECT_TRUE(golden() == want);
}

TEST_F(cirrus_screen_copy, other_operations_and_modes_without_depth_only_copy)
{
    mode_640x480x8();
    // The same visible rectangle as in the test above, so the operation alone decides that the
    // front end is not called.
    blt b{0, 1, 32, 4, 640, 640, 10 * 640 + 16, 2 * 640 + 8};
    std::vector<uint8_t> want = expected(b, 0x59);
    start(b, 0x59);
    EXPECT_TRUE(golden() == want);
    // The depth then reads as 0 and the line length with it, so no coordinates are worked out, yet
    // the bytes must still be copied.
    seq(7, 0x00);  // no extended depth: nothing to place on the screen
    want = expected(b, 0x0d);
    start(b, 0x0d);
    EXPECT_TRUE(golden() == want);
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(refreshes, 0);
}

}  // namespace
}  // namespace vga_test
