// The Cirrus BitBLT engine: decodes the transfer registers when the guest
// starts a transfer, picks one raster-operation member, and runs fills,
// pattern fills, copies and colour expansion from video memory at once, or
// collects a system-to-video transfer's source from guest writes and draws
// it line by line. Every rectangle is checked against video memory before a
// pixel moves, and the members confine what passes the check.
#include "dm/display_state.h"
#include "dm/hw/display/byte_access.h"
#include "dm/hw/display/cirrus_rop.h"
#include "dm/hw/display/cirrus_state.h"

#include <stdio.h>
#include <string.h>

namespace {

// The graphics registers behind the register block's offsets.
struct blt_register {
    uint8_t offset, gr;
};
// Offsets 0x00 and 0x04 have no row because they belong to the two shadow bytes, which the
// memory-mapped handlers below answer before they search here. The rows keep a multi-byte value in
// ascending order: offsets 0x05, 0x06 and 0x07 lead to 0x11, 0x13 and 0x15, the upper foreground
// bytes that follow the shadow at 0x04.
constexpr blt_register blt_registers[] = {
    {0x01, 0x10}, {0x02, 0x12}, {0x03, 0x14}, {0x05, 0x11}, {0x06, 0x13}, {0x07, 0x15},
    {0x08, 0x20}, {0x09, 0x21}, {0x0a, 0x22}, {0x0b, 0x23}, {0x0c, 0x24}, {0x0d, 0x25},
    {0x0e, 0x26}, {0x0f, 0x27}, {0x10, 0x28}, {0x11, 0x29}, {0x12, 0x2a}, {0x14, 0x2c},
    {0x15, 0x2d}, {0x16, 0x2e}, {0x17, 0x2f}, {0x18, 0x30}, {0x1a, 0x32}, {0x1b, 0x33},
    {0x1c, 0x34}, {0x1d, 0x35}, {0x20, 0x38}, {0x21, 0x39}, {0x40, 0x31},
};

// A linear search, with -1 for an offset that has no row. The read handler turns that into 0xff
// and the write handler drops the byte.
int blt_register_at(unsigned offset)
{
    for (const blt_register &r : blt_registers)
        if (r.offset == offset)
            return r.gr;
    return -1;
}

// Builds a colour of as many bytes as the pixel is wide, the shadow as the lowest; bytes above the
// width stay 0. The registers step by two because foreground and background alternate: 0x11, 0x13,
// 0x15 against 0x10, 0x12, 0x14. At 3 bytes a pixel, a shadow of 0x7f with 0x1e and 0xa5 in the
// first two registers gives 0xa51e7f.
uint32_t colour(CirrusVGAState *s, uint8_t shadow, int first_gr)
{
    uint32_t c = shadow;
    for (int b = 1; b < s->cirrus_blt_pixelwidth; b++)
        c |= uint32_t(s->gr[first_gr + 2 * (b - 1)]) << (8 * b);
    return c;
}

void set_fgcol(CirrusVGAState *s)
{
    s->cirrus_blt_fgcol = colour(s, s->cirrus_shadow_gr1, 0x11);
}

void set_bgcol(CirrusVGAState *s)
{
    s->cirrus_blt_bgcol = colour(s, s->cirrus_shadow_gr0, 0x10);
}

// Height times pitch from the masked address, in 32 bits: a backward
// rectangle that would run below offset 0 wraps to a huge value.
bool fits_vram(CirrusVGAState *s, uint32_t addr, int pitch)
{
    // Two lines at pitch -64 from address 0 give 0xffffff80, which no video memory size reaches,
    // so the rectangle is refused. Five lines at pitch 64 from 0x1010 give 0x1150. The sum counts
    // whole pitches and leaves the width out.
    uint32_t end = uint32_t(s->cirrus_blt_height) * uint32_t(pitch) + (addr & s->cirrus_addr_mask);
    return end <= s->vram_size;
}

// Uses the pitches as they stand in the state, so a backward copy must come here after choose_rop
// has negated them. The source is tested even for a fill or pattern, so its registers can refuse a
// transfer that never reads through them.
bool size_test(CirrusVGAState *s)
{
    return fits_vram(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch) &&
           fits_vram(s, s->cirrus_blt_srcaddr, s->cirrus_blt_srcpitch);
}

// Wraps the starting address alone; the bytes a member reaches from there are not masked here.
uint8_t *vram_at(CirrusVGAState *s, uint32_t addr)
{
    return s->vram_ptr + (addr & s->cirrus_addr_mask);
}

bool backward(CirrusVGAState *s)
{
    return s->cirrus_blt_mode & CIRRUS_BLTMODE_BACKWARDS;
}

// Only copies run backward; fills, patterns and expansion ignore the bit.
bool backward_copy(CirrusVGAState *s)
{
    return backward(s) &&
           !(s->cirrus_blt_mode & (CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_PATTERNCOPY));
}

// The written lines' pages are marked for the refresh; a backward
// rectangle lies below its address.
void cirrus_invalidate_region(CirrusVGAState *s, uint32_t off_begin, int off_pitch,
                              int bytesperline, int lines)
{
    // The pitch is added modulo 2^32, so a negative one steps upward through memory, and the mask
    // is applied afresh to each line.
    for (int y = 0; y < lines; y++, off_begin += uint32_t(off_pitch)) {
        uint32_t begin = off_begin & s->cirrus_addr_mask;
        uint32_t end = (begin + uint32_t(bytesperline)) & s->cirrus_addr_mask;
        // Starts at the page that holds the first byte, not at the byte itself: 16 bytes from
        // 0x2ff8 end at 0x3008, so pages 0x2000 and 0x3000 are both marked.
        for (uint32_t page = begin & ~0xfffu; page < end; page += 4096)
            vga_mark_dirty(s, page & s->cirrus_addr_mask);
    }
}

void invalidate_destination(CirrusVGAState *s, uint32_t addr, int lines)
{
    int width = s->cirrus_blt_width;
    // The address of a backward copy names the last byte of its line. For 20 bytes at 0x200a the
    // line begins at 0x1ff7, which is in the page below.
    if (backward_copy(s))
        addr -= uint32_t(width - 1);
    cirrus_invalidate_region(s, addr, s->cirrus_blt_dstpitch, width, lines);
}

void refuse(CirrusVGAState *s)
{
    cirrus_bitblt_reset(s);
}

// Draws a pattern from either source: the aligned block in video memory or the collected buffer.
// The result is 1 when it drew and 0 when the size test failed; the caller ends the transfer in
// both cases.
int cirrus_bitblt_common_patterncopy(CirrusVGAState *s, const uint8_t *src)
{
    if (!size_test(s))
        return 0;
    s->cirrus_rop(s, vram_at(s, s->cirrus_blt_dstaddr), src, s->cirrus_blt_dstpitch, 0,
                  s->cirrus_blt_width, s->cirrus_blt_height);
    invalidate_destination(s, s->cirrus_blt_dstaddr, s->cirrus_blt_height);
    return 1;
}

// Runs without choose_rop and leaves cirrus_rop untouched. The colour has to be set before the
// call because the fill member gets none as an argument and must find it in the state.
bool solid_fill(CirrusVGAState *s)
{
    if (!size_test(s))
        return false;
    set_fgcol(s);
    int index = rop_to_index[s->gr[0x32]];
    cirrus_fill[index][s->cirrus_blt_pixelwidth - 1](s, vram_at(s, s->cirrus_blt_dstaddr),
                                                      s->cirrus_blt_dstpitch, s->cirrus_blt_width,
                                                      s->cirrus_blt_height);
    invalidate_destination(s, s->cirrus_blt_dstaddr, s->cirrus_blt_height);
    return true;
}

// Chooses the member for the mode and sets the colours it uses; false when
// the mode has none.
bool choose_rop(CirrusVGAState *s)
{
    int index = rop_to_index[s->gr[0x32]];
    int pw = s->cirrus_blt_pixelwidth - 1;
    uint8_t mode = s->cirrus_blt_mode;
    bool transparent = mode & CIRRUS_BLTMODE_TRANSPARENTCOMP;
    bool inverted = s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    // Expansion is tested before the pattern bit because both bits together mean a pattern of
    // single bits, which needs expansion members and colours. Tested the other way round, it would
    // be taken for a full-colour pattern.
    if (mode & CIRRUS_BLTMODE_COLOREXPAND) {
        bool pattern = mode & CIRRUS_BLTMODE_PATTERNCOPY;
        if (transparent) {
            // A transparent expansion draws in one colour, so one is loaded: the background when
            // inverted, else the foreground.
            inverted ? set_bgcol(s) : set_fgcol(s);
            s->cirrus_rop = pattern ? cirrus_colorexpand_pattern_transp[index][pw]
                                    : cirrus_colorexpand_transp[index][pw];
        } else {
            set_fgcol(s);
            set_bgcol(s);
            s->cirrus_rop = pattern ? cirrus_colorexpand_pattern[index][pw]
                                    : cirrus_colorexpand[index][pw];
        }
    } else if (mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        s->cirrus_rop = cirrus_patternfill[index][pw];
    } else if (transparent) {
        // The transparent copy members are used for pixels of 1 and 2 bytes, so pw is 0 or 1 when
        // those tables are indexed. Returning here also leaves the pitches as decoded.
        if (s->cirrus_blt_pixelwidth > 2) {
            printf("src transparent without colorexpand must be 8bpp or 16bpp\n");
            return false;
        }
        s->cirrus_rop = backward(s) ? cirrus_bkwd_transp_rop[index][pw]
                                    : cirrus_fwd_transp_rop[index][pw];
    } else {
        // A plain copy works on bytes and its width is in bytes, so one column serves all pixel
        // widths.
        s->cirrus_rop = backward(s) ? cirrus_bkwd_rop[index][0] : cirrus_fwd_rop[index][0];
    }
    // From here on the sign of the pitch carries the direction: the size test, the line stepping
    // and the screen coordinates all rely on it. It must be negated once per decode, since a
    // second pass would turn it forward again.
    if (backward_copy(s)) {
        s->cirrus_blt_dstpitch = -s->cirrus_blt_dstpitch;
        s->cirrus_blt_srcpitch = -s->cirrus_blt_srcpitch;
    }
    return true;
}

// The source line of a system-to-video transfer, in bytes.
int system_line_length(CirrusVGAState *s)
{
    uint8_t mode = s->cirrus_blt_mode;
    // A pattern arrives in one piece, so its "line" is the whole pattern: 8 bytes for 8 rows of 8
    // bits, or 64 pixels in colour, which is 64 bytes at 8 bits.
    if (mode & CIRRUS_BLTMODE_PATTERNCOPY)
        return mode & CIRRUS_BLTMODE_COLOREXPAND ? 8 : 64 * s->cirrus_blt_pixelwidth;
    if (mode & CIRRUS_BLTMODE_COLOREXPAND) {
        // The width register counts bytes, and the source holds one bit a pixel, so the width is
        // first turned into pixels. Forty pixels take 5 bytes, or 8 when padded to 32-bit words.
        int w = s->cirrus_blt_width / s->cirrus_blt_pixelwidth;
        // Lines of 32-bit granularity are padded to whole 32-bit words.
        if (s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_SOURCEDWORDGRANULARITY)
            return ((w + 31) >> 5) * 4;
        return (w + 7) >> 3;
    }
    // Colour data is rounded up to a multiple of 4 bytes: a 10-byte line is sent as 12.
    return (s->cirrus_blt_width + 3) & ~3;
}

// Prepares the buffer and returns with the busy bit still set; the drawing happens later, as guest
// writes reach cirrus_bitblt_feed. The decoded source pitch is replaced by the line length, which
// cirrus_bitblt_cputovideo_next reads back as its step.
void start_system_to_video(CirrusVGAState *s)
{
    s->cirrus_blt_mode &= ~CIRRUS_BLTMODE_MEMSYSSRC;
    int length = system_line_length(s);
    s->cirrus_blt_srcpitch = length;
    bool pattern = s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY;
    // Counts the bytes still due, padding included: two lines of 12 bytes make 24. A pattern is
    // sent once, whatever the height.
    s->cirrus_srccounter = uint32_t(pattern ? length : length * s->cirrus_blt_height);
    s->cirrus_srcptr = s->cirrus_bltbuf;
    // Marks the end of one line, not of the buffer, so that a full line triggers drawing.
    s->cirrus_srcptr_end = s->cirrus_bltbuf + length;
    // Comes after the pointers and counter are set, so that the memory handlers are chosen by the
    // new state.
    cirrus_update_memory_access(s);
}

// A copy on the screen is handed to the front end when it can move pixels
// itself; the display must be current before it does.
void screen_copy(CirrusVGAState *s)
{
    int depth = s->get_bpp(s) / 8;
    int width = 0, height = 0;
    s->get_resolution(s, &width, &height);
    // A depth of 0 must not reach a division; it leaves line at 0 and the copy counts as not
    // visible.
    int w = depth ? s->cirrus_blt_width / depth : 0;
    int h = s->cirrus_blt_height;
    int sx = -1, sy = -1, dx = -1, dy = -1;
    int64_t line = int64_t(width) * depth;
    if (line > 0) {
        // The display start is scaled by 4 to bytes. Signed 64-bit arithmetic keeps an address
        // before the start negative instead of letting it wrap.
        int64_t src = int64_t(s->cirrus_blt_srcaddr) - int64_t(s->start_addr) * 4;
        int64_t dst = int64_t(s->cirrus_blt_dstaddr) - int64_t(s->start_addr) * 4;
        // With 640 bytes a line at 8 bits, an offset of 2 * 640 + 8 becomes column 8, row 2.
        sx = int((src % line) / depth), sy = int(src / line);
        dx = int((dst % line) / depth), dy = int(dst / line);
        // A backward copy's addresses name the lower right corner, while the front end wants the
        // upper left. For 32 by 4 pixels, column 47 and row 13 become 16 and 10.
        if (s->cirrus_blt_dstpitch < 0) {
            sx -= w - 1, dx -= w - 1;
            sy -= h - 1, dy -= h - 1;
        }
    }
    bool visible = line > 0 && sx >= 0 && sy >= 0 && dx >= 0 && dy >= 0 && sx + w <= width &&
                   dx + w <= width && sy + h <= height && dy + h <= height;
    // The front end can only repeat a plain copy of the source. Any other operation mixes in the
    // destination or computes new values, so its pages are marked and redrawn instead.
    bool notify = visible && (s->cirrus_rop == cirrus_fwd_rop[CIRRUS_ROP_SRC_INDEX][0] ||
                              s->cirrus_rop == cirrus_bkwd_rop[CIRRUS_ROP_SRC_INDEX][0]);
    DisplayState *ds = s->ds;
    if (notify && ds->hw_update)
        ds->hw_update(ds->hw_opaque);
    s->cirrus_rop(s, vram_at(s, s->cirrus_blt_dstaddr), vram_at(s, s->cirrus_blt_srcaddr),
                  s->cirrus_blt_dstpitch, s->cirrus_blt_srcpitch, s->cirrus_blt_width, h);
    if (notify)
        ds->dpy_copy(ds, sx, sy, dx, dy, w, h);
    else
        invalidate_destination(s, s->cirrus_blt_dstaddr, h);
}

void video_to_video(CirrusVGAState *s)
{
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        // Patterns lie on 8-byte boundaries: a source address of 0x3006 still takes its pattern
        // from 0x3000.
        const uint8_t *pattern = s->vram_ptr + ((s->cirrus_blt_srcaddr & s->cirrus_addr_mask) & ~7u);
        cirrus_bitblt_common_patterncopy(s, pattern);
    } else if (s->ds->dpy_copy) {
        screen_copy(s);
    } else if (size_test(s)) {
        s->cirrus_rop(s, vram_at(s, s->cirrus_blt_dstaddr), vram_at(s, s->cirrus_blt_srcaddr),
                      s->cirrus_blt_dstpitch, s->cirrus_blt_srcpitch, s->cirrus_blt_width,
                      s->cirrus_blt_height);
        invalidate_destination(s, s->cirrus_blt_dstaddr, s->cirrus_blt_height);
    }
    // Reached whether the rectangle was drawn or failed its test, so the guest finds the engine
    // idle after either.
    cirrus_bitblt_reset(s);
}

void decode_registers(CirrusVGAState *s)
{
    const uint8_t *gr = s->gr;
    // Width and height are stored less one: 0x002f means 48 bytes, and an empty rectangle cannot
    // be expressed.
    s->cirrus_blt_width = (gr[0x20] | gr[0x21] << 8) + 1;
    s->cirrus_blt_height = (gr[0x22] | gr[0x23] << 8) + 1;
    s->cirrus_blt_dstpitch = gr[0x24] | gr[0x25] << 8;
    s->cirrus_blt_srcpitch = gr[0x26] | gr[0x27] << 8;
    s->cirrus_blt_dstaddr = gr[0x28] | gr[0x29] << 8 | uint32_t(gr[0x2a]) << 16;
    s->cirrus_blt_srcaddr = gr[0x2c] | gr[0x2d] << 8 | uint32_t(gr[0x2e]) << 16;
    s->cirrus_blt_modeext = gr[0x33];
    // The pixel width shares a register with the mode flags. It is split off here as 1 to 4 bytes,
    // so that the stored mode holds flags alone.
    s->cirrus_blt_pixelwidth = ((gr[0x30] & CIRRUS_BLTMODE_PIXELWIDTHMASK) >> 4) + 1;
    s->cirrus_blt_mode = uint8_t(gr[0x30] & ~CIRRUS_BLTMODE_PIXELWIDTHMASK);
}

}  // namespace

// The common end of finished, refused and abandoned transfers. Both pointers return to the start
// of the buffer and the counter to 0 before the memory handlers are chosen again; the remaining
// bits of register 0x31, such as autostart, keep their value.
void cirrus_bitblt_reset(CirrusVGAState *s)
{
    s->gr[0x31] &= uint8_t(~(CIRRUS_BLT_START | CIRRUS_BLT_BUSY | CIRRUS_BLT_FIFOUSED));
    s->cirrus_srcptr = s->cirrus_srcptr_end = s->cirrus_bltbuf;
    s->cirrus_srccounter = 0;
    cirrus_update_memory_access(s);
}

void cirrus_bitblt_start(CirrusVGAState *s)
{
    s->gr[0x31] |= CIRRUS_BLT_BUSY;
    decode_registers(s);
    uint8_t mode = s->cirrus_blt_mode;
    uint8_t system = CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_MEMSYSDEST;
    if ((mode & system) == system)
        return refuse(s);
    // The solid fill asks for pattern and expansion together, with neither transparency nor a
    // system destination. The backward and system-source bits are not in the mask, so a fill is
    // drawn at once even with them set.
    if ((s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_SOLIDFILL) &&
        (mode & (CIRRUS_BLTMODE_MEMSYSDEST | CIRRUS_BLTMODE_TRANSPARENTCOMP |
                 CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND)) ==
            (CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND)) {
        solid_fill(s);
        return cirrus_bitblt_reset(s);
    }
    // Must precede all drawing below, since it sets cirrus_rop, the colours and the signs of the
    // pitches.
    if (!choose_rop(s))
        return refuse(s);
    if (mode & CIRRUS_BLTMODE_MEMSYSSRC)
        return start_system_to_video(s);
    if (mode & CIRRUS_BLTMODE_MEMSYSDEST)
        return refuse(s);
    video_to_video(s);
}

void cirrus_bitblt_cputovideo_next(CirrusVGAState *s)
{
    // A counter of 0 means no transfer is under way, so there is nothing in the buffer to draw.
    if (s->cirrus_srccounter == 0)
        return;
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        cirrus_bitblt_common_patterncopy(s, s->cirrus_bltbuf);
        return cirrus_bitblt_reset(s);
    }
    int length = s->cirrus_blt_srcpitch;
    do {
        // The pitches are 0 because one line is drawn per call; the destination address is
        // advanced below instead.
        s->cirrus_rop(s, vram_at(s, s->cirrus_blt_dstaddr), s->cirrus_bltbuf, 0, 0,
                      s->cirrus_blt_width, 1);
        invalidate_destination(s, s->cirrus_blt_dstaddr, 1);
        s->cirrus_blt_dstaddr += uint32_t(s->cirrus_blt_dstpitch);
        // The last line is due when no more than one line's bytes remain. The reset drops whatever
        // was collected beyond it.
        if (s->cirrus_srccounter <= uint32_t(length))
            return cirrus_bitblt_reset(s);
        s->cirrus_srccounter -= uint32_t(length);
        // Bytes past the line already belong to the next one and move to the front of the buffer.
        // The loop runs again if they already fill a line. Bytes fed singly end exactly on the
        // line, so nothing is carried over then.
        size_t beyond = size_t(s->cirrus_srcptr - s->cirrus_srcptr_end);
        memmove(s->cirrus_bltbuf, s->cirrus_srcptr_end, beyond);
        s->cirrus_srcptr = s->cirrus_bltbuf + beyond;
        s->cirrus_srcptr_end = s->cirrus_bltbuf + length;
    } while (s->cirrus_srcptr >= s->cirrus_srcptr_end);
}

// Needs a collecting transfer, which the caller checks first. Storing the byte that completes a
// line draws it at once, and for the last line also ends the transfer.
void cirrus_bitblt_feed(CirrusVGAState *s, uint8_t value)
{
    *s->cirrus_srcptr++ = value;
    if (s->cirrus_srcptr >= s->cirrus_srcptr_end)
        cirrus_bitblt_cputovideo_next(s);
}

uint8_t cirrus_mmio_blt_read(CirrusVGAState *s, unsigned address)
{
    if (address == 0x00)
        return s->cirrus_shadow_gr0;
    if (address == 0x04)
        return s->cirrus_shadow_gr1;
    int gr = blt_register_at(address);
    return gr < 0 ? 0xff : s->gr[gr];
}

void cirrus_mmio_blt_write(CirrusVGAState *s, unsigned address, uint8_t value)
{
    if (address == 0x00) {
        s->cirrus_shadow_gr0 = value;
        return;
    }
    if (address == 0x04) {
        s->cirrus_shadow_gr1 = value;
        return;
    }
    // Goes through the same hook as a graphics register write, so that effects tied to a register
    // apply here too, such as the start bit in 0x31 behind offset 0x40.
    int gr = blt_register_at(address);
    if (gr >= 0)
        cirrus_hook_write_gr(s, unsigned(gr), value);
}

namespace {

// The window has nothing to read back: it yields all ones at each access size.
uint32_t cirrus_linear_bitblt_readb(void *, uint64_t)
{
    return 0xff;
}

uint32_t cirrus_linear_bitblt_readw(void *, uint64_t)
{
    return 0xffff;
}

uint32_t cirrus_linear_bitblt_readl(void *, uint64_t)
{
    return 0xffffffff;
}

// The address is ignored, so the order of the writes alone places the bytes in the line. Writes
// with no transfer collecting are dropped.
void cirrus_linear_bitblt_writeb(void *opaque, uint64_t, uint32_t val)
{
    CirrusVGAState *s = static_cast<CirrusVGAState *>(opaque);
    if (cirrus_bitblt_collecting(s))
        cirrus_bitblt_feed(s, uint8_t(val));
}

}  // namespace

// Indexed by access size: byte, word, long. Wide writes are split low byte first, so a long of
// 0x0c0b0a09 feeds 0x09 first.
CPUReadMemoryFunc *cirrus_linear_bitblt_read[3] = {
    cirrus_linear_bitblt_readb, cirrus_linear_bitblt_readw, cirrus_linear_bitblt_readl};
CPUWriteMemoryFunc *cirrus_linear_bitblt_write[3] = {
    cirrus_linear_bitblt_writeb, writew_by_bytes<cirrus_linear_bitblt_writeb>,
    writel_by_bytes<cirrus_linear_bitblt_writeb>};
