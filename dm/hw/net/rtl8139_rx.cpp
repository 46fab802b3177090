// The RTL8139's receive path: the address filter, then the frame with its
// CRC into the C-mode ring buffer or the next C+ receive descriptor.
#include "dm/hw/net/rtl8139.h"

#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/net.h"

#include <string.h>

namespace {


// While this bit is set the descriptor is the adapter's to fill; clearing it hands the descriptor
// back to the guest.
constexpr uint32_t CP_RX_OWN = 1u << 31;
constexpr uint32_t CP_RX_EOR = 1u << 30;
constexpr uint32_t CP_RX_FS = 1u << 29;
constexpr uint32_t CP_RX_LS = 1u << 28;
constexpr uint32_t CP_RX_STATUS_MAR = 1u << 26;
constexpr uint32_t CP_RX_STATUS_PAM = 1u << 25;
constexpr uint32_t CP_RX_STATUS_BAR = 1u << 24;
constexpr uint32_t CP_RX_BUFFER_SIZE_MASK = 0x1FFF;
constexpr uint32_t CP_RX_TAVA = 1u << 16;

// These values index cplus_class_bits and ring_class_bits, so the order of all three must agree.
enum frame_class { CLASS_NONE, CLASS_BROADCAST, CLASS_MULTICAST, CLASS_PHYSICAL };
// The status bits of each class, in a C+ descriptor and in a ring header.
constexpr uint32_t cplus_class_bits[] = {0, CP_RX_STATUS_BAR, CP_RX_STATUS_MAR, CP_RX_STATUS_PAM};
constexpr uint16_t ring_class_bits[] = {0, RxBroadcast, RxMulticast, RxPhysical};

// The frame's class, or -1 when the filter rejects it.
int rtl8139_filter(RTL8139State *s, const uint8_t *buf)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Accepting everything skips the address tests, so the frame gets no class bits and no
    // per-class tally.
    if (s->RxConfig & AcceptAllPhys)
        return CLASS_NONE;
    RTL8139TallyCounters *t = &s->tally_counters;
    // Broadcast has to be tested first, because its first byte also has the multicast bit set.
    if (!memcmp(buf, broadcast, 6)) {
        if (!(s->RxConfig & AcceptBroadcast))
            return -1;
        t->RxOkBrd++;
        return CLASS_BROADCAST;
    }
    if (buf[0] & 0x01) {
        // The index picks one bit of the multicast table: 43 is bit 3 of byte 5.
        int idx = compute_mcast_idx(buf);
        if (!(s->RxConfig & AcceptMulticast) || !(s->mult[idx >> 3] & (1 << (idx & 7))))
            return -1;
        t->RxOkMul++;
        return CLASS_MULTICAST;
    }
    if (!(s->RxConfig & AcceptMyPhys) || memcmp(buf, s->phys, 6))
        return -1;
    t->RxOkPhy++;
    return CLASS_PHYSICAL;
}

void rx_missed(RTL8139State *s)
{
    s->RxMissed++;
    s->tally_counters.RxERR++;
    s->tally_counters.MissPkt++;
}

// Each frame takes exactly one descriptor, so the buffer must hold the frame and its CRC together.
bool cplus_receive(RTL8139State *s, const uint8_t *buf, int size, int frame_class)
{
    uint64_t ring = uint64_t(s->RxRingAddrHI) << 32 | s->RxRingAddrLO;
    uint64_t desc = ring + 16 * uint64_t(s->currCPlusRxDesc);
    uint32_t w[4];
    cpu_physical_memory_read(desc, w, 16);
    uint32_t rxdw0 = w[0], rxdw1 = w[1];
    uint32_t buffer_size = rxdw0 & CP_RX_BUFFER_SIZE_MASK;
    // A 214-byte frame needs 218 bytes, so it fits a buffer of 1600 but not one of 100. On refusal
    // the index stays put, and the next frame tries the same descriptor.
    if (!(rxdw0 & CP_RX_OWN) || uint32_t(size) + 4 > buffer_size) {
        s->IntrStatus |= RxOverflow;
        rx_missed(s);
        rtl8139_update_irq(s);
        return false;
    }
    uint64_t rx_addr = uint64_t(w[3]) << 32 | w[2];
    uint8_t crc[4];
    eth_store_fcs(crc, buf, size);
    // Frame and CRC are written before the descriptor is given back, so the guest does not see a
    // finished descriptor with old data behind it.
    cpu_physical_memory_write(rx_addr, buf, size);
    cpu_physical_memory_write(rx_addr + uint64_t(size), crc, 4);

    rxdw0 &= ~(CP_RX_OWN | CP_RX_BUFFER_SIZE_MASK);
    // The length replaces the buffer size in the same bits. A physical match of 214 bytes sets
    // 0x320000DA, and the end-of-ring bit survives from the guest's word.
    rxdw0 |= CP_RX_FS | CP_RX_LS | cplus_class_bits[frame_class] | uint32_t(size + 4);
    rxdw1 &= ~CP_RX_TAVA;
    const uint32_t back[2] = {rxdw0, rxdw1};
    // Only the first two words go back; the buffer address is left alone.
    cpu_physical_memory_write(desc, back, 8);
    s->tally_counters.RxOk++;
    // The ring ends at its end-of-ring descriptor, and at 64 at the most.
    if ((w[0] & CP_RX_EOR) || s->currCPlusRxDesc + 1 >= CPLUS_RING_SIZE)
        s->currCPlusRxDesc = 0;
    else
        s->currCPlusRxDesc++;
    return true;
}

// Writes at RxBufAddr and moves it on, so consecutive calls lay their pieces end to end.
void rtl8139_write_buffer(RTL8139State *s, const void *buf, int size)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t n = uint32_t(size);
    if (s->RxBufAddr + n > s->RxBufferSize) {
        // In an 8192-byte ring, 300 bytes at 8004 split into 188 at the end and 112 at the start.
        // If RxBufAddr already equals the ring size, the first part is empty.
        uint32_t wrapped = (s->RxBufAddr + n) % s->RxBufferSize;
        // With RxNoWrap a ring below 64 KB is written straight on past its end; ring_receive
        // brings RxBufAddr back into range afterwards.
        if (wrapped && (s->RxBufferSize == 65536 || !(s->RxConfig & RxNoWrap))) {
            uint32_t first = n - wrapped;
            cpu_physical_memory_write(uint64_t(s->RxBuf) + s->RxBufAddr, p, int(first));
            cpu_physical_memory_write(s->RxBuf, p + first, int(wrapped));
            s->RxBufAddr = wrapped;
            return;
        }
    }
    cpu_physical_memory_write(uint64_t(s->RxBuf) + s->RxBufAddr, p, size);
    s->RxBufAddr += n;
}

// Zero means the two pointers are equal, which both callers take as an empty ring, not a full one.
uint32_t rx_space(const RTL8139State *s)
{
    return (s->RxBufferSize + s->RxBufPtr - s->RxBufAddr) % s->RxBufferSize;
}

bool ring_receive(RTL8139State *s, const uint8_t *buf, int size, int frame_class)
{
    uint32_t avail = rx_space(s);
    // The 8 is the header and the CRC: a 1500-byte frame needs 1508 and is refused when 1500 are
    // free.
    if (avail != 0 && uint32_t(size) + 8 >= avail) {
        s->IntrStatus |= RxOverflow;
        s->RxMissed++;
        rtl8139_update_irq(s);
        return false;
    }
    // The length, CRC included, goes above the status: a 60-byte physical match gives 0x00404001,
    // stored low byte first.
    uint32_t header = uint32_t(size + 4) << 16 | RxStatusOK | ring_class_bits[frame_class];
    uint8_t head[4], crc[4];
    for (int i = 0; i < 4; ++i)
        head[i] = uint8_t(header >> (8 * i));
    eth_store_fcs(crc, buf, size);
    rtl8139_write_buffer(s, head, 4);
    rtl8139_write_buffer(s, buf, size);
    rtl8139_write_buffer(s, crc, 4);
    // The next header starts on a multiple of four: an end at 69 moves to 72, and one at 8190 of
    // 8192 moves to 0.
    s->RxBufAddr = ((s->RxBufAddr + 3) % s->RxBufferSize) & ~3u;
    return true;
}

}  // namespace

void rtl8139_do_receive(void *opaque, const uint8_t *buf, int size, int do_interrupt)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    if (!s->clock_enabled || !rtl8139_receiver_enabled(s) || size < 0)
        return;
    uint8_t padded[ETH_MIN_FRAME];
    // Padding comes before the filter and changes both buf and size. The result may lie in padded,
    // which therefore has to last for the whole call.
    buf = eth_pad_frame(buf, &size, padded);
    int frame_class = rtl8139_filter(s, buf);
    if (frame_class < 0) {
        s->tally_counters.RxERR++;
        return;
    }
    if (size > ETH_MAX_FRAME) {
        rx_missed(s);
        return;
    }
    bool stored = rtl8139_cp_receiver_enabled(s) ? cplus_receive(s, buf, size, frame_class)
                                                 : ring_receive(s, buf, size, frame_class);
    // Both receive paths have already raised RxOverflow and updated the interrupt line when they
    // refuse a frame.
    if (!stored)
        return;
    s->IntrStatus |= RxOK;
    // Without do_interrupt the cause is still recorded in IntrStatus; only the line update is left
    // out.
    if (do_interrupt)
        rtl8139_update_irq(s);
}

void rtl8139_receive(void *opaque, const uint8_t *buf, int size)
{
    rtl8139_do_receive(opaque, buf, size, 1);
}

int rtl8139_can_receive(void *opaque)
{
    RTL8139State *s = static_cast<RTL8139State *>(opaque);
    // A stopped receiver also answers yes, and rtl8139_do_receive then drops the frame. In C+ mode
    // room is judged per descriptor, not here.
    if (!s->clock_enabled || !rtl8139_receiver_enabled(s) || rtl8139_cp_receiver_enabled(s))
        return 1;
    uint32_t avail = rx_space(s);
    return avail == 0 || avail >= 1514;
}

void rtl8139_transfer_frame(RTL8139State *s, const uint8_t *buf, int size, int do_interrupt)
{
    if (!size)
        return;
    // Loopback needs every bit of the TxLoopBack field set. The frame then passes through the
    // adapter's own filter and size limit like one from outside.
    if ((s->TxConfig & TxLoopBack) == TxLoopBack)
        rtl8139_do_receive(s, buf, size, do_interrupt);
    else if (s->vc)
        gorf_send_packet(s->vc, buf, size);
}
