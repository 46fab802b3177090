/*
 * Emulates an Intel e1000 Ethernet adapter on the PCI bus. Guest accesses to the memory window are
 * turned into a register index and dispatched through a table of read and write handlers, which
 * work on the register array in E1000State. Writing the transmit tail or control register walks
 * the transmit ring at once and sends the frames to the network client; frames from that client go
 * through the address filter into the receive ring. Both paths report through the cause register,
 * whose value together with the mask sets the interrupt line. The same state is written to and
 * read from saved machine state in a fixed order.
 */
#include "dm/hw/net/e1000.h"

#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/net.h"
#include "dm/savevm.h"
#include "dm/settings.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

// Indexes of 32-bit registers, that is byte offsets divided by four: ICR at 48 is offset 0xC0.
// They index mac_reg as well as both handler tables, and NREGS bounds all three.
enum {
    CTRL = 0,
    STATUS = 2,
    EECD = 4,
    EERD = 5,
    MDIC = 8,
    ICR = 48,
    ICS = 50,
    IMS = 52,
    IMC = 54,
    RCTL = 64,
    TCTL = 256,
    LEDCTL = 896,
    PBA = 1024,
    RDBAL = 2560,
    RDBAH = 2561,
    RDLEN = 2562,
    RDH = 2564,
    RDT = 2566,
    TDBAL = 3584,
    TDBAH = 3585,
    TDLEN = 3586,
    TDH = 3588,
    TDT = 3590,
    TXDCTL = 3594,
    CRCERRS = 4096,
    MPC = 4100,
    GPRC = 4125,
    GPTC = 4128,
    TORL = 4144,
    TORH = 4145,
    TOTL = 4146,
    TOTH = 4147,
    TPR = 4148,
    TPT = 4149,
    MTA = 5248,
    RA = 5376,
    WUFC = 5634,
    MANC = 5640,
    SWSM = 5844,
    NREGS = 5845,
};

// The same bit positions serve the cause register, the register that sets causes and the two that
// change the mask.
enum : uint32_t {
    ICR_TXDW = 0x01,
    ICR_TXQE = 0x02,
    ICR_RXDMT0 = 0x10,
    ICR_RXO = 0x40,
    ICR_RXT0 = 0x80,
    ICR_MDAC = 0x200,
    ICR_INT_ASSERTED = 0x80000000,
};

enum : uint32_t {
    RCTL_EN = 0x02,
    RCTL_UPE = 0x08,
    RCTL_MPE = 0x10,
    RCTL_BAM = 0x8000,
    RCTL_BSEX = 1u << 25,
};

// Bits of the descriptor's third 32-bit word, at byte 8, whose low 16 bits are the buffer length.
enum : uint32_t {
    TXD_CMD_EOP = 1u << 24,
    TXD_CMD_RS = 1u << 27,
    TXD_CMD_RPS = 1u << 28,
    TXD_CMD_DEXT = 1u << 29,
    TXD_DTYP_D = 1u << 20,
};

enum : uint32_t {
    MDIC_DATA = 0xFFFF,
    MDIC_REG_SHIFT = 16,
    MDIC_PHY_SHIFT = 21,
    MDIC_OP_WRITE = 1u << 26,
    MDIC_OP_READ = 1u << 27,
    MDIC_READY = 1u << 28,
    MDIC_ERROR = 1u << 30,
};

enum : uint32_t { EECD_SK = 0x01, EECD_CS = 0x02, EECD_DI = 0x04, EECD_DO = 0x08 };

using readop = uint32_t (*)(E1000State *, int);
using writeop = void (*)(E1000State *, int, uint32_t);

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t le32(const uint8_t *p)
{
    // The top byte is widened to unsigned before its shift, since shifting it as an int could
    // reach the sign bit.
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// All cause changes end here, so the line always matches the causes and mask. It is high while at
// least one cause is unmasked; a zero cause value lowers it.
void set_interrupt_cause(E1000State *s, int, uint32_t val)
{
    if (val)
        val |= ICR_INT_ASSERTED;
    s->mac_reg[ICR] = val;
    gorf_set_irq(s->dev.irq[0], (s->mac_reg[IMS] & val) != 0);
}

// Adds causes to those pending. Passing 0 adds none but works out the line again, which set_ims
// and set_imc rely on after a mask change.
void set_ics(E1000State *s, int, uint32_t val)
{
    set_interrupt_cause(s, 0, val | s->mac_reg[ICR]);
}
// Bits written as ones are cleared, the others stay pending.
void set_icr(E1000State *s, int, uint32_t val)
{
    set_interrupt_cause(s, 0, s->mac_reg[ICR] & ~val);
}

void set_ims(E1000State *s, int, uint32_t val)
{
    // Ones add to the mask and zeros change nothing; clearing bits goes through set_imc. A cause
    // that was already pending raises the line as soon as it is unmasked.
    s->mac_reg[IMS] |= val;
    set_ics(s, 0, 0);
}

void set_imc(E1000State *s, int, uint32_t val)
{
    s->mac_reg[IMS] &= ~val;
    set_ics(s, 0, 0);
}

uint32_t mac_icr_read(E1000State *s, int)
{
    uint32_t ret = s->mac_reg[ICR];
    // Reading acknowledges every pending cause and lowers the line, so a second read returns 0.
    set_interrupt_cause(s, 0, 0);
    return ret;
}

uint32_t mac_readreg(E1000State *s, int index)
{
    return s->mac_reg[index];
}

uint32_t mac_read_clr4(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    return ret;
}

// Serves the high half of a 64-bit counter and clears both halves. The low half, at index - 1,
// reads without clearing, so the guest has to read low before high or the low part is lost.
uint32_t mac_read_clr8(E1000State *s, int index)
{
    uint32_t ret = s->mac_reg[index];
    s->mac_reg[index] = 0;
    s->mac_reg[index - 1] = 0;
    return ret;
}

void mac_writereg(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
}
void set_16bit(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val & 0xFFFF;
}
void set_dlen(E1000State *s, int index, uint32_t val)
{
    // Keeps the ring length a multiple of 128 bytes, which is eight descriptors of 16 bytes.
    s->mac_reg[index] = val & 0xFFF80;
}

void set_rdt(E1000State *s, int index, uint32_t val)
{
    // Equal head and tail can mean a full or an empty ring. e1000_receive takes it as empty only
    // while this flag is set, and a new tail means the guest has supplied descriptors.
    s->check_rxov = 0;
    s->mac_reg[index] = val & 0xFFFF;
}

// Derives the buffer size that e1000_receive checks. Bits 16 and 17 holding 1 give 1024 bytes, or
// 16384 with the extension bit set. The two threshold bits become a shift from 1 to 4.
void set_rx_control(E1000State *s, int, uint32_t val)
{
    s->mac_reg[RCTL] = val;
    static const uint32_t plain[4] = {2048, 1024, 512, 256};
    static const uint32_t extended[4] = {2048, 16384, 8192, 4096};
    uint32_t bsize = (val >> 16) & 3;
    s->rxbuf_size = (val & RCTL_BSEX) ? extended[bsize] : plain[bsize];
    s->rxbuf_min_shift = ((val >> 8) & 3) + 1;
}

// Access rights by PHY register number: bit 0 allows reading, bit 1 writing. Numbers not listed
// are 0 and refuse both.
const uint16_t phy_regcap[0x20] = {3, 1, 1, 1, 3, 1, 0, 0, 0, 3, 1,
                                   0, 0, 0, 0, 0, 3, 1, 0, 0, 3, 1};

// Runs the PHY access within the register write, so the ready bit is set on return and the guest
// never sees a pending access.
void set_mdic(E1000State *s, int, uint32_t val)
{
    uint32_t data = val & MDIC_DATA;
    uint32_t addr = (val >> MDIC_REG_SHIFT) & 0x1F;
    // Only PHY address 1 answers. For another address the previous register content is kept and
    // the error bit added.
    if (((val >> MDIC_PHY_SHIFT) & 0x1F) != 1) {
        val = s->mac_reg[MDIC] | MDIC_ERROR;
    } else if (val & MDIC_OP_READ) {
        if (phy_regcap[addr] & 1)
            val = (val ^ data) | s->phy_reg[addr];
        else
            val |= MDIC_ERROR;
    } else if (val & MDIC_OP_WRITE) {
        if (phy_regcap[addr] & 2)
            s->phy_reg[addr] = uint16_t(data);
        else
            val |= MDIC_ERROR;
    }
    s->mac_reg[MDIC] = val | MDIC_READY;
    set_ics(s, 0, ICR_MDAC);
}

// Presents the current bit of the serial EEPROM. bitnum_out counts bits: the part above the low
// four picks the word, and the low four count down from bit 15, so words come out high bit first.
// Outside a read the data line stays high.
uint32_t get_eecd(E1000State *s, int)
{
    auto &e = s->eecd_state;
    uint32_t ret = e.old_eecd | 0x180;
    int bit = (s->eeprom_data[(e.bitnum_out >> 4) & 0x3F] >> (15 - (e.bitnum_out & 15))) & 1;
    if (!e.reading || bit)
        ret |= EECD_DO;
    return ret;
}

// Follows the clock line the guest toggles by hand. Without a clock change the lines are only
// stored; a falling edge moves on to the next output bit; a rising edge shifts one input bit in,
// or resets the whole exchange when chip select is low.
void set_eecd(E1000State *s, int, uint32_t val)
{
    auto &e = s->eecd_state;
    uint32_t oldval = e.old_eecd;
    if (!((val ^ oldval) & EECD_SK)) {
        e.old_eecd = val & 0x77;
        return;
    }
    if (!(val & EECD_SK)) {
        e.old_eecd = val & 0x77;
        e.bitnum_out++;
        return;
    }
    if (!(val & EECD_CS)) {
        memset(&e, 0, sizeof e);
        return;
    }
    e.old_eecd = val & 0x77;
    e.val_in = e.val_in << 1 | ((val & EECD_DI) ? 1 : 0);
    e.bitnum_in++;
    // Nine bits make a command: a start bit, two of opcode and six of address, with 110 meaning
    // read.
    if (e.bitnum_in == 9 && !e.reading) {
        // Starts one bit early because the next falling edge adds one. Word 3 gives 47, then 48,
        // which is its bit 15. Word 0 gives 0xFFFF, which wraps to 0 on that edge.
        e.bitnum_out = uint16_t(((e.val_in & 0x3F) << 4) - 1);
        e.reading = ((e.val_in >> 6) & 7) == 6;
    }
}

// The word is fetched when the guest reads the register, not when it writes the request, so the
// done bit is always there. After writing 0x301 the guest reads 0x310 with word 3 in the upper
// half. A word number above 63 yields 0, without the done bit.
uint32_t flash_eerd_read(E1000State *s, int)
{
    uint32_t r = s->mac_reg[EERD] & ~1u;
    uint32_t word = r >> 8;
    if (word > 63)
        return 0;
    return r | 0x10 | uint32_t(s->eeprom_data[word]) << 16;
}

// Bus-master accesses reach guest RAM only.
bool dma_read(uint64_t addr, void *buf, uint32_t len)
{
    // The whole range is checked first, so a transfer happens in full or not at all.
    if (!guest_ram_holds(addr, len))
        return false;
    cpu_physical_memory_read(addr, buf, int(len));
    return true;
}

bool dma_write(uint64_t addr, const void *buf, uint32_t len)
{
    if (!guest_ram_holds(addr, len))
        return false;
    cpu_physical_memory_write(addr, buf, int(len));
    return true;
}

// A ring holds RDLEN / 16 descriptors; a head outside it wraps to 0.
uint32_t ring_entries(const E1000State *s, int len_reg)
{
    return s->mac_reg[len_reg] / 16;
}

void advance_head(E1000State *s, int head_reg, int len_reg)
{
    // A ring of 128 bytes has eight entries: head 7 becomes 8, 8 * 16 reaches 128, and the head
    // returns to 0. A length of 0 keeps the head at 0.
    if (++s->mac_reg[head_reg] * 16 >= s->mac_reg[len_reg])
        s->mac_reg[head_reg] = 0;
}

void add_64(E1000State *s, int low, uint32_t n)
{
    uint32_t before = s->mac_reg[low];
    s->mac_reg[low] += n;
    // An unsigned sum smaller than before has wrapped, so one is carried into the high half, which
    // is the next register.
    if (s->mac_reg[low] < before)
        s->mac_reg[low + 1]++;
}

// Stores the checksum of data[css..] (up to cse when it ends earlier) at sloc.
void putsum(uint8_t *data, uint32_t n, uint32_t sloc, uint32_t css, uint32_t cse)
{
    // The end offset names the last byte included; 0 means up to the end of the frame.
    if (cse && cse < n)
        n = cse + 1;
    // Offsets come from the guest, so a checksum field or start beyond the data leaves the frame
    // as it is.
    if (sloc + 1 < n && css < n)
        put_be16(data + sloc, eth_checksum_fold(eth_checksum_add(0, data + css, int(n - css))));
}

// Sends what the assembly buffer holds as one frame. Under segmentation the headers are a copy of
// the guest's originals, so the length, identification and sequence fields are worked out anew
// from the number of segments already sent.
void xmit_seg(E1000State *s)
{
    e1000_tx *tp = &s->tx;
    uint32_t frames = tp->tso_frames;
    if (tp->tse) {
        uint32_t css = tp->ipcss;
        if (tp->ip) {
            put_be16(tp->data + css + 2, tp->size - css);
            put_be16(tp->data + css + 4, be16(tp->data + css + 4) + frames);
        } else {
            put_be16(tp->data + css + 4, tp->size - css);
        }
        css = tp->tucss;
        uint32_t len = tp->size - css;
        if (tp->tcp) {
            uint8_t *seq = tp->data + css + 4;
            uint32_t v = uint32_t(be16(seq)) << 16 | be16(seq + 2);
            // Each earlier segment carried mss bytes: with an mss of 1460 the third segment's
            // sequence number is 2920 above the original.
            v += frames * tp->mss;
            put_be16(seq, v >> 16);
            put_be16(seq + 2, v);
            // PSH and FIN belong to the last segment only. For a payload of 4000 and an mss of
            // 1460, segments 0 and 1 lose them, and segment 2, with 1080 bytes left, keeps them.
            if (tp->paylen - frames * tp->mss > tp->mss)
                tp->data[css + 13] &= uint8_t(~0x09);
        } else {
            put_be16(tp->data + css + 4, len);
        }
        if (tp->sum_needed & 2)
            put_be16(tp->data + tp->tucso, be16(tp->data + tp->tucso) + len);
        tp->tso_frames++;
    }
    // The sums come after the header edits above, since they cover the fields just changed.
    if (tp->sum_needed & 2)
        putsum(tp->data, tp->size, tp->tucso, tp->tucss, tp->tucse);
    if (tp->sum_needed & 1)
        putsum(tp->data, tp->size, tp->ipcso, tp->ipcss, tp->ipcse);
    // Without a network client the frame goes nowhere but is still counted, so the guest sees it
    // as sent.
    if (s->vc)
        gorf_send_packet(s->vc, tp->data, int(tp->size));
    s->mac_reg[TPT]++;
    s->mac_reg[GPTC]++;
    add_64(s, TOTL, tp->size);
}

// Loads the offsets and segmentation settings that following data descriptors use. They stay in
// force until another context descriptor replaces them.
void take_context(e1000_tx *tp, const uint8_t *d)
{
    uint32_t cmd_and_length = le32(d + 8);
    tp->ipcss = d[0];
    tp->ipcso = d[1];
    tp->ipcse = uint16_t(d[2] | d[3] << 8);
    tp->tucss = d[4];
    tp->tucso = d[5];
    tp->tucse = uint16_t(d[6] | d[7] << 8);
    tp->paylen = cmd_and_length & 0xFFFFF;
    tp->hdr_len = d[13];
    tp->mss = uint16_t(d[14] | d[15] << 8);
    tp->ip = (cmd_and_length >> 25) & 1;
    tp->tcp = (cmd_and_length >> 24) & 1;
    tp->tse = (cmd_and_length >> 26) & 1;
    // Segment numbering starts afresh with each context.
    tp->tso_frames = 0;
    // An offset of 0 selects the checksum field's place in the header: 16 for TCP, 6 for UDP. With
    // the transport header at 34 that is byte 50 or 40.
    if (tp->tucso == 0)
        tp->tucso = uint8_t(tp->tucss + (tp->tcp ? 16 : 6));
}

// A data or legacy descriptor's buffer goes into the frame, cut into
// segments under TSO. A buffer outside RAM, a frame beyond the assembly
// buffer or a segmentation context that cannot make progress drops the
// frame at its end of packet.
void take_data(E1000State *s, const uint8_t *d, bool *dropping)
{
    e1000_tx *tp = &s->tx;
    uint64_t addr = uint64_t(le32(d + 4)) << 32 | le32(d);
    uint32_t txd_lower = le32(d + 8);
    uint32_t split = txd_lower & 0xFFFF;
    // hdr is the length repeated in front of each segment and msh the size at which one is sent.
    // With 54 header bytes, an mss of 1460 and a buffer of 4054 bytes, frames of 1514, 1514 and
    // 1134 bytes go out, the last at end of packet.
    uint32_t hdr = tp->tse ? tp->hdr_len : 0;
    uint32_t msh = tp->tse ? hdr + tp->mss : 0xFFFFF;
    // With an mss of 0 each segment would be full with headers alone and the loop below would
    // never use up the buffer.
    if (tp->tse && (tp->mss == 0 || msh > E1000_TX_DATA_SIZE))
        *dropping = true;
    while (split && !*dropping) {
        uint32_t n = split;
        if (tp->size + n > msh)
            n = msh - tp->size;
        if (tp->size + n > E1000_TX_DATA_SIZE || !dma_read(addr, tp->data + tp->size, n)) {
            *dropping = true;
            break;
        }
        // Saves the headers when the last of their bytes arrives, which may take several
        // descriptors. The new bytes are already in data although size is not yet advanced.
        if (tp->size < hdr && tp->size + n >= hdr)
            memcpy(tp->header, tp->data, hdr);
        tp->size += n;
        addr += n;
        split -= n;
        // A full segment goes out at once, and the next starts with the saved headers already in
        // place.
        if (tp->size == msh) {
            xmit_seg(s);
            memcpy(tp->data, tp->header, hdr);
            tp->size = hdr;
        }
    }
    // A frame may span descriptors, even across separate tail writes, so the partly built frame
    // stays in the state until its last descriptor.
    if (!(txd_lower & TXD_CMD_EOP))
        return;
    // When the payload ended exactly on a segment boundary only the restored headers are left, and
    // they must not go out as a frame.
    if (!*dropping && tp->size > hdr)
        xmit_seg(s);
    tp->tso_frames = 0;
    tp->sum_needed = 0;
    tp->size = 0;
    *dropping = false;
}

// Sorts descriptors into three kinds: context, extended data and legacy. Only extended data
// carries the checksum choices in byte 13; a legacy descriptor leaves them as they are.
void process_tx_desc(E1000State *s, const uint8_t *d, bool *dropping)
{
    uint32_t txd_lower = le32(d + 8);
    uint32_t dtype = txd_lower & (TXD_CMD_DEXT | TXD_DTYP_D);
    if (dtype == TXD_CMD_DEXT) {
        take_context(&s->tx, d);
        return;
    }
    if (dtype == (TXD_CMD_DEXT | TXD_DTYP_D))
        s->tx.sum_needed = d[13];
    take_data(s, d, dropping);
}

uint32_t txdesc_writeback(uint64_t desc, uint8_t *d)
{
    uint32_t txd_lower = le32(d + 8);
    // The guest gets a done mark, and the matching cause, only for descriptors that asked for a
    // report.
    if (!(txd_lower & (TXD_CMD_RS | TXD_CMD_RPS)))
        return 0;
    uint32_t upper = (le32(d + 12) & ~0xEu) | 1;
    put_le32(d + 12, upper);
    // Just the last four bytes are written back, so the address and command in guest RAM stay as
    // the guest wrote them.
    dma_write(desc + 12, d + 12, 4);
    return ICR_TXDW;
}

void report_wraparound(const E1000State *s, uint32_t start)
{
    fprintf(stderr, "e1000: TDH wraparound @%x, TDT %x, TDLEN %x\n", start, s->mac_reg[TDT],
            s->mac_reg[TDLEN]);
}

// Processes descriptors from head to tail before returning to the guest. Causes are gathered and
// raised once at the end, so a batch gives a single update of the line; the queue-empty cause is
// set even when there was nothing to send.
void start_xmit(E1000State *s)
{
    uint32_t cause = ICR_TXQE;
    uint32_t start = s->mac_reg[TDH];
    uint64_t base = uint64_t(s->mac_reg[TDBAH]) << 32 | s->mac_reg[TDBAL];
    // A head that never meets the tail stops after one turn of the ring.
    for (uint32_t left = ring_entries(s, TDLEN) + 1; s->mac_reg[TDH] != s->mac_reg[TDT]; --left) {
        uint64_t desc = base + 16 * uint64_t(s->mac_reg[TDH]);
        uint8_t d[16];
        if (!left || !dma_read(desc, d, 16)) {
            report_wraparound(s, start);
            break;
        }
        process_tx_desc(s, d, &s->tx_dropping);
        // The report is written after the buffer has been read, because the guest may reuse the
        // buffer once it sees the done bit.
        cause |= txdesc_writeback(desc, d);
        advance_head(s, TDH, TDLEN);
        // Coming back to the starting entry means the tail lies where the head cannot reach it,
        // for example beyond the ring's end.
        if (s->mac_reg[TDH] == start) {
            report_wraparound(s, start);
            break;
        }
    }
    set_ics(s, 0, cause);
}

// Serves both the control and the tail register: index says which one was written. Either write
// can start sending, so descriptors queued while the transmitter was off go out when it is
// enabled.
void set_tctl(E1000State *s, int index, uint32_t val)
{
    s->mac_reg[index] = val;
    s->mac_reg[TDT] &= 0xFFFF;
    if (s->mac_reg[TCTL] & 0x02)
        start_xmit(s);
}

// Tries the broad rules first: all unicast, all multicast, broadcast. Then come the exact
// addresses and last the hash table; the first match accepts.
bool receive_filter(const E1000State *s, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const int mta_shift[4] = {4, 3, 2, 0};
    uint32_t rctl = s->mac_reg[RCTL];
    if (rctl & RCTL_UPE)
        return true;
    if ((buf[0] & 1) && (rctl & RCTL_MPE))
        return true;
    if (!memcmp(buf, bcast, 6) && (rctl & RCTL_BAM))
        return true;
    for (int i = 0; i < 32; i += 2) {
        // Each address takes two registers, the first four bytes in the low one and two in the
        // high one, whose top bit marks the entry valid.
        const uint32_t *rp = s->mac_reg + RA + i;
        if (!(rp[1] & 0x80000000u))
            continue;
        uint8_t ra[6];
        put_le32(ra, rp[0]);
        ra[4] = uint8_t(rp[1]);
        ra[5] = uint8_t(rp[1] >> 8);
        if (!memcmp(buf, ra, 6))
            return true;
    }
    // Hashes the last two address bytes to 12 bits: the upper seven pick one of 128 words, the
    // lower five a bit in it. With shift 4 and last bytes 00 01 the hash is 0x10, so word 0, bit
    // 16.
    uint32_t f = ((uint32_t(buf[5]) << 8 | buf[4]) >> mta_shift[(rctl >> 12) & 3]) & 0xFFF;
    return (s->mac_reg[MTA + (f >> 5)] >> (f & 31)) & 1;
}

// One descriptor: the frame and its FCS into the buffer when the buffer is
// in RAM, else only marked done, as a null buffer is.
bool store_rx(uint64_t desc, const uint8_t *buf, int size)
{
    uint8_t d[16];
    if (!dma_read(desc, d, 16))
        return false;
    uint64_t addr = uint64_t(le32(d + 4)) << 32 | le32(d);
    d[12] |= 0x01;
    // The four bytes added are the frame check sequence, which the guest expects in the length.
    uint32_t total = uint32_t(size) + 4;
    if (addr && guest_ram_holds(addr, total)) {
        uint8_t fcs[4];
        eth_store_fcs(fcs, buf, size);
        dma_write(addr, buf, uint32_t(size));
        dma_write(addr + uint32_t(size), fcs, 4);
        d[8] = uint8_t(total);
        d[9] = uint8_t(total >> 8);
        d[12] |= 0x06;
    } else {
        // The cleared address doubles as the result: the caller sees false and tries the next
        // descriptor.
        addr = 0;
    }
    // The descriptor goes last, so the guest does not find the done mark before the data is in
    // place.
    dma_write(desc, d, 16);
    return addr != 0;
}

// Places a frame in the first descriptor with a usable buffer, skipping over others. A frame that
// is refused by the checks or the filter is dropped without a cause; running out of descriptors
// raises the overrun cause.
void e1000_receive(void *opaque, const uint8_t *buf, int size)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    // The FCS behind the frame must fit the buffer too.
    if (!(s->mac_reg[RCTL] & RCTL_EN) || size < 6 || uint32_t(size) + 4 > s->rxbuf_size)
        return;
    if (!receive_filter(s, buf))
        return;
    uint32_t rdh_start = s->mac_reg[RDH];
    uint64_t base = uint64_t(s->mac_reg[RDBAH]) << 32 | s->mac_reg[RDBAL];
    bool stored = false;
    for (uint32_t left = ring_entries(s, RDLEN) + 1; !stored; --left) {
        if ((s->mac_reg[RDH] == s->mac_reg[RDT] && s->check_rxov) || !left) {
            set_ics(s, 0, ICR_RXO);
            return;
        }
        uint64_t desc = base + 16 * uint64_t(s->mac_reg[RDH]);
        // A ring outside guest RAM drops the frame quietly, before the head moves.
        if (!guest_ram_holds(desc, 16))
            return;
        stored = store_rx(desc, buf, size);
        advance_head(s, RDH, RDLEN);
        s->check_rxov = 1;
        // The head has gone once round the ring, so the search ends as an overrun instead of going
        // on for ever.
        if (s->mac_reg[RDH] == rdh_start) {
            set_ics(s, 0, ICR_RXO);
            return;
        }
    }
    s->mac_reg[GPRC]++;
    s->mac_reg[TPR]++;
    // The byte counter includes the four check bytes, like the length in the descriptor.
    add_64(s, TORL, uint32_t(size) + 4);
    uint32_t n = ICR_RXT0;
    // The difference is unsigned and may wrap; adding the ring size brings it back. With eight
    // entries, tail 2 and head 6 it gives 4.
    uint32_t free_desc = s->mac_reg[RDT] - s->mac_reg[RDH];
    if (s->mac_reg[RDT] < s->mac_reg[RDH])
        free_desc += s->mac_reg[RDLEN] / 16;
    if (((free_desc * 16) << s->rxbuf_min_shift) >= s->mac_reg[RDLEN])
        n |= ICR_RXDMT0;
    set_ics(s, 0, n);
}

// Says yes while the receiver is off, so the sender is not held up; e1000_receive then discards
// the frame. With the receiver on, equal head and tail say no.
int e1000_can_receive(void *opaque)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    return !(s->mac_reg[RCTL] & RCTL_EN) || s->mac_reg[RDH] != s->mac_reg[RDT];
}

// Maps each register index to its handlers. An empty slot reads as 0 and ignores writes, which is
// how status and counters stay read-only. Handlers get the index, so one function can serve many
// registers.
struct register_table {
    readop read[NREGS] = {};
    writeop write[NREGS] = {};
    register_table()
    {
        for (int r : std::initializer_list<int>{
                 CTRL, STATUS,  MANC,        EERD,        MDIC,        IMS, RCTL,   TCTL,
                 TDT,  RDH,     TDH,         RDT,         LEDCTL,      PBA, TXDCTL, WUFC,
                 SWSM, CRCERRS, CRCERRS + 1, CRCERRS + 2, CRCERRS + 3, MPC, TORL,   TOTL})
            read[r] = mac_readreg;
        for (int i = 0; i < 32; ++i)
            read[RA + i] = mac_readreg, write[RA + i] = mac_writereg;
        for (int i = 0; i < 128; ++i)
            read[MTA + i] = mac_readreg, write[MTA + i] = mac_writereg;
        for (int r : {GPRC, GPTC, TPR, TPT})
            read[r] = mac_read_clr4;
        for (int r : {TORH, TOTH})
            read[r] = mac_read_clr8;
        read[EECD] = get_eecd;
        read[EERD] = flash_eerd_read;
        read[ICR] = mac_icr_read;
        for (int r : {EERD, RDBAL, RDBAH, TDBAL, TDBAH, LEDCTL, PBA, TXDCTL, WUFC, SWSM})
            write[r] = mac_writereg;
        for (int r : {RDH, TDH})
            write[r] = set_16bit;
        for (int r : {RDLEN, TDLEN})
            write[r] = set_dlen;
        write[EECD] = set_eecd;
        write[MDIC] = set_mdic;
        write[ICR] = set_icr;
        write[ICS] = set_ics;
        write[IMS] = set_ims;
        write[IMC] = set_imc;
        write[RCTL] = set_rx_control;
        write[TCTL] = set_tctl;
        // A tail write shares the control handler because it must start sending.
        write[TDT] = set_tctl;
        write[RDT] = set_rdt;
    }
};

const register_table regs;

uint32_t reg_index(const E1000State *s, uint64_t addr)
{
    // The window is 0x20000 bytes, so the index can reach 32767, well past NREGS; users must check
    // it before indexing.
    return ((uint32_t(addr) - s->mmio_base) & 0x1FFFF) >> 2;
}

uint32_t e1000_mmio_readl(void *opaque, uint64_t addr)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    uint32_t index = reg_index(s, addr);
    if (index < NREGS && regs.read[index])
        return regs.read[index](s, int(index));
    return 0;
}

uint32_t e1000_mmio_readw(void *opaque, uint64_t addr)
{
    // Reads the whole register and picks out the part, so a narrow read has the full side effects:
    // one byte of the cause register clears all of it. Offset 0xC1 read as a byte gives bits 8 to
    // 15.
    return (e1000_mmio_readl(opaque, addr & ~3ull) >> ((addr & 3) * 8)) & 0xFFFF;
}

uint32_t e1000_mmio_readb(void *opaque, uint64_t addr)
{
    return (e1000_mmio_readl(opaque, addr & ~3ull) >> ((addr & 3) * 8)) & 0xFF;
}

void e1000_mmio_writel(void *opaque, uint64_t addr, uint32_t val)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    uint32_t index = reg_index(s, addr);
    if (index < NREGS && regs.write[index])
        regs.write[index](s, int(index), val);
}

// A narrow write changes only its own bytes: the others keep the stored
// value, except in the cause and mask registers, whose bits act when written
// as ones.
void write_part(void *opaque, uint64_t addr, uint32_t val, uint32_t mask)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    uint32_t index = reg_index(s, addr);
    uint32_t shift = uint32_t(addr & 3) * 8;
    uint32_t keep = 0;
    // The EEPROM lines are kept in their own state and not in mac_reg, so the old value comes from
    // there.
    if (index == EECD)
        keep = s->eecd_state.old_eecd;
    else if (index < NREGS && index != ICR && index != ICS && index != IMS && index != IMC)
        keep = s->mac_reg[index];
    keep &= ~(mask << shift);
    // Goes through the full write path, so the register's handler runs as for a 32-bit write. A
    // byte 0x12 at offset 1 replaces bits 8 to 15 only.
    e1000_mmio_writel(opaque, addr & ~3ull, keep | (val & mask) << shift);
}

void e1000_mmio_writew(void *opaque, uint64_t addr, uint32_t val)
{
    write_part(opaque, addr, val, 0xFFFF);
}
void e1000_mmio_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    write_part(opaque, addr, val, 0xFF);
}

// Ordered by access size: byte, word, then 32 bits.
CPUReadMemoryFunc *e1000_mmio_read[3] = {e1000_mmio_readb, e1000_mmio_readw, e1000_mmio_readl};
CPUWriteMemoryFunc *e1000_mmio_write[3] = {e1000_mmio_writeb, e1000_mmio_writew, e1000_mmio_writel};

void e1000_mmio_map(PCIDevice *d, int, uint32_t addr, uint32_t, int)
{
    // The cast relies on the PCI device being the first member of E1000State.
    E1000State *s = reinterpret_cast<E1000State *>(d);
    // reg_index subtracts this base, so it must follow each move of the region by the guest.
    s->mmio_base = addr;
    cpu_register_physical_memory(addr, 0x20000, uint32_t(s->mmio_index));
}

// The I/O region can be seen and placed by the guest, but no ports are attached to it.
void ioport_map(PCIDevice *, int, uint32_t, uint32_t, int) {}

// The order here is the order in the saved state, and saving and loading both walk this list, so
// changing it makes existing saved states unreadable.
const int mac_regtosave[] = {CTRL,   EECD, EERD,   GPRC, GPTC, ICR,   ICS,   IMC,    IMS,
                             LEDCTL, MANC, MDIC,   MPC,  PBA,  RCTL,  RDBAH, RDBAL,  RDH,
                             RDLEN,  RDT,  STATUS, SWSM, TCTL, TDBAH, TDBAL, TDH,    TDLEN,
                             TDT,    TORH, TORL,   TOTH, TOTL, TPR,   TPT,   TXDCTL, WUFC};

// Writes the fields in the order and widths that nic_load reads back; the stream has no field
// tags, so the two must change together.
void nic_save(GORFFile *f, void *opaque)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    e1000_tx &t = s->tx;
    pci_device_save(&s->dev, f);
    for (uint32_t v :
         {s->instance, s->mmio_base, s->rxbuf_size, s->rxbuf_min_shift, s->eecd_state.val_in})
        gorf_put_be32(f, v);
    for (uint16_t v : {s->eecd_state.bitnum_in, s->eecd_state.bitnum_out, s->eecd_state.reading})
        gorf_put_be16(f, v);
    gorf_put_be32(f, s->eecd_state.old_eecd);
    gorf_put_byte(f, t.ipcss);
    gorf_put_byte(f, t.ipcso);
    gorf_put_be16(f, t.ipcse);
    gorf_put_byte(f, t.tucss);
    gorf_put_byte(f, t.tucso);
    gorf_put_be16(f, t.tucse);
    gorf_put_be32(f, t.paylen);
    gorf_put_byte(f, t.hdr_len);
    for (uint32_t v : {uint32_t(t.mss), t.size, uint32_t(t.tso_frames)})
        gorf_put_be16(f, v);
    for (uint8_t v : {t.sum_needed, t.ip, t.tcp})
        gorf_put_byte(f, v);
    gorf_put_buffer(f, t.header, sizeof t.header);
    gorf_put_buffer(f, t.data, sizeof t.data);
    for (uint16_t v : s->eeprom_data)
        gorf_put_be16(f, v);
    for (uint16_t v : s->phy_reg)
        gorf_put_be16(f, v);
    for (int r : mac_regtosave)
        gorf_put_be32(f, s->mac_reg[r]);
    for (int i = 0; i < 32; ++i)
        gorf_put_be32(f, s->mac_reg[RA + i]);
    for (int i = 0; i < 128; ++i)
        gorf_put_be32(f, s->mac_reg[MTA + i]);
}

int nic_load(GORFFile *f, void *opaque, int)
{
    E1000State *s = static_cast<E1000State *>(opaque);
    e1000_tx &t = s->tx;
    int ret = pci_device_load(&s->dev, f);
    // A failure in the PCI part returns before any of the adapter's own fields are overwritten.
    if (ret < 0)
        return ret;
    for (uint32_t *v :
         {&s->instance, &s->mmio_base, &s->rxbuf_size, &s->rxbuf_min_shift, &s->eecd_state.val_in})
        *v = gorf_get_be32(f);
    for (uint16_t *v :
         {&s->eecd_state.bitnum_in, &s->eecd_state.bitnum_out, &s->eecd_state.reading})
        *v = uint16_t(gorf_get_be16(f));
    s->eecd_state.old_eecd = gorf_get_be32(f);
    t.ipcss = uint8_t(gorf_get_byte(f));
    t.ipcso = uint8_t(gorf_get_byte(f));
    t.ipcse = uint16_t(gorf_get_be16(f));
    t.tucss = uint8_t(gorf_get_byte(f));
    t.tucso = uint8_t(gorf_get_byte(f));
    t.tucse = uint16_t(gorf_get_be16(f));
    t.paylen = gorf_get_be32(f);
    t.hdr_len = uint8_t(gorf_get_byte(f));
    t.mss = uint16_t(gorf_get_be16(f));
    t.size = gorf_get_be16(f) & 0xFFFF;
    t.tso_frames = uint16_t(gorf_get_be16(f));
    for (uint8_t *v : {&t.sum_needed, &t.ip, &t.tcp})
        *v = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, t.header, sizeof t.header);
    gorf_get_buffer(f, t.data, sizeof t.data);
    for (uint16_t &v : s->eeprom_data)
        v = uint16_t(gorf_get_be16(f));
    for (uint16_t &v : s->phy_reg)
        v = uint16_t(gorf_get_be16(f));
    for (int r : mac_regtosave)
        s->mac_reg[r] = gorf_get_be32(f);
    for (int i = 0; i < 32; ++i)
        s->mac_reg[RA + i] = gorf_get_be32(f);
    for (int i = 0; i < 128; ++i)
        s->mac_reg[MTA + i] = gorf_get_be32(f);
    // A receive size from a file is one RCTL can give.
    set_rx_control(s, RCTL, s->mac_reg[RCTL]);
    return 0;
}

// Common content for all adapters; init_registers replaces words 0 to 2 with the MAC address and
// word 63 with the checksum.
const uint16_t e1000_eeprom_template[64] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xFFFF, 0x0000, 0x0000, 0x0000, 0x3000, 0x1000, 0x6403,
    0x100E, 0x8086, 0x100E, 0x8086, 0x3040, 0x0008, 0x2000, 0x7E14, 0x0048, 0x1000, 0x00D8,
    0x0000, 0x2700, 0x6CC9, 0x3150, 0x0722, 0x040B, 0x0984, 0x0000, 0xC000, 0x0706, 0x1008,
    0x0000, 0x0F04, 0x7FFF, 0x4D01, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0100, 0x4000, 0x121C, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0000,
};

// Start values by PHY register number, the same indexing as phy_regcap; numbers not listed start
// at 0.
const uint16_t phy_reg_init[0x20] = {0x1140, 0x796D, 0x0141, 0x0C20, 0x0DE1, 0x01E0, 0,
                                     0,      0,      0x0E00, 0x3C00, 0,      0,      0,
                                     0,      0,      0x0360, 0xAC00, 0,      0,      0x0D60};

void fill_config(uint8_t *c)
{
    memset(c, 0, 256);
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x100E);
    pci_set_word(c + PCI_COMMAND, 0x0407);
    pci_set_word(c + PCI_STATUS, 0x0010);
    c[PCI_REVISION] = 0x03;
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    c[0x0C] = 0x10;  // cache line size
    c[PCI_INTERRUPT_PIN] = 1;
}

// Reads the MAC address through s->nd, so that pointer must be set before the call.
void init_registers(E1000State *s)
{
    memcpy(s->eeprom_data, e1000_eeprom_template, sizeof s->eeprom_data);
    const uint8_t *m = s->nd->macaddr;
    uint16_t sum = 0;
    // Each word holds two address bytes, the earlier one low: 52 54 becomes 0x5452.
    for (int i = 0; i < 3; ++i)
        s->eeprom_data[i] = uint16_t(m[2 * i] | m[2 * i + 1] << 8);
    for (int i = 0; i < 63; ++i)
        sum = uint16_t(sum + s->eeprom_data[i]);
    // Chosen so that all 64 words add up to 0xBABA modulo 65536, the sum e1000 drivers check. It
    // has to come after the MAC words are in place.
    s->eeprom_data[63] = uint16_t(0xBABA - sum);
    memcpy(s->phy_reg, phy_reg_init, sizeof s->phy_reg);
    // Zeroed control registers leave both receiver and transmitter off until the guest's driver
    // enables them.
    memset(s->mac_reg, 0, sizeof s->mac_reg);
    s->mac_reg[CTRL] = 0x00140240;
    s->mac_reg[STATUS] = 0x80080783;
    s->mac_reg[LEDCTL] = 0x00000602;
    s->mac_reg[PBA] = 0x00100030;
    s->mac_reg[MANC] = 0x00222300;
    s->rxbuf_min_shift = 1;
    memset(&s->tx, 0, sizeof s->tx);
}

}  // namespace

void pci_e1000_init(PCIBus *bus, NICInfo *nd, int devfn)
{
    static uint32_t instances;
    E1000State *s = reinterpret_cast<E1000State *>(
        pci_register_device(bus, "e1000", sizeof(E1000State), devfn, nullptr, nullptr));
    if (!s) {
        fprintf(stderr, "gorf: no free PCI slot for the e1000 adapter\n");
        return;
    }
    fill_config(s->dev.config);
    // The handler index is needed by e1000_mmio_map, so it is obtained before the memory region is
    // registered.
    s->mmio_index = cpu_register_io_memory(0, e1000_mmio_read, e1000_mmio_write, s);
    pci_register_io_region(&s->dev, 0, 0x20000, PCI_ADDRESS_SPACE_MEM, e1000_mmio_map);
    pci_register_io_region(&s->dev, 1, 64, PCI_ADDRESS_SPACE_IO, ioport_map);
    // Numbers the adapters in order of creation, which keeps their saved states apart under the
    // same name.
    s->instance = instances++;
    s->nd = nd;
    init_registers(s);
    // An adapter without a network still appears to the guest; xmit_seg checks for the client
    // before it sends.
    if (nd->vlan)
        s->vc = gorf_new_vlan_client(nd->vlan, e1000_receive, e1000_can_receive, s);
    if (s->vc) {
        const uint8_t *m = nd->macaddr;
        snprintf(s->vc->info_str, sizeof s->vc->info_str,
                 "%s macaddr=%02x:%02x:%02x:%02x:%02x:%02x", "e1000", m[0], m[1], m[2], m[3], m[4],
                 m[5]);
    }
    register_savevm("e1000", int(s->instance), 1, nic_save, nic_load, s);
}
