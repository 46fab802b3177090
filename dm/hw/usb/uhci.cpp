// The PIIX3 UHCI function. Its frame timer walks one frame of the guest's
// schedule each millisecond of virtual time, within a step budget, and
// keeps at most one transfer pending in a device.
#include "dm/hw/usb/uhci.h"

#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/savevm.h"
#include "dm/usb_ports.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t PAGE_SIZE = 4096;

// Out of line: the walk meets a new page seldom.
[[gnu::noinline]] uint8_t *ram_span_lookup(UHCIRamPage &page, uint32_t addr, uint32_t len)
{
    // Round down to the page start. A range that crosses the page end, such as 16 bytes at
    // 0x12FF8, is not cached and is looked up by its exact bounds below.
    uint32_t base = addr & ~(PAGE_SIZE - 1);
    if (addr - base + len <= PAGE_SIZE) {
        // Ask for the whole page, not just the range, so that the cached entry can serve any later
        // offset in it. A failed look-up leaves the previous entry in place.
        if (uint8_t *host = phys_ram_span(base, PAGE_SIZE)) {
            page = {base, host};
            return host + (addr - base);
        }
    }
    return phys_ram_span(addr, len);
}

// [addr, addr + len) in plain RAM through the page last found there, or
// null. Schedules and buffers sit in few pages, so most look-ups cost a
// compare.
inline uint8_t *ram_span(UHCIRamPage &page, uint32_t addr, uint32_t len)
{
    // Unsigned on purpose: an address below the cached base wraps to a huge offset and fails the
    // range test. Comparing len with the room left avoids an overflow in off + len.
    uint32_t off = addr - page.base;
    if (page.host && off < PAGE_SIZE && len <= PAGE_SIZE - off)
        return page.host + off;
    return ram_span_lookup(page, addr, len);
}

// Drops both cached mappings; a null host is enough, since ram_span tests it first. The frame
// timer and the completion callback call this before they touch guest memory, so a host pointer
// found in one run is not reused in a later one.
void forget_pages(UHCIState *s)
{
    s->schedule_page.host = nullptr;
    s->buffer_page.host = nullptr;
}

// Guest schedule structures are read only where guest RAM holds them; a
// link elsewhere ends the walk as a terminated one would. Links are 16-byte
// aligned, so a structure never crosses a page, and it is written back
// through the mapping it was read from.
template <int N>
uint8_t *read_words(UHCIState *s, uint32_t addr, uint32_t (&words)[N])
{
    uint8_t *p = ram_span(s->schedule_page, addr, 4 * N);
    if (!p) {
        // Not plain RAM by the quick look-up: accept the structure only if both its first and last
        // byte are mapped. On failure words is left untouched, which the frame timer relies on for
        // its preset entry.
        p = phys_addr_vmap(addr);
        if (!p || !phys_addr_vmap(uint64_t(addr) + 4 * N - 1))
            return nullptr;
    }
    memcpy(words, p, sizeof words);  // little-endian, as the host
    return p;
}

void write_word(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

inline uint8_t *read_td(UHCIState *s, uint32_t link, UHCI_TD *td)
{
    // The low four bits of a link are flags, so 0x11106 names the structure at 0x11100. The result
    // is the host address for writing back, or null with *td unchanged.
    uint32_t w[4];
    uint8_t *p = read_words(s, link & ~0xFu, w);
    if (p)
        *td = {w[0], w[1], w[2], w[3]};
    return p;
}

inline uint8_t *read_qh(UHCIState *s, uint32_t link, UHCI_QH *qh)
{
    uint32_t w[2];
    uint8_t *p = read_words(s, link & ~0xFu, w);
    if (p)
        *qh = {w[0], w[1]};
    return p;
}

// Stores just the control word, at offset 4, as the other three words belong to the guest. Callers
// save ctrl before handling the descriptor and pass it as old_ctrl, so an untouched one costs no
// write.
inline void write_ctrl_if_changed(uint8_t *at, uint32_t old_ctrl, const UHCI_TD &td)
{
    if (td.ctrl != old_ctrl)
        write_word(at + 4, td.ctrl);
}

// Derives the line level afresh from status, status2 and intr. The guest sees one USBINT bit, but
// two causes have separate enables, so status2 keeps them apart: bit 0 for completion, bit 1 for a
// short packet. The two host error bits have no enable and raise the line by themselves. irq[3] is
// INTD, matching interrupt pin 4 in the configuration space.
void uhci_update_irq(UHCIState *s)
{
    int level = ((s->status2 & 1) && (s->intr & (1 << 2))) ||
                ((s->status2 & 2) && (s->intr & (1 << 3))) ||
                ((s->status & UHCI_STS_USBERR) && (s->intr & (1 << 0))) ||
                ((s->status & UHCI_STS_RD) && (s->intr & (1 << 1))) ||
                (s->status & UHCI_STS_HSERR) || (s->status & UHCI_STS_HCPERR);
    gorf_set_irq(s->dev.irq[3], level);
}

// A port change wakes the controller only from global suspend; otherwise this does nothing.
void uhci_resume(UHCIState *s)
{
    if (s->cmd & UHCI_CMD_EGSM) {
        s->cmd |= UHCI_CMD_FGR;
        s->status |= UHCI_STS_RD;
        uhci_update_irq(s);
    }
}

// Port callback for both directions: a device plugs it in, null unplugs. It updates the status
// bits the guest polls and tells the device. port1->opaque and index are the values given to
// gorf_register_usb_port in uhci_init.
void uhci_attach(USBPort *port1, USBDevice *dev)
{
    UHCIState *s = static_cast<UHCIState *>(port1->opaque);
    UHCIPort *port = &s->ports[port1->index];
    if (dev) {
        // Replacing a device runs the unplug path first, so the old one gets its detach message
        // and an enabled port is disabled before the new one appears.
        if (port->port.dev)
            usb_attach(port1, nullptr);
        port->ctrl |= UHCI_PORT_CCS | UHCI_PORT_CSC;
        if (dev->speed == USB_SPEED_LOW)
            port->ctrl |= UHCI_PORT_LSDA;
        else
            port->ctrl &= ~UHCI_PORT_LSDA;
        uhci_resume(s);
        port->port.dev = dev;
        usb_send_msg(dev, USB_MSG_ATTACH);
    } else {
        if (port->ctrl & UHCI_PORT_CCS) {
            port->ctrl &= ~UHCI_PORT_CCS;
            port->ctrl |= UHCI_PORT_CSC;
        }
        // The enable-change bit is set only if the port was enabled, so unplugging a port the
        // guest never enabled reports just the connect change.
        if (port->ctrl & UHCI_PORT_EN) {
            port->ctrl &= ~UHCI_PORT_EN;
            port->ctrl |= UHCI_PORT_ENC;
        }
        uhci_resume(s);
        if (port->port.dev)
            usb_send_msg(port->port.dev, USB_MSG_DETACH);
        port->port.dev = nullptr;
    }
}

void uhci_reset(UHCIState *s)
{
    s->dev.config[0x6a] = 0x01;
    s->dev.config[0x6b] = 0x00;
    // cmd is cleared before the ports are attached again, so uhci_resume finds no suspend and
    // raises nothing during a reset.
    s->cmd = 0;
    s->status = 0;
    s->status2 = 0;
    s->intr = 0;
    s->fl_base_addr = 0;
    s->sof_timing = 64;
    for (UHCIPort &port : s->ports) {
        port.ctrl = 0x0080;
        // Attaching the same device again sends it a detach and an attach, and the port ends up
        // connected with the connect change set, as after a fresh plug. A full-speed device gives
        // 0x0083. The port is left disabled for the guest to enable.
        if (port.port.dev)
            uhci_attach(&port.port, port.port.dev);
    }
}

void uhci_ioport_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    if ((addr & 0x1F) == 0x0C)
        s->sof_timing = uint8_t(val);
}

uint32_t uhci_ioport_readb(void *opaque, uint32_t addr)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    return (addr & 0x1F) == 0x0C ? s->sof_timing : 0xFF;
}

void write_cmd(UHCIState *s, uint32_t val)
{
    // Only the change from stopped to running arms the timer, due at once; writing the run bit
    // again does not disturb the frame timing. Clearing it reports halted here, and the timer
    // stops itself at its next expiry.
    if ((val & UHCI_CMD_RS) && !(s->cmd & UHCI_CMD_RS)) {
        gorf_mod_timer(s->frame_timer, gorf_get_clock(vm_clock));
        s->status &= ~UHCI_STS_HCHALTED;
    } else if (!(val & UHCI_CMD_RS)) {
        s->status |= UHCI_STS_HCHALTED;
    }
    if (val & UHCI_CMD_GRESET) {
        for (UHCIPort &port : s->ports)
            if (port.port.dev)
                usb_send_msg(port.port.dev, USB_MSG_RESET);
        uhci_reset(s);
        // Return without storing val: cmd stays 0, so the guest reads the reset bit back as clear,
        // which tells it that the reset is over. The same holds for the host controller reset
        // below.
        return;
    }
    if (val & UHCI_CMD_HCRESET) {
        uhci_reset(s);
        return;
    }
    s->cmd = uint16_t(val);
}

void write_port(UHCIPort *port, uint32_t val)
{
    USBDevice *dev = port->port.dev;
    // The device is told on the rising edge of the reset bit only, so holding the bit set over
    // several writes resets it once.
    if (dev && (val & UHCI_PORT_RESET) && !(port->ctrl & UHCI_PORT_RESET))
        usb_send_msg(dev, USB_MSG_RESET);
    // Bits in 0x01FB keep their old value and the rest come from the guest; then a 1 written to
    // either change bit (0x000A) clears it. With ctrl 0x0083 and val 0x0086 the first step gives
    // 0x0087 and the second 0x0085: connected, enabled, change acknowledged.
    port->ctrl = uint16_t((port->ctrl & 0x01FB) | (val & ~0x01FBu));
    port->ctrl &= uint16_t(~(val & 0x000A));
}

void uhci_ioport_writew(void *opaque, uint32_t addr, uint32_t val)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    switch (addr & 0x1F) {
    case 0x00:
        write_cmd(s, val);
        break;
    case 0x02:
        // Writing 1 clears a status bit. status2 has to go with USBINT, because uhci_update_irq
        // looks at status2 and would otherwise hold the line up after the guest's acknowledgement.
        s->status &= uint16_t(~val);
        if (val & UHCI_STS_USBINT)
            s->status2 = 0;
        uhci_update_irq(s);
        break;
    case 0x04:
        s->intr = uint16_t(val);
        uhci_update_irq(s);
        break;
    case 0x06:
        // The frame number can be set only while halted, and is kept to 11 bits.
        if (s->status & UHCI_STS_HCHALTED)
            s->frnum = val & 0x7FF;
        break;
    case 0x10:
    case 0x12:
        write_port(&s->ports[((addr & 0x1F) - 0x10) >> 1], val);
        break;
    }
}

uint32_t uhci_ioport_readw(void *opaque, uint32_t addr)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    switch (addr & 0x1F) {
    case 0x00: return s->cmd;
    case 0x02: return s->status;
    case 0x04: return s->intr;
    case 0x06: return s->frnum;
    case 0x10: return s->ports[0].ctrl;
    case 0x12: return s->ports[1].ctrl;
    // Bit 7 is clear here but set by reset in both real ports, so a driver probing past 0x12 does
    // not take this for a third port.
    default: return 0xFF7F;
    }
}

void uhci_ioport_writel(void *opaque, uint32_t addr, uint32_t val)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    // The frame list is 1024 entries of 4 bytes, exactly one page, so the low 12 bits of its base
    // are dropped.
    if ((addr & 0x1F) == 0x08)
        s->fl_base_addr = val & ~0xFFFu;
}

uint32_t uhci_ioport_readl(void *opaque, uint32_t addr)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    return (addr & 0x1F) == 0x08 ? s->fl_base_addr : 0xFFFFFFFFu;
}

// Offers the packet to the enabled ports in order and returns the first answer other than
// USB_RET_NODEV; NAK, stall and a pending transfer count as answers too. Devices decide for
// themselves whether the address is theirs.
inline int uhci_broadcast_packet(UHCIState *s, USBPacket *p)
{
    for (UHCIPort &port : s->ports) {
        USBDevice *dev = port.port.dev;
        if (dev && (port.ctrl & UHCI_PORT_EN)) {
            int ret = dev->handle_packet(dev, p);
            if (ret != USB_RET_NODEV)
                return ret;
        }
    }
    return USB_RET_NODEV;
}

void uhci_async_complete_packet(USBPacket *packet, void *opaque);

// Packet buffers in plain RAM are copied in one go; the rest takes the
// general path. Out of line, so that the copy stays the library's: the
// string instruction the compiler puts inline for lengths it can bound is
// slower at packet sizes.
[[gnu::noinline]] void copy_to_guest(UHCIState *s, uint32_t addr, const uint8_t *buf, int len)
{
    if (uint8_t *p = ram_span(s->buffer_page, addr, uint32_t(len)))
        memcpy(p, buf, size_t(len));
    else
        cpu_physical_memory_write(addr, buf, len);
}

[[gnu::noinline]] void copy_from_guest(UHCIState *s, uint32_t addr, uint8_t *buf, int len)
{
    if (uint8_t *p = ram_span(s->buffer_page, addr, uint32_t(len)))
        memcpy(buf, p, size_t(len));
    else
        cpu_physical_memory_read(addr, buf, len);
}

// async_qh is the link of the queue whose element waits, async_frame_addr the frame list slot of a
// descriptor outside any queue. Zero in both means the single packet is free for use.
inline bool transfer_pending(const UHCIState *s)
{
    return s->async_qh || s->async_frame_addr;
}

// A device's answer to an IN (or a completed transfer's): at most the
// descriptor's length, in its buffer. A device that wrote straight into
// guest RAM left nothing to copy, unless the guest moved the buffer while
// the transfer was pending.
inline int take_in_result(UHCIState *s, const UHCI_TD *td, int ret, int max_len, int *len)
{
    // Errors and USB_RET_ASYNC pass through, with *len left as the caller set it.
    if (ret < 0)
        return ret;
    *len = ret;
    // A device that returns 80 bytes for a 64-byte descriptor has 64 of them delivered, and the
    // result becomes a babble error.
    if (*len > max_len) {
        *len = max_len;
        ret = USB_RET_BABBLE;
    }
    if (*len == 0)
        return ret;
    const uint8_t *data = s->usb_packet.data;
    if (data == s->usb_buf) {
        copy_to_guest(s, td->buffer, data, *len);
    } else if (td->buffer != s->in_buffer) {
        // Only what the old buffer could hold was written there.
        int moved = *len < s->in_len ? *len : s->in_len;
        // Go through the controller's buffer, as the old and new guest buffers may overlap.
        memcpy(s->usb_buf, data, size_t(moved));
        copy_to_guest(s, td->buffer, s->usb_buf, moved);
    }
    return ret;
}

// An IN's data goes straight to the descriptor's buffer when that is plain
// RAM (devices write no more than the packet's length); elsewhere, and for
// zero-length packets, through the controller's buffer.
inline uint8_t *in_data(UHCIState *s, const UHCI_TD *td, int max_len)
{
    uint8_t *direct = max_len ? ram_span(s->buffer_page, td->buffer, uint32_t(max_len)) : nullptr;
    // Remember where this transfer was aimed, so that take_in_result can tell if the descriptor
    // names another buffer when a pending transfer completes.
    s->in_buffer = td->buffer;
    s->in_len = max_len;
    return direct ? direct : s->usb_buf;
}

// Inline in the descriptor handling: it runs once per descriptor.
[[gnu::always_inline]] inline int start_transfer(UHCIState *s, UHCI_TD *td, int max_len, int *len)
{
    USBPacket *p = &s->usb_packet;
    // Token layout: 0x00E0012D is PID 0x2D (SETUP), address 1, endpoint 0, and a length field of
    // 7, meaning 8 bytes.
    int pid = td->token & 0xFF;
    p->pid = pid;
    p->devaddr = (td->token >> 8) & 0x7F;
    p->devep = (td->token >> 15) & 0xF;
    p->len = max_len;
    // A device that can cancel sets this itself; a callback left from an earlier packet must not
    // be run for this one.
    p->cancel_cb = nullptr;
    if (pid == USB_TOKEN_IN) {
        p->data = in_data(s, td, max_len);
        return take_in_result(s, td, uhci_broadcast_packet(s, p), max_len, len);
    }
    p->data = s->usb_buf;
    // Outgoing data is copied before the device sees the packet. It stays intact while the
    // transfer is pending, since no other transfer starts in that time.
    copy_from_guest(s, td->buffer, s->usb_buf, max_len);
    *len = max_len;
    return uhci_broadcast_packet(s, p);
}

// Records a failed transfer in ctrl and returns the code for the walk. Stall and babble retire the
// descriptor, and babble also ends the frame. NAK leaves it active, to be offered again in a later
// frame without using up the error count; for SETUP, NAK counts as a timeout.
[[gnu::noinline]] int td_error(UHCIState *s, UHCI_TD *td, int ret, int pid)
{
    switch (ret) {
    case USB_RET_STALL:
        td->ctrl |= TD_CTRL_STALL;
        td->ctrl &= ~TD_CTRL_ACTIVE;
        return 1;
    case USB_RET_BABBLE:
        td->ctrl |= TD_CTRL_BABBLE | TD_CTRL_STALL;
        td->ctrl &= ~TD_CTRL_ACTIVE;
        return -1;
    case USB_RET_NAK:
        if (pid != USB_TOKEN_SETUP) {
            td->ctrl |= TD_CTRL_NAK;
            return 1;
        }
        [[fallthrough]];
    default: {
        td->ctrl |= TD_CTRL_TIMEOUT;
        // The guest's two-bit count of allowed errors. Starting at 3, the third failure brings it
        // to 0, retires the descriptor and raises the error interrupt. A count that starts at 0
        // sets no limit, so the descriptor stays active.
        uint32_t err = (td->ctrl >> TD_CTRL_ERROR_SHIFT) & 3;
        if (err != 0) {
            err--;
            if (err == 0) {
                td->ctrl &= ~TD_CTRL_ACTIVE;
                s->status |= UHCI_STS_USBERR;
                uhci_update_irq(s);
            }
        }
        td->ctrl = (td->ctrl & ~(3u << TD_CTRL_ERROR_SHIFT)) | err << TD_CTRL_ERROR_SHIFT;
        return 1;
    }
    }
}

// -1 ends the frame, 0 success, 1 not done (inactive, short, failed),
// 2 pending in a device.
inline int handle_td_result(UHCIState *s, UHCI_TD *td, uint32_t *int_mask, int ret, int len,
                            int max_len)
{
    int pid = td->token & 0xFF;
    // Leave before any change to ctrl: the descriptor must still be active when the completion
    // comes back through uhci_handle_td.
    if (ret == USB_RET_ASYNC)
        return 2;
    // An isochronous descriptor gets one try, whatever the outcome.
    if (td->ctrl & TD_CTRL_IOS)
        td->ctrl &= ~TD_CTRL_ACTIVE;
    if (ret < 0)
        return td_error(s, td, ret, pid);
    // The actual length is stored minus one in 11 bits: 18 bytes become 0x011, and an empty packet
    // 0x7FF.
    td->ctrl = (td->ctrl & ~0x7FFu) | (uint32_t(len - 1) & 0x7FF);
    td->ctrl &= ~(TD_CTRL_ACTIVE | TD_CTRL_NAK);
    // Returning 1 rather than 0 keeps the queue's element link on this descriptor, so the guest
    // finds the queue stopped at the short packet.
    if (pid == USB_TOKEN_IN && (td->ctrl & TD_CTRL_SPD) && len < max_len) {
        *int_mask |= 0x02;
        return 1;
    }
    return 0;
}

// Inline in each walk and completion: it runs once per descriptor.
[[gnu::always_inline]] inline int uhci_handle_td(UHCIState *s, UHCI_TD *td, uint32_t *int_mask,
                                                 int completion)
{
    int ret;
    // A finished descriptor keeps the status the guest has still to read.
    if (!(td->ctrl & TD_CTRL_ACTIVE)) {
        ret = 1;
    } else {
        td->ctrl &= ~TD_CTRL_STATUS_MASK;
        // The length field also holds length minus one: 7 means 8 bytes, and 0x7FF wraps to 0, an
        // empty packet.
        int max_len = int(((td->token >> 21) + 1) & 0x7FF);
        int pid = td->token & 0xFF;
        int len = 0;
        if (completion) {
            // On completion the packet's len field carries the device's result, an error code
            // included. The pending marks are cleared here, and the caller sets its own again if
            // the result is once more USB_RET_ASYNC.
            ret = take_in_result(s, td, s->usb_packet.len, max_len, &len);
            s->async_qh = 0;
            s->async_frame_addr = 0;
            ret = handle_td_result(s, td, int_mask, ret, len, max_len);
        } else if (pid != USB_TOKEN_IN && pid != USB_TOKEN_OUT && pid != USB_TOKEN_SETUP) {
            // An unknown PID is a schedule error: the descriptor is not offered to a device, and
            // -1 ends the frame.
            s->status |= UHCI_STS_HCPERR;
            uhci_update_irq(s);
            ret = -1;
        } else {
            ret = start_transfer(s, td, max_len, &len);
            ret = handle_td_result(s, td, int_mask, ret, len, max_len);
        }
    }
    // Tested after the result is in ctrl, so a descriptor that stays active for another try asks
    // for no interrupt.
    if ((td->ctrl & TD_CTRL_IOC) && !(td->ctrl & TD_CTRL_ACTIVE))
        *int_mask |= 0x01;
    return ret;
}

// Called when a device finishes the pending packet, between or outside frame walks. It finds the
// descriptor again from the guest's memory through the saved slot or queue, handles it with
// completion set and moves the link on after success. Interrupt causes go to pending_int_mask,
// which the next frame tick reports.
void uhci_async_complete_packet(USBPacket *, void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    forget_pages(s);
    UHCI_TD td;
    if (s->async_frame_addr) {
        uint32_t frame_addr = s->async_frame_addr;
        uint32_t link = ldl_phys(frame_addr);
        uint8_t *at = read_td(s, link, &td);
        // The descriptor can no longer be read: forget the transfer, so that new ones can start.
        if (!at) {
            s->async_frame_addr = 0;
            return;
        }
        uint32_t old_ctrl = td.ctrl;
        int ret = uhci_handle_td(s, &td, &s->pending_int_mask, 1);
        write_ctrl_if_changed(at, old_ctrl, td);
        if (ret == 2)
            s->async_frame_addr = frame_addr;
        else if (ret == 0)
            stl_phys(frame_addr, td.link);
    } else if (s->async_qh) {
        uint32_t qh_link = s->async_qh;
        UHCI_QH qh;
        uint8_t *qh_at = read_qh(s, qh_link, &qh);
        uint8_t *at = qh_at ? read_td(s, qh.el_link, &td) : nullptr;
        if (!at) {
            s->async_qh = 0;
            return;
        }
        uint32_t old_ctrl = td.ctrl;
        int ret = uhci_handle_td(s, &td, &s->pending_int_mask, 1);
        write_ctrl_if_changed(at, old_ctrl, td);
        if (ret == 2) {
            s->async_qh = qh_link;
        } else if (ret == 0) {
            // Move the queue on to the next descriptor, as walk_qh does for transfers that finish
            // at once.
            qh.el_link = td.link;
            write_word(qh_at + 4, qh.el_link);
        }
    }
}

// State of one frame's walk, shared by the timer and the two walkers. int_mask gathers interrupt
// causes for the next tick. budget is spent both on links followed and on elements within a queue,
// so a schedule that loops still ends. old_async_qh is the queue pending when the frame began;
// walk_qh zeroes it on meeting that queue.
struct frame_walk {
    UHCIState *s;
    uint32_t frame_addr;
    uint32_t int_mask = 0;
    int budget = UHCI_FRAME_BUDGET;
    uint32_t old_async_qh;
};

// Walks one queue head's elements; the link the walk continues with, or
// a terminated link when the frame ends.
uint32_t walk_qh(frame_walk &w, uint32_t link)
{
    UHCIState *s = w.s;
    if (link == s->async_qh) {
        // The pending transfer is still scheduled.
        w.old_async_qh = 0;
        return 1;
    }
    UHCI_QH qh;
    uint8_t *qh_at = read_qh(s, link, &qh);
    if (!qh_at)
        return 1;
    if (qh.el_link & 8)
        fprintf(logfile, "Strange: Guest set reserved bit in qh.el_link %x (fbase %x, link %x).\n",
                qh.el_link, s->fl_base_addr, link);
    for (;;) {
        if (qh.el_link & 1)
            return qh.link;
        // The element is itself a queue head: the walk continues there.
        if (qh.el_link & 2)
            return qh.el_link;
        // A single packet can be in flight, so this queue waits for a later frame.
        if (transfer_pending(s))
            return qh.link;
        if (--w.budget == 0)
            return 1;
        UHCI_TD td;
        uint8_t *at = read_td(s, qh.el_link, &td);
        if (!at)
            return 1;
        if (td.link & 8)
            fprintf(logfile, "Strange: Guest set reserved bit in td.link %x (fbase %x).\n", td.link,
                    s->fl_base_addr);
        uint32_t old_ctrl = td.ctrl;
        int ret = uhci_handle_td(s, &td, &w.int_mask, 0);
        write_ctrl_if_changed(at, old_ctrl, td);
        switch (ret) {
        case -1:
            return 1;
        case 2:
            // Keep the link with its flag bits, since the test at the top compares whole links.
            s->async_qh = link;
            return qh.link;
        case 1:
            return qh.link;
        }
        // Success advances the queue in guest memory, so a later frame resumes at the next
        // descriptor.
        qh.el_link = td.link;
        write_word(qh_at + 4, qh.el_link);
        if (qh.el_link & 8)
            fprintf(logfile, "gorf trying to set reserved bit in qh.el_link (%x)\n", qh.el_link);
        // Bit 2 is the depth-first flag. Set, the loop goes on with this queue; clear, the queue
        // has had its one descriptor for this visit and the next queue gets its turn.
        if (!(qh.el_link & 4))
            return qh.link;
    }
}

// Handles a descriptor linked outside any queue. Unlike in a queue, the walk goes on to its link
// even if it failed or was not done; only an unreadable descriptor or a result of -1 ends the
// frame.
uint32_t walk_td(frame_walk &w, uint32_t link)
{
    UHCIState *s = w.s;
    UHCI_TD td;
    uint8_t *at = read_td(s, link, &td);
    if (!at)
        return 1;
    // The one packet in flight belongs to another descriptor.
    if (transfer_pending(s))
        return td.link;
    uint32_t old_ctrl = td.ctrl;
    int ret = uhci_handle_td(s, &td, &w.int_mask, 0);
    write_ctrl_if_changed(at, old_ctrl, td);
    if (ret == -1)
        return 1;
    if (ret == 2)
        s->async_frame_addr = w.frame_addr;
    return td.link;
}

// One frame: stop if the guest cleared the run bit, advance the frame number, report the interrupt
// causes gathered since the last tick, walk the schedule from this frame's list entry, then arm
// the timer again. Causes found in this walk are therefore seen by the guest one frame later.
void uhci_frame_timer(void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    if (!(s->cmd & UHCI_CMD_RS)) {
        gorf_del_timer(s->frame_timer);
        s->status |= UHCI_STS_HCHALTED;
        return;
    }
    s->frnum = (s->frnum + 1) & 0x7FF;
    // Must come before the walk, whose own mask replaces pending_int_mask at the end.
    if (s->pending_int_mask) {
        s->status2 |= uint8_t(s->pending_int_mask);
        s->status |= UHCI_STS_USBINT;
        uhci_update_irq(s);
    }
    forget_pages(s);
    // The list has 1024 entries but frnum counts to 2047, so frames 0x001 and 0x401 both use the
    // entry at offset 4.
    frame_walk w{s, s->fl_base_addr + ((s->frnum & 0x3FFu) << 2)};
    // Taken before the walk, so a transfer that starts in this frame is not mistaken for one that
    // left the schedule.
    w.old_async_qh = s->async_qh;
    // Preset to a terminated link: if the entry cannot be read, the frame is simply empty.
    uint32_t entry[1] = {1};
    read_words(s, w.frame_addr, entry);
    uint32_t link = entry[0];
    if (link & 8)
        fprintf(logfile, "strange: guest set reserved bit in frame link pointer %x (fbase %x).\n",
                link, s->fl_base_addr);
    while (!(link & 1) && --w.budget > 0)
        link = (link & 2) ? walk_qh(w, link) : walk_td(w, link);
    s->pending_int_mask = w.int_mask;
    if (w.old_async_qh) {
        // The guest took the pending transfer out of its schedule.
        if (s->usb_packet.cancel_cb)
            s->usb_packet.cancel_cb(&s->usb_packet, s->usb_packet.cancel_opaque);
        s->async_qh = 0;
    }
    // Counted from the current time, so a late tick delays the following frames instead of causing
    // a burst to catch up.
    gorf_mod_timer(s->frame_timer, gorf_get_clock(vm_clock) + ticks_per_sec / 1000);
}

void uhci_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    // The cast needs dev to be the first member of UHCIState; uhci_init relies on the same layout.
    UHCIState *s = reinterpret_cast<UHCIState *>(pci_dev);
    int port = int(addr);
    register_ioport_write(port, 32, 2, uhci_ioport_writew, s);
    register_ioport_read(port, 32, 2, uhci_ioport_readw, s);
    register_ioport_write(port, 32, 4, uhci_ioport_writel, s);
    register_ioport_read(port, 32, 4, uhci_ioport_readl, s);
    register_ioport_write(port, 32, 1, uhci_ioport_writeb, s);
    register_ioport_read(port, 32, 1, uhci_ioport_readb, s);
}

// The order and width of the fields are the snapshot format and must match uhci_load. The port
// count is written so that loading can refuse a different layout.
void uhci_save(GORFFile *f, void *opaque)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    pci_device_save(&s->dev, f);
    gorf_put_byte(f, NB_PORTS);
    for (UHCIPort &port : s->ports)
        gorf_put_be16(f, port.ctrl);
    gorf_put_be16(f, s->cmd);
    gorf_put_be16(f, s->status);
    gorf_put_be16(f, s->intr);
    gorf_put_be16(f, s->frnum);
    gorf_put_be32(f, s->fl_base_addr);
    gorf_put_byte(f, s->sof_timing);
    gorf_put_byte(f, s->status2);
    gorf_put_timer(f, s->frame_timer);
}

int uhci_load(GORFFile *f, void *opaque, int version_id)
{
    UHCIState *s = static_cast<UHCIState *>(opaque);
    if (version_id > 1)
        return -22;
    // Snapshots of the old format have no PCI state or port count here, and their port words come
    // after status2 instead of first.
    bool old_format = loadvm_version_id == 1;
    if (!old_format) {
        int ret = pci_device_load(&s->dev, f);
        if (ret < 0)
            return ret;
        if (gorf_get_byte(f) != NB_PORTS)
            return -22;
        for (UHCIPort &port : s->ports)
            port.ctrl = uint16_t(gorf_get_be16(f));
    }
    s->cmd = uint16_t(gorf_get_be16(f));
    s->status = uint16_t(gorf_get_be16(f));
    s->intr = uint16_t(gorf_get_be16(f));
    // Masked as in the register writes, so a loaded value keeps the same range: 11 bits here, page
    // alignment for the list base.
    s->frnum = uint16_t(gorf_get_be16(f)) & 0x7FF;
    s->fl_base_addr = gorf_get_be32(f) & ~0xFFFu;
    s->sof_timing = uint8_t(gorf_get_byte(f));
    s->status2 = uint8_t(gorf_get_byte(f));
    if (old_format)
        for (UHCIPort &port : s->ports)
            port.ctrl = uint16_t(gorf_get_be16(f));
    gorf_get_timer(f, s->frame_timer);
    return 0;
}

UHCIState *uhci_init(PCIBus *bus, int devfn, uint16_t device_id)
{
    UHCIState *s = reinterpret_cast<UHCIState *>(
        pci_register_device(bus, "USB-UHCI", sizeof(UHCIState), devfn, nullptr, nullptr));
    if (!s)
        return nullptr;
    uint8_t *c = s->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, device_id);
    c[PCI_REVISION] = 0x01;
    c[PCI_CLASS_PROG] = 0x00;
    c[PCI_CLASS_DEVICE] = 0x03;
    c[PCI_CLASS_DEVICE + 1] = 0x0C;
    c[PCI_HEADER_TYPE] = 0x00;
    // Pin 4 is INTD, the line uhci_update_irq drives as irq[3].
    c[PCI_INTERRUPT_PIN] = 4;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0001);
    c[0x60] = 0x10;
    // s and i come back to uhci_attach as the port's opaque and index.
    for (int i = 0; i < NB_PORTS; i++)
        gorf_register_usb_port(&s->ports[i].port, s, i, uhci_attach);
    // Created idle; write_cmd arms it when the guest sets the run bit.
    s->frame_timer = gorf_new_timer(vm_clock, uhci_frame_timer, s);
    // The one packet in flight always completes here.
    s->usb_packet.complete_cb = uhci_async_complete_packet;
    s->usb_packet.complete_opaque = s;
    // After the ports are registered, because the reset goes through them.
    uhci_reset(s);
    pci_register_io_region(&s->dev, 4, 0x20, PCI_ADDRESS_SPACE_IO, uhci_map);
    register_savevm("UHCI usb controller", 0, 1, uhci_save, uhci_load, s);
    return s;
}

}  // namespace

void usb_uhci_piix3_init(PCIBus *bus, int devfn)
{
    UHCIState *s = uhci_init(bus, devfn, 0x7020);
    // Load-only entry without a save function: it reads the PCI state that old snapshots keep in a
    // section of its own.
    if (s)
        register_savevm("UHCI_usb_pci", 0, 1, nullptr, generic_pci_load, &s->dev);
}

void usb_uhci_piix4_init(PCIBus *bus, int devfn)
{
    uhci_init(bus, devfn, 0x7112);
}
