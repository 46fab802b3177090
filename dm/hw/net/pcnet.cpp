/*
 * Emulates a PCnet PCI Ethernet adapter whose driver shares descriptor rings in guest RAM. Port
 * and memory handlers lead to one register window, where RAP selects the CSR or BCR that is
 * accessed; writes to CSR0 initialize, start, stop or trigger transmission. Frames to send are
 * gathered from the transmit ring into `buffer` and passed to the hub or looped back, while
 * incoming frames are filtered, staged in the same buffer and spread over receive descriptors. The
 * timer callback drives polling and is also run at the start of each word or dword register
 * access. State lives in PCNetState, mostly in its `csr` array, and `pcnet_update_irq` derives the
 * interrupt line from it, so it has to follow a change to the cause bits.
 */
#include "dm/hw/net/pcnet.h"

#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/ioport.h"
#include "dm/net.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/timers.h"

#include <stdio.h>
#include <string.h>

#include <utility>

namespace {

// The causes from IDON upwards are cleared by writing ones to them, while INTR is recomputed by
// `pcnet_update_irq`.
enum : uint16_t {
    CSR0_INIT = 0x0001,
    CSR0_STRT = 0x0002,
    CSR0_STOP = 0x0004,
    CSR0_TDMD = 0x0008,
    CSR0_TXON = 0x0010,
    CSR0_RXON = 0x0020,
    CSR0_INEA = 0x0040,
    CSR0_INTR = 0x0080,
    CSR0_IDON = 0x0100,
    CSR0_TINT = 0x0200,
    CSR0_RINT = 0x0400,
    CSR0_MERR = 0x0800,
    CSR0_MISS = 0x1000,
};

enum : uint16_t { CSR3_DXSUFLO = 0x0040 };
enum : uint16_t { CSR4_TXSTRT = 0x0004, CSR4_DPOLL = 0x1000 };
enum : uint16_t { CSR5_SPND = 0x0001, CSR5_LTINT = 0x4000, CSR5_TOKINTD = 0x8000 };
enum : uint16_t {
    MODE_DRX = 0x0001,
    MODE_DTX = 0x0002,
    MODE_LOOP = 0x0004,
    MODE_DRCVPA = 0x2000,
    MODE_DRCVBC = 0x4000,
    MODE_PROM = 0x8000,
};

// OWN hands a descriptor over: while it is set the adapter may use the entry, and clearing it
// returns the entry to the guest. The RMD match bits lie in the low status byte, which the 16-bit
// layout doesn't store, so they reach the guest only in the 32-bit layouts.
enum : uint16_t {
    DESC_OWN = 0x8000,
    DESC_ERR = 0x4000,
    DESC_STP = 0x0200,
    DESC_ENP = 0x0100,
    RMD_OFLO = 0x1000,
    RMD_BUFF = 0x0400,
    RMD_PAM = 0x0040,
    RMD_LAFM = 0x0020,
    RMD_BAM = 0x0010,
    TMD_LTINT = 0x1000,
};
// These sit in the upper half of `misc`, the half that the 16-bit layout keeps in its last word.
constexpr uint32_t TMD_BUFF = 1u << 31, TMD_UFLO = 1u << 30;

// Named CSRs: ring state and counters.
enum {
    CSR_NRDA = 26,
    CSR_CRDA = 28,
    CSR_CXDA = 34,
    CSR_NNRD = 36,
    CSR_CRBC = 40,
    CSR_CRST = 41,
    CSR_CXBC = 42,
    CSR_CXST = 43,
    CSR_NRBC = 44,
    CSR_NRST = 45,
    CSR_POLL = 46,
    CSR_PINT = 47,
    CSR_RCVRC = 72,
    CSR_XMTRC = 74,
    CSR_RCVRL = 76,
    CSR_XMTRL = 78,
    CSR_MISSC = 112,
};

enum { BCR_MC = 2, BCR_BSBC = 18, BCR_SWS = 20 };
constexpr uint16_t BSBC_DWIO = 0x0080;

// A receive descriptor in one form for all software styles; `load_rmd` and `store_rmd` convert
// between this and the layout in guest RAM.
struct rmd {
    uint32_t rbadr;
    uint16_t buf_length;
    uint16_t status;
    uint32_t msg_length;
    uint32_t res;
};

// The transmit counterpart of `rmd`, with the error bits in the upper half of `misc`.
struct tmd {
    uint32_t tbadr;
    uint16_t length;
    uint16_t status;
    uint32_t misc;
    uint32_t res;
};

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p)
{
    return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16;
}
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

// Addresses wider than 16 bits occupy two neighbouring CSRs, low half first.
uint32_t csr_pair(const PCNetState *s, int n)
{
    return s->csr[n] | uint32_t(s->csr[n + 1]) << 16;
}
void set_csr_pair(PCNetState *s, int n, uint32_t v)
{
    s->csr[n] = uint16_t(v);
    s->csr[n + 1] = uint16_t(v >> 16);
}

bool stopped_or_suspended(const PCNetState *s)
{
    return (s->csr[0] & CSR0_STOP) || (s->csr[5] & CSR5_SPND);
}

int sw_style(const PCNetState *s)
{
    return s->bcr[BCR_SWS] & 0xFF;
}
bool style_16bit(const PCNetState *s)
{
    return sw_style(s) == 0;
}
int desc_size(const PCNetState *s)
{
    return style_16bit(s) ? 8 : 16;
}
// In 16-bit mode CSR2's high byte completes every 24-bit address.
uint32_t top_byte(const PCNetState *s)
{
    // A CSR2 of 0x1200 gives 0x12000000, which is then joined to a 24-bit address.
    return uint32_t(s->csr[2] & 0xFF00) << 16;
}

// Rings, descriptors and buffers are guest RAM or nothing.
bool dma_read(uint32_t addr, void *buf, int len)
{
    // The range is checked before the copy, so a bad guest address fails here and the caller
    // decides what that means.
    if (!guest_ram_holds(addr, uint64_t(len)))
        return false;
    cpu_physical_memory_read(addr, buf, len);
    return true;
}

bool dma_write(uint32_t addr, const void *buf, int len)
{
    if (!guest_ram_holds(addr, uint64_t(len)))
        return false;
    cpu_physical_memory_write(addr, buf, len);
    return true;
}

// The descriptor of ring entry `counter`; a counter out of 1..length is
// brought back into the ring.
uint32_t ring_address(const PCNetState *s, uint32_t base, int length, int counter)
{
    // Counters run downwards: with a length of 4, counter 4 is the first entry in memory and
    // counter 1 the last. Looking ahead from counter 1 gives 0, which becomes 4, the first entry
    // again.
    if (length < 1)
        length = 1;
    if (counter < 1)
        counter += length;
    if (counter < 1 || counter > length)
        counter = length;
    return base + uint32_t(length - counter) * uint32_t(desc_size(s));
}

// A descriptor outside RAM reads as zeros, which is never valid.
void load_words(const PCNetState *s, uint32_t addr, uint32_t w[4])
{
    uint8_t b[16] = {};
    if (!dma_read(addr, b, desc_size(s)))
        memset(b, 0, sizeof b);
    if (style_16bit(s)) {
        // The first dword carries a 24-bit address below the status byte. The status moves to the
        // top of w[1], where the 32-bit layouts have it too: 0x83012340 yields address 0x012340
        // and status 0x8300.
        uint32_t d0 = le32(b);
        w[0] = (d0 & 0xFFFFFF) | top_byte(s);
        w[1] = le16(b + 4) | (d0 >> 24) << 24;
        w[2] = le16(b + 6);
        w[3] = 0;
        return;
    }
    for (int i = 0; i < 4; ++i)
        w[i] = le32(b + 4 * i);
    // Style 3 stores the buffer address third and the length or flags word first, so the swap lets
    // callers use one order.
    if (sw_style(s) == 3)
        std::swap(w[0], w[2]);
}

void store_words(const PCNetState *s, uint32_t addr, uint32_t w[4])
{
    uint8_t b[16];
    if (style_16bit(s)) {
        put_le32(b, (w[0] & 0xFFFFFF) | (w[1] >> 24) << 24);
        put_le16(b + 4, w[1]);
        put_le16(b + 6, w[2]);
    } else {
        // This reorders the caller's array, which therefore can't be used as an unswapped
        // descriptor afterwards.
        if (sw_style(s) == 3)
            std::swap(w[0], w[2]);
        for (int i = 0; i < 4; ++i)
            put_le32(b + 4 * i, w[i]);
    }
    dma_write(addr, b, desc_size(s));
}

// In 16-bit style the status word keeps only its high byte in memory.
rmd load_rmd(const PCNetState *s, uint32_t addr)
{
    uint32_t w[4];
    load_words(s, addr, w);
    return {w[0], uint16_t(w[1]), uint16_t(w[1] >> 16), w[2], w[3]};
}

void store_rmd(const PCNetState *s, uint32_t addr, const rmd &r)
{
    uint32_t w[4] = {r.rbadr, r.buf_length | uint32_t(r.status) << 16, r.msg_length, r.res};
    // The low status byte is dropped, because in this layout those bits belong to the address.
    if (style_16bit(s))
        w[1] = r.buf_length | uint32_t(r.status >> 8) << 24;
    store_words(s, addr, w);
}

tmd load_tmd(const PCNetState *s, uint32_t addr)
{
    uint32_t w[4];
    load_words(s, addr, w);
    // The last word moves to the upper half of `misc`, so TMD_BUFF and TMD_UFLO have the same
    // positions in each style; `store_tmd` shifts it back.
    if (style_16bit(s))
        return {w[0], uint16_t(w[1]), uint16_t((w[1] >> 24) << 8), w[2] << 16, 0};
    return {w[0], uint16_t(w[1]), uint16_t(w[1] >> 16), w[2], w[3]};
}

void store_tmd(const PCNetState *s, uint32_t addr, const tmd &t)
{
    uint32_t w[4] = {t.tbadr, t.length | uint32_t(t.status) << 16, t.misc, t.res};
    if (style_16bit(s)) {
        w[1] = t.length | uint32_t(t.status >> 8) << 24;
        w[2] = t.misc >> 16;
    }
    store_words(s, addr, w);
}

bool rmd_valid(const rmd &r)
{
    // The top four bits of the length must be ones and the matching bits of the message length
    // zeros. A descriptor of all zeros fails the first test, which is how one outside RAM gets
    // rejected.
    return (r.buf_length & 0xF000) == 0xF000 && !(r.msg_length & 0xF000);
}
bool tmd_valid(const tmd &t)
{
    return (t.length & 0xF000) == 0xF000;
}
int buffer_size(uint16_t length)
{
    // The length is a negative number in its low 12 bits: 0xFA00 means 4096 - 2560 = 1536 bytes,
    // and 0xF000 means the full 4096.
    return 4096 - (length & 0xFFF);
}

// Recomputes INTR and the interrupt line from the cause bits. INTR can be set while the line stays
// low, since the ordinary causes need INEA as well.
void pcnet_update_irq(PCNetState *s)
{
    uint16_t *csr = s->csr;
    int isr = 0;
    csr[0] &= uint16_t(~CSR0_INTR);
    // CSR3 masks the CSR0 causes bit for bit. In CSR4 a flag sits just above its mask bit, and in
    // CSR5 just above its enable bit, hence the shifts; the reset value 0x0115 masks all four CSR4
    // flags tested here.
    if ((csr[0] & ~csr[3] & 0x5F00) || ((csr[4] >> 1) & ~csr[4] & 0x0115) ||
        ((csr[5] >> 1) & csr[5] & 0x0048)) {
        isr = (csr[0] & CSR0_INEA) != 0;
        csr[0] |= CSR0_INTR;
    }
    if ((csr[4] & 0x0080) && (csr[0] & CSR0_INEA)) {
        // The request bit is consumed and becomes a status bit, so one request raises the
        // interrupt once.
        csr[4] = uint16_t((csr[4] & ~0x0080) | 0x0040);
        csr[0] |= CSR0_INTR;
        isr = 1;
    }
    // These two CSR5 causes raise the line without regard to INEA.
    if ((csr[5] >> 1) & csr[5] & 0x0500) {
        csr[0] |= CSR0_INTR;
        isr = 1;
    }
    gorf_set_irq(s->irq, isr);
    s->isr = isr;
}

// Refreshes the CSRs that describe the current receive descriptor and the two after it.
// `store_frame` takes its buffers from these addresses, so this has to run after the ring position
// or a descriptor changes.
void pcnet_rdte_poll(PCNetState *s)
{
    set_csr_pair(s, CSR_CRDA, 0);
    if (s->rdra) {
        int len = s->csr[CSR_RCVRL], rc = s->csr[CSR_RCVRC];
        uint32_t crda = ring_address(s, s->rdra, len, rc);
        uint32_t nrda = ring_address(s, s->rdra, len, rc - 1);
        uint32_t nnrd = ring_address(s, s->rdra, len, rc - 2);
        if (rmd_valid(load_rmd(s, crda))) {
            set_csr_pair(s, CSR_CRDA, crda);
            // On a short ring the look-ahead comes back to the current entry, and the comparison
            // keeps one descriptor from being used twice. With length 2 the third address equals
            // the first and is set to zero.
            bool next_ok = rmd_valid(load_rmd(s, nrda)) && nrda != crda;
            set_csr_pair(s, CSR_NRDA, next_ok ? nrda : 0);
            bool third_ok = next_ok && rmd_valid(load_rmd(s, nnrd)) && nnrd != crda;
            set_csr_pair(s, CSR_NNRD, third_ok ? nnrd : 0);
        }
    }
    uint32_t crda = csr_pair(s, CSR_CRDA), nrda = csr_pair(s, CSR_NRDA);
    rmd c = crda ? load_rmd(s, crda) : rmd{};
    s->csr[CSR_CRBC] = crda ? uint16_t(c.buf_length & 0xFFF) : 0;
    s->csr[CSR_CRST] = crda ? c.status : 0;
    rmd n = nrda ? load_rmd(s, nrda) : rmd{};
    s->csr[CSR_NRBC] = nrda ? uint16_t(n.buf_length & 0xFFF) : 0;
    s->csr[CSR_NRST] = nrda ? n.status : 0;
}

// Loads the current transmit descriptor's address, length and status into the CSRs and tells
// whether the adapter owns it. With no ring or an invalid descriptor the status is zero, so the
// answer is false.
bool pcnet_tdte_poll(PCNetState *s)
{
    set_csr_pair(s, CSR_CXDA, 0);
    if (s->tdra) {
        uint32_t cxda = ring_address(s, s->tdra, s->csr[CSR_XMTRL], s->csr[CSR_XMTRC]);
        if (tmd_valid(load_tmd(s, cxda))) {
            s->csr[60] = s->csr[61] = 0;
            // The length and status from the last poll are kept before the new ones replace them.
            s->csr[62] = s->csr[CSR_CXBC];
            s->csr[63] = s->csr[CSR_CXST];
            set_csr_pair(s, CSR_CXDA, cxda);
        }
    }
    uint32_t cxda = csr_pair(s, CSR_CXDA);
    tmd t = cxda ? load_tmd(s, cxda) : tmd{};
    s->csr[CSR_CXBC] = cxda ? t.length : 0;
    s->csr[CSR_CXST] = cxda ? t.status : 0;
    return s->csr[CSR_CXST] & DESC_OWN;
}

void count_down(uint16_t &counter, uint16_t length)
{
    // With length 4 the counter goes 4, 3, 2, 1 and back to 4; a counter of 0 also reloads.
    counter = counter <= 1 ? length : uint16_t(counter - 1);
}

void pcnet_receive(void *opaque, const uint8_t *buf, int size);
void pcnet_poll(PCNetState *s);

void send_frame(PCNetState *s)
{
    // A looped frame enters the receive path straight from `buffer`. `tx_busy` is still set then,
    // which keeps the poll at the end of `pcnet_receive` from starting a nested transmission.
    if (s->csr[15] & MODE_LOOP)
        pcnet_receive(s, s->buffer, s->xmit_pos);
    else if (s->vc)
        gorf_send_packet(s->vc, s->buffer, s->xmit_pos);
    s->csr[0] &= uint16_t(~CSR0_TDMD);
    s->csr[4] |= CSR4_TXSTRT;
    // Minus one means no frame is being assembled; descriptors are then skipped until one with
    // STP.
    s->xmit_pos = -1;
}

// Appends a descriptor's buffer to the frame; a buffer outside RAM or one
// that would overflow the assembly buffer abandons the frame.
bool append_buffer(PCNetState *s, const tmd &t)
{
    int n = buffer_size(t.length);
    // The size test comes first, so the read isn't attempted when the bytes would not fit.
    if (s->xmit_pos + n > PCNET_BUFFER_SIZE || !dma_read(t.tbadr, s->buffer + s->xmit_pos, n)) {
        s->xmit_pos = -1;
        return false;
    }
    s->xmit_pos += n;
    return true;
}

void transmit_done(PCNetState *s, uint32_t addr, tmd &t)
{
    t.status &= uint16_t(~DESC_OWN);
    store_tmd(s, addr, t);
    // TOKINTD silences the interrupt for finished descriptors, except for those that ask for it
    // with their own LTINT bit while CSR5 allows that.
    if (!(s->csr[5] & CSR5_TOKINTD) || ((s->csr[5] & CSR5_LTINT) && (t.status & TMD_LTINT)))
        s->csr[0] |= CSR0_TINT;
    count_down(s->csr[CSR_XMTRC], s->csr[CSR_XMTRL]);
}

// A chain that ran out of descriptors: its first one reports the underflow.
bool transmit_underflow(PCNetState *s, uint32_t first)
{
    // The first descriptor was already returned to the guest by `transmit_done`, so it is loaded
    // again and amended.
    tmd t = load_tmd(s, first);
    t.misc |= TMD_BUFF | TMD_UFLO;
    t.status = uint16_t((t.status | DESC_ERR) & ~DESC_OWN);
    store_tmd(s, first, t);
    s->csr[0] |= CSR0_TINT;
    s->xmit_pos = -1;
    // With DXSUFLO the transmitter stays on after an underflow; otherwise TXON is cleared and the
    // caller's loop ends.
    if (s->csr[3] & CSR3_DXSUFLO)
        return true;
    s->csr[0] &= uint16_t(~CSR0_TXON);
    return false;
}

// Walks the transmit ring from the current position, joining buffers from STP to ENP into one
// frame and returning each descriptor as it is passed.
void pcnet_transmit(PCNetState *s)
{
    s->xmit_pos = -1;
    if (!(s->csr[0] & CSR0_TXON)) {
        s->csr[0] &= uint16_t(~CSR0_TDMD);
        return;
    }
    s->tx_busy = 1;
    uint32_t first = 0;
    // The ring length bounds the walk, so a ring whose descriptors are all owned can't hold the
    // loop for longer than one round.
    for (int count = s->csr[CSR_XMTRL]; count > 0; --count) {
        if (!pcnet_tdte_poll(s)) {
            // An unowned descriptor simply ends the work between frames, but in the middle of a
            // chain it is an underflow.
            if (s->xmit_pos < 0 || !transmit_underflow(s, first))
                break;
            continue;
        }
        uint32_t addr = csr_pair(s, CSR_CXDA);
        tmd t = load_tmd(s, addr);
        if (t.status & DESC_STP) {
            s->xmit_pos = 0;
            first = addr;
        }
        // A failed append has already dropped the partial frame. The descriptor gets its error
        // bits and is still completed below, so the ring moves on.
        if (s->xmit_pos >= 0 && !append_buffer(s, t)) {
            t.status |= DESC_ERR;
            t.misc |= TMD_BUFF;
        } else if (s->xmit_pos >= 0 && (t.status & DESC_ENP)) {
            send_frame(s);
        }
        transmit_done(s, addr, t);
    }
    s->tx_busy = 0;
}

void pcnet_poll(PCNetState *s)
{
    if (s->csr[0] & CSR0_RXON)
        pcnet_rdte_poll(s);
    // A transmit demand starts sending at once. Without one, the ring is polled only if the
    // transmitter is on, DPOLL is clear and the current descriptor is owned.
    if ((s->csr[0] & CSR0_TDMD) ||
        ((s->csr[0] & CSR0_TXON) && !(s->csr[4] & CSR4_DPOLL) && pcnet_tdte_poll(s))) {
        if (!s->tx_busy)
            pcnet_transmit(s);
    }
}

int64_t poll_now()
{
    // Converts the virtual clock to poll counts. The delay in `pcnet_poll_timer` assumes
    // 33,000,000 counts a second, so the two agree when `ticks_per_sec` is one million.
    return gorf_get_clock(vm_clock) * 33;
}

// Serves both as the timer callback and as a direct call from the register handlers and
// `pcnet_stop`, which is why it first removes the pending timer.
void pcnet_poll_timer(void *opaque)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    gorf_del_timer(s->poll_timer);
    if ((s->csr[0] & CSR0_TDMD) && !s->tx_busy)
        pcnet_transmit(s);
    pcnet_update_irq(s);
    // Returning here leaves the timer unarmed while the adapter is stopped, suspended or told not
    // to poll; a later register access comes through here and can arm it again.
    if (stopped_or_suspended(s) || (s->csr[4] & CSR4_DPOLL))
        return;
    uint64_t now = uint64_t(poll_now());
    if (!s->timer || !now) {
        s->timer = now;
    } else {
        uint64_t t = now - s->timer + s->csr[CSR_POLL];
        if (t > 0xFFFF) {
            pcnet_poll(s);
            s->csr[CSR_POLL] = s->csr[CSR_PINT];
        } else {
            s->csr[CSR_POLL] = uint16_t(t);
        }
    }
    int64_t current = gorf_get_clock(vm_clock);
    // The wait lasts until the 16-bit poll counter would overflow: from 0 that is 65536 counts,
    // about 2 ms. At least one tick is used so that the timer can't expire at the moment it is
    // set.
    int64_t delay = (65536 - s->csr[CSR_POLL]) * ticks_per_sec / 33000000;
    gorf_mod_timer(s->poll_timer, current + (delay > 0 ? delay : 1));
}

bool physical_match(const PCNetState *s, const uint8_t *dst)
{
    uint8_t padr[6];
    // CSR12 to CSR14 hold the address in little-endian pairs, so 0x5452 in CSR12 stands for the
    // bytes 52 54.
    for (int i = 0; i < 3; ++i)
        put_le16(padr + 2 * i, s->csr[12 + i]);
    return !(s->csr[15] & MODE_DRCVPA) && !memcmp(dst, padr, 6);
}

bool broadcast_match(const PCNetState *s, const uint8_t *dst)
{
    static const uint8_t all_ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return !(s->csr[15] & MODE_DRCVBC) && !memcmp(dst, all_ones, 6);
}

bool logical_match(const PCNetState *s, const uint8_t *dst)
{
    // Only group addresses, with the lowest bit of the first byte set, use the hash filter, and an
    // empty filter spares the hash.
    if (!(dst[0] & 1) || !(s->csr[8] | s->csr[9] | s->csr[10] | s->csr[11]))
        return false;
    int idx = compute_mcast_idx_le(dst);
    // The upper part of the index picks the CSR and the low four bits the bit in it: index 37
    // tests bit 5 of CSR10.
    return (s->csr[8 + (idx >> 4)] >> (idx & 15)) & 1;
}

// Moves the current receive descriptor to the next one the adapter owns.
void find_owned_rx(PCNetState *s)
{
    // At most length minus one descriptors are read. If none is owned, the position stays as it
    // was and `deliver` counts the frame as missed.
    uint16_t len = s->csr[CSR_RCVRL];
    int rc = s->csr[CSR_RCVRC];
    for (int i = 0; i < len - 1; ++i) {
        if (--rc < 2)
            rc = len;
        if (load_rmd(s, ring_address(s, s->rdra, len, rc)).status & DESC_OWN) {
            s->csr[CSR_RCVRC] = uint16_t(rc);
            // The CSRs must follow the new position, since the caller tests CSR_CRST next.
            pcnet_rdte_poll(s);
            return;
        }
    }
}

// The frame, staged in `buffer` at offset 8, goes into up to three owned
// descriptors; returns the last one used and how many were.
uint32_t store_frame(PCNetState *s, int size, int *used, int *left)
{
    const int slots[3] = {CSR_CRDA, CSR_NRDA, CSR_NNRD};
    const uint8_t *src = s->buffer + 8;
    uint32_t last = 0;
    *used = 0;
    for (int i = 0; i < 3 && size > 0; ++i) {
        uint32_t addr = csr_pair(s, slots[i]);
        if (!addr)
            break;
        rmd r = load_rmd(s, addr);
        // Ownership of the first descriptor was established by `deliver`; the following ones are
        // checked here.
        if (i > 0 && !(r.status & DESC_OWN))
            break;
        if (i == 0)
            r.status |= DESC_STP;
        int n = buffer_size(r.buf_length);
        // The buffer takes what fits: 1504 bytes into 512-byte buffers become 512, 512 and 480,
        // while 256-byte buffers take 768 and leave 736.
        n = n < size ? n : size;
        if (!dma_write(r.rbadr, src, n))
            break;
        src += n;
        size -= n;
        r.msg_length = uint32_t(n);
        // OWN goes only after the data is in guest RAM; a descriptor whose buffer can't be written
        // isn't changed.
        r.status &= uint16_t(~DESC_OWN);
        store_rmd(s, addr, r);
        last = addr;
        ++*used;
    }
    *left = size;
    return last;
}

// Puts an accepted frame into the receive ring and reports it through RINT, or through MISS and
// the missed-frame counter if no buffer could take it.
void deliver(PCNetState *s, const uint8_t *buf, int size, uint16_t match)
{
    pcnet_rdte_poll(s);
    if (!(s->csr[CSR_CRST] & DESC_OWN) && s->rdra)
        find_owned_rx(s);
    if (!(s->csr[CSR_CRST] & DESC_OWN)) {
        s->csr[0] |= CSR0_MISS;
        s->csr[CSR_MISSC]++;
        return;
    }
    // Staged behind the 8 bytes the buffer keeps; a loopback frame already
    // sits in the buffer, so the copy may overlap.
    memmove(s->buffer + 8, buf, size_t(size));
    // Four zero bytes take the place of the frame check sequence and count in the stored length,
    // so a 60-byte frame is delivered as 64.
    memset(s->buffer + 8 + size, 0, 4);
    size += 4;
    int used = 0, left = 0;
    uint32_t last = store_frame(s, size, &used, &left);
    if (!used) {
        s->csr[0] |= CSR0_MISS;
        s->csr[CSR_MISSC]++;
        return;
    }
    rmd r = load_rmd(s, last);
    // Only a frame stored completely gets ENP and its match bit; a truncated one is marked with
    // overflow and buffer errors on its last descriptor.
    if (left == 0)
        r.status |= uint16_t(DESC_ENP | match);
    else
        r.status |= DESC_ERR | RMD_OFLO | RMD_BUFF;
    store_rmd(s, last, r);
    s->csr[0] |= CSR0_RINT;
    // The position advances once for each descriptor used, and the poll that follows loads the
    // next ones.
    for (int i = 0; i < used; ++i)
        count_down(s->csr[CSR_RCVRC], s->csr[CSR_RCVRL]);
    pcnet_rdte_poll(s);
}

void pcnet_receive(void *opaque, const uint8_t *buf, int size)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    if ((s->csr[15] & MODE_DRX) || stopped_or_suspended(s) || size <= 0)
        return;
    uint8_t padded[ETH_MIN_FRAME];
    // Padding can change both the pointer and the size, so the checks below work on the padded
    // frame.
    buf = eth_pad_frame(buf, &size, padded);
    uint16_t match = 0;
    if (!(s->csr[15] & MODE_PROM)) {
        // The order matters when more than one filter accepts: the physical address wins over
        // broadcast, and broadcast over the hash filter. In promiscuous mode the filters are
        // bypassed and no match bit is reported.
        match = physical_match(s, buf)    ? RMD_PAM
                : broadcast_match(s, buf) ? RMD_BAM
                : logical_match(s, buf)   ? RMD_LAFM
                                          : 0;
    }
    // The staging area holds 8 bytes, the frame and 4 more.
    if ((match || (s->csr[15] & MODE_PROM)) && size <= PCNET_BUFFER_SIZE - 12)
        deliver(s, buf, size, match);
    pcnet_poll(s);
    pcnet_update_irq(s);
}

int pcnet_can_receive(void *opaque)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    if (stopped_or_suspended(s) || s->recv_pos > 0)
        return 0;
    return PCNET_BUFFER_SIZE - 16;
}

// The software reset, also triggered by reading the reset register. It returns to word access,
// sets STOP and forgets the rings, while BCRs other than the DWIO bit keep their values.
void pcnet_s_reset(PCNetState *s)
{
    uint16_t *csr = s->csr;
    s->lnkst = 0x40;
    s->rdra = s->tdra = 0;
    s->rap = 0;
    s->bcr[BCR_BSBC] &= uint16_t(~BSBC_DWIO);
    csr[0] = CSR0_STOP;
    csr[3] = csr[5] = csr[6] = 0;
    csr[4] = 0x0115;
    for (int i = 8; i <= 11; ++i)
        csr[i] = 0;
    // The station address comes from the PROM, so the PROM has to be filled first, as
    // `pcnet_h_reset` does.
    for (int i = 0; i < 3; ++i)
        csr[12 + i] = le16(s->prom + 2 * i);
    csr[15] &= 0x21C4;
    csr[CSR_RCVRC] = csr[CSR_XMTRC] = csr[CSR_RCVRL] = csr[CSR_XMTRL] = 1;
    csr[80] = 0x1410;
    csr[88] = 0x1003;
    csr[89] = 0x0262;
    csr[94] = 0;
    csr[100] = 0x0200;
    csr[103] = 0x0105;
    csr[112] = csr[114] = csr[122] = csr[124] = 0;
    s->tx_busy = 0;
}

void pcnet_h_reset(PCNetState *s)
{
    if (s->nd)
        memcpy(s->prom, s->nd->macaddr, 6);
    // The checksum bytes are zeroed so that an old sum isn't added in. For address
    // 52:54:00:12:34:60, with bytes 6 to 11 zero, the sum is 0x14C + 0xAE = 0x1FA, stored as FA
    // 01.
    s->prom[12] = s->prom[13] = 0x00;
    s->prom[14] = s->prom[15] = 0x57;
    uint16_t sum = 0;
    for (uint8_t b : s->prom)
        sum = uint16_t(sum + b);
    put_le16(s->prom + 12, sum);
    const struct {
        int n;
        uint16_t v;
    } bcrs[] = {{0, 5},      {1, 5}, {2, 2},       {4, 0x00C0}, {5, 0x0084},  {6, 0x0088},
                {7, 0x0090}, {9, 0}, {18, 0x9001}, {19, 2},     {20, 0x0200}, {22, 0xFF06}};
    for (const auto &b : bcrs)
        s->bcr[b.n] = b.v;
    pcnet_s_reset(s);
}

int ring_length(int exponent)
{
    // Exponent 4 means 16 descriptors; values from 9 to 15 are all held at 512.
    return exponent <= 8 ? 1 << exponent : 512;
}

// Loads mode, addresses, filter and rings from the block that CSR1 and CSR2 point to. If the block
// can't be read, only MERR is set and the earlier settings stay.
void pcnet_init(PCNetState *s)
{
    uint32_t addr = csr_pair(s, 1);
    uint8_t b[28];
    bool ssize32 = s->bcr[BCR_SWS] & 0x0100;
    if (!dma_read(addr, b, ssize32 ? 28 : 24)) {
        // An initialization block outside RAM is a bus error.
        s->csr[0] |= CSR0_MERR;
        return;
    }
    int rlen, tlen;
    const uint8_t *padr, *ladrf;
    if (ssize32) {
        rlen = b[2] >> 4;
        tlen = b[3] >> 4;
        padr = b + 4;
        ladrf = b + 12;
        s->rdra = le32(b + 20);
        s->tdra = le32(b + 24);
    } else {
        // In the short block the ring exponent shares a dword with the 24-bit ring address, in its
        // top three bits: 0x60004000 means 8 descriptors at 0x004000, completed by the high byte
        // of CSR2.
        rlen = int(le32(b + 16) >> 29);
        tlen = int(le32(b + 20) >> 29);
        padr = b + 2;
        ladrf = b + 8;
        s->rdra = (le32(b + 16) & 0xFFFFFF) | top_byte(s);
        s->tdra = (le32(b + 20) & 0xFFFFFF) | top_byte(s);
    }
    s->csr[CSR_RCVRL] = uint16_t(ring_length(rlen));
    s->csr[CSR_XMTRL] = uint16_t(ring_length(tlen));
    s->csr[6] = uint16_t(tlen << 12 | rlen << 8);
    s->csr[15] = le16(b);
    for (int i = 0; i < 4; ++i)
        s->csr[8 + i] = le16(ladrf + 2 * i);
    for (int i = 0; i < 3; ++i)
        s->csr[12 + i] = le16(padr + 2 * i);
    // A counter equal to the length selects the first descriptor in memory.
    s->csr[CSR_RCVRC] = s->csr[CSR_RCVRL];
    s->csr[CSR_XMTRC] = s->csr[CSR_XMTRL];
    s->csr[0] = uint16_t((s->csr[0] | CSR0_IDON | CSR0_INIT) & ~CSR0_STOP);
}

void pcnet_start(PCNetState *s)
{
    // The mode word decides which directions are enabled, so initialization has to come before
    // this when both are requested.
    if (!(s->csr[15] & MODE_DTX))
        s->csr[0] |= CSR0_TXON;
    if (!(s->csr[15] & MODE_DRX))
        s->csr[0] |= CSR0_RXON;
    s->csr[0] = uint16_t((s->csr[0] & ~CSR0_STOP) | CSR0_STRT);
}

void pcnet_stop(PCNetState *s)
{
    // Clearing INIT and STRT matters for restarting, because `csr0_write` acts on those commands
    // only when their bits are not already set.
    s->csr[0] = uint16_t((s->csr[0] & 0x8014) | 0x0014);
    s->csr[4] &= uint16_t(~0x02C2);
    s->csr[5] &= uint16_t(~0x0011);
    // With STOP set, this call lowers or updates the interrupt line and leaves the poll timer off.
    pcnet_poll_timer(s);
}

void csr0_write(PCNetState *s, uint16_t val)
{
    uint16_t &csr0 = s->csr[0];
    // Writing ones to the cause bits clears them: 0x0400 acknowledges RINT and leaves the other
    // causes pending.
    csr0 &= uint16_t(~(val & 0x7F00));
    csr0 = uint16_t((csr0 & ~CSR0_INEA) | (val & CSR0_INEA));
    if (val & CSR0_TDMD)
        csr0 |= CSR0_TDMD;
    uint16_t cmd = val & 0x7F;
    // When all three commands are written together, STOP alone is obeyed.
    if ((cmd & 7) == 7)
        cmd &= uint16_t(~(CSR0_INIT | CSR0_STRT));
    // `csr0` is a reference, so each test sees the effect of the step before it. STOP with STRT
    // stops and then starts again, and INIT with STRT loads the mode before it is used.
    if ((cmd & CSR0_STOP) && !(csr0 & CSR0_STOP))
        pcnet_stop(s);
    if ((cmd & CSR0_INIT) && !(csr0 & CSR0_INIT))
        pcnet_init(s);
    if ((cmd & CSR0_STRT) && !(csr0 & CSR0_STRT))
        pcnet_start(s);
    if ((csr0 & CSR0_TDMD) && !s->tx_busy)
        pcnet_transmit(s);
}

void pcnet_bcr_writew(PCNetState *s, int rap, uint32_t val)
{
    rap &= 127;
    switch (rap) {
    case BCR_SWS: {
        // The software style sets the descriptor layout, so it can't change while the rings are in
        // use.
        if (!stopped_or_suspended(s))
            return;
        int style = int(val & 0xFF);
        static const uint16_t size_bits[4] = {0x0200, 0x0100, 0x0300, 0x0300};
        if (style > 3) {
            printf("Bad SWSTYLE=0x%02x\n", style);
            s->bcr[BCR_SWS] = 0x0200;
            return;
        }
        // The size bits follow from the style and not from the written value: writing 0x0002
        // stores 0x0302, whose bit 8 also selects the 32-bit initialization block.
        s->bcr[BCR_SWS] = uint16_t((val & ~0x0300u) | size_bits[style]);
        return;
    }
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 18:
    case 19:
    case 22:
        s->bcr[rap] = uint16_t(val);
        return;
    }
}

uint32_t pcnet_bcr_readw(PCNetState *s, int rap)
{
    rap &= 127;
    if (rap >= 4 && rap <= 7) {
        uint32_t v = s->bcr[rap] & ~0x8000u;
        // Bit 15 is computed from the link state on reading. After reset BCR4 is 0x00C0, which
        // shares bit 0x40 with `lnkst`, so it reads as 0x80C0, while BCR5 reads as 0x0084.
        return v | ((s->bcr[rap] & 0x017F & s->lnkst) ? 0x8000 : 0);
    }
    return rap < 32 ? s->bcr[rap] : 0;
}

// Names the CSRs that accept a plain store only while the adapter is stopped or suspended, among
// them the ring positions and lengths; at other times the write is ignored.
bool stored_while_stopped(int rap)
{
    return rap == 1 || rap == 2 || (rap >= 8 && rap <= 15) || (rap >= 18 && rap <= 47) ||
           rap == 72 || rap == 74 || rap == 76 || rap == 78 || rap == 112;
}

void pcnet_csr_writew(PCNetState *s, int rap, uint32_t value)
{
    uint16_t val = uint16_t(value);
    // CSR16 and CSR17 are aliases of CSR1 and CSR2, the initialization block address.
    if (rap == 16 || rap == 17)
        rap -= 15;
    if (rap == 0) {
        csr0_write(s, val);
    } else if (stored_while_stopped(rap)) {
        if (stopped_or_suspended(s))
            s->csr[rap] = val;
    } else if (rap == 3) {
        s->csr[3] = val;
    } else if (rap == 4 || rap == 5) {
        uint16_t w1c = rap == 4 ? 0x026A : 0x0A90;
        // Flag bits survive unless a one is written to them, and the remaining bits take the new
        // value. Writing 0x0315 over a CSR4 of 0x0315 leaves 0x0115, with flag 0x0200 cleared.
        s->csr[rap] = uint16_t((s->csr[rap] & ~val & w1c) | (val & ~w1c));
    } else if (rap == 58) {
        pcnet_bcr_writew(s, BCR_SWS, val);
        s->csr[58] = val;
    }
}

uint32_t pcnet_csr_readw(PCNetState *s, int rap)
{
    switch (rap) {
    case 0:
        // INTR is brought up to date before the value is returned.
        pcnet_update_irq(s);
        // Bit 15 sums up the error causes in bits 11 to 14, so a missed frame, 0x1000, also shows
        // 0x8000.
        return s->csr[0] | ((s->csr[0] & 0x7800) ? 0x8000 : 0);
    case 16:
        return s->csr[1];
    case 17:
        return s->csr[2];
    case 58:
        return pcnet_bcr_readw(s, BCR_SWS);
    case 88:
        // A dword read returns both halves, 0x02621003 after reset; a word read is cut to the
        // lower one by its caller.
        return s->csr[88] | uint32_t(s->csr[89]) << 16;
    default:
        return s->csr[rap];
    }
}

// The register window: RDP, RAP, RESET and BDP at word or dword strides.
uint32_t window_read(PCNetState *s, uint32_t offset)
{
    switch (offset) {
    case 0:
        return pcnet_csr_readw(s, s->rap);
    case 1:
        return uint32_t(s->rap);
    case 2:
        // The read itself performs the reset, so this slot can't be read without side effects.
        pcnet_s_reset(s);
        return 0;
    default:
        return pcnet_bcr_readw(s, s->rap);
    }
}

void window_write(PCNetState *s, uint32_t slot, uint32_t val)
{
    if (slot == 0)
        pcnet_csr_writew(s, s->rap, val);
    else if (slot == 1)
        s->rap = int(val & 0x7F);
    else if (slot == 3)
        pcnet_bcr_writew(s, s->rap, val);
}

bool dword_mode(const PCNetState *s)
{
    return s->bcr[BCR_BSBC] & BSBC_DWIO;
}

uint32_t pcnet_ioport_readw(void *opaque, uint32_t addr)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    // Pending work runs before the register is read, and the interrupt line is updated after it,
    // because an access may change the causes. The other window handlers keep the same order.
    pcnet_poll_timer(s);
    uint32_t offset = addr & 0xF, val = 0xFFFF;
    // Word registers lie at offsets 0, 2, 4 and 6; other offsets, and word reads in dword mode,
    // give all ones.
    if (!dword_mode(s) && offset < 8 && !(offset & 1))
        val = window_read(s, offset >> 1) & 0xFFFF;
    pcnet_update_irq(s);
    return val;
}

void pcnet_ioport_writew(void *opaque, uint32_t addr, uint32_t val)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    pcnet_poll_timer(s);
    uint32_t offset = addr & 0xF;
    if (!dword_mode(s) && offset < 8 && !(offset & 1))
        window_write(s, offset >> 1, val & 0xFFFF);
    pcnet_update_irq(s);
}

uint32_t pcnet_ioport_readl(void *opaque, uint32_t addr)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    pcnet_poll_timer(s);
    uint32_t val = 0xFFFFFFFF;
    // In dword mode the same four registers lie at offsets 0, 4, 8 and 12.
    if (dword_mode(s) && !(addr & 3))
        val = window_read(s, (addr & 0xF) >> 2);
    pcnet_update_irq(s);
    return val;
}

void pcnet_ioport_writel(void *opaque, uint32_t addr, uint32_t val)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    pcnet_poll_timer(s);
    uint32_t offset = addr & 0xF;
    if (dword_mode(s)) {
        if (!(offset & 3))
            window_write(s, offset >> 2, val & 0xFFFF);
    } else if (offset == 0) {
        // Only switches to dword mode; the register keeps its value.
        s->bcr[BCR_BSBC] |= BSBC_DWIO;
    }
    pcnet_update_irq(s);
}

uint32_t pcnet_aprom_readb(void *opaque, uint32_t addr)
{
    return static_cast<PCNetState *>(opaque)->prom[addr & 15];
}

void pcnet_aprom_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    // The PROM can be written only while this BCR2 bit is set; a hard reset clears it.
    if (s->bcr[BCR_MC] & 0x80)
        s->prom[addr & 15] = uint8_t(val);
}

// Memory BAR: the PROM in the low 16 bytes, the register window above.
uint32_t pcnet_mmio_readb(void *opaque, uint64_t addr)
{
    // Address bit 4 separates the PROM from the registers, which have no byte access: reads there
    // give 0xFF and byte writes are dropped.
    return (addr & 0x10) ? 0xFF : pcnet_aprom_readb(opaque, uint32_t(addr));
}

uint32_t prom_bytes(void *opaque, uint64_t addr, int n)
{
    uint32_t v = 0;
    // Bytes are joined from the highest down, so the lowest address ends up in the lowest byte.
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | pcnet_aprom_readb(opaque, uint32_t(addr) + uint32_t(i));
    return v;
}

void prom_store(void *opaque, uint64_t addr, uint32_t val, int n)
{
    for (int i = 0; i < n; ++i)
        pcnet_aprom_writeb(opaque, uint32_t(addr) + uint32_t(i), val >> (8 * i));
}

uint32_t pcnet_mmio_readw(void *opaque, uint64_t addr)
{
    return (addr & 0x10) ? pcnet_ioport_readw(opaque, uint32_t(addr & 0xF))
                         : prom_bytes(opaque, addr, 2);
}

uint32_t pcnet_mmio_readl(void *opaque, uint64_t addr)
{
    return (addr & 0x10) ? pcnet_ioport_readl(opaque, uint32_t(addr & 0xF))
                         : prom_bytes(opaque, addr, 4);
}

void pcnet_mmio_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    if (!(addr & 0x10))
        pcnet_aprom_writeb(opaque, uint32_t(addr), val);
}

void pcnet_mmio_writew(void *opaque, uint64_t addr, uint32_t val)
{
    if (addr & 0x10)
        pcnet_ioport_writew(opaque, uint32_t(addr & 0xF), val);
    else
        prom_store(opaque, addr, val, 2);
}

void pcnet_mmio_writel(void *opaque, uint64_t addr, uint32_t val)
{
    if (addr & 0x10)
        pcnet_ioport_writel(opaque, uint32_t(addr & 0xF), val);
    else
        prom_store(opaque, addr, val, 4);
}

// The entries are ordered by access width: byte, word, dword.
CPUReadMemoryFunc *pcnet_mmio_read[3] = {pcnet_mmio_readb, pcnet_mmio_readw, pcnet_mmio_readl};
CPUWriteMemoryFunc *pcnet_mmio_write[3] = {pcnet_mmio_writeb, pcnet_mmio_writew, pcnet_mmio_writel};

PCNetState *from_pci(PCIDevice *d)
{
    // The cast relies on the PCIDevice being the first thing in PCNetState; `pci_pcnet_init`
    // depends on the same layout.
    return reinterpret_cast<PCNetState *>(d);
}

void pcnet_ioport_map(PCIDevice *d, int, uint32_t addr, uint32_t, int)
{
    PCNetState *s = from_pci(d);
    int base = int(addr);
    register_ioport_write(base, 16, 1, pcnet_aprom_writeb, s);
    register_ioport_read(base, 16, 1, pcnet_aprom_readb, s);
    // Word and dword accesses to the same ports have separate handlers, since the access width
    // decides whether a register responds.
    register_ioport_write(base + 0x10, 16, 2, pcnet_ioport_writew, s);
    register_ioport_read(base + 0x10, 16, 2, pcnet_ioport_readw, s);
    register_ioport_write(base + 0x10, 16, 4, pcnet_ioport_writel, s);
    register_ioport_read(base + 0x10, 16, 4, pcnet_ioport_readl, s);
}

void pcnet_mmio_map(PCIDevice *d, int, uint32_t addr, uint32_t, int)
{
    cpu_register_physical_memory(addr, 32, uint32_t(from_pci(d)->mmio_index));
}

// Writes the state in the exact order in which `pcnet_load` reads it; a change to either needs the
// same change in the other and a new version number.
void pcnet_save(GORFFile *f, void *opaque)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    if (s->pci_dev)
        pci_device_save(s->pci_dev, f);
    for (uint32_t v : {uint32_t(s->rap), uint32_t(s->isr), uint32_t(s->lnkst), s->rdra, s->tdra})
        gorf_put_be32(f, v);
    gorf_put_buffer(f, s->prom, 16);
    for (uint16_t v : s->csr)
        gorf_put_be16(f, v);
    for (uint16_t v : s->bcr)
        gorf_put_be16(f, v);
    gorf_put_be64(f, s->timer);
    gorf_put_be32(f, uint32_t(s->xmit_pos));
    gorf_put_be32(f, uint32_t(s->recv_pos));
    gorf_put_buffer(f, s->buffer, PCNET_BUFFER_SIZE);
    gorf_put_be32(f, uint32_t(s->tx_busy));
    gorf_put_timer(f, s->poll_timer);
}

int pcnet_load(GORFFile *f, void *opaque, int version_id)
{
    PCNetState *s = static_cast<PCNetState *>(opaque);
    if (version_id != 2)
        return -22;
    if (s->pci_dev) {
        int ret = pci_device_load(s->pci_dev, f);
        if (ret < 0)
            return ret;
    }
    s->rap = int(gorf_get_be32(f)) & 0x7F;
    s->isr = int(gorf_get_be32(f));
    s->lnkst = int(gorf_get_be32(f));
    s->rdra = gorf_get_be32(f);
    s->tdra = gorf_get_be32(f);
    gorf_get_buffer(f, s->prom, 16);
    for (uint16_t &v : s->csr)
        v = uint16_t(gorf_get_be16(f));
    for (uint16_t &v : s->bcr)
        v = uint16_t(gorf_get_be16(f));
    s->timer = gorf_get_be64(f);
    int xmit_pos = int(gorf_get_be32(f));
    // The saved position is used as an index into `buffer`, so a value out of range is replaced by
    // the idle mark.
    s->xmit_pos = xmit_pos >= 0 && xmit_pos <= PCNET_BUFFER_SIZE ? xmit_pos : -1;
    s->recv_pos = 0;
    // The stored receive position, and the busy flag below, are read only to keep the stream in
    // step. A busy flag taken over from the file would block transmission, as no walk is in
    // progress after loading.
    gorf_get_be32(f);
    gorf_get_buffer(f, s->buffer, PCNET_BUFFER_SIZE);
    s->tx_busy = 0;
    gorf_get_be32(f);
    gorf_get_timer(f, s->poll_timer);
    return 0;
}

void fill_config(uint8_t *c)
{
    pci_set_word(c + PCI_VENDOR_ID, 0x1022);
    pci_set_word(c + PCI_DEVICE_ID, 0x2000);
    pci_set_word(c + PCI_COMMAND, 0x0007);
    pci_set_word(c + PCI_STATUS, 0x0280);
    c[PCI_REVISION] = 0x10;
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    c[PCI_HEADER_TYPE] = 0x00;
    // Bit 0 marks the first BAR as I/O space, and the zero in the second marks it as memory.
    put_le32(c + PCI_BASE_ADDRESS_0, 1);
    put_le32(c + PCI_BASE_ADDRESS_0 + 4, 0);
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3E] = 0x06;
    c[0x3F] = 0xFF;
}

}  // namespace

void pci_pcnet_init(PCIBus *bus, NICInfo *nd, int devfn)
{
    PCNetState *s = reinterpret_cast<PCNetState *>(
        pci_register_device(bus, "PCNet", sizeof(PCNetState), devfn, nullptr, nullptr));
    if (!s) {
        fprintf(stderr, "gorf: no free PCI slot for the PCnet adapter\n");
        return;
    }
    fill_config(s->dev.config);
    s->pci_dev = &s->dev;
    s->irq = s->dev.irq[0];
    // The pointer is kept and not a copy; `pcnet_h_reset` reads the hardware address through it.
    s->nd = nd;
    s->xmit_pos = -1;
    s->mmio_index = cpu_register_io_memory(0, pcnet_mmio_read, pcnet_mmio_write, s);
    pci_register_io_region(&s->dev, 0, 32, PCI_ADDRESS_SPACE_IO, pcnet_ioport_map);
    pci_register_io_region(&s->dev, 1, 32, PCI_ADDRESS_SPACE_MEM, pcnet_mmio_map);
    s->poll_timer = gorf_new_timer(vm_clock, pcnet_poll_timer, s);
    // Without a hub the adapter still works for the guest, and `send_frame` drops what it would
    // have sent.
    if (nd && nd->vlan) {
        s->vc = gorf_new_vlan_client(nd->vlan, pcnet_receive, pcnet_can_receive, s);
        const uint8_t *m = nd->macaddr;
        if (s->vc)
            snprintf(s->vc->info_str, sizeof s->vc->info_str,
                     "pcnet macaddr=%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
    }
    // The reset comes after `nd` is set, because it copies the address into the PROM and from
    // there into the CSRs.
    pcnet_h_reset(s);
    // Bus and function number together form the instance number, so function 0x18 gives 0x18 on
    // bus 0 and 0x118 on bus 1.
    register_savevm("pcnet", pci_bus_num(bus) << 8 | s->dev.devfn, 2, pcnet_save, pcnet_load, s);
}
