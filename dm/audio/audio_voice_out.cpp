// Playback voices: a card's software voice converts and resamples its
// samples into the mixing buffer of the back-end's hardware voice.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"

namespace {

// The smallest count of frames that every voice still playing has filled.
int hw_get_live_out2(HWVoiceOut *hw, int *nb_live)
{
    // Starts at the ring size, the most a voice can have filled, so the loop can only lower it.
    int m = hw->samples;
    *nb_live = 0;
    for (SWVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
        // An inactive voice counts until it is empty, so frames it queued before it stopped still
        // hold the minimum down.
        if (sw->active || !sw->empty) {
            if (sw->total_hw_samples_mixed < m)
                m = sw->total_hw_samples_mixed;
            ++*nb_live;
        }
    }
    if (!*nb_live)
        return 0;
    if (audio_bug("audio_pcm_hw_get_live_out2", m < 0 || m > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", m, hw->samples);
        return 0;
    }
    return m;
}

}  // namespace

int audio_pcm_hw_get_live_out(HWVoiceOut *hw)
{
    int nb_live;
    return hw_get_live_out2(hw, &nb_live);
}

int audio_pcm_hw_get_live_out_count(HWVoiceOut *hw, int *nb_live)
{
    return hw_get_live_out2(hw, nb_live);
}

// Takes up to size bytes from buf and returns the bytes consumed, which may be fewer, so the
// caller must keep the rest. A full ring takes nothing and returns 0.
int audio_pcm_sw_write(SWVoiceOut *sw, void *buf, int size)
{
    HWVoiceOut *hw = sw->hw;
    int live = sw->total_hw_samples_mixed;
    if (audio_bug("audio_pcm_sw_write", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    if (live == hw->samples)
        return 0;
    // Each voice writes behind its own fill, not at a shared position: rpos 900 with 200 live in a
    // ring of 1024 gives 76.
    int wpos = (hw->rpos + live) % hw->samples;
    int samples = size >> sw->info.shift;
    int dead = hw->samples - live;
    // Free ring frames become frames of the voice: 512 free at 44100 Hz have room for 256 from a
    // 22050 Hz voice, whose ratio is 2.0.
    int64_t room = (int64_t(dead) << 32) / sw->ratio;
    int swlim = room < samples ? int(room) : samples;
    if (swlim > 0 && buf)
        sw->conv(sw->buf, buf, swlim, &sw->vol);
    int consumed = 0, produced = 0;
    while (swlim > 0) {
        // Bounded by the free frames and by the distance to the ring's end, so a single mixing
        // call neither wraps nor runs into frames not yet played.
        int left = hw->samples - live < hw->samples - wpos ? hw->samples - live
                                                           : hw->samples - wpos;
        if (!left)
            break;
        int isamp = swlim, osamp = left;
        st_rate_flow_mix(sw->rate, sw->buf + consumed, hw->mix_buf + wpos, &isamp, &osamp);
        if (!isamp && !osamp)
            break;
        consumed += isamp;
        swlim -= isamp;
        live += osamp;
        wpos = (wpos + osamp) % hw->samples;
        produced += osamp;
    }
    // The fill is counted in hardware frames, while the return value is in the voice's own bytes.
    sw->total_hw_samples_mixed += produced;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return consumed << sw->info.shift;
}

int audio_get_free(SWVoiceOut *sw)
{
    if (!sw)
        return 0;
    int live = sw->total_hw_samples_mixed;
    if (audio_bug("audio_get_free", live < 0 || live > sw->hw->samples)) {
        AUD_log("audio", "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    // The free space is returned in the voice's bytes: 512 free ring frames at ratio 2.0 are 256
    // frames, or 1024 bytes with a shift of 2.
    int64_t dead = sw->hw->samples - live;
    return int(((dead << 32) / sw->ratio) << sw->info.shift);
}

int audio_pcm_sw_init_out(SWVoiceOut *sw, HWVoiceOut *hw, const char *name, audsettings_t *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    // Hardware frames per voice frame, the inverse of the capture side's ratio, which is why the
    // room is found by dividing by it.
    sw->ratio = (int64_t(hw->info.freq) << 32) / sw->info.freq;
    sw->total_hw_samples_mixed = 0;
    sw->empty = 1;
    sw->conv = mixeng_conv[sw->info.nchannels == 2][sw->info.sign][sw->info.swap_endianness]
                          [audio_bits_to_index(sw->info.bits)];
    sw->name = name ? gorf_strdup(name) : nullptr;
    sw->buf = static_cast<st_sample_t *>(
        audio_calloc("audio_pcm_sw_alloc_resources_out", hw->samples, sizeof(st_sample_t)));
    if (!sw->buf) {
        AUD_log("audio", "Could not allocate buffer for `%s' (%d samples)\n",
                name ? name : "unknown", hw->samples);
        audio_pcm_sw_fini(sw);
        return -1;
    }
    sw->rate = st_rate_start(sw->info.freq, hw->info.freq);
    if (!sw->rate) {
        audio_pcm_sw_fini(sw);
        return -1;
    }
    return 0;
}
