/* 16-bit stereo frames that carry their own number, so that a capture of
 * what was played shows which frames came out, which twice and which not at
 * all. The left sample holds the number's low 15 bits, the right its next 7
 * bits and 8 bits of a check; both stay within a quarter of full scale, where
 * the mixer passes them unchanged. Used by the guest's player and the host's
 * bench alike. */
#ifndef NUMBERED_FRAMES_H
#define NUMBERED_FRAMES_H

#include <stdint.h>

enum { NUMBERED_FRAMES_MAX = 1 << 22 };

static inline uint32_t numbered_frame_check(uint32_t n)
{
    return ((n + 1u) * 2654435761u) >> 24;
}

static inline void numbered_frame(uint32_t n, int16_t *left, int16_t *right)
{
    *left = (int16_t)((int)(n & 0x7FFF) - 0x4000);
    *right = (int16_t)((int)(((n >> 15) & 0x7F) | (numbered_frame_check(n) << 7)) - 0x4000);
}

/* The frame's number, or -1 for a frame that carries none (silence, or
 * samples of other origin). */
static inline int32_t numbered_frame_number(int16_t left, int16_t right)
{
    int l = left + 0x4000, r = right + 0x4000;
    if (l < 0 || l > 0x7FFF || r < 0 || r > 0x7FFF)
        return -1;
    uint32_t n = (uint32_t)l | ((uint32_t)(r & 0x7F) << 15);
    return numbered_frame_check(n) == (uint32_t)(r >> 7) ? (int32_t)n : -1;
}

#endif
