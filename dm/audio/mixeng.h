// The sample arithmetic of the audio core: card and back-end formats into
// 64-bit mixing samples and back, and linear-interpolating rate conversion
// with a 32.32 fixed-point position. Integers only; nothing allocates per
// frame.
#pragma once

#include <stdint.h>

// One frame; a full-range 32-bit sample keeps its value on this scale.
struct st_sample_t {
    int64_t l;
    int64_t r;
};

// 32.32 fixed point; 1 << 32 is full level.
struct volume_t {
    int mute;
    int64_t r;
    int64_t l;
};

extern const volume_t nominal_volume;

typedef void t_sample(st_sample_t *dst, const void *src, int samples, const volume_t *vol);
typedef void f_sample(void *dst, const st_sample_t *src, int samples);

// [stereo][signed][byte-swapped][bits: 0 for 8, 1 for 16, 2 for 32]
extern t_sample *const mixeng_conv[2][2][2][3];
extern f_sample *const mixeng_clip[2][2][2][3];

struct rate_t;

rate_t *st_rate_start(int inrate, int outrate);
// On entry the input frames available and the output room; on return the
// frames consumed and produced. The _mix form adds into obuf.
void st_rate_flow(rate_t *rate, const st_sample_t *ibuf, st_sample_t *obuf, int *isamp,
                  int *osamp);
void st_rate_flow_mix(rate_t *rate, const st_sample_t *ibuf, st_sample_t *obuf, int *isamp,
                      int *osamp);
void st_rate_stop(rate_t *rate);

void mixeng_clear(st_sample_t *buf, int len);
