/*
 * Emulates a DP8390-style Ethernet card whose state is a register set plus card memory in
 * NE2000State. Guest port accesses go to the register page that the top two bits of `cmd` select,
 * or to a data port that walks card memory with `rsar` and `rcnt`. A received frame passes the
 * ring check, the address filter and the size limit before ne2000_store puts it at `curpag`. A
 * transmit runs to its end inside the command write that starts it. Both record their result in
 * `isr`, from which ne2000_update_irq derives the interrupt line.
 */
#include "dm/hw/net/ne2000.h"

#include "dm/cutils.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/ioport.h"
#include "dm/net.h"
#include "dm/savevm.h"
#include "dm/settings.h"

#include <stdio.h>
#include <string.h>

namespace {

// The remote read and write bits matter here just for ending a transfer of zero bytes; the data
// port itself goes by `rcnt` and does not look at them.
enum : uint8_t {
    E8390_STOP = 0x01,
    E8390_START = 0x02,
    E8390_TRANS = 0x04,
    E8390_RREAD = 0x08,
    E8390_RWRITE = 0x10,
};

enum : uint8_t {
    ENISR_RX = 0x01,
    ENISR_TX = 0x02,
    ENISR_TX_ERR = 0x08,
    ENISR_RDC = 0x40,
    ENISR_RESET = 0x80,
};

enum : uint8_t { ENTSR_PTX = 0x01, ENTSR_ABT = 0x08 };
enum : uint8_t { ENRSR_RXOK = 0x01, ENRSR_PHY = 0x20 };
enum : uint8_t { RXCR_BROADCAST = 0x04, RXCR_MULTICAST = 0x08, RXCR_PROMISC = 0x10 };

// The ring must hold a whole frame with its header; a larger frame than
// this is never stored.
constexpr int MAX_ETH_FRAME_SIZE = 1518;

// Computes the line level afresh from `isr` and `imr`, so it has to run after a change to either
// that should reach the guest. The 0x7F keeps the reset flag, bit 7, from raising the line even
// when the guest unmasks it.
void ne2000_update_irq(NE2000State *s)
{
    int isr = s->isr & s->imr & 0x7F;
    gorf_set_irq(s->irq, isr ? 1 : 0);
}

// Rebuilds the PROM from `macaddr` and raises the reset flag. The ring registers, the command
// register and packet memory keep their values.
void ne2000_reset(NE2000State *s)
{
    s->isr = ENISR_RESET;
    memcpy(s->mem, s->macaddr, 6);
    s->mem[14] = 0x57;
    s->mem[15] = 0x57;
    // The PROM is read a word per byte: byte i sits at 2i and 2i + 1.
    for (int i = 15; i >= 0; i--) {
        // The bytes are doubled in place, so the loop runs downwards: going up, i = 0 would
        // overwrite byte 1 before it had been read.
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

// Bytes from the write position up to the boundary, going round the ring. With the ring at 0x4600
// to 0x8000, curpag 0x47 and boundary 0x46, that is 0x3A00 - 0x100 = 0x3900. When the two pages
// are equal, the whole ring counts as free.
int ne2000_free_space(const NE2000State *s)
{
    int index = s->curpag << 8;
    int boundary = s->boundary << 8;
    if (index < boundary)
        return boundary - index;
    return int(s->stop - s->start) - (index - boundary);
}

// Asks for room for the largest frame whatever the size of the next one, so ne2000_store need not
// check for overrun. With ring bounds on page limits, as the registers set them, 1518 free bytes
// mean at least six pages, which is what the largest frame takes.
int ne2000_buffer_full(const NE2000State *s)
{
    return ne2000_free_space(s) < MAX_ETH_FRAME_SIZE;
}

int ne2000_can_receive(void *opaque)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    // A stopped card says yes, and ne2000_receive then discards the frame.
    if (s->cmd & E8390_STOP)
        return 1;
    return !ne2000_buffer_full(s);
}

// Guards the memory writes in ne2000_store. `start`, `stop` and `curpag` are checked once after a
// change, as ne2000_store keeps `curpag` inside a valid ring. `boundary` is checked on every call
// because writing it does not set `tainted`.
bool ring_is_valid(NE2000State *s)
{
    if (s->tainted) {
        uint32_t index = uint32_t(s->curpag) << 8;
        if (!(s->start < s->stop && s->stop <= NE2000_MEM_SIZE && s->start <= index &&
              index < s->stop))
            return false;
        // Reached only when the check passes; with bad pointers the flag stays set and the next
        // frame is tested again.
        s->tainted = 0;
    }
    uint32_t boundary = uint32_t(s->boundary) << 8;
    return s->start <= boundary && boundary < s->stop;
}

// Needs at least 6 bytes in `buf`, which ne2000_receive makes sure of.
bool frame_accepted(const NE2000State *s, const uint8_t *buf)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (s->rxcr & RXCR_PROMISC)
        return true;
    // Broadcast is tested before multicast because its first byte also has the group bit set and
    // would otherwise go through the hash.
    if (!memcmp(buf, broadcast, 6))
        return s->rxcr & RXCR_BROADCAST;
    if (buf[0] & 0x01) {
        if (!(s->rxcr & RXCR_MULTICAST))
            return false;
        int idx = compute_mcast_idx(buf);
        // The index splits into a byte and a bit: 31 selects bit 7 of mult[3].
        return s->mult[idx >> 3] & (1 << (idx & 7));
    }
    // The station address as the PROM holds it, not the PAR registers.
    const uint8_t *m = s->mem;
    // ne2000_reset stores the address bytes doubled, hence the even offsets.
    return buf[0] == m[0] && buf[1] == m[2] && buf[2] == m[4] && buf[3] == m[6] &&
           buf[4] == m[8] && buf[5] == m[10];
}

// The frame goes behind its header into the ring, wrapping at its end.
void ne2000_store(NE2000State *s, const uint8_t *buf, int size)
{
    uint32_t index = uint32_t(s->curpag) << 8;
    int total_len = size + 4;
    // Frame and header are rounded up to whole pages: 60 bytes take (60 + 4 + 255) & ~0xFF = 256,
    // and 600 bytes take 768.
    uint32_t next = index + ((uint32_t(size) + 4 + 255) & ~0xFFu);
    if (next >= s->stop)
        next -= s->stop - s->start;
    // Bit 0 of the first address byte marks a group address, so broadcasts get the flag as well as
    // multicasts.
    s->rsr = (buf[0] & 0x01) ? ENRSR_RXOK | ENRSR_PHY : ENRSR_RXOK;
    uint8_t *p = s->mem + index;
    // The guest finds four header bytes before the frame: status, page of the next frame, then the
    // length, low byte first and with the header counted in.
    p[0] = s->rsr;
    p[1] = uint8_t(next >> 8);
    p[2] = uint8_t(total_len);
    p[3] = uint8_t(total_len >> 8);
    index += 4;
    while (size > 0) {
        // A frame that reaches the ring's end is copied in two parts. From index 0x7F04 with stop
        // at 0x8000, 252 bytes go first and the rest continues at `start`.
        int avail = int(s->stop - index);
        int len = size < avail ? size : avail;
        memcpy(s->mem + index, buf, size_t(len));
        buf += len;
        index += uint32_t(len);
        if (index == s->stop)
            index = s->start;
        size -= len;
    }
    // Moves on once the frame is in place. `boundary` is left alone: the guest advances it to give
    // pages back.
    s->curpag = uint8_t(next >> 8);
    s->isr |= ENISR_RX;
    ne2000_update_irq(s);
}

void ne2000_receive(void *opaque, const uint8_t *buf, int size)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    // The length is checked first because the filter reads six bytes. The ring must be valid
    // before its free space means anything.
    if (size < 6 || !ring_is_valid(s) || (s->cmd & E8390_STOP) || ne2000_buffer_full(s))
        return;
    if (!frame_accepted(s, buf))
        return;
    // Counted, as the chip counts the frames it had no room for.
    if (size > MAX_ETH_FRAME_SIZE - 4) {
        // Stops at 255 instead of wrapping to 0. Frames that the checks above turned away are not
        // counted.
        if (s->missed < 0xFF)
            s->missed++;
        return;
    }
    uint8_t padded[ETH_MIN_FRAME];
    // May point `buf` at the local array and raise `size` to the minimum, so the array has to live
    // until ne2000_store has copied it.
    buf = eth_pad_frame(buf, &size, padded);
    ne2000_store(s, buf, size);
}

void ne2000_transmit(NE2000State *s)
{
    uint32_t index = uint32_t(s->tpsr) << 8;
    // Start pages past card memory fold back by 32 KB: 0xC000 becomes 0x4000. One subtraction is
    // enough, since the highest page, 0xFF00, becomes 0x7F00.
    if (index >= NE2000_PMEM_END)
        index -= NE2000_PMEM_SIZE;
    // A buffer past card memory, or longer than a frame, is refused and
    // reported as failed.
    if (index + s->tcnt <= NE2000_PMEM_END && s->tcnt <= ETH_MAX_FRAME) {
        // With no network client the frame goes nowhere but still counts as sent.
        if (s->vc)
            gorf_send_packet(s->vc, s->mem + index, s->tcnt);
        s->tsr = ENTSR_PTX;
        s->isr |= ENISR_TX;
    } else {
        s->tsr = ENTSR_ABT;
        s->isr |= ENISR_TX_ERR;
    }
    // Cleared on success and on failure alike, so a guest that polls this bit sees the transmit
    // end.
    s->cmd &= uint8_t(~E8390_TRANS);
    ne2000_update_irq(s);
}

void ne2000_command_write(NE2000State *s, uint8_t val)
{
    s->cmd = val;
    // Stop wins over the other bits: a value with both stop and transmit set sends nothing.
    if (val & E8390_STOP)
        return;
    s->isr &= uint8_t(~ENISR_RESET);
    // A transfer of zero bytes ends here, because the data port ignores writes while `rcnt` is 0
    // and would never report the end.
    if ((val & (E8390_RREAD | E8390_RWRITE)) && s->rcnt == 0) {
        s->isr |= ENISR_RDC;
        ne2000_update_irq(s);
    }
    if (val & E8390_TRANS)
        ne2000_transmit(s);
}

// Offsets without a case are ignored. The 16-bit registers are written one half at a time, and
// each half keeps the other.
void ne2000_page0_write(NE2000State *s, uint32_t offset, uint8_t val)
{
    switch (offset) {
    case 1:
        // Ring bounds arrive as page numbers and are kept as byte offsets: 0x46 becomes 0x4600.
        // Setting `tainted` makes the next frame check them.
        s->start = uint32_t(val) << 8;
        s->tainted = 1;
        break;
    case 2:
        s->stop = uint32_t(val) << 8;
        s->tainted = 1;
        break;
    case 3:
        s->boundary = val;
        break;
    case 4:
        s->tpsr = val;
        break;
    case 5:
        s->tcnt = uint16_t((s->tcnt & 0xFF00) | val);
        break;
    case 6:
        s->tcnt = uint16_t((s->tcnt & 0x00FF) | (val << 8));
        break;
    case 7:
        // Writing a 1 clears that flag. The reset flag is masked out here; it goes when a command
        // without the stop bit is written.
        s->isr &= uint8_t(~(val & 0x7F));
        ne2000_update_irq(s);
        break;
    case 8:
        s->rsar = (s->rsar & 0xFF00) | val;
        break;
    case 9:
        s->rsar = (s->rsar & 0x00FF) | uint32_t(val) << 8;
        break;
    case 10:
        s->rcnt = uint16_t((s->rcnt & 0xFF00) | val);
        break;
    case 11:
        s->rcnt = uint16_t((s->rcnt & 0x00FF) | (val << 8));
        break;
    case 12:
        s->rxcr = val;
        break;
    case 14:
        s->dcfg = val;
        break;
    case 15:
        s->imr = val;
        ne2000_update_irq(s);
        break;
    }
}

// ne2000_ioport_write handles offset 0 itself, so 1 to 15 arrive here and `mult` is indexed from 0
// to 7.
void ne2000_page1_write(NE2000State *s, uint32_t offset, uint8_t val)
{
    if (offset >= 1 && offset <= 6) {
        s->phys[offset - 1] = val;
    } else if (offset == 7) {
        s->curpag = val;
        s->tainted = 1;
    } else if (offset >= 8) {
        s->mult[offset - 8] = val;
    }
}

// Offset 0 reaches the command register from any page, so the guest can always switch pages.
// Writes to other offsets on pages 2 and 3 are dropped.
void ne2000_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    uint32_t offset = addr & 0x0F;
    int page = s->cmd >> 6;
    if (offset == 0)
        ne2000_command_write(s, uint8_t(val));
    else if (page == 0)
        ne2000_page0_write(s, offset, uint8_t(val));
    else if (page == 1)
        ne2000_page1_write(s, offset, uint8_t(val));
}

// Several offsets read a different register from the one they write: offset 4 sets the transmit
// page but returns the transmit status.
uint32_t ne2000_page0_read(NE2000State *s, uint32_t offset)
{
    switch (offset) {
    case 3:
        return s->boundary;
    case 4:
        return s->tsr;
    case 7:
        return s->isr;
    case 8:
        return s->rsar & 0xFF;
    case 9:
        return (s->rsar >> 8) & 0xFF;
    case 10:
        return 0x50;  // RTL8029 identification
    case 11:
        return 0x43;
    case 12:
        return s->rsr;
    case 15: {
        uint32_t missed = s->missed;  // the tally clears when read
        s->missed = 0;
        return missed;
    }
    default:
        return 0;
    }
}

uint32_t ne2000_ioport_read(void *opaque, uint32_t addr)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    uint32_t offset = addr & 0x0F;
    int page = s->cmd >> 6;
    if (offset == 0)
        return s->cmd;
    switch (page) {
    case 0:
        return ne2000_page0_read(s, offset);
    case 1:
        if (offset <= 6)
            return s->phys[offset - 1];
        if (offset == 7)
            return s->curpag;
        return s->mult[offset - 8];
    case 2:
        if (offset == 1)
            return s->start >> 8;
        if (offset == 2)
            return s->stop >> 8;
        return 0;
    default:
        return (offset == 5 || offset == 6) ? 0x40 : 0;
    }
}

// Card memory that the data port reaches: the PROM and the packet memory.
bool backed(uint32_t addr, int size)
{
    if (addr < 32)
        return true;
    // The access size is taken from the limit instead of being added to the address, so a large
    // address cannot wrap round and pass.
    return addr >= NE2000_PMEM_START && addr <= NE2000_MEM_SIZE - uint32_t(size);
}

uint32_t mem_read(NE2000State *s, uint32_t addr, int size)
{
    // Ones at the access width: 0xFF or 0xFFFF. Four bytes are a case of their own because
    // shifting a 32-bit value by 32 is undefined.
    if (!backed(addr, size))
        return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    const uint8_t *p = s->mem + addr;
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void mem_write(NE2000State *s, uint32_t addr, uint32_t val, int size)
{
    if (!backed(addr, size))
        return;
    for (int i = 0; i < size; ++i)
        s->mem[addr + uint32_t(i)] = uint8_t(val >> (8 * i));
}

// One remote-DMA step: the pointer wraps from the ring's end to its start.
void dma_update(NE2000State *s, int len)
{
    s->rsar += uint32_t(len);
    // Only an exact hit wraps: a word at 0x7FFE with stop at 0x8000 goes on at `start`, while
    // transfers elsewhere in card memory run straight on.
    if (s->rsar == s->stop)
        s->rsar = s->start;
    // An access wider than what is left ends the transfer at 0; subtracting would wrap the 16-bit
    // count.
    if (s->rcnt <= len) {
        s->rcnt = 0;
        s->isr |= ENISR_RDC;
        ne2000_update_irq(s);
    } else {
        s->rcnt = uint16_t(s->rcnt - len);
    }
}

// The transfer width follows DCR bit 0, whatever the access width.
int transfer_size(const NE2000State *s)
{
    return (s->dcfg & 0x01) ? 2 : 1;
}

uint32_t transfer_address(const NE2000State *s, int size)
{
    // Word transfers ignore the low address bit, though `rsar` itself keeps it and advances by
    // two.
    return size == 1 ? s->rsar : s->rsar & ~1u;
}

void ne2000_asic_ioport_write(void *opaque, uint32_t, uint32_t val)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    if (s->rcnt == 0)
        return;
    int size = transfer_size(s);
    // Memory is accessed before the pointer moves, as dma_update changes the `rsar` that the
    // address comes from.
    mem_write(s, transfer_address(s, size), val, size);
    dma_update(s, size);
}

// Unlike the write, this does not look at `rcnt` first: a read after the count has run out still
// advances the pointer.
uint32_t ne2000_asic_ioport_read(void *opaque, uint32_t)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    int size = transfer_size(s);
    uint32_t ret = mem_read(s, transfer_address(s, size), size);
    dma_update(s, size);
    return ret;
}

void ne2000_asic_ioport_writel(void *opaque, uint32_t, uint32_t val)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    if (s->rcnt == 0)
        return;
    // The 32-bit port moves four bytes whatever width `dcfg` asks for.
    mem_write(s, s->rsar & ~1u, val, 4);
    dma_update(s, 4);
}

uint32_t ne2000_asic_ioport_readl(void *opaque, uint32_t)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    uint32_t ret = mem_read(s, s->rsar & ~1u, 4);
    dma_update(s, 4);
    return ret;
}

// Writes do nothing; it is the read of this port that resets the card.
void ne2000_reset_ioport_write(void *, uint32_t, uint32_t) {}

uint32_t ne2000_reset_ioport_read(void *opaque, uint32_t)
{
    ne2000_reset(static_cast<NE2000State *>(opaque));
    return 0;
}

// The order and widths are the file format and must match ne2000_load. `missed` and `macaddr` are
// not saved.
void ne2000_save(GORFFile *f, void *opaque)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    if (s->pci_dev)
        pci_device_save(s->pci_dev, f);
    gorf_put_byte(f, s->rxcr);
    gorf_put_byte(f, s->cmd);
    gorf_put_be32(f, s->start);
    gorf_put_be32(f, s->stop);
    gorf_put_byte(f, s->boundary);
    gorf_put_byte(f, s->tsr);
    gorf_put_byte(f, s->tpsr);
    gorf_put_be16(f, s->tcnt);
    gorf_put_be16(f, s->rcnt);
    gorf_put_be32(f, s->rsar);
    gorf_put_byte(f, s->rsr);
    gorf_put_byte(f, s->isr);
    gorf_put_byte(f, s->dcfg);
    gorf_put_byte(f, s->imr);
    gorf_put_buffer(f, s->phys, 6);
    gorf_put_byte(f, s->curpag);
    gorf_put_buffer(f, s->mult, 8);
    // A placeholder that ne2000_load reads and throws away; dropping it would shift the card
    // memory after it.
    gorf_put_be32(f, 0);
    gorf_put_buffer(f, s->mem, NE2000_MEM_SIZE);
}

// Takes older versions too: PCI state is present from version 3 and `rxcr` from version 2, with
// broadcast and multicast accepted before that. A version above 3 is refused before any state
// changes.
int ne2000_load(GORFFile *f, void *opaque, int version_id)
{
    NE2000State *s = static_cast<NE2000State *>(opaque);
    if (version_id > 3)
        return -22;
    if (s->pci_dev && version_id >= 3) {
        int ret = pci_device_load(s->pci_dev, f);
        if (ret < 0)
            return ret;
    }
    s->rxcr = version_id >= 2 ? uint8_t(gorf_get_byte(f)) : RXCR_BROADCAST | RXCR_MULTICAST;
    s->cmd = uint8_t(gorf_get_byte(f));
    s->start = gorf_get_be32(f);
    s->stop = gorf_get_be32(f);
    s->boundary = uint8_t(gorf_get_byte(f));
    s->tsr = uint8_t(gorf_get_byte(f));
    s->tpsr = uint8_t(gorf_get_byte(f));
    s->tcnt = uint16_t(gorf_get_be16(f));
    s->rcnt = uint16_t(gorf_get_be16(f));
    s->rsar = gorf_get_be32(f);
    s->rsr = uint8_t(gorf_get_byte(f));
    s->isr = uint8_t(gorf_get_byte(f));
    s->dcfg = uint8_t(gorf_get_byte(f));
    s->imr = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->phys, 6);
    s->curpag = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->mult, 8);
    gorf_get_be32(f);
    gorf_get_buffer(f, s->mem, NE2000_MEM_SIZE);
    // Ring pointers from a file are checked like the guest's own.
    s->tainted = 1;
    return 0;
}

// Claims 32 ports: 16 registers, the data port at 0x10 in byte and word widths, and the reset port
// at 0x1F. The PCI function adds 32-bit data access.
void ne2000_register_ports(NE2000State *s, int base, bool pci)
{
    register_ioport_write(base, 16, 1, ne2000_ioport_write, s);
    register_ioport_read(base, 16, 1, ne2000_ioport_read, s);
    register_ioport_write(base + 0x10, 1, 1, ne2000_asic_ioport_write, s);
    register_ioport_read(base + 0x10, 1, 1, ne2000_asic_ioport_read, s);
    register_ioport_write(base + 0x10, 2, 2, ne2000_asic_ioport_write, s);
    register_ioport_read(base + 0x10, 2, 2, ne2000_asic_ioport_read, s);
    if (pci) {
        register_ioport_write(base + 0x10, 4, 4, ne2000_asic_ioport_writel, s);
        register_ioport_read(base + 0x10, 4, 4, ne2000_asic_ioport_readl, s);
    }
    register_ioport_write(base + 0x1F, 1, 1, ne2000_reset_ioport_write, s);
    register_ioport_read(base + 0x1F, 1, 1, ne2000_reset_ioport_read, s);
}

void ne2000_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    // The cast holds because `dev` is the first member of PCINE2000State.
    PCINE2000State *d = reinterpret_cast<PCINE2000State *>(pci_dev);
    ne2000_register_ports(&d->ne2000, int(addr), true);
}

void ne2000_join_vlan(NE2000State *s, NICInfo *nd, const char *kind)
{
    // The address must be in place before the reset, which builds the PROM from it.
    memcpy(s->macaddr, nd->macaddr, 6);
    ne2000_reset(s);
    if (!nd->vlan)
        return;
    s->vc = gorf_new_vlan_client(nd->vlan, ne2000_receive, ne2000_can_receive, s);
    if (!s->vc)
        return;
    const uint8_t *m = s->macaddr;
    snprintf(s->vc->info_str, sizeof s->vc->info_str,
             "%s macaddr=%02x:%02x:%02x:%02x:%02x:%02x", kind, m[0], m[1], m[2], m[3], m[4],
             m[5]);
}

}  // namespace

void isa_ne2000_init(int base, gorf_irq irq, NICInfo *nd)
{
    NE2000State *s = static_cast<NE2000State *>(gorf_mallocz(sizeof *s));
    if (!s)
        return;
    ne2000_register_ports(s, base, false);
    s->irq = irq;
    ne2000_join_vlan(s, nd, "ne2000");
    // The port base is the section's instance number, which keeps several ISA cards apart. Version
    // 2 is the layout without PCI state.
    register_savevm("ne2000", base, 2, ne2000_save, ne2000_load, s);
}

void pci_ne2000_init(PCIBus *bus, NICInfo *nd, int devfn)
{
    // The PCI device and the adapter share one block, so the size passed covers both.
    PCINE2000State *d = reinterpret_cast<PCINE2000State *>(
        pci_register_device(bus, "NE2000", sizeof(PCINE2000State), devfn, nullptr, nullptr));
    if (!d) {
        fprintf(stderr, "gorf: no free PCI slot for the NE2000 adapter\n");
        return;
    }
    uint8_t *c = d->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x10EC);
    pci_set_word(c + PCI_DEVICE_ID, 0x8029);
    // Class 02, subclass 00 is an Ethernet controller in PCI terms.
    c[PCI_CLASS_DEVICE] = 0x00;
    c[PCI_CLASS_DEVICE + 1] = 0x02;
    c[PCI_HEADER_TYPE] = 0x00;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0001);
    c[PCI_INTERRUPT_PIN] = 1;
    // No ports are claimed yet: ne2000_map registers them at the address it is called with.
    pci_register_io_region(&d->dev, 0, 0x100, PCI_ADDRESS_SPACE_IO, ne2000_map);
    NE2000State *s = &d->ne2000;
    s->irq = d->dev.irq[0];
    // Set before the section is registered, since save and load use this pointer to decide whether
    // PCI state comes first.
    s->pci_dev = &d->dev;
    ne2000_join_vlan(s, nd, "ne2000 pci");
    register_savevm("ne2000", 0, 3, ne2000_save, ne2000_load, s);
}
