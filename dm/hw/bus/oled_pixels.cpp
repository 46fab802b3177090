/*
 * Maps a surface's depth to its pixel size and paints one panel pixel as a 4x4 block. Callers pass
 * that size back as bpp.
 */
#include "dm/hw/bus/oled_pixels.h"

#include "dm/display_state.h"

#include <string.h>

int oled_bytes_per_pixel(const DisplayState *ds)
{
    switch (ds->depth) {
    case 0:
        return 0;
    case 15:
    case 16:
        return 2;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return -1;
    }
}

void oled_put_block(DisplayState *ds, int x, int y, const uint8_t *colour, int bpp)
{
    // The surface may have been resized under the panel by another console.
    if (!ds->data || x + 4 > ds->width || y + 4 > ds->height)
        return;
    for (int dy = 0; dy < 4; dy++) {
        // Rows are linesize bytes apart, so each one is addressed afresh.
        uint8_t *p = ds->data + (y + dy) * ds->linesize + x * bpp;
        for (int dx = 0; dx < 4; dx++, p += bpp)
            memcpy(p, colour, size_t(bpp));
    }
}
