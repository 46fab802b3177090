// Pixel formats: the server's own format for its depth, and the writers
// that send server pixels to a viewer as they are or converted to the
// viewer's format.
#include "dm/ui/vnc_state.h"

#include <stdio.h>

namespace {

// Describes how colours sit in a server pixel of one, two or four bytes and turns such pixels into
// what a viewer asked for. The server layout is copied into VncState, and vnc_convert_pixel reads
// it from there together with the client's own maxima, shifts and byte order. vnc_set_writer picks
// the copying or converting functions by the server depth at that moment, so it has to run again
// whenever the depth changes.
struct native_format {
    int red_max, green_max, blue_max, red_shift, green_shift, blue_shift;
};

// By server bytes per pixel.
native_format native_of(int depth)
{
    switch (depth) {
    case 1:
        return {7, 7, 3, 5, 2, 0};
    case 2:
        return {31, 63, 31, 11, 5, 0};
    default:
        return {255, 255, 255, 16, 8, 0};
    }
}

// Scales by the number of levels, not by the maximum: 31 of 31 becomes 31 * 256 / 32 = 248 for a
// client maximum of 255, and 128 of 255 becomes 16 for a maximum of 31. Equal maxima leave the
// value unchanged.
uint8_t component(uint32_t v, int shift, int max, int client_max)
{
    return uint8_t(((v >> shift) & uint32_t(max)) * uint32_t(client_max + 1) / uint32_t(max + 1));
}

}  // namespace

void vnc_set_server_format(VncState *s, int depth)
{
    native_format f = native_of(depth);
    s->depth = depth;
    s->red_max1 = f.red_max;
    s->green_max1 = f.green_max;
    s->blue_max1 = f.blue_max;
    s->red_shift1 = f.red_shift;
    s->green_shift1 = f.green_shift;
    s->blue_shift1 = f.blue_shift;
}

int vnc_format_is_native(const VncState *s, int bpp, int big_endian, int red_max, int green_max,
                         int blue_max, int red_shift, int green_shift, int blue_shift)
{
    native_format f = native_of(s->depth);
    // bpp is in bits here, while depth is in bytes. Byte order makes no difference to one-byte
    // pixels, so the flag is ignored for them.
    if (bpp != s->depth * 8 || (s->depth > 1 && big_endian))
        return 0;
    return red_max == f.red_max && green_max == f.green_max && blue_max == f.blue_max &&
           red_shift == f.red_shift && green_shift == f.green_shift && blue_shift == f.blue_shift;
}

void vnc_set_writer(VncClientState *vs, int native)
{
    int depth = vs->vs->depth;
    // The hextile encoder is chosen by server depth even for converting clients, because it reads
    // server pixels; the client's format matters only on output.
    if (native) {
        vs->write_pixels = vnc_write_pixels_copy;
        vs->send_hextile_tile = depth == 4   ? send_hextile_tile_32
                                : depth == 2 ? send_hextile_tile_16
                                             : send_hextile_tile_8;
    } else {
        vs->write_pixels = vnc_write_pixels_generic;
        vs->send_hextile_tile = depth == 4   ? send_hextile_tile_generic_32
                                : depth == 2 ? send_hextile_tile_generic_16
                                             : send_hextile_tile_generic_8;
    }
}

void vnc_write_pixels_copy(VncClientState *vs, const void *pixels, int size)
{
    vnc_write(vs, pixels, size_t(size));
}

void vnc_convert_pixel(VncClientState *vs, uint8_t *buf, uint32_t v)
{
    const VncState *s = vs->vs;
    uint32_t r = component(v, s->red_shift1, s->red_max1, vs->red_max);
    uint32_t g = component(v, s->green_shift1, s->green_max1, vs->green_max);
    uint32_t b = component(v, s->blue_shift1, s->blue_max1, vs->blue_max);
    // The converted components are assembled as a number first; the switch below then fixes the
    // byte order on the wire, independent of the host's.
    uint32_t c = r << vs->red_shift | g << vs->green_shift | b << vs->blue_shift;
    switch (vs->pix_bpp) {
    case 1:
        buf[0] = uint8_t(c);
        break;
    case 2:
        buf[vs->pix_big_endian ? 0 : 1] = uint8_t(c >> 8);
        buf[vs->pix_big_endian ? 1 : 0] = uint8_t(c);
        break;
    default:
        // Four bytes are written whatever else pix_bpp holds, so buf needs room for four. The
        // value 0xfc00 goes out as 00 fc 00 00, or 00 00 fc 00 in big-endian order.
        for (int i = 0; i < 4; ++i)
            buf[vs->pix_big_endian ? 3 - i : i] = uint8_t(c >> (8 * i));
        break;
    }
}

void vnc_write_pixels_generic(VncClientState *vs, const void *pixels, int size)
{
    uint8_t buf[4];
    const uint8_t *p = static_cast<const uint8_t *>(pixels);
    switch (vs->vs->depth) {
    case 4:
        // size counts bytes of server pixels, not client ones; a trailing partial pixel is left
        // out.
        for (int i = 0; i + 4 <= size; i += 4) {
            vnc_convert_pixel(vs, buf, *reinterpret_cast<const uint32_t *>(p + i));
            vnc_write(vs, buf, size_t(vs->pix_bpp));
        }
        break;
    case 2:
        for (int i = 0; i + 2 <= size; i += 2) {
            vnc_convert_pixel(vs, buf, *reinterpret_cast<const uint16_t *>(p + i));
            vnc_write(vs, buf, size_t(vs->pix_bpp));
        }
        break;
    case 1:
        for (int i = 0; i < size; ++i) {
            vnc_convert_pixel(vs, buf, p[i]);
            vnc_write(vs, buf, size_t(vs->pix_bpp));
        }
        break;
    default:
        fprintf(stderr, "vnc_write_pixels_generic: VncState color depth not supported\n");
        break;
    }
}
