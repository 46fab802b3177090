// RIFF WAVE header and samples through the device model's buffered stream.
#include "dm/audio/wav_file.h"

#include "dm/savevm.h"

#include <errno.h>
#include <string.h>

namespace {

// Writing byte by byte gives the little-endian order of RIFF on any host.
void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// Flushes first, because ferror knows only of errors that writes to outfile have already met.
bool stream_failed(GORFFile *f)
{
    gorf_fflush(f);
    return ferror(f->outfile) != 0;
}

// Offsets 4 and 40, then back to the end of the samples.
int write_lengths(WavFile *w)
{
    uint8_t le[4];
    gorf_fseek(w->f, 4, 0);
    // The RIFF length counts what follows its own field, 36 header bytes and the data: 1000 data
    // bytes give 1036.
    put_le32(le, w->bytes + 36);
    gorf_put_buffer(w->f, le, 4);
    gorf_fseek(w->f, 40, 0);
    put_le32(le, w->bytes);
    gorf_put_buffer(w->f, le, 4);
    // Without this seek the next append would overwrite samples after the header.
    gorf_fseek(w->f, 44 + int64_t(w->bytes), 0);
    w->synced = w->bytes;
    if (stream_failed(w->f))
        return -1;
    fflush(w->f->outfile);
    return 0;
}

}  // namespace

int wav_file_open(WavFile *w, const char *path, int freq, int bits, int nchannels)
{
    // Base-2 logarithm of the frame size: 16-bit stereo gives 2, so 4 bytes per frame.
    int shift = (bits == 16) + (nchannels == 2);
    uint8_t hdr[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                       16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       'd', 'a', 't', 'a', 0, 0, 0, 0};
    put_le16(hdr + 22, uint32_t(nchannels));
    put_le32(hdr + 24, uint32_t(freq));
    put_le32(hdr + 28, uint32_t(freq) << shift);
    put_le16(hdr + 32, 1u << shift);
    put_le16(hdr + 34, uint32_t(bits));
    memset(w, 0, sizeof(*w));
    // Cleared so that an old code is not reported as the reason when the open fails without
    // setting errno.
    errno = 0;
    w->f = gorf_fopen(path, "wb");
    if (!w->f) {
        if (!errno)
            errno = EIO;
        return -1;
    }
    // A quarter second: 44100 Hz in 16-bit stereo is 176400 bytes per second, so every 44100
    // bytes.
    w->sync_interval = (uint32_t(freq) << shift) / 4;
    if (!w->sync_interval)
        w->sync_interval = 1;
    gorf_put_buffer(w->f, hdr, sizeof(hdr));
    return 0;
}

int wav_file_append(WavFile *w, const void *buf, int size)
{
    gorf_put_buffer(w->f, static_cast<const uint8_t *>(buf), size);
    w->bytes += uint32_t(size);
    // Write errors surface only at these updates, so a 0 in between does not prove that the data
    // reached the file.
    if (w->bytes - w->synced >= w->sync_interval)
        return write_lengths(w);
    return 0;
}

int wav_file_close(WavFile *w)
{
    int failed = write_lengths(w);
    // gorf_fclose stands first in the condition so that it runs even if the lengths failed. The
    // null f afterwards tells callers that the file is closed.
    failed = gorf_fclose(w->f) || failed;
    w->f = nullptr;
    return failed ? -1 : 0;
}
