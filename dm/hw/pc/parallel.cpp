/*
 * Emulates the PC parallel port, either as a software printer or by forwarding register accesses
 * to a host port. parallel_init chooses by asking the channel for the port status: if that
 * succeeds the forwarding handlers are registered, otherwise the software ones. In software a data
 * write only latches a byte, a rising strobe in the control register sends it, and status reads
 * then step the printer's acknowledge cycle. The forwarding side keeps copies of data and control,
 * skips repeated values, and adds EPP transfers of one, two or four bytes. The memory-mapped
 * variant uses the software registers only. Every handler that needs state gets the same
 * ParallelState through its opaque pointer.
 */
#include "dm/hw/pc/parallel.h"

#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"

namespace {

// Offsets from the port base. The two EPP registers are handled only in pass-through; the software
// port reads them as 0xFF and ignores writes.
enum { PARA_REG_DATA = 0, PARA_REG_STS = 1, PARA_REG_CTR = 2, PARA_REG_EPP_ADDR = 3,
       PARA_REG_EPP_DATA = 4 };

// Set means ready: a strobe clears this bit, and the end of the acknowledge cycle sets it again.
constexpr uint8_t PARA_STS_BUSY = 0x80;
constexpr uint8_t PARA_STS_ACK = 0x40;
constexpr uint8_t PARA_STS_ONLINE = 0x10;
constexpr uint8_t PARA_STS_ERROR = 0x08;
// In pass-through this bit is filled from epp_timeout, not from the host's status byte.
constexpr uint8_t PARA_STS_TMOUT = 0x01;

constexpr uint8_t PARA_CTR_DIR = 0x20;
constexpr uint8_t PARA_CTR_INTEN = 0x10;
constexpr uint8_t PARA_CTR_SELECT = 0x08;
constexpr uint8_t PARA_CTR_INIT = 0x04;
constexpr uint8_t PARA_CTR_STROBE = 0x01;
// The four control output lines, 0x0F together. The EPP checks compare them along with the
// direction bit and leave INTEN out, so enabling the interrupt does not block EPP.
constexpr uint8_t PARA_CTR_SIGNAL = PARA_CTR_SELECT | PARA_CTR_INIT | 0x02 | PARA_CTR_STROBE;

// Drives the line to match irq_pending, even when the level is unchanged. Call it after
// irq_pending changes.
void parallel_update_irq(ParallelState *s)
{
    gorf_set_irq(s->irq, s->irq_pending ? 1 : 0);
}

void parallel_ioport_write_sw(void *opaque, uint32_t addr, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    switch (addr & 7) {
    case PARA_REG_DATA:
        // The byte is only latched here; it goes to the channel on the strobe.
        s->dataw = uint8_t(val);
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        // Bits 6 and 7 of the control register always read back as ones: writing 0x08 reads as
        // 0xC8.
        val |= 0xC0;
        if ((val & PARA_CTR_INIT) == 0) {
            // INIT low resets the printer. The status becomes 0xD8, without the timeout bit that
            // parallel_reset sets. A pending interrupt is left alone.
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR;
        } else if (val & PARA_CTR_SELECT) {
            if (val & PARA_CTR_STROBE) {
                s->status &= uint8_t(~PARA_STS_BUSY);
                // One byte per strobe edge.
                if ((s->control & PARA_CTR_STROBE) == 0 && s->chr)
                    gorf_chr_write(s->chr, &s->dataw, 1);
            } else if (s->control & PARA_CTR_INTEN) {
                // This tests the old control value, so the write that first sets INTEN raises
                // nothing; the next one with strobe low does.
                s->irq_pending = 1;
            }
        }
        parallel_update_irq(s);
        // Stored last, because the strobe edge and INTEN tests above need the previous value.
        s->control = uint8_t(val);
        break;
    }
}

uint32_t parallel_ioport_read_sw(void *opaque, uint32_t addr)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint32_t ret = 0xFF;
    switch (addr & 7) {
    case PARA_REG_DATA:
        // With the direction bit set the guest reads datar, which keeps its reset value of 0xFF in
        // software mode; otherwise it reads back its own last write.
        ret = (s->control & PARA_CTR_DIR) ? s->datar : s->dataw;
        break;
    case PARA_REG_STS:
        ret = s->status;
        // Reading the status acknowledges the interrupt; the line drops in the update below.
        s->irq_pending = 0;
        // ret is taken before the step, so a change shows on the next read. After a byte is
        // strobed from 0xD9, successive reads give 0x59, 0x19, then 0xD9, where BUSY is set again
        // and the cycle stops. Nothing moves while strobe is still high.
        if ((s->status & PARA_STS_BUSY) == 0 && (s->control & PARA_CTR_STROBE) == 0) {
            // The printer's acknowledge cycle moves on with each look.
            if (s->status & PARA_STS_ACK)
                s->status &= uint8_t(~PARA_STS_ACK);
            else
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
        }
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        ret = s->control;
        break;
    }
    return ret;
}

// Pass-through to a host port through the channel's control requests.
int request(ParallelState *s, int cmd, void *arg)
{
    // A nonzero result means failure. s->chr is not checked, because these handlers are registered
    // only after the channel has answered a request.
    return gorf_chr_ioctl(s->chr, cmd, arg);
}

void parallel_ioport_write_hw(void *opaque, uint32_t addr, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint8_t parm = uint8_t(val);
    s->last_read_offset = ~0u;
    switch (addr & 7) {
    case PARA_REG_DATA:
        if (s->dataw == val)
            break;
        request(s, CHR_IOCTL_PP_WRITE_DATA, &parm);
        s->dataw = uint8_t(val);
        break;
    case PARA_REG_STS:
        // The timeout flag is cleared by writing a one to its bit.
        if (val & PARA_STS_TMOUT)
            s->epp_timeout = 0;
        break;
    case PARA_REG_CTR:
        // The kept copy has bits 6 and 7 set, and so has the value compared with it. The host gets
        // parm, the guest's byte as written.
        val |= 0xC0;
        if (s->control == val)
            break;
        request(s, CHR_IOCTL_PP_WRITE_CONTROL, &parm);
        s->control = uint8_t(val);
        break;
    case PARA_REG_EPP_ADDR:
    case PARA_REG_EPP_DATA:
        // The masked control must be exactly 0x04: 0x04 and 0x14 pass, while 0x24 (read direction)
        // and 0x0C (SELECT on) drop the write.
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) != PARA_CTR_INIT)
            break;  // not EPP in the write direction
        {
            struct {
                void *buf;
                int count;
            } ioarg = {&parm, 1};
            int cmd = (addr & 7) == PARA_REG_EPP_ADDR ? CHR_IOCTL_PP_EPP_WRITE_ADDR
                                                      : CHR_IOCTL_PP_EPP_WRITE;
            // The guest sees the failure as bit 0 of its next status read, and it stays until
            // cleared there.
            if (request(s, cmd, &ioarg))
                s->epp_timeout = 1;
        }
        break;
    }
}

// Sends the low n bytes of a wide write as one EPP transfer, lowest byte first: 0x11223344 with n
// = 4 goes out as 44 33 22 11. The direction check is the same as for single bytes.
void epp_write_n(ParallelState *s, uint32_t val, int n)
{
    s->last_read_offset = ~0u;
    if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) != PARA_CTR_INIT)
        return;
    uint8_t bytes[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16), uint8_t(val >> 24)};
    struct {
        void *buf;
        int count;
    } ioarg = {bytes, n};
    if (request(s, CHR_IOCTL_PP_EPP_WRITE, &ioarg))
        s->epp_timeout = 1;
}

// The address is ignored, since the wide handlers are registered for the EPP data port alone.
void parallel_ioport_eppdata_write_hw2(void *opaque, uint32_t, uint32_t val)
{
    epp_write_n(static_cast<ParallelState *>(opaque), val, 2);
}

void parallel_ioport_eppdata_write_hw4(void *opaque, uint32_t, uint32_t val)
{
    epp_write_n(static_cast<ParallelState *>(opaque), val, 4);
}

uint32_t parallel_ioport_read_hw(void *opaque, uint32_t addr)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint8_t ret = 0xFF;
    addr &= 7;
    s->last_read_offset = addr;
    switch (addr) {
    case PARA_REG_DATA:
        // ret is set again on failure, in case the request had changed it.
        if (request(s, CHR_IOCTL_PP_READ_DATA, &ret))
            ret = 0xFF;
        s->datar = ret;
        break;
    case PARA_REG_STS:
        request(s, CHR_IOCTL_PP_READ_STATUS, &ret);
        // The host's own timeout bit is masked out, so the guest sees only timeouts recorded here.
        ret = uint8_t((ret & ~PARA_STS_TMOUT) | (s->epp_timeout ? PARA_STS_TMOUT : 0));
        s->status = ret;
        break;
    case PARA_REG_CTR:
        if (s->control) {
            // Answered from the kept copy without asking the host, so the guest reads back what it
            // last wrote.
            ret = s->control;
        } else {
            request(s, CHR_IOCTL_PP_READ_CONTROL, &ret);
            s->control = ret;
        }
        break;
    case PARA_REG_EPP_ADDR:
    case PARA_REG_EPP_DATA:
        // Reading needs the direction bit and INIT alone, 0x24 under the mask. In any other state
        // the guest gets 0xFF and no request is made.
        if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) != (PARA_CTR_DIR | PARA_CTR_INIT))
            break;  // not EPP in the read direction
        {
            struct {
                void *buf;
                int count;
            } ioarg = {&ret, 1};
            int cmd = addr == PARA_REG_EPP_ADDR ? CHR_IOCTL_PP_EPP_READ_ADDR
                                                : CHR_IOCTL_PP_EPP_READ;
            if (request(s, cmd, &ioarg)) {
                s->epp_timeout = 1;
                ret = 0xFF;
            }
        }
        break;
    }
    return ret;
}

// Returns none, all ones in the access width, when the port is not in EPP read mode or the
// transfer fails. A failure also records the timeout.
uint32_t epp_read_n(ParallelState *s, int n, uint32_t none)
{
    s->last_read_offset = PARA_REG_EPP_DATA;
    if ((s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) != (PARA_CTR_DIR | PARA_CTR_INIT))
        return none;
    // Zeroed so that a two-byte read leaves the upper half of the result zero.
    uint8_t bytes[4] = {};
    struct {
        void *buf;
        int count;
    } ioarg = {bytes, n};
    if (request(s, CHR_IOCTL_PP_EPP_READ, &ioarg)) {
        s->epp_timeout = 1;
        return none;
    }
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

uint32_t parallel_ioport_eppdata_read_hw2(void *opaque, uint32_t)
{
    return epp_read_n(static_cast<ParallelState *>(opaque), 2, 0xFFFF);
}

uint32_t parallel_ioport_eppdata_read_hw4(void *opaque, uint32_t)
{
    return epp_read_n(static_cast<ParallelState *>(opaque), 4, 0xFFFFFFFFu);
}

// In pass-through the range at base + 0x400 is claimed but has no function behind it: writes
// vanish and reads give 0xFF.
void parallel_ioport_ecp_write(void *, uint32_t, uint32_t) {}

uint32_t parallel_ioport_ecp_read(void *, uint32_t)
{
    return 0xFF;
}

// Leaves status at 0xD9 and control at 0xCC. It also zeroes hw_driver, so it must run before
// parallel_init records its choice, and it does not drive the interrupt line.
void parallel_reset(ParallelState *s)
{
    s->datar = 0xFF;
    s->dataw = 0xFF;
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR | PARA_STS_TMOUT;
    s->control = PARA_CTR_SELECT | PARA_CTR_INIT | 0xC0;
    s->irq_pending = 0;
    s->hw_driver = 0;
    s->epp_timeout = 0;
    s->last_read_offset = ~0u;
}

// The zeroed allocation leaves base and it_shift at 0 for the caller to fill in. chr may be null:
// the software port then accepts strobes and discards the bytes.
ParallelState *parallel_create(gorf_irq irq, CharDriverState *chr)
{
    ParallelState *s = static_cast<ParallelState *>(gorf_mallocz(sizeof *s));
    if (!s)
        return nullptr;
    s->irq = irq;
    s->chr = chr;
    parallel_reset(s);
    return s;
}

// The memory-mapped software port: register (address - base) >> shift.
uint32_t mm_read(void *opaque, uint64_t addr, uint32_t mask)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    // With it_shift 2, offset 8 selects register 2. Wider reads still touch one register, and the
    // mask only cuts the result.
    return parallel_ioport_read_sw(s, uint32_t((addr - s->base) >> s->it_shift)) & mask;
}

void mm_write(void *opaque, uint64_t addr, uint32_t value, uint32_t mask)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    parallel_ioport_write_sw(s, uint32_t((addr - s->base) >> s->it_shift), value & mask);
}

uint32_t parallel_mm_readb(void *o, uint64_t a) { return mm_read(o, a, 0xFF); }
uint32_t parallel_mm_readw(void *o, uint64_t a) { return mm_read(o, a, 0xFFFF); }
uint32_t parallel_mm_readl(void *o, uint64_t a) { return mm_read(o, a, 0xFFFFFFFFu); }
void parallel_mm_writeb(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFF); }
void parallel_mm_writew(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFF); }
void parallel_mm_writel(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFFFFFFu); }

// The order is by access width: byte, word, long. The write table must match it.
CPUReadMemoryFunc *parallel_mm_read_sw[3] = {parallel_mm_readb, parallel_mm_readw,
                                             parallel_mm_readl};
CPUWriteMemoryFunc *parallel_mm_write_sw[3] = {parallel_mm_writeb, parallel_mm_writew,
                                               parallel_mm_writel};

// The claimed ports: the register is the offset from the base, which for
// the third port (0x3BC) is not the port's low three bits.
void sw_port_write(void *opaque, uint32_t port, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    // For base 0x3BC, port 0x3BE gives 2, the control register; its low three bits alone would
    // give 6.
    parallel_ioport_write_sw(s, port - uint32_t(s->base), val);
}

uint32_t sw_port_read(void *opaque, uint32_t port)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    return parallel_ioport_read_sw(s, port - uint32_t(s->base));
}

void hw_port_write(void *opaque, uint32_t port, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    parallel_ioport_write_hw(s, port - uint32_t(s->base), val);
}

uint32_t hw_port_read(void *opaque, uint32_t port)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    return parallel_ioport_read_hw(s, port - uint32_t(s->base));
}

}  // namespace

ParallelState *parallel_init(int base, gorf_irq irq, CharDriverState *chr)
{
    ParallelState *s = parallel_create(irq, chr);
    if (!s)
        return nullptr;
    // Set before any port is registered, as the port handlers subtract it from the port number.
    s->base = uint64_t(base);
    uint8_t dummy = 0;
    // The status request doubles as the probe. A null channel or a nonzero answer selects the
    // software printer.
    if (chr && gorf_chr_ioctl(chr, CHR_IOCTL_PP_READ_STATUS, &dummy) == 0) {
        s->hw_driver = 1;
        s->status = dummy;
        register_ioport_write(base, 8, 1, hw_port_write, s);
        register_ioport_read(base, 8, 1, hw_port_read, s);
        // Two- and four-byte accesses to the EPP data port get their own handlers, so the guest's
        // whole value travels in one request.
        register_ioport_write(base + 4, 1, 2, parallel_ioport_eppdata_write_hw2, s);
        register_ioport_read(base + 4, 1, 2, parallel_ioport_eppdata_read_hw2, s);
        register_ioport_write(base + 4, 1, 4, parallel_ioport_eppdata_write_hw4, s);
        register_ioport_read(base + 4, 1, 4, parallel_ioport_eppdata_read_hw4, s);
        register_ioport_write(base + 0x400, 8, 1, parallel_ioport_ecp_write, s);
        register_ioport_read(base + 0x400, 8, 1, parallel_ioport_ecp_read, s);
    } else {
        register_ioport_write(base, 8, 1, sw_port_write, s);
        register_ioport_read(base, 8, 1, sw_port_read, s);
    }
    return s;
}

// Does not probe the channel: the memory-mapped port is a software printer even when the channel
// could reach a host port.
ParallelState *parallel_mm_init(uint64_t base, int it_shift, gorf_irq irq, CharDriverState *chr)
{
    ParallelState *s = parallel_create(irq, chr);
    if (!s)
        return nullptr;
    s->base = base;
    s->it_shift = it_shift;
    int io_sw = cpu_register_io_memory(0, parallel_mm_read_sw, parallel_mm_write_sw, s);
    // Eight registers spaced 1 << it_shift bytes apart; a shift of 2 covers 32 bytes.
    cpu_register_physical_memory(base, 8u << it_shift, uint32_t(io_sw));
    return s;
}
