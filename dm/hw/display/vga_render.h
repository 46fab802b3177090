// The VGA renderers, one set per host pixel format, chosen by the depth
// index: 0 for 8 bits, 1 for 15, 2 for 16, 3 for 32 RGB, 4 for 32 BGR.
#pragma once

#include <stdint.h>

struct VGAState;

#define NB_DEPTHS 5

enum vga_line_kind {
    VGA_DRAW_LINE2,
    VGA_DRAW_LINE2D2,
    VGA_DRAW_LINE4,
    VGA_DRAW_LINE4D2,
    VGA_DRAW_LINE8D2,
    VGA_DRAW_LINE8,
    VGA_DRAW_LINE15,
    VGA_DRAW_LINE16,
    VGA_DRAW_LINE24,
    VGA_DRAW_LINE32,
    VGA_DRAW_LINE_NB,
};

// The pixels of every glyph nibble (four pixels, leftmost first, each of
// up to four bytes) in the two colours of every attribute byte, in the host
// format: a glyph row is then a few copies of table rows. It follows the 16
// text colours and the depth it was filled for.
struct vga_glyph_colours {
    int depth_index;  // -1 before the first fill
    uint32_t palette[16];
    uint8_t nibble[256][16][16];  // attribute, nibble, pixels
};
// The table rows of one attribute, indexed by nibble.
typedef const uint8_t (*vga_cell_colours)[16];

typedef void vga_draw_line_func(VGAState *s1, uint8_t *d, const uint8_t *s, int width);
typedef void vga_draw_glyph8_func(uint8_t *d, int linesize, const uint8_t *font_ptr, int h,
                                  vga_cell_colours colours);
typedef void vga_draw_glyph9_func(uint8_t *d, int linesize, const uint8_t *font_ptr, int h,
                                  vga_cell_colours colours, int dup9);
typedef void vga_fill_glyph_colours_func(vga_glyph_colours *t, const uint32_t *palette);
typedef unsigned int rgb_to_pixel_dup_func(unsigned int r, unsigned int g, unsigned int b);

extern vga_draw_line_func *const vga_draw_line_table[VGA_DRAW_LINE_NB * NB_DEPTHS];
extern vga_fill_glyph_colours_func *const vga_fill_glyph_colours_table[NB_DEPTHS];
extern vga_draw_glyph8_func *const vga_draw_glyph8_table[NB_DEPTHS];
extern vga_draw_glyph8_func *const vga_draw_glyph16_table[NB_DEPTHS];
extern vga_draw_glyph9_func *const vga_draw_glyph9_table[NB_DEPTHS];
extern rgb_to_pixel_dup_func *const rgb_to_pixel_dup_table[NB_DEPTHS];

// A solid glyph of 32 rows, 4 bytes apart as font bytes are.
extern const uint8_t cursor_glyph[32 * 4];

// The depth index of a surface depth; other depths use index 0.
int vga_depth_index(int depth, int bgr);

// Cursor line of the Cirrus hardware cursor: two planes select leave, XOR,
// colour 0 or colour 1 per pixel.
void vga_draw_cursor_line_8(uint8_t *d, const uint8_t *src1, int poffset, int w,
                            unsigned int color0, unsigned int color1, unsigned int color_xor);
void vga_draw_cursor_line_16(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned int color0, unsigned int color1, unsigned int color_xor);
void vga_draw_cursor_line_32(uint8_t *d, const uint8_t *src1, int poffset, int w,
                             unsigned int color0, unsigned int color1, unsigned int color_xor);
