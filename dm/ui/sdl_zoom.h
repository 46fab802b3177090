// Scaling the guest picture into a window of another size: the changed
// rectangle only, in 16.16 fixed point, bilinear or nearest, for 16-bit
// (RGB 5-6-5) and 32-bit pixels.
#pragma once

#include <SDL/SDL.h>

#include <stdint.h>

// Scales the rectangle in_rect of src_sfc into dst_sfc. in_rect is updated
// to the destination rectangle written; 0, or an SDL error (-1 after
// "pixel format not supported" for a depth other than 16 and 32).
int sdl_zoom_blit(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *in_rect);

// Fill the whole of dst_sfc with the part dst_rect of src_sfc scaled to
// dst_w x dst_h; -1 when the step tables cannot be allocated.
int sdl_zoom_rgb16(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *src_rect,
                   SDL_Rect *dst_rect, int dst_h, int dst_w);
int sdl_zoom_rgba32(SDL_Surface *src_sfc, SDL_Surface *dst_sfc, int smooth, SDL_Rect *src_rect,
                    SDL_Rect *dst_rect, int dst_h, int dst_w);

inline int getRed16(uint16_t p) { return (p >> 11) & 0x1f; }
inline int getGreen16(uint16_t p) { return (p >> 5) & 0x3f; }
inline int getBlue16(uint16_t p) { return p & 0x1f; }
