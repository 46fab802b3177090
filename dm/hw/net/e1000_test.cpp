// The e1000 played by a driver over its memory BAR with guest RAM behind it:
// the register file, EEPROM and PHY, the receive ring with its filters and
// FCS, the transmit ring with checksum insertion and segmentation (checked
// by tshark), and the bounds on what the guest gives it.
#include "dm/hw/net/e1000.h"
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

#include <string.h>
#include <zlib.h>

#include <memory>

namespace {

using nic::bytes;

constexpr uint64_t MMIO = 0xF0000000;
constexpr uint64_t RX_RING = 0x100000, TX_RING = 0x110000;
constexpr uint64_t RX_BUFS = 0x200000, TX_BUFS = 0x300000;
constexpr uint64_t OUTSIDE_RAM = 0x7F000000;
constexpr uint32_t FCS_RESIDUE = 0x2144DF1C;

enum : uint32_t {
    CTRL = 0x0,
    EECD = 0x10,
    EERD = 0x14,
    MDIC = 0x20,
    ICR = 0xC0,
    ICS = 0xC8,
    IMS = 0xD0,
    RCTL = 0x100,
    TCTL = 0x400,
    RDBAL = 0x2800,
    RDLEN = 0x2808,
    RDH = 0x2810,
    RDT = 0x2818,
    TDBAL = 0x3800,
    TDLEN = 0x3808,
    TDH = 0x3810,
    TDT = 0x3818,
    MTA = 0x5200,
    RA = 0x5400,
    GPRC = 0x4074,
};

// What a driver leaves in the TCP or UDP checksum field for the adapter:
// the pseudo-header's sum of addresses, protocol and `length`, not inverted.
void seed_pseudo_header(bytes &f, size_t field, uint8_t protocol, uint32_t length)
{
    uint32_t sum = protocol + length;
    for (size_t i = 26; i < 34; i += 2)
        sum += uint32_t(f[i] << 8 | f[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    f[field] = uint8_t(sum >> 8);
    f[field + 1] = uint8_t(sum);
}

class E1000 : public nic::adapter_test {
protected:
    void SetUp() override
    {
        mac_last = 0x61;
        adapter_test::SetUp();
        pci_e1000_init(bus, &nd, -1);
        s = static_cast<E1000State *>(vlan->first_client->next->opaque);
        enable_function(s->dev.devfn, uint32_t(MMIO));
    }
    void w(uint32_t r, uint32_t v)
    {
        harness::mmio_write(MMIO + r, v, 4);
    }
    uint32_t r(uint32_t reg)
    {
        return harness::mmio_read(MMIO + reg, 4);
    }

    // `n` receive descriptors with 2 KB buffers, all given to the adapter.
    void rx_ring(int n, uint32_t rctl = 0x8002)
    {
        for (int i = 0; i < n; ++i) {
            uint64_t at = RX_RING + 16 * uint64_t(i);
            memset(ram->at(at), 0, 16);
            put32(at, uint32_t(RX_BUFS + 0x800 * uint64_t(i)));
        }
        const uint8_t *m = nd.macaddr;
        w(RA, uint32_t(m[0] | m[1] << 8 | m[2] << 16) | uint32_t(m[3]) << 24);
        w(RA + 4, uint32_t(m[4] | m[5] << 8) | 0x80000000u);
        w(RDBAL, uint32_t(RX_RING));
        w(RDLEN, uint32_t(16 * n));
        w(RDH, 0);
        w(RDT, uint32_t(n - 1));
        w(RCTL, rctl);
    }
    uint8_t rx_status(int i)
    {
        return ram->at(RX_RING + 16 * uint64_t(i))[12];
    }
    uint16_t rx_length(int i)
    {
        return uint16_t(get32(RX_RING + 16 * uint64_t(i) + 8));
    }

    void tx_ring(int n)
    {
        memset(ram->at(TX_RING), 0, 16 * size_t(n));
        w(TDBAL, uint32_t(TX_RING));
        w(TDLEN, uint32_t(16 * n));
        w(TDH, 0);
        w(TDT, 0);
        w(TCTL, 0x02);
    }
    void tx_desc(int i, uint64_t buffer, uint32_t lower, uint32_t upper = 0)
    {
        uint64_t at = TX_RING + 16 * uint64_t(i);
        put32(at, uint32_t(buffer));
        put32(at + 4, uint32_t(buffer >> 32));
        put32(at + 8, lower);
        put32(at + 12, upper);
    }
    E1000State *s = nullptr;
};

TEST_F(E1000, RegisterFileEepromAndPhy)
{
    EXPECT_EQ(std::string(vlan->first_client->next->info_str), "e1000 macaddr=52:54:00:12:34:61");
    EXPECT_EQ(r(CTRL), 0x00140240u);
    w(CTRL, 0);  // not writable
    EXPECT_EQ(r(CTRL), 0x00140240u);
    // A narrow write changes only its own bytes.
    w(RCTL, 0x0000ABCD);
    harness::mmio_write(MMIO + RCTL + 2, 0x1234, 2);
    EXPECT_EQ(r(RCTL), 0x1234ABCDu);
    harness::mmio_write(MMIO + RCTL + 1, 0x00, 1);
    EXPECT_EQ(r(RCTL), 0x123400CDu);
    EXPECT_EQ(harness::mmio_read(MMIO + RCTL + 2, 2), 0x1234u);
    // EERD: word 12 in the top half, done and the address below.
    w(EERD, 0x0C01);
    EXPECT_EQ(r(EERD), 0x80860C10u);
    w(EERD, 0x4001);
    EXPECT_EQ(r(EERD), 0u);
    // The same EEPROM bit by bit through EECD: the MAC address, and a
    // checksum that makes the 64 words add up to 0xBABA.
    auto word = [&](int address) {
        for (uint32_t v : {0u, 1u, 0u})  // a clock with chip select low ends the last read
            w(EECD, v);
        return nic::eeprom_word([&](bool cs, bool sk, bool di) { w(EECD, cs << 1 | sk | di << 2); },
                                [&] { return (r(EECD) & 0x08) != 0; }, address);
    };
    EXPECT_EQ(word(0), 0x5452);
    EXPECT_EQ(word(2), 0x6134);
    uint16_t sum = 0;
    for (int i = 0; i < 64; ++i)
        sum = uint16_t(sum + word(i));
    EXPECT_EQ(sum, 0xBABA);
    // The PHY at address 1 only.
    w(MDIC, 0x08220000);
    EXPECT_EQ(r(MDIC), 0x18220141u);
    w(MDIC, 0x08420000);
    EXPECT_EQ(r(MDIC) & 0x40000000, 0x40000000u);
}

TEST_F(E1000, InterruptCauses)
{
    w(IMS, 0x80);
    w(ICS, 0x80);
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    EXPECT_EQ(r(ICR), 0x80000080u);
    EXPECT_EQ(harness::pci_intx().back().level, 0);
    EXPECT_EQ(r(ICR), 0u);
    // A cause written narrowly acts on its own bits only.
    w(ICS, 0x0202);
    harness::mmio_write(MMIO + ICR + 1, 0x02, 1);
    EXPECT_EQ(r(ICR), 0x80000002u);
}

TEST_F(E1000, ReceivesWithFcsThroughTheFilters)
{
    rx_ring(8, 0x0002);         // unicast to the receive address pair only
    bytes frame = to_card(46);  // 60 bytes: stored as they came, with the FCS behind
    other.send(frame);
    EXPECT_EQ(rx_status(0), 0x07);
    EXPECT_EQ(rx_length(0), 64);
    EXPECT_EQ(peek(RX_BUFS, 60), frame);
    EXPECT_EQ(crc32(0, ram->at(RX_BUFS), 64), FCS_RESIDUE);
    other.send(to_card(28));
    EXPECT_EQ(rx_length(1), 46);
    EXPECT_EQ(r(RDH), 2u);
    // Broadcast wants BAM; a group wants its hash bit: bytes 4-5 = 0x10 0x00 select MTA[0] bit 1.
    other.send(nic::ethernet(nic::broadcast, peer_mac, 0x0806, 50));
    uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x10, 0x00};
    other.send(nic::ethernet(group, peer_mac, 0x0800, 50));
    EXPECT_EQ(r(RDH), 2u);
    w(MTA, 0x2);
    other.send(nic::ethernet(group, peer_mac, 0x0800, 50));
    EXPECT_EQ(r(RDH), 3u);
    EXPECT_EQ(r(GPRC), 3u);
    EXPECT_EQ(r(GPRC), 0u) << "clears when read";
}

TEST_F(E1000, RingFullAndBuffersOutsideRam)
{
    // RDT = RDH gives the whole ring: eight frames, then an overrun.
    rx_ring(8);
    w(RDT, 0);
    w(IMS, 0x40);
    for (int i = 0; i < 8; ++i)
        other.send(to_card(50));
    EXPECT_EQ(r(ICR) & 0x40, 0u);
    other.send(to_card(50));
    EXPECT_EQ(r(ICR) & 0x40, 0x40u);
    // A buffer outside RAM is only marked done; the frame goes to the next.
    rx_ring(8);
    put32(RX_RING, uint32_t(OUTSIDE_RAM));
    other.send(to_card(50));
    EXPECT_EQ(rx_status(0), 0x01);
    EXPECT_EQ(rx_status(1), 0x07);
    // A frame whose FCS would not fit the 2 KB buffer is not taken.
    other.send(to_card(2048 - 14 - 2));
    EXPECT_EQ(rx_status(2), 0x00);
}

TEST_F(E1000, TransmitsLegacyAndInsertsChecksums)
{
    tx_ring(8);
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 186);
    poke(TX_BUFS, frame);
    w(IMS, 0x03);
    tx_desc(0, TX_BUFS, 0x08000000 | 100);  // report status
    tx_desc(1, TX_BUFS + 100, 0x01000000 | 100);
    w(TDT, 2);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(get32(TX_RING + 12) & 0x0F, 1u) << "done";
    EXPECT_EQ(get32(TX_RING + 28) & 0x0F, 0u) << "no report asked";
    EXPECT_EQ(r(ICR), 0x80000003u);

    // A data descriptor asking for the IP and UDP sums after a context.
    bytes udp = nic::udp_frame(peer_mac, nd.macaddr, 100);
    seed_pseudo_header(udp, 40, 17, 108);
    poke(TX_BUFS, udp);
    tx_desc(2, 14 | 24 << 8 | uint64_t(33) << 16 | uint64_t(34) << 32 | uint64_t(40) << 40,
            0x20000000);
    tx_desc(3, TX_BUFS, 0x21100000 | uint32_t(udp.size()), 0x0300);
    w(TDT, 4);
    ASSERT_EQ(other.frames.size(), 2u);
    if (!nic::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    std::vector<std::string> lines =
        nic::tshark({other.frames[1]},
                    "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields "
                    "-e ip.checksum.status -e udp.checksum.status");
    EXPECT_EQ(lines, std::vector<std::string>{"1\t1"}) << "good, good";
}

TEST_F(E1000, SegmentsLargeTcpSends)
{
    tx_ring(8);
    bytes big = nic::tcp_frame(peer_mac, nd.macaddr, 3000, 0x18);  // PSH ACK
    seed_pseudo_header(big, 50, 6, 0);  // each segment adds its own length
    poke(TX_BUFS, big);
    // Context: IP at 14 to 33 (sum at 24), TCP at 34 (sum at 50); 54 bytes of
    // header, segments of 1000, TSO for TCP over IPv4.
    uint64_t ctx = 14 | 24 << 8 | 33 << 16 | uint64_t(34) << 32 | uint64_t(50) << 40;
    tx_desc(0, ctx, 0x27000000 | 3000, uint32_t(54) << 8 | uint32_t(1000) << 16);
    tx_desc(1, TX_BUFS, 0x21100000 | uint32_t(big.size()), 0x0300);
    w(TDT, 2);
    ASSERT_EQ(other.frames.size(), 3u);
    for (const bytes &f : other.frames)
        EXPECT_EQ(f.size(), 1054u);
    if (!nic::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    std::vector<std::string> lines =
        nic::tshark(other.frames,
                    "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields "
                    "-e ip.len -e ip.id -e tcp.seq_raw -e tcp.flags.push -e ip.checksum.status "
                    "-e tcp.checksum.status");
    EXPECT_EQ(lines, (std::vector<std::string>{"1040\t0x1234\t16777216\t0\t1\t1",
                                               "1040\t0x1235\t16778216\t0\t1\t1",
                                               "1040\t0x1236\t16779216\t1\t1\t1"}));
}

// Rings and sizes the guest gives are bounded: a head that never meets the
// tail ends after one turn, a segment size of 0 and a frame beyond the
// assembly buffer send nothing, a descriptor outside RAM ends the run.
TEST_F(E1000, TransmitBounds)
{
    tx_ring(4);  // a length below 128 bytes reads as 0
    testing::internal::CaptureStderr();
    w(TDH, 9);  // outside the ring: the head never comes back to it
    w(TDT, 7);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("e1000: TDH wraparound @9, TDT 7"),
              std::string::npos);
    tx_ring(8);
    tx_desc(0, 14 | uint64_t(34) << 32, 0x27000000 | 100, 54u << 8);  // mss 0
    tx_desc(1, TX_BUFS, 0x21000000 | 200);
    // Without an end of packet, 65536 bytes and more go nowhere.
    tx_desc(2, TX_BUFS, 0x20100000 | 0xFFFF);
    tx_desc(3, TX_BUFS, 0x20100000 | 0xFFFF);
    tx_desc(4, TX_BUFS, 0x21100000 | 100);
    tx_desc(5, OUTSIDE_RAM, 0x21100000 | 100);
    tx_desc(6, TX_BUFS, 0x21100000 | 60);  // the next frame goes out whole
    w(TDT, 7);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0].size(), 60u);
    EXPECT_EQ(r(TDH), 7u);
    w(TDBAL, uint32_t(OUTSIDE_RAM));
    w(TDT, 3);
    EXPECT_EQ(r(TDH), 7u);
    EXPECT_EQ(harness::save_and_load("e1000", int(s->instance)), 0);
}

}  // namespace
