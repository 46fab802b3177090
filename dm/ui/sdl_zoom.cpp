// The window's scaler. The rectangle is grown by a pixel up and left and
// rounded outwards, so that the smoothing of neighbouring pixels is redone
// too; it never leaves the destination.
#include "dm/ui/sdl_zoom.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace {

// The 16.16 step tables: the high half of entry k is how many source pixels
// to advance after destination pixel k - 1, the low half the fraction.
struct zoom_steps {
    int *sax = nullptr;
    int *say = nullptr;
    ~zoom_steps()
    {
        free(sax);
        free(say);
    }
};

bool make_table(int **table, int entries, int step)
{
    *table = static_cast<int *>(malloc(sizeof(int) * size_t(entries)));
    if (!*table)
        return false;
    int e = 0;
    (*table)[0] = 0;
    for (int k = 1; k < entries; ++k) {
        e = (e & 0xffff) + step;
        (*table)[k] = e;
    }
    return true;
}

bool make_steps(zoom_steps &st, const SDL_Surface *src, int smooth, int dst_w, int dst_h)
{
    double sxs = smooth ? 65536.0 * (src->w - 1) / dst_w : 65536.0 * src->w / dst_w;
    double sys = smooth ? 65536.0 * (src->h - 1) / dst_h : 65536.0 * src->h / dst_h;
    return make_table(&st.sax, dst_w + 1, int(sxs)) && make_table(&st.say, dst_h + 1, int(sys));
}

int advance(const int *table, int from, int to)
{
    int n = 0;
    for (int k = from; k <= to; ++k)
        n += table[k] >> 16;
    return n;
}

// Bilinear mixing of one channel of width mask at shift.
inline uint32_t mix(uint32_t c00, uint32_t c01, uint32_t c10, uint32_t c11, int shift,
                    int mask, int fx, int fy)
{
    int p00 = int(c00 >> shift) & mask, p01 = int(c01 >> shift) & mask;
    int p10 = int(c10 >> shift) & mask, p11 = int(c11 >> shift) & mask;
    int t1 = (p00 + (((p01 - p00) * fx) >> 16)) & mask;
    int t2 = (p10 + (((p11 - p10) * fx) >> 16)) & mask;
    return uint32_t((t1 + (((t2 - t1) * fy) >> 16)) & mask) << shift;
}

inline uint32_t mix16(uint32_t c00, uint32_t c01, uint32_t c10, uint32_t c11, int fx, int fy)
{
    return mix(c00, c01, c10, c11, 11, 0x1f, fx, fy) | mix(c00, c01, c10, c11, 5, 0x3f, fx, fy) |
           mix(c00, c01, c10, c11, 0, 0x1f, fx, fy);
}

inline uint32_t mix32(uint32_t c00, uint32_t c01, uint32_t c10, uint32_t c11, int fx, int fy)
{
    uint32_t v = 0;
    for (int shift = 0; shift < 32; shift += 8)
        v |= mix(c00, c01, c10, c11, shift, 0xff, fx, fy);
    return v;
}

// One pass over the rows and columns of dst for either pixel size. The
// right and lower neighbours are the pixel itself at the source's last
// column and row, which a one-pixel source always is.
template <class Pixel, uint32_t (*Mix)(uint32_t, uint32_t, uint32_t, uint32_t, int, int)>
int zoom(SDL_Surface *src, SDL_Surface *dst, int smooth, const SDL_Rect *dst_rect, int dst_h,
         int dst_w)
{
    zoom_steps st;
    if (dst_w <= 0 || dst_h <= 0 || !make_steps(st, src, smooth, dst_w, dst_h))
        return -1;
    int zx = dst_rect->x, zy = dst_rect->y;
    int sy = std::min(advance(st.say, 1, zy), src->h - 1);
    int sx0 = std::min(advance(st.sax, 1, zx), src->w - 1);
    for (int row = 0; row < dst->h; ++row) {
        const uint8_t *line = static_cast<const uint8_t *>(src->pixels) + sy * src->pitch;
        const uint8_t *below = sy + 1 < src->h ? line + src->pitch : line;
        Pixel *out = reinterpret_cast<Pixel *>(static_cast<uint8_t *>(dst->pixels) +
                                               row * dst->pitch);
        int fy = st.say[zy + row] & 0xffff;
        int sx = sx0;
        for (int col = 0; col < dst->w; ++col) {
            const Pixel *p = reinterpret_cast<const Pixel *>(line) + sx;
            if (smooth) {
                int right = sx + 1 < src->w ? 1 : 0;
                const Pixel *q = reinterpret_cast<const Pixel *>(below) + sx;
                int fx = st.sax[zx + col] & 0xffff;
                out[col] = Pixel(Mix(p[0], p[right], q[0], q[right], fx, fy));
            } else {
                out[col] = *p;
            }
            sx = std::min(sx + (st.sax[zx + col + 1] >> 16), src->w - 1);
        }
        sy = std::min(sy + (st.say[zy + row + 1] >> 16), src->h - 1);
    }
    return 0;
}

// The rectangle of the destination that the changed source rectangle
// reaches, with room for the smoothing at its far edges.
SDL_Rect destination_rect(const SDL_Surface *src, const SDL_Surface *dst, const SDL_Rect *in)
{
    int sw = src->w, sh = src->h, dw = dst->w, dh = dst->h;
    int sx = in->x > 0 ? in->x - 1 : 0;
    int sy = in->y > 0 ? in->y - 1 : 0;
    int swidth = std::min(int(in->w) + 1, sw - sx);
    int sheight = std::min(int(in->h) + 1, sh - sy);
    SDL_Rect r = {0, 0, 0, 0};
    if (swidth <= 0 || sheight <= 0)
        return r;
    int zx = int(double(sx) * dw / sw);
    int zy = int(double(sy) * dh / sh);
    int zw = uint16_t((double(swidth) * dw + sw - 1) / sw);
    int zh = uint16_t((double(sheight) * dh + sh - 1) / sh);
    int ex = (dw - 1) / sw + 1, ey = (dh - 1) / sh + 1;
    zw = zx + zw < dw - ex ? zw + ex : dw - zx;
    zh = zy + zh < dh - ey ? zh + ey : dh - zy;
    r.x = Sint16(zx);
    r.y = Sint16(zy);
    r.w = Uint16(zw);
    r.h = Uint16(zh);
    return r;
}

}  // namespace

int sdl_zoom_rgb16(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *,
                   SDL_Rect *dst_rect, int dst_h, int dst_w)
{
    return zoom<uint16_t, mix16>(src_sfc, dst_sfc, smooth, dst_rect, dst_h, dst_w);
}

int sdl_zoom_rgba32(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *,
                    SDL_Rect *dst_rect, int dst_h, int dst_w)
{
    return zoom<uint32_t, mix32>(src_sfc, dst_sfc, smooth, dst_rect, dst_h, dst_w);
}

int sdl_zoom_blit(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *in_rect)
{
    // The scalers read the source in the destination's pixel size.
    int bpp = dst_sfc->format->BitsPerPixel;
    if ((bpp != 32 && bpp != 16) || src_sfc->format->BitsPerPixel != bpp) {
        fprintf(stderr, "pixel format not supported\n");
        return -1;
    }
    SDL_Rect zr = destination_rect(src_sfc, dst_sfc, in_rect);
    if (!zr.w || !zr.h) {
        *in_rect = zr;
        return 0;
    }
    const SDL_PixelFormat *f = src_sfc->format;
    SDL_Surface *tmp = SDL_CreateRGBSurface(SDL_SWSURFACE, zr.w, zr.h, bpp, f->Rmask, f->Gmask,
                                            f->Bmask, f->Amask);
    if (!tmp)
        return -1;
    SDL_LockSurface(src_sfc);
    if (bpp == 32)
        (void)sdl_zoom_rgba32(src_sfc, tmp, smooth, in_rect, &zr, dst_sfc->h, dst_sfc->w);
    else
        (void)sdl_zoom_rgb16(src_sfc, tmp, smooth, in_rect, &zr, dst_sfc->h, dst_sfc->w);
    SDL_UnlockSurface(src_sfc);
    SDL_SetAlpha(tmp, SDL_SRCALPHA, 255);
    SDL_Rect at = zr;
    int ret = SDL_UpperBlit(tmp, nullptr, dst_sfc, &at);
    if (ret == 0)
        *in_rect = zr;
    SDL_FreeSurface(tmp);
    return ret;
}
