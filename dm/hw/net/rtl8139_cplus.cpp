// The RTL8139's C+ transmit: frames assembled from a ring of descriptors,
// the IPv4, TCP and UDP checksums inserted and large TCP sends cut into
// segments on the way out; and the tally counters' image.
#include "dm/hw/net/rtl8139.h"

#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/net/eth_frame.h"
#include "dm/savevm.h"

#include <stddef.h>
#include <string.h>

namespace {

// The CP_TX_ bits are all in a descriptor's first word, whose low 16 bits are the buffer length.
constexpr uint32_t CP_TX_OWN = 1u << 31;
constexpr uint32_t CP_TX_EOR = 1u << 30;
constexpr uint32_t CP_TX_FS = 1u << 29;
constexpr uint32_t CP_TX_LS = 1u << 28;
constexpr uint32_t CP_TX_LGSEN = 1u << 27;
constexpr uint32_t CP_TX_IPCS = 1u << 18;
constexpr uint32_t CP_TX_UDPCS = 1u << 17;
constexpr uint32_t CP_TX_TCPCS = 1u << 16;
constexpr uint32_t CP_TX_STATUS_MASK = (1u << 25) | 0x00F00000;
constexpr uint32_t CP_TX_BUFFER_SIZE_MASK = 0xFFFF;

// One more than the largest length a descriptor can give, so a single 65535-byte buffer still
// fits.
constexpr int CP_TX_BUFFER_SIZE = 65536;
constexpr int ETH_HLEN = 14;
constexpr int ETH_MTU = 1500;
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_PUSH = 0x08;

// Network byte order: the bytes 08 00 read as 0x0800.
uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Keeps only the low 16 bits of v, which callers rely on for wrapping counters.
void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t ip_checksum(const uint8_t *data, int length)
{
    return eth_checksum_fold(eth_checksum_add(0, data, length));
}

// The checksum of a TCP or UDP segment of `length` bytes behind an IPv4
// header, with its own checksum field cleared first.
void l4_checksum(uint8_t *ip, uint8_t *l4, int length, uint8_t protocol, int field)
{
    put16(l4 + field, 0);
    uint8_t pseudo[12];
    // Source and destination address, the 8 bytes at offset 12 of the IPv4 header. The pseudo
    // header's 12 bytes are an even count, so the segment's 16-bit words stay aligned in the
    // running sum.
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    put16(pseudo + 10, uint32_t(length));
    uint16_t sum = eth_checksum_fold(eth_checksum_add(eth_checksum_add(0, pseudo, 12), l4, length));
    if (protocol == 17 && sum == 0)
        sum = 0xFFFF;  // zero means no checksum in UDP
    put16(l4 + field, sum);
}

// The checksum field lies inside the summed header, so it must be zero before the sum is taken.
void set_ip_checksum(uint8_t *ip, int hlen)
{
    put16(ip + 10, 0);
    put16(ip + 10, ip_checksum(ip, hlen));
}

// The lengths the guest's headers give, checked against the frame.
struct ipv4_frame {
    uint8_t *ip;
    int hlen;
    int total;      // IP total length
    bool lengths_ok;  // header and total length lie inside the frame
};

// hlen stays 0 for a frame that is too short or not version 4, and callers test that first.
// Padding is allowed: a 60-byte frame with total length 40 passes, as 14 + 40 <= 60, and the 6
// spare bytes stay out of later sums.
ipv4_frame parse_ipv4(uint8_t *buf, int size)
{
    ipv4_frame f{buf + ETH_HLEN, 0, 0, false};
    if (size < ETH_HLEN + 20 || (f.ip[0] >> 4) != 4)
        return f;
    f.hlen = (f.ip[0] & 0x0F) * 4;
    f.total = get16(f.ip + 2);
    f.lengths_ok = f.hlen >= 20 && f.total >= f.hlen && ETH_HLEN + f.total <= size;
    return f;
}

// Needs lengths_ok and a TCP header length between 20 and the IP payload, which ipv4_offload
// checks; otherwise payload could go negative. With total length 4040 and two 20-byte headers,
// payload is 4000 and chunk 1460, giving segments of 1460, 1460 and 1080 bytes.
void send_segments(RTL8139State *s, const uint8_t *buf, const ipv4_frame &f)
{
    const uint8_t *tcp = f.ip + f.hlen;
    int tcp_hlen = (tcp[12] >> 4) * 4;
    int headers = ETH_HLEN + f.hlen + tcp_hlen;
    int payload = f.total - f.hlen - tcp_hlen;
    // Both headers are at most 60 bytes, so chunk is at least 1380 and the loop advances. Headers
    // plus chunk come to exactly ETH_HLEN + ETH_MTU, the size of segment.
    int chunk = ETH_MTU - f.hlen - tcp_hlen;
    uint16_t id = get16(f.ip + 4);
    uint32_t seq = uint32_t(tcp[4]) << 24 | uint32_t(tcp[5]) << 16 | uint32_t(tcp[6]) << 8 | tcp[7];
    uint8_t flags = tcp[13];
    uint8_t segment[ETH_HLEN + ETH_MTU];
    // A send without data still leaves as one segment.
    for (int offset = 0, n = 0; offset < payload || (payload == 0 && n == 0); offset += chunk, ++n) {
        int size = payload - offset < chunk ? payload - offset : chunk;
        // Each round starts from the guest's own headers, so the edits below never build on those
        // of the previous segment.
        memcpy(segment, buf, size_t(headers));
        memcpy(segment + headers, buf + headers + offset, size_t(size));
        uint8_t *ip = segment + ETH_HLEN;
        uint8_t *th = ip + f.hlen;
        bool last = offset + size >= payload;
        // FIN and PUSH belong to the end of the data, so earlier segments drop them: flags 0x19 go
        // out as 0x10 until the last one.
        th[13] = last ? flags : uint8_t(flags & ~(TCP_FLAG_FIN | TCP_FLAG_PUSH));
        uint32_t sn = seq + uint32_t(offset);
        for (int i = 0; i < 4; ++i)
            th[4 + i] = uint8_t(sn >> (24 - 8 * i));
        put16(ip + 2, uint32_t(f.hlen + tcp_hlen + size));
        // The identification rises by one per segment and wraps through put16: 65535 is followed
        // by 0.
        put16(ip + 4, uint32_t(id + n));
        // Both checksums come after the last header edit, and are written whether or not the
        // descriptor set CP_TX_IPCS or CP_TX_TCPCS.
        l4_checksum(ip, th, tcp_hlen + size, 6, 16);
        set_ip_checksum(ip, f.hlen);
        rtl8139_transfer_frame(s, segment, headers + size, 0);
    }
}

// Offloads on an IPv4 frame; returns the length left to send (0 once the
// frame has gone out in segments).
int ipv4_offload(RTL8139State *s, uint8_t *buf, int size, uint32_t txdw0)
{
    ipv4_frame f = parse_ipv4(buf, size);
    if (!f.hlen)
        return size;
    // Needs only the header to lie inside the frame, so it is done even when the total length
    // turns out to be wrong.
    if ((txdw0 & CP_TX_IPCS) && f.hlen >= 20 && f.hlen <= size - ETH_HLEN)
        set_ip_checksum(f.ip, f.hlen);
    // Lengths that run past the frame leave it as the guest gave it.
    if (!f.lengths_ok)
        return size;
    uint8_t protocol = f.ip[9];
    uint8_t *l4 = f.ip + f.hlen;
    int l4_length = f.total - f.hlen;
    if ((txdw0 & CP_TX_LGSEN) && protocol == 6) {
        // Byte 12 of the TCP header is read only once 20 bytes are known to be there; a shorter
        // segment gives 0 and leaves unsegmented.
        int tcp_hlen = l4_length >= 20 ? (l4[12] >> 4) * 4 : 0;
        if (tcp_hlen < 20 || tcp_hlen > l4_length)
            return size;
        send_segments(s, buf, f);
        return 0;
    }
    if ((txdw0 & CP_TX_TCPCS) && protocol == 6 && l4_length >= 20)
        l4_checksum(f.ip, l4, l4_length, 6, 16);
    else if ((txdw0 & CP_TX_UDPCS) && protocol == 17 && l4_length >= 8)
        l4_checksum(f.ip, l4, l4_length, 17, 6);
    return size;
}

// Drops the partly gathered frame with its buffer; a later descriptor allocates a new one.
void cplus_abort(RTL8139State *s)
{
    gorf_free(s->cplus_txbuffer);
    s->cplus_txbuffer = nullptr;
    s->cplus_txbuffer_len = 0;
    s->cplus_txbuffer_offset = 0;
    s->tally_counters.TxERR++;
    s->tally_counters.TxAbt++;
}

// txdw0 is the word of the frame's last descriptor, so offload bits set only on earlier
// descriptors have no effect.
void cplus_send_assembled(RTL8139State *s, uint32_t txdw0)
{
    uint8_t *buf = s->cplus_txbuffer;
    int size = s->cplus_txbuffer_offset;
    int len = s->cplus_txbuffer_len;
    // Detached so that nothing reached from the transfer can free or refill the buffer while it is
    // in use.
    s->cplus_txbuffer = nullptr;
    s->cplus_txbuffer_len = 0;
    s->cplus_txbuffer_offset = 0;
    // The EtherType at offset 12 must be IPv4; a VLAN tag there also means no offload.
    if ((txdw0 & (CP_TX_LGSEN | CP_TX_IPCS | CP_TX_UDPCS | CP_TX_TCPCS)) && size >= ETH_HLEN &&
        get16(buf + 12) == 0x0800)
        size = ipv4_offload(s, buf, size, txdw0);
    // Checked after offloading: a large TCP send has become size 0 by now, so it counts as one
    // TxOk and still makes the closing transfer call.
    if (size > ETH_MAX_FRAME) {
        // Too long to leave unsegmented: aborted.
        s->tally_counters.TxERR++;
        s->tally_counters.TxAbt++;
    } else {
        s->tally_counters.TxOk++;
        rtl8139_transfer_frame(s, buf, size, 1);
    }
    // The buffer goes back for the next frame to save an allocation, unless another was installed
    // meanwhile; then this one is freed.
    if (!s->cplus_txbuffer) {
        s->cplus_txbuffer = buf;
        s->cplus_txbuffer_len = len;
    } else {
        gorf_free(buf);
    }
}

// One descriptor; false when the ring holds no more for the adapter.
bool cplus_transmit_one(RTL8139State *s)
{
    uint64_t ring = uint64_t(s->TxAddr[1]) << 32 | s->TxAddr[0];
    uint64_t desc = ring + 16 * uint64_t(s->currCPlusTxDesc);
    uint32_t w[4];
    cpu_physical_memory_read(desc, w, 16);
    uint32_t txdw0 = w[0];
    if (!(txdw0 & CP_TX_OWN))
        return false;
    // A first-segment descriptor discards whatever an unfinished frame had gathered, but keeps the
    // buffer.
    if (txdw0 & CP_TX_FS)
        s->cplus_txbuffer_offset = 0;
    if (!s->cplus_txbuffer) {
        s->cplus_txbuffer = static_cast<uint8_t *>(gorf_mallocz(CP_TX_BUFFER_SIZE));
        s->cplus_txbuffer_len = s->cplus_txbuffer ? CP_TX_BUFFER_SIZE : 0;
        s->cplus_txbuffer_offset = 0;
    }
    int length = int(txdw0 & CP_TX_BUFFER_SIZE_MASK);
    // A frame may reach 65535 bytes: at offset 65000 a length of 535 is taken and 536 aborts.
    if (!s->cplus_txbuffer || s->cplus_txbuffer_offset + length >= s->cplus_txbuffer_len) {
        cplus_abort(s);
        return false;
    }
    uint64_t buffer = uint64_t(w[3]) << 32 | w[2];
    cpu_physical_memory_read(buffer, s->cplus_txbuffer + s->cplus_txbuffer_offset, length);
    s->cplus_txbuffer_offset += length;
    // Wraps on the guest's end-of-ring mark or after index 63, so a ring without the mark is still
    // bounded.
    if ((txdw0 & CP_TX_EOR) || s->currCPlusTxDesc + 1 >= CPLUS_RING_SIZE)
        s->currCPlusTxDesc = 0;
    else
        s->currCPlusTxDesc++;
    // Clearing the ownership bit hands the descriptor back, and only this word is written. The
    // first, last and offload bits survive the mask, so the test below can still use txdw0.
    txdw0 &= ~(CP_TX_OWN | CP_TX_STATUS_MASK);
    cpu_physical_memory_write(desc, &txdw0, 4);
    if (txdw0 & CP_TX_LS)
        cplus_send_assembled(s, txdw0);
    return true;
}

// The order here is both the guest image's and the saved state's, so reordering entries changes
// both formats. The widths must add up to the 64 bytes of the dump's image.
const struct {
    size_t offset;
    int width;
} tally_layout[] = {
    {offsetof(RTL8139TallyCounters, TxOk), 8},     {offsetof(RTL8139TallyCounters, RxOk), 8},
    {offsetof(RTL8139TallyCounters, TxERR), 8},    {offsetof(RTL8139TallyCounters, RxERR), 4},
    {offsetof(RTL8139TallyCounters, MissPkt), 2},  {offsetof(RTL8139TallyCounters, FAE), 2},
    {offsetof(RTL8139TallyCounters, Tx1Col), 4},   {offsetof(RTL8139TallyCounters, TxMCol), 4},
    {offsetof(RTL8139TallyCounters, RxOkPhy), 8},  {offsetof(RTL8139TallyCounters, RxOkBrd), 8},
    {offsetof(RTL8139TallyCounters, RxOkMul), 4},  {offsetof(RTL8139TallyCounters, TxAbt), 2},
    {offsetof(RTL8139TallyCounters, TxUndrn), 2},
};

// v starts at zero because memcpy fills only width bytes; on a little-endian host these are the
// low ones, so the counter comes out zero-extended.
uint64_t tally_get(const RTL8139TallyCounters *t, size_t offset, int width)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(t) + offset;
    uint64_t v = 0;
    memcpy(&v, p, size_t(width));
    return v;
}

void tally_set(RTL8139TallyCounters *t, size_t offset, int width, uint64_t v)
{
    memcpy(reinterpret_cast<uint8_t *>(t) + offset, &v, size_t(width));
}

}  // namespace

void rtl8139_cplus_transmit(RTL8139State *s)
{
    // A descriptor whose buffer lies on our own registers would poll again.
    if (s->cplus_tx_running)
        return;
    s->cplus_tx_running = 1;
    int count = 0;
    // One pass over the ring at the most: a ring the adapter cannot give
    // back (outside guest RAM) would otherwise never end.
    for (uint32_t n = 0; n < CPLUS_RING_SIZE; ++n) {
        // Asked for each descriptor, since DMA that lands on the adapter's registers may switch
        // the transmitter off midway.
        if (!rtl8139_transmitter_enabled(s) || !rtl8139_cp_transmitter_enabled(s))
            break;
        if (!cplus_transmit_one(s))
            break;
        ++count;
    }
    s->cplus_tx_running = 0;
    // One status update covers the whole pass, and a poll that finds no descriptor to take raises
    // nothing.
    if (count > 0) {
        s->IntrStatus |= TxOK;
        rtl8139_update_irq(s);
    }
}

void rtl8139_tally_counters_clear(RTL8139TallyCounters *counters)
{
    memset(counters, 0, sizeof *counters);
}

// Fields go out low byte first whatever the host's order: a MissPkt of 0x0102 becomes 02 01 at
// bytes 28 and 29.
void rtl8139_tally_counters_dump(RTL8139State *s, uint64_t address)
{
    uint8_t image[64];
    size_t at = 0;
    for (const auto &field : tally_layout) {
        uint64_t v = tally_get(&s->tally_counters, field.offset, field.width);
        for (int i = 0; i < field.width; ++i)
            image[at++] = uint8_t(v >> (8 * i));
    }
    cpu_physical_memory_write(address, image, sizeof image);
}

// Big-endian in the stream, unlike the guest image, with each counter at its own width.
void rtl8139_tally_counters_save(GORFFile *f, const RTL8139TallyCounters *counters)
{
    for (const auto &field : tally_layout) {
        uint64_t v = tally_get(counters, field.offset, field.width);
        if (field.width == 8)
            gorf_put_be64(f, v);
        else if (field.width == 4)
            gorf_put_be32(f, uint32_t(v));
        else
            gorf_put_be16(f, unsigned(v));
    }
}

void rtl8139_tally_counters_load(GORFFile *f, RTL8139TallyCounters *counters)
{
    for (const auto &field : tally_layout) {
        // The widths in tally_layout are 8, 4 and 2 only, so the last branch stands for 2.
        uint64_t v = field.width == 8   ? gorf_get_be64(f)
                     : field.width == 4 ? gorf_get_be32(f)
                                        : gorf_get_be16(f);
        tally_set(counters, field.offset, field.width, v);
    }
}
