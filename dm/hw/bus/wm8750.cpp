/*
 * Turns pairs of control bytes from the I2C bus into codec settings, and moves 4-byte frames
 * between a board and the audio core through two 4096-byte buffers. Writes to the clock and enable
 * registers can close and reopen the voices through wm8750_set_format, while volume writes go to
 * wm8750_vol_update. The audio core's callbacks leave its byte counts in req_out and req_in and
 * tell the board, which answers through the dac and adc functions. The in and out members point at
 * slots of the voice arrays, not at voices, so a selection survives reopening. wm8750_init has to
 * set the first slot of both before it resets the codec, because wm8750_set_format reads through
 * them.
 */
#include "dm/hw/bus/wm8750.h"

#include "dm/savevm.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

// Has to equal the size of data_in and data_out in wm8750_s, since the index checks use this
// constant and not the arrays.
constexpr int BUFFER = 4096;
// Bytes in one stereo frame. The audio core counts in bytes and the board in frames.
constexpr int FRAME = 4;

// By the 5-bit rate field: the recording and playback rates.
const wm_rate_s wm_rate_table[32] = {
    {256, 48000, 256, 48000}, {384, 48000, 384, 48000}, {256, 48000, 1536, 8000},
    {384, 48000, 2304, 8000}, {1536, 8000, 256, 48000}, {2304, 8000, 384, 48000},
    {1536, 8000, 1536, 8000}, {2304, 8000, 2304, 8000}, {1024, 12000, 1024, 12000},
    {1536, 12000, 1536, 12000}, {768, 16000, 768, 16000}, {1152, 16000, 1152, 16000},
    {384, 32000, 384, 32000}, {576, 32000, 576, 32000}, {128, 96000, 128, 96000},
    {192, 96000, 192, 96000}, {256, 44100, 256, 44100}, {384, 44100, 384, 44100},
    {256, 44100, 1408, 8018}, {384, 44100, 2112, 8018}, {1408, 8018, 256, 44100},
    {2112, 8018, 384, 44100}, {1408, 8018, 1408, 8018}, {2112, 8018, 2112, 8018},
    {1024, 11025, 1024, 11025}, {1536, 11025, 1536, 11025}, {512, 22050, 512, 22050},
    {768, 22050, 768, 22050}, {512, 24000, 512, 24000}, {768, 24000, 768, 24000},
    {128, 88200, 128, 88200}, {192, 88200, 192, 88200},
};

// 255 x 10^(-k/20): one decibel per entry.
const uint8_t wm8750_vol_db_table[43] = {
    255, 227, 203, 181, 161, 143, 128, 114, 102, 90, 81, 72, 64, 57, 51,
    45,  40,  36,  32,  29,  26,  23,  20,  18,  16, 14, 13, 11, 10, 9,
    8,   7,   6,   6,   5,   5,   4,   4,   3,   3,  3,  2,  2,
};

// A name's position is the index of the voice slot it is opened for.
const char *const input_names[3] = {"wm8750.input1", "wm8750.input2", "wm8750.input3"};
const char *const output_names[3] = {"wm8750.speaker", "wm8750.headphone", "wm8750.monomix"};

// Gives each codec its own instance number, so that several can have separate saved sections.
int instances;

wm8750_s *codec_of(void *opaque)
{
    return static_cast<wm8750_s *>(opaque);
}

// Volumes are 7 bits; a loaded state could hold more.
uint8_t out_level(int side_mute, uint8_t volume)
{
    if (side_mute)
        return 0;
    int v = volume > 127 ? 127 : volume;
    // Three volume steps share a table entry: 127 gives index 0 and 255, 121 gives index 2 and
    // 203, and 0 gives index 42, the last one, and 2. Without the clamp above, a larger volume
    // would make the index negative.
    return wm8750_vol_db_table[(127 - v) / 3];
}

uint8_t in_level(int side_mute, uint8_t volume)
{
    // Scales a 6-bit volume to the 8-bit range: 0x20 becomes 0x80 and 0x3F becomes 252.
    return side_mute ? 0 : uint8_t(volume * 4);
}

// Pushes the whole volume state to every voice, so callers just change a field and call this. It
// also runs while the codec is disabled and the slots may be null.
void wm8750_vol_update(wm8750_s *s)
{
    for (SWVoiceIn *voice : s->adc_voice)
        AUD_set_volume_in(voice, s->mute, in_level(s->inmute[0], s->invol[0]),
                          in_level(s->inmute[1], s->invol[1]));
    AUD_set_volume_out(s->dac_voice[0], s->mute, out_level(s->outmute[0], s->outvol[4]),
                       out_level(s->outmute[1], s->outvol[5]));
    AUD_set_volume_out(s->dac_voice[1], s->mute, out_level(s->outmute[0], s->outvol[2]),
                       out_level(s->outmute[1], s->outvol[3]));
    // The mono mix has a single volume, used for both sides.
    AUD_set_volume_out(s->dac_voice[2], s->mute, out_level(s->outmute[0], s->outvol[6]),
                       out_level(s->outmute[1], s->outvol[6]));
}

// Sends the buffered playback bytes to the selected voice and empties the buffer. AUD_write may
// take a part, so the loop goes on from where it stopped.
void wm8750_out_flush(wm8750_s *s)
{
    int sent = 0;
    while (sent < s->idx_out) {
        int n = AUD_write(*s->out[0], s->data_out + sent, s->idx_out - sent);
        // A voice that takes nothing ends the loop, which would otherwise spin; the bytes left
        // over are dropped by the reset of idx_out below.
        if (n <= 0)
            break;
        sent += n;
    }
    s->idx_out = 0;
}

void request_data(wm8750_s *s)
{
    // Turns bytes into whole frames, rounding down: 400 bytes are 100 frames and 6 bytes are 1.
    if (s->data_req)
        s->data_req(s->opaque, s->req_out >> 2, s->req_in >> 2);
}

void wm8750_audio_out_cb(void *opaque, int free_b)
{
    wm8750_s *s = codec_of(opaque);
    // The buffer already holds all the core can take, so it is cut to free_b and sent, and the
    // rest is lost. With 600 bytes held and 200 free, 200 are sent, 400 dropped and nothing is
    // requested.
    if (s->idx_out >= free_b) {
        s->idx_out = free_b;
        s->req_out = 0;
        wm8750_out_flush(s);
    } else {
        s->req_out = free_b - s->idx_out;
    }
    request_data(s);
}

void wm8750_audio_in_cb(void *opaque, int avail_b)
{
    wm8750_s *s = codec_of(opaque);
    // Replaces the earlier count instead of adding to it. The bytes stay in the audio core until
    // wm8750_adc_dat fetches them.
    s->req_in = avail_b;
    request_data(s);
}

void wm8750_set_format(wm8750_s *s)
{
    // Buffered frames belong to the old voice and format, so they are sent before that voice is
    // closed.
    wm8750_out_flush(s);
    if (*s->in[0])
        AUD_set_active_in(*s->in[0], 0);
    if (*s->out[0])
        AUD_set_active_out(*s->out[0], 0);
    for (int i = 0; i < 3; i++) {
        if (s->adc_voice[i])
            AUD_close_in(&s->card, s->adc_voice[i]);
        s->adc_voice[i] = nullptr;
        if (s->dac_voice[i])
            AUD_close_out(&s->card, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    // A disabled codec stops here, with its six slots null.
    if (!s->enable)
        return;
    audsettings_t in_fmt = {s->adc_hz, 2, AUD_FMT_S16, 0};
    audsettings_t out_fmt = {s->dac_hz, 2, AUD_FMT_S16, 0};
    for (int i = 0; i < 3; i++)
        s->adc_voice[i] = AUD_open_in(&s->card, s->adc_voice[i], input_names[i], s,
                                      wm8750_audio_in_cb, &in_fmt);
    // The mono mix is opened in stereo too.
    for (int i = 0; i < 3; i++)
        s->dac_voice[i] = AUD_open_out(&s->card, s->dac_voice[i], output_names[i], s,
                                       wm8750_audio_out_cb, &out_fmt);
    // The voices were just opened and have not yet been given the codec's volumes.
    wm8750_vol_update(s);
    // Of the six voices, the selected input and output alone are made active.
    if (*s->in[0])
        AUD_set_active_in(*s->in[0], 1);
    if (*s->out[0])
        AUD_set_active_out(*s->out[0], 1);
}

// Works out both rates, then decides whether the voices must be reopened. ext tells which source
// changed: nonzero for the external bit clock, 0 for the codec's own rate. A slave with an
// external rate reopens for the first kind only, so a rate register write leaves its voices alone;
// otherwise only the second kind reopens them.
void wm8750_clk_update(wm8750_s *s, int ext)
{
    bool use_ext_dac = !s->master && s->ext_dac_hz;
    bool use_ext_adc = !s->master && s->ext_adc_hz;
    s->dac_hz = use_ext_dac ? s->ext_dac_hz : s->rate->dac_hz;
    s->adc_hz = use_ext_adc ? s->ext_adc_hz : s->rate->adc_hz;
    if (s->master || (!s->ext_dac_hz && !s->ext_adc_hz)) {
        if (!ext)
            wm8750_set_format(s);
    } else if (ext) {
        wm8750_set_format(s);
    }
}

void select_input(wm8750_s *s, int side, int value)
{
    // Sources 0 to 2 name a recording voice directly. Source 3 is the differential input, where ds
    // picks voice 0 or 1.
    int source = (value >> 6) & 3;
    s->diff[side] = source == 3;
    s->in[side] = &s->adc_voice[source == 3 ? s->ds : source];
}

void wm8750_write(wm8750_s *s, int reg, int value)
{
    switch (reg) {
    case 0x00:
    case 0x01:
        s->invol[reg] = value & 0x3F;
        s->inmute[reg] = (value >> 7) & 1;
        wm8750_vol_update(s);
        break;
    case 0x02:
    case 0x03:
        s->outvol[reg] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x05:
        s->pol = (value >> 5) & 3;
        s->mute = (value >> 3) & 1;
        wm8750_vol_update(s);
        break;
    case 0x07:
        s->format = uint8_t(value);
        s->master = (value >> 6) & 1;
        wm8750_clk_update(s, s->master);
        break;
    case 0x08:
        // Five bits cannot index past the 32 rows. A value of 18 << 1 selects row 18, which
        // records at 44100 Hz and plays at 8018 Hz.
        s->rate = &wm_rate_table[(value >> 1) & 0x1F];
        wm8750_clk_update(s, 0);
        break;
    case 0x0A:
    case 0x0B:
        s->outvol[reg - 0x0A] = uint8_t(value);
        wm8750_vol_update(s);
        break;
    case 0x0F:
        wm8750_reset(&s->i2c);
        break;
    case 0x11:
        s->alc = (value >> 7) & 3;
        break;
    case 0x15:
    case 0x16:
        s->invol[reg - 0x13] = uint8_t(value);
        wm8750_vol_update(s);
        break;
    case 0x17:
        s->monomix[1] = (value >> 1) & 1;
        break;
    case 0x19:
        // Bits 6 to 8 must be exactly 3: 0x0C0 enables the codec, while 0x040 and 0x1C0 disable
        // it.
        s->enable = ((value >> 6) & 7) == 3;
        wm8750_set_format(s);
        break;
    case 0x1A:
        s->power = value & 0x7E;
        wm8750_vol_update(s);
        break;
    case 0x1F:
        s->ds = (value >> 8) & 1;
        // A side already on the differential input has to follow the new ds value at once, because
        // its slot was chosen from the old one.
        for (int side = 0; side < 2; side++)
            if (s->diff[side])
                s->in[side] = &s->adc_voice[s->ds];
        s->monomix[0] = (value >> 6) & 3;
        break;
    case 0x20:
    case 0x21:
        select_input(s, reg - 0x20, value);
        break;
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
        s->path[reg - 0x22] = (value >> 8) & 1;
        wm8750_vol_update(s);
        break;
    case 0x26:
    case 0x27:
        s->mpath[reg - 0x26] = (value >> 8) & 1;
        wm8750_vol_update(s);
        break;
    case 0x28:
    case 0x29:
        // Registers 0x28 and 0x29 land in outvol[4] and outvol[5], the speaker's left and right.
        s->outvol[reg - 0x24] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x2A:
        s->outvol[6] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    default:
        break;
    }
}

void wm8750_event(i2c_slave *i2c, i2c_event event)
{
    // A new write message starts a new register pair, so half a pair left by an earlier message is
    // forgotten.
    if (event == I2C_START_SEND)
        reinterpret_cast<wm8750_s *>(i2c)->i2c_len = 0;
}

int wm8750_tx(i2c_slave *i2c, uint8_t data)
{
    wm8750_s *s = reinterpret_cast<wm8750_s *>(i2c);
    // i2c_data holds two bytes, so further ones are counted and reported but not stored.
    if (s->i2c_len >= 2) {
        printf("%s: long message (%i bytes)\n", "wm8750_tx", s->i2c_len);
        s->i2c_len++;
        return 0;
    }
    s->i2c_data[s->i2c_len++] = data;
    // The first byte carries the 7-bit register number and, in its lowest bit, bit 8 of the value:
    // 0x3F then 0x00 writes 0x100 to register 0x1F.
    if (s->i2c_len == 2)
        wm8750_write(s, s->i2c_data[0] >> 1, ((s->i2c_data[0] & 1) << 8) | s->i2c_data[1]);
    return 0;
}

int wm8750_rx(i2c_slave *)
{
    return 0x00;  // the registers are write-only
}

// The order and widths here must match wm8750_load field by field. The two sound buffers'
// contents, the voices and the external rates are not part of the section.
void wm8750_save(GORFFile *f, void *opaque)
{
    wm8750_s *s = codec_of(opaque);
    gorf_put_byte(f, s->i2c_data[0]);
    gorf_put_byte(f, s->i2c_data[1]);
    for (int v : {s->i2c_len, s->enable, s->idx_in, s->req_in, s->idx_out, s->req_out})
        gorf_put_be32(f, uint32_t(v));
    gorf_put_buffer(f, s->outvol, sizeof s->outvol);
    gorf_put_buffer(f, s->outmute, sizeof s->outmute);
    gorf_put_buffer(f, s->invol, sizeof s->invol);
    gorf_put_buffer(f, s->inmute, sizeof s->inmute);
    gorf_put_buffer(f, s->diff, sizeof s->diff);
    gorf_put_byte(f, s->pol);
    gorf_put_byte(f, s->ds);
    gorf_put_buffer(f, s->monomix, sizeof s->monomix);
    gorf_put_byte(f, s->alc);
    gorf_put_byte(f, s->mute);
    gorf_put_buffer(f, s->path, sizeof s->path);
    gorf_put_buffer(f, s->mpath, sizeof s->mpath);
    gorf_put_byte(f, s->format);
    gorf_put_byte(f, s->power);
    // The rate is a pointer into the table, so its row number is stored instead.
    gorf_put_byte(f, int(s->rate - wm_rate_table));
    i2c_slave_save(f, &s->i2c);
}

int clamp_to_buffer(uint32_t v)
{
    // Values from 0x80000000 up turn negative as an int and become 0; 0x7F7F7F7F becomes 4096.
    int n = int(v);
    return n < 0 ? 0 : n > BUFFER ? BUFFER : n;
}

int wm8750_load(GORFFile *f, void *opaque, int version_id)
{
    wm8750_s *s = codec_of(opaque);
    // Refused before anything is read, so the codec's state is untouched.
    if (version_id != 0)
        return -22;
    s->i2c_data[0] = uint8_t(gorf_get_byte(f));
    s->i2c_data[1] = uint8_t(gorf_get_byte(f));
    s->i2c_len = int(gorf_get_be32(f));
    s->enable = int(gorf_get_be32(f));
    // Buffer positions stay inside the two buffers.
    s->idx_in = clamp_to_buffer(gorf_get_be32(f));
    s->req_in = int(gorf_get_be32(f));
    s->idx_out = clamp_to_buffer(gorf_get_be32(f));
    s->req_out = int(gorf_get_be32(f));
    gorf_get_buffer(f, s->outvol, sizeof s->outvol);
    gorf_get_buffer(f, s->outmute, sizeof s->outmute);
    gorf_get_buffer(f, s->invol, sizeof s->invol);
    gorf_get_buffer(f, s->inmute, sizeof s->inmute);
    gorf_get_buffer(f, s->diff, sizeof s->diff);
    s->pol = uint8_t(gorf_get_byte(f));
    // Kept to one bit because ds is used as an index into adc_voice.
    s->ds = uint8_t(gorf_get_byte(f)) & 1;
    gorf_get_buffer(f, s->monomix, sizeof s->monomix);
    s->alc = uint8_t(gorf_get_byte(f));
    s->mute = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->path, sizeof s->path);
    gorf_get_buffer(f, s->mpath, sizeof s->mpath);
    s->format = uint8_t(gorf_get_byte(f));
    s->power = uint8_t(gorf_get_byte(f));
    s->rate = &wm_rate_table[gorf_get_byte(f) & 0x1F];
    i2c_slave_load(f, &s->i2c);
    return 0;
}

const i2c_slave_ops wm8750_ops = {wm8750_event, wm8750_rx, wm8750_tx};

}  // namespace

void wm8750_reset(i2c_slave *i2c)
{
    wm8750_s *s = reinterpret_cast<wm8750_s *>(i2c);
    // wm8750_clk_update reads the rates through this pointer, so it must be set before that call.
    s->rate = &wm_rate_table[0];
    s->enable = 0;
    wm8750_clk_update(s, 1);
    s->diff[0] = s->diff[1] = 0;
    s->ds = 0;
    s->alc = 0;
    s->in[0] = &s->adc_voice[0];
    s->invol[0] = s->invol[1] = 0x17;
    s->invol[2] = s->invol[3] = 0xC3;
    s->out[0] = &s->dac_voice[0];
    s->outvol[0] = s->outvol[1] = 0xFF;
    // 0x79 is 121, table index 2, so these outputs start at 203 out of 255.
    for (int i = 2; i < 7; i++)
        s->outvol[i] = 0x79;
    s->inmute[0] = s->inmute[1] = 0;
    s->outmute[0] = s->outmute[1] = 0;
    // Sound stays muted until a write to register 0x05 clears bit 3.
    s->mute = 1;
    memset(s->path, 0, sizeof s->path);
    memset(s->mpath, 0, sizeof s->mpath);
    s->format = 0x0A;
    // An index at the end means that no recorded frame is waiting, so the first read after an
    // announcement fetches.
    s->idx_in = BUFFER;
    s->req_in = 0;
    s->idx_out = 0;
    s->req_out = 0;
    wm8750_vol_update(s);
    // Register 0x0F gets here from inside wm8750_tx, so a byte that follows in the same message
    // starts a new pair.
    s->i2c_len = 0;
}

i2c_slave *wm8750_init(i2c_bus *bus, AudioState *audio)
{
    wm8750_s *s = codec_of(i2c_slave_init_ops(bus, 0, sizeof(wm8750_s), wm8750_ops));
    // The reset's clock update may change the format before it selects these.
    s->in[0] = &s->adc_voice[0];
    s->out[0] = &s->dac_voice[0];
    AUD_register_card(audio, "wm8750", &s->card);
    wm8750_reset(&s->i2c);
    register_savevm("wm8750", instances++, 0, wm8750_save, wm8750_load, s);
    return &s->i2c;
}

void wm8750_data_req_set(i2c_slave *i2c, wm8750_data_req_fn data_req, void *opaque)
{
    wm8750_s *s = reinterpret_cast<wm8750_s *>(i2c);
    s->data_req = data_req;
    s->opaque = opaque;
}

void wm8750_dac_dat(void *opaque, uint32_t sample)
{
    wm8750_s *s = codec_of(opaque);
    // Makes room first when a whole frame no longer fits, so the copy below cannot run past the
    // buffer.
    if (s->idx_out > BUFFER - FRAME)
        wm8750_out_flush(s);
    memcpy(s->data_out + s->idx_out, &sample, FRAME);
    s->idx_out += FRAME;
    s->req_out -= FRAME;
    // Also sends once the core's request is met: after 400 bytes were asked for, the 100th frame
    // flushes. From then on req_out stays at or below 0, and each frame is sent at once until the
    // next callback.
    if (s->idx_out >= BUFFER || s->req_out <= 0)
        wm8750_out_flush(s);
}

// Reserves space and counts it as filled before the board has written it, so the board must fill
// it before wm8750_dac_commit or another flush. An empty buffer grants at most 1024 frames, and
// the caller is not told when it gets fewer than it asked for.
void *wm8750_dac_buffer(void *opaque, int samples)
{
    wm8750_s *s = codec_of(opaque);
    void *ret = s->data_out + s->idx_out;
    // The fill level never passes the buffer, whatever the board asks.
    int room = (BUFFER - s->idx_out) / FRAME;
    if (samples > room)
        samples = room;
    // A negative count would move the fill level backwards.
    if (samples < 0)
        samples = 0;
    s->idx_out += samples * FRAME;
    s->req_out -= samples * FRAME;
    return ret;
}

void wm8750_dac_commit(void *opaque)
{
    wm8750_out_flush(codec_of(opaque));
}

uint32_t wm8750_adc_dat(void *opaque)
{
    wm8750_s *s = codec_of(opaque);
    // Fetches when less than a frame is left and more bytes were announced than the buffer still
    // holds. While a fetch is handed out, idx_in + req_in stays at 4096, so it is not repeated.
    if (s->idx_in > BUFFER - FRAME && s->idx_in + s->req_in > BUFFER) {
        // Places the data so that it ends at the buffer's end: 64 announced bytes start at 4032.
        // An announcement of 4096 bytes or more starts at 0.
        s->idx_in = BUFFER - s->req_in > 0 ? BUFFER - s->req_in : 0;
        AUD_read(*s->in[0], s->data_in + s->idx_in, BUFFER - s->idx_in);
    }
    s->req_in -= FRAME;
    // A board that reads more than was announced gets silence.
    if (s->idx_in > BUFFER - FRAME)
        return 0;
    uint32_t frame;
    // Copied bytewise because idx_in need not be a multiple of 4: 6 announced bytes start at 4090.
    memcpy(&frame, s->data_in + s->idx_in, FRAME);
    s->idx_in += FRAME;
    return frame;
}

// Sets one rate for both directions. Zero counts as no external clock, so the rates then come from
// the table again.
void wm8750_set_bclk_in(void *opaque, int hz)
{
    wm8750_s *s = codec_of(opaque);
    s->ext_adc_hz = hz;
    s->ext_dac_hz = hz;
    wm8750_clk_update(s, 1);
}
