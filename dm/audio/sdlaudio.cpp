// The SDL back-end: SDL's audio thread takes the mixed frames the main
// thread hands over, under a mutex, woken by a semaphore per hand-over.
#include "dm/audio/audio_int.h"

#include <SDL.h>

namespace {

// Playback voice shared by sdl_run_out on the main thread and sdl_callback on SDL's audio thread.
// live, rpos and decr are read and changed only with glob_sdl.mutex held. hw comes first so that
// its pointer can be cast to this type.
struct SDLVoiceOut {
    HWVoiceOut hw;
    // Frames handed over that the callback has not taken yet.
    int live;
    // The callback's place in the mix buffer, copied to hw->rpos by sdl_run_out.
    int rpos;
    // Frames the callback has taken that sdl_run_out has not reported yet.
    int decr;
};

struct SDLAudioState {
    int exit;
    SDL_mutex *mutex;
    SDL_sem *sem;
    int initialized;
} glob_sdl;

struct {
    int nb_samples;
} sdl_conf = {1024};

audio_option sdl_options[] = {
    {"SAMPLES", AUD_OPT_INT, &sdl_conf.nb_samples, "Size of SDL buffer in samples", nullptr, 0,
     16, 32768},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0, 0, 0},
};

// Call it before any cleanup: SDL_GetError gives the latest error, which a further SDL call could
// replace.
void sdl_logerr(const char *fmt)
{
    AUD_log("sdl", "%s", fmt);
    AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
}

bool sdl_lock(const char *who)
{
    if (SDL_LockMutex(glob_sdl.mutex)) {
        AUD_log("sdl", "SDL_LockMutex for %s failed\n", who);
        AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

bool sdl_unlock(const char *who)
{
    if (SDL_UnlockMutex(glob_sdl.mutex)) {
        AUD_log("sdl", "SDL_UnlockMutex for %s failed\n", who);
        AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

void sdl_post(const char *who)
{
    if (SDL_SemPost(glob_sdl.sem)) {
        AUD_log("sdl", "SDL_SemPost for %s failed\n", who);
        AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
    }
}

void sdl_wait(const char *who)
{
    if (SDL_SemWait(glob_sdl.sem)) {
        AUD_log("sdl", "SDL_SemWait for %s failed\n", who);
        AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
    }
}

// 16-bit samples are requested in little-endian order whatever endianness the settings carry;
// sdl_to_aud_fmt later translates the format that was really obtained.
int aud_to_sdl_fmt(audfmt_e fmt)
{
    switch (fmt) {
    case AUD_FMT_S8:
        return AUDIO_S8;
    case AUD_FMT_U8:
        return AUDIO_U8;
    case AUD_FMT_S16:
        return AUDIO_S16LSB;
    case AUD_FMT_U16:
        return AUDIO_U16LSB;
    default:
        AUD_log("sdl", "Internal logic error: Bad audio format %d\n", fmt);
        return AUDIO_U8;
    }
}

int sdl_to_aud_fmt(int sdlfmt, audfmt_e *fmt, int *endianness)
{
    *endianness = 0;
    switch (sdlfmt) {
    case AUDIO_S8:
        *fmt = AUD_FMT_S8;
        return 0;
    case AUDIO_U8:
        *fmt = AUD_FMT_U8;
        return 0;
    case AUDIO_S16LSB:
        *fmt = AUD_FMT_S16;
        return 0;
    case AUDIO_U16LSB:
        *fmt = AUD_FMT_U16;
        return 0;
    case AUDIO_S16MSB:
        *fmt = AUD_FMT_S16;
        *endianness = 1;
        return 0;
    case AUDIO_U16MSB:
        *fmt = AUD_FMT_U16;
        *endianness = 1;
        return 0;
    default:
        AUD_log("sdl", "Unrecognized SDL audio format %d\n", sdlfmt);
        return -1;
    }
}

// The callback may be blocked in sdl_wait while SDL_CloseAudio waits for the audio thread to end.
// So exit is set and the semaphore posted first: the callback wakes, sees exit and returns. When
// the device is not open, as on the call from sdl_audio_fini after sdl_fini_out, nothing is done.
void sdl_close(SDLAudioState *s)
{
    if (!s->initialized)
        return;
    sdl_lock("sdl_close");
    s->exit = 1;
    sdl_unlock("sdl_close");
    sdl_post("sdl_close");
    SDL_PauseAudio(1);
    SDL_CloseAudio();
    s->initialized = 0;
}

// Each turn waits for one post and then takes what is live, so a request larger than the live
// count is served over several hand-overs.
void sdl_callback(void *opaque, Uint8 *buf, int len)
{
    auto *sdl = static_cast<SDLVoiceOut *>(opaque);
    SDLAudioState *s = &glob_sdl;
    HWVoiceOut *hw = &sdl->hw;
    int samples = len >> hw->info.shift;
    if (s->exit)
        return;
    while (samples) {
        sdl_wait("sdl_callback");
        if (s->exit)
            return;
        if (!sdl_lock("sdl_callback"))
            return;
        if (audio_bug("sdl_callback", sdl->live < 0 || sdl->live > hw->samples)) {
            AUD_log("sdl", "sdl->live=%d hw->samples=%d\n", sdl->live, hw->samples);
            sdl_unlock("sdl_callback");
            return;
        }
        // Posts can outnumber the hand-overs still unread, so a wake-up may find nothing live and
        // goes round to wait again.
        if (sdl->live > 0) {
            int to_mix = samples < sdl->live ? samples : sdl->live;
            int decr = to_mix;
            while (to_mix) {
                // A chunk stops at the ring's end: with 1024 samples, rpos 900 and 300 to mix, the
                // chunks are 124 and 176, and rpos ends at 176.
                int chunk = to_mix < hw->samples - sdl->rpos ? to_mix : hw->samples - sdl->rpos;
                hw->clip(buf, hw->mix_buf + sdl->rpos, chunk);
                sdl->rpos = (sdl->rpos + chunk) % hw->samples;
                to_mix -= chunk;
                buf += chunk << hw->info.shift;
            }
            samples -= decr;
            sdl->live -= decr;
            // Added up, not overwritten, because the callback can run several times between two
            // calls of sdl_run_out.
            sdl->decr += decr;
        }
        if (!sdl_unlock("sdl_callback"))
            return;
    }
}

// Collects what the callback has played and hands over what remains. With 1000 frames live and
// decr at 512 it returns 512, resets decr to 0 and sets sdl->live to 488. If the lock fails it
// returns 0 and decr keeps its count for the next call.
int sdl_run_out(HWVoiceOut *hw)
{
    auto *sdl = reinterpret_cast<SDLVoiceOut *>(hw);
    if (!sdl_lock("sdl_run_out"))
        return 0;
    int live = audio_pcm_hw_get_live_out(hw);
    int decr = sdl->decr < live ? sdl->decr : live;
    sdl->decr -= decr;
    sdl->live = live - decr;
    hw->rpos = sdl->rpos;
    if (sdl->live > 0) {
        // Unlocking before the post lets the woken callback take the mutex without blocking on it
        // at once.
        sdl_unlock("sdl_run_out");
        sdl_post("sdl_run_out");
    } else {
        sdl_unlock("sdl_run_out");
    }
    return decr;
}

int sdl_write(SWVoiceOut *sw, void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

int sdl_init_out(HWVoiceOut *hw, audsettings_t *as)
{
    auto *sdl = reinterpret_cast<SDLVoiceOut *>(hw);
    SDLAudioState *s = &glob_sdl;
    SDL_AudioSpec req = {}, obt = {};
    req.freq = as->freq;
    req.format = Uint16(aud_to_sdl_fmt(as->fmt));
    req.channels = Uint8(as->nchannels);
    req.samples = Uint16(sdl_conf.nb_samples);
    req.callback = sdl_callback;
    req.userdata = sdl;
    if (SDL_OpenAudio(&req, &obt)) {
        sdl_logerr("SDL_OpenAudio failed\n");
        return -1;
    }
    audsettings_t obt_as;
    obt_as.freq = obt.freq;
    obt_as.nchannels = obt.channels;
    if (sdl_to_aud_fmt(obt.format, &obt_as.fmt, &obt_as.endianness)) {
        // Closed directly, since initialized is not set yet and sdl_close would do nothing.
        SDL_CloseAudio();
        return -1;
    }
    // Built from what SDL granted, not from the request, because clip and the frame shift must
    // match what the device plays.
    audio_pcm_init_info(&hw->info, &obt_as);
    hw->samples = obt.samples;
    s->initialized = 1;
    // Cleared before playback starts: the 1 left by an earlier sdl_close would make the callback
    // return at once.
    s->exit = 0;
    SDL_PauseAudio(0);
    return 0;
}

void sdl_fini_out(HWVoiceOut *)
{
    sdl_close(&glob_sdl);
}

int sdl_ctl_out(HWVoiceOut *, int cmd, ...)
{
    if (cmd == VOICE_ENABLE)
        SDL_PauseAudio(0);
    else if (cmd == VOICE_DISABLE)
        SDL_PauseAudio(1);
    return 0;
}

void *sdl_audio_init(void)
{
    SDLAudioState *s = &glob_sdl;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        sdl_logerr("SDL failed to initialize audio subsystem\n");
        return nullptr;
    }
    s->mutex = SDL_CreateMutex();
    if (!s->mutex) {
        sdl_logerr("Failed to create SDL mutex\n");
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    // Starting at 0 makes the callback block until the first hand-over.
    s->sem = SDL_CreateSemaphore(0);
    if (!s->sem) {
        sdl_logerr("Failed to create SDL semaphore\n");
        SDL_DestroyMutex(s->mutex);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    return s;
}

void sdl_audio_fini(void *opaque)
{
    auto *s = static_cast<SDLAudioState *>(opaque);
    // The device closes first, as a running callback still uses the semaphore and mutex destroyed
    // next.
    sdl_close(s);
    SDL_DestroySemaphore(s->sem);
    SDL_DestroyMutex(s->mutex);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

audio_pcm_ops sdl_pcm_ops = {sdl_init_out, sdl_fini_out, sdl_run_out, sdl_write, sdl_ctl_out,
                             nullptr,      nullptr,      nullptr,     nullptr,   nullptr};

}  // namespace

audio_driver sdl_audio_driver = {
    "sdl", "SDL http://www.libsdl.org", sdl_options, sdl_audio_init, sdl_audio_fini,
    &sdl_pcm_ops, 1, 1, 0, sizeof(SDLVoiceOut), 0,
};
