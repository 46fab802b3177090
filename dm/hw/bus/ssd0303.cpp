/*
 * Decodes an I2C byte stream into writes to a page-organised framebuffer and paints a window of it
 * on a display surface. ssd0303_init hooks the send, receive and event handlers to the bus and the
 * refresh handlers to the DisplayState; they all share one ssd0303_state. While idle, a control
 * byte announces either one command or a run of data bytes, and the end of the transfer returns to
 * idle. Data and invalidation set redraw, which the refresh handler tests before it paints.
 */
#include "dm/hw/bus/ssd0303.h"

#include "dm/display_state.h"
#include "dm/hw/bus/oled_pixels.h"
#include "dm/ui/console.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int COLUMNS = 132;
// The window is flush with the right edge: 36 + 96 = 132.
constexpr int SHOWN_WIDTH = 96, SHOWN_LINES = 16, FIRST_SHOWN_COLUMN = 36;

ssd0303_state *panel_of(i2c_slave *i2c)
{
    // Valid only while i2c is the first member of ssd0303_state.
    return reinterpret_cast<ssd0303_state *>(i2c);
}

int ssd0303_recv(i2c_slave *)
{
    fprintf(stderr, "ssd0303: error: Reads not implemented\n");
    return -1;
}

void ssd0303_command(ssd0303_state *s, uint8_t data)
{
    if (data <= 0x0F) {
        // The column is set in two halves, each keeping the other: 0x05 and then 0x11 give 0x15.
        // The halves can reach 0xFF, beyond the last column, so ssd0303_send checks before it
        // stores.
        s->col = (s->col & 0xF0) | data;
    } else if (data <= 0x20) {
        s->col = (s->col & 0x0F) | ((data & 0x0F) << 4);
    } else if (data >= 0x40 && data <= 0x7F) {
        s->start_line = 0;
    } else if (data >= 0xB0 && data <= 0xBF) {
        s->row = data & 7;
    } else if (data >= 0xC0 && data <= 0xC8) {
        // Scan direction: no effect on the picture.
    } else {
        switch (data) {
        case 0xA0:
        case 0xA1:
            // In these pairs the low bit of the opcode is the new setting: even clears, odd sets.
            s->mirror = data & 1;
            break;
        case 0xA4:
        case 0xA5:
            s->flash = data & 1;
            break;
        case 0xA6:
        case 0xA7:
            s->inverse = data & 1;
            break;
        case 0xAE:
        case 0xAF:
            s->enabled = data & 1;
            break;
        case 0x81:
        case 0xA8:
        case 0xAD:
        case 0xD3:
        case 0xD5:
        case 0xD8:
        case 0xD9:
        case 0xDA:
        case 0xDB:
            // These commands carry one argument, which is dropped when the next byte in command
            // mode arrives. The flag outlasts the transfer, because ssd0303_event resets only the
            // mode.
            s->cmd_state = SSD0303_CMD_SKIP1;
            break;
        case 0xE3:
            break;
        default:
            fprintf(stderr, "ssd0303: error: Unknown command: 0x%x\n", data);
            break;
        }
    }
}

int ssd0303_send(i2c_slave *i2c, uint8_t data)
{
    ssd0303_state *s = panel_of(i2c);
    switch (s->mode) {
    case SSD0303_IDLE:
        if (data == 0x80)
            s->mode = SSD0303_CMD;
        else if (data == 0x40)
            s->mode = SSD0303_DATA;
        else
            fprintf(stderr, "ssd0303: error: Unexpected byte 0x%x\n", data);
        break;
    case SSD0303_DATA:
        // The column stops at 132 instead of moving to the next page; on page 7 a further byte
        // would fall outside the framebuffer.
        if (s->col < COLUMNS) {
            s->framebuffer[s->row * COLUMNS + s->col] = data;
            s->col++;
            s->redraw = 1;
        }
        break;
    case SSD0303_CMD:
        if (s->cmd_state == SSD0303_CMD_SKIP1) {
            // The mode stays at command here, so the byte after a skipped argument is run as a
            // command without a new control byte.
            s->cmd_state = SSD0303_CMD_NONE;
            break;
        }
        s->mode = SSD0303_IDLE;
        ssd0303_command(s, data);
        break;
    }
    return 0;
}

void ssd0303_event(i2c_slave *i2c, i2c_event event)
{
    if (event == I2C_FINISH)
        panel_of(i2c)->mode = SSD0303_IDLE;
}

void ssd0303_draw(ssd0303_state *s, int bpp)
{
    // All ones and all zeros are white and black at every supported depth, so no conversion is
    // needed.
    uint8_t white[4], black[4];
    memset(white, 0xFF, sizeof white);
    memset(black, 0, sizeof black);
    for (int y = 0; y < SHOWN_LINES; y++) {
        int line = (y + s->start_line) & 63;
        const uint8_t *page = s->framebuffer + (line >> 3) * COLUMNS + FIRST_SHOWN_COLUMN;
        for (int x = 0; x < SHOWN_WIDTH; x++) {
            int on = ((page[x] >> (line & 7)) & 1) ^ s->inverse;
            // Flash is tested after the inversion and overrides it.
            const uint8_t *colour = (s->flash || on) ? white : black;
            oled_put_block(s->ds, x * 4, y * 4, colour, bpp);
        }
    }
}

void ssd0303_update_display(void *opaque)
{
    ssd0303_state *s = static_cast<ssd0303_state *>(opaque);
    int bpp = oled_bytes_per_pixel(s->ds);
    // Zero means there is nothing to paint on and is passed over silently; a negative value is a
    // depth that cannot be drawn.
    if (bpp == 0)
        return;
    if (bpp < 0) {
        fprintf(stderr, "ssd0303: error: Bad color depth\n");
        return;
    }
    if (s->redraw)
        ssd0303_draw(s, bpp);
    s->ds->dpy_update(s->ds, 0, 0, SHOWN_WIDTH * 4, SHOWN_LINES * 4);
}

void ssd0303_invalidate_display(void *opaque)
{
    static_cast<ssd0303_state *>(opaque)->redraw = 1;
}

const i2c_slave_ops ssd0303_ops = {ssd0303_event, ssd0303_recv, ssd0303_send};

}  // namespace

void ssd0303_init(DisplayState *ds, i2c_bus *bus, int address)
{
    i2c_slave *i2c = i2c_slave_init_ops(bus, address, sizeof(ssd0303_state), ssd0303_ops);
    ssd0303_state *s = panel_of(i2c);
    s->ds = ds;
    ds->hw_update = ssd0303_update_display;
    ds->hw_invalidate = ssd0303_invalidate_display;
    ds->hw_opaque = s;
    graphic_console_init(ds);
    ds->dpy_resize(ds, SHOWN_WIDTH * 4, SHOWN_LINES * 4);
}
