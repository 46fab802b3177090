// The audio core as the sound cards see it: a card registers itself, opens
// playback and recording voices in its own sample format, starts and stops
// them, and moves bytes from the callback the core's timer calls with the
// room (playback) or data (recording) available. Main thread only.
#pragma once

#include <stdarg.h>
#include <stdint.h>

enum audfmt_e {
    AUD_FMT_U8 = 0,
    AUD_FMT_S8 = 1,
    AUD_FMT_U16 = 2,
    AUD_FMT_S16 = 3,
    AUD_FMT_U32 = 4,
    AUD_FMT_S32 = 5,
};

// A voice's requested format; endianness 0 little, 1 big.
struct audsettings_t {
    int freq;
    int nchannels;
    audfmt_e fmt;
    int endianness;
};

// The bytes a card may now write (playback) or read (recording).
typedef void (*audio_callback_fn_t)(void *opaque, int avail);

struct AudioState;
struct SWVoiceOut;
struct SWVoiceIn;
struct CaptureVoiceOut;

// A card's registration record, owned by the card.
struct GORFSoundCard {
    AudioState *audio;
    char *name;
    GORFSoundCard *next;
    GORFSoundCard *prev;
};

// A card's mark on a hardware voice's count of frames played.
struct GORFAudioTimeStamp {
    uint64_t old_ts;
};

// Start-up: null when no back-end could be started.
AudioState *AUD_init(void);
void AUD_help(void);

void AUD_register_card(AudioState *s, const char *name, GORFSoundCard *card);
void AUD_remove_card(GORFSoundCard *card);

// `sw` is the card's current voice or null; the result replaces it (the same
// voice when the format did not change). Null when no voice can be made.
SWVoiceOut *AUD_open_out(GORFSoundCard *card, SWVoiceOut *sw, const char *name,
                         void *callback_opaque, audio_callback_fn_t callback_fn,
                         audsettings_t *as);
SWVoiceIn *AUD_open_in(GORFSoundCard *card, SWVoiceIn *sw, const char *name,
                       void *callback_opaque, audio_callback_fn_t callback_fn, audsettings_t *as);
void AUD_close_out(GORFSoundCard *card, SWVoiceOut *sw);
void AUD_close_in(GORFSoundCard *card, SWVoiceIn *sw);

// Bytes taken or delivered; a null voice reports the whole size.
int AUD_write(SWVoiceOut *sw, void *buf, int size);
int AUD_read(SWVoiceIn *sw, void *buf, int size);

void AUD_set_active_out(SWVoiceOut *sw, int on);
void AUD_set_active_in(SWVoiceIn *sw, int on);
int AUD_is_active_out(SWVoiceOut *sw);
int AUD_is_active_in(SWVoiceIn *sw);

// Levels 0 to 255 per side.
void AUD_set_volume_out(SWVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol);
void AUD_set_volume_in(SWVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol);

int AUD_get_buffer_size_out(SWVoiceOut *sw);

void AUD_init_time_stamp_out(SWVoiceOut *sw, GORFAudioTimeStamp *ts);
uint64_t AUD_get_elapsed_usec_out(SWVoiceOut *sw, GORFAudioTimeStamp *ts);
void AUD_init_time_stamp_in(SWVoiceIn *sw, GORFAudioTimeStamp *ts);
uint64_t AUD_get_elapsed_usec_in(SWVoiceIn *sw, GORFAudioTimeStamp *ts);

// Capture taps: everything the playback voices play, in the capture's format.
enum audcnotification_e { AUD_CNOTIFY_ENABLE = 0, AUD_CNOTIFY_DISABLE = 1 };

struct audio_capture_ops {
    void (*notify)(void *opaque, audcnotification_e cmd);
    void (*capture)(void *opaque, void *buf, int size);
    void (*destroy)(void *opaque);
};

CaptureVoiceOut *AUD_add_capture(AudioState *s, audsettings_t *as, audio_capture_ops *ops,
                                 void *opaque);
void AUD_del_capture(CaptureVoiceOut *cap, void *opaque);

// One message, with "cap: " in front when cap is not null.
void AUD_log(const char *cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void AUD_vlog(const char *cap, const char *fmt, va_list ap);
