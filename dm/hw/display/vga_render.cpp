// The renderer template: glyph, palette-line and direct-colour renderers,
// instantiated once per host pixel format. Palette entries arrive already
// in host format, so palette renderers only store them.
#include "dm/hw/display/vga_render.h"

#include "dm/hw/display/vga_state.h"

#include <string.h>

// Turns video memory and font bits into host pixels. Each format<D> supplies a pixel type and a
// pack function, render<D> builds the drawing routines on them, and the tables at the end publish
// the instantiations by depth index. Text takes two steps: fill_glyph_colours expands the 16
// colours into a nibble table, then the glyph functions copy rows out of it, so both must use the
// same depth index. Graphic lines go straight from guest bytes to pixels, the paletted ones
// through last_palette. The routines check no bounds, so callers must size the source and
// destination for the whole line or glyph.
const uint8_t cursor_glyph[32 * 4] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// bgr counts only at depth 32, so (16, 1) still gives 2. Depth 24 has no host format here and gets
// index 0, like 8.
int vga_depth_index(int depth, int bgr)
{
    switch (depth) {
    case 15:
        return 1;
    case 16:
        return 2;
    case 32:
        return bgr ? 4 : 3;
    default:
        return 0;
    }
}

namespace {

// Host pixel formats: the pixel's storage, its packing of 8-bit components,
// and the line kind that equals it (copied as is), -1 for none.
template <int D>
struct format;

template <>
struct format<0> {
    using pixel = uint8_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b)
    {
        // 3-3-2 packing: r = 0xff, g = 0x80, b = 0x40 give 0xe0 | 0x10 | 0x01 = 0xf1.
        return (r & 0xe0) | ((g >> 5) << 2) | (b >> 6);
    }
    // The one-byte guest lines hold palette indexes, not 3-3-2 colours, so none can be copied as
    // is.
    static constexpr int same_line = -1;
};
template <>
struct format<1> {
    using pixel = uint16_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b)
    {
        // 5-5-5 packing with bit 15 clear: r = 0xff, g = 0x80, b = 0x08 give 0x7c00 | 0x0200 |
        // 0x0001 = 0x7e01.
        return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    }
    static constexpr int same_line = VGA_DRAW_LINE15;
};
template <>
struct format<2> {
    using pixel = uint16_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b)
    {
        // Green keeps six bits here: the components that make 0x7e01 in 5-5-5 make 0xf800 | 0x0400
        // | 0x0001 = 0xfc01.
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    }
    static constexpr int same_line = VGA_DRAW_LINE16;
};
template <>
struct format<3> {
    using pixel = uint32_t;
    // Components must stay within 0 to 255; nothing is masked, so a larger one would spill into
    // its neighbour.
    static unsigned pack(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }
    static constexpr int same_line = VGA_DRAW_LINE32;
};
template <>
struct format<4> {
    using pixel = uint32_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b) { return (b << 16) | (g << 8) | r; }
    // Guest 32-bit lines carry blue in the lowest byte and this format carries red there, so
    // line32 has to repack them.
    static constexpr int same_line = -1;
};

// Repeats the packed pixel until it fills 32 bits, so one word can fill several pixels at once.
template <int D>
unsigned rgb_to_pixel_dup(unsigned r, unsigned g, unsigned b)
{
    unsigned v = format<D>::pack(r, g, b);
    if constexpr (sizeof(typename format<D>::pixel) == 1)
        v |= v << 8;
    // A one-byte pixel passes this test too, after the step above: 0xf1 becomes 0xf1f1, then
    // 0xf1f1f1f1. A two-byte pixel takes only this step, and a four-byte pixel neither.
    if constexpr (sizeof(typename format<D>::pixel) <= 2)
        v |= v << 16;
    return v;
}

template <int D>
struct render {
    using P = typename format<D>::pixel;
    // 4, 8 or 16 bytes. The widest format exactly fills a 16-byte row of the nibble table, and
    // narrower ones leave the tail of the row unused.
    static constexpr size_t nibble_bytes = 4 * sizeof(P);

    // i counts pixels, not bytes. The value is cut to the pixel's width, so a colour repeated
    // across 32 bits works as well as a single one, and memcpy lets d have any alignment.
    static void put(uint8_t *d, int i, uint32_t v)
    {
        P p = P(v);
        memcpy(d + i * sizeof(P), &p, sizeof(P));
    }

    // Fills pixels only: depth_index and palette in the table are left for the caller to update,
    // and a change of either the colours or the depth calls for a new fill.
    static void fill_glyph_colours(vga_glyph_colours *t, const uint32_t *palette)
    {
        for (int a = 0; a < 256; a++) {
            // The low half of the attribute is the foreground and the high half, bit 7 included,
            // the background: 0x1f draws colour 15 on colour 1.
            P fg = P(palette[a & 0x0f]), bg = P(palette[a >> 4]);
            for (int n = 0; n < 16; n++)
                for (int x = 0; x < 4; x++)
                    memcpy(&t->nibble[a][n][x * sizeof(P)], (n >> (3 - x)) & 1 ? &fg : &bg,
                           sizeof(P));
        }
    }

    // Copies the nibble's four pixels to d and moves d past them.
    static void copy_nibble(uint8_t *&d, vga_cell_colours colours, unsigned nibble)
    {
        memcpy(d, colours[nibble], nibble_bytes);
        d += nibble_bytes;
    }

    // Font bytes lie four apart, hence the step of 4 per row. Byte 0x81 copies rows 8 and 1,
    // setting the first and last pixels. The next row starts linesize bytes after d, which p
    // leaves untouched, and h of 0 draws nothing.
    static void glyph8(uint8_t *d, int linesize, const uint8_t *font, int h,
                       vga_cell_colours colours)
    {
        for (; h > 0; --h, font += 4, d += linesize) {
            unsigned bits = *font;
            uint8_t *p = d;
            copy_nibble(p, colours, bits >> 4);
            copy_nibble(p, colours, bits & 0x0f);
        }
    }

    // Every glyph pixel doubled.
    static void glyph16(uint8_t *d, int linesize, const uint8_t *font, int h,
                        vga_cell_colours colours)
    {
        for (; h > 0; --h, font += 4, d += linesize) {
            // Each font nibble widens to eight bits, each bit twice: 1010 becomes 11001100, which
            // copies row 0xc two times. One font byte thus yields sixteen pixels.
            unsigned left = expand4to8[*font >> 4], right = expand4to8[*font & 0x0f];
            uint8_t *p = d;
            copy_nibble(p, colours, left >> 4);
            copy_nibble(p, colours, left & 0x0f);
            copy_nibble(p, colours, right >> 4);
            copy_nibble(p, colours, right & 0x0f);
        }
    }

    // The ninth column repeats the eighth when dup9 is set, else it shows
    // the background (the first pixel of nibble 0; nibble 15's is the
    // foreground).
    static void glyph9(uint8_t *d, int linesize, const uint8_t *font, int h,
                       vga_cell_colours colours, int dup9)
    {
        P bg, ninth_set;
        memcpy(&bg, colours[0], sizeof(P));
        memcpy(&ninth_set, colours[dup9 ? 15 : 0], sizeof(P));
        for (; h > 0; --h, font += 4, d += linesize) {
            unsigned bits = *font;
            uint8_t *p = d;
            copy_nibble(p, colours, bits >> 4);
            copy_nibble(p, colours, bits & 0x0f);
            // Bit 0 is the eighth pixel. With dup9 set, 0x01 extends the foreground into column
            // nine and 0xfe does not; with dup9 clear both choices are the background.
            P ninth = bits & 1 ? ninth_set : bg;
            memcpy(p, &ninth, sizeof(P));
        }
    }

    // Loads one byte from each of the four planes, plane 0 lowest on a little-endian host. The low
    // four bits of attribute register 0x12 select the mask, and planes it clears add nothing to
    // the colour index.
    static uint32_t plane_word(VGAState *s1, const uint8_t *s)
    {
        uint32_t w;
        memcpy(&w, s, 4);
        return w & mask16[s1->ar[0x12] & 0x0f];
    }

    // Four-colour interleaved modes: two bits per pixel from planes 0/2 and 1/3.
    template <int Rep>
    static void line2(VGAState *s1, uint8_t *d, const uint8_t *s, int width)
    {
        // width counts pixels before repetition, in groups of eight: 320 with Rep 2 reads 40 words
        // and writes 640 pixels. A remainder below eight is not drawn.
        const uint32_t *pal = s1->last_palette;
        for (int x = 0; x < width / 8; x++, s += 4) {
            uint32_t w = plane_word(s1, s);
            // Each v holds four 4-bit indexes: the low two bits come from plane 0 or 1, the high
            // two from plane 2 or 3. v0 makes the left four pixels and v1 the right four.
            uint32_t v0 = expand2[w & 0xff] | (expand2[(w >> 16) & 0xff] << 2);
            uint32_t v1 = expand2[(w >> 8) & 0xff] | (expand2[w >> 24] << 2);
            for (int j = 0; j < 4; j++) {
                for (int r = 0; r < Rep; r++) {
                    // The leftmost pixel sits in the top nibble, so j = 0 shifts by 12 and j = 3
                    // by 0.
                    put(d, j * Rep + r, pal[(v0 >> (12 - 4 * j)) & 0x0f]);
                    put(d, (4 + j) * Rep + r, pal[(v1 >> (12 - 4 * j)) & 0x0f]);
                }
            }
            d += 8 * Rep * sizeof(P);
        }
    }

    // Sixteen-colour planar modes: one bit per plane per pixel.
    template <int Rep>
    static void line4(VGAState *s1, uint8_t *d, const uint8_t *s, int width)
    {
        const uint32_t *pal = s1->last_palette;
        for (int x = 0; x < width / 8; x++, s += 4) {
            uint32_t w = plane_word(s1, s);
            // Gathers one bit from each plane into a nibble per pixel, plane 0 lowest. A pixel set
            // in planes 1 and 3 only gets index 0x0a.
            uint32_t v = expand4[w & 0xff] | expand4[(w >> 8) & 0xff] << 1 |
                         expand4[(w >> 16) & 0xff] << 2 | expand4[w >> 24] << 3;
            for (int j = 0; j < 8; j++)
                for (int r = 0; r < Rep; r++)
                    put(d, j * Rep + r, pal[(v >> (28 - 4 * j)) & 0x0f]);
            d += 8 * Rep * sizeof(P);
        }
    }

    // Here width counts pixels after doubling, unlike in line2 and line4: 640 reads 320 bytes. The
    // plane mask is not applied.
    static void line8d2(VGAState *s1, uint8_t *d, const uint8_t *s, int width)
    {
        const uint32_t *pal = s1->last_palette;
        for (int x = 0; x < width / 8; x++, s += 4) {
            for (int j = 0; j < 4; j++) {
                put(d, 2 * j, pal[s[j]]);
                put(d, 2 * j + 1, pal[s[j]]);
            }
            d += 8 * sizeof(P);
        }
    }

    static void line8(VGAState *s1, uint8_t *d, const uint8_t *s, int width)
    {
        const uint32_t *pal = s1->last_palette;
        for (int x = 0; x < width; x++)
            put(d, x, pal[s[x]]);
    }

    static void line15(VGAState *, uint8_t *d, const uint8_t *s, int width)
    {
        if constexpr (format<D>::same_line == VGA_DRAW_LINE15) {
            // The copy also keeps bit 15 of each pixel, which pack would clear.
            memcpy(d, s, size_t(width) * 2);
        } else {
            for (int x = 0; x < width; x++, s += 2) {
                unsigned v = s[0] | s[1] << 8;
                // Components are widened by a shift with zeros below, so full white 0x7fff becomes
                // 0xf8f8f8 in 32-bit RGB, not 0xffffff.
                put(d, x, format<D>::pack(((v >> 10) & 0x1f) << 3, ((v >> 5) & 0x1f) << 3,
                                          (v & 0x1f) << 3));
            }
        }
    }

    static void line16(VGAState *, uint8_t *d, const uint8_t *s, int width)
    {
        if constexpr (format<D>::same_line == VGA_DRAW_LINE16) {
            memcpy(d, s, size_t(width) * 2);
        } else {
            for (int x = 0; x < width; x++, s += 2) {
                unsigned v = s[0] | s[1] << 8;
                // Green has six bits and shifts by 2 only: 0xffff becomes 0xf8fcf8 in 32-bit RGB.
                put(d, x, format<D>::pack(((v >> 11) & 0x1f) << 3, ((v >> 5) & 0x3f) << 2,
                                          (v & 0x1f) << 3));
            }
        }
    }

    // Bytes come blue, green, red. No host format stores three bytes per pixel, so there is no
    // copying path.
    static void line24(VGAState *, uint8_t *d, const uint8_t *s, int width)
    {
        for (int x = 0; x < width; x++, s += 3)
            put(d, x, format<D>::pack(s[2], s[1], s[0]));
    }

    static void line32(VGAState *, uint8_t *d, const uint8_t *s, int width)
    {
        if constexpr (format<D>::same_line == VGA_DRAW_LINE32) {
            memcpy(d, s, size_t(width) * 4);
        } else {
            // The fourth source byte is skipped, whereas the plain copy above carries it along.
            for (int x = 0; x < width; x++, s += 4)
                put(d, x, format<D>::pack(s[2], s[1], s[0]));
        }
    }

    // Draws over a finished line, since the XOR case needs the pixel already there. The second
    // plane starts poffset bytes after the first, and the leftmost pixel is the top bit: x = 9
    // reads byte 1, bit 6.
    static void cursor_line(uint8_t *d, const uint8_t *src1, int poffset, int w, unsigned color0,
                            unsigned color1, unsigned color_xor)
    {
        for (int x = 0; x < w; x++) {
            int bit = 7 - (x & 7);
            int p0 = (src1[x >> 3] >> bit) & 1;
            int p1 = (src1[poffset + (x >> 3)] >> bit) & 1;
            P cur;
            memcpy(&cur, d + x * sizeof(P), sizeof(P));
            switch (p1 * 2 + p0) {
            case 1:
                // In 16 bits, 0x07e0 under an XOR of 0xffff becomes 0xf81f; the same XOR again
                // would restore it.
                put(d, x, cur ^ P(color_xor));
                break;
            case 2:
                put(d, x, color0);
                break;
            case 3:
                put(d, x, color1);
                break;
            default:
                break;
            }
        }
    }
};

template <int D>
constexpr vga_draw_line_func *line(int kind)
{
    using R = render<D>;
    // The order must follow vga_line_kind, because the kind is the index. Swapping two entries
    // would still compile.
    vga_draw_line_func *const kinds[VGA_DRAW_LINE_NB] = {
        R::template line2<1>, R::template line2<2>, R::template line4<1>, R::template line4<2>,
        R::line8d2, R::line8, R::line15, R::line16, R::line24, R::line32,
    };
    return kinds[kind];
}

// Five neighbouring entries per kind make the index kind * NB_DEPTHS + depth: VGA_DRAW_LINE16 at
// depth index 3 is 7 * 5 + 3 = 38.
#define LINE_ROW(k) line<0>(k), line<1>(k), line<2>(k), line<3>(k), line<4>(k)

}  // namespace

// A new line kind needs its own row here; without one the trailing entries would be null pointers.
vga_draw_line_func *const vga_draw_line_table[VGA_DRAW_LINE_NB * NB_DEPTHS] = {
    LINE_ROW(0), LINE_ROW(1), LINE_ROW(2), LINE_ROW(3), LINE_ROW(4),
    LINE_ROW(5), LINE_ROW(6), LINE_ROW(7), LINE_ROW(8), LINE_ROW(9),
};

vga_fill_glyph_colours_func *const vga_fill_glyph_colours_table[NB_DEPTHS] = {
    render<0>::fill_glyph_colours, render<1>::fill_glyph_colours, render<2>::fill_glyph_colours,
    render<3>::fill_glyph_colours, render<4>::fill_glyph_colours,
};

vga_draw_glyph8_func *const vga_draw_glyph8_table[NB_DEPTHS] = {
    render<0>::glyph8, render<1>::glyph8, render<2>::glyph8, render<3>::glyph8, render<4>::glyph8,
};

vga_draw_glyph8_func *const vga_draw_glyph16_table[NB_DEPTHS] = {
    render<0>::glyph16, render<1>::glyph16, render<2>::glyph16, render<3>::glyph16,
    render<4>::glyph16,
};

vga_draw_glyph9_func *const vga_draw_glyph9_table[NB_DEPTHS] = {
    render<0>::glyph9, render<1>::glyph9, render<2>::glyph9, render<3>::glyph9, render<4>::glyph9,
};

rgb_to_pixel_dup_func *const rgb_to_pixel_dup_table[NB_DEPTHS] = {
    rgb_to_pixel_dup<0>, rgb_to_pixel_dup<1>, rgb_to_pixel_dup<2>, rgb_to_pixel_dup<3>,
    rgb_to_pixel_dup<4>,
};

void vga_draw_cursor_line_8(uint8_t *d, const uint8_t *src1, int poffset, int w, unsigned color0,
                            unsigned color1, unsigned color_xor)
{
    render<0>::cursor_line(d, src1, poffset, w, color0, color1, color_xor);
}

// Serves 15-bit surfaces equally well: cursor_line uses only the pixel's size and never packs, so
// the colours must arrive in host format.
void vga_draw_cursor_line_16(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned color0, unsigned color1, unsigned color_xor)
{
    render<2>::cursor_line(d, src1, poffset, w, color0, color1, color_xor);
}

// The same holds for RGB and BGR, which differ only in how the caller packed the colours.
void vga_draw_cursor_line_32(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned color0, unsigned color1, unsigned color_xor)
{
    render<3>::cursor_line(d, src1, poffset, w, color0, color1, color_xor);
}
