// The WAVE file back-end: the mixed playback goes into a file at the pace
// of the virtual clock.
#include "dm/audio/audio_int.h"
#include "dm/audio/wav_file.h"

#include "dm/cutils.h"

#include <errno.h>
#include <string.h>

namespace {

// hw leads so that its pointer can be cast to this type. file.f doubles as the state of the
// writing: null means that it has stopped, which append and wav_fini_out test.
struct WAVVoiceOut {
    HWVoiceOut hw;
    WavFile file;
    int64_t old_ticks;
    // Holds as many converted frames as the mix ring and is indexed by the same rpos.
    void *pcm_buf;
    // Frames played, counted on even after writing has stopped.
    int total_samples;
};

// Defaults for the file; wav_options points into this structure, so option values replace them in
// place.
struct {
    audsettings_t settings;
    const char *wav_path;
} wav_conf = {{44100, 2, AUD_FMT_S16, 0}, "gorf.wav"};

audio_option wav_options[] = {
    {"FREQUENCY", AUD_OPT_INT, &wav_conf.settings.freq, "Frequency", nullptr, 0, 1000, 192000},
    {"FORMAT", AUD_OPT_FMT, &wav_conf.settings.fmt, "Format", nullptr, 0, 0, 0},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &wav_conf.settings.nchannels,
     "Number of channels (1 - mono, 2 - stereo)", nullptr, 0, 1, 2},
    {"PATH", AUD_OPT_STR, &wav_conf.wav_path, "Path to wave file", nullptr, 0, 0, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0, 0, 0},
};

// Stops writing after a failed write; the voice goes on playing into nothing.
void append(WAVVoiceOut *wav, const void *buf, int size)
{
    if (!wav->file.f)
        return;
    if (wav_file_append(&wav->file, buf, size)) {
        AUD_log("wav", "Could not write to the wave file `%s', writing stopped\n",
                wav_conf.wav_path);
        // Closing sets file.f to null, so later calls return at the top and the message is not
        // repeated for each buffer.
        wav_file_close(&wav->file);
    }
}

// Plays the smaller of what is live and what the clock makes due, and returns that count whether
// or not the file still takes data.
int wav_run_out(HWVoiceOut *hw)
{
    auto *wav = reinterpret_cast<WAVVoiceOut *>(hw);
    int live = audio_pcm_hw_get_live_out(hw);
    if (!live)
        return 0;
    int frames = audio_frames_due(&wav->old_ticks, &hw->info);
    int played = live < frames ? live : frames;
    for (int left = played; left;) {
        // The run is split at the ring's end: with 1024 samples, rpos 1000 and 100 frames to play,
        // chunks of 24 and 76 follow and rpos ends at 76.
        int chunk = left < hw->samples - hw->rpos ? left : hw->samples - hw->rpos;
        // The shift turns frames into bytes: at 4 bytes per frame, rpos 1000 is byte 4000.
        auto *dst = static_cast<uint8_t *>(wav->pcm_buf) + (hw->rpos << hw->info.shift);
        hw->clip(dst, hw->mix_buf + hw->rpos, chunk);
        append(wav, dst, chunk << hw->info.shift);
        wav->total_samples += chunk;
        hw->rpos = (hw->rpos + chunk) % hw->samples;
        left -= chunk;
    }
    return played;
}

int wav_write(SWVoiceOut *sw, void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

// Ignores the settings asked for: the file's format comes from wav_conf, and hw->info carries it
// to the mixing side. On failure the buffer is released and no file stays open.
int wav_init_out(HWVoiceOut *hw, audsettings_t *)
{
    auto *wav = reinterpret_cast<WAVVoiceOut *>(hw);
    audsettings_t as = wav_conf.settings;
    // WAVE samples are little-endian, whatever the settings hold.
    as.endianness = 0;
    int bits;
    switch (as.fmt) {
    case AUD_FMT_S8:
    case AUD_FMT_U8:
        bits = 8;
        break;
    case AUD_FMT_S16:
    case AUD_FMT_U16:
        bits = 16;
        break;
    default:
        AUD_log("wav", "WAVE files can not handle 32bit formats\n");
        return -1;
    }
    audio_pcm_init_info(&hw->info, &as);
    hw->samples = 1024;
    wav->pcm_buf = audio_calloc("wav_init_out", hw->samples, size_t(1) << hw->info.shift);
    if (!wav->pcm_buf) {
        AUD_log("wav", "Could not allocate buffer (%d bytes)\n", hw->samples << hw->info.shift);
        return -1;
    }
    if (wav_file_open(&wav->file, wav_conf.wav_path, hw->info.freq, bits,
                      hw->info.nchannels)) {
        AUD_log("wav", "Failed to open wave file `%s'\nReason: %s\n", wav_conf.wav_path,
                strerror(errno));
        gorf_free(wav->pcm_buf);
        wav->pcm_buf = nullptr;
        return -1;
    }
    return 0;
}

void wav_fini_out(HWVoiceOut *hw)
{
    auto *wav = reinterpret_cast<WAVVoiceOut *>(hw);
    // append may have closed the file already after a failed write; otherwise the close writes the
    // final lengths.
    if (wav->file.f)
        wav_file_close(&wav->file);
    gorf_free(wav->pcm_buf);
    wav->pcm_buf = nullptr;
}

int wav_ctl_out(HWVoiceOut *, int, ...)
{
    return 0;
}

void *wav_audio_init(void)
{
    return &wav_conf;
}

void wav_audio_fini(void *) {}

// Playback only: the capture entries are null, matching the capture voice size of 0 in the driver
// record.
audio_pcm_ops wav_pcm_ops = {wav_init_out, wav_fini_out, wav_run_out, wav_write, wav_ctl_out,
                             nullptr,      nullptr,      nullptr,     nullptr,   nullptr};

}  // namespace

audio_driver wav_audio_driver = {
    "wav", "WAV renderer http://wikipedia.org/wiki/WAV", wav_options, wav_audio_init,
    wav_audio_fini, &wav_pcm_ops, 0, 1, 0, sizeof(WAVVoiceOut), 0,
};
