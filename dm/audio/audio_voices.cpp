// Opening and closing the cards' voices: each software voice finds a
// hardware voice of the back-end, made on demand within the budget and
// destroyed with its last software voice.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"

#include <string.h>

#include <type_traits>

namespace {

// Pairs each card voice with a hardware voice that it may share with others, and takes both down
// again. An open goes from the argument checks through set_up_voice to a create_voice_pair
// function, which picks a hardware voice, links the software voice into its sw_head list and
// initialises it. A close finishes the software voice, unlinks it and lets hw_gc_out or hw_gc_in
// destroy the hardware voice if that list is now empty. The hardware lists and the remaining
// budget live in AudioState and have to change together.
HWVoiceOut *hw_add_new_out(AudioState *s, audsettings_t *as)
{
    // The counter holds how many more voices may be made, and hw_gc_out gives one back.
    if (!s->nb_hw_voices_out)
        return nullptr;
    if (audio_bug("audio_pcm_hw_add_new_out", !s->drv)) {
        AUD_log("audio", "No host audio driver\n");
        return nullptr;
    }
    audio_driver *drv = s->drv;
    if (audio_bug("audio_pcm_hw_add_new_out", !drv->pcm_ops)) {
        AUD_log("audio", "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    // The driver names the size, so its own data can follow the HWVoiceOut at the start of the
    // same block.
    auto *hw = static_cast<HWVoiceOut *>(audio_calloc("audio_pcm_hw_add_new_out", 1,
                                                      size_t(drv->voice_size_out)));
    if (!hw) {
        AUD_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_out);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    // A nonzero result means failure; the block is then just freed, without a call to fini_out.
    if (hw->pcm_ops->init_out(hw, as)) {
        gorf_free(hw);
        return nullptr;
    }
    // init_out has to set hw->samples. Ring positions are taken modulo it, so zero or less is
    // refused here, and from this point on a failure must also call fini_out.
    if (audio_bug("audio_pcm_hw_add_new_out", hw->samples <= 0)) {
        AUD_log("audio", "hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        gorf_free(hw);
        return nullptr;
    }
    hw->clip = mixeng_clip[hw->info.nchannels == 2][hw->info.sign][hw->info.swap_endianness]
                          [audio_bits_to_index(hw->info.bits)];
    hw->mix_buf = static_cast<st_sample_t *>(
        audio_calloc("audio_pcm_hw_alloc_resources_out", hw->samples, sizeof(st_sample_t)));
    if (!hw->mix_buf) {
        AUD_log("audio", "Could not allocate playback buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        gorf_free(hw);
        return nullptr;
    }
    // Listing the voice and charging the budget come after the last step that can fail, so the
    // error paths above have neither to undo.
    list_insert_head(s->hw_head_out, hw);
    s->nb_hw_voices_out--;
    // Paired with audio_detach_capture in hw_gc_out.
    audio_attach_capture(s, hw);
    return hw;
}

HWVoiceIn *hw_add_new_in(AudioState *s, audsettings_t *as)
{
    if (!s->nb_hw_voices_in)
        return nullptr;
    if (audio_bug("audio_pcm_hw_add_new_in", !s->drv)) {
        AUD_log("audio", "No host audio driver\n");
        return nullptr;
    }
    audio_driver *drv = s->drv;
    if (audio_bug("audio_pcm_hw_add_new_in", !drv->pcm_ops)) {
        AUD_log("audio", "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    auto *hw = static_cast<HWVoiceIn *>(audio_calloc("audio_pcm_hw_add_new_in", 1,
                                                     size_t(drv->voice_size_in)));
    if (!hw) {
        AUD_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_in);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    // A driver may leave init_in null when it has no capture; that counts as a failed open, and
    // the caller gets no voice.
    if (!hw->pcm_ops->init_in || hw->pcm_ops->init_in(hw, as)) {
        gorf_free(hw);
        return nullptr;
    }
    // As for playback, the size has to be positive before the ring is allocated and positions are
    // taken modulo it.
    if (audio_bug("audio_pcm_hw_add_new_in", hw->samples <= 0)) {
        AUD_log("audio", "hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        gorf_free(hw);
        return nullptr;
    }
    hw->conv = mixeng_conv[hw->info.nchannels == 2][hw->info.sign][hw->info.swap_endianness]
                          [audio_bits_to_index(hw->info.bits)];
    hw->conv_buf = static_cast<st_sample_t *>(
        audio_calloc("audio_pcm_hw_alloc_resources_in", hw->samples, sizeof(st_sample_t)));
    if (!hw->conv_buf) {
        AUD_log("audio", "Could not allocate capture buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        gorf_free(hw);
        return nullptr;
    }
    // Capture has its own list and budget, so recording voices do not use up playback ones.
    list_insert_head(s->hw_head_in, hw);
    s->nb_hw_voices_in--;
    return hw;
}

// Works for both directions, as it needs only the info and next members. Returns null for an empty
// list or when no voice has these settings.
template <typename HW> HW *first_matching(HW *head, audsettings_t *as)
{
    for (HW *hw = head; hw; hw = hw->next)
        if (audio_pcm_info_eq(&hw->info, as))
            return hw;
    return nullptr;
}

// Tries the choices in order: a voice of its own when the fixed settings are greedy, one with
// equal settings, a new one, and last the head of the list whatever its format. That last choice
// works because the software voice converts and resamples to the hardware voice it gets. Null
// means that none exists and none could be made.
HWVoiceOut *hw_find_out(AudioState *s, audsettings_t *as, audio_fixed_settings *fixed)
{
    HWVoiceOut *hw = nullptr;
    if (fixed->enabled && fixed->greedy)
        hw = hw_add_new_out(s, as);
    if (!hw)
        hw = first_matching(s->hw_head_out, as);
    if (!hw)
        hw = hw_add_new_out(s, as);
    if (!hw)
        hw = s->hw_head_out;
    return hw;
}

// Same order of choices as hw_find_out, over the capture list.
HWVoiceIn *hw_find_in(AudioState *s, audsettings_t *as, audio_fixed_settings *fixed)
{
    HWVoiceIn *hw = nullptr;
    if (fixed->enabled && fixed->greedy)
        hw = hw_add_new_in(s, as);
    if (!hw)
        hw = first_matching(s->hw_head_in, as);
    if (!hw)
        hw = hw_add_new_in(s, as);
    if (!hw)
        hw = s->hw_head_in;
    return hw;
}

// Does nothing while a software voice is still linked, so callers unlink theirs first and may then
// call this unconditionally.
void hw_gc_out(AudioState *s, HWVoiceOut *hw)
{
    if (hw->sw_head)
        return;
    audio_detach_capture(hw);
    list_remove(s->hw_head_out, hw);
    s->nb_hw_voices_out++;
    gorf_free(hw->mix_buf);
    hw->mix_buf = nullptr;
    // The driver is handed the voice to finish, so the block itself is freed only afterwards.
    hw->pcm_ops->fini_out(hw);
    gorf_free(hw);
}

// The capture counterpart of hw_gc_out, with the same need to unlink first.
void hw_gc_in(AudioState *s, HWVoiceIn *hw)
{
    if (hw->sw_head)
        return;
    list_remove(s->hw_head_in, hw);
    s->nb_hw_voices_in++;
    gorf_free(hw->conv_buf);
    hw->conv_buf = nullptr;
    hw->pcm_ops->fini_in(hw);
    gorf_free(hw);
}

SWVoiceOut *create_voice_pair_out(AudioState *s, const char *name, audsettings_t *as)
{
    audio_fixed_settings *fixed = &conf.fixed_out;
    // Fixed settings replace only the hardware side; the software voice below is still initialised
    // with the card's own settings, and the ratio between the two covers the difference.
    audsettings_t hw_as = fixed->enabled ? fixed->settings : *as;
    auto *sw = static_cast<SWVoiceOut *>(
        audio_calloc("audio_pcm_create_voice_pair_out", 1, sizeof(SWVoiceOut)));
    if (!sw) {
        AUD_log("audio", "Could not allocate soft voice `%s' (%zu bytes)\n", name,
                sizeof(SWVoiceOut));
        return nullptr;
    }
    // The software voice is allocated before this, so running out of memory there leaves no unused
    // hardware voice behind.
    HWVoiceOut *hw = hw_find_out(s, &hw_as, fixed);
    if (!hw) {
        gorf_free(sw);
        return nullptr;
    }
    // Linked before the initialisation; on failure it is unlinked again so that hw_gc_out can
    // destroy a hardware voice made just for it, while one shared with others stays.
    list_insert_head(hw->sw_head, sw);
    if (audio_pcm_sw_init_out(sw, hw, name, as)) {
        list_remove(hw->sw_head, sw);
        hw_gc_out(s, hw);
        gorf_free(sw);
        return nullptr;
    }
    return sw;
}

SWVoiceIn *create_voice_pair_in(AudioState *s, const char *name, audsettings_t *as)
{
    audio_fixed_settings *fixed = &conf.fixed_in;
    audsettings_t hw_as = fixed->enabled ? fixed->settings : *as;
    auto *sw = static_cast<SWVoiceIn *>(
        audio_calloc("audio_pcm_create_voice_pair_in", 1, sizeof(SWVoiceIn)));
    if (!sw) {
        AUD_log("audio", "Could not allocate soft voice `%s' (%zu bytes)\n", name,
                sizeof(SWVoiceIn));
        return nullptr;
    }
    HWVoiceIn *hw = hw_find_in(s, &hw_as, fixed);
    if (!hw) {
        gorf_free(sw);
        return nullptr;
    }
    // Links and undoes in the same order as the playback pair.
    list_insert_head(hw->sw_head, sw);
    if (audio_pcm_sw_init_in(sw, hw, name, as)) {
        list_remove(hw->sw_head, sw);
        hw_gc_in(s, hw);
        gorf_free(sw);
        return nullptr;
    }
    return sw;
}

// Returns true when the open must be refused. The null checks come first because the later ones
// read through as and card->audio.
bool open_args_bad(const char *fn, GORFSoundCard *card, const char *name,
                   audio_callback_fn_t callback_fn, audsettings_t *as)
{
    if (audio_bug(fn, !card || !card->audio || !name || !callback_fn || !as)) {
        AUD_log("audio", "card=%p card->audio=%p name=%p callback_fn=%p as=%p\n",
                static_cast<void *>(card), card ? static_cast<void *>(card->audio) : nullptr,
                static_cast<const void *>(name), reinterpret_cast<void *>(callback_fn),
                static_cast<void *>(as));
        return true;
    }
    // A nonzero result marks the settings as invalid, and they are printed to the log.
    if (audio_bug(fn, audio_validate_settings(as))) {
        audio_print_settings(as);
        return true;
    }
    if (audio_bug(fn, !card->audio->drv)) {
        AUD_log("audio", "Can not open `%s' (no host audio driver)\n", name);
        return true;
    }
    return false;
}

}  // namespace

// Closes a voice whatever its card; the timer uses it for replaced voices.
void audio_close_out(AudioState *s, SWVoiceOut *sw)
{
    // Read before sw is freed, since the list and the hardware voice are still needed. Unlinking
    // has to come before hw_gc_out, which destroys only a voice with an empty list.
    HWVoiceOut *hw = sw->hw;
    audio_pcm_sw_fini(sw);
    list_remove(hw->sw_head, sw);
    hw_gc_out(s, hw);
    gorf_free(sw);
}

namespace {

// A card's voice for new settings: with fixed hardware settings its voice is
// set up again on the same hardware voice, else the old one is closed and a
// new pair made. Null, the old voice closed, when that fails.
template <typename SW>
SW *set_up_voice(GORFSoundCard *card, SW *sw, const char *name, audsettings_t *as, bool fixed)
{
    // Picks the direction at compile time. The branches need if constexpr, as the discarded one
    // would pass the wrong voice type and not compile.
    constexpr bool out = std::is_same_v<SW, SWVoiceOut>;
    auto close = [&] {
        if constexpr (out)
            AUD_close_out(card, sw);
        else
            AUD_close_in(card, sw);
    };
    // Without fixed settings the hardware format may follow the card's, so the old pair is given
    // up and a matching hardware voice is looked for afresh.
    if (sw && !fixed) {
        close();
        sw = nullptr;
    }
    if (sw) {
        if (!sw->hw) {
            AUD_log("audio", "Internal logic error voice `%s' has no hardware store\n", name);
            close();
            return nullptr;
        }
        // The voice stays in the hardware voice's list between the two calls, so the hardware
        // voice is not destroyed while its resources are replaced.
        audio_pcm_sw_fini(sw);
        int failed;
        if constexpr (out)
            failed = audio_pcm_sw_init_out(sw, sw->hw, name, as);
        else
            failed = audio_pcm_sw_init_in(sw, sw->hw, name, as);
        if (failed) {
            close();
            return nullptr;
        }
    } else {
        if constexpr (out)
            sw = create_voice_pair_out(card->audio, name, as);
        else
            sw = create_voice_pair_in(card->audio, name, as);
        if (!sw) {
            AUD_log("audio", "Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    // Both paths end here, so a voice that was set up again also loses its earlier volume and
    // mute.
    sw->vol = nominal_volume;
    return sw;
}

}  // namespace

SWVoiceOut *AUD_open_out(GORFSoundCard *card, SWVoiceOut *sw, const char *name,
                         void *callback_opaque, audio_callback_fn_t callback_fn,
                         audsettings_t *as)
{
    // Refused arguments also close the voice passed in, so after a null return the caller must no
    // longer use its old pointer.
    if (open_args_bad("AUD_open_out", card, name, callback_fn, as)) {
        AUD_close_out(card, sw);
        return nullptr;
    }
    // Equal settings return before anything is closed, so the frames already mixed and the
    // callback already set both stay.
    if (sw && audio_pcm_info_eq(&sw->info, as))
        return sw;
    int live = 0, old_shift = 0, old_bps = 0;
    // A stopped voice with frames still to play is not closed here. It loses its callback and is
    // left to play out, and the null sw makes set_up_voice create a new pair beside it.
    if (conf.plive && sw && !sw->active && !sw->empty) {
        live = sw->total_hw_samples_mixed;
        if (live) {
            old_shift = sw->info.shift;
            old_bps = sw->info.bytes_per_second;
            sw->callback.fn = nullptr;
            sw = nullptr;
        }
    }
    sw = set_up_voice(card, sw, name, as, conf.fixed_out.enabled);
    if (!sw)
        return nullptr;
    // Stored only now because set_up_voice may have returned a different block from the one passed
    // in.
    sw->callback.fn = callback_fn;
    sw->callback.opaque = callback_opaque;
    if (live) {
        int64_t mixed = (int64_t(live) << old_shift) * old_bps / sw->info.bytes_per_second;
        sw->total_hw_samples_mixed += int(mixed);
    }
    return sw;
}

SWVoiceIn *AUD_open_in(GORFSoundCard *card, SWVoiceIn *sw, const char *name,
                       void *callback_opaque, audio_callback_fn_t callback_fn, audsettings_t *as)
{
    // As in AUD_open_out, a refused open closes the old voice too.
    if (open_args_bad("AUD_open_in", card, name, callback_fn, as)) {
        AUD_close_in(card, sw);
        return nullptr;
    }
    if (sw && audio_pcm_info_eq(&sw->info, as))
        return sw;
    // Capture has no counterpart to the play-out step, so unread frames of the old voice are not
    // carried over.
    sw = set_up_voice(card, sw, name, as, conf.fixed_in.enabled);
    if (!sw)
        return nullptr;
    sw->callback.fn = callback_fn;
    sw->callback.opaque = callback_opaque;
    return sw;
}

void AUD_close_out(GORFSoundCard *card, SWVoiceOut *sw)
{
    // Null is accepted, which lets the open functions pass on a voice that never existed.
    if (!sw)
        return;
    if (audio_bug("AUD_close_out", !card || !card->audio)) {
        AUD_log("audio", "card=%p card->audio=%p\n", static_cast<void *>(card),
                card ? static_cast<void *>(card->audio) : nullptr);
        return;
    }
    audio_close_out(card->audio, sw);
}

void AUD_close_in(GORFSoundCard *card, SWVoiceIn *sw)
{
    if (!sw)
        return;
    if (audio_bug("AUD_close_in", !card || !card->audio)) {
        AUD_log("audio", "card=%p card->audio=%p\n", static_cast<void *>(card),
                card ? static_cast<void *>(card->audio) : nullptr);
        return;
    }
    // Follows audio_close_out: finish, unlink, collect the hardware voice, then free.
    HWVoiceIn *hw = sw->hw;
    audio_pcm_sw_fini(sw);
    list_remove(hw->sw_head, sw);
    hw_gc_in(card->audio, hw);
    gorf_free(sw);
}
