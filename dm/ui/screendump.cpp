// The monitor's screendump: the surface written as a binary PPM, whatever
// the host pixel format it is kept in.
#include "dm/display_state.h"
#include "dm/ui/console.h"

#include <stdio.h>
#include <string.h>

namespace {

// Channels are widened to 8 bits by shifting alone, so the low bits stay zero: a white 16-bit
// pixel 0xffff comes out as f8 fc f8, and the 3-3-2 byte 0xff as e0 e0 c0.
void pixel_rgb(const DisplayState *ds, const uint8_t *p, uint8_t rgb[3])
{
    uint32_t v;
    switch (ds->depth) {
    case 8:
        v = p[0];
        rgb[0] = uint8_t(v & 0xe0);
        rgb[1] = uint8_t((v << 3) & 0xe0);
        rgb[2] = uint8_t((v << 6) & 0xc0);
        break;
    case 15:
        v = p[0] | p[1] << 8;
        rgb[0] = uint8_t(((v >> 10) & 0x1f) << 3);
        rgb[1] = uint8_t(((v >> 5) & 0x1f) << 3);
        rgb[2] = uint8_t((v & 0x1f) << 3);
        break;
    case 16:
        v = p[0] | p[1] << 8;
        rgb[0] = uint8_t(((v >> 11) & 0x1f) << 3);
        rgb[1] = uint8_t(((v >> 5) & 0x3f) << 2);
        rgb[2] = uint8_t((v & 0x1f) << 3);
        break;
    default:
        memcpy(&v, p, 4);
        rgb[0] = uint8_t(ds->bgr ? v : v >> 16);
        rgb[1] = uint8_t(v >> 8);
        rgb[2] = uint8_t(ds->bgr ? v >> 16 : v);
        break;
    }
}

}  // namespace

int ppm_save(const char *filename, DisplayState *ds)
{
    // Checked before fopen, so a surface with nothing to show leaves an existing file of that name
    // untouched.
    if (!ds->data || ds->depth == 0 || ds->width <= 0 || ds->height <= 0)
        return -1;
    FILE *f = fopen(filename, "wb");
    if (!f)
        return -1;
    fprintf(f, "P6\n%d %d\n%d\n", ds->width, ds->height, 255);
    // Rounds up to whole bytes: depth 15 gives (15 + 7) / 8 = 2.
    int bpp = (ds->depth + 7) / 8;
    const uint8_t *line = ds->data;
    bool ok = true;
    // Rows are linesize bytes apart, which may be more than width * bpp. A failed write still
    // finishes its row, then ends the loop.
    for (int y = 0; y < ds->height && ok; y++, line += ds->linesize) {
        for (int x = 0; x < ds->width; x++) {
            uint8_t rgb[3];
            pixel_rgb(ds, line + x * bpp, rgb);
            ok &= fwrite(rgb, 1, 3, f) == 3;
        }
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
    // fclose.
    ok &= fclose(f) == 0;
    return ok ? 0 : -1;
}

int vga_hw_screen_dump(const char *filename)
{
    DisplayState *ds = &display_state;
    if (ds->hw_invalidate)
        ds->hw_invalidate(ds->hw_opaque);
    if (ds->hw_update)
        ds->hw_update(ds->hw_opaque);
    return ppm_save(filename, ds);
}
