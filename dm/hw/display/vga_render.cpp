// The renderer template: glyph, palette-line and direct-colour renderers,
// instantiated once per host pixel format. Palette entries arrive already
// in host format, so palette renderers only store them.
#include "dm/hw/display/vga_render.h"

#include "dm/hw/display/vga_state.h"

#include <string.h>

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
        return (r & 0xe0) | ((g >> 5) << 2) | (b >> 6);
    }
    static constexpr int same_line = -1;
};
template <>
struct format<1> {
    using pixel = uint16_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b)
    {
        return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    }
    static constexpr int same_line = VGA_DRAW_LINE15;
};
template <>
struct format<2> {
    using pixel = uint16_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b)
    {
        return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    }
    static constexpr int same_line = VGA_DRAW_LINE16;
};
template <>
struct format<3> {
    using pixel = uint32_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }
    static constexpr int same_line = VGA_DRAW_LINE32;
};
template <>
struct format<4> {
    using pixel = uint32_t;
    static unsigned pack(unsigned r, unsigned g, unsigned b) { return (b << 16) | (g << 8) | r; }
    static constexpr int same_line = -1;
};

template <int D>
unsigned rgb_to_pixel_dup(unsigned r, unsigned g, unsigned b)
{
    unsigned v = format<D>::pack(r, g, b);
    if constexpr (sizeof(typename format<D>::pixel) == 1)
        v |= v << 8;
    if constexpr (sizeof(typename format<D>::pixel) <= 2)
        v |= v << 16;
    return v;
}

// Eight all-ones or all-zero pixel masks per font byte, leftmost first.
struct glyph_masks {
    uint32_t m[256][8];
    constexpr glyph_masks() : m{}
    {
        for (int b = 0; b < 256; b++)
            for (int x = 0; x < 8; x++)
                m[b][x] = (b >> (7 - x)) & 1 ? 0xffffffffu : 0;
    }
};
constexpr glyph_masks pixel_masks;

template <int D>
struct render {
    using P = typename format<D>::pixel;

    static void put(uint8_t *d, int i, uint32_t v)
    {
        P p = P(v);
        memcpy(d + i * sizeof(P), &p, sizeof(P));
    }

    // Branch-free: each pixel is the background XORed with fg ^ bg where
    // the glyph bit is set; a font byte's eight pixel masks come from one
    // table row.
    static void glyph_byte(P *row, uint8_t bits, P xorcol, P bg)
    {
        const uint32_t *m = pixel_masks.m[bits];
#pragma GCC unroll 8
        for (int x = 0; x < 8; x++)
            row[x] = P(P(m[x]) & xorcol) ^ bg;
    }

    template <int N>
    static void glyph_row(uint8_t *d, uint32_t bits, P fg, P bg)
    {
        using alias_p [[gnu::may_alias]] = P;
        alias_p *row = reinterpret_cast<alias_p *>(d);
        P xorcol = P(fg ^ bg);
        if constexpr (N == 16) {
            glyph_byte(row, uint8_t(bits >> 8), xorcol, bg);
            glyph_byte(row + 8, uint8_t(bits), xorcol, bg);
        } else {
            glyph_byte(row, uint8_t(bits >> (N - 8)), xorcol, bg);
            if constexpr (N == 9)
                row[8] = P(P(P(0) - P(bits & 1)) & xorcol) ^ bg;
        }
    }

    static void glyph8(uint8_t *d, int linesize, const uint8_t *font, int h, uint32_t fg,
                       uint32_t bg)
    {
        for (; h > 0; --h, font += 4, d += linesize)
            glyph_row<8>(d, *font, P(fg), P(bg));
    }

    static void glyph16(uint8_t *d, int linesize, const uint8_t *font, int h, uint32_t fg,
                        uint32_t bg)
    {
        for (; h > 0; --h, font += 4, d += linesize)
            glyph_row<16>(d, uint32_t(expand4to8[*font >> 4]) << 8 | expand4to8[*font & 0x0f],
                          P(fg), P(bg));
    }

    static void glyph9(uint8_t *d, int linesize, const uint8_t *font, int h, uint32_t fg,
                       uint32_t bg, int dup9)
    {
        for (; h > 0; --h, font += 4, d += linesize) {
            uint32_t bits = uint32_t(*font) << 1 | (dup9 ? *font & 1 : 0);
            glyph_row<9>(d, bits, P(fg), P(bg));
        }
    }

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
        const uint32_t *pal = s1->last_palette;
        for (int x = 0; x < width / 8; x++, s += 4) {
            uint32_t w = plane_word(s1, s);
            uint32_t v0 = expand2[w & 0xff] | (expand2[(w >> 16) & 0xff] << 2);
            uint32_t v1 = expand2[(w >> 8) & 0xff] | (expand2[w >> 24] << 2);
            for (int j = 0; j < 4; j++) {
                for (int r = 0; r < Rep; r++) {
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
            uint32_t v = expand4[w & 0xff] | expand4[(w >> 8) & 0xff] << 1 |
                         expand4[(w >> 16) & 0xff] << 2 | expand4[w >> 24] << 3;
            for (int j = 0; j < 8; j++)
                for (int r = 0; r < Rep; r++)
                    put(d, j * Rep + r, pal[(v >> (28 - 4 * j)) & 0x0f]);
            d += 8 * Rep * sizeof(P);
        }
    }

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
            memcpy(d, s, size_t(width) * 2);
        } else {
            for (int x = 0; x < width; x++, s += 2) {
                unsigned v = s[0] | s[1] << 8;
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
                put(d, x, format<D>::pack(((v >> 11) & 0x1f) << 3, ((v >> 5) & 0x3f) << 2,
                                          (v & 0x1f) << 3));
            }
        }
    }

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
            for (int x = 0; x < width; x++, s += 4)
                put(d, x, format<D>::pack(s[2], s[1], s[0]));
        }
    }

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
    vga_draw_line_func *const kinds[VGA_DRAW_LINE_NB] = {
        R::template line2<1>, R::template line2<2>, R::template line4<1>, R::template line4<2>,
        R::line8d2, R::line8, R::line15, R::line16, R::line24, R::line32,
    };
    return kinds[kind];
}

#define LINE_ROW(k) line<0>(k), line<1>(k), line<2>(k), line<3>(k), line<4>(k)

}  // namespace

vga_draw_line_func *const vga_draw_line_table[VGA_DRAW_LINE_NB * NB_DEPTHS] = {
    LINE_ROW(0), LINE_ROW(1), LINE_ROW(2), LINE_ROW(3), LINE_ROW(4),
    LINE_ROW(5), LINE_ROW(6), LINE_ROW(7), LINE_ROW(8), LINE_ROW(9),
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

void vga_draw_cursor_line_16(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned color0, unsigned color1, unsigned color_xor)
{
    render<2>::cursor_line(d, src1, poffset, w, color0, color1, color_xor);
}

void vga_draw_cursor_line_32(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned color0, unsigned color1, unsigned color_xor)
{
    render<3>::cursor_line(d, src1, poffset, w, color0, color1, color_xor);
}
