// Screens rendered from guest writes and compared with reference surfaces
// (a checksum of every pixel plus exact pixels that show what it means),
// and the redraw of only what changed.
#include "dm/hw/display/vga_fixture.h"

#include "dm/ui/console.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vga_test {
namespace {

struct reg {
    uint16_t port;  // 0x3c4 sequencer, 0x3ce graphics, 0x3d4 CRTC, 0x3c0 attribute, 0x3c2 misc
    uint8_t index;
    uint8_t value;
};

class vga_screen : public vga_fixture {
protected:
    void load(const std::vector<reg> &regs)
    {
        for (const reg &r : regs) {
            switch (r.port) {
            case 0x3c0:
                attr(r.index, r.value);
                break;
            case 0x3c2:
                out(0x3c2, r.value);
                break;
            default:
                out(r.port, r.index);
                out(r.port + 1u, r.value);
                break;
            }
        }
    }

    // A glyph of the font in plane 2, as a BIOS loads it.
    void load_glyph(int ch, const std::vector<uint8_t> &rows)
    {
        load({{0x3c4, 2, 0x04}, {0x3c4, 4, 0x06}, {0x3ce, 5, 0x00}, {0x3ce, 6, 0x04}});
        for (size_t i = 0; i < rows.size(); i++)
            poke(0xa0000 + uint32_t(ch) * 32 + i, rows[i]);
        load({{0x3c4, 2, 0x03}, {0x3c4, 4, 0x02}, {0x3ce, 5, 0x10}, {0x3ce, 6, 0x0e}});
    }

    void put_cell(int col, int row, uint8_t ch, uint8_t attribute)
    {
        poke(0xb8000 + uint32_t(row * 80 + col) * 2, ch | attribute << 8, 2);
    }

    void cursor_at(int cell)
    {
        crt(0x0e, cell >> 8);
        crt(0x0f, cell & 0xff);
    }

    void text_screen()
    {
        create();
        text_screen_contents();
    }

    void text_screen_contents()
    {
        static const std::vector<uint8_t> letter_a = {0x00, 0x18, 0x3c, 0x66, 0x66, 0x7e,
                                                      0x66, 0x66, 0x66, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00};
        static const std::vector<uint8_t> block = std::vector<uint8_t>(16, 0xf1);
        load_glyph('A', letter_a);
        load_glyph(0xdb, block);
        put_cell(0, 0, 'A', 0x1e);   // yellow on blue
        put_cell(1, 0, 0xdb, 0x07);  // line graphics: ninth column repeated
        put_cell(2, 0, 'A', 0x9f);   // blink bit: bright background, no blinking
        put_cell(79, 24, 'A', 0x4f);
        put_cell(5, 1, ' ', 0x07);
        cursor_at(80 + 5);
        crt(0x0a, 14);
        crt(0x0b, 15);
    }

    // The bright-white and blue of the default palette at depth 32.
    static constexpr uint32_t white = 0xffffff, blue = 0x0000a8, black = 0;
};

TEST_F(vga_screen, text_80x25_with_attributes_cursor_and_blink)
{
    text_screen();
    refresh();
    ASSERT_EQ(ds.width, 720);
    ASSERT_EQ(ds.height, 400);
    EXPECT_EQ(pixel(3, 1), 0xffff57u);  // 'A' row 1: yellow foreground
    EXPECT_EQ(pixel(0, 1), blue);       // background
    EXPECT_EQ(pixel(9 + 7, 0), 0xa8a8a8u);
    EXPECT_EQ(pixel(9 + 8, 0), 0xa8a8a8u);  // the ninth column repeats the eighth
    EXPECT_EQ(pixel(9 + 5, 0), black);
    EXPECT_EQ(pixel(18 + 0, 0), 0x5757ffu);  // attribute bit 7: bright blue background
    EXPECT_EQ(pixel(5 * 9 + 4, 16 + 14), 0xa8a8a8u);  // cursor lines 14 and 15
    EXPECT_EQ(pixel(5 * 9 + 4, 16 + 13), black);
    EXPECT_EQ(checksum(), 0x9543325dccbddc83ull) << std::hex << checksum();
    // One update per row of text.
    EXPECT_EQ(updates.size(), 25u);
    EXPECT_EQ(updates[0], (rect{0, 0, 720, 16}));
}

struct depth_case {
    int depth, bgr;
    uint32_t yellow;
};

TEST_F(vga_screen, text_glyphs_at_every_surface_depth)
{
    const depth_case cases[] = {{8, 0, 0xfd}, {15, 0, 0x7fea}, {16, 0, 0xffea}, {32, 1, 0x57ffff}};
    for (const depth_case &c : cases) {
        harness::clear_ports();
        create(c.depth, c.bgr);
        text_screen_contents();
        refresh();
        EXPECT_EQ(pixel(3, 1), c.yellow) << c.depth;
        EXPECT_EQ(pixel(2, 1), pixel(0, 1)) << c.depth;  // background either side
        EXPECT_EQ(pixel(9 + 8, 0), pixel(9 + 7, 0)) << c.depth;
    }
}

// Cells 8 pixels wide (clocking mode bit 0) and 16 wide (bit 3, every
// glyph pixel doubled), at each pixel size: every pixel of a glyph row
// follows its font bit, with no ninth column.
TEST_F(vga_screen, text_cells_8_and_16_pixels_wide)
{
    const depth_case depths[] = {{8, 0, 0xfd}, {16, 0, 0xffea}, {32, 0, 0xffff57}};
    for (const depth_case &c : depths) {
        for (int clocking : {0x01, 0x09}) {
            harness::clear_ports();
            create(c.depth, c.bgr);
            text_screen_contents();
            seq(1, clocking);
            refresh();
            int cw = clocking == 0x09 ? 16 : 8, scale = cw / 8;
            ASSERT_EQ(ds.width, 80 * cw) << c.depth;
            // 'A' row 1 is 0x18, yellow on blue.
            uint32_t fg = pixel(3 * scale, 1), bg = pixel(0, 1);
            EXPECT_EQ(fg, c.yellow) << c.depth << "/" << cw;
            for (int x = 0; x < cw; x++)
                EXPECT_EQ(pixel(x, 1), (0x18 >> (7 - x / scale)) & 1 ? fg : bg)
                    << c.depth << "/" << cw << " x " << x;
            // The next cell starts at once: its block glyph row is 0xf1.
            fg = pixel(cw, 0);
            for (int x = 0; x < cw; x++)
                EXPECT_EQ(pixel(cw + x, 0) == fg, ((0xf1 >> (7 - x / scale)) & 1) != 0)
                    << c.depth << "/" << cw << " x " << x;
        }
    }
}

TEST_F(vga_screen, text_palette_change_redraws_in_the_new_colours)
{
    text_screen();
    refresh();
    ASSERT_EQ(pixel(0, 1), blue);
    out(0x3c8, s->ar[1]);  // the colour that attribute value 1 selects
    for (int v : {63, 0, 0})
        out(0x3c9, uint32_t(v));
    refresh();
    EXPECT_EQ(updates.size(), 25u);
    EXPECT_EQ(pixel(0, 1), 0xff0000u);
    EXPECT_EQ(pixel(3, 1), 0xffff57u);  // the foreground stays
}

TEST_F(vga_screen, text_cursor_move_redraws_exactly_two_cells)
{
    text_screen();
    refresh();
    cursor_at(3);
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{27, 0, 9, 16}, {45, 16, 9, 16}}));
    refresh();
    EXPECT_TRUE(updates.empty());
}

TEST_F(vga_screen, text_font_write_redraws_every_cell)
{
    text_screen();
    refresh();
    load_glyph('B', {0xff});
    refresh();
    EXPECT_EQ(updates.size(), 25u);
    EXPECT_EQ(updates[24], (rect{0, 384, 720, 16}));
}

TEST_F(vga_screen, text_rows_from_cr6_and_oversized_frames_skipped)
{
    create();
    crt(0x11, 0x00);
    crt(0x06, 100);
    crt(0x09, 0x07);  // 8-line cells
    refresh();
    EXPECT_EQ(ds.height, 800);
    crt(0x01, 0xff);  // 256 columns x 100 rows > 16000 cells
    refresh();
    EXPECT_EQ(ds.height, 800);
    EXPECT_TRUE(updates.empty());
}

TEST_F(vga_screen, blanking_through_the_attribute_index)
{
    text_screen();
    refresh();
    in(0x3da);
    out(0x3c0, 0x00);
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 720, 400}}));
    EXPECT_EQ(pixel(3, 1), black);
    in(0x3da);
    out(0x3c0, 0x20);
    refresh();
    EXPECT_EQ(updates.size(), 25u);
    EXPECT_EQ(pixel(3, 1), 0xffff57u);
}

// 640x480, 16 colours, planar.
const std::vector<reg> mode_12h = {
    {0x3c2, 0, 0xe3},    {0x3c4, 1, 0x01},    {0x3c4, 2, 0x0f},    {0x3c4, 4, 0x06},
    {0x3d4, 0x11, 0x0c}, {0x3d4, 0x01, 0x4f}, {0x3d4, 0x06, 0x0b}, {0x3d4, 0x07, 0x3e},
    {0x3d4, 0x09, 0x40}, {0x3d4, 0x12, 0xdf}, {0x3d4, 0x13, 0x28}, {0x3d4, 0x17, 0xe3},
    {0x3d4, 0x18, 0xff}, {0x3d4, 0x0c, 0x00}, {0x3d4, 0x0d, 0x00}, {0x3ce, 5, 0x00},
    {0x3ce, 6, 0x05},    {0x3ce, 8, 0xff},    {0x3c0, 0x10, 0x01}, {0x3c0, 0x12, 0x0f},
};

// 320x200, 256 colours, chain-4, lines doubled.
const std::vector<reg> mode_13h = {
    {0x3c2, 0, 0x63},    {0x3c4, 1, 0x01},    {0x3c4, 2, 0x0f},    {0x3c4, 4, 0x0e},
    {0x3d4, 0x11, 0x0e}, {0x3d4, 0x01, 0x4f}, {0x3d4, 0x06, 0xbf}, {0x3d4, 0x07, 0x1f},
    {0x3d4, 0x09, 0x41}, {0x3d4, 0x12, 0x8f}, {0x3d4, 0x13, 0x28}, {0x3d4, 0x17, 0xa3},
    {0x3d4, 0x18, 0xff}, {0x3d4, 0x0c, 0x00}, {0x3d4, 0x0d, 0x00}, {0x3ce, 5, 0x40},
    {0x3ce, 6, 0x05},    {0x3c0, 0x10, 0x41}, {0x3c0, 0x12, 0x0f},
};

TEST_F(vga_screen, planar_16_colours)
{
    create();
    load(mode_12h);
    gfx(5, 0x02);  // write mode 2: a colour per write
    for (int y = 0; y < 480; y += 7)
        for (int x = 0; x < 80; x += 3)
            poke(0xa0000 + uint32_t(y) * 80 + x, uint32_t((x + y) & 0x0f));
    gfx(8, 0x81);  // two single pixels
    peek(0xa0000 + 479 * 80 + 79);
    poke(0xa0000 + 479 * 80 + 79, 0x0c);
    refresh();
    ASSERT_EQ(ds.width, 640);
    ASSERT_EQ(ds.height, 480);
    EXPECT_EQ(pixel(0, 0), black);
    EXPECT_EQ(pixel(3 * 8, 0), 0x00a8a8u);          // colour 3 across 8 pixels
    EXPECT_EQ(pixel(3 * 8 + 7, 0), 0x00a8a8u);
    EXPECT_EQ(pixel(632, 479), 0xff5757u);          // colour 12, bit 7 of the mask
    EXPECT_EQ(pixel(633, 479), pixel(634, 478));
    EXPECT_EQ(pixel(639, 479), 0xff5757u);
    EXPECT_EQ(checksum(), 0xf2f2158afc5a79a3ull) << std::hex << checksum();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 640, 480}}));
}

TEST_F(vga_screen, planar_16_colours_doubled_is_twice_as_wide)
{
    create();
    load(mode_12h);
    seq(1, 0x09);
    refresh();
    EXPECT_EQ(ds.width, 1280);
}

TEST_F(vga_screen, mode_13h_256_colours)
{
    create();
    load(mode_13h);
    out(0x3c8, 200);
    for (int v : {63, 0, 0, 0, 63, 32})
        out(0x3c9, uint32_t(v));
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x += 4)
            poke(0xa0000 + uint32_t(y) * 320 + x, uint32_t((x / 4 + y) & 0xff) * 0x01010101u, 4);
    poke(0xa0000 + 10 * 320 + 20, 200);
    poke(0xa0000 + 10 * 320 + 21, 201);
    refresh();
    ASSERT_EQ(ds.width, 640);
    ASSERT_EQ(ds.height, 400);
    EXPECT_EQ(pixel(40, 20), 0xff0000u);  // each pixel doubled in both directions
    EXPECT_EQ(pixel(41, 21), 0xff0000u);
    EXPECT_EQ(pixel(42, 20), 0x00ff80u);
    EXPECT_EQ(checksum(), 0xf1fea3d0c65279c3ull) << std::hex << checksum();
}

class vbe_screen : public vga_screen {
protected:
    void mode(int w, int h, int bpp)
    {
        vbe(VBE_DISPI_INDEX_XRES, w);
        vbe(VBE_DISPI_INDEX_YRES, h);
        vbe(VBE_DISPI_INDEX_BPP, bpp);
        vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    }
    // A pixel written through the banked window.
    void put(uint32_t byte, uint32_t v, int size)
    {
        vbe(VBE_DISPI_INDEX_BANK, int(byte >> 16));
        poke(0xa0000 + (byte & 0xffff), v, size);
    }
    void gradient(int w, int h, int bytes)
    {
        for (int y = 0; y < h; y += 5)
            for (int x = 0; x < w; x += 3)
                put(uint32_t((y * w + x) * bytes), uint32_t(x * 0x10203 + y * 0x30201), bytes);
    }
};

struct vbe_case {
    int depth;  // surface depth
    int bgr;
    int bpp;    // guest mode
    uint32_t pixel_at_3_0;
    uint64_t sum;
};

TEST_F(vbe_screen, linear_modes_at_every_surface_depth)
{
    const vbe_case cases[] = {
        {32, 0, 32, 0x030609, 0x1db3eb6a83d114a3}, {32, 1, 32, 0x090603, 0x980f32c389d5b22b},
        {16, 0, 16, 0x0609, 0x6b1a7488c71c76d5},   {15, 0, 15, 0x0609, 0x6b1a7488c71c76d5},
        {8, 0, 24, 0x00, 0xd7a9b8b986af6713},      {32, 0, 24, 0x030609, 0x1db3eb6a83d114a3},
        {16, 0, 32, 0x0021, 0x031ff4fc4c2f244a},   {32, 0, 8, 0x5757ff, 0x22847f39252f14a0},
    };
    for (const vbe_case &c : cases) {
        harness::clear_ports();  // one adapter at a time on the ports
        create(c.depth, c.bgr);
        mode(64, 48, c.bpp);
        gradient(64, 48, (c.bpp + 7) / 8);
        refresh();
        ASSERT_EQ(ds.width, 64);
        EXPECT_EQ(pixel(3, 0), c.pixel_at_3_0) << c.depth << "/" << c.bpp;
        EXPECT_EQ(checksum(), c.sum) << c.depth << "/" << c.bpp << " " << std::hex << checksum();
    }
}

TEST_F(vbe_screen, dirty_tracking_redraws_only_written_lines)
{
    create();
    mode(640, 480, 32);
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 640, 480}}));
    refresh();
    EXPECT_TRUE(updates.empty());  // nothing written: nothing reported
    put(100 * 2560, 0xffffff, 4);  // line 100 shares its page with line 99
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 99, 640, 2}}));
    EXPECT_EQ(pixel(0, 100), 0xffffffu);
    // Lines invalidated by the adapter are redrawn though their pages are clean.
    vga_invalidate_scanlines(s, 470, 3000);
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 470, 640, 10}}));
}

TEST_F(vbe_screen, invalidating_scanlines_stops_at_2048)
{
    create();
    vga_invalidate_scanlines(s, 2040, 3000);
    EXPECT_EQ(s->invalidated_y_table[63], 0xff000000u);
    vga_invalidate_scanlines(s, 2048, 3000);
    EXPECT_EQ(s->invalidated_y_table[62], 0u);
}

TEST_F(vbe_screen, display_past_video_memory_shows_black)
{
    create();
    mode(640, 480, 32);
    vbe(VBE_DISPI_INDEX_Y_OFFSET, 0xffff);  // far beyond 8 MB
    refresh();
    EXPECT_EQ(pixel(0, 0), black);
    EXPECT_EQ(pixel(639, 479), black);
}

TEST_F(vbe_screen, a_mode_larger_than_the_surface_is_refused)
{
    create();
    ds.dpy_resize = [](DisplayState *, int, int) {};  // a front end that keeps its size
    pixels.assign(64 * 4 * 48, 0);
    ds.data = pixels.data();
    ds.width = 64;
    ds.height = 48;
    ds.linesize = 64 * 4;
    mode(1024, 768, 32);
    testing::internal::CaptureStderr();
    refresh();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
    EXPECT_TRUE(updates.empty());
}

// A front end that offers to show the adapter's video memory as its surface.
// Accepting, it takes the pixels as they are; declining, it keeps a surface
// of its own at its own depth.
struct sharing_front_end {
    bool accept = true;
    std::vector<std::vector<int>> resizes;  // width, height, depth, line size
    std::vector<void *> handed;             // pixels of each resize and setdata
};
sharing_front_end *front;

void resize_shared(DisplayState *ds, int w, int h, int depth, int linesize, void *pixels)
{
    front->resizes.push_back({w, h, depth, linesize});
    front->handed.push_back(pixels);
    ds->shared_buf = front->accept;
    if (!front->accept) {
        ds->dpy_resize(ds, w, h);
        return;
    }
    ds->width = w;
    ds->height = h;
    ds->linesize = linesize;
    ds->data = static_cast<uint8_t *>(pixels);
}

void set_data(DisplayState *ds, void *pixels)
{
    front->handed.push_back(pixels);
    ds->data = static_cast<uint8_t *>(pixels);
}

class shared_screen : public vbe_screen {
protected:
    void share(bool accept)
    {
        fe.accept = accept;
        front = &fe;
        ds.dpy_resize_shared = resize_shared;
        ds.dpy_setdata = set_data;
    }
    void TearDown() override
    {
        front = nullptr;
        vbe_screen::TearDown();
    }
    sharing_front_end fe;
};

TEST_F(shared_screen, a_shared_surface_is_video_memory_itself)
{
    create();
    share(true);
    mode(640, 480, 16);
    gradient(640, 480, 2);
    std::vector<uint8_t> guest_pixels(s->vram_ptr, s->vram_ptr + 640 * 480 * 2);
    refresh();
    ASSERT_EQ(fe.resizes, (std::vector<std::vector<int>>{{640, 480, 16, 1280}}));
    EXPECT_EQ(fe.handed.back(), s->vram_ptr);
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 640, 480}}));
    // Nothing is converted into the guest's own pixels.
    EXPECT_TRUE(std::equal(guest_pixels.begin(), guest_pixels.end(), s->vram_ptr));

    // Lines are still checked for written pages and only those reported:
    // page 31 holds lines 99 to 102.
    put(100 * 1280, 0xffff, 2);
    refresh();
    EXPECT_EQ(updates, (std::vector<rect>{{0, 99, 640, 4}}));

    // Panning moves the surface within video memory, without a resize.
    vbe(VBE_DISPI_INDEX_Y_OFFSET, 10);
    refresh();
    EXPECT_EQ(fe.resizes.size(), 1u);
    EXPECT_EQ(fe.handed.back(), s->vram_ptr + 10 * 1280);
    EXPECT_EQ(ds.data, s->vram_ptr + 10 * 1280);
    EXPECT_EQ(updates, (std::vector<rect>{{0, 0, 640, 480}}));

    // A new mode is a new shared resize.
    mode(320, 200, 32);
    refresh();
    EXPECT_EQ(fe.resizes.back(), (std::vector<int>{320, 200, 32, 1280}));
}

TEST_F(shared_screen, a_front_end_that_declines_gets_converted_pixels)
{
    create();
    mode(64, 48, 16);
    gradient(64, 48, 2);
    refresh();
    uint64_t unshared = checksum();
    harness::clear_ports();
    create();
    share(false);
    mode(64, 48, 16);
    gradient(64, 48, 2);
    refresh();
    ASSERT_EQ(fe.resizes.size(), 1u);
    EXPECT_EQ(ds.shared_buf, 0);
    EXPECT_EQ(pixel(3, 0), 0x00c048u);  // 0x0609 as 5-6-5, widened
    EXPECT_EQ(checksum(), unshared);
}

TEST_F(vga_screen, screendump_writes_the_surface_as_ppm)
{
    text_screen();
    refresh();
    // The monitor dumps the one display; a full redraw comes first.
    memset(ds.data, 0, size_t(ds.linesize) * ds.height);
    display_state = ds;
    std::string path = testing::TempDir() + "vga_screendump.ppm";
    int dumped = vga_hw_screen_dump(path.c_str());
    display_state = DisplayState{};
    ASSERT_EQ(dumped, 0);
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string header = "P6\n720 400\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 720 * 400 * 3);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    size_t p = header.size() + (1 * 720 + 3) * 3;  // the yellow of 'A'
    EXPECT_EQ(bytes.substr(p, 3), std::string("\xff\xff\x57", 3));
    remove(path.c_str());
    EXPECT_EQ(ppm_save("/nonexistent/vga_screendump.ppm", &ds), -1);
}

}  // namespace
}  // namespace vga_test
