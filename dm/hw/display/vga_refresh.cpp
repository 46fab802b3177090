// The display refresh shared by the VGA adapters: chooses text, graphic or
// blank, keeps the palette in host format and redraws only what changed
// (text cells, lines on dirty pages, invalidated lines). Nothing is read
// outside video memory or the dirty map, and nothing is drawn outside the
// surface the front end gave.
#include "dm/display_state.h"
#include "dm/guest_memory.h"
#include "dm/hw/display/vga_render.h"
#include "dm/hw/display/vga_state.h"

#include <stdio.h>
#include <string.h>

// Each refresh enters at vga_update_display, which picks a mode and hands draw_text, draw_graphic
// or draw_blank a flag that asks for a full redraw. The text and graphic paths raise that flag
// themselves when registers, palette or size differ from the last_ values and other copies kept in
// VGAState. Both follow a fixed order: resize the surface, check that it holds the frame, set
// rgb_to_pixel for its depth, convert the palette, then compare and draw. Text compares cell by
// cell with last_ch_attr, while graphics tests the dirty map and invalidated_y_table line by line.
unsigned c6_to_8(unsigned v)
{
    v &= 0x3f;
    // Bit 0 fills both new low bits, so the ends of the range map exactly: 0x3f gives 0xff and 0
    // gives 0. In between, 0x2a gives 0xa8 and 0x15 gives 0x57.
    return (v << 2) | ((v & 1) << 1) | (v & 1);
}

namespace {

// Returns 1 if an entry changed. The caller must have set rgb_to_pixel for the current depth,
// because converted pixels are compared; a change of surface format therefore counts as a palette
// change too.
int update_palette16(VGAState *s)
{
    int full_update = 0;
    for (int i = 0; i < 16; i++) {
        unsigned v = s->ar[i];
        // The attribute value is completed to an 8-bit palette index from ar[0x14]: its low four
        // bits become bits 4-7 when bit 7 of ar[0x10] is set, otherwise its bits 2-3 become bits
        // 6-7.
        if (s->ar[0x10] & 0x80)
            v = ((s->ar[0x14] & 0x0f) << 4) | (v & 0x0f);
        else
            v = ((s->ar[0x14] & 0x0c) << 4) | (v & 0x3f);
        const uint8_t *p = s->palette + 3 * v;
        uint32_t col = s->rgb_to_pixel(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            full_update = 1;
            s->last_palette[i] = col;
        }
    }
    return full_update;
}

// Shares last_palette with update_palette16, so entries 0-15 hold whichever palette was converted
// last and are compared afresh after a mode switch.
int update_palette256(VGAState *s)
{
    int full_update = 0;
    for (int i = 0; i < 256; i++) {
        const uint8_t *p = s->palette + 3 * i;
        uint32_t col = s->dac_8bit ? s->rgb_to_pixel(p[0], p[1], p[2])
                                   : s->rgb_to_pixel(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->last_palette[i]) {
            full_update = 1;
            s->last_palette[i] = col;
        }
    }
    return full_update;
}

// Must run before start_addr, line_offset or line_compare is used in a frame. A change moves the
// whole picture, so callers add the result to full_update.
int update_basic_params(VGAState *s)
{
    uint32_t line_offset, start_addr, line_compare;
    s->get_offsets(s, &line_offset, &start_addr, &line_compare);
    if (line_offset != s->line_offset || start_addr != s->start_addr ||
        line_compare != s->line_compare) {
        s->line_offset = line_offset;
        s->start_addr = start_addr;
        s->line_compare = line_compare;
        return 1;
    }
    return 0;
}

int depth_index(VGAState *s)
{
    return vga_depth_index(s->ds->depth, s->ds->bgr);
}

int bytes_per_pixel(DisplayState *ds)
{
    return (ds->depth + 7) >> 3;
}

// A frame the surface cannot hold is not drawn; the message comes once per
// size so a guest cannot flood the log.
bool surface_holds(VGAState *s, int width, int height)
{
    static int refused_w = -1, refused_h = -1;
    DisplayState *ds = s->ds;
    // The null test comes first, and the product is taken in 64 bits so that a large width cannot
    // overflow before it is compared with linesize.
    bool fits = ds->data && width <= ds->width && height <= ds->height &&
                int64_t(width) * bytes_per_pixel(ds) <= ds->linesize;
    if (!fits && (width != refused_w || height != refused_h)) {
        fprintf(stderr, "vga: a %dx%d screen does not fit the %dx%d surface; not drawn\n", width,
                height, ds->width, ds->height);
        refused_w = width;
        refused_h = height;
    }
    return fits;
}

bool page_dirty(uint64_t page_addr)
{
    uint64_t page = page_addr >> 12;
    // Pages the dirty map does not cover count as written.
    if (!phys_ram_dirty || page >= phys_ram_size / 4096)
        return true;
    return phys_ram_dirty[page] & 1;
}

// The glyph colour table follows the 16 text colours and the depth.
void update_glyph_colours(VGAState *s, int di)
{
    vga_glyph_colours *t = &s->glyph_colours;
    // Needs last_palette already refreshed by update_palette16. The table keeps a copy of the
    // palette it was built from, so an unchanged palette and depth cost only this comparison.
    if (t->depth_index == di && !memcmp(t->palette, s->last_palette, sizeof t->palette))
        return;
    vga_fill_glyph_colours_table[di](t, s->last_palette);
    memcpy(t->palette, s->last_palette, sizeof t->palette);
    t->depth_index = di;
}

uint32_t cell_word(VGAState *s, uint64_t byte)
{
    // An address past the end reads as character 0 with attribute 0. The address is 64-bit, so
    // adding 2 does not wrap.
    if (byte + 2 > s->vram_size)
        return 0;
    return s->vram_ptr[byte] | uint32_t(s->vram_ptr[byte + 1]) << 8;
}

void draw_text(VGAState *s, int full_update)
{
    DisplayState *ds = s->ds;
    vga_stop_dirty_tracking();

    int cheight = (s->cr[9] & 0x1f) + 1;
    int cw = (s->sr[1] & 0x08) ? 16 : (s->sr[1] & 0x01) ? 8 : 9;
    int width = s->cr[1] + 1;
    int height;
    if (s->cr[6] == 100) {
        height = 100;
    } else {
        // The last scan line number has ten bits: bit 1 of cr[7] becomes bit 8 and bit 6 becomes
        // bit 9. With 0x8f in cr[0x12] and bit 1 set this is 399, which gives 400 / 16 = 25 rows.
        int lines = s->cr[0x12] | ((s->cr[7] & 0x02) << 7) | ((s->cr[7] & 0x40) << 3);
        height = (lines + 1) / cheight;
    }
    // last_ch_attr is walked one entry per cell in the loop below, so this limit keeps the walk
    // inside it. 256 columns by 100 rows is refused, for example.
    if (width * height > VGA_MAX_CELLS)
        return;

    s->last_scr_width = uint32_t(width * cw);
    s->last_scr_height = uint32_t(height * cheight);
    // last_width and last_height count cells here but pixels in draw_graphic. A non-zero
    // last_depth can remain from a shared graphic mode and forces the surface to be set up again
    // for text.
    if (uint32_t(width) != s->last_width || uint32_t(height) != s->last_height ||
        cw != s->last_cw || cheight != s->last_ch || s->last_depth) {
        ds->dpy_resize(ds, width * cw, height * cheight);
        s->last_depth = 0;
        s->last_width = uint32_t(width);
        s->last_height = uint32_t(height);
        s->last_ch = uint8_t(cheight);
        s->last_cw = uint8_t(cw);
        full_update = 1;
    }
    if (!surface_holds(s, width * cw, height * cheight))
        return;
    // Depth, data and linesize are taken from ds only after the resize, since the front end may
    // replace them in that callback.
    int di = depth_index(s);
    s->rgb_to_pixel = rgb_to_pixel_dup_table[di];
    full_update |= update_palette16(s);
    update_glyph_colours(s, di);

    uint32_t v = s->sr[3];
    // Three bits of sr[3] select one of eight 32 KB font banks, and the 2 added selects plane 2
    // within each group of four bytes. With sr[3] = 0x10 the first font starts at 32768 + 2 =
    // 32770.
    uint32_t offset0 = ((((v >> 4) & 1) | ((v << 1) & 6)) * 8192 * 4) + 2;
    uint32_t offset1 = ((((v >> 5) & 1) | ((v >> 1) & 6)) * 8192 * 4) + 2;
    if (offset0 != s->font_offsets[0] || offset1 != s->font_offsets[1]) {
        s->font_offsets[0] = offset0;
        s->font_offsets[1] = offset1;
        full_update = 1;
    }
    // New glyph shapes leave the character codes unchanged, so comparing cells would not notice
    // them.
    if (s->plane_updated & (1 << 2)) {
        s->plane_updated = 0;
        full_update = 1;
    }
    full_update |= update_basic_params(s);

    // Counted in cells from the start of the screen. A cursor before start_addr wraps to a huge
    // unsigned value, which the VGA_MAX_CELLS tests below then reject.
    uint32_t cursor_offset = ((s->cr[0x0e] << 8) | s->cr[0x0f]) - s->start_addr;
    if (cursor_offset != s->cursor_offset || s->cr[0xa] != s->cursor_start ||
        s->cr[0xb] != s->cursor_end) {
        // A cell word has only 16 bits, so -1 never matches one. This forces a redraw of the cell
        // the cursor leaves, which erases it, and of the cell it enters.
        if (s->cursor_offset < VGA_MAX_CELLS)
            s->last_ch_attr[s->cursor_offset] = uint32_t(-1);
        if (cursor_offset < VGA_MAX_CELLS)
            s->last_ch_attr[cursor_offset] = uint32_t(-1);
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[0xa];
        s->cursor_end = s->cr[0xb];
    }

    vga_draw_glyph8_func *glyph8 =
        cw == 16 ? vga_draw_glyph16_table[di] : vga_draw_glyph8_table[di];
    vga_draw_glyph9_func *glyph9 = vga_draw_glyph9_table[di];
    int bpp = bytes_per_pixel(ds);
    int linesize = ds->linesize;
    uint32_t *ch_attr = s->last_ch_attr;
    uint8_t *dest = ds->data;
    // Cells lie four bytes apart, with character and attribute in the first two. line_offset is
    // already in bytes: cr[0x13] = 40 gives 320, or 80 cells.
    uint64_t row_addr = uint64_t(s->start_addr) * 4;
    // Adding start_addr back in 32 bits undoes any wrap in cursor_offset: start 100 and cursor 50
    // give 50 again.
    uint64_t cursor_addr = uint64_t(uint32_t(s->start_addr + s->cursor_offset)) * 4;
    for (int cy = 0; cy < height; cy++) {
        uint8_t *d1 = dest;
        uint64_t src = row_addr;
        int cx_min = width, cx_max = -1;
        for (int cx = 0; cx < width; cx++, src += 4, d1 += cw * bpp, ch_attr++) {
            uint32_t ch_attr_word = cell_word(s, src);
            if (!full_update && ch_attr_word == *ch_attr)
                continue;
            *ch_attr = ch_attr_word;
            unsigned ch = ch_attr_word & 0xff;
            unsigned cattr = ch_attr_word >> 8;
            // Attribute bit 3 chooses between the two fonts. A glyph takes 32 rows of 4 bytes,
            // whatever the cell height, so blank_glyph is large enough for the tallest cell of 32
            // lines.
            uint32_t font_base = s->font_offsets[(cattr >> 3) & 1] + 32 * 4 * ch;
            static const uint8_t blank_glyph[32 * 4] = {};
            const uint8_t *font = font_base + 4u * cheight <= s->vram_size
                                      ? s->vram_ptr + font_base
                                      : blank_glyph;
            vga_cell_colours colours = s->glyph_colours.nibble[cattr];
            // For these characters the ninth column repeats the eighth, so that line graphics join
            // across cells.
            int dup9 = ch >= 0xb0 && ch <= 0xdf && (s->ar[0x10] & 0x04);
            if (cw != 9)
                glyph8(d1, linesize, font, cheight, colours);
            else
                glyph9(d1, linesize, font, cheight, colours, dup9);
            if (src == cursor_addr && !(s->cr[0x0a] & 0x20)) {
                int line_start = s->cr[0x0a] & 0x1f;
                int line_last = s->cr[0x0b] & 0x1f;
                if (line_last > cheight - 1)
                    line_last = cheight - 1;
                if (line_last >= line_start && line_start < cheight) {
                    int h = line_last - line_start + 1;
                    uint8_t *d = d1 + linesize * line_start;
                    if (cw != 9)
                        glyph8(d, linesize, cursor_glyph, h, colours);
                    else
                        glyph9(d, linesize, cursor_glyph, h, colours, 1);
                }
            }
            if (cx < cx_min)
                cx_min = cx;
            cx_max = cx;
        }
        // One rectangle per row spans the first to the last changed cell, including unchanged
        // cells between them.
        if (cx_max != -1)
            ds->dpy_update(ds, cx_min * cw, cy * cheight, (cx_max - cx_min + 1) * cw, cheight);
        dest += linesize * cheight;
        row_addr += s->line_offset;
    }
}

// How guest memory becomes a line: the index of the line renderer, the guest bits per output pixel
// before any doubling to disp_width, and the palette to refresh first.
struct graphic_kind {
    int line;
    int bits;
    int palette;  // 0 none, 16 or 256
};

graphic_kind choose_kind(VGAState *s, int shift_control, int depth)
{
    bool dbl = s->sr[0x01] & 8;
    if (shift_control == 0)
        return {dbl ? VGA_DRAW_LINE4D2 : VGA_DRAW_LINE4, 4, 16};
    if (shift_control == 1)
        return {dbl ? VGA_DRAW_LINE2D2 : VGA_DRAW_LINE2, 4, 16};
    switch (depth) {
    case 8:
        return {VGA_DRAW_LINE8, 8, 256};
    case 15:
        return {VGA_DRAW_LINE15, 16, 0};
    case 16:
        return {VGA_DRAW_LINE16, 16, 0};
    case 24:
        return {VGA_DRAW_LINE24, 24, 0};
    case 32:
        return {VGA_DRAW_LINE32, 32, 0};
    // Reached with depth 0, as vga_get_bpp reports when VBE is off. One byte covers two pixels,
    // hence 4 bits each: 640 pixels take 320 bytes.
    default:
        return {VGA_DRAW_LINE8D2, 4, 256};
    }
}

void draw_graphic(VGAState *s, int full_update)
{
    DisplayState *ds = s->ds;
    full_update |= update_basic_params(s);
    int width, height;
    s->get_resolution(s, &width, &height);
    int disp_width = width;

    int shift_control = (s->gr[0x05] >> 5) & 3;
    int double_scan = s->cr[0x09] >> 7;
    // The number of extra times each line is shown. With cr[0x09] = 0x41 this is (2 << 0) - 1 = 1,
    // so 200 guest lines fill 400. When shift_control is 1 only double_scan repeats lines.
    int multi_scan = shift_control != 1 ? (((s->cr[0x09] & 0x1f) + 1) << double_scan) - 1
                                        : double_scan;
    if (shift_control != s->shift_control || double_scan != s->double_scan) {
        full_update = 1;
        s->shift_control = uint8_t(shift_control);
        s->double_scan = uint8_t(double_scan);
    }
    if (shift_control <= 1 && (s->sr[0x01] & 8))
        disp_width <<= 1;

    int depth = s->get_bpp(s);
    uint8_t *start_pixels = s->vram_ptr + uint64_t(s->start_addr) * 4;
    bool start_in_vram = uint64_t(s->start_addr) * 4 < s->vram_size;
    if (ds->dpy_resize_shared) {
        if (s->line_offset != s->last_line_offset || uint32_t(disp_width) != s->last_width ||
            uint32_t(height) != s->last_height || uint32_t(depth) != s->last_depth) {
            ds->dpy_resize_shared(ds, disp_width, height, depth, int(s->line_offset),
                                  start_in_vram ? start_pixels : s->vram_ptr);
            s->last_scr_width = uint32_t(disp_width);
            s->last_scr_height = uint32_t(height);
            s->last_width = uint32_t(disp_width);
            s->last_height = uint32_t(height);
            s->last_line_offset = s->line_offset;
            s->last_depth = uint32_t(depth);
            full_update = 1;
        } else if (ds->shared_buf && (full_update || ds->data != start_pixels) && start_in_vram) {
            // The front end already shows video memory, so panning only needs the new start
            // address and no resize.
            ds->dpy_setdata(ds, start_pixels);
        }
    } else if (uint32_t(disp_width) != s->last_width || uint32_t(height) != s->last_height) {
        ds->dpy_resize(ds, disp_width, height);
        s->last_scr_width = uint32_t(disp_width);
        s->last_scr_height = uint32_t(height);
        s->last_width = uint32_t(disp_width);
        s->last_height = uint32_t(height);
        full_update = 1;
    }
    // Read after the resize callback, because there the front end accepts or declines sharing.
    bool shared = ds->shared_buf;
    // The height limit also keeps y >> 5 inside invalidated_y_table. A shared surface is not
    // checked for size because no pixels are written to it.
    if (height > VGA_MAX_HEIGHT || (!shared && !surface_holds(s, disp_width, height)))
        return;

    int di = depth_index(s);
    s->rgb_to_pixel = rgb_to_pixel_dup_table[di];
    graphic_kind kind = choose_kind(s, shift_control, depth);
    if (kind.palette == 16)
        full_update |= update_palette16(s);
    else if (kind.palette == 256)
        full_update |= update_palette256(s);
    vga_draw_line_func *draw_line = vga_draw_line_table[kind.line * NB_DEPTHS + di];

    // Called before the loop reads invalidated_y_table, so lines marked here are redrawn in this
    // same pass.
    if (!shared && s->cursor_invalidate)
        s->cursor_invalidate(s);
    if (s->lfb_addr)
        vga_sync_dirty_vram(s, s->start_addr, height, s->line_offset, multi_scan);

    uint64_t line_offset = s->line_offset;
    uint32_t addr1 = s->start_addr * 4;
    uint32_t bwidth = uint32_t((int64_t(width) * kind.bits + 7) / 8);
    int y_start = -1;
    uint64_t page_min = UINT64_MAX, page_max = 0;
    int y1 = 0;
    int multi_run = multi_scan;
    uint8_t *d = ds->data;
    int linesize = ds->linesize;
    for (int y = 0; y < height; y++) {
        uint32_t addr = addr1;
        // With bit 0 clear, the low bit of the line counter replaces address bit 14 or 15, so odd
        // lines come from a separate bank 16 KB or 32 KB away.
        if (!(s->cr[0x17] & 1)) {
            int shift = 14 + ((s->cr[0x17] >> 6) & 1);
            addr = (addr & ~(1u << shift)) | (uint32_t(y1 & 1) << shift);
        }
        if (!(s->cr[0x17] & 2))
            addr = (addr & ~0x8000u) | (uint32_t(y1 & 2) << 14);
        uint64_t page0 = s->vram_offset + (addr & ~0xfffu);
        uint64_t page1 = s->vram_offset + ((uint64_t(addr) + bwidth - 1) & ~uint64_t(0xfff));
        bool update = full_update || page_dirty(page0) || page_dirty(page1);
        // A line that touches three pages has its middle page tested as well.
        if (page1 - page0 > 4096)
            update |= page_dirty(page0 + 4096);
        update |= (s->invalidated_y_table[y >> 5] >> (y & 0x1f)) & 1;
        if (update) {
            if (y_start < 0)
                y_start = y;
            if (page0 < page_min)
                page_min = page0;
            if (page1 > page_max)
                page_max = page1;
            // A shared surface is the guest's own memory, so its lines are only reported;
            // converting them in place would overwrite guest pixels.
            if (!shared) {
                uint8_t *line = d + int64_t(linesize) * y;
                // Lines past the end of video memory show as black.
                if (uint64_t(addr) + bwidth <= s->vram_size)
                    draw_line(s, line, s->vram_ptr + addr, width);
                else
                    memset(line, 0, size_t(disp_width) * bytes_per_pixel(ds));
                if (s->cursor_draw_line)
                    s->cursor_draw_line(s, line, y);
            }
        } else if (y_start >= 0) {
            // A clean line ends a run of redrawn ones, so each run is reported as one rectangle.
            // The run still open at the bottom is reported after the loop.
            ds->dpy_update(ds, 0, y_start, disp_width, y - y_start);
            y_start = -1;
        }
        if (!multi_run) {
            // Where line counter bits select a bank, the address advances only after the banks
            // have been used: with both low bits of cr[0x17] clear, after every fourth line; with
            // both set, after each line.
            int mask = (s->cr[0x17] & 3) ^ 3;
            if ((y1 & mask) == mask)
                addr1 += uint32_t(line_offset);
            y1++;
            multi_run = multi_scan;
        } else {
            multi_run--;
        }
        // Split screen: the lines after this one start again at the beginning of video memory. It
        // must follow the advance above, which would otherwise shift the restart.
        if (uint32_t(y) == s->line_compare)
            addr1 = 0;
    }
    if (y_start >= 0)
        ds->dpy_update(ds, 0, y_start, disp_width, height - y_start);
    // Cleared only after the loop, because several lines can share a page; clearing it at the
    // first would hide the write from the next.
    if (page_max >= page_min)
        cpu_physical_memory_reset_dirty(page_min, page_max + 4096, 1);
    // Whole 32-line words are cleared: 480 lines take 15 words, or 60 bytes.
    memset(s->invalidated_y_table, 0, ((height + 31) >> 5) * 4);
}

void draw_blank(VGAState *s, int full_update)
{
    DisplayState *ds = s->ds;
    // Blanking is painted once, when the mode is entered, over the last size in pixels that the
    // text or graphic path recorded.
    if (!full_update || !s->last_scr_width || !s->last_scr_height)
        return;
    vga_stop_dirty_tracking();
    if (!surface_holds(s, int(s->last_scr_width), int(s->last_scr_height)))
        return;
    s->rgb_to_pixel = rgb_to_pixel_dup_table[depth_index(s)];
    // At depth 8 black is whatever value the converter gives it; at other depths it is all zero
    // bytes.
    int val = ds->depth == 8 ? int(s->rgb_to_pixel(0, 0, 0) & 0xff) : 0;
    size_t w = size_t(s->last_scr_width) * bytes_per_pixel(ds);
    uint8_t *d = ds->data;
    for (uint32_t i = 0; i < s->last_scr_height; i++, d += ds->linesize)
        memset(d, val, w);
    ds->dpy_update(ds, 0, 0, int(s->last_scr_width), int(s->last_scr_height));
}

}  // namespace

int vga_get_bpp(VGAState *s)
{
    if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED)
        return s->vbe_regs[VBE_DISPI_INDEX_BPP];
    return 0;
}

void vga_get_offsets(VGAState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                     uint32_t *pline_compare)
{
    // VBE has no split screen, and 65535 lies beyond the tallest frame drawn, so the restart in
    // draw_graphic never triggers. The CRTC value has ten bits, with bit 8 from cr[0x07] and bit 9
    // from cr[0x09].
    if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED) {
        *pline_offset = s->vbe_line_offset;
        *pstart_addr = s->vbe_start_addr;
        *pline_compare = 65535;
        return;
    }
    *pline_offset = s->cr[0x13] << 3;
    *pstart_addr = s->cr[0x0d] | (s->cr[0x0c] << 8);
    *pline_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
}

void vga_get_resolution(VGAState *s, int *pwidth, int *pheight)
{
    // The CRTC registers hold counts minus one, the width in units of 8 pixels: 0x4f gives 80 * 8
    // = 640.
    if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED) {
        *pwidth = s->vbe_regs[VBE_DISPI_INDEX_XRES];
        *pheight = s->vbe_regs[VBE_DISPI_INDEX_YRES];
        return;
    }
    *pwidth = (s->cr[0x01] + 1) * 8;
    *pheight = (s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3)) + 1;
}

void vga_update_display(void *opaque)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    if (s->ds->depth == 0)
        return;
    int full_update = 0;
    int graphic_mode;
    // Bit 5 of the attribute index overrides the graphics register: while it is clear the screen
    // is blank.
    if (!(s->ar_index & 0x20))
        graphic_mode = GMODE_BLANK;
    else
        graphic_mode = s->gr[6] & 1;
    if (graphic_mode != s->graphic_mode) {
        s->graphic_mode = graphic_mode;
        full_update = 1;
    }
    switch (graphic_mode) {
    case GMODE_TEXT:
        draw_text(s, full_update);
        break;
    case GMODE_GRAPH:
        draw_graphic(s, full_update);
        break;
    default:
        draw_blank(s, full_update);
        break;
    }
}

void vga_invalidate_display(void *opaque)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    // No real size equals this value, so the next text or graphic refresh resizes the surface and
    // redraws it fully.
    s->last_width = uint32_t(-1);
    s->last_height = uint32_t(-1);
}

void vga_invalidate_scanlines(VGAState *s, int y1, int y2)
{
    if (y1 >= VGA_MAX_HEIGHT || y1 < 0)
        return;
    if (y2 >= VGA_MAX_HEIGHT)
        y2 = VGA_MAX_HEIGHT;
    for (int y = y1; y < y2; y++)
        s->invalidated_y_table[y >> 5] |= 1u << (y & 0x1f);
}
