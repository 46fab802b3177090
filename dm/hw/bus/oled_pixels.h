// Pixels of the two OLED panels as the display surface stores them, and
// the magnified blocks they are drawn as.
#pragma once

#include <stdint.h>

struct DisplayState;

// Bytes per pixel of a surface the panels can draw on; 0 for depth 0, -1
// for any other depth.
int oled_bytes_per_pixel(const DisplayState *ds);
// One panel pixel: a 4x4 block of `colour` (bpp bytes) at surface pixel
// (x, y); nothing when the block would leave the surface.
void oled_put_block(DisplayState *ds, int x, int y, const uint8_t *colour, int bpp);
