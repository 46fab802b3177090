/*
 * Emulates a UART whose registers the guest reaches through eight I/O ports or a memory-mapped
 * window, with a character channel as the far end. Both routes end in serial_ioport_write and
 * serial_ioport_read, which work on one shared SerialState. Bytes the guest writes go through
 * serial_xmit to the channel, or back into the receiver in loopback; bytes from the channel enter
 * through serial_receive1 after serial_can_receive has said how many fit. Code that changes an
 * interrupt condition calls serial_update_irq afterwards, which derives IIR and the line level
 * from the other fields. serial_create must have built the state and its timers before the
 * registers are mapped and the channel handlers attached.
 */
#include "dm/hw/pc/serial.h"

#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <initializer_list>

namespace {

// While this LCR bit is set, registers 0 and 1 hold the low and high byte of the divider instead
// of data and IER.
constexpr uint8_t UART_LCR_DLAB = 0x80;

constexpr uint8_t UART_IER_MSI = 0x08;
constexpr uint8_t UART_IER_RLSI = 0x04;
constexpr uint8_t UART_IER_THRI = 0x02;
constexpr uint8_t UART_IER_RDI = 0x01;

// Bit 0 set means nothing is pending. Zero cannot serve for that, because it is the code of the
// modem-status interrupt.
constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;
constexpr uint8_t UART_IIR_CTI = 0x0C;
constexpr uint8_t UART_IIR_FE = 0xC0;  // FIFOs enabled

constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR_TEMT = 0x40;
constexpr uint8_t UART_LSR_THRE = 0x20;
constexpr uint8_t UART_LSR_BI = 0x10;
// Covers bits 1 to 4, so a break (0x10) raises the line-status interrupt while plain received data
// (bit 0) does not.
constexpr uint8_t UART_LSR_INT_ANY = 0x1E;
constexpr uint8_t UART_LSR_DR = 0x01;

constexpr uint8_t UART_MSR_ANY_DELTA = 0x0F;

constexpr uint8_t UART_FCR_FE = 0x01;
constexpr uint8_t UART_FCR_RFR = 0x02;
constexpr uint8_t UART_FCR_XFR = 0x04;

// A full FIFO drops the byte: the count never passes the 16 bytes it has.
void fifo_put(SerialFIFO *f, uint8_t chr)
{
    if (f->count >= UART_FIFO_LENGTH)
        return;
    f->data[f->head++] = chr;
    // The indexes wrap at 16: after a byte goes into slot 15, head becomes 0 again.
    if (f->head == UART_FIFO_LENGTH)
        f->head = 0;
    f->count++;
}

// An empty FIFO yields 0, which looks the same as a stored zero byte, so a caller that cares must
// look at count.
uint8_t fifo_get(SerialFIFO *f)
{
    if (f->count == 0)
        return 0;
    uint8_t c = f->data[f->tail++];
    if (f->tail == UART_FIFO_LENGTH)
        f->tail = 0;
    f->count--;
    return c;
}

// The trigger level itl is left alone; it belongs to the FIFO control setting, not to the
// contents.
void fifo_clear(SerialFIFO *f)
{
    for (uint8_t &b : f->data)
        b = 0;
    f->count = 0;
    f->head = 0;
    f->tail = 0;
}

int64_t now()
{
    return gorf_get_clock(vm_clock);
}

// Picks the highest-priority pending source, in the order of the branches, and sets the line to
// match. It holds no state of its own, so calling it again without a change does no harm.
void serial_update_irq(SerialState *s)
{
    if (!s->ier) {
        gorf_set_irq(s->irq, 0);
        return;
    }
    uint8_t tmp_iir = UART_IIR_NO_INT;
    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        tmp_iir = UART_IIR_RLSI;
    } else if (s->timeout_ipending) {
        tmp_iir = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR)) {
        // With the FIFO on, data below the trigger level waits for the
        // timeout; nothing of lower priority is reported meanwhile.
        if (!(s->fcr & UART_FCR_FE) || s->recv_fifo.count >= s->recv_fifo.itl)
            tmp_iir = UART_IIR_RDI;
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        tmp_iir = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        tmp_iir = UART_IIR_MSI;
    }
    // The upper four bits carry the FIFO-enabled flags set by the FIFO control write and must
    // survive; just the low four are replaced.
    s->iir = uint8_t(tmp_iir | (s->iir & 0xF0));
    gorf_set_irq(s->irq, tmp_iir != UART_IIR_NO_INT);
}

// Derives the line settings from the divider and LCR, then passes them to the channel. Divider 12
// on a base of 115200 gives speed 9600; LCR 0x03 gives 8 data bits, no parity and 1 stop bit.
void serial_update_parameters(SerialState *s)
{
    // The guest writes the divider in two halves, so it can be zero for a moment; returning here
    // avoids dividing by zero and keeps the former settings.
    if (s->divider == 0)
        return;
    int parity = 'N';
    int frame_size = 0;
    if (s->lcr & 0x08) {
        parity = (s->lcr & 0x10) ? 'E' : 'O';
        frame_size = 1;
    }
    int stop_bits = (s->lcr & 0x04) ? 2 : 1;
    int data_bits = (s->lcr & 0x03) + 5;
    frame_size += data_bits + stop_bits;
    int speed = s->baudbase / s->divider;
    // A divider larger than the base rounds the speed down to 0, which would break the division
    // below.
    if (speed <= 0)
        speed = 1;
    // The division comes first and drops the fraction: at 115200 baud, 1000000000 / 115200 is
    // 8680, and a frame size of 9 makes 78120 ns.
    s->char_transmit_time = uint64_t(ticks_per_sec / speed) * uint64_t(frame_size);
    GORFSerialSetParams ssp = {speed, parity, data_bits, stop_bits};
    if (s->chr)
        gorf_chr_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

// No channel of this system reports modem lines, so a first look ends
// the polling for good.
void serial_update_msl(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    gorf_del_timer(s->modem_status_poll);
    s->poll_msl = -1;
}

// Declared ahead of its definition because serial_xmit feeds looped-back bytes into it.
void serial_receive1(void *opaque, const uint8_t *buf, int size);

// Sends one byte, called directly by a data write and also as the transmit timer's callback.
// Without the FIFO the byte comes from thr; with it, from the front of xmit_fifo, and THRE returns
// once that is empty.
void serial_xmit(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    if (s->fcr & UART_FCR_FE) {
        s->tsr = fifo_get(&s->xmit_fifo);
        if (!s->xmit_fifo.count)
            s->lsr |= UART_LSR_THRE;
    } else {
        s->tsr = s->thr;
        s->lsr |= UART_LSR_THRE;
    }
    if (s->mcr & UART_MCR_LOOP) {
        serial_receive1(s, &s->tsr, 1);
    } else if (s->chr && gorf_chr_write(s->chr, &s->tsr, 1) == 1) {
        s->tsr_retry = 0;
    } else if (s->poll_msl < 0) {
        s->tsr_retry = -1;  // the byte is lost
    }
    s->last_xmit_ts = uint64_t(now());
    // Bytes still queued: the next one goes out a character time later, and the transmitter-empty
    // interrupt waits until the FIFO has drained.
    if (!(s->lsr & UART_LSR_THRE)) {
        gorf_mod_timer(s->transmit_timer, now() + int64_t(s->char_transmit_time));
        return;
    }
    s->lsr |= UART_LSR_TEMT;
    s->thr_ipending = 1;
    serial_update_irq(s);
}

// Sets the deadline to four character times from now, 312480 ns at 78120 ns a character. Each
// receipt or partial read in FIFO mode moves it on, so it expires only after a pause.
void arm_fifo_timeout(SerialState *s)
{
    gorf_mod_timer(s->fifo_timeout_timer, now() + int64_t(s->char_transmit_time) * 4);
}

// The low three address bits select the register, so a port number such as 0x3FB works as well as
// a plain index: both give 3. That relies on a port base that is a multiple of 8.
void serial_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    val &= 0xFF;
    switch (addr & 7) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = uint16_t((s->divider & 0xFF00) | val);
            serial_update_parameters(s);
            break;
        }
        s->thr = uint8_t(val);
        if (s->fcr & UART_FCR_FE) {
            fifo_put(&s->xmit_fifo, s->thr);
            s->lsr &= uint8_t(~(UART_LSR_THRE | UART_LSR_TEMT));
        } else {
            s->lsr &= uint8_t(~UART_LSR_THRE);
        }
        // Dropping the pending flag before sending lets the line fall; serial_xmit then sets the
        // flag again, so the guest gets a new edge for this byte if no other source holds the line
        // up.
        s->thr_ipending = 0;
        serial_update_irq(s);
        serial_xmit(s);
        break;
    case 1:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = uint16_t((s->divider & 0x00FF) | (val << 8));
            serial_update_parameters(s);
            break;
        }
        s->ier = uint8_t(val & 0x0F);
        if (s->poll_msl >= 0) {
            if (s->ier & UART_IER_MSI) {
                s->poll_msl = 1;
                serial_update_msl(s);
            } else {
                gorf_del_timer(s->modem_status_poll);
                s->poll_msl = 0;
            }
        }
        // Enabling the interrupt while the transmitter is already empty must report it at once, as
        // no later transmission may come to trigger it.
        if (s->lsr & UART_LSR_THRE) {
            s->thr_ipending = 1;
            serial_update_irq(s);
        }
        break;
    case 2:
        // The stored value lacks the two clear bits, so a repeated 0xC7 differs from the stored
        // 0xC1 and clears the FIFOs again.
        if (s->fcr == val)
            break;
        // Switching the FIFOs on or off forces both clear bits: 0x01 written over 0x00 is handled
        // as 0x07.
        if ((val ^ s->fcr) & UART_FCR_FE)
            val |= UART_FCR_XFR | UART_FCR_RFR;
        if (val & UART_FCR_RFR) {
            gorf_del_timer(s->fifo_timeout_timer);
            s->timeout_ipending = 0;
            fifo_clear(&s->recv_fifo);
        }
        if (val & UART_FCR_XFR)
            fifo_clear(&s->xmit_fifo);
        if (val & UART_FCR_FE) {
            static const uint8_t levels[4] = {1, 4, 8, 14};
            s->iir |= UART_IIR_FE;
            // The top two bits index the table: 0x47 gives 1 and so a level of 4, 0xC7 gives 3 and
            // a level of 14.
            s->recv_fifo.itl = levels[(val >> 6) & 3];
        } else {
            s->iir &= uint8_t(~UART_IIR_FE);
        }
        // The clear bits are one-shot commands and are not stored.
        s->fcr = uint8_t(val & 0xC9);
        serial_update_irq(s);
        break;
    case 3: {
        s->lcr = uint8_t(val);
        serial_update_parameters(s);
        int break_enable = (val >> 6) & 1;
        // The channel hears of a break only when bit 6 changes, not on every LCR write.
        if (break_enable != s->last_break_enable) {
            s->last_break_enable = break_enable;
            if (s->chr)
                gorf_chr_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &break_enable);
        }
        break;
    }
    case 4:
        s->mcr = uint8_t(val & 0x1F);
        break;
    case 5:
    case 6:
        break;
    case 7:
        s->scr = uint8_t(val);
        break;
    }
}

// Several reads have side effects: data reads consume a byte, and reading IIR, LSR or MSR can
// withdraw an interrupt.
uint32_t serial_ioport_read(void *opaque, uint32_t addr)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    uint32_t ret = 0;
    switch (addr & 7) {
    case 0:
        if (s->lcr & UART_LCR_DLAB)
            return s->divider & 0xFF;
        if (s->fcr & UART_FCR_FE) {
            ret = fifo_get(&s->recv_fifo);
            // Bytes left behind restart the timeout; when the last one is taken, the data-ready
            // and break bits go instead.
            if (s->recv_fifo.count)
                arm_fifo_timeout(s);
            else
                s->lsr &= uint8_t(~(UART_LSR_DR | UART_LSR_BI));
            s->timeout_ipending = 0;
        } else {
            ret = s->rbr;
            s->lsr &= uint8_t(~(UART_LSR_DR | UART_LSR_BI));
        }
        serial_update_irq(s);
        // The read made room, so the channel may offer input it was holding back. In loopback the
        // byte did not come from the channel.
        if (!(s->mcr & UART_MCR_LOOP) && s->chr)
            gorf_chr_accept_input(s->chr);
        break;
    case 1:
        ret = (s->lcr & UART_LCR_DLAB) ? uint32_t(s->divider >> 8) : s->ier;
        break;
    case 2:
        // The value is copied first, so the guest sees the transmitter-empty code once; clearing
        // the flag then removes that cause.
        ret = s->iir;
        s->thr_ipending = 0;
        serial_update_irq(s);
        break;
    case 3:
        ret = s->lcr;
        break;
    case 4:
        ret = s->mcr;
        break;
    case 5:
        ret = s->lsr;
        // A break shows in one LSR read: 0x71 is followed by 0x61, with data ready still set until
        // the data register is read.
        if (s->lsr & UART_LSR_BI) {
            s->lsr &= uint8_t(~UART_LSR_BI);
            serial_update_irq(s);
        }
        break;
    case 6:
        // With all four outputs on, 0x0F in the low bits gives 0xC0, 0x10 and 0x20, together 0xF0.
        if (s->mcr & UART_MCR_LOOP) {
            // The modem outputs loop back to the inputs.
            ret = uint32_t((s->mcr & 0x0C) << 4) | uint32_t((s->mcr & 0x02) << 3) |
                  uint32_t((s->mcr & 0x01) << 5);
        } else {
            if (s->poll_msl >= 0)
                serial_update_msl(s);
            ret = s->msr;
            if (s->msr & UART_MSR_ANY_DELTA) {
                // Reading acknowledges the change bits; the upper four, the line levels, stay.
                s->msr &= 0xF0;
                serial_update_irq(s);
            }
        }
        break;
    case 7:
        ret = s->scr;
        break;
    }
    return ret;
}

// Returns how many bytes the channel may deliver now. With a trigger level of 4, a count of 2
// gives 2 and a count of 4 gives 0. Above the level it gives 1 until the FIFO is full, and without
// the FIFO 1 while no byte is waiting.
int serial_can_receive(SerialState *s)
{
    if (s->fcr & UART_FCR_FE) {
        if (s->recv_fifo.count >= UART_FIFO_LENGTH)
            return 0;
        // Advertise up to the trigger level, so that input comes in bursts
        // the guest is interrupted for.
        if (s->recv_fifo.count <= s->recv_fifo.itl)
            return s->recv_fifo.itl - s->recv_fifo.count;
        return 1;
    }
    return !(s->lsr & UART_LSR_DR);
}

int serial_can_receive1(void *opaque)
{
    return serial_can_receive(static_cast<SerialState *>(opaque));
}

// Takes input from the channel and, in loopback, from serial_xmit, which does not ask
// serial_can_receive first. In that case fifo_put drops what does not fit, and without the FIFO a
// new byte replaces rbr. Just buf[0] is used in that mode.
void serial_receive1(void *opaque, const uint8_t *buf, int size)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    if (size <= 0)
        return;
    if (s->fcr & UART_FCR_FE) {
        for (int i = 0; i < size; ++i)
            fifo_put(&s->recv_fifo, buf[i]);
        s->lsr |= UART_LSR_DR;
        arm_fifo_timeout(s);
    } else {
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

void fifo_timeout_int(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // The timer is not stopped when the guest empties the FIFO, so an expiry with nothing left to
    // report is ignored.
    if (s->recv_fifo.count) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

// A break appears as a zero byte with both the break and data-ready bits set; other events are
// ignored.
void serial_event(void *opaque, int event)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    if (event != CHR_EVENT_BREAK)
        return;
    s->rbr = 0;
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

// Serves as the system reset handler and also gives a new device its first register values. It
// drives the interrupt line, so irq must already be set.
void serial_reset(void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = 0xB0;  // DCD, DSR, CTS
    s->divider = 0x0C;  // 9600 baud on a 115200 base
    s->mcr = 0x08;  // OUT2
    s->scr = 0;
    s->tsr_retry = 0;
    s->char_transmit_time = uint64_t(ticks_per_sec / 9600) * 9;
    s->poll_msl = 0;
    fifo_clear(&s->recv_fifo);
    fifo_clear(&s->xmit_fifo);
    s->last_xmit_ts = uint64_t(now());
    s->thr_ipending = 0;
    s->last_break_enable = 0;
    gorf_set_irq(s->irq, 0);
}

// The order here is the saved format: two bytes of divider, then nine registers, eleven bytes in
// all. serial_load must read them in the same order.
void serial_save(GORFFile *f, void *opaque)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    gorf_put_be16(f, s->divider);
    for (uint8_t v : {s->rbr, s->ier, s->iir, s->lcr, s->mcr, s->lsr, s->msr, s->scr, s->fcr})
        gorf_put_byte(f, v);
}

int serial_load(GORFFile *f, void *opaque, int version_id)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // A newer format is refused before anything is read, so the state stays as it was.
    if (version_id > 2)
        return -22;
    // Version 1 stored a one-byte divider and no FIFO control; the latter is then taken as 0, FIFO
    // off.
    s->divider = uint16_t(version_id >= 2 ? gorf_get_be16(f) : unsigned(gorf_get_byte(f)));
    for (uint8_t *v : {&s->rbr, &s->ier, &s->iir, &s->lcr, &s->mcr, &s->lsr, &s->msr, &s->scr})
        *v = uint8_t(gorf_get_byte(f));
    int fcr = version_id >= 2 ? gorf_get_byte(f) : 0;
    // Going through the register write, rather than storing fcr, makes the trigger level and the
    // IIR FIFO bits follow a changed value.
    serial_ioport_write(s, 2, uint32_t(fcr));
    return 0;
}

// Builds the part common to both front ends. The instance number tells the saved sections of
// several UARTs apart. Memory starts zeroed, so fields that serial_reset does not write, such as
// fcr, begin at 0.
SerialState *serial_create(gorf_irq irq, int baudbase, CharDriverState *chr, int instance)
{
    SerialState *s = static_cast<SerialState *>(gorf_mallocz(sizeof *s));
    if (!s)
        return nullptr;
    s->irq = irq;
    s->baudbase = baudbase;
    s->chr = chr;
    s->modem_status_poll = gorf_new_timer(vm_clock, serial_update_msl, s);
    s->fifo_timeout_timer = gorf_new_timer(vm_clock, fifo_timeout_int, s);
    s->transmit_timer = gorf_new_timer(vm_clock, serial_xmit, s);
    gorf_register_reset(serial_reset, s);
    serial_reset(s);
    register_savevm("serial", instance, 2, serial_save, serial_load, s);
    return s;
}

// Comes after serial_create because the handlers use the timers made there. A UART without a
// channel gets no handlers.
void serial_attach(SerialState *s)
{
    if (s->chr)
        gorf_chr_add_handlers(s->chr, serial_can_receive1, serial_receive1, serial_event, s);
}

// The memory-mapped variant: register (address - base) >> shift.
uint32_t mm_read(void *opaque, uint64_t addr, uint32_t mask)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    // With a shift of 2, an address 0x0C past the base selects register 3.
    return serial_ioport_read(s, uint32_t((addr - s->base) >> s->it_shift)) & mask;
}

void mm_write(void *opaque, uint64_t addr, uint32_t value, uint32_t mask)
{
    SerialState *s = static_cast<SerialState *>(opaque);
    serial_ioport_write(s, uint32_t((addr - s->base) >> s->it_shift), value & mask);
}

uint32_t serial_mm_readb(void *o, uint64_t a) { return mm_read(o, a, 0xFF); }
uint32_t serial_mm_readw(void *o, uint64_t a) { return mm_read(o, a, 0xFFFF); }
uint32_t serial_mm_readl(void *o, uint64_t a) { return mm_read(o, a, 0xFFFFFFFFu); }
void serial_mm_writeb(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFF); }
void serial_mm_writew(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFF); }
void serial_mm_writel(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFFFFFFu); }

// The entries go by access width: one, two and four bytes. All of them reach the same byte-wide
// registers.
CPUReadMemoryFunc *serial_mm_read[3] = {serial_mm_readb, serial_mm_readw, serial_mm_readl};
CPUWriteMemoryFunc *serial_mm_write[3] = {serial_mm_writeb, serial_mm_writew, serial_mm_writel};

}  // namespace

// The port base doubles as the saved-state instance number, so each UART needs its own base.
SerialState *serial_init(int base, gorf_irq irq, int baudbase, CharDriverState *chr)
{
    SerialState *s = serial_create(irq, baudbase, chr, base);
    if (!s)
        return nullptr;
    register_ioport_write(base, 8, 1, serial_ioport_write, s);
    register_ioport_read(base, 8, 1, serial_ioport_read, s);
    serial_attach(s);
    return s;
}

SerialState *serial_mm_init(uint64_t base, int it_shift, gorf_irq irq, int baudbase,
                            CharDriverState *chr, int ioregister)
{
    SerialState *s = serial_create(irq, baudbase, chr, int(uint32_t(base)));
    if (!s)
        return nullptr;
    // mm_read and mm_write compute the register from these two, so they must be set before the
    // window is mapped.
    s->base = base;
    s->it_shift = it_shift;
    if (ioregister) {
        int io_memory = cpu_register_io_memory(0, serial_mm_read, serial_mm_write, s);
        // Eight registers spaced by the shift: a shift of 2 makes a window of 32 bytes. With
        // ioregister zero no window is mapped here.
        cpu_register_physical_memory(base, 8u << it_shift, uint32_t(io_memory));
    }
    serial_attach(s);
    serial_update_msl(s);
    return s;
}
