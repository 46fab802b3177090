// The monitor's audio captures ("wavcapture"): each capture knows how to
// describe and end itself.
#pragma once

struct CaptureState;

struct capture_ops {
    void (*info)(void *opaque);
    void (*destroy)(void *opaque);
};

struct CaptureState {
    void *opaque;
    capture_ops ops;
    CaptureState *next;
};

// Starts a WAVE file capture and fills in the record; 0 or -1.
int wav_start_capture(CaptureState *s, const char *path, int freq, int bits, int nchannels);
