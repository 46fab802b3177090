// The audio core: start-up with the one back-end, the cards' registration,
// starting and stopping voices, and the timer on the virtual clock that
// plays, records and feeds the capture taps.
#include "dm/audio/audio_int.h"

#include "dm/cutils.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The single instance. It is global because audio_atexit() takes no argument and has to find it.
AudioState glob_audio_state;

namespace {

// The order matters: without a usable choice from the environment, the first driver that may be a
// default and starts is taken.
audio_driver *const drvtab[] = {&sdl_audio_driver, &no_audio_driver, &wav_audio_driver};

// Lowers the wanted number of voices to what the driver offers. A driver without capture lowers
// the number without a message, as out is false there; missing playback is logged.
void voices_budget(audio_driver *drv, int *budget, int max, int size, const char *kind,
                   const char *fn, bool out)
{
    if (max < *budget) {
        if (max)
            AUD_log("audio", "Driver `%s' does not support %d %s voices, max %d\n", drv->name,
                    *budget, kind, max);
        else if (out)
            AUD_log("audio", "Driver `%s' does not support %s\n", drv->name, kind);
        *budget = max;
    }
    // Without a voice size no voice can be allocated, so the number drops to zero.
    if (audio_bug(fn, !size && max)) {
        AUD_log("audio", "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max);
        *budget = 0;
    }
    // Logging is enough here: a maximum of 0 has already brought the number down to 0.
    if (audio_bug(fn, size && !max))
        AUD_log("audio", "drv=`%s' voice_size=%d max_voices=0\n", drv->name, size);
}

// Returns 0 or -1. s->drv is set only on success, which choose_driver() uses as its sign to stop
// searching. The voice numbers are adjusted after init(), so a driver that fails leaves them
// unchanged for the next one.
int audio_driver_init(AudioState *s, audio_driver *drv)
{
    if (drv->options)
        audio_process_options(drv->name, drv->options);
    s->drv_opaque = drv->init();
    if (!s->drv_opaque) {
        AUD_log("audio", "Could not init `%s' audio driver\n", drv->name);
        return -1;
    }
    voices_budget(drv, &s->nb_hw_voices_out, drv->max_voices_out, drv->voice_size_out,
                  "playback", "audio_init_nb_voices_out", true);
    voices_budget(drv, &s->nb_hw_voices_in, drv->max_voices_in, drv->voice_size_in, "capture",
                  "audio_init_nb_voices_in", false);
    s->drv = drv;
    return 0;
}

// One timer pass for a hardware voice: play what is mixed, clear the played part of the ring, move
// the software voices' counts along and ask active ones for more data. Voices that were waiting
// only to drain are closed at the end.
void run_out_voice(AudioState *s, HWVoiceOut *hw)
{
    int nb_live;
    int live = audio_pcm_hw_get_live_out_count(hw, &nb_live);
    if (audio_bug("audio_run_out", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return;
    }
    // The delayed half of AUD_set_active_out(): the device stops once nothing is left to play, so
    // the end of a sound is not cut off. The capture taps on this voice are stopped with it.
    if (hw->pending_disable && !nb_live) {
        hw->enabled = 0;
        hw->pending_disable = 0;
        hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
        for (SWVoiceCap *sc = hw->cap_head; sc; sc = sc->next) {
            sc->sw.active = 0;
            audio_recalc_and_notify_capture(sc->cap);
        }
        return;
    }
    // With nothing mixed there is nothing to play; the pass just lets active voices fill the
    // buffer for the next one.
    if (!live) {
        for (SWVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
            if (!sw->active)
                continue;
            int free = audio_get_free(sw);
            if (free > 0)
                sw->callback.fn(sw->callback.opaque, free);
        }
        return;
    }
    // run_out() moves rpos, but the capture mix and the clearing below need the place where
    // playing began.
    int prev_rpos = hw->rpos;
    int played = hw->pcm_ops->run_out(hw);
    if (audio_bug("audio_run_out", hw->rpos >= hw->samples)) {
        AUD_log("audio", "hw->rpos=%d hw->samples=%d played=%d\n", hw->rpos, hw->samples, played);
        hw->rpos = 0;
    }
    if (played > 0) {
        // A running count of frames played, which the time stamp functions read.
        hw->ts_helper += uint64_t(played);
        if (hw->enabled)
            audio_capture_mix(hw, prev_rpos, played);
        // The played part may wrap around the ring: with 1024 samples, a start at 1000 and 100
        // played, 24 are cleared at the end and 76 at the beginning.
        int first = played < hw->samples - prev_rpos ? played : hw->samples - prev_rpos;
        mixeng_clear(hw->mix_buf + prev_rpos, first);
        mixeng_clear(hw->mix_buf, played - first);
    }
    bool cleanup = false;
    for (SWVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
        if (!sw->active && sw->empty)
            continue;
        if (audio_bug("audio_run_out", played > sw->total_hw_samples_mixed)) {
            AUD_log("audio", "played=%d sw->total_hw_samples_mixed=%d\n", played,
                    sw->total_hw_samples_mixed);
            played = sw->total_hw_samples_mixed;
        }
        // This count is how far the voice's mixed samples are ahead of the play position, so
        // playing reduces it.
        sw->total_hw_samples_mixed -= played;
        if (!sw->total_hw_samples_mixed) {
            sw->empty = 1;
            // An inactive voice without a callback has no more data to give; once drained, it can
            // be closed.
            cleanup = cleanup || (!sw->active && !sw->callback.fn);
        }
        if (sw->active) {
            int free = audio_get_free(sw);
            if (free > 0)
                sw->callback.fn(sw->callback.opaque, free);
        }
    }
    if (!cleanup)
        return;
    // Closing waits for a second walk, so the list is not changed by it while the callbacks run.
    // next is read first, because sw is not to be used after audio_close_out().
    for (SWVoiceOut *sw = hw->sw_head, *next; sw; sw = next) {
        next = sw->next;
        if (!sw->active && !sw->callback.fn) {
            bool last = !sw->next && sw == hw->sw_head;
            audio_close_out(s, sw);
            if (last)
                break;
        }
    }
}

void run_out(AudioState *s)
{
    for (HWVoiceOut *hw = s->hw_head_out, *next; hw; hw = next) {
        // Read in advance, since run_out_voice() can close the voices of hw.
        next = hw->next;
        if (hw->enabled)
            run_out_voice(s, hw);
    }
}

// Finds the samples that every active voice has already read. With no active voice the result is
// the whole count, so everything captured so far is dropped.
int hw_find_min_in(HWVoiceIn *hw)
{
    int m = hw->total_samples_captured;
    for (SWVoiceIn *sw = hw->sw_head; sw; sw = sw->next)
        if (sw->active && sw->total_hw_samples_acquired < m)
            m = sw->total_hw_samples_acquired;
    return m;
}

int get_avail(SWVoiceIn *sw)
{
    int live = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_bug("audio_get_avail", live < 0 || live > sw->hw->samples)) {
        AUD_log("audio", "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    // ratio is fixed point with 32 fraction bits. 100 live samples at a ratio of 1.0 and a shift
    // of 2 give 400 bytes; at 2.0 they give 200.
    return int(((int64_t(live) << 32) / sw->ratio) << sw->info.shift);
}

void run_in(AudioState *s)
{
    for (HWVoiceIn *hw = s->hw_head_in; hw; hw = hw->next) {
        if (!hw->enabled)
            continue;
        int captured = hw->pcm_ops->run_in(hw);
        int min = hw_find_min_in(hw);
        // The counts are moved down by what all active readers are done with, so they do not grow
        // without end. With a total of 80, a minimum of 30 and 100 new samples, the total becomes
        // 150 and the slowest reader goes from 30 to 0.
        hw->total_samples_captured += captured - min;
        hw->ts_helper += uint64_t(captured);
        for (SWVoiceIn *sw = hw->sw_head; sw; sw = sw->next) {
            sw->total_hw_samples_acquired -= min;
            if (!sw->active)
                continue;
            int avail = get_avail(sw);
            if (avail > 0)
                sw->callback.fn(sw->callback.opaque, avail);
        }
    }
}

// Playback comes first, then recording, then the taps. The timer is armed again at the end of each
// pass, so the next one is counted from the current clock and missed periods are not made up.
void audio_timer(void *opaque)
{
    auto *s = static_cast<AudioState *>(opaque);
    run_out(s);
    run_in(s);
    audio_run_capture(s);
    gorf_mod_timer(s->ts, gorf_get_clock(vm_clock) + conf.period.ticks);
}

// Pauses or resumes the devices but leaves hw->enabled alone, so the voices that were running
// before the stop are the ones that resume.
void audio_vm_change_state_handler(void *opaque, int running)
{
    auto *s = static_cast<AudioState *>(opaque);
    int op = running ? VOICE_ENABLE : VOICE_DISABLE;
    for (HWVoiceOut *hw = s->hw_head_out; hw; hw = hw->next)
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, op);
    for (HWVoiceIn *hw = s->hw_head_in; hw; hw = hw->next)
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, op);
}

// Stopped voices are finished too, so that a WAVE file written by a voice
// the card stopped gets its last samples and lengths.
void audio_atexit(void)
{
    AudioState *s = &glob_audio_state;
    for (HWVoiceOut *hw = s->hw_head_out; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
        hw->pcm_ops->fini_out(hw);
    }
    audio_capture_atexit(s);
    for (HWVoiceIn *hw = s->hw_head_in; hw; hw = hw->next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        hw->pcm_ops->fini_in(hw);
    }
    // The driver goes last, as finishing the voices above still calls its functions. drv is null
    // when no driver could be started.
    if (s->drv)
        s->drv->fini(s->drv_opaque);
    // Clearing the state lets a repeated call find nothing to finish.
    s->drv = nullptr;
    s->hw_head_out = nullptr;
    s->hw_head_in = nullptr;
    s->cap_head = nullptr;
}

// No audio state is written; the section exists so that its version can be checked on loading.
void audio_save(GORFFile *, void *) {}

int audio_load(GORFFile *, void *, int version_id)
{
    return version_id == 1 ? 0 : -22;
}

// A driver named in the environment is tried first. If it is unknown or fails to start, the search
// goes on with the defaults, so a wrong setting does not by itself leave the machine without
// audio.
bool choose_driver(AudioState *s)
{
    const char *drvname = getenv("GORF_AUDIO_DRV");
    if (drvname) {
        bool found = false;
        for (audio_driver *drv : drvtab) {
            if (!strcmp(drvname, drv->name)) {
                found = true;
                audio_driver_init(s, drv);
                break;
            }
        }
        if (!found) {
            AUD_log("audio", "Unknown audio driver `%s'\n", drvname);
            AUD_log("audio", "Run with -audio-help to list available drivers\n");
        }
    }
    for (audio_driver *drv : drvtab) {
        // Tested before each attempt, so a driver already started from the environment is kept.
        if (s->drv)
            break;
        if (drv->can_be_default)
            audio_driver_init(s, drv);
    }
    if (s->drv)
        return true;
    // The last resort, tried even if this driver is not marked as a default.
    if (!audio_driver_init(s, &no_audio_driver)) {
        AUD_log("audio", "warning: Using timer based audio emulation\n");
        return true;
    }
    AUD_log("audio", "Could not initialize audio subsystem\n");
    return false;
}

}  // namespace

AudioState *AUD_init(void)
{
    AudioState *s = &glob_audio_state;
    s->hw_head_out = nullptr;
    s->hw_head_in = nullptr;
    s->cap_head = nullptr;
    // Static, so that the exit handler is registered once even if start-up runs again.
    static bool exit_handler;
    if (!exit_handler)
        atexit(audio_atexit);
    exit_handler = true;
    s->ts = gorf_new_timer(vm_clock, audio_timer, s);
    if (!s->ts) {
        AUD_log("audio", "Could not create audio timer\n");
        return nullptr;
    }
    // Has to come before conf is read: the voice numbers and the timer period below depend on
    // these options.
    audio_process_options("AUDIO", audio_options);
    s->nb_hw_voices_out = conf.fixed_out.nb_voices;
    s->nb_hw_voices_in = conf.fixed_in.nb_voices;
    // At least one playback voice is needed, while having no capture voice is allowed.
    if (s->nb_hw_voices_out <= 0) {
        AUD_log("audio", "Bogus number of playback voices %d, setting to 1\n", s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    if (s->nb_hw_voices_in <= 0) {
        AUD_log("audio", "Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }
    if (!choose_driver(s)) {
        // The timer is the one resource held at this point, so it is released and the caller gets
        // null.
        gorf_del_timer(s->ts);
        gorf_free_timer(s->ts);
        s->ts = nullptr;
        return nullptr;
    }
    int hz = conf.period.hz;
    if (hz <= 0) {
        if (hz < 0)
            AUD_log("audio", "warning: Timer period is negative - %d treating as zero\n", hz);
        // A rate of zero or less becomes a period of one tick, so the timer is due again as soon
        // as the clock advances. Otherwise a rate of 100 with 1000000000 ticks per second gives
        // 10000000 ticks.
        conf.period.ticks = 1;
    } else {
        conf.period.ticks = ticks_per_sec / hz;
    }
    if (!gorf_add_vm_change_state_handler(audio_vm_change_state_handler, s))
        AUD_log("audio", "warning: Could not register change state handler\n"
                         "(Audio can continue looping even after stopping the VM)\n");
    // Cards have to be registered after this point, or they would be lost from the list.
    s->card_head = nullptr;
    register_savevm("audio", 0, 1, audio_save, audio_load, s);
    // Arms the first pass; audio_timer() keeps itself going from then on. The period has to be set
    // by now.
    gorf_mod_timer(s->ts, gorf_get_clock(vm_clock) + conf.period.ticks);
    return s;
}

// The name is copied, but the card itself is linked into the list, so it must stay in place until
// AUD_remove_card().
void AUD_register_card(AudioState *s, const char *name, GORFSoundCard *card)
{
    card->audio = s;
    card->name = gorf_strdup(name);
    list_insert_head(s->card_head, card);
}

void AUD_remove_card(GORFSoundCard *card)
{
    // A null audio pointer marks a card that is on no list.
    if (card->audio)
        list_remove(card->audio->card_head, card);
    gorf_free(card->name);
    card->name = nullptr;
}

// Without a voice the data counts as taken, so a card that got none carries on as if it were
// playing. A voice whose hardware is stopped takes nothing and returns 0.
int AUD_write(SWVoiceOut *sw, void *buf, int size)
{
    if (!sw)
        return size;
    if (!sw->hw->enabled) {
        AUD_log("audio", "Writing to disabled voice %s\n", sw->name ? sw->name : "unknown");
        return 0;
    }
    return sw->hw->pcm_ops->write(sw, buf, size);
}

// Without a voice the full size is returned but buf is not filled.
int AUD_read(SWVoiceIn *sw, void *buf, int size)
{
    if (!sw)
        return size;
    if (!sw->hw->enabled) {
        AUD_log("audio", "Reading from disabled voice %s\n", sw->name ? sw->name : "unknown");
        return 0;
    }
    return sw->hw->pcm_ops->read(sw, buf, size);
}

// The size is in bytes: 1024 samples with a shift of 2 give 4096. Unlike most calls here, sw must
// not be null.
int AUD_get_buffer_size_out(SWVoiceOut *sw)
{
    return sw->hw->samples << sw->hw->info.shift;
}

// The device runs while at least one software voice is active. Starting takes effect at once;
// stopping is only marked here and carried out by run_out_voice() when the buffer has drained.
void AUD_set_active_out(SWVoiceOut *sw, int on)
{
    if (!sw || sw->active == on)
        return;
    HWVoiceOut *hw = sw->hw;
    if (on) {
        // A restart during draining cancels the stop, and the device goes on without a gap.
        hw->pending_disable = 0;
        if (!hw->enabled) {
            hw->enabled = 1;
            hw->pcm_ops->ctl_out(hw, VOICE_ENABLE);
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceOut *t = hw->sw_head; t; t = t->next)
            nb_active += t->active != 0;
        // sw still counts as active here, so a count of one means that it is the last.
        hw->pending_disable = nb_active == 1;
    }
    for (SWVoiceCap *sc = hw->cap_head; sc; sc = sc->next) {
        // The taps follow the device, not this voice: enabled stays set during draining, so they
        // also get the last samples.
        sc->sw.active = hw->enabled;
        if (hw->enabled)
            audio_capture_maybe_changed(sc->cap, 1);
    }
    // Set last, because the count above relies on the old value.
    sw->active = on;
}

// Unlike playback, recording has nothing to drain, so the device stops at once with its last
// active voice.
void AUD_set_active_in(SWVoiceIn *sw, int on)
{
    if (!sw || sw->active == on)
        return;
    HWVoiceIn *hw = sw->hw;
    if (on) {
        if (!hw->enabled) {
            hw->enabled = 1;
            hw->pcm_ops->ctl_in(hw, VOICE_ENABLE);
        }
        // The voice starts at the present position and does not receive samples captured before it
        // was switched on.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceIn *t = hw->sw_head; t; t = t->next)
            nb_active += t->active != 0;
        if (nb_active == 1) {
            hw->enabled = 0;
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        }
    }
    sw->active = on;
}

int AUD_is_active_out(SWVoiceOut *sw)
{
    return sw ? sw->active : 0;
}

int AUD_is_active_in(SWVoiceIn *sw)
{
    return sw ? sw->active : 0;
}

namespace {

// 255 gives the nominal volume and 0 gives silence. Multiplying before dividing keeps the
// precision of the integer result.
void set_volume(volume_t *vol, int mute, uint8_t lvol, uint8_t rvol)
{
    vol->mute = mute;
    vol->l = nominal_volume.l * lvol / 255;
    vol->r = nominal_volume.r * rvol / 255;
}

uint64_t elapsed_usec(uint64_t old_ts, uint64_t cur_ts, int freq)
{
    uint64_t delta = cur_ts >= old_ts ? cur_ts - old_ts : UINT64_MAX - old_ts + cur_ts;
    if (!delta)
        return 0;
    return delta * uint64_t(freq) / 1000000;
}

}  // namespace

// Applied when the samples are converted, so the cards' mixers are heard.
void AUD_set_volume_out(SWVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (sw)
        set_volume(&sw->vol, mute, lvol, rvol);
}

void AUD_set_volume_in(SWVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (sw)
        set_volume(&sw->vol, mute, lvol, rvol);
}

// The mark is a count of frames played, not a clock time. Without a voice ts is left as it was.
void AUD_init_time_stamp_out(SWVoiceOut *sw, GORFAudioTimeStamp *ts)
{
    if (sw)
        ts->old_ts = sw->hw->ts_helper;
}

uint64_t AUD_get_elapsed_usec_out(SWVoiceOut *sw, GORFAudioTimeStamp *ts)
{
    return sw ? elapsed_usec(ts->old_ts, sw->hw->ts_helper, sw->hw->info.freq) : 0;
}

void AUD_init_time_stamp_in(SWVoiceIn *sw, GORFAudioTimeStamp *ts)
{
    if (sw)
        ts->old_ts = sw->hw->ts_helper;
}

uint64_t AUD_get_elapsed_usec_in(SWVoiceIn *sw, GORFAudioTimeStamp *ts)
{
    return sw ? elapsed_usec(ts->old_ts, sw->hw->ts_helper, sw->hw->info.freq) : 0;
}

// The mark moves by the time of the frames counted, not to now: the rest of
// a frame carries over, so passes shorter than a frame still add up.
int audio_frames_due(int64_t *old_ticks, audio_pcm_info *info)
{
    int64_t now = gorf_get_clock(vm_clock);
    int64_t elapsed = now - *old_ticks;
    // If the clock stood still or went back, counting starts afresh from now with no frames due.
    if (elapsed <= 0) {
        *old_ticks = now;
        return 0;
    }
    uint64_t bytes = muldiv64(uint64_t(elapsed), uint32_t(info->bytes_per_second),
                              uint32_t(ticks_per_sec));
    // After a very long gap the result is capped to fit an int, and the mark jumps to now, which
    // drops the time beyond the cap.
    if (bytes > 2147483647) {
        *old_ticks = now;
        return 2147483647 >> info->shift;
    }
    // Rounds down to whole frames. At 176400 bytes per second, 4-byte frames and 1000000000 ticks
    // per second, 30000 ticks give 5 bytes, so 1 frame. The mark moves by 22675 ticks, and the
    // other 7325 count towards the next call.
    int frames = int(bytes) >> info->shift;
    *old_ticks += int64_t(muldiv64(uint64_t(frames) << info->shift, uint32_t(ticks_per_sec),
                                   uint32_t(info->bytes_per_second)));
    return frames;
}

// Lists the options and drivers from their tables without starting a driver. The options are
// processed before printing, so settings from the environment have been applied by then.
void AUD_help(void)
{
    audio_process_options("AUDIO", audio_options);
    for (audio_driver *drv : drvtab)
        if (drv->options)
            audio_process_options(drv->name, drv->options);
    printf("Audio options:\n");
    audio_print_options("AUDIO", audio_options);
    printf("\n");
    printf("Available drivers:\n");
    for (audio_driver *drv : drvtab) {
        printf("Name: %s\n", drv->name);
        printf("Description: %s\n", drv->descr);
        audio_pp_nb_voices("playback", drv->max_voices_out);
        audio_pp_nb_voices("capture", drv->max_voices_in);
        if (drv->options) {
            printf("Options:\n");
            audio_print_options(drv->name, drv->options);
        } else {
            printf("No options\n");
        }
        printf("\n");
    }
    printf("Options are settable through environment variables.\n"
           "Example:\n"
           "  set GORF_AUDIO_DRV=wav\n"
           "  set GORF_WAV_PATH=c:\\tune.wav\n"
           "  gorf ...\n");
}
