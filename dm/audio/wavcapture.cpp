// The monitor's "wavcapture": everything the playback voices play, written
// to a WAVE file in the capture's format.
#include "dm/audio/audio_int.h"
#include "dm/audio/wav_file.h"

#include "dm/audio_capture.h"
#include "dm/cutils.h"
#include "dm/neighbour_services.h"

#include <errno.h>
#include <string.h>

namespace {

// One capture's record, passed as opaque both to the audio layer's callbacks and to the monitor's
// CaptureState. path is its own copy, released in wav_destroy.
struct WAVState {
    WavFile file;
    char *path;
    int freq;
    int bits;
    int nchannels;
    CaptureVoiceOut *cap;
};

void wav_notify(void *, audcnotification_e) {}

// Registered as the audio layer's destroy callback. The file may be closed already if a write
// failed, hence the test.
void wav_destroy(void *opaque)
{
    auto *wav = static_cast<WAVState *>(opaque);
    if (wav->file.f)
        wav_file_close(&wav->file);
    gorf_free(wav->path);
    wav->path = nullptr;
}

// A file that cannot be written ends the capture's writing; the record
// stays listed until "stopcapture".
void wav_capture(void *opaque, void *buf, int size)
{
    auto *wav = static_cast<WAVState *>(opaque);
    if (!wav->file.f)
        return;
    if (wav_file_append(&wav->file, buf, size)) {
        AUD_log("wav", "Could not write to the capture file `%s', capture stopped\n",
                wav->path ? wav->path : "<not available>");
        wav_file_close(&wav->file);
    }
}

// The byte count stays valid after a failed write, since closing the file leaves bytes as it was.
void wav_capture_info(void *opaque)
{
    auto *wav = static_cast<WAVState *>(opaque);
    term_printf("Capturing audio(%d,%d,%d) to %s: %d bytes\n", wav->freq, wav->bits,
                wav->nchannels, wav->path ? wav->path : "<not available>", int(wav->file.bytes));
}

// Goes through the audio layer, with which wav_destroy was registered, instead of closing the file
// here.
void wav_capture_destroy(void *opaque)
{
    auto *wav = static_cast<WAVState *>(opaque);
    AUD_del_capture(wav->cap, wav);
}

}  // namespace

// Fills in s only once everything has succeeded, so on -1 the caller's record is unchanged and the
// file is closed again.
int wav_start_capture(CaptureState *s, const char *path, int freq, int bits, int nchannels)
{
    // wav_file_open derives the frame size from exactly these values; 24 bits, for example, would
    // be sized as 8.
    if (bits != 8 && bits != 16) {
        term_printf("incorrect bit count %d, must be 8 or 16\n", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        term_printf("incorrect channel count %d, must be 1 or 2\n", nchannels);
        return -1;
    }
    // WAVE holds 8-bit samples unsigned and 16-bit ones signed, little-endian, hence the two
    // formats and the final 0.
    audsettings_t as = {freq, nchannels, bits == 16 ? AUD_FMT_S16 : AUD_FMT_U8, 0};
    audio_capture_ops ops = {wav_notify, wav_capture, wav_destroy};
    auto *wav = static_cast<WAVState *>(gorf_mallocz(sizeof(WAVState)));
    if (!wav) {
        AUD_log("wav", "Could not allocate memory for wav capture (%zu bytes)", sizeof(WAVState));
        return -1;
    }
    if (wav_file_open(&wav->file, path, freq, bits, nchannels)) {
        term_printf("Failed to open wave file `%s'\nReason: %s\n", path, strerror(errno));
        gorf_free(wav);
        return -1;
    }
    wav->path = gorf_strdup(path);
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;
    // Registered after the file and path are ready, because wav_capture needs an open file as soon
    // as data arrives.
    CaptureVoiceOut *cap = AUD_add_capture(nullptr, &as, &ops, wav);
    if (!cap) {
        term_printf("Failed to add audio capture\n");
        gorf_free(wav->path);
        wav_file_close(&wav->file);
        gorf_free(wav);
        return -1;
    }
    wav->cap = cap;
    s->opaque = wav;
    s->ops.info = wav_capture_info;
    s->ops.destroy = wav_capture_destroy;
    return 0;
}
