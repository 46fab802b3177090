// The Cirrus hardware cursor: a 32x32 or 64x64 two-plane pattern in the last
// 16 KB of adapter memory, drawn over each refreshed line. The refresh asks
// first which lines the cursor left and now covers.
#include "dm/display_state.h"
#include "dm/hw/display/cirrus_state.h"

// Works out which scanlines a moved, resized or switched-off cursor affects, and merges the cursor
// into a line already drawn. The invalidate step compares the registers with the last_hw_cursor
// fields, marks the old rows, then records and marks the new ones. The draw step reads the
// registers afresh and uses none of those fields. Both find pattern rows through the same size and
// layout helpers.
void cirrus_cursor_invalidate(VGAState *s1);
void cirrus_cursor_draw_line(VGAState *s1, uint8_t *d, int y);

namespace {

int cursor_size(const CirrusVGAState *s)
{
    if (!(s->sr[0x12] & 0x01))
        return 0;
    return s->sr[0x12] & 0x04 ? 64 : 32;
}

// The pattern's offsets stay in the last 16 KB of adapter memory.
const uint8_t *cursor_pattern(const CirrusVGAState *s, int size)
{
    // Both sizes end within the 16 KB: at 64 the highest start is 0x3c * 256 = 15360 and the
    // pattern takes 1024 bytes; at 32 it is 16128 plus 256.
    uint32_t base = uint32_t(s->real_vram_size) - 0x4000;
    base += size == 64 ? (s->sr[0x13] & 0x3cu) * 256 : (s->sr[0x13] & 0x3fu) * 256;
    return s->vram_ptr + base;
}

int row_bytes(int size)
{
    return size == 64 ? 16 : 4;
}

// At 64 the planes alternate every 8 bytes within a row; at 32 the second plane follows the whole
// first one, 32 rows * 4 bytes = 128.
int plane_offset(int size)
{
    return size == 64 ? 8 : 128;
}

bool row_empty(const uint8_t *row, int size)
{
    int n = size == 64 ? 8 : 4;
    for (int i = 0; i < n; i++)
        if (row[i] || row[plane_offset(size) + i])
            return false;
    return true;
}

void find_rows(CirrusVGAState *s, int size)
{
    const uint8_t *p = cursor_pattern(s, size);
    int first = -1, last = -1;
    for (int y = 0; y < size; y++) {
        if (row_empty(p + y * row_bytes(size), size))
            continue;
        if (first < 0)
            first = y;
        last = y;
    }
    // The range is half-open: set rows 5 to 9 give 5 and 10, and an empty pattern gives 0 and 0.
    s->last_hw_cursor_y_start = first < 0 ? 0 : first;
    s->last_hw_cursor_y_end = first < 0 ? 0 : last + 1;
}

void invalidate_rows(CirrusVGAState *s)
{
    vga_invalidate_scanlines(s, s->last_hw_cursor_y + s->last_hw_cursor_y_start,
                             s->last_hw_cursor_y + s->last_hw_cursor_y_end);
}

unsigned cursor_colour(VGAState *s, const uint8_t *entry)
{
    return s->rgb_to_pixel(c6_to_8(entry[0]), c6_to_8(entry[1]), c6_to_8(entry[2]));
}

}  // namespace

void cirrus_cursor_invalidate(VGAState *s1)
{
    CirrusVGAState *s = static_cast<CirrusVGAState *>(s1);
    int size = cursor_size(s);
    if (size == s->last_hw_cursor_size && int(s->hw_cursor_x) == s->last_hw_cursor_x &&
        int(s->hw_cursor_y) == s->last_hw_cursor_y)
        return;
    // The old rows must be marked before the fields below are overwritten, since invalidate_rows
    // reads its position and range from them.
    if (s->last_hw_cursor_size)
        invalidate_rows(s);
    s->last_hw_cursor_size = size;
    s->last_hw_cursor_x = int(s->hw_cursor_x);
    s->last_hw_cursor_y = int(s->hw_cursor_y);
    if (!size)
        return;
    find_rows(s, size);
    invalidate_rows(s);
}

void cirrus_cursor_draw_line(VGAState *s1, uint8_t *d, int y)
{
    CirrusVGAState *s = static_cast<CirrusVGAState *>(s1);
    int size = cursor_size(s);
    int row = y - int(s->hw_cursor_y);
    // Rejecting x at or past the screen width also keeps the clipped width below positive.
    if (!size || row < 0 || row >= size || s->hw_cursor_x >= s->last_scr_width)
        return;
    const uint8_t *src = cursor_pattern(s, size) + row * row_bytes(size);
    if (row_empty(src, size))
        return;
    uint32_t x1 = s->hw_cursor_x;
    // Clips at the right edge: x 620 with size 32 on a 640-pixel line draws 20 pixels.
    uint32_t x2 = x1 + uint32_t(size) < s->last_scr_width ? x1 + uint32_t(size) : s->last_scr_width;
    int w = int(x2 - x1);
    unsigned color0 = cursor_colour(s, s->cirrus_hidden_palette);
    unsigned color1 = cursor_colour(s, s->cirrus_hidden_palette + 15 * 3);
    int depth = s->ds->depth;
    // Rounds up to whole bytes, so depth 15 advances 2 bytes a pixel.
    d += x1 * uint32_t((depth + 7) >> 3);
    switch (depth) {
    case 8:
        vga_draw_cursor_line_8(d, src, plane_offset(size), w, color0, color1, 0xff);
        break;
    case 15:
        vga_draw_cursor_line_16(d, src, plane_offset(size), w, color0, color1, 0x7fff);
        break;
    case 16:
        vga_draw_cursor_line_16(d, src, plane_offset(size), w, color0, color1, 0xffff);
        break;
    case 32:
        vga_draw_cursor_line_32(d, src, plane_offset(size), w, color0, color1, 0xffffff);
        break;
    default:
        break;
    }
}
