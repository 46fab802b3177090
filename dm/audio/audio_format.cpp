// Sample formats as the core works with them: the settings a card asks for,
// their frame layout, and silence in each format.
#include "dm/audio/audio_int.h"

#include <string.h>

int audio_validate_settings(audsettings_t *as)
{
    bool invalid = as->nchannels != 1 && as->nchannels != 2;
    invalid = invalid || (as->endianness != 0 && as->endianness != 1);
    // The unsigned cast makes a negative value fail the same upper limit.
    invalid = invalid || unsigned(as->fmt) > AUD_FMT_S32;
    invalid = invalid || as->freq <= 0;
    return invalid ? -1 : 0;
}

namespace {

int fmt_bits(audfmt_e fmt)
{
    switch (fmt) {
    case AUD_FMT_U16:
    case AUD_FMT_S16:
        return 16;
    case AUD_FMT_U32:
    case AUD_FMT_S32:
        return 32;
    default:
        return 8;
    }
}

int fmt_sign(audfmt_e fmt)
{
    return fmt == AUD_FMT_S8 || fmt == AUD_FMT_S16 || fmt == AUD_FMT_S32;
}

}  // namespace

// Derives width, sign and byte order just as audio_pcm_init_info does; the two must stay in step,
// or AUD_add_capture would miss captures it could share.
int audio_pcm_info_eq(audio_pcm_info *info, audsettings_t *as)
{
    return info->freq == as->freq && info->nchannels == as->nchannels &&
           info->sign == fmt_sign(as->fmt) && info->bits == fmt_bits(as->fmt) &&
           info->swap_endianness == (as->endianness != 0);
}

void audio_pcm_init_info(audio_pcm_info *info, audsettings_t *as)
{
    info->bits = fmt_bits(as->fmt);
    info->sign = fmt_sign(as->fmt);
    info->freq = as->freq;
    info->nchannels = as->nchannels;
    // Log2 of the frame size in bytes. Stereo 16-bit gives 1 + 1 = 2, so a frame has 4 bytes,
    // align is 3, and 44100 Hz makes 176400 bytes per second.
    info->shift = (as->nchannels == 2) + (info->bits == 16 ? 1 : info->bits == 32 ? 2 : 0);
    info->align = (1 << info->shift) - 1;
    info->bytes_per_second = info->freq << info->shift;
    info->swap_endianness = as->endianness != 0;
}

// The index selects the sample width in mixeng_clip. An unknown width is reported and treated as
// 8-bit.
int audio_bits_to_index(int bits)
{
    switch (bits) {
    case 8:
        return 0;
    case 16:
        return 1;
    case 32:
        return 2;
    default:
        audio_bug("bits_to_index", 1);
        AUD_log(nullptr, "invalid bits %d\n", bits);
        return 0;
    }
}

// Unsigned silence is the true mid value (0x80, 0x8000, 0x80000000).
void audio_pcm_info_clear_buf(audio_pcm_info *info, void *buf, int len)
{
    if (len <= 0)
        return;
    // len counts frames, so stereo doubles it: 100 stereo frames are 200 samples, or 400 bytes at
    // 16 bits.
    size_t samples = size_t(len) << (info->nchannels == 2);
    // Signed silence is zero in either byte order.
    if (info->sign) {
        memset(buf, 0, samples * size_t(info->bits / 8));
        return;
    }
    switch (info->bits) {
    case 8:
        memset(buf, 0x80, samples);
        break;
    case 16: {
        // The constant is swapped in advance, then copied bytewise so that buf needs no alignment.
        uint16_t s = info->swap_endianness ? 0x0080 : 0x8000;
        for (size_t i = 0; i < samples; ++i)
            memcpy(static_cast<uint8_t *>(buf) + 2 * i, &s, 2);
        break;
    }
    case 32: {
        uint32_t s = info->swap_endianness ? 0x00000080 : 0x80000000;
        for (size_t i = 0; i < samples; ++i)
            memcpy(static_cast<uint8_t *>(buf) + 4 * i, &s, 4);
        break;
    }
    default:
        AUD_log(nullptr, "audio_pcm_info_clear_buf: invalid bits %d\n", info->bits);
        break;
    }
}
