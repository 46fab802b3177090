// The audio core's own records: hardware voices of the back-ends, the cards'
// software voices on them, capture taps, the back-end table and the option
// tables read from the environment.
#pragma once

#include "dm/audio/audio.h"
#include "dm/audio/mixeng.h"
#include "dm/cutils.h"

#include <stddef.h>

// AudioState below holds just a pointer to this type, so the declaration is enough here.
struct GORFTimer;

// Doubly linked lists whose new members go at the head.
template <typename T> void list_insert_head(T *&head, T *e)
{
    e->prev = nullptr;
    e->next = head;
    // An empty list has a null head, so there is no neighbour to link back.
    if (head)
        head->prev = e;
    head = e;
}

// Unlinks e without freeing it. An element with no prev is either the head, and then the head
// moves on to e->next, or not on the list, and then the head stays as it is.
template <typename T> void list_remove(T *&head, T *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else if (head == e)
        head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    // With both links cleared, removing the same element a second time changes nothing.
    e->next = e->prev = nullptr;
}

// Frame layout that audio_pcm_init_info works out from an audsettings_t. For 16-bit stereo, shift
// is 2, since a frame of two channels by two bytes takes 4 bytes, or 1 << 2.
struct audio_pcm_info {
    int bits;
    int sign;
    int freq;
    int nchannels;
    int align;
    int shift;
    int bytes_per_second;
    int swap_endianness;
};

struct SWVoiceCap;
struct audio_pcm_ops;

// One playback voice of the back-end. Software voices hang on sw_head and mix into mix_buf, which
// holds samples frames; capture taps on the same sound hang on cap_head.
struct HWVoiceOut {
    int enabled;
    // Set when the voice should stop but still holds unplayed frames; enabled stays set until
    // those have been played.
    int pending_disable;
    audio_pcm_info info;
    f_sample *clip;
    int rpos;
    // Running total of frames played: two full buffers of 1024 frames leave it at 2048.
    uint64_t ts_helper;
    st_sample_t *mix_buf;
    int samples;
    SWVoiceOut *sw_head;
    SWVoiceCap *cap_head;
    audio_pcm_ops *pcm_ops;
    HWVoiceOut *next, *prev;
};

struct HWVoiceIn {
    int enabled;
    audio_pcm_info info;
    t_sample *conv;
    int wpos;
    int total_samples_captured;
    uint64_t ts_helper;
    st_sample_t *conv_buf;
    int samples;
    SWVoiceIn *sw_head;
    audio_pcm_ops *pcm_ops;
    HWVoiceIn *next, *prev;
};

struct SWVoiceOut {
    audio_pcm_info info;
    t_sample *conv;
    // Rate conversion factor in fixed point with 32 fraction bits. A 22050 Hz voice on 44100 Hz
    // hardware has 2 << 32.
    int64_t ratio;
    st_sample_t *buf;
    rate_t *rate;
    // Frames this voice has mixed that the hardware has not played yet, counted at the hardware's
    // rate. After 1024 mixed and 441 played it is 583.
    int total_hw_samples_mixed;
    int active;
    int empty;
    HWVoiceOut *hw;
    char *name;
    volume_t vol;
    struct {
        void *opaque;
        audio_callback_fn_t fn;
    } callback;
    SWVoiceOut *next, *prev;
};

struct SWVoiceIn {
    int active;
    audio_pcm_info info;
    int64_t ratio;
    rate_t *rate;
    int total_hw_samples_acquired;
    st_sample_t *buf;
    f_sample *clip;
    HWVoiceIn *hw;
    char *name;
    volume_t vol;
    struct {
        void *opaque;
        audio_callback_fn_t fn;
    } callback;
    SWVoiceIn *next, *prev;
};

// Functions a back-end supplies for its voices. The write and read slots have the same signatures
// as audio_pcm_sw_write and audio_pcm_sw_read, so a back-end can put those helpers straight into
// its table.
struct audio_pcm_ops {
    int (*init_out)(HWVoiceOut *hw, audsettings_t *as);
    void (*fini_out)(HWVoiceOut *hw);
    int (*run_out)(HWVoiceOut *hw);
    int (*write)(SWVoiceOut *sw, void *buf, int size);
    int (*ctl_out)(HWVoiceOut *hw, int cmd, ...);
    int (*init_in)(HWVoiceIn *hw, audsettings_t *as);
    void (*fini_in)(HWVoiceIn *hw);
    int (*run_in)(HWVoiceIn *hw);
    int (*read)(SWVoiceIn *sw, void *buf, int size);
    int (*ctl_in)(HWVoiceIn *hw, int cmd, ...);
};

enum { VOICE_ENABLE = 1, VOICE_DISABLE = 2 };

// The tag decides how valp is read: int for AUD_OPT_INT and AUD_OPT_BOOL, audfmt_e for
// AUD_OPT_FMT, const char * for AUD_OPT_STR. A tag that doesn't match the variable would overwrite
// it with the wrong type.
enum audio_option_tag { AUD_OPT_INT = 0, AUD_OPT_FMT = 1, AUD_OPT_STR = 2, AUD_OPT_BOOL = 3 };

// One environment setting. An integer option with max > min is refused
// outside min..max (the value already in place stays).
struct audio_option {
    // A null name ends the table.
    const char *name;
    audio_option_tag tag;
    void *valp;
    const char *descr;
    // When null, audio_process_options points it at this entry's own overridden field, so a
    // processed table must not be moved.
    int *overriddenp;
    int overridden;
    int min;
    int max;
};

struct audio_driver {
    const char *name;
    const char *descr;
    // Ends with an entry whose name is null.
    audio_option *options;
    // Whatever init returns is kept in AudioState::drv_opaque and handed to fini.
    void *(*init)(void);
    void (*fini)(void *opaque);
    audio_pcm_ops *pcm_ops;
    int can_be_default;
    int max_voices_out;
    int max_voices_in;
    int voice_size_out;
    int voice_size_in;
};

struct capture_callback {
    audio_capture_ops ops;
    void *opaque;
    capture_callback *next, *prev;
};

// A capture tap. It embeds a whole HWVoiceOut so that software voices can mix into it as they do
// into a real one; consumers asking for the same format share one tap through cb_head.
struct CaptureVoiceOut {
    HWVoiceOut hw;
    void *buf;
    capture_callback *cb_head;
    CaptureVoiceOut *next, *prev;
};

struct SWVoiceCap {
    SWVoiceOut sw;
    CaptureVoiceOut *cap;
    SWVoiceCap *next, *prev;  // in the playback hardware voice's cap_head
};

struct AudioState {
    audio_driver *drv;
    void *drv_opaque;
    GORFTimer *ts;
    GORFSoundCard *card_head;
    HWVoiceIn *hw_head_in;
    HWVoiceOut *hw_head_out;
    CaptureVoiceOut *cap_head;
    int nb_hw_voices_out;
    int nb_hw_voices_in;
};

struct audio_fixed_settings {
    int enabled;
    int nb_voices;
    int greedy;
    audsettings_t settings;
};

struct audio_conf {
    audio_fixed_settings fixed_out;
    audio_fixed_settings fixed_in;
    // The option table fills hz, and start-up then replaces it with ticks in the same storage.
    // Reading hz after that gives nonsense.
    union {
        int hz;
        int64_t ticks;
    } period;
    int plive;
    int log_to_monitor;
};

extern AudioState glob_audio_state;
extern audio_conf conf;
extern audio_option audio_options[];
extern audio_driver no_audio_driver;
extern audio_driver sdl_audio_driver;
extern audio_driver wav_audio_driver;

// Settings, messages and guarded allocation.
void audio_process_options(const char *prefix, audio_option *opt);
const char *audio_get_conf_str(const char *key, const char *defval, int *defaultp);
void audio_print_options(const char *prefix, audio_option *opt);
// Gives cond back, so a caller can wrap its check in an if and log the details there.
int audio_bug(const char *funcname, int cond);
void *audio_calloc(const char *funcname, int nmemb, size_t size);
void audio_print_settings(audsettings_t *as);
const char *audio_audfmt_to_string(audfmt_e fmt);
void audio_pp_nb_voices(const char *typ, int nb);

// Formats.
void audio_pcm_init_info(audio_pcm_info *info, audsettings_t *as);
void audio_pcm_info_clear_buf(audio_pcm_info *info, void *buf, int len);
int audio_pcm_info_eq(audio_pcm_info *info, audsettings_t *as);
int audio_validate_settings(audsettings_t *as);
int audio_bits_to_index(int bits);

// Helpers for the back-ends.
int audio_pcm_sw_write(SWVoiceOut *sw, void *buf, int size);
int audio_pcm_sw_read(SWVoiceIn *sw, void *buf, int size);
int audio_pcm_hw_get_live_out(HWVoiceOut *hw);
int audio_pcm_hw_get_live_in(HWVoiceIn *hw);
// Frames of the format that the virtual time since *old_ticks covers; the
// mark moves to now.
int audio_frames_due(int64_t *old_ticks, audio_pcm_info *info);

// Capture taps, driven by the core.
int audio_attach_capture(AudioState *s, HWVoiceOut *hw);
void audio_detach_capture(HWVoiceOut *hw);
void audio_capture_maybe_changed(CaptureVoiceOut *cap, int enabled);
void audio_recalc_and_notify_capture(CaptureVoiceOut *cap);
void audio_capture_mix(HWVoiceOut *hw, int rpos, int played);
void audio_run_capture(AudioState *s);
void audio_capture_atexit(AudioState *s);
int audio_get_free(SWVoiceOut *sw);

int audio_pcm_sw_init_out(SWVoiceOut *sw, HWVoiceOut *hw, const char *name, audsettings_t *as);
int audio_pcm_sw_init_in(SWVoiceIn *sw, HWVoiceIn *hw, const char *name, audsettings_t *as);

// Frees what a voice's set-up took, in either direction: its sample buffer,
// rate converter and name (any of them may be missing).
template <class SWVoice>
void audio_pcm_sw_fini(SWVoice *sw)
{
    gorf_free(sw->buf);
    sw->buf = nullptr;
    // The converter may never have been started, so st_rate_stop runs only on one that exists.
    if (sw->rate)
        st_rate_stop(sw->rate);
    sw->rate = nullptr;
    gorf_free(sw->name);
    sw->name = nullptr;
}
int audio_pcm_hw_get_live_out_count(HWVoiceOut *hw, int *nb_live);
void audio_close_out(AudioState *s, SWVoiceOut *sw);
