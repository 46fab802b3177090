// Hextile tiles: one 16x16 (or smaller) tile of a rectangle as a
// background, a foreground and single-row subrectangles, or raw when that
// would be longer. The background and foreground carry over from tile to
// tile within a rectangle. One template makes the encoders for 8, 16 and
// 32-bit server pixels, copying them or converting them to the viewer's
// format.
#include "dm/ui/vnc_state.h"

#include <limits.h>
#include <string.h>

namespace {

constexpr uint8_t raw_tile = 0x01, background_specified = 0x02, foreground_specified = 0x04,
                  any_subrects = 0x08, subrects_coloured = 0x10;

template <class pixel>
const pixel *row_of(const uint8_t *data, int stride, int y)
{
    return reinterpret_cast<const pixel *>(data + size_t(y) * size_t(stride));
}

// Colours in the tile (1, 2, or 3 for more), and the two most frequent
// candidates, the more frequent one as background.
template <class pixel>
int count_colours(const uint8_t *data, int stride, int w, int h, pixel *bg, pixel *fg)
{
    int n_colours = 0, bg_count = 0, fg_count = 0;
    *bg = *fg = 0;
    for (int j = 0; j < h && n_colours < 3; ++j) {
        const pixel *row = row_of<pixel>(data, stride, j);
        for (int i = 0; i < w && n_colours < 3; ++i) {
            pixel c = row[i];
            if (n_colours == 0) {
                *bg = c;
                n_colours = 1;
            } else if (n_colours == 1) {
                if (c != *bg) {
                    *fg = c;
                    n_colours = 2;
                }
            } else if (c == *bg) {
                ++bg_count;
            } else if (c == *fg) {
                ++fg_count;
            } else {
                n_colours = 3;
            }
        }
    }
    if (n_colours >= 2 && fg_count > bg_count) {
        pixel t = *bg;
        *bg = *fg;
        *fg = t;
    }
    return n_colours;
}

// Bytes of one colour: the server pixel copied, or converted.
template <class pixel, bool generic>
int put_colour(VncClientState *vs, uint8_t *out, pixel c)
{
    if (!generic) {
        memcpy(out, &c, sizeof c);
        return int(sizeof c);
    }
    vnc_convert_pixel(vs, out, c);
    return vs->pix_bpp;
}

// The subrectangles of the tile: runs of `fg` in each row, or with
// `coloured`, runs of any colour but `bg`, each after its colour. Returns
// their bytes at out, and their count; stops once the bytes pass `limit`,
// as the tile then goes raw.
template <class pixel, bool generic, bool coloured>
int subrects(VncClientState *vs, const uint8_t *data, int stride, int w, int h, pixel bg,
             pixel fg, int limit, uint8_t *out, int *n_rects)
{
    int len = 0;
    *n_rects = 0;
    for (int j = 0; j < h && len <= limit; ++j) {
        const pixel *row = row_of<pixel>(data, stride, j);
        for (int i = 0; i < w;) {
            pixel c = row[i];
            if (coloured ? c == bg : c != fg) {
                ++i;
                continue;
            }
            int start = i;
            while (i < w && row[i] == c)
                ++i;
            if (coloured)
                len += put_colour<pixel, generic>(vs, out + len, c);
            hextile_enc_cord(out + len, start, j, i - start, 1);
            len += 2;
            ++*n_rects;
        }
    }
    return len;
}

template <class pixel, bool generic>
void send_tile(VncClientState *vs, uint8_t *data, int stride, int w, int h, void *last_bg_,
               void *last_fg_, int *has_bg, int *has_fg)
{
    pixel *last_bg = static_cast<pixel *>(last_bg_), *last_fg = static_cast<pixel *>(last_fg_);
    pixel bg, fg;
    int n_colours = count_colours<pixel>(data, stride, w, h, &bg, &fg);
    uint8_t flags = 0;
    if (!*has_bg || *last_bg != bg) {
        flags |= background_specified;
        *last_bg = bg;
        *has_bg = 1;
    }
    if (!*has_fg || *last_fg != fg) {
        flags |= foreground_specified;
        *last_fg = fg;
        *has_fg = 1;
    }
    // (client bytes per pixel + 2) for each of at most 256 subrectangles.
    uint8_t data_buf[(4 + 2) * 256];
    int n_rects = 0, data_len = 0;
    if (n_colours == 2) {
        flags |= any_subrects;
        data_len = subrects<pixel, generic, false>(vs, data, stride, w, h, bg, fg, INT_MAX,
                                                   data_buf, &n_rects);
    } else if (n_colours == 3) {
        flags |= any_subrects | subrects_coloured;
        int limit = w * h * int(sizeof(pixel));
        data_len = subrects<pixel, generic, true>(vs, data, stride, w, h, bg, fg, limit,
                                                  data_buf, &n_rects);
        *has_fg = 0;
        if (data_len > limit)
            flags = raw_tile;
    }
    if (flags == raw_tile) {
        *has_bg = *has_fg = 0;
        vnc_write_u8(vs, flags);
        for (int j = 0; j < h; ++j)
            vs->write_pixels(vs, data + size_t(j) * size_t(stride), w * int(sizeof(pixel)));
        return;
    }
    vnc_write_u8(vs, flags);
    if (flags & background_specified)
        vs->write_pixels(vs, &bg, int(sizeof bg));
    if (flags & foreground_specified)
        vs->write_pixels(vs, &fg, int(sizeof fg));
    if (flags & any_subrects) {
        vnc_write_u8(vs, uint8_t(n_rects));
        vnc_write(vs, data_buf, size_t(data_len));
    }
}

}  // namespace

void hextile_enc_cord(uint8_t *out, int x, int y, int w, int h)
{
    out[0] = uint8_t((x << 4) | (y & 0x0F));
    out[1] = uint8_t(((w - 1) << 4) | ((h - 1) & 0x0F));
}

#define HEXTILE_ENCODER(name, pixel, generic)                                                  \
    void name(VncClientState *vs, uint8_t *data, int stride, int w, int h, void *last_bg,     \
              void *last_fg, int *has_bg, int *has_fg)                                         \
    {                                                                                          \
        send_tile<pixel, generic>(vs, data, stride, w, h, last_bg, last_fg, has_bg, has_fg);  \
    }

HEXTILE_ENCODER(send_hextile_tile_8, uint8_t, false)
HEXTILE_ENCODER(send_hextile_tile_16, uint16_t, false)
HEXTILE_ENCODER(send_hextile_tile_32, uint32_t, false)
HEXTILE_ENCODER(send_hextile_tile_generic_8, uint8_t, true)
HEXTILE_ENCODER(send_hextile_tile_generic_16, uint16_t, true)
HEXTILE_ENCODER(send_hextile_tile_generic_32, uint32_t, true)
