// The OHCI host controller: its registers and root hub, the frame timer
// that walks the periodic, control and bulk lists of endpoint and transfer
// descriptors in guest memory, and the done queue written back through the
// HCCA. One packet is in flight at a time.
#include "dm/hw/usb/ohci.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/run_state.h"
#include "dm/usb_ports.h"

#include <stdio.h>
#include <string.h>

// Length of a frame and of one full-speed bit in vm_clock ticks, shared by all controllers and set
// by the first usb_ohci_init. With 1000000000 ticks per second they are 1000000 and 83.
int64_t usb_frame_time;
int64_t usb_bit_time;

namespace {

#define OHCI_CTL_PLE (1 << 2)
#define OHCI_CTL_CLE (1 << 4)
#define OHCI_CTL_BLE (1 << 5)
// The four bus states below are values of this two-bit field left in place, so they compare
// directly with ctl & OHCI_CTL_HCFS, without a shift.
#define OHCI_CTL_HCFS (3 << 6)
#define OHCI_USB_RESET 0x00
#define OHCI_USB_RESUME 0x40
#define OHCI_USB_OPERATIONAL 0x80
#define OHCI_USB_SUSPEND 0xC0

#define OHCI_STATUS_HCR (1 << 0)
#define OHCI_STATUS_CLF (1 << 1)
#define OHCI_STATUS_BLF (1 << 2)

// The same bit positions serve intr_status (what happened) and intr (what is enabled). MIE is used
// only in intr, as the gate for all the others.
#define OHCI_INTR_WD (1 << 1)
#define OHCI_INTR_SF (1 << 2)
#define OHCI_INTR_RD (1 << 3)
#define OHCI_INTR_RHSC (1 << 6)
#define OHCI_INTR_MIE (1u << 31)

#define OHCI_PORT_CCS (1 << 0)
#define OHCI_PORT_PES (1 << 1)
#define OHCI_PORT_PSS (1 << 2)
#define OHCI_PORT_PRS (1 << 4)
#define OHCI_PORT_PPS (1 << 8)
#define OHCI_PORT_LSDA (1 << 9)
#define OHCI_PORT_CSC (1 << 16)
#define OHCI_PORT_PESC (1 << 17)
#define OHCI_PORT_PRSC (1 << 20)
// Covers bits 16 to 20, the change bits, which the guest clears by writing ones to them.
#define OHCI_PORT_WTC (0x1F << 16)

#define OHCI_ED_SKIP (1 << 14)
#define OHCI_ED_F (1 << 15)
// H (halted) and C (toggle carry) live in the low bits of the ED's head pointer. Descriptors are
// 16-byte aligned, so OHCI_DPTR_MASK must be applied before head is used as an address.
#define OHCI_ED_H 1
#define OHCI_ED_C 2
#define OHCI_DPTR_MASK 0xFFFFFFF0u

#define OHCI_TD_R (1 << 18)

// Condition codes go into the top four bits of a descriptor's flags, or from bit 12 up in an
// isochronous offset word.
#define OHCI_CC_NOERROR 0x0
#define OHCI_CC_STALL 0x4
#define OHCI_CC_DEVICENOTRESPONDING 0x5
#define OHCI_CC_UNEXPECTEDPID 0x7
#define OHCI_CC_DATAOVERRUN 0x8
#define OHCI_CC_DATAUNDERRUN 0x9

// Endpoint and transfer descriptors visited in one pass over a list: a
// list or a descriptor chain that loops ends there.
#define OHCI_LIST_BUDGET 256

// The field order is the guest memory layout. read_ed and write_ed move four dwords starting at
// flags, so the fields must stay adjacent and in this order; the same holds for ohci_td and the
// first four fields of ohci_iso_td.
struct ohci_ed {
    uint32_t flags, tail, head, next;
};

struct ohci_td {
    uint32_t flags, cbp, next, be;
};

// One descriptor serves up to eight consecutive frames, one offset word each. A word gives the
// start of its frame's data until the frame is served, then holds the condition code and size.
struct ohci_iso_td {
    uint32_t flags, bp, next, be;
    uint16_t offset[8];
};

// Guest layout: 32 list heads in bytes 0 to 127, the frame number at 128 and the done queue head
// at 132.
struct ohci_hcca {
    uint32_t intr[32];
    uint16_t frame, pad;
    uint32_t done;
};

// The width must stay below 32, since shifting 1u by 32 is undefined.
uint32_t bits(uint32_t v, int shift, int width)
{
    return (v >> shift) & ((1u << width) - 1);
}

void set_bits(uint32_t *v, int shift, int width, uint32_t value)
{
    uint32_t mask = ((1u << width) - 1) << shift;
    *v = (*v & ~mask) | ((value << shift) & mask);
}

void get_dwords(uint32_t addr, uint32_t *buf, int n)
{
    for (int i = 0; i < n; i++)
        buf[i] = ldl_phys(addr + 4 * uint32_t(i));
}

void put_dwords(uint32_t addr, const uint32_t *buf, int n)
{
    for (int i = 0; i < n; i++)
        stl_phys(addr + 4 * uint32_t(i), buf[i]);
}

void read_ed(uint32_t addr, ohci_ed *ed)
{
    get_dwords(addr, &ed->flags, 4);
}

void write_ed(uint32_t addr, const ohci_ed *ed)
{
    put_dwords(addr, &ed->flags, 4);
}

void read_td(uint32_t addr, ohci_td *td)
{
    get_dwords(addr, &td->flags, 4);
}

void write_td(uint32_t addr, const ohci_td *td)
{
    put_dwords(addr, &td->flags, 4);
}

// Offsets are packed two to a dword with the even index in the low half; write_iso_td packs them
// the same way.
void read_iso_td(uint32_t addr, ohci_iso_td *td)
{
    get_dwords(addr, &td->flags, 4);
    for (int i = 0; i < 4; i++) {
        uint32_t w = ldl_phys(addr + 16 + 4 * uint32_t(i));
        td->offset[2 * i] = uint16_t(w);
        td->offset[2 * i + 1] = uint16_t(w >> 16);
    }
}

void write_iso_td(uint32_t addr, const ohci_iso_td *td)
{
    put_dwords(addr, &td->flags, 4);
    for (int i = 0; i < 4; i++)
        stl_phys(addr + 16 + 4 * uint32_t(i),
                 uint32_t(td->offset[2 * i]) | uint32_t(td->offset[2 * i + 1]) << 16);
}

void read_hcca(uint32_t addr, ohci_hcca *hcca)
{
    get_dwords(addr, hcca->intr, 32);
    uint32_t w = ldl_phys(addr + 128);
    hcca->frame = uint16_t(w);
    hcca->pad = uint16_t(w >> 16);
    hcca->done = ldl_phys(addr + 132);
}

void write_hcca(uint32_t addr, const ohci_hcca *hcca)
{
    put_dwords(addr, hcca->intr, 32);
    stl_phys(addr + 128, uint32_t(hcca->frame) | uint32_t(hcca->pad) << 16);
    stl_phys(addr + 132, hcca->done);
}

// Works out the line as a level from both registers, so it can be called after a change to either.
// The line stays high until the guest clears the status bit, its enable or MIE.
void ohci_intr_update(OHCIState *s)
{
    int level = (s->intr & OHCI_INTR_MIE) && (s->intr_status & s->intr);
    gorf_set_irq(s->irq, level);
}

void ohci_set_interrupt(OHCIState *s, uint32_t intr)
{
    s->intr_status |= intr;
    ohci_intr_update(s);
}

// Called with a device to plug it in and with null to unplug it. ohci_reset also calls it, with
// the device already on the port, to rebuild the port bits it has just zeroed.
void ohci_attach(USBPort *port1, USBDevice *dev)
{
    OHCIState *s = static_cast<OHCIState *>(port1->opaque);
    OHCIPort *port = &s->rhport[port1->index];
    uint32_t old_state = port->ctrl;
    if (dev) {
        // The old occupant is detached first, so that it gets its own detach message before the
        // pointer is replaced.
        if (port->port.dev)
            usb_attach(port1, nullptr);
        port->ctrl |= OHCI_PORT_CCS | OHCI_PORT_CSC;
        if (dev->speed == USB_SPEED_LOW)
            port->ctrl |= OHCI_PORT_LSDA;
        else
            port->ctrl &= ~OHCI_PORT_LSDA;
        port->port.dev = dev;
        // A device plugged in while the bus is suspended counts as a resume signal. ohci_reset
        // zeroes ctl before it re-attaches, so this does not fire there.
        if ((s->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND)
            ohci_set_interrupt(s, OHCI_INTR_RD);
        usb_send_msg(dev, USB_MSG_ATTACH);
    } else {
        if (port->ctrl & OHCI_PORT_CCS) {
            port->ctrl &= ~OHCI_PORT_CCS;
            port->ctrl |= OHCI_PORT_CSC;
        }
        // An enabled port loses its enable with the device, and that is reported as a change of
        // its own beside the connect change.
        if (port->ctrl & OHCI_PORT_PES) {
            port->ctrl &= ~OHCI_PORT_PES;
            port->ctrl |= OHCI_PORT_PESC;
        }
        if (port->port.dev)
            usb_send_msg(port->port.dev, USB_MSG_DETACH);
        port->port.dev = nullptr;
    }
    // Comparing the whole word gives one interrupt however many bits moved, and none when nothing
    // did.
    if (old_state != port->ctrl)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

// The device sets cancel_cb when it keeps a packet, and offer clears it beforehand, so the
// callback belongs to the packet in flight. Zeroing async_td marks the packet as free again.
void ohci_cancel_async(OHCIState *s)
{
    if (s->async_td && s->usb_packet.cancel_cb)
        s->usb_packet.cancel_cb(&s->usb_packet, s->usb_packet.cancel_opaque);
    s->async_td = 0;
}

void ohci_bus_stop(OHCIState *s)
{
    if (s->eof_timer) {
        gorf_del_timer(s->eof_timer);
        gorf_free_timer(s->eof_timer);
    }
    // The null pointer makes a second stop do nothing; otherwise the timer would be freed twice,
    // as a reset may follow a suspend.
    s->eof_timer = nullptr;
}

// Reached from the system reset, from a control write that selects the reset state, and from the
// reset bits at offsets 0x08 and 0x64. It leaves the bus stopped until the guest selects the
// operational state.
void ohci_reset(void *opaque)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    ohci_bus_stop(s);
    s->ctl = 0;
    s->old_ctl = 0;
    s->status = 0;
    s->intr_status = 0;
    // With only MIE enabled no status bit can raise the line, so the connect changes reported by
    // the loop below stay pending in intr_status without an interrupt.
    s->intr = OHCI_INTR_MIE;
    s->hcca = 0;
    s->ctrl_head = s->ctrl_cur = 0;
    s->bulk_head = s->bulk_cur = 0;
    s->per_cur = 0;
    s->done = 0;
    // 7 means that no write-back of the done queue is scheduled.
    s->done_count = 7;
    s->fsmps = 0x2778;
    // 11999, one less than the 12000 bit times in a one-millisecond frame at 12 Mbit/s.
    s->fi = 0x2EDF;
    s->fit = 0;
    s->frt = 0;
    s->frame_number = 0;
    s->pstart = 0;
    s->lst = 0x628;
    s->rhdesc_a = uint32_t(s->num_ports) | 0x200;
    s->rhdesc_b = 0;
    s->rhstatus = 0;
    for (int i = 0; i < s->num_ports; i++) {
        OHCIPort *port = &s->rhport[i];
        port->ctrl = 0;
        if (port->port.dev)
            ohci_attach(&port->port, port->port.dev);
    }
    ohci_cancel_async(s);
}

// The bytes a descriptor's buffer spans from cbp to be, across at most one
// page boundary; -1 for an end before the start within one page.
int buffer_length(uint32_t cbp, uint32_t be)
{
    // A zero pointer at either end is an empty buffer, which makes a zero-length packet.
    if (cbp == 0 || be == 0)
        return 0;
    // Both ends are inclusive: 0x1000 to 0x103F is 64 bytes.
    if ((cbp & ~0xFFFu) == (be & ~0xFFFu))
        return be < cbp ? -1 : int(be - cbp + 1);
    // The two pages need not be adjacent, so only the offsets count. For cbp 0x1FF0 and be 0x500F
    // this is 0x00F - 0xFF0 + 0x1001 = 32, 16 bytes in each page. The largest result is 8192,
    // which usb_buf has to hold.
    return int((be & 0xFFF) - (cbp & 0xFFF) + 0x1001);
}

// Copies between usb_buf and a buffer from `start` to the end of its page,
// the rest from the start of the page of `end`.
void copy_buffer(OHCIState *s, uint32_t start, uint32_t end, int len, int write)
{
    // For start 0x1FF0, end 0x500F and 32 bytes, the first 16 go at 0x1FF0 and the other 16 at
    // 0x5000. Only the page of end matters, so a shorter len works with the same end. A nonzero
    // write copies into guest memory.
    int n = int(0x1000 - (start & 0xFFF));
    if (n > len)
        n = len;
    cpu_physical_memory_rw(start, s->usb_buf, n, write);
    if (n == len)
        return;
    cpu_physical_memory_rw(end & ~0xFFFu, s->usb_buf + n, len - n, write);
}

// Offers the packet to each enabled port in turn. A device answers USB_RET_NODEV when the address
// is not its own; any other answer, including a NAK or USB_RET_ASYNC, ends the search.
int ohci_broadcast(OHCIState *s, USBPacket *p)
{
    for (int i = 0; i < s->num_ports; i++) {
        OHCIPort *port = &s->rhport[i];
        if (!(port->ctrl & OHCI_PORT_PES) || !port->port.dev)
            continue;
        int ret = port->port.dev->handle_packet(port->port.dev, p);
        if (ret != USB_RET_NODEV)
            return ret;
    }
    return USB_RET_NODEV;
}

void ohci_async_complete_packet(USBPacket *packet, void *opaque);

// Fills the controller's only packet, so callers check first that async_td is zero. The address is
// in bits 0 to 6 of the ED flags and the endpoint in bits 7 to 10: 0x85 is device 5, endpoint 1.
void offer(OHCIState *s, int pid, const ohci_ed *ed, int len)
{
    USBPacket *p = &s->usb_packet;
    p->pid = pid;
    p->devaddr = uint8_t(bits(ed->flags, 0, 7));
    p->devep = uint8_t(bits(ed->flags, 7, 4));
    p->data = s->usb_buf;
    p->len = len;
    p->complete_cb = ohci_async_complete_packet;
    p->complete_opaque = s;
    // A callback left from an earlier packet must not be run by ohci_cancel_async for this one.
    p->cancel_cb = nullptr;
}

// Moves a finished descriptor to the done queue.
void retire(OHCIState *s, ohci_ed *ed, uint32_t addr, uint32_t *td_next, uint32_t td_flags)
{
    // Advances the ED to the next descriptor while keeping the halt and carry bits. The done queue
    // is linked through the same next field, newest first, so the caller must write the descriptor
    // back afterwards for the link to reach the guest.
    ed->head = (ed->head & 0xF) | (*td_next & OHCI_DPTR_MASK);
    *td_next = s->done;
    s->done = addr;
    // Bits 21 to 23 say how many frames the write-back may wait, and the shortest wait in the
    // queue wins: after a 2, a 5 leaves the count at 2. A 7 asks for none and never lowers it.
    int di = int(bits(td_flags, 21, 3));
    if (di < s->done_count)
        s->done_count = di;
}

// -1 means the ED does not settle the direction. ohci_service_td then looks in the transfer
// descriptor, while ohci_service_iso_td gives up.
int direction_pid(uint32_t dir, bool iso)
{
    switch (dir) {
    case 1: return USB_TOKEN_OUT;
    case 2: return USB_TOKEN_IN;
    case 0: return iso ? USB_TOKEN_SETUP : -1;
    default: return -1;
    }
}

// Returns 1 when the ED's service stops here, 0 to continue.
int ohci_service_td(OHCIState *s, ohci_ed *ed)
{
    uint32_t addr = ed->head & OHCI_DPTR_MASK;
    // The descriptor at the head may be the one whose packet a device kept. Until that packet
    // completes, the ED waits.
    bool completion = s->async_td && addr == s->async_td;
    if (completion && !s->async_complete)
        return 1;
    ohci_td td;
    read_td(addr, &td);
    int pid = direction_pid(bits(ed->flags, 11, 2), false);
    if (pid < 0) {
        // Indexed by the descriptor's own direction field, whose numbering differs from the ED's:
        // here 0 is SETUP.
        static const int td_pids[] = {USB_TOKEN_SETUP, USB_TOKEN_OUT, USB_TOKEN_IN};
        uint32_t dir = bits(td.flags, 19, 2);
        if (dir == 3) {
            fprintf(stderr, "usb-ohci: Bad direction\n");
            return 1;
        }
        pid = td_pids[dir];
    }
    int len = buffer_length(td.cbp, td.be);
    int ret;
    if (len < 0) {
        // An end before the start: a buffer of no sensible size.
        ret = 0;
        set_bits(&td.flags, 28, 4, OHCI_CC_DATAOVERRUN);
    } else {
        if (len && pid != USB_TOKEN_IN && !completion)
            copy_buffer(s, td.cbp, td.be, len, 0);
        if (completion) {
            // The finished packet carries its result in len. Clearing async_td frees the packet
            // for the next descriptor.
            ret = s->usb_packet.len;
            s->async_td = 0;
            s->async_complete = 0;
        } else {
            // The packet is in use for some other descriptor, so this one stays at the head for a
            // later pass.
            if (s->async_td)
                return 1;
            offer(s, pid, ed, len);
            ret = ohci_broadcast(s, &s->usb_packet);
            if (ret == USB_RET_ASYNC) {
                // The device kept the packet. The descriptor's address is remembered so that the
                // completion can be matched to it when the lists are walked again.
                s->async_td = addr;
                return 1;
            }
        }
        // For IN, no more than the buffer's size is copied to the guest. For OUT and SETUP, any
        // answer that is not an error counts as the whole buffer sent.
        if (ret >= 0) {
            if (pid == USB_TOKEN_IN)
                copy_buffer(s, td.cbp, td.be, ret < len ? ret : len, 1);
            else
                ret = len;
        }
        // A short IN is a success only if the descriptor allows it with OHCI_TD_R; otherwise it
        // ends in an underrun and halts the ED.
        if (ret == len || (pid == USB_TOKEN_IN && ret >= 0 && ret < len && (td.flags & OHCI_TD_R))) {
            if (ret == len) {
                // Zero tells the guest that the buffer was used up; otherwise cbp is left at the
                // first byte not filled.
                td.cbp = 0;
            } else if ((td.cbp & 0xFFF) + uint32_t(ret) > 0xFFF) {
                // The data ran on into the second page. With cbp 0x1FF0, be 0x500F and 20 bytes
                // received, 16 fit in the first page and cbp becomes 0x5004.
                td.cbp = (td.be & ~0xFFFu) + ((td.cbp + uint32_t(ret)) & 0xFFF);
            } else {
                td.cbp += uint32_t(ret);
            }
            td.flags |= 1 << 25;
            td.flags ^= 1 << 24;
            set_bits(&td.flags, 28, 4, OHCI_CC_NOERROR);
            set_bits(&td.flags, 26, 2, 0);
            // The flipped data toggle, bit 24 of the descriptor, is carried in the ED's head.
            // retire keeps the low four bits, so it survives the move to the next descriptor.
            ed->head = (ed->head & ~uint32_t(OHCI_ED_C)) | (bits(td.flags, 24, 1) << 1);
        } else {
            if (ret >= 0) {
                set_bits(&td.flags, 28, 4, OHCI_CC_DATAUNDERRUN);
            } else {
                switch (ret) {
                case USB_RET_NODEV:
                case USB_RET_NAK:
                    // Nothing is retired or written: the descriptor stays at the head and is
                    // offered again on a later pass.
                    return 1;
                case USB_RET_STALL:
                    set_bits(&td.flags, 28, 4, OHCI_CC_STALL);
                    break;
                case USB_RET_BABBLE:
                    set_bits(&td.flags, 28, 4, OHCI_CC_DATAOVERRUN);
                    break;
                default:
                    fprintf(stderr, "usb-ohci: Bad device response %d\n", ret);
                    set_bits(&td.flags, 28, 4, OHCI_CC_UNEXPECTEDPID);
                    set_bits(&td.flags, 26, 2, 3);
                    break;
                }
            }
            // A halted ED is passed over by ohci_service_ed_list until the guest clears the bit.
            ed->head |= OHCI_ED_H;
        }
    }
    if (len < 0)
        ed->head |= OHCI_ED_H;
    // This must come before write_td, because it puts the done queue link into td.next.
    retire(s, ed, addr, &td.next, td.flags);
    write_td(addr, &td);
    return bits(td.flags, 28, 4) != OHCI_CC_NOERROR;
}

// The guest address an isochronous offset word points at.
uint32_t iso_address(const ohci_iso_td &td, uint16_t offset)
{
    // Bit 12 picks the page, that of bp when clear and that of be when set. With bp 0x8000 and be
    // 0x9FFF, offset 0xF010 gives 0x9010.
    uint32_t page = (offset & (1 << 12)) ? (td.be & ~0xFFFu) : (td.bp & ~0xFFFu);
    return page + (offset & 0xFFF);
}

// Serves at most one frame's packet. It returns 0 only for an expired descriptor, so that the next
// one in the chain can still be tried in the same frame.
int ohci_service_iso_td(OHCIState *s, ohci_ed *ed, int completion)
{
    uint32_t addr = ed->head & OHCI_DPTR_MASK;
    ohci_iso_td td;
    read_iso_td(addr, &td);
    // The 16-bit cast keeps the difference right when the frame number wraps: frame 2 with a start
    // of 0xFFFE gives 4. A negative value means the descriptor is not due yet.
    int relative = int16_t(s->frame_number - uint16_t(bits(td.flags, 0, 16)));
    int fc = int(bits(td.flags, 24, 3));
    if (relative < 0)
        return 1;
    // fc is the index of the descriptor's last frame, so beyond it no offset word applies and the
    // whole descriptor is retired as overrun.
    if (relative > fc) {
        set_bits(&td.flags, 28, 4, OHCI_CC_DATAOVERRUN);
        retire(s, ed, addr, &td.next, td.flags);
        write_iso_td(addr, &td);
        return 0;
    }
    uint32_t dir = bits(ed->flags, 11, 2);
    int pid = direction_pid(dir, true);
    if (pid < 0) {
        printf("usb-ohci: Bad direction %d\n", int(dir));
        return 1;
    }
    if (!td.bp || !td.be) {
        printf("usb-ohci: ISO_TD bp 0x%.8x be 0x%.8x\n", td.bp, td.be);
        return 1;
    }
    uint16_t start_offset = td.offset[relative];
    // The last frame has no following offset; its data ends at be instead.
    uint16_t next_offset = relative < fc ? td.offset[relative + 1] : 0;
    // An offset word needs at least one of its top three bits set. 0xE000 passes, while 0x0040,
    // the result of a completed 64-byte IN, does not.
    if (!(start_offset >> 13) || (relative < fc && !(next_offset >> 13))) {
        printf("usb-ohci: ISO_TD cc != not accessed 0x%.8x 0x%.8x\n", start_offset, next_offset);
        return 1;
    }
    if (relative < fc && start_offset > next_offset) {
        printf("usb-ohci: ISO_TD start_offset=0x%.8x > next_offset=0x%.8x\n", start_offset,
               next_offset);
        return 1;
    }
    uint32_t start_addr = iso_address(td, start_offset);
    // The end is the byte before the next frame's start: with bp 0x8000, offsets 0xE000 and 0xE040
    // give 0x8000 to 0x803F, 64 bytes.
    uint32_t end_addr = relative < fc ? iso_address(td, uint16_t(next_offset - 1)) : td.be;
    int len = buffer_length(start_addr, end_addr);
    // Offsets that are both 0xE010 put the end one byte before the start, which becomes a
    // zero-length packet.
    if (len < 0)
        len = 0;
    if (len && pid != USB_TOKEN_IN)
        copy_buffer(s, start_addr, end_addr, len, 0);
    int ret;
    if (completion) {
        ret = s->usb_packet.len;
    } else {
        if (s->async_td)
            return 1;
        offer(s, pid, ed, len);
        ret = ohci_broadcast(s, &s->usb_packet);
        if (ret == USB_RET_ASYNC)
            return 1;
    }
    // A reference into the descriptor, so the result reaches the guest with write_iso_td below. A
    // 64-byte IN leaves 0x0040 and a NAK 0x4000.
    uint16_t &word = td.offset[relative];
    auto set_word = [&word](uint32_t cc, uint32_t size) {
        word = uint16_t(cc << 12 | (size & 0xFFF));
    };
    if (pid == USB_TOKEN_IN && ret >= 0 && ret <= len) {
        copy_buffer(s, start_addr, end_addr, ret, 1);
        set_word(OHCI_CC_NOERROR, uint32_t(ret));
    } else if (pid != USB_TOKEN_IN && ret == len) {
        set_word(OHCI_CC_NOERROR, 0);
    } else if (ret > len) {
        printf("usb-ohci: DataOverrun %d > %zu\n", ret, size_t(len));
        set_word(OHCI_CC_DATAOVERRUN, uint32_t(len));
    } else if (ret >= 0) {
        printf("usb-ohci: DataUnderrun %d\n", ret);
        set_word(OHCI_CC_DATAUNDERRUN, word);
    } else if (ret == USB_RET_NODEV) {
        set_word(OHCI_CC_DEVICENOTRESPONDING, 0);
    } else if (ret == USB_RET_NAK || ret == USB_RET_STALL) {
        printf("usb-ohci: got NAK/STALL %d\n", ret);
        set_word(OHCI_CC_STALL, 0);
    } else {
        printf("usb-ohci: Bad device response %d\n", ret);
        set_word(OHCI_CC_UNEXPECTEDPID, word);
    }
    // Only the last frame retires the descriptor. Before that it stays at the head and the next
    // frame uses the next offset word. An error in one frame shows in its word alone and does not
    // halt the ED.
    if (relative == fc) {
        set_bits(&td.flags, 28, 4, OHCI_CC_NOERROR);
        retire(s, ed, addr, &td.next, td.flags);
    }
    write_iso_td(addr, &td);
    return 1;
}

// Walks one list and returns whether some ED that was neither halted nor skipped had a descriptor
// queued, even if it could not be finished. ohci_process_lists uses this to tell when a list has
// run dry.
int ohci_service_ed_list(OHCIState *s, uint32_t head, int completion)
{
    int active = 0;
    // One allowance covers both loops, so a long descriptor chain also shortens the walk over the
    // EDs behind it.
    int budget = OHCI_LIST_BUDGET;
    ohci_ed ed;
    for (uint32_t cur = head; cur && budget > 0; cur = ed.next & OHCI_DPTR_MASK) {
        budget--;
        read_ed(cur, &ed);
        // By halting or skipping an ED the guest takes it back, so a packet still in flight for
        // its first descriptor is cancelled.
        if ((ed.head & OHCI_ED_H) || (ed.flags & OHCI_ED_SKIP)) {
            if (s->async_td && (ed.head & OHCI_DPTR_MASK) == s->async_td)
                ohci_cancel_async(s);
            continue;
        }
        // The queue is empty when head reaches tail; the descriptor at tail is not served.
        while ((ed.head & OHCI_DPTR_MASK) != ed.tail && budget-- > 0) {
            active = 1;
            int stop = (ed.flags & OHCI_ED_F) ? ohci_service_iso_td(s, &ed, completion)
                                              : ohci_service_td(s, &ed);
            if (stop)
                break;
        }
        // The service functions move head only in this local copy, so the guest sees progress and
        // the halt bit through this write.
        write_ed(cur, &ed);
    }
    return active;
}

// The guest sets the filled bit after queueing work, and it is cleared here once a walk finds
// none. Until then the list is walked again at each frame.
void ohci_process_lists(OHCIState *s, int completion)
{
    if ((s->ctl & OHCI_CTL_CLE) && (s->status & OHCI_STATUS_CLF)) {
        if (!ohci_service_ed_list(s, s->ctrl_head, completion)) {
            s->ctrl_cur = 0;
            s->status &= ~OHCI_STATUS_CLF;
        }
    }
    if ((s->ctl & OHCI_CTL_BLE) && (s->status & OHCI_STATUS_BLF)) {
        if (!ohci_service_ed_list(s, s->bulk_head, completion)) {
            s->bulk_cur = 0;
            s->status &= ~OHCI_STATUS_BLF;
        }
    }
}

// Runs when a device finishes a packet it had kept. The control and bulk lists are walked at once
// to deliver the result; a descriptor on a periodic list is picked up by a later frame's walk.
void ohci_async_complete_packet(USBPacket *, void *opaque)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    s->async_complete = 1;
    ohci_process_lists(s, 1);
}

void ohci_sof(OHCIState *s)
{
    // The frame's start time is what ohci_get_frame_remaining counts from. The next frame is timed
    // from now, not from the previous deadline, so a late timer shifts the frames after it.
    s->sof_time = gorf_get_clock(vm_clock);
    gorf_mod_timer(s->eof_timer, s->sof_time + usb_frame_time);
    ohci_set_interrupt(s, OHCI_INTR_SF);
}

void ohci_frame_boundary(void *opaque)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    ohci_hcca hcca;
    read_hcca(s->hcca, &hcca);
    if (s->ctl & OHCI_CTL_PLE)
        ohci_service_ed_list(s, hcca.intr[s->frame_number & 0x1F], 0);
    // True for a list that was enabled at the last frame and has been switched off since. Its
    // packet must not complete into descriptors the guest may now reuse.
    if (s->async_td && (s->old_ctl & ~s->ctl & (OHCI_CTL_BLE | OHCI_CTL_CLE)))
        ohci_cancel_async(s);
    s->old_ctl = s->ctl;
    ohci_process_lists(s, 0);
    s->frt = s->fit;
    s->frame_number = uint16_t(s->frame_number + 1);
    hcca.frame = s->frame_number;
    // The queue is handed over only once the guest has acknowledged the previous one by clearing
    // WD. Until then done_count stays 0 and descriptors keep gathering in s->done.
    if (s->done_count == 0 && !(s->intr_status & OHCI_INTR_WD)) {
        // Descriptor addresses leave bit 0 free; here it tells the guest that other enabled
        // interrupts are pending too.
        hcca.done = s->done | ((s->intr & s->intr_status) ? 1 : 0);
        s->done = 0;
        s->done_count = 7;
        ohci_set_interrupt(s, OHCI_INTR_WD);
    }
    // The count falls by one per frame. A descriptor retired in this call with a delay of 2 is
    // handed over two frames later, one with 0 in this same call.
    if (s->done_count != 7 && s->done_count != 0)
        s->done_count--;
    ohci_sof(s);
    write_hcca(s->hcca, &hcca);
}

void ohci_bus_start(OHCIState *s)
{
    s->eof_timer = gorf_new_timer(vm_clock, ohci_frame_boundary, s);
    if (!s->eof_timer) {
        fprintf(stderr, "usb-ohci: %s: gorf_new_timer failed\n", s->name);
        return;
    }
    // The first frame starts now, but the lists are first walked when the timer expires a frame
    // later.
    ohci_sof(s);
}

void ohci_set_ctl(OHCIState *s, uint32_t val)
{
    uint32_t old_state = s->ctl & OHCI_CTL_HCFS;
    // Stored before the switch, because ohci_reset zeroes ctl: enable bits written together with
    // the reset state do not survive.
    s->ctl = val;
    uint32_t new_state = s->ctl & OHCI_CTL_HCFS;
    // Writes that change only the list enables leave the frame timer alone.
    if (old_state == new_state)
        return;
    switch (new_state) {
    case OHCI_USB_OPERATIONAL:
        ohci_bus_start(s);
        break;
    case OHCI_USB_SUSPEND:
        ohci_bus_stop(s);
        break;
    case OHCI_USB_RESET:
        ohci_reset(s);
        break;
    }
}

uint32_t ohci_get_frame_remaining(OHCIState *s)
{
    // Bit 31 carries the toggle copied from fit at the last frame boundary. The count itself reads
    // 0 when the bus is not operational or the frame is already over.
    uint32_t fr = uint32_t(s->frt) << 31;
    if ((s->ctl & OHCI_CTL_HCFS) != OHCI_USB_OPERATIONAL)
        return fr;
    int64_t elapsed = gorf_get_clock(vm_clock) - s->sof_time;
    if (elapsed < 0 || elapsed >= usb_frame_time)
        return fr;
    // With 83 ticks per bit, 500000 ticks into the frame give 11999 - 6024 = 5975.
    int64_t remaining = int64_t(s->fi) - elapsed / usb_bit_time;
    return fr | (uint32_t(remaining) & 0xFFFF);
}

// Bits act when written as one, and zeros change nothing. The order settles conflicts: bits 0 and
// 16 together leave the ports powered, and bits 15 and 31 together leave bit 15 clear.
void ohci_set_hub_status(OHCIState *s, uint32_t val)
{
    uint32_t old_state = s->rhstatus;
    if (val & (1u << 17))
        s->rhstatus &= ~(1u << 17);
    if (val & 1)
        for (int i = 0; i < s->num_ports; i++)
            s->rhport[i].ctrl &= ~uint32_t(OHCI_PORT_PPS);
    if (val & (1u << 16))
        for (int i = 0; i < s->num_ports; i++)
            s->rhport[i].ctrl |= OHCI_PORT_PPS;
    if (val & (1u << 15))
        s->rhstatus |= 1u << 15;
    if (val & (1u << 31))
        s->rhstatus &= ~(1u << 15);
    if (old_state != s->rhstatus)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

// Sets a port bit that needs a device; without one the guest sees a
// connect change instead.
void port_set_if_connected(OHCIPort *port, uint32_t bit)
{
    if (!(port->ctrl & OHCI_PORT_CCS)) {
        port->ctrl |= OHCI_PORT_CSC;
        return;
    }
    port->ctrl |= bit;
}

void ohci_port_set_status(OHCIState *s, int portnum, uint32_t val)
{
    OHCIPort *port = &s->rhport[portnum];
    uint32_t old_state = port->ctrl;
    // Acknowledged changes are cleared first, so that a change caused by the same write is not
    // lost.
    if (val & OHCI_PORT_WTC)
        port->ctrl &= ~(val & OHCI_PORT_WTC);
    // On a write the bits have other meanings than on a read: this one disables the port, and LSDA
    // below removes its power.
    if (val & OHCI_PORT_CCS)
        port->ctrl &= ~uint32_t(OHCI_PORT_PES);
    if (val & OHCI_PORT_PES)
        port_set_if_connected(port, OHCI_PORT_PES);
    if (val & OHCI_PORT_PSS)
        port_set_if_connected(port, OHCI_PORT_PSS);
    // The connect bit guarantees a device behind port.dev. The reset finishes within the write, so
    // the guest finds the port enabled and PRSC set on its next read.
    if ((val & OHCI_PORT_PRS) && (port->ctrl & OHCI_PORT_CCS)) {
        usb_send_msg(port->port.dev, USB_MSG_RESET);
        port->ctrl &= ~uint32_t(OHCI_PORT_PRS);
        port->ctrl |= OHCI_PORT_PRSC | OHCI_PORT_PES;
    }
    if (val & OHCI_PORT_LSDA)
        port->ctrl &= ~uint32_t(OHCI_PORT_CCS | OHCI_PORT_PSS | OHCI_PORT_PRS | OHCI_PORT_PPS);
    if (val & OHCI_PORT_PPS)
        port->ctrl |= OHCI_PORT_PPS;
    if (old_state != port->ctrl)
        ohci_set_interrupt(s, OHCI_INTR_RHSC);
}

// Ports start at 0x54, four bytes each. Both handlers test this before their switch, so with four
// or more ports the range covers 0x60 and hides hstatus there.
bool is_port_register(const OHCIState *s, uint32_t offset)
{
    return offset >= 0x54 && offset < 0x54 + 4 * uint32_t(s->num_ports);
}

uint32_t ohci_mem_read(void *opaque, uint64_t addr)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    uint32_t offset = uint32_t(addr - s->mem_base);
    if (offset & 3) {
        fprintf(logfile, "usb-ohci: Mis-aligned read\n");
        return 0xFFFFFFFFu;
    }
    if (is_port_register(s, offset))
        return s->rhport[(offset - 0x54) >> 2].ctrl | OHCI_PORT_PPS;
    switch (offset) {
    case 0x00: return 0x10;
    case 0x04: return s->ctl;
    case 0x08: return s->status;
    case 0x0C: return s->intr_status;
    // One register seen through a set and a clear address; both read back the enables.
    case 0x10:
    case 0x14: return s->intr;
    case 0x18: return s->hcca;
    case 0x1C: return s->per_cur;
    case 0x20: return s->ctrl_head;
    case 0x24: return s->ctrl_cur;
    case 0x28: return s->bulk_head;
    case 0x2C: return s->bulk_cur;
    case 0x30: return s->done;
    case 0x34: return s->fi | uint32_t(s->fsmps) << 16 | uint32_t(s->fit) << 31;
    case 0x38: return ohci_get_frame_remaining(s);
    case 0x3C: return s->frame_number;
    case 0x40: return s->pstart;
    case 0x44: return s->lst;
    case 0x48: return s->rhdesc_a;
    case 0x4C: return s->rhdesc_b;
    case 0x50: return s->rhstatus;
    case 0x60: return s->hstatus & s->hmask;
    case 0x64: return s->hreset;
    case 0x68: return s->hmask;
    case 0x6C: return s->htest;
    default:
        fprintf(logfile, "ohci_read: Bad offset %x\n", offset);
        return 0xFFFFFFFFu;
    }
}

void ohci_mem_write(void *opaque, uint64_t addr, uint32_t val)
{
    OHCIState *s = static_cast<OHCIState *>(opaque);
    uint32_t offset = uint32_t(addr - s->mem_base);
    if (offset & 3) {
        fprintf(logfile, "usb-ohci: Mis-aligned write\n");
        return;
    }
    if (is_port_register(s, offset)) {
        ohci_port_set_status(s, int((offset - 0x54) >> 2), val);
        return;
    }
    switch (offset) {
    case 0x04:
        ohci_set_ctl(s, val);
        break;
    case 0x08:
        s->status |= val & ~uint32_t(3 << 6);
        // ohci_reset zeroes status, so the reset bit already reads as clear when the guest next
        // looks.
        if (s->status & OHCI_STATUS_HCR)
            ohci_reset(s);
        break;
    case 0x0C:
        // Writing a one acknowledges the interrupt; the line drops once no enabled bit is left.
        s->intr_status &= ~val;
        ohci_intr_update(s);
        break;
    case 0x10:
        s->intr |= val;
        ohci_intr_update(s);
        break;
    case 0x14:
        s->intr &= ~val;
        ohci_intr_update(s);
        break;
    // The masks force the alignment the structures need, 256 bytes for the HCCA and 16 for the
    // descriptor lists.
    case 0x18: s->hcca = val & ~0xFFu; break;
    case 0x20: s->ctrl_head = val & ~0xFu; break;
    case 0x24: s->ctrl_cur = val & ~0xFu; break;
    case 0x28: s->bulk_head = val & ~0xFu; break;
    case 0x2C: s->bulk_cur = val & ~0xFu; break;
    case 0x34:
        s->fi = uint16_t(val & 0x3FFF);
        s->fsmps = uint16_t((val >> 16) & 0x7FFF);
        s->fit = uint8_t(val >> 31);
        break;
    // Writes to these registers are accepted and ignored.
    case 0x3C:
    case 0x48:
    case 0x4C:
        break;
    case 0x40: s->pstart = val & 0xFFFF; break;
    case 0x44: s->lst = val & 0xFFFF; break;
    case 0x50:
        ohci_set_hub_status(s, val);
        break;
    case 0x60: s->hstatus &= ~(val & s->hmask); break;
    case 0x64:
        // ohci_reset leaves hreset alone, so the other bits of this write survive the reset that
        // bit 0 asks for.
        s->hreset = val & ~1u;
        if (val & 1)
            ohci_reset(s);
        break;
    case 0x68: s->hmask = val; break;
    case 0x6C: s->htest = val; break;
    default:
        fprintf(logfile, "ohci_write: Bad offset %x\n", offset);
        break;
    }
}

// One entry per access width; all three widths share a handler.
CPUReadMemoryFunc *ohci_readfn[3] = {ohci_mem_read, ohci_mem_read, ohci_mem_read};
CPUWriteMemoryFunc *ohci_writefn[3] = {ohci_mem_write, ohci_mem_write, ohci_mem_write};

void ohci_mapfunc(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    // The cast relies on the PCI device being the first member of OHCIPCIState.
    OHCIPCIState *ohci = reinterpret_cast<OHCIPCIState *>(pci_dev);
    // The handlers subtract mem_base to find a register, so it must follow the region whenever the
    // guest moves it.
    ohci->state.mem_base = addr;
    cpu_register_physical_memory(addr, 256, uint32_t(ohci->state.mem));
}

}  // namespace

// The state must arrive zeroed, since ohci_reset frees whatever eof_timer points at. num_ports has
// to be set before the reset, which loops over the ports and reports their count in rhdesc_a.
void usb_ohci_init(OHCIState *ohci, int num_ports, int, gorf_irq irq, ohci_type type,
                   const char *name)
{
    if (usb_frame_time == 0) {
        usb_frame_time = ticks_per_sec / 1000;
        // The floor of 1 keeps ohci_get_frame_remaining from dividing by zero with a slow clock.
        usb_bit_time = ticks_per_sec >= 12000000 ? ticks_per_sec / 12000000 : 1;
    }
    ohci->mem = cpu_register_io_memory(0, ohci_readfn, ohci_writefn, ohci);
    ohci->name = name;
    ohci->irq = irq;
    ohci->type = type;
    ohci->num_ports = num_ports < 1 ? 1 : num_ports > OHCI_MAX_PORTS ? OHCI_MAX_PORTS : num_ports;
    for (int i = 0; i < ohci->num_ports; i++)
        gorf_register_usb_port(&ohci->rhport[i].port, ohci, i, ohci_attach);
    ohci->async_td = 0;
    gorf_register_reset(ohci_reset, ohci);
    ohci_reset(ohci);
}

void usb_ohci_init_pci(PCIBus *bus, int num_ports, int devfn)
{
    OHCIPCIState *ohci = reinterpret_cast<OHCIPCIState *>(
        pci_register_device(bus, "OHCI USB", sizeof(OHCIPCIState), devfn, nullptr, nullptr));
    if (!ohci) {
        fprintf(stderr, "usb-ohci: Failed to register PCI device\n");
        return;
    }
    uint8_t *c = ohci->pci_dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x106B);
    pci_set_word(c + PCI_DEVICE_ID, 0x003F);
    // Class 0x0C, subclass 0x03 and interface 0x10 mark a USB controller of the OHCI kind, by
    // which a guest can choose its driver.
    c[PCI_CLASS_PROG] = 0x10;
    c[PCI_CLASS_DEVICE] = 0x03;
    c[PCI_CLASS_DEVICE + 1] = 0x0C;
    c[PCI_INTERRUPT_PIN] = 1;
    usb_ohci_init(&ohci->state, num_ports, devfn, ohci->pci_dev.irq[0], OHCI_TYPE_PCI, "OHCI USB");
    // Registered after usb_ohci_init, because ohci_mapfunc needs the memory handle created there.
    pci_register_io_region(&ohci->pci_dev, 0, 256, PCI_ADDRESS_SPACE_MEM, ohci_mapfunc);
}

// The variant without PCI: the registers sit at a fixed address, so mem_base is set once here
// rather than by a mapping callback.
void usb_ohci_init_pxa(uint64_t base, int num_ports, int devfn, gorf_irq irq)
{
    OHCIState *ohci = static_cast<OHCIState *>(gorf_mallocz(sizeof(OHCIState)));
    if (!ohci)
        return;
    usb_ohci_init(ohci, num_ports, devfn, irq, OHCI_TYPE_PXA, "OHCI USB");
    ohci->mem_base = base;
    cpu_register_physical_memory(base, 4096, uint32_t(ohci->mem));
}
