// Conversion, clipping and rate conversion of the mixing samples. The scale
// keeps the unsigned formats' mid value one step above zero and saturates
// every width at 0x7F000000; a mono clip sums both channels.
#include "dm/audio/mixeng.h"

#include "dm/audio/audio_int.h"

#include "dm/cutils.h"

#include <string.h>

// Turns card samples into 64-bit mixing frames, resamples them and turns them back. The templates
// are instantiated for each width, sign, byte order and channel count, and callers pick an
// instance through the mixeng_conv and mixeng_clip tables. to_mix and from_mix define the scale
// between them, both driven by sample_traits. A rate_t carries the position and the last input
// frame from one call to the next, so a stream can be fed in pieces.
const volume_t nominal_volume = {0, int64_t(1) << 32, int64_t(1) << 32};

namespace {

// half is the stored value that maps to mixing value 0; min and max are what from_mix writes when
// it saturates.
template <typename T> struct sample_traits;
template <> struct sample_traits<int8_t> {
    static constexpr int bits = 8;
    static constexpr int64_t half = 0;
    static constexpr int64_t min = -128, max = 127;
};
template <> struct sample_traits<uint8_t> {
    static constexpr int bits = 8;
    static constexpr int64_t half = 127;
    static constexpr int64_t min = 0, max = 255;
};
template <> struct sample_traits<int16_t> {
    static constexpr int bits = 16;
    static constexpr int64_t half = 0;
    static constexpr int64_t min = -32768, max = 32767;
};
template <> struct sample_traits<uint16_t> {
    static constexpr int bits = 16;
    static constexpr int64_t half = 32767;
    static constexpr int64_t min = 0, max = 65535;
};
template <> struct sample_traits<int32_t> {
    static constexpr int bits = 32;
    static constexpr int64_t half = 0;
    static constexpr int64_t min = -2147483647 - int64_t(1), max = 2147483647;
};
template <> struct sample_traits<uint32_t> {
    static constexpr int bits = 32;
    static constexpr int64_t half = 2147483647;
    static constexpr int64_t min = 0, max = 4294967295LL;
};

template <typename T> T swap_bytes(T v)
{
    if constexpr (sizeof(T) == 2)
        return T(__builtin_bswap16(uint16_t(v)));
    else if constexpr (sizeof(T) == 4)
        return T(__builtin_bswap32(uint32_t(v)));
    else
        return v;
}

// The index counts samples, not frames, so stereo callers pass 2 * i and 2 * i + 1. memcpy allows
// a source that is not aligned for T.
template <typename T, bool swap> T load(const void *src, int i)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(src) + size_t(i) * sizeof(T), sizeof(T));
    return swap ? swap_bytes(v) : v;
}

template <typename T, bool swap> void store(void *dst, int i, T v)
{
    if (swap)
        v = swap_bytes(v);
    memcpy(static_cast<uint8_t *>(dst) + size_t(i) * sizeof(T), &v, sizeof(T));
}

// Moves the sample to the top of a 32-bit range: int16_t 0x4000 becomes 0x40000000. The shift is
// done unsigned because the centred value may be negative.
template <typename T> int64_t to_mix(T v)
{
    using tr = sample_traits<T>;
    return int64_t(uint64_t(int64_t(v) - tr::half) << (32 - tr::bits));
}

// The level scaled to 24 fractional bits keeps the product inside 64 bits.
int64_t apply_level(int64_t v, int64_t level)
{
    return (v * (level >> 8)) >> 24;
}

void apply_volume(st_sample_t *dst, int samples, const volume_t *vol)
{
    // Full level and a null volume leave the frames alone, which spares the common case two
    // products per frame.
    if (!vol || (!vol->mute && vol->l == nominal_volume.l && vol->r == nominal_volume.r))
        return;
    for (int i = 0; i < samples; ++i) {
        dst[i].l = vol->mute ? 0 : apply_level(dst[i].l, vol->l);
        dst[i].r = vol->mute ? 0 : apply_level(dst[i].r, vol->r);
    }
}

// Mono input is copied to both channels, so the later steps handle only stereo frames.
template <typename T, bool swap, bool stereo>
void conv(st_sample_t *dst, const void *src, int samples, const volume_t *vol)
{
    for (int i = 0; i < samples; ++i) {
        if (stereo) {
            dst[i].l = to_mix(load<T, swap>(src, 2 * i));
            dst[i].r = to_mix(load<T, swap>(src, 2 * i + 1));
        } else {
            dst[i].l = dst[i].r = to_mix(load<T, swap>(src, i));
        }
    }
    apply_volume(dst, samples, vol);
}

template <typename T> T from_mix(int64_t x)
{
    using tr = sample_traits<T>;
    // Tested before the shift, so the step to the maximum is abrupt: for uint8_t, 0x7EFFFFFF gives
    // 126 + 127 = 253 and 0x7F000000 gives 255.
    if (x >= 0x7F000000)
        return T(tr::max);
    if (x < -2147483647 - int64_t(1))
        return T(tr::min);
    return T((x >> (32 - tr::bits)) + tr::half);
}

template <typename T, bool swap, bool stereo>
void clip(void *dst, const st_sample_t *src, int samples)
{
    for (int i = 0; i < samples; ++i) {
        if (stereo) {
            store<T, swap>(dst, 2 * i, from_mix<T>(src[i].l));
            store<T, swap>(dst, 2 * i + 1, from_mix<T>(src[i].r));
        } else {
            // The sum is made in 64 bits, so two channels at 0x40000000 reach 0x80000000 and
            // saturate instead of wrapping.
            store<T, swap>(dst, i, from_mix<T>(src[i].l + src[i].r));
        }
    }
}

}  // namespace

// One [bits] row: 8-bit samples have no byte order.
#define ROW(fn, u8, u16, u32, swap, stereo) \
    {fn<u8, false, stereo>, fn<u16, swap, stereo>, fn<u32, swap, stereo>}
// Unsigned comes first and unswapped before swapped, so the sign and swap flags index the rows
// directly. Reordering them would silently select the wrong format.
#define SIGN_ROWS(fn, stereo)                                                           \
    {{ROW(fn, uint8_t, uint16_t, uint32_t, false, stereo),                              \
      ROW(fn, uint8_t, uint16_t, uint32_t, true, stereo)},                              \
     {ROW(fn, int8_t, int16_t, int32_t, false, stereo),                                 \
      ROW(fn, int8_t, int16_t, int32_t, true, stereo)}}

t_sample *const mixeng_conv[2][2][2][3] = {SIGN_ROWS(conv, false), SIGN_ROWS(conv, true)};
f_sample *const mixeng_clip[2][2][2][3] = {SIGN_ROWS(clip, false), SIGN_ROWS(clip, true)};

// Position of one resampled stream, which belongs to one voice and must not be shared between
// streams.
struct rate_t {
    // Position of the next output frame, in input frames, as 32.32 fixed point.
    uint64_t opos;
    // Input frames per output frame: 0x80000000 when 22050 Hz goes to 44100 Hz, 2 << 32 the other
    // way round.
    uint64_t opos_inc;
    // Count of input frames consumed so far, compared with the whole part of opos.
    uint32_t ipos;
    // The last frame consumed, kept because the next call may still interpolate from it.
    st_sample_t ilast;
};

rate_t *st_rate_start(int inrate, int outrate)
{
    auto *rate = static_cast<rate_t *>(audio_calloc("st_rate_start", 1, sizeof(rate_t)));
    if (!rate) {
        AUD_log("mixeng", "Could not allocate resampler (%zu bytes)\n", sizeof(rate_t));
        return nullptr;
    }
    // The output rate is the divisor and must not be zero.
    rate->opos_inc = (uint64_t(uint32_t(inrate)) << 32) / uint32_t(outrate);
    return rate;
}

namespace {

template <bool mix>
void rate_flow(rate_t *rate, const st_sample_t *ibuf, st_sample_t *obuf, int *isamp, int *osamp)
{
    // Equal rates copy or add frame by frame and leave the position and ilast untouched.
    if (rate->opos_inc == uint64_t(1) << 32) {
        int n = *isamp < *osamp ? *isamp : *osamp;
        for (int i = 0; i < n; ++i) {
            obuf[i].l = mix ? obuf[i].l + ibuf[i].l : ibuf[i].l;
            obuf[i].r = mix ? obuf[i].r + ibuf[i].r : ibuf[i].r;
        }
        *isamp = *osamp = n;
        return;
    }
    const st_sample_t *istart = ibuf, *iend = ibuf + *isamp;
    st_sample_t *ostart = obuf, *oend = obuf + *osamp;
    st_sample_t ilast = rate->ilast;
    while (obuf < oend && ibuf < iend) {
        bool used_up = false;
        // Consumes input until ilast is the frame at the whole part of opos and *ibuf the one
        // after it.
        while (rate->ipos <= (rate->opos >> 32)) {
            ilast = *ibuf++;
            rate->ipos++;
            // Interpolation needs a following frame. When the input ends here, the frame just
            // taken is kept in ilast and the output waits for the next call.
            if (ibuf >= iend) {
                used_up = true;
                break;
            }
        }
        if (used_up)
            break;
        const st_sample_t &icur = *ibuf;
        int64_t t = int64_t(rate->opos & 0xFFFFFFFF);
        // Wrapping arithmetic, as the unsigned products make it.
        int64_t l = int64_t(uint64_t(ilast.l) * uint64_t(0xFFFFFFFF - t) + uint64_t(icur.l) * uint64_t(t)) >> 32;
        // The fraction t weights the following frame and 0xFFFFFFFF - t the last one.
        int64_t r = int64_t(uint64_t(ilast.r) * uint64_t(0xFFFFFFFF - t) + uint64_t(icur.r) * uint64_t(t)) >> 32;
        obuf->l = mix ? obuf->l + l : l;
        obuf->r = mix ? obuf->r + r : r;
        ++obuf;
        rate->opos += rate->opos_inc;
    }
    *isamp = int(ibuf - istart);
    *osamp = int(obuf - ostart);
    // Saved so that the next call interpolates across the border between the two buffers.
    rate->ilast = ilast;
}

}  // namespace

void st_rate_flow(rate_t *rate, const st_sample_t *ibuf, st_sample_t *obuf, int *isamp, int *osamp)
{
    rate_flow<false>(rate, ibuf, obuf, isamp, osamp);
}

void st_rate_flow_mix(rate_t *rate, const st_sample_t *ibuf, st_sample_t *obuf, int *isamp,
                      int *osamp)
{
    rate_flow<true>(rate, ibuf, obuf, isamp, osamp);
}

void st_rate_stop(rate_t *rate)
{
    gorf_free(rate);
}

void mixeng_clear(st_sample_t *buf, int len)
{
    memset(buf, 0, sizeof(st_sample_t) * size_t(len));
}
