// The WM8750 stereo codec: 9-bit register writes over I2C, and a data port
// that a board's serial-audio controller uses to hand over playback frames
// and take recorded ones (32 bits: two signed 16-bit samples). Sound goes
// through three playback and three recording voices of the audio core.
#pragma once

#include "dm/audio/audio.h"
#include "dm/hw/bus/i2c.h"

#include <stdint.h>

struct wm_rate_s {
    int adc;
    int adc_hz;
    int dac;
    int dac_hz;
};

// How many frames the codec can take (out) and give (in).
typedef void (*wm8750_data_req_fn)(void *opaque, int out, int in);

struct wm8750_s {
    i2c_slave i2c;
    uint8_t i2c_data[2];
    int i2c_len;
    GORFSoundCard card;
    SWVoiceIn *adc_voice[3];
    SWVoiceOut *dac_voice[3];
    int enable;
    wm8750_data_req_fn data_req;
    void *opaque;
    uint8_t data_in[4096];
    uint8_t data_out[4096];
    int idx_in, req_in;
    int idx_out, req_out;
    SWVoiceOut **out[2];
    uint8_t outvol[7], outmute[2];
    SWVoiceIn **in[2];
    uint8_t invol[4], inmute[2];
    uint8_t diff[2], pol, ds, monomix[2], alc, mute;
    uint8_t path[4], mpath[2], power, format;
    const wm_rate_s *rate;
    int adc_hz, dac_hz, ext_adc_hz, ext_dac_hz, master;
};

// Slave address 0: the board sets the real one.
i2c_slave *wm8750_init(i2c_bus *bus, AudioState *audio);
void wm8750_reset(i2c_slave *i2c);
// Set by the board before the codec is powered.
void wm8750_data_req_set(i2c_slave *i2c, wm8750_data_req_fn data_req, void *opaque);
void wm8750_dac_dat(void *opaque, uint32_t sample);
// Room for `samples` frames that the board fills itself; at most
// (4096 - filled) / 4 of them.
void *wm8750_dac_buffer(void *opaque, int samples);
void wm8750_dac_commit(void *opaque);
uint32_t wm8750_adc_dat(void *opaque);
void wm8750_set_bclk_in(void *opaque, int hz);
