// The silent back-end: plays at the virtual clock's pace into nothing and
// records silence.
#include "dm/audio/audio_int.h"

namespace {

// hw has to stay the first member: no_run_out gets a pointer to it and casts that back to the
// whole voice.
struct NoVoiceOut {
    HWVoiceOut hw;
    int64_t old_ticks;
};

struct NoVoiceIn {
    HWVoiceIn hw;
    int64_t old_ticks;
};

// Plays by moving the read position alone; no sample leaves the mix buffer. With 300 frames live
// and 441 due, 300 are played, and from rpos 900 in the 1024-frame ring the position wraps to 176.
int no_run_out(HWVoiceOut *hw)
{
    auto *no = reinterpret_cast<NoVoiceOut *>(hw);
    int live = audio_pcm_hw_get_live_out(hw);
    if (!live)
        return 0;
    int frames = audio_frames_due(&no->old_ticks, &hw->info);
    int played = live < frames ? live : frames;
    hw->rpos = (hw->rpos + played) % hw->samples;
    return played;
}

int no_write(SWVoiceOut *sw, void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

int no_init_out(HWVoiceOut *hw, audsettings_t *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

void no_fini_out(HWVoiceOut *) {}

int no_ctl_out(HWVoiceOut *, int, ...)
{
    return 0;
}

int no_init_in(HWVoiceIn *hw, audsettings_t *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

void no_fini_in(HWVoiceIn *) {}

// Reports frames as captured without storing any, limited to the room that unread frames leave in
// the buffer.
int no_run_in(HWVoiceIn *hw)
{
    auto *no = reinterpret_cast<NoVoiceIn *>(hw);
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    if (dead <= 0)
        return 0;
    int frames = audio_frames_due(&no->old_ticks, &hw->info);
    return frames < dead ? frames : dead;
}

// Silence at the voice's own rate; the captured frames it stands for count
// as read, so a card never hears the same frames twice.
int no_read(SWVoiceIn *sw, void *buf, int size)
{
    int samples = size >> sw->info.shift;
    int live = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    // ratio is a fixed-point factor with 32 fraction bits: 441 live frames at a ratio of 2 << 32
    // give 882 to read.
    int64_t avail = (int64_t(live) * sw->ratio) >> 32;
    int n = avail < samples ? int(avail) : samples;
    audio_pcm_info_clear_buf(&sw->info, buf, n);
    // Back in hardware frames the 882 become 441; the cap at live keeps the reader from overtaking
    // the capture.
    int64_t consumed = (int64_t(n) << 32) / sw->ratio;
    sw->total_hw_samples_acquired += consumed < live ? int(consumed) : live;
    return n << sw->info.shift;
}

int no_ctl_in(HWVoiceIn *, int, ...)
{
    return 0;
}

int no_audio_token;

void *no_audio_init(void)
{
    // There is no state to keep, so the token merely supplies a non-null handle.
    return &no_audio_token;
}

void no_audio_fini(void *) {}

audio_pcm_ops no_pcm_ops = {no_init_out, no_fini_out, no_run_out, no_write, no_ctl_out,
                            no_init_in,  no_fini_in,  no_run_in,  no_read,  no_ctl_in};

}  // namespace

audio_driver no_audio_driver = {
    "none", "Timer based audio emulation", nullptr, no_audio_init, no_audio_fini, &no_pcm_ops,
    1,      2147483647,                    2147483647, sizeof(NoVoiceOut), sizeof(NoVoiceIn),
};
