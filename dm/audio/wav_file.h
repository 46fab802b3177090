// A RIFF WAVE file with one PCM format chunk, as the "wav" back-end and the
// monitor's capture write it. The lengths in the header are brought up to
// date every quarter second of samples, so the file of a process that was
// killed still reads up to what was written.
#pragma once

#include <stdint.h>

struct GORFFile;

struct WavFile {
    GORFFile *f;
    uint32_t bytes;          // data bytes written
    uint32_t synced;         // data bytes the header last counted
    uint32_t sync_interval;  // bytes between header updates
};

// 0, or -1 with errno set by the C runtime when the file cannot be made.
int wav_file_open(WavFile *w, const char *path, int freq, int bits, int nchannels);
// 0, or -1 when the file could not be written.
int wav_file_append(WavFile *w, const void *buf, int size);
// Writes the final lengths and closes; 0 or -1.
int wav_file_close(WavFile *w);
