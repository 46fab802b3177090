// The PCI ES1370: playback channels DAC1 and DAC2 and the recording channel
// ADC, each moving samples between a ring in guest RAM and a voice of the
// audio core, with an interrupt at the end of each programmed sample count.
#include "dm/hw/audio/es1370.h"

#include "dm/audio/audio.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/pc/pci.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <string.h>

namespace {

// Guest register writes end in update_voices, which compares the new control words with the stored
// ones, reopens voices whose format or rate changed and starts or stops them. The audio core then
// calls back with a byte count, and run_channel moves that much between the ring and the voice,
// limited by the ring's end and the sample count. When the count runs out it is reloaded and, if
// enabled, an interrupt is raised, which the guest acknowledges by clearing the channel's
// interrupt enable bit. ES1370State is shared by these paths, and its old control words must stay
// in place until they have been compared.
enum { DAC1 = 0, DAC2 = 1, ADC = 2, NB_CHANNELS = 3 };

constexpr uint32_t STAT_INTR = 0x80000000u;
constexpr uint32_t STAT_CHANNELS = 0x7;

// The progress of one channel. shift is the log2 of the bytes per frame, so 2 means 4 bytes.
// scount holds the programmed sample count minus one in its low half and the running countdown in
// its high half. frame_cnt holds the ring size in 32-bit words minus one in its low half and the
// current word index in its high half. leftover is the number of bytes, 0 to 3, already moved
// within the current word.
struct es_chan {
    uint32_t shift;
    uint32_t leftover;
    uint32_t scount;
    uint32_t frame_addr;
    uint32_t frame_cnt;
};

struct ES1370State {
    PCIDevice *pci_dev;
    GORFSoundCard card;
    es_chan chan[NB_CHANNELS];
    SWVoiceOut *dac_voice[2];
    SWVoiceIn *adc_voice;
    uint32_t ctl;
    uint32_t status;
    uint32_t mempage;
    uint32_t codec;
    uint32_t sctl;
};

// The PCI device must stay the first member, because the code casts between a PCIDevice pointer
// and this structure.
struct PCIES1370State {
    PCIDevice dev;
    ES1370State es1370;
};

const int dac1_samplerate[] = {5512, 11025, 22050, 44100};

uint32_t dac1_calc_freq(uint32_t ctl)
{
    return uint32_t(dac1_samplerate[(ctl >> 12) & 3]);
}

// Divides 1411200 by a 13-bit divider plus 2, so the divisor cannot be zero: 30 gives 44100 Hz and
// 62 gives 22050 Hz. DAC2 and ADC share the field, so a new divider changes both rates.
uint32_t dac2_and_adc_calc_freq(uint32_t ctl)
{
    return 1411200 / (((ctl >> 16) & 0x1fff) + 2);
}

// One row per channel, in the order of the channel enum, so shared code can look up a channel's
// bits. ADC has no pause bit; its mask of 0 makes the pause tests false.
const struct chan_bits {
    uint32_t ctl_en;
    uint32_t stat_int;
    uint32_t sctl_pause;
    uint32_t sctl_inten;
    uint32_t sctl_fmt;
    uint32_t sctl_sh_fmt;
    uint32_t sctl_loopsel;
    uint32_t (*calc_freq)(uint32_t ctl);
} es1370_chan_bits[NB_CHANNELS] = {
    {0x40, 0x04, 0x800, 0x100, 0x03, 0, 0x2000, dac1_calc_freq},
    {0x20, 0x02, 0x1000, 0x200, 0x0c, 2, 0x4000, dac2_and_adc_calc_freq},
    {0x10, 0x01, 0, 0x400, 0x30, 4, 0x8000, dac2_and_adc_calc_freq},
};

// Derives the summary bit and the interrupt line from the three channel bits. Setting DAC2's bit
// in 0x62 stores 0x80000062 and raises the line; going back to 0x60 lowers it. The line stays high
// while another channel is still pending.
void update_status(ES1370State *s, uint32_t new_status)
{
    uint32_t level = new_status & STAT_CHANNELS;
    s->status = level ? new_status | STAT_INTR : new_status & ~STAT_INTR;
    gorf_set_irq(s->pci_dev->irq[0], level != 0);
}

void close_voices(ES1370State *s)
{
    for (SWVoiceOut *&v : s->dac_voice) {
        AUD_close_out(&s->card, v);
        v = nullptr;
    }
    AUD_close_in(&s->card, s->adc_voice);
    s->adc_voice = nullptr;
}

void es1370_reset(ES1370State *s)
{
    s->ctl = 1;
    s->status = 0x60;
    s->mempage = 0;
    s->codec = 0;
    s->sctl = 0;
    for (es_chan &d : s->chan) {
        d.scount = 0;
        d.leftover = 0;
    }
    close_voices(s);
    // The status was assigned directly rather than through update_status, so the line has to be
    // lowered here.
    gorf_set_irq(s->pci_dev->irq[0], 0);
}

void on_reset(void *opaque)
{
    es1370_reset(static_cast<ES1370State *>(opaque));
}

// An interrupt enable bit going from 1 to 0 acknowledges that channel's interrupt. The test needs
// the old control word, so this must run before s->sctl is replaced.
void maybe_lower_irq(ES1370State *s, uint32_t sctl)
{
    uint32_t new_status = s->status;
    for (const chan_bits &b : es1370_chan_bits)
        if ((s->sctl & b.sctl_inten) && !(sctl & b.sctl_inten))
            new_status &= ~b.stat_int;
    if (new_status != s->status)
        update_status(s, new_status);
}

void run_channel(ES1370State *s, int channel, int bytes);

// The audio core passes how many bytes the voice can take or has ready; these adapters add only
// the channel number.
void dac1_callback(void *opaque, int free) { run_channel(static_cast<ES1370State *>(opaque), DAC1, free); }
void dac2_callback(void *opaque, int free) { run_channel(static_cast<ES1370State *>(opaque), DAC2, free); }
void adc_callback(void *opaque, int avail) { run_channel(static_cast<ES1370State *>(opaque), ADC, avail); }

void reopen_voice(ES1370State *s, int i, uint32_t freq, uint32_t fmt)
{
    // Bit 0 of the format selects stereo and bit 1 selects signed 16-bit samples, so 3 is 16-bit
    // stereo and 0 is unsigned 8-bit mono.
    audsettings_t as = {int(freq), 1 << (fmt & 1), (fmt & 2) ? AUD_FMT_S16 : AUD_FMT_U8, 0};
    static const char *const names[] = {"es1370.dac1", "es1370.dac2", "es1370.adc"};
    if (i == ADC)
        s->adc_voice = AUD_open_in(&s->card, s->adc_voice, names[i], s, adc_callback, &as);
    else
        s->dac_voice[i] = AUD_open_out(&s->card, s->dac_voice[i], names[i], s,
                                       i == DAC1 ? dac1_callback : dac2_callback, &as);
}

// Takes the complete new control words while s still holds the old ones; its callers must not
// store them beforehand, or no change would be seen.
void update_voices(ES1370State *s, uint32_t ctl, uint32_t sctl)
{
    for (int i = 0; i < NB_CHANNELS; ++i) {
        const chan_bits &b = es1370_chan_bits[i];
        uint32_t new_fmt = (sctl & b.sctl_fmt) >> b.sctl_sh_fmt;
        uint32_t old_fmt = (s->sctl & b.sctl_fmt) >> b.sctl_sh_fmt;
        uint32_t new_freq = b.calc_freq(ctl), old_freq = b.calc_freq(s->ctl);
        if (new_fmt != old_fmt || new_freq != old_freq) {
            // Each format bit doubles the frame: format 3 gives shift 2, or 4 bytes, and format 2
            // gives shift 1.
            s->chan[i].shift = (new_fmt & 1) + (new_fmt >> 1);
            if (new_freq)
                reopen_voice(s, i, new_freq, new_fmt);
        }
        // Comes after a possible reopen, so the state is applied to the voice now in use. A
        // channel runs only when it is enabled and not paused.
        if (((ctl ^ s->ctl) & b.ctl_en) || ((sctl ^ s->sctl) & b.sctl_pause)) {
            int on = (ctl & b.ctl_en) && !(sctl & b.sctl_pause);
            if (i == ADC)
                AUD_set_active_in(s->adc_voice, on);
            else
                AUD_set_active_out(s->dac_voice[i], on);
        }
    }
    s->ctl = ctl;
    s->sctl = sctl;
}

void write_sctl(ES1370State *s, uint32_t sctl)
{
    // Acknowledgement first, because update_voices overwrites the old word it depends on.
    maybe_lower_irq(s, sctl);
    update_voices(s, s->ctl, sctl);
}

// Offsets 0x30 to 0x3F reach the memory page's registers.
uint32_t fixup(ES1370State *s, uint32_t addr)
{
    // Drops the I/O base and keeps the offset within the 256 ports. With page 0x0c, offset 0x38
    // then becomes 0xc38, DAC2's ring address.
    addr &= 0xff;
    if (addr >= 0x30 && addr <= 0x3f)
        addr |= s->mempage << 8;
    return addr;
}

// The frame registers of the page-selected offset: ring address or count.
uint32_t *frame_reg(ES1370State *s, uint32_t addr)
{
    switch (addr) {
    case 0xc30:
        return &s->chan[DAC1].frame_addr;
    case 0xc34:
        return &s->chan[DAC1].frame_cnt;
    case 0xc38:
        return &s->chan[DAC2].frame_addr;
    case 0xc3c:
        return &s->chan[DAC2].frame_cnt;
    case 0xd30:
        return &s->chan[ADC].frame_addr;
    case 0xd34:
        return &s->chan[ADC].frame_cnt;
    default:
        return nullptr;
    }
}

int scount_channel(uint32_t addr)
{
    switch (addr) {
    case 0x24:
        return DAC1;
    case 0x28:
        return DAC2;
    case 0x2c:
        return ADC;
    default:
        return -1;
    }
}

void set_byte(uint32_t *reg, uint32_t addr, uint32_t val)
{
    int shift = int(addr & 3) * 8;
    *reg = (*reg & ~(0xffu << shift)) | ((val & 0xff) << shift);
}

void writeb(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x00 ... 0x03: {
        // The byte is merged into a copy, because update_voices must still find the old value in
        // s->ctl.
        uint32_t ctl = s->ctl;
        set_byte(&ctl, addr, val);
        update_voices(s, ctl, s->sctl);
        break;
    }
    case 0x0c:
        s->mempage = val & 0xff;
        break;
    case 0x20 ... 0x23: {
        uint32_t sctl = s->sctl;
        set_byte(&sctl, addr, val);
        write_sctl(s, sctl);
        break;
    }
    default:
        break;
    }
}

void writew(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x00:
    case 0x02: {
        int shift = int(addr & 2) * 8;
        uint32_t ctl = (s->ctl & ~(0xffffu << shift)) | ((val & 0xffff) << shift);
        update_voices(s, ctl, s->sctl);
        break;
    }
    case 0x10:
        s->codec = val;
        break;
    default:
        // A write sets only the programmed count. The countdown in the high half goes on and takes
        // the new value at its next reload.
        if (int c = scount_channel(addr); c >= 0)
            s->chan[c].scount = (s->chan[c].scount & ~0xffffu) | (val & 0xffff);
        break;
    }
}

void writel(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x00:
        update_voices(s, val, s->sctl);
        break;
    case 0x0c:
        s->mempage = val & 0xf;
        break;
    case 0x20:
        write_sctl(s, val);
        break;
    default:
        if (int c = scount_channel(addr); c >= 0) {
            s->chan[c].scount = (s->chan[c].scount & ~0xffffu) | (val & 0xffff);
        } else if (uint32_t *reg = frame_reg(s, addr)) {
            *reg = val;
            // Bit 2 of the offset marks a count register. Writing one replaces both size and word
            // index, so the byte position within the word starts again at 0.
            if (addr & 4)
                s->chan[(addr == 0xc34) ? DAC1 : (addr == 0xc3c) ? DAC2 : ADC].leftover = 0;
        }
        break;
    }
}

uint32_t readb(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x00 ... 0x03:
        return (s->ctl >> ((addr & 3) * 8)) & 0xff;
    case 0x04 ... 0x07:
        return (s->status >> ((addr & 3) * 8)) & 0xff;
    case 0x0c:
        return s->mempage;
    case 0x1b:
        return 5;
    default:
        return 0xff;
    }
}

uint32_t readw(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x26:
        // The upper half of the register at 0x24 is the running countdown, which lets a driver
        // poll its progress.
        return s->chan[DAC1].scount >> 16;
    case 0x2a:
        return s->chan[DAC2].scount >> 16;
    case 0x2e:
        return s->chan[ADC].scount >> 16;
    case 0xc34:
    case 0xc3c:
    case 0xd34:
        return *frame_reg(s, addr) & 0xffff;
    case 0xc36:
    case 0xc3e:
    case 0xd36:
        // Subtracting 2 turns the address of the upper half into that of its register; the upper
        // half is the current word index.
        return *frame_reg(s, addr - 2) >> 16;
    default:
        return 0xffff;
    }
}

uint32_t readl(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ES1370State *>(opaque);
    addr = fixup(s, addr);
    switch (addr) {
    case 0x00:
        return s->ctl;
    case 0x04:
        return s->status;
    case 0x0c:
        return s->mempage;
    case 0x10:
        return s->codec;
    case 0x20:
        return s->sctl;
    default:
        if (int c = scount_channel(addr); c >= 0)
            return s->chan[c].scount;
        if (uint32_t *reg = frame_reg(s, addr))
            return *reg;
        return 0xffffffff;
    }
}

// The ring lies in guest RAM: bytes past its end read as silence (zero)
// and are not written.
void ring_access(uint64_t addr, uint8_t *buf, int len, int is_write)
{
    uint64_t end = addr + uint64_t(len);
    // Only the part below the end of RAM is accessed: 100 bytes starting 64 before the end give
    // 64, and a start at or beyond the end gives 0. The 64-bit sum keeps a ring near 4 GiB from
    // wrapping round to low memory.
    int inside = addr >= ram_size ? 0 : end <= ram_size ? len : int(ram_size - addr);
    if (inside)
        cpu_physical_memory_rw(addr, buf, inside, is_write);
    if (!is_write && inside < len)
        memset(buf + inside, 0, size_t(len - inside));
}

// Works through a 4096-byte buffer and returns the bytes really moved, which may be fewer than
// asked when the voice stops taking or giving data.
int transfer(ES1370State *s, int channel, uint64_t addr, int to_move)
{
    uint8_t tmpbuf[4096];
    int transferred = 0;
    while (to_move > 0) {
        int chunk = to_move < int(sizeof(tmpbuf)) ? to_move : int(sizeof(tmpbuf));
        int moved;
        if (channel == ADC) {
            moved = AUD_read(s->adc_voice, tmpbuf, chunk);
            if (moved > chunk)
                moved = chunk;
            if (moved > 0)
                ring_access(addr, tmpbuf, moved, 1);
        } else {
            ring_access(addr, tmpbuf, chunk, 0);
            moved = AUD_write(s->dac_voice[channel], tmpbuf, chunk);
        }
        if (moved <= 0)
            break;
        // Only what the voice accepted counts; playback bytes it refused are read again from the
        // ring on the next pass.
        to_move -= moved;
        addr += uint64_t(moved);
        transferred += moved;
    }
    return transferred;
}

void run_channel(ES1370State *s, int channel, int bytes)
{
    const chan_bits &b = es1370_chan_bits[channel];
    es_chan *d = &s->chan[channel];
    if (!(s->ctl & b.ctl_en) || (s->sctl & b.sctl_pause))
        return;
    // Rounds down to whole frames: 7 bytes at shift 2 become 4.
    int max = bytes & ~((1 << d->shift) - 1);
    if (max <= 0)
        return;
    uint32_t sc = d->scount & 0xffff, csc = d->scount >> 16;
    int64_t csc_bytes = int64_t(csc + 1) << d->shift;
    uint32_t cnt = d->frame_cnt >> 16, size = d->frame_cnt & 0xffff;
    // Bytes up to the end of the ring. Size 1023 at index 0 with nothing left over gives 4096. An
    // index beyond the size gives zero or less, so nothing is moved and the index goes back to 0
    // below.
    int64_t left = (int64_t(size) - cnt + 1) * 4 - d->leftover;
    int64_t to_move = max;
    if (left < to_move)
        to_move = left;
    // Stopping at the end of the count means a single run completes at most one period, so no
    // interrupt is skipped.
    if (csc_bytes < to_move)
        to_move = csc_bytes;
    uint64_t addr = uint64_t(d->frame_addr) + uint64_t(cnt) * 4 + d->leftover;
    int transferred = to_move > 0 ? transfer(s, channel, addr, int(to_move)) : 0;
    bool irq = false;
    // The count is used up: reload the countdown from the programmed half. A countdown of 0 still
    // stands for one frame.
    if (transferred == csc_bytes) {
        irq = true;
        d->scount = sc | (sc << 16);
    } else {
        // Subtracting 1 before the shift returns to the count-minus-one form: 1024 bytes due and
        // 1020 moved leave 3 >> 2 = 0, meaning one more frame.
        d->scount = sc | uint32_t(((csc_bytes - transferred - 1) >> d->shift) << 16);
    }
    // Bytes carried over from the last run help to complete words: 3 left over plus 6 moved make 2
    // words, with 1 byte left over.
    cnt += (uint32_t(transferred) + d->leftover) >> 2;
    if (s->sctl & b.sctl_loopsel) {
        AUD_log("es1370: warning", "non looping mode\n");
    } else {
        d->frame_cnt = size;
        // The index may equal size, which is the last word; beyond it the upper half stays 0 and
        // the ring starts again.
        if (cnt <= size)
            d->frame_cnt |= cnt << 16;
    }
    d->leftover = (uint32_t(transferred) + d->leftover) & 3;
    if (irq && (s->sctl & b.sctl_inten)) {
        uint32_t new_status = s->status | b.stat_int;
        if (new_status != s->status)
            update_status(s, new_status);
    }
}

void es1370_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    ES1370State *s = &reinterpret_cast<PCIES1370State *>(pci_dev)->es1370;
    int base = int(addr);
    register_ioport_write(base, 0x100, 1, writeb, s);
    register_ioport_write(base, 0x100, 2, writew, s);
    register_ioport_write(base, 0x100, 4, writel, s);
    register_ioport_read(base, 0x100, 1, readb, s);
    register_ioport_read(base, 0x100, 2, readw, s);
    register_ioport_read(base, 0x100, 4, readl, s);
}

// Writes 20 big-endian words, 80 bytes in all: five for each channel, then the five shared
// registers. es1370_load reads them in the same order, so a change to either needs the same change
// in the other.
void es1370_save(GORFFile *f, void *opaque)
{
    auto *s = static_cast<ES1370State *>(opaque);
    for (es_chan &d : s->chan) {
        gorf_put_be32(f, d.shift);
        gorf_put_be32(f, d.leftover);
        gorf_put_be32(f, d.scount);
        gorf_put_be32(f, d.frame_addr);
        gorf_put_be32(f, d.frame_cnt);
    }
    gorf_put_be32(f, s->ctl);
    gorf_put_be32(f, s->status);
    gorf_put_be32(f, s->mempage);
    gorf_put_be32(f, s->codec);
    gorf_put_be32(f, s->sctl);
}

int es1370_load(GORFFile *f, void *opaque, int version_id)
{
    auto *s = static_cast<ES1370State *>(opaque);
    if (version_id != 1)
        return -22;
    for (es_chan &d : s->chan) {
        // The masks keep loaded values in the range run_channel relies on: a shift of 0 to 3 and a
        // byte position inside one word.
        d.shift = gorf_get_be32(f) & 3;
        d.leftover = gorf_get_be32(f) & 3;
        d.scount = gorf_get_be32(f);
        d.frame_addr = gorf_get_be32(f);
        d.frame_cnt = gorf_get_be32(f);
    }
    // Voices from before the load are closed first, since they were set up for the old registers.
    close_voices(s);
    uint32_t ctl = gorf_get_be32(f);
    s->status = gorf_get_be32(f);
    s->mempage = gorf_get_be32(f) & 0xf;
    s->codec = gorf_get_be32(f);
    uint32_t sctl = gorf_get_be32(f);
    // With both words zeroed, an enable bit set in the saved ctl counts as a change, so
    // update_voices starts that channel unless it is paused.
    s->ctl = 0;
    s->sctl = 0;
    update_voices(s, ctl, sctl);
    return 0;
}

}  // namespace

int es1370_init(PCIBus *bus, AudioState *audio)
{
    if (!bus || !audio)
        return -1;
    // The size covers the whole card structure, so the sound state lies directly behind the PCI
    // part.
    auto *d = reinterpret_cast<PCIES1370State *>(
        pci_register_device(bus, "ES1370", sizeof(PCIES1370State), -1, nullptr, nullptr));
    if (!d) {
        AUD_log(nullptr, "Failed to register PCI device for ES1370\n");
        return -1;
    }
    uint8_t *c = d->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1274);
    pci_set_word(c + PCI_DEVICE_ID, 0x5000);
    c[0x07] = 0x04;
    // The class bytes at 0x0a and 0x0b identify a multimedia audio device.
    c[0x0a] = 0x01;
    c[0x0b] = 0x04;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x4942);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x4c4c);
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x0c;
    c[0x3f] = 0x80;
    ES1370State *s = &d->es1370;
    // Set before the reset below, which reaches the interrupt line through this pointer.
    s->pci_dev = &d->dev;
    pci_register_io_region(&d->dev, 0, 256, PCI_ADDRESS_SPACE_IO, es1370_map);
    register_savevm("es1370", 0, 1, es1370_save, es1370_load, s);
    gorf_register_reset(on_reset, s);
    AUD_register_card(audio, "es1370", &s->card);
    // Last, because the reset closes voices on the card and so needs it registered.
    es1370_reset(s);
    return 0;
}
