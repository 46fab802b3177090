// Recording voices: a card's software voice resamples the back-end's
// captured mixing samples and clips them into the card's format.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"

// Lets several software voices read one ring of captured frames, each at its own rate and in its
// own format. The total captured minus a voice's own total acquired is what that voice has still
// to read, and its read position is derived from that difference and hw->wpos.
// audio_pcm_sw_init_in has to set the ratio, the clip function and the resampler before
// audio_pcm_sw_read can run.
int audio_pcm_hw_get_live_in(HWVoiceIn *hw)
{
    // The slowest active voice sets the result, since the frames it has not read must stay in the
    // ring. With no active voice m keeps the total and live comes out as 0.
    int m = hw->total_samples_captured;
    for (SWVoiceIn *sw = hw->sw_head; sw; sw = sw->next) {
        if (sw->active && sw->total_hw_samples_acquired < m)
            m = sw->total_hw_samples_acquired;
    }
    int live = hw->total_samples_captured - m;
    if (audio_bug("audio_pcm_hw_get_live_in", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    return live;
}

namespace {

int sw_get_rpos_in(SWVoiceIn *sw)
{
    HWVoiceIn *hw = sw->hw;
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_bug("audio_pcm_sw_get_rpos_in", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    // Counts back from the write position: with wpos 100, 300 live and a ring of 1024 this gives
    // -200, which wraps to 824.
    int rpos = hw->wpos - live;
    if (rpos < 0)
        rpos += hw->samples;
    return rpos % hw->samples;
}

void apply_volume_in(SWVoiceIn *sw, int samples)
{
    const volume_t *vol = &sw->vol;
    if (!vol->mute && vol->l == nominal_volume.l && vol->r == nominal_volume.r)
        return;
    for (int i = 0; i < samples; ++i) {
        // The level loses 8 bits before the product and the product 24 after it, 32 in all, which
        // matches a full level of 1 << 32.
        sw->buf[i].l = vol->mute ? 0 : (sw->buf[i].l * (vol->l >> 8)) >> 24;
        sw->buf[i].r = vol->mute ? 0 : (sw->buf[i].r * (vol->r >> 8)) >> 24;
    }
}

}  // namespace

int audio_pcm_sw_read(SWVoiceIn *sw, void *buf, int size)
{
    HWVoiceIn *hw = sw->hw;
    int rpos = sw_get_rpos_in(sw);
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_bug("audio_pcm_sw_read", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live_in=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    if (!live)
        return 0;
    int samples = size >> sw->info.shift;
    // The ratio is voice frames per captured frame in 32.32 fixed point: 1024 live frames at 44100
    // Hz allow a 22050 Hz voice 512.
    int64_t lim = (int64_t(live) * sw->ratio) >> 32;
    int swlim = lim < samples ? int(lim) : samples;
    int total = 0, consumed = 0;
    while (swlim > 0) {
        // When the unread part wraps, this pass stops at the end of the ring and the next goes on
        // from 0.
        int span = hw->wpos - rpos;
        if (span <= 0)
            span = hw->samples - rpos;
        if (!span)
            break;
        int isamp = span, osamp = swlim;
        st_rate_flow(sw->rate, hw->conv_buf + rpos, sw->buf + total, &isamp, &osamp);
        if (!isamp && !osamp)
            break;
        swlim -= osamp;
        rpos = (rpos + isamp) % hw->samples;
        total += osamp;
        consumed += isamp;
    }
    apply_volume_in(sw, total);
    sw->clip(buf, sw->buf, total);
    // Advances by captured frames, not by frames handed out; the two differ whenever the rates do.
    sw->total_hw_samples_acquired += consumed;
    return total << sw->info.shift;
}

int audio_pcm_sw_init_in(SWVoiceIn *sw, HWVoiceIn *hw, const char *name, audsettings_t *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    sw->ratio = (int64_t(sw->info.freq) << 32) / hw->info.freq;
    sw->clip = mixeng_clip[sw->info.nchannels == 2][sw->info.sign][sw->info.swap_endianness]
                          [audio_bits_to_index(sw->info.bits)];
    sw->name = name ? gorf_strdup(name) : nullptr;
    int64_t samples = (int64_t(hw->samples) << 32) / sw->ratio;
    sw->buf = samples > 0 && samples < 0x7FFFFFFF
                  ? static_cast<st_sample_t *>(audio_calloc("audio_pcm_sw_alloc_resources_in",
                                                            int(samples), sizeof(st_sample_t)))
                  : nullptr;
    if (!sw->buf) {
        AUD_log("audio", "Could not allocate buffer for `%s' (%d samples)\n",
                name ? name : "unknown", int(samples));
        audio_pcm_sw_fini(sw);
        return -1;
    }
    sw->rate = st_rate_start(hw->info.freq, sw->info.freq);
    if (!sw->rate) {
        audio_pcm_sw_fini(sw);
        return -1;
    }
    return 0;
}
