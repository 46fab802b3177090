// Capture taps: a capture is a hardware voice of no back-end, fed through
// one tap on every playback hardware voice with what that voice plays,
// resampled to the capture's rate, and emptied to its consumers.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"

namespace {

// Frames in a capture's ring, about 371 ms at 44100 Hz. The output buffer is allocated for as many
// frames, so a chunk from audio_run_capture, at most one trip round the ring, fits in it.
enum { CAPTURE_SAMPLES = 16384 };

// The tap's samples already are mixing samples.
void no_conv(st_sample_t *, const void *, int, const volume_t *) {}

// Takes the tap off the capture's list only. The playback voice's cap_head list still points to
// it, so unlink_hw_tap has to run first.
void free_tap(SWVoiceCap *sc)
{
    if (sc->sw.rate)
        st_rate_stop(sc->sw.rate);
    list_remove(sc->cap->hw.sw_head, &sc->sw);
    gorf_free(sc);
}

// A tap stands on two lists. This one, the playback voice's, uses the tap's own links; the
// capture's list uses those of its sw.
void unlink_hw_tap(HWVoiceOut *hw, SWVoiceCap *sc)
{
    if (sc->prev)
        sc->prev->next = sc->next;
    else if (hw->cap_head == sc)
        hw->cap_head = sc->next;
    if (sc->next)
        sc->next->prev = sc->prev;
    sc->next = sc->prev = nullptr;
}

// Makes one tap that joins a playback voice to a capture. The tap takes the playback voice's
// format as its input, and the capture is its output.
int attach_one(CaptureVoiceOut *cap, HWVoiceOut *hw)
{
    auto *sc = static_cast<SWVoiceCap *>(
        audio_calloc("audio_attach_capture", 1, sizeof(SWVoiceCap)));
    if (!sc) {
        AUD_log("audio", "Could not allocate soft capture voice (%zu bytes)\n",
                sizeof(SWVoiceCap));
        return -1;
    }
    sc->cap = cap;
    SWVoiceOut *sw = &sc->sw;
    sw->hw = &cap->hw;
    sw->info = hw->info;
    sw->empty = 1;
    // A voice that is already running gives a tap that counts as active at once.
    sw->active = hw->enabled;
    sw->conv = no_conv;
    sw->vol = nominal_volume;
    // Output frames per input frame in 32.32 fixed point: a 22050 Hz voice into a 44100 Hz capture
    // gives 2 << 32. The cast comes before the shift because an int would overflow.
    sw->ratio = (int64_t(cap->hw.info.freq) << 32) / hw->info.freq;
    sw->rate = st_rate_start(hw->info.freq, cap->hw.info.freq);
    // The tap is on neither list yet, so freeing it is enough here.
    if (!sw->rate) {
        AUD_log("audio", "Could not start rate conversion for `%s'\n", "capture");
        gorf_free(sc);
        return -1;
    }
    list_insert_head(cap->hw.sw_head, sw);
    list_insert_head(hw->cap_head, sc);
    if (sw->active)
        audio_capture_maybe_changed(cap, 1);
    return 0;
}

void free_capture(AudioState *s, CaptureVoiceOut *cap)
{
    // The cast from sw back to its tap needs sw to be the first member of SWVoiceCap. Since sw->hw
    // names the capture and not the voice being tapped, the owner is found by searching every
    // playback voice. next is read before free_tap releases the node.
    for (SWVoiceOut *sw = cap->hw.sw_head, *next; sw; sw = next) {
        next = sw->next;
        auto *sc = reinterpret_cast<SWVoiceCap *>(sw);
        for (HWVoiceOut *hw = s->hw_head_out; hw; hw = hw->next)
            for (SWVoiceCap *t = hw->cap_head; t; t = t->next)
                if (t == sc) {
                    unlink_hw_tap(hw, sc);
                    break;
                }
        free_tap(sc);
    }
    list_remove(s->cap_head, cap);
    gorf_free(cap->hw.mix_buf);
    gorf_free(cap->buf);
    gorf_free(cap);
}

CaptureVoiceOut *new_capture(audsettings_t *as)
{
    auto *cap = static_cast<CaptureVoiceOut *>(
        audio_calloc("AUD_add_capture", 1, sizeof(CaptureVoiceOut)));
    if (!cap) {
        AUD_log("audio", "Could not allocate capture voice, size %zu\n", sizeof(CaptureVoiceOut));
        return nullptr;
    }
    HWVoiceOut *hw = &cap->hw;
    hw->samples = CAPTURE_SAMPLES;
    hw->mix_buf = static_cast<st_sample_t *>(
        audio_calloc("AUD_add_capture", CAPTURE_SAMPLES, sizeof(st_sample_t)));
    if (!hw->mix_buf) {
        AUD_log("audio", "Could not allocate capture mix buffer (%d samples)\n", CAPTURE_SAMPLES);
        gorf_free(cap);
        return nullptr;
    }
    // The format comes first, as info.shift sizes the output buffer: stereo 16-bit has shift 2, so
    // 16384 frames take 65536 bytes.
    audio_pcm_init_info(&hw->info, as);
    cap->buf = audio_calloc("AUD_add_capture", CAPTURE_SAMPLES, size_t(1) << hw->info.shift);
    if (!cap->buf) {
        AUD_log("audio", "Could not allocate capture buffer (%d samples, each %d bytes)\n",
                CAPTURE_SAMPLES, 1 << hw->info.shift);
        gorf_free(hw->mix_buf);
        gorf_free(cap);
        return nullptr;
    }
    // Picks the routine that turns mixing samples into the capture's format, by stereo, sign, byte
    // order and sample width.
    hw->clip = mixeng_clip[hw->info.nchannels == 2][hw->info.sign][hw->info.swap_endianness]
                          [audio_bits_to_index(hw->info.bits)];
    return cap;
}

}  // namespace

// Consumers hear of changes only; setting the state it already has sends nothing.
void audio_capture_maybe_changed(CaptureVoiceOut *cap, int enabled)
{
    if (cap->hw.enabled == enabled)
        return;
    cap->hw.enabled = enabled;
    audcnotification_e cmd = enabled ? AUD_CNOTIFY_ENABLE : AUD_CNOTIFY_DISABLE;
    for (capture_callback *cb = cap->cb_head; cb; cb = cb->next)
        cb->ops.notify(cb->opaque, cmd);
}

// The capture is enabled while at least one of its taps is active.
void audio_recalc_and_notify_capture(CaptureVoiceOut *cap)
{
    int enabled = 0;
    for (SWVoiceOut *sw = cap->hw.sw_head; sw; sw = sw->next)
        enabled = enabled || sw->active;
    audio_capture_maybe_changed(cap, enabled);
}

void audio_detach_capture(HWVoiceOut *hw)
{
    for (SWVoiceCap *sc = hw->cap_head, *next; sc; sc = next) {
        next = sc->next;
        CaptureVoiceOut *cap = sc->cap;
        // Read before free_tap, which releases the tap. The recount follows the removal so that
        // this tap no longer counts; an inactive tap could not have changed the result.
        int was_active = sc->sw.active;
        unlink_hw_tap(hw, sc);
        free_tap(sc);
        if (was_active)
            audio_recalc_and_notify_capture(cap);
    }
}

int audio_attach_capture(AudioState *s, HWVoiceOut *hw)
{
    // Old taps go first, so a repeated call cannot tap a voice twice. AUD_add_capture relies on
    // this when it calls here for voices that other captures already tap. Those captures may see a
    // disable followed by an enable.
    audio_detach_capture(hw);
    for (CaptureVoiceOut *cap = s->cap_head; cap; cap = cap->next)
        if (attach_one(cap, hw))
            return -1;
    return 0;
}

CaptureVoiceOut *AUD_add_capture(AudioState *s, audsettings_t *as, audio_capture_ops *ops,
                                 void *opaque)
{
    if (!s)
        s = &glob_audio_state;
    if (audio_validate_settings(as)) {
        AUD_log("audio", "Invalid settings were passed when trying to add capture\n");
        audio_print_settings(as);
        return nullptr;
    }
    auto *cb = static_cast<capture_callback *>(
        audio_calloc("AUD_add_capture", 1, sizeof(capture_callback)));
    if (!cb) {
        AUD_log("audio", "Could not allocate capture callback information, size %zu\n",
                sizeof(capture_callback));
        return nullptr;
    }
    // The table is copied, so the caller's ops need not outlive the call.
    cb->ops = *ops;
    cb->opaque = opaque;
    for (CaptureVoiceOut *cap = s->cap_head; cap; cap = cap->next) {
        // Consumers that ask for the same format share one capture, which is mixed and converted
        // once for all of them.
        if (audio_pcm_info_eq(&cap->hw.info, as)) {
            list_insert_head(cap->cb_head, cb);
            return cap;
        }
    }
    CaptureVoiceOut *cap = new_capture(as);
    if (!cap) {
        gorf_free(cb);
        return nullptr;
    }
    list_insert_head(s->cap_head, cap);
    // The consumer is linked before the taps are made, so that it receives the enable notice
    // attach_one sends when a voice is already playing.
    list_insert_head(cap->cb_head, cb);
    for (HWVoiceOut *hw = s->hw_head_out; hw; hw = hw->next)
        audio_attach_capture(s, hw);
    return cap;
}

// Removes the first consumer registered with this opaque value; an unknown value changes nothing.
// When the last consumer goes, the capture is freed with it, so the loop must return at once and
// not step on through freed memory.
void AUD_del_capture(CaptureVoiceOut *cap, void *opaque)
{
    for (capture_callback *cb = cap->cb_head; cb; cb = cb->next) {
        if (cb->opaque != opaque)
            continue;
        cb->ops.destroy(opaque);
        list_remove(cap->cb_head, cb);
        gorf_free(cb);
        if (!cap->cb_head)
            free_capture(&glob_audio_state, cap);
        return;
    }
}

// Feeds the played frames of a voice's ring, starting at rpos, to each of its taps. They must
// still be in mix_buf. With 1024 samples, rpos 1000 and played 100, the first chunk is 24 frames
// at 1000 and the second 76 at 0.
void audio_capture_mix(HWVoiceOut *hw, int rpos, int played)
{
    for (SWVoiceCap *sc = hw->cap_head; sc; sc = sc->next) {
        SWVoiceOut *sw = &sc->sw;
        int pos = rpos, left = played;
        while (left) {
            int till_end = hw->samples - pos;
            int chunk = left < till_end ? left : till_end;
            sw->buf = hw->mix_buf + pos;
            // No byte buffer is passed: the input is sw->buf, already in mixing samples, and
            // no_conv converts nothing. The size is still in bytes of the voice's format.
            int written = audio_pcm_sw_write(sw, nullptr, chunk << sw->info.shift);
            // A short write drops the rest for this tap only; the other taps go on.
            if (written != chunk << sw->info.shift) {
                AUD_log("audio", "Could not mix %d bytes into a capture buffer, mixed %d\n",
                        chunk << sw->info.shift, written);
                break;
            }
            left -= chunk;
            pos = (pos + chunk) % hw->samples;
        }
        // The pointer was only borrowed from the playback voice's ring, so the tap does not keep
        // it.
        sw->buf = nullptr;
    }
}

void audio_run_capture(AudioState *s)
{
    for (CaptureVoiceOut *cap = s->cap_head; cap; cap = cap->next) {
        HWVoiceOut *hw = &cap->hw;
        int live = audio_pcm_hw_get_live_out(hw);
        int captured = live;
        while (live) {
            int till_end = hw->samples - hw->rpos;
            int chunk = live < till_end ? live : till_end;
            hw->clip(cap->buf, hw->mix_buf + hw->rpos, chunk);
            // Delivered frames are zeroed so that the ring's next round starts from silence.
            mixeng_clear(hw->mix_buf + hw->rpos, chunk);
            for (capture_callback *cb = cap->cb_head; cb; cb = cb->next)
                cb->ops.capture(cb->opaque, cap->buf, chunk << hw->info.shift);
            hw->rpos = (hw->rpos + chunk) % hw->samples;
            live -= chunk;
        }
        for (SWVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
            if (!sw->active && sw->empty)
                continue;
            // A tap cannot have delivered more than it mixed; the limit keeps its count from going
            // negative.
            if (audio_bug("audio_run_capture", captured > sw->total_hw_samples_mixed)) {
                AUD_log("audio", "captured=%d sw->total_hw_samples_mixed=%d\n", captured,
                        sw->total_hw_samples_mixed);
                captured = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= captured;
            // An inactive tap that has become empty is skipped from the next pass on.
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
}

// Every consumer is finished, also of captures whose voices were stopped, so
// that no capture file is left with its last samples unwritten.
void audio_capture_atexit(AudioState *s)
{
    // Only destroy is called; the lists stay linked and nothing is freed here.
    for (CaptureVoiceOut *cap = s->cap_head; cap; cap = cap->next)
        for (capture_callback *cb = cap->cb_head; cb; cb = cb->next)
            cb->ops.destroy(cb->opaque);
}
