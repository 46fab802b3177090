/*
 * Models a display controller fed byte by byte over a serial link and paints its grey-level memory
 * on a display surface. The command/data line sets the mode that ssd0323_xfer_ssi consults:
 * command bytes are collected until their arguments are complete, data bytes go to the framebuffer
 * at an address that moves within a window. The refresh handlers installed by ssd0323_init work on
 * the same state. Data and invalidation set redraw, which the refresh tests before it paints.
 */
#include "dm/hw/bus/ssd0323.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/hw/bus/oled_pixels.h"
#include "dm/ui/console.h"

#include <stdio.h>

namespace {

// A byte holds two pixels, so 64 bytes make a row of 128. The memory has 80 rows, of which the
// first 64 are shown.
constexpr int ROWS = 80, ROW_BYTES = 64, SHOWN_ROWS = 64;

// Argument bytes of each command; -1 for an unknown one.
int arguments_of(int cmd)
{
    switch (cmd) {
    case 0x15:
    case 0x75:
        return 2;
    case 0x81:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA8:
    case 0xAD:
    case 0xB1:
    case 0xB2:
    case 0xB3:
    case 0xBC:
    case 0xBE:
    case 0xBF:
        return 1;
    case 0xB8:
        // The longest argument list, and exactly the size of cmd_data; a longer one would need a
        // larger array.
        return 8;
    case 0x84:
    case 0x85:
    case 0x86:
    case 0xA4:
    case 0xA5:
    case 0xA6:
    case 0xA7:
    case 0xAE:
    case 0xAF:
    case 0xE3:
    case 0xFF:
        return 0;
    default:
        return -1;
    }
}

void run_command(ssd0323_state *s)
{
    switch (s->cmd) {
    case 0x15:
        // Setting the window also moves the write address to its start. The modulo keeps any
        // argument inside the framebuffer: 200 becomes 8.
        s->col = s->col_start = s->cmd_data[0] % ROW_BYTES;
        s->col_end = s->cmd_data[1] % ROW_BYTES;
        break;
    case 0x75:
        s->row = s->row_start = s->cmd_data[0] % ROWS;
        s->row_end = s->cmd_data[1] % ROWS;
        break;
    case 0xA0:
        s->remap = s->cmd_data[0];
        break;
    default:
        break;  // contrast, grey scale and the like change nothing shown
    }
}

void command_byte(ssd0323_state *s, int data)
{
    // cmd_len counts the opcode as well, so argument n is stored at cmd_len - 1.
    if (s->cmd_len == 0)
        s->cmd = data;
    else
        s->cmd_data[s->cmd_len - 1] = data;
    s->cmd_len++;
    int needed = arguments_of(s->cmd);
    // Only an opcode byte can get here, so data is the command itself. Resetting the length makes
    // the next byte a new opcode.
    if (needed < 0) {
        fprintf(stderr, "ssd0323: error: Unknown command: 0x%x\n", data);
        s->cmd_len = 0;
        return;
    }
    // For 0x15 the length is 1, 2 and then 3 after each byte; the command runs at 3, when both
    // arguments are in.
    if (s->cmd_len - 1 < needed)
        return;
    run_command(s);
    s->cmd_len = 0;
}

// The address moves within the window, across or (remap bit 2) down.
void advance(ssd0323_state *s)
{
    if (s->remap & 4) {
        // In a window of columns 10-11 and rows 78-79 the order is (78,10), (79,10), (78,11),
        // (79,11) and back to (78,10).
        if (++s->row > s->row_end) {
            s->row = s->row_start;
            s->col++;
        }
        if (s->col > s->col_end)
            s->col = s->col_start;
    } else {
        // Both ends are below the memory size and passing one returns to the start, so the address
        // stays in range even when a start exceeds its end.
        if (++s->col > s->col_end) {
            s->row++;
            s->col = s->col_start;
        }
        if (s->row > s->row_end)
            s->row = s->row_start;
    }
}

// The surface bytes of grey level g.
void grey(int depth, int g, uint8_t *out)
{
    if (depth == 15) {
        // Widens 4 bits to 5 by repeating the top bit: 7 becomes 14 and 15 becomes 31. The low
        // byte of the pixel comes first, so level 7 is 0xCE, 0x39.
        int c = 2 * g + (g >> 3);
        out[0] = uint8_t((c << 5) | c);
        out[1] = uint8_t((c << 2) | (c >> 3));
    } else if (depth == 16) {
        int c = 2 * g + (g >> 3);
        // Green has six bits here and repeats the top bit of c as its lowest, so 31 becomes 63 and
        // white stays full.
        out[0] = uint8_t(c | (c << 6) | ((c << 1) & 0x20));
        out[1] = uint8_t((c << 3) | (c >> 2));
    } else {
        // Multiplying by 0x11 repeats the nibble, 7 to 0x77. The fourth byte matters only at four
        // bytes per pixel.
        out[0] = out[1] = out[2] = uint8_t(g * 0x11);
        out[3] = 0;
    }
}

void ssd0323_draw(ssd0323_state *s, int bpp)
{
    uint8_t colours[16][4];
    for (int g = 0; g < 16; g++)
        grey(s->ds->depth, g, colours[g]);
    for (int y = 0; y < SHOWN_ROWS; y++) {
        const uint8_t *row = s->framebuffer + y * ROW_BYTES;
        for (int x = 0; x < ROW_BYTES; x++) {
            // A memory byte covers eight surface columns, four for each nibble, with the high
            // nibble on the left.
            oled_put_block(s->ds, x * 8, y * 4, colours[row[x] >> 4], bpp);
            oled_put_block(s->ds, x * 8 + 4, y * 4, colours[row[x] & 15], bpp);
        }
    }
}

void ssd0323_update_display(void *opaque)
{
    ssd0323_state *s = static_cast<ssd0323_state *>(opaque);
    int bpp = oled_bytes_per_pixel(s->ds);
    if (bpp == 0)
        return;
    if (s->redraw) {
        // An unsupported depth is reported only when there is something to paint, and then the
        // update is skipped too.
        if (bpp < 0) {
            fprintf(stderr, "ssd0323: error: Bad color depth\n");
            return;
        }
        ssd0323_draw(s, bpp);
    }
    s->ds->dpy_update(s->ds, 0, 0, ROW_BYTES * 8, SHOWN_ROWS * 4);
}

void ssd0323_invalidate_display(void *opaque)
{
    static_cast<ssd0323_state *>(opaque)->redraw = 1;
}

void ssd0323_cd(void *opaque, int, int level)
{
    // A command still waiting for arguments is kept while the line selects data and goes on when
    // it returns.
    static_cast<ssd0323_state *>(opaque)->mode = level ? SSD0323_DATA : SSD0323_CMD;
}

}  // namespace

int ssd0323_xfer_ssi(void *opaque, int data)
{
    ssd0323_state *s = static_cast<ssd0323_state *>(opaque);
    data &= 0xFF;
    if (s->mode == SSD0323_DATA) {
        s->framebuffer[s->row * ROW_BYTES + s->col] = uint8_t(data);
        advance(s);
        s->redraw = 1;
    } else {
        command_byte(s, data);
    }
    return 0;
}

void *ssd0323_init(DisplayState *ds, gorf_irq *cmd_p)
{
    ssd0323_state *s = static_cast<ssd0323_state *>(gorf_mallocz(sizeof(ssd0323_state)));
    if (!s)
        hw_error("ssd0323: out of memory");
    s->ds = ds;
    // With both ends left at zero the window would be the single byte at row 0, column 0.
    s->col_end = ROW_BYTES - 1;
    s->row_end = ROWS - 1;
    ds->hw_update = ssd0323_update_display;
    ds->hw_invalidate = ssd0323_invalidate_display;
    ds->hw_opaque = s;
    graphic_console_init(ds);
    ds->dpy_resize(ds, ROW_BYTES * 8, SHOWN_ROWS * 4);
    *cmd_p = gorf_allocate_irqs(ssd0323_cd, s, 1)[0];
    return s;
}
