// The PC speaker: the square wave of timer channel 2 as samples of a
// 32 kHz playback voice, and port 0x61. Built, not attached to the board.
#include "dm/hw/audio/pcspk.h"

#include "dm/audio/audio.h"
#include "dm/hw/pc/i8254.h"
#include "dm/ioport.h"
#include "dm/timers.h"

#include <string.h>

namespace {

enum { PCSPK_BUF_LEN = 1792, PCSPK_SAMPLE_RATE = 32000, PIT_FREQ = 1193182 };
// The smallest count whose tone is at most half the sample rate.
constexpr int PCSPK_MIN_COUNT = (PIT_FREQ + PCSPK_SAMPLE_RATE / 2 - 1) / (PCSPK_SAMPLE_RATE / 2);

// One static instance serves the port handlers and the voice callback. The first samples bytes of
// sample_buf hold the current tone, play_pos is the next byte to hand to the voice, and pit_count
// is the count the buffer was filled for.
struct PCSpkState {
    uint8_t sample_buf[PCSPK_BUF_LEN];
    GORFSoundCard card;
    SWVoiceOut *voice;
    PITState *pit;
    unsigned pit_count;
    unsigned samples;
    unsigned play_pos;
    int data_on;
    int dummy_refresh_clock;
};

PCSpkState pcspk_state;

// Stores a whole number of cycles, so that replaying the buffer from its start makes no jump in
// the wave. For n = 1193, m is 38176000, 56 cycles fit and samples comes to 1792. For n = 65536 a
// single cycle fits, in 1758 samples.
void fill_buffer(PCSpkState *s, unsigned n)
{
    if (!n) {
        s->samples = PCSPK_BUF_LEN;
        memset(s->sample_buf, 128, PCSPK_BUF_LEN);
        return;
    }
    uint64_t m = uint64_t(PCSPK_SAMPLE_RATE) * n;
    uint32_t step = uint32_t((uint64_t(PIT_FREQ) << 32) / m);
    s->samples = unsigned((((uint64_t(PCSPK_BUF_LEN) * PIT_FREQ) / m * m) / (PIT_FREQ >> 1) + 1) >> 1);
    if (s->samples > PCSPK_BUF_LEN)
        s->samples = PCSPK_BUF_LEN;
    // step is the part of a cycle per sample in units of 2^-32, so the product is meant to wrap;
    // its top bit marks the second half of the cycle.
    for (unsigned i = 0; i < s->samples; ++i)
        s->sample_buf[i] = (uint32_t(step * i) & 0x80000000u) ? 32 : 224;
}

void pcspk_callback(void *opaque, int free)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    if (pit_get_mode(s->pit, 2) != 3)
        return;
    unsigned n = unsigned(pit_get_initial_count(s->pit, 2));
    // Counts below 75 become 0, which fill_buffer turns into silence.
    if (n < unsigned(PCSPK_MIN_COUNT))
        n = 0;
    // The buffer is rebuilt only for a new count. play_pos goes back to 0 because samples may
    // shrink below it.
    if (n != s->pit_count) {
        s->pit_count = n;
        s->play_pos = 0;
        fill_buffer(s, n);
    }
    while (free > 0) {
        int n_bytes = int(s->samples - s->play_pos);
        if (n_bytes > free)
            n_bytes = free;
        n_bytes = AUD_write(s->voice, s->sample_buf + s->play_pos, n_bytes);
        if (!n_bytes)
            break;
        s->play_pos = (s->play_pos + unsigned(n_bytes)) % s->samples;
        free -= n_bytes;
    }
}

uint32_t pcspk_ioport_read(void *opaque, uint32_t)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    int out = pit_get_out(s->pit, 2, gorf_get_clock(vm_clock));
    // Bit 4 flips on each read, so a guest polling it sees it change.
    s->dummy_refresh_clock ^= 1 << 4;
    return uint32_t(pit_get_gate(s->pit, 2) | (s->data_on << 1) | s->dummy_refresh_clock |
                    (out << 5));
}

void pcspk_ioport_write(void *opaque, uint32_t, uint32_t val)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    int gate = val & 1;
    s->data_on = (val >> 1) & 1;
    pit_set_gate(s->pit, 2, gate);
    // The port answers without a voice too; the voice runs only while gate and data are both on.
    if (s->voice) {
        if (gate)
            s->play_pos = 0;
        AUD_set_active_out(s->voice, gate && s->data_on);
    }
}

}  // namespace

int pcspk_audio_init(AudioState *audio)
{
    PCSpkState *s = &pcspk_state;
    audsettings_t as = {PCSPK_SAMPLE_RATE, 1, AUD_FMT_U8, 0};
    if (!audio) {
        AUD_log("pcspk", "No audio state\n");
        return -1;
    }
    AUD_register_card(audio, "pcspk", &s->card);
    s->voice = AUD_open_out(&s->card, s->voice, "pcspk", s, pcspk_callback, &as);
    if (!s->voice) {
        AUD_log("pcspk", "Could not open voice\n");
        return -1;
    }
    return 0;
}

void pcspk_init(PITState *pit)
{
    PCSpkState *s = &pcspk_state;
    s->pit = pit;
    register_ioport_read(0x61, 1, 1, pcspk_ioport_read, s);
    register_ioport_write(0x61, 1, 1, pcspk_ioport_write, s);
}
