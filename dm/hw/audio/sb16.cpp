// The ISA Sound Blaster 16: its DSP at 0x220 (version 4.05) playing 8- and
// 16-bit DMA streams on channels 1 and 5 through one playback voice, with
// block interrupts on line 5, and its mixer chip.
#include "dm/hw/audio/sb16.h"

#include "dm/audio/audio.h"
#include "dm/cutils.h"
#include "dm/hw/pc/dma.h"
#include "dm/hw/pc/irq.h"
#include "dm/ioport.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <limits.h>
#include <string.h>

#define dolog(...) AUD_log("sb16", __VA_ARGS__)

namespace {

enum { IN_DATA_SIZE = 10, OUT_DATA_SIZE = 50 };

const char copyright[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";

const struct {
    int ver_lo, ver_hi, irq, dma, hdma, port;
} conf = {5, 4, 5, 1, 5, 0x220};

struct dsp_command;

// Zeroed by SB16_init and passed as opaque to the port, timer, DMA, voice and save callbacks.
// in2_data and out_data are stacks, with in_index and out_data_len as their heights. cmd is the
// command waiting for parameters, or -1. needed_bytes is the number it takes; at 0 the next byte
// written is a command. left_till_irq counts bytes to the next block interrupt, and align is the
// frame size in bytes less one, used as a mask.
struct SB16State {
    GORFSoundCard card;
    gorf_irq *pic;
    int irq, dma, hdma, port, ver;
    int in_index, out_data_len;
    int fmt_stereo, fmt_signed, fmt_bits;
    audfmt_e fmt;
    int dma_auto, block_size, fifo, freq, time_const, speaker, needed_bytes, cmd, use_hdma,
        highspeed, can_write, v2x6;
    uint8_t csp_param, csp_value, csp_mode;
    uint8_t csp_regs[256];
    uint8_t csp_index;
    uint8_t csp_reg83[4];
    int csp_reg83r, csp_reg83w;
    uint8_t in2_data[IN_DATA_SIZE];
    uint8_t out_data[OUT_DATA_SIZE];
    uint8_t test_reg, last_read_byte;
    // audio_free is the room the voice last reported, in bytes. It is not saved, and a new
    // transfer sets it to 0 until the voice reports again.
    int nzero, left_till_irq, dma_running, bytes_per_second, align, audio_free;
    int64_t dma_clock;  // vm_clock time up to which the transfer's bytes are counted
    SWVoiceOut *voice;
    GORFTimer *aux_ts;
    int mixer_nreg;
    uint8_t mixer_regs[256];
};

// Pushes on a stack that dsp_read pops, so an answer of several bytes is pushed last byte first. A
// byte that finds the stack full is dropped.
void dsp_out(SB16State *s, uint8_t v)
{
    if (s->out_data_len < OUT_DATA_SIZE)
        s->out_data[s->out_data_len++] = v;
}

// Pops the parameter written last, so handlers fetch their parameters in the reverse of the order
// the guest sent them. An empty stack gives 0.
int dsp_get_data(SB16State *s)
{
    if (s->in_index)
        return s->in2_data[--s->in_index];
    dolog("buffer underflow\n");
    return 0;
}

// For a word sent low byte first: the high byte was written last and is popped first. Sent 0xff,
// 0x07, it gives 0x07ff.
int dsp_get_lohi(SB16State *s)
{
    int hi = dsp_get_data(s);
    int lo = dsp_get_data(s);
    return (hi << 8) | lo;
}

// For a word sent high byte first, as the rate commands do. Sent 0xac, 0x44, it gives 0xac44, or
// 44100.
int dsp_get_hilo(SB16State *s)
{
    int lo = dsp_get_data(s);
    int hi = dsp_get_data(s);
    return (hi << 8) | lo;
}

void set_irq(SB16State *s, int level)
{
    gorf_set_irq(s->pic[s->irq], level);
}

// Only notes the room. The data is written from sb_read_dma, when the DMA channel runs.
void sb_audio_callback(void *opaque, int free)
{
    static_cast<SB16State *>(opaque)->audio_free = free;
}

// Hands the present voice back to AUD_open_out and keeps what it returns, which can be null;
// sb_read_dma has a branch for that.
void open_voice(SB16State *s, int freq, int nchannels, audfmt_e fmt)
{
    audsettings_t as = {freq, nchannels, fmt, 0};
    s->voice = AUD_open_out(&s->card, s->voice, "sb16", s, sb_audio_callback, &as);
}

// Starts or stops the request line of the channel chosen by use_hdma, so use_hdma must be set
// before the call. The voice is switched along with it.
void control(SB16State *s, int hold)
{
    int dma = s->use_hdma ? s->hdma : s->dma;
    s->dma_running = hold;
    if (hold) {
        // Counting starts from now, before the channel is requested; otherwise the time spent
        // stopped would come out as bytes due at once.
        s->dma_clock = gorf_get_clock(vm_clock);
        DMA_hold_DREQ(dma);
        AUD_set_active_out(s->voice, 1);
    } else {
        DMA_release_DREQ(dma);
        AUD_set_active_out(s->voice, 0);
    }
}

void aux_timer(void *opaque)
{
    auto *s = static_cast<SB16State *>(opaque);
    s->can_write = 1;
    set_irq(s, 1);
}

// align is one less than a power of two, so the AND is nonzero when the block is no whole number
// of frames. This only logs; the transfer goes on.
void check_align(SB16State *s)
{
    if (s->block_size & s->align)
        dolog("warning: misaligned block size %d, alignment %d\n", s->block_size, s->align + 1);
}

void continue_dma8(SB16State *s)
{
    if (s->freq > 0) {
        // Room reported for the earlier stream must not be used for this one.
        s->audio_free = 0;
        open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
    }
    control(s, 1);
}

// Starts an 8-bit transfer of the older commands, which carry no format: samples are unsigned and
// stereo comes from bit 1 of mixer register 0x0e. A dma_len of -1 keeps the block size set earlier
// by command 0x48.
void dma_cmd8(SB16State *s, int mask, int dma_len)
{
    s->fmt = AUD_FMT_U8;
    s->use_hdma = 0;
    s->fmt_bits = 8;
    s->fmt_signed = 0;
    s->fmt_stereo = (s->mixer_regs[0x0e] & 2) != 0;
    if (s->time_const == -1) {
        if (s->freq <= 0)
            s->freq = 11025;
    } else {
        // The time constant is a byte, so tmp runs from 1 to 256 and the division is rounded to
        // nearest. A constant of 211 gives tmp = 45 and 22222.
        int tmp = 256 - s->time_const;
        s->freq = (1000000 + (tmp / 2)) / tmp;
    }
    if (dma_len != -1)
        s->block_size = dma_len << s->fmt_stereo;
    else
        s->block_size &= ~s->fmt_stereo;
    // The time constant sets the rate of bytes, shared by two channels in stereo: 22222 becomes
    // 11111 frames a second, and bytes_per_second comes back to 22222.
    s->freq >>= s->fmt_stereo;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = s->freq << s->fmt_stereo;
    s->dma_auto = (mask & 1) != 0;
    s->align = (1 << s->fmt_stereo) - 1;
    check_align(s);
    continue_dma8(s);
    s->speaker = 1;
}

// Starts a transfer of the 0xb0 to 0xcf commands, whose format is in the command byte and in d0.
// For cmd = 0xb6 and d0 = 0x10 it is 16-bit, automatic, signed and mono on the 16-bit channel;
// dma_len = 2047 then makes a block of 2048 samples, or 4096 bytes.
void dma_cmd(SB16State *s, int cmd, int d0, int dma_len)
{
    s->use_hdma = cmd < 0xc0;
    s->fifo = (cmd >> 1) & 1;
    s->dma_auto = (cmd >> 2) & 1;
    s->fmt_signed = (d0 >> 4) & 1;
    s->fmt_stereo = (d0 >> 5) & 1;
    s->fmt_bits = (cmd & 0xf0) == 0xb0 ? 16 : 8;
    // A pending time constant is turned into a rate once and then forgotten, so that later
    // transfers keep s->freq. Unlike in dma_cmd8, the rate is not halved for stereo.
    if (s->time_const != -1) {
        int tmp = 256 - s->time_const;
        s->freq = (1000000 + (tmp / 2)) / tmp;
        s->time_const = -1;
    }
    s->block_size = dma_len + 1;
    s->block_size <<= (s->fmt_bits == 16);
    if (!s->dma_auto)
        s->block_size <<= s->fmt_stereo;
    if (s->fmt_bits == 8)
        s->fmt = s->fmt_signed ? AUD_FMT_S8 : AUD_FMT_U8;
    else
        s->fmt = s->fmt_signed ? AUD_FMT_S16 : AUD_FMT_U16;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = (s->freq << s->fmt_stereo) << (s->fmt_bits == 16);
    s->highspeed = 0;
    // The mask for 16-bit stereo is 3, for 8-bit mono 0.
    s->align = (1 << (s->fmt_stereo + (s->fmt_bits == 16))) - 1;
    check_align(s);
    if (s->freq) {
        s->audio_free = 0;
        open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
    }
    // Comes after the voice is opened, since it activates s->voice, and after use_hdma is set,
    // which picks the channel.
    control(s, 1);
    s->speaker = 1;
}

void warn(SB16State *s, int cmd)
{
    dolog("warning: command %#x,%d is not truly understood yet\n", cmd, s->needed_bytes);
}

// Silence: the interrupt after the time the samples would have played.
void dsp_silence(SB16State *s, int value)
{
    int64_t samples = value + 1;
    int64_t bytes = (samples << s->fmt_stereo) << (s->fmt_bits == 16);
    int64_t ticks = bytes * ticks_per_sec / (s->freq > 0 ? s->freq : 11025);
    // Waits under 1/1024 second are not worth a timer. In 8-bit mono at 11025 Hz, 10 samples last
    // 0.91 ms and interrupt at once, while 100 samples last 9 ms and go through aux_timer.
    if (ticks < ticks_per_sec / 1024)
        set_irq(s, 1);
    else if (s->aux_ts)
        gorf_mod_timer(s->aux_ts, gorf_get_clock(vm_clock) + ticks);
}

void reset(SB16State *s);

// The DSP's commands: what a command byte does at once, how many
// parameter bytes it then takes, and what it does with them.
struct dsp_command {
    // An inclusive range. Where one row serves several commands, the handlers tell them apart by
    // the cmd they are given.
    int first, last;
    int params;
    // Runs when the command byte arrives, before any parameter is there. It is called unchecked,
    // so each row needs one.
    void (*on_command)(SB16State *s, int cmd);
    // Runs when params bytes have arrived. It is null in the rows that take none, as complete is
    // not reached for them.
    void (*on_complete)(SB16State *s, int cmd);
};

void cmd_push_10_warn(SB16State *s, int cmd) { dsp_out(s, 0x10); warn(s, cmd); }
void cmd_warn(SB16State *s, int cmd) { warn(s, cmd); }
void cmd_push_f8_warn(SB16State *s, int cmd) { dsp_out(s, 0xf8); warn(s, cmd); }
void cmd_push_ff_warn(SB16State *s, int cmd) { dsp_out(s, 0xff); warn(s, cmd); }
void cmd_push_aa_warn(SB16State *s, int cmd) { dsp_out(s, 0xaa); warn(s, cmd); }
void cmd_push_00_warn(SB16State *s, int cmd) { dsp_out(s, 0x00); warn(s, cmd); }
void cmd_none(SB16State *, int) {}
// Clears the old size while the two length bytes are awaited; done_dma8_single then sets the new
// one.
void cmd_block_size_0(SB16State *s, int) { s->block_size = 0; }
void cmd_dma8_auto(SB16State *s, int) { dma_cmd8(s, 1, -1); }
void cmd_dma8_single(SB16State *s, int) { dma_cmd8(s, 0, -1); }
void cmd_midi(SB16State *, int) { dolog("0x35 - MIDI command not implemented\n"); }
// Forgets both ways of giving a rate, so that the parameters that follow set the one that counts:
// time_const for 0x40, freq for 0x41 and 0x42.
void cmd_rate_pending(SB16State *s, int) { s->freq = -1; s->time_const = -1; }
void cmd_rate_pending_warn(SB16State *s, int cmd) { cmd_rate_pending(s, cmd); warn(s, cmd); }
void cmd_adpcm(SB16State *, int cmd)
{
    dolog("%#x - ADPCM DMA transfer not implemented\n", cmd);
}
void cmd_adpcm4_auto(SB16State *, int)
{
    dolog("0x7d - Autio-Initialize DMA DAC, 4-bit ADPCM Reference\n");
    dolog("not implemented\n");
}
void cmd_adpcm26_auto(SB16State *, int)
{
    dolog("0x7f - auto-initialize DMA DAC, 2.6-bit ADPCM Reference\n");
    dolog("not implemented\n");
}
void cmd_adc_check(SB16State *, int cmd)
{
    if (cmd & 8)
        dolog("ADC not yet supported (command %#x)\n", cmd);
}
void cmd_stop(SB16State *s, int) { control(s, 0); }
void cmd_speaker_on(SB16State *s, int) { s->speaker = 1; }
void cmd_speaker_off(SB16State *s, int) { s->speaker = 0; }
// Goes through continue_dma8, which opens the voice again with the current rate and format,
// whereas cmd_continue only restarts the channel and the voice.
void cmd_continue8(SB16State *s, int) { continue_dma8(s); }
void cmd_continue(SB16State *s, int) { control(s, 1); }
// The block under way plays to its end: with dma_auto at 0, sb_read_dma stops the transfer there.
void cmd_exit_auto(SB16State *s, int) { s->dma_auto = 0; }
void cmd_version(SB16State *s, int)
{
    // The low byte goes in first so that the guest reads 4 and then 5, for version 4.05.
    dsp_out(s, uint8_t(s->ver & 0xff));
    dsp_out(s, uint8_t(s->ver >> 8));
}
void cmd_copyright(SB16State *s, int)
{
    // From the terminating zero back to the first letter, so that the guest reads the text
    // forwards and the zero last.
    for (int i = int(sizeof(copyright)) - 1; i >= 0; --i)
        dsp_out(s, uint8_t(copyright[i]));
}
void cmd_ess_probe(SB16State *, int) { dolog("Attempt to probe for ESS (0xe7)?\n"); }
void cmd_read_test(SB16State *s, int) { dsp_out(s, s->test_reg); }
void cmd_irq_request(SB16State *s, int cmd)
{
    dsp_out(s, 0xaa);
    // The cause is recorded before the line is raised: reading port 0x0e clears bit 0 and port
    // 0x0f bit 1, and that read lowers the line.
    s->mixer_regs[0x82] |= cmd == 0xf2 ? 1 : 2;
    set_irq(s, 1);
}

void done_csp_mode(SB16State *s, int)
{
    s->csp_mode = uint8_t(dsp_get_data(s));
    // Both counters restart, so the next access to register 0x83 begins with the first of its four
    // bytes.
    s->csp_reg83r = 0;
    s->csp_reg83w = 0;
}
void done_csp_param(SB16State *s, int)
{
    s->csp_param = uint8_t(dsp_get_data(s));
    s->csp_value = uint8_t(dsp_get_data(s));
}
// The guest sends the register and then the value, so the value is popped first. Register 0x83
// stands for four bytes filled in turn: csp_reg83r counts the writes, and the fifth lands on the
// first byte again.
void done_csp_set_reg(SB16State *s, int)
{
    int d0 = dsp_get_data(s);
    int d1 = dsp_get_data(s);
    if (d1 == 0x83) {
        s->csp_reg83[s->csp_reg83r % 4] = uint8_t(d0);
        s->csp_reg83r += 1;
    } else {
        s->csp_regs[d1 & 0xff] = uint8_t(d0);
    }
}
void done_csp_get_reg(SB16State *s, int)
{
    int d0 = dsp_get_data(s);
    if (d0 == 0x83) {
        // csp_reg83w counts the reads and starts with the writes' counter at 0, so the four bytes
        // come back in the order they were written.
        dsp_out(s, s->csp_reg83[s->csp_reg83w % 4]);
        s->csp_reg83w += 1;
    } else {
        dsp_out(s, s->csp_regs[d0 & 0xff]);
    }
}
void done_cmd10(SB16State *s, int) { dolog("cmd 0x10 d0=%#x\n", dsp_get_data(s)); }
// The guest sends the length less one: 0xff, 0x07 means 2048.
void done_dma8_single(SB16State *s, int) { dma_cmd8(s, 0, dsp_get_lohi(s) + 1); }
void done_time_const(SB16State *s, int) { s->time_const = dsp_get_data(s); }
void done_rate(SB16State *s, int) { s->freq = dsp_get_hilo(s); }
void done_block_size(SB16State *s, int) { s->block_size = dsp_get_lohi(s) + 1; }
void done_nothing(SB16State *, int) {}
void done_silence(SB16State *s, int) { dsp_silence(s, dsp_get_lohi(s)); }
// The guest sends the mode byte, then the length less one, low byte first, so they come off the
// stack as d2, d1, d0. With bit 3 of cmd set the transfer is a recording, which is logged and not
// started.
void done_transfer(SB16State *s, int cmd)
{
    int d2 = dsp_get_data(s);
    int d1 = dsp_get_data(s);
    int d0 = dsp_get_data(s);
    if (cmd & 8)
        dolog("ADC params cmd = %#x d0 = %d, d1 = %d, d2 = %d\n", cmd, d0, d1, d2);
    else
        dma_cmd(s, cmd, d0, d1 + (d2 << 8));
}
void done_invert(SB16State *s, int)
{
    int d0 = dsp_get_data(s);
    // Unread bytes are thrown away so that the inverted byte is the next one read: 0xaa sent gives
    // 0x55.
    s->out_data_len = 0;
    dsp_out(s, uint8_t(~d0));
}
void done_ignore(SB16State *s, int) { dsp_get_data(s); }
void done_test_reg(SB16State *s, int) { s->test_reg = uint8_t(dsp_get_data(s)); }
void done_f9(SB16State *s, int)
{
    int d0 = dsp_get_data(s);
    dsp_out(s, d0 == 0x0e ? 0xff : d0 == 0x0f ? 0x07 : d0 == 0x37 ? 0x38 : 0x00);
}

// The ranges do not overlap, so the order of the rows has no effect on find_command. params must
// be the number of bytes the guest really sends: with too few, the rest would be taken for
// commands.
const dsp_command dsp_commands[] = {
    {0x03, 0x03, 0, cmd_push_10_warn, nullptr},
    {0x04, 0x04, 1, cmd_warn, done_csp_mode},
    {0x05, 0x05, 2, cmd_warn, done_csp_param},
    {0x08, 0x08, 0, cmd_warn, nullptr},
    {0x09, 0x09, 0, cmd_push_f8_warn, nullptr},
    {0x0e, 0x0e, 2, cmd_warn, done_csp_set_reg},
    {0x0f, 0x0f, 1, cmd_warn, done_csp_get_reg},
    {0x10, 0x10, 1, cmd_warn, done_cmd10},
    {0x14, 0x14, 2, cmd_block_size_0, done_dma8_single},
    {0x1c, 0x1c, 0, cmd_dma8_auto, nullptr},
    {0x20, 0x20, 0, cmd_push_ff_warn, nullptr},
    {0x35, 0x35, 0, cmd_midi, nullptr},
    {0x40, 0x40, 1, cmd_rate_pending, done_time_const},
    {0x41, 0x41, 2, cmd_rate_pending, done_rate},
    {0x42, 0x42, 2, cmd_rate_pending_warn, done_rate},
    {0x45, 0x45, 0, cmd_push_aa_warn, nullptr},
    {0x47, 0x47, 0, cmd_none, nullptr},
    {0x48, 0x48, 2, cmd_none, done_block_size},
    {0x74, 0x77, 2, cmd_adpcm, done_nothing},
    {0x7d, 0x7d, 0, cmd_adpcm4_auto, nullptr},
    {0x7f, 0x7f, 0, cmd_adpcm26_auto, nullptr},
    {0x80, 0x80, 2, cmd_none, done_silence},
    {0x90, 0x90, 0, cmd_dma8_auto, nullptr},
    {0x91, 0x91, 0, cmd_dma8_single, nullptr},
    {0xb0, 0xcf, 3, cmd_adc_check, done_transfer},
    {0xd0, 0xd0, 0, cmd_stop, nullptr},
    {0xd1, 0xd1, 0, cmd_speaker_on, nullptr},
    {0xd3, 0xd3, 0, cmd_speaker_off, nullptr},
    {0xd4, 0xd4, 0, cmd_continue8, nullptr},
    {0xd5, 0xd5, 0, cmd_stop, nullptr},
    {0xd6, 0xd6, 0, cmd_continue, nullptr},
    {0xd9, 0xda, 0, cmd_exit_auto, nullptr},
    {0xe0, 0xe0, 1, cmd_none, done_invert},
    {0xe1, 0xe1, 0, cmd_version, nullptr},
    {0xe2, 0xe2, 1, cmd_warn, done_ignore},
    {0xe3, 0xe3, 0, cmd_copyright, nullptr},
    {0xe4, 0xe4, 1, cmd_none, done_test_reg},
    {0xe7, 0xe7, 0, cmd_ess_probe, nullptr},
    {0xe8, 0xe8, 0, cmd_read_test, nullptr},
    {0xf2, 0xf3, 0, cmd_irq_request, nullptr},
    {0xf9, 0xf9, 1, cmd_warn, done_f9},
    {0xfa, 0xfa, 0, cmd_push_00_warn, nullptr},
    {0xfc, 0xfc, 0, cmd_push_00_warn, nullptr},
};

const dsp_command *find_command(int cmd)
{
    for (const dsp_command &c : dsp_commands)
        if (cmd >= c.first && cmd <= c.last)
            return &c;
    return nullptr;
}

// Called when needed_bytes is 0, with the byte as a new command. An unknown one leaves
// needed_bytes at 0, so the byte after it is again taken for a command.
void command(SB16State *s, int cmd)
{
    const dsp_command *c = find_command(cmd);
    if (!c) {
        dolog("Unrecognized command %#x\n", cmd);
        s->cmd = -1;
        return;
    }
    // Needed first, so that the warning names the count.
    s->needed_bytes = c->params;
    c->on_command(s, cmd);
    // Kept only while parameters are to come; dsp_write then stacks bytes until needed_bytes of
    // them are there, and complete looks the command up again.
    s->cmd = c->params ? cmd : -1;
}

// The stack is emptied after each completion: parameters a command leaves
// unused would otherwise keep every later command from completing.
void complete(SB16State *s)
{
    const dsp_command *c = s->cmd >= 0 ? find_command(s->cmd) : nullptr;
    if (!c || !c->on_complete) {
        dolog("complete: unrecognized command %#x\n", s->cmd);
        s->in_index = 0;
        return;
    }
    c->on_complete(s, s->cmd);
    s->in_index = 0;
    s->cmd = -1;
}

// Brings the DSP to rest and leaves 0xaa for the guest to read as the sign that it is there. The
// mixer's settings stay, except the interrupt status in register 0x82, and so do the chosen
// interrupt line and DMA channels.
void reset(SB16State *s)
{
    set_irq(s, 0);
    // An automatic transfer under way gets one last interrupt pulse, so this must come before
    // dma_auto is cleared.
    if (s->dma_auto) {
        set_irq(s, 1);
        set_irq(s, 0);
    }
    s->mixer_regs[0x82] = 0;
    s->dma_auto = 0;
    s->in_index = 0;
    s->out_data_len = 0;
    s->left_till_irq = 0;
    s->needed_bytes = 0;
    // sb_read_dma refuses a size that is not positive, so nothing plays until a command sets one.
    s->block_size = -1;
    s->nzero = 0;
    s->highspeed = 0;
    s->v2x6 = 0;
    s->cmd = -1;
    // Must follow the clearing of out_data_len, which would drop it.
    dsp_out(s, 0xaa);
    s->speaker = 0;
    control(s, 0);
    s->freq = 11025;
    s->fmt_signed = 0;
    s->fmt_bits = 8;
    s->fmt_stereo = 0;
    open_voice(s, 11025, 1, AUD_FMT_U8);
}

// The reset port at offset 6 and the command port at offset 0x0c. v2x6 remembers the last step at
// the reset port: 1 or 3 followed by 0 resets the card, while a 0 alone does nothing.
void dsp_write(void *opaque, uint32_t nport, uint32_t val)
{
    auto *s = static_cast<SB16State *>(opaque);
    switch (nport - uint32_t(s->port)) {
    case 0x06:
        switch (val) {
        case 0x00:
            if (s->v2x6 == 1)
                reset(s);
            s->v2x6 = 0;
            break;
        case 0x01:
        case 0x03:
            s->v2x6 = 1;
            break;
        case 0xc6:
            s->v2x6 = 0;
            break;
        case 0xb8:
            reset(s);
            break;
        case 0x39:
            dsp_out(s, 0x38);
            reset(s);
            s->v2x6 = 0x39;
            break;
        default:
            s->v2x6 = int(val);
            break;
        }
        break;
    case 0x0c:
        // With no parameters outstanding the byte is a command; otherwise it goes on the stack,
        // and the last one needed runs the command.
        if (!s->needed_bytes) {
            command(s, int(val & 0xff));
        } else if (s->in_index == IN_DATA_SIZE) {
            dolog("in data overrun\n");
        } else {
            s->in2_data[s->in_index++] = uint8_t(val);
            if (s->in_index == s->needed_bytes) {
                // Cleared before complete, so that the next byte written starts a new command.
                s->needed_bytes = 0;
                complete(s);
            }
        }
        break;
    default:
        break;
    }
}

// Offset 0x0a pops the answer, 0x0e tells whether there is one, and 0x0c tells with bit 7 clear
// that the DSP takes a byte.
uint32_t dsp_read(void *opaque, uint32_t nport)
{
    auto *s = static_cast<SB16State *>(opaque);
    switch (nport - uint32_t(s->port)) {
    case 0x06:
        return 0xff;
    case 0x0a:
        if (s->out_data_len) {
            s->last_read_byte = s->out_data[--s->out_data_len];
        } else if (s->cmd != -1) {
            dolog("empty output buffer for command %#x\n", s->cmd);
        }
        // With the stack empty the guest gets the last byte again.
        return s->last_read_byte;
    case 0x0c:
        return s->can_write ? 0 : 0x80;
    case 0x0d:
        return 0;
    case 0x0e:
    case 0x0f: {
        // Reading 0x0e acknowledges the 8-bit interrupt and 0x0f the 16-bit one. The line is
        // lowered only if that interrupt was pending, so other reads leave it alone.
        int bit = nport - uint32_t(s->port) == 0x0e ? 1 : 2;
        uint32_t ret = 0xff;
        if (bit == 1)
            ret = s->out_data_len && !s->highspeed ? 0x80 : 0;
        if (s->mixer_regs[0x82] & bit) {
            s->mixer_regs[0x82] &= uint8_t(~bit);
            set_irq(s, 0);
        }
        return ret;
    }
    default:
        return 0xff;
    }
}

// Registers 0x80 to 0x82 are left out of both fills: they hold the interrupt line, the DMA
// channels and the interrupt status, which outlive a mixer reset.
void reset_mixer(SB16State *s)
{
    memset(s->mixer_regs, 0xff, 0x7f);
    memset(s->mixer_regs + 0x83, 0xff, sizeof(s->mixer_regs) - 0x83);
    s->mixer_regs[0x02] = 4;
    s->mixer_regs[0x06] = 4;
    s->mixer_regs[0x08] = 0;
    s->mixer_regs[0x0a] = 0;
    s->mixer_regs[0x0c] = 0;
    // Has to be cleared after the fill: with 0xff in it, bit 1 would make dma_cmd8 play in stereo.
    s->mixer_regs[0x0e] = 0;
    s->mixer_regs[0x04] = 0x88;
    s->mixer_regs[0x22] = 0x88;
    s->mixer_regs[0x26] = 0x88;
    for (int i = 0x30; i < 0x48; i++)
        s->mixer_regs[i] = 0x20;
}

// A result of 32 means that no bit is set; it matches no DMA channel.
int lowest_bit(int nibble)
{
    for (int i = 0; i < 4; ++i)
        if (nibble & (1 << i))
            return i;
    return 32;
}

void mixer_write_indexb(void *opaque, uint32_t, uint32_t val)
{
    static_cast<SB16State *>(opaque)->mixer_nreg = int(val & 0xff);
}

void mixer_write_datab(void *opaque, uint32_t, uint32_t val)
{
    auto *s = static_cast<SB16State *>(opaque);
    switch (s->mixer_nreg) {
    case 0x00:
        reset_mixer(s);
        break;
    case 0x80:
        // One bit for each line, the reverse of irq_code. Other values leave s->irq unchanged.
        switch (val & 0xff) {
        case 1:
            s->irq = 9;
            break;
        case 2:
            s->irq = 5;
            break;
        case 4:
            s->irq = 7;
            break;
        case 8:
            s->irq = 10;
            break;
        default:
            dolog("bad irq magic %d\n", int(val & 0xff));
            break;
        }
        break;
    case 0x81: {
        int dma = lowest_bit(int(val & 0xf));
        int hdma = lowest_bit(int((val >> 4) & 0xf));
        // The upper four bits stand for channels 4 to 7: for val = 0x22, dma is 1 and hdma is 1 +
        // 4 = 5. A different choice is only logged, as the handlers stay on the channels
        // registered at the start.
        hdma = hdma == 32 ? 32 : hdma + 4;
        if (dma != s->dma || hdma != s->hdma)
            dolog("attempt to change DMA 8bit %d(%d), 16bit %d(%d) (val=%#x)\n", dma, s->dma,
                  hdma, s->hdma, val);
        break;
    }
    case 0x82:
        dolog("attempt to write into IRQ status register (val=%#x)\n", val);
        // Returns before the store below, so that a guest cannot change which interrupts are
        // pending.
        return;
    default:
        break;
    }
    s->mixer_regs[s->mixer_nreg] = uint8_t(val);
}

// A word written to the index port selects and writes in one go, low byte first: 0x020e puts 2 in
// register 0x0e, which turns on stereo for dma_cmd8.
void mixer_write_indexw(void *opaque, uint32_t nport, uint32_t val)
{
    mixer_write_indexb(opaque, nport, val & 0xff);
    mixer_write_datab(opaque, nport, (val >> 8) & 0xff);
}

uint32_t mixer_read(void *opaque, uint32_t)
{
    auto *s = static_cast<SB16State *>(opaque);
    return s->mixer_regs[s->mixer_nreg];
}

// Copies up to len bytes from the DMA buffer to the voice, wrapping at dma_len, and returns how
// many the voice took. dma_len must be positive and dma_pos below it. With dma_len = 8192, dma_pos
// = 7168 and len = 2048, it takes 1024 bytes to the end and 1024 from the start.
int write_audio(SB16State *s, int nchan, int dma_pos, int dma_len, int len)
{
    uint8_t tmpbuf[4096];
    int temp = len, net = 0;
    while (temp) {
        int left = dma_len - dma_pos;
        int to_copy = temp < left ? temp : left;
        if (to_copy > int(sizeof(tmpbuf)))
            to_copy = sizeof(tmpbuf);
        int copied = DMA_read_memory(nchan, tmpbuf, dma_pos, to_copy);
        copied = AUD_write(s->voice, tmpbuf, copied);
        temp -= copied;
        // Moves on by what the voice accepted and not by what was read, so the rest is read again
        // next time. A write that takes nothing ends the loop, which would otherwise never finish.
        dma_pos = (dma_pos + copied) % dma_len;
        net += copied;
        if (!copied)
            break;
    }
    return net;
}

// The bytes the transfer's rate has run through since the channel last ran.
// The card reads guest memory no faster than it plays: taking all the voice
// has room for, it would run a mixing buffer ahead of the rate at every
// start, and a driver that starts a transfer and pauses it at once (Linux's
// does) would find that many frames skipped. What the voice has no room for
// when due is not made up later, as the back-end does not make up its time
// either; the part of a frame not yet due carries over.
int dma_bytes_due(SB16State *s)
{
    int64_t now = gorf_get_clock(vm_clock);
    int64_t elapsed = now - s->dma_clock;
    if (elapsed <= 0 || s->bytes_per_second <= 0)
        return 0;
    uint64_t bytes = muldiv64(uint64_t(elapsed), uint32_t(s->bytes_per_second),
                              uint32_t(ticks_per_sec));
    if (bytes > uint64_t(INT_MAX)) {
        // Too long a gap to count in an int: the backlog is dropped by moving the clock to now.
        s->dma_clock = now;
        return INT_MAX & ~s->align;
    }
    // Only whole frames are taken, and the clock moves by their time and not to now. At 176400
    // bytes a second with 4-byte frames, 1 ms gives 176 bytes and moves the clock about 0.998 ms.
    int due = int(bytes) & ~s->align;
    s->dma_clock += int64_t(muldiv64(uint64_t(due), uint32_t(ticks_per_sec),
                                     uint32_t(s->bytes_per_second)));
    return due;
}

// Called for the DMA channel with its position and length; returns the new position, or the old
// one when nothing could be moved. The amount is the smallest of the bytes due, the room in the
// voice and, for a single block, what is left of it.
int sb_read_dma(void *opaque, int nchan, int dma_pos, int dma_len)
{
    auto *s = static_cast<SB16State *>(opaque);
    if (s->block_size <= 0) {
        dolog("invalid block size=%d nchan=%d dma_pos=%d dma_len=%d\n", s->block_size, nchan,
              dma_pos, dma_len);
        return dma_pos;
    }
    if (dma_len <= 0)
        return dma_pos;
    dma_pos %= dma_len;
    if (s->left_till_irq < 0)
        s->left_till_irq = s->block_size;
    // Asked before the room is checked, so that time passing while the voice is full is used up
    // and not saved for later.
    int due = dma_bytes_due(s);
    int free;
    if (s->voice) {
        free = s->audio_free & ~s->align;
        if (free <= 0)
            return dma_pos;
    } else {
        // Without a voice the buffer's length is the limit, and the rate still paces the transfer.
        free = dma_len;
    }
    int copy = free < due ? free : due;
    // A single transfer must not read past its block. An automatic one may run into the next
    // block, and the excess is settled below.
    if (s->left_till_irq <= copy && !s->dma_auto)
        copy = s->left_till_irq;
    int written = write_audio(s, nchan, dma_pos, dma_len, copy);
    dma_pos = (dma_pos + written) % dma_len;
    s->left_till_irq -= written;
    if (s->left_till_irq <= 0) {
        // Channels 4 to 7 report as 16-bit, the others as 8-bit. The bit is set before the line is
        // raised, so that the guest's read of the status port finds it.
        s->mixer_regs[0x82] |= (nchan & 4) ? 2 : 1;
        set_irq(s, 1);
        if (!s->dma_auto) {
            control(s, 0);
            s->speaker = 0;
        }
    }
    // Carries the excess into the next block: with blocks of 2048 and left_till_irq at -512, it
    // becomes 1536. It ends because block_size was found positive above. Several blocks passed in
    // one call raise one interrupt.
    while (s->left_till_irq <= 0)
        s->left_till_irq += s->block_size;
    return dma_pos;
}

// The order and width of the fields are the format, and sb16_load reads them in the same order; a
// change here needs the same change there. The voice, the timer, audio_free and dma_clock are not
// stored.
void sb16_save(GORFFile *f, void *opaque)
{
    auto *s = static_cast<SB16State *>(opaque);
    const int head[] = {s->irq,       s->dma,          s->hdma,       s->port,     s->ver,
                        s->in_index,  s->out_data_len, s->fmt_stereo, s->fmt_signed,
                        s->fmt_bits,  int(s->fmt),     s->dma_auto,   s->block_size,
                        s->fifo,      s->freq,         s->time_const, s->speaker,
                        s->needed_bytes, s->cmd,       s->use_hdma,   s->highspeed,
                        s->can_write, s->v2x6};
    for (int v : head)
        gorf_put_be32(f, unsigned(v));
    gorf_put_byte(f, s->csp_param);
    gorf_put_byte(f, s->csp_value);
    gorf_put_byte(f, s->csp_mode);
    gorf_put_byte(f, s->csp_param);
    gorf_put_buffer(f, s->csp_regs, 256);
    gorf_put_byte(f, s->csp_index);
    gorf_put_buffer(f, s->csp_reg83, 4);
    gorf_put_be32(f, unsigned(s->csp_reg83r));
    gorf_put_be32(f, unsigned(s->csp_reg83w));
    gorf_put_buffer(f, s->in2_data, sizeof(s->in2_data));
    gorf_put_buffer(f, s->out_data, sizeof(s->out_data));
    gorf_put_byte(f, s->test_reg);
    gorf_put_byte(f, s->last_read_byte);
    const int tail[] = {s->nzero, s->left_till_irq, s->dma_running, s->bytes_per_second,
                        s->align, s->mixer_nreg};
    for (int v : tail)
        gorf_put_be32(f, unsigned(v));
    gorf_put_buffer(f, s->mixer_regs, 256);
}

// The indices a saved state brings are checked before any is used.
bool loaded_state_valid(const SB16State &t)
{
    bool irq_ok = t.irq == 5 || t.irq == 7 || t.irq == 9 || t.irq == 10;
    return irq_ok && t.dma == conf.dma && t.hdma == conf.hdma && t.port == conf.port &&
           t.in_index >= 0 && t.in_index <= IN_DATA_SIZE && t.out_data_len >= 0 &&
           t.out_data_len <= OUT_DATA_SIZE && t.mixer_nreg >= 0 && t.mixer_nreg <= 0xff &&
           unsigned(t.fmt) <= AUD_FMT_S32 && t.needed_bytes >= 0 &&
           t.needed_bytes <= IN_DATA_SIZE;
}

int sb16_load(GORFFile *f, void *opaque, int version_id)
{
    auto *s = static_cast<SB16State *>(opaque);
    if (version_id != 1)
        return -22;
    // Loading into a copy leaves the running card untouched if the state is refused, and keeps the
    // pointers and the other fields that are not stored.
    SB16State t = *s;
    int *head[] = {&t.irq,       &t.dma,          &t.hdma,       &t.port,     &t.ver,
                   &t.in_index,  &t.out_data_len, &t.fmt_stereo, &t.fmt_signed,
                   &t.fmt_bits,  reinterpret_cast<int *>(&t.fmt), &t.dma_auto,
                   &t.block_size, &t.fifo,        &t.freq,       &t.time_const,
                   &t.speaker,   &t.needed_bytes, &t.cmd,        &t.use_hdma,
                   &t.highspeed, &t.can_write,    &t.v2x6};
    for (int *p : head)
        *p = int(gorf_get_be32(f));
    t.csp_param = uint8_t(gorf_get_byte(f));
    t.csp_value = uint8_t(gorf_get_byte(f));
    t.csp_mode = uint8_t(gorf_get_byte(f));
    t.csp_param = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, t.csp_regs, 256);
    t.csp_index = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, t.csp_reg83, 4);
    t.csp_reg83r = int(gorf_get_be32(f));
    t.csp_reg83w = int(gorf_get_be32(f));
    gorf_get_buffer(f, t.in2_data, sizeof(t.in2_data));
    gorf_get_buffer(f, t.out_data, sizeof(t.out_data));
    t.test_reg = uint8_t(gorf_get_byte(f));
    t.last_read_byte = uint8_t(gorf_get_byte(f));
    int *tail[] = {&t.nzero, &t.left_till_irq, &t.dma_running, &t.bytes_per_second,
                   &t.align, &t.mixer_nreg};
    for (int *p : tail)
        *p = int(gorf_get_be32(f));
    gorf_get_buffer(f, t.mixer_regs, 256);
    if (!loaded_state_valid(t)) {
        dolog("saved state out of range, not loaded\n");
        return -22;
    }
    *s = t;
    // The old voice has the format from before the load. A new one is opened below for a running
    // transfer; otherwise the next transfer or reset opens it.
    if (s->voice) {
        AUD_close_out(&s->card, s->voice);
        s->voice = nullptr;
    }
    if (s->dma_running) {
        if (s->freq)
            open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
        // Also sets dma_clock to the present time, as the stored state has none.
        control(s, 1);
    }
    return 0;
}

int irq_code(int irq)
{
    switch (irq) {
    case 5:
        return 2;
    case 7:
        return 4;
    case 9:
        return 1;
    case 10:
        return 8;
    default:
        dolog("bad irq %d\n", irq);
        return 2;
    }
}

void register_ports(SB16State *s)
{
    static const int dsp_write_ports[] = {0x6, 0xc};
    static const int dsp_read_ports[] = {0x6, 0xa, 0xc, 0xd, 0xe, 0xf};
    for (int off : dsp_write_ports)
        register_ioport_write(s->port + off, 1, 1, dsp_write, s);
    for (int off : dsp_read_ports)
        register_ioport_read(s->port + off, 1, 1, dsp_read, s);
    register_ioport_write(s->port + 0x4, 1, 1, mixer_write_indexb, s);
    // The index port takes words as well as bytes, each width with its own handler.
    register_ioport_write(s->port + 0x4, 1, 2, mixer_write_indexw, s);
    register_ioport_read(s->port + 0x5, 1, 1, mixer_read, s);
    register_ioport_write(s->port + 0x5, 1, 1, mixer_write_datab, s);
}

}  // namespace

int SB16_init(AudioState *audio, gorf_irq *pic)
{
    if (!audio) {
        dolog("No audio state\n");
        return -1;
    }
    auto *s = static_cast<SB16State *>(gorf_mallocz(sizeof(SB16State)));
    if (!s) {
        dolog("Could not allocate memory for SB16 (%zu bytes)\n", sizeof(SB16State));
        return -1;
    }
    // Zero would pass for a command waiting for parameters.
    s->cmd = -1;
    s->pic = pic;
    s->irq = conf.irq;
    s->dma = conf.dma;
    s->hdma = conf.hdma;
    s->port = conf.port;
    // 0x0405; cmd_version splits it again.
    s->ver = conf.ver_lo | (conf.ver_hi << 8);
    s->mixer_regs[0x80] = uint8_t(irq_code(s->irq));
    // Channels 1 and 5 give 0x22, the form in which the guest writes this register.
    s->mixer_regs[0x81] = uint8_t((1 << s->dma) | (1 << s->hdma));
    s->mixer_regs[0x82] = 2 << 5;
    s->csp_regs[5] = 1;
    s->csp_regs[9] = 0xf8;
    // Keeps the three registers just set, which lie outside its fills.
    reset_mixer(s);
    // Without the timer the card still works, but dsp_silence gives no interrupt for the longer
    // waits.
    s->aux_ts = gorf_new_timer(vm_clock, aux_timer, s);
    if (!s->aux_ts)
        dolog("warning: Could not create auxiliary timer\n");
    register_ports(s);
    // Both channels share one handler, which tells them apart by nchan.
    DMA_register_channel(s->hdma, sb_read_dma, s);
    DMA_register_channel(s->dma, sb_read_dma, s);
    s->can_write = 1;
    register_savevm("sb16", 0, 1, sb16_save, sb16_load, s);
    // No voice is opened yet; a DSP reset or the first transfer does that, and both need the card
    // registered.
    AUD_register_card(audio, "sb16", &s->card);
    return 0;
}
