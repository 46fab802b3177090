// The PCnet adapter played by a driver over its I/O BAR with guest RAM
// behind it: the register window's quirks, the initialization block, the
// receive and transmit rings with loopback and the filters, and the bounds
// on what the guest gives it.
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/net/pcnet.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>

namespace {

using nic::bytes;

constexpr uint32_t IO = 0xC100;
constexpr uint32_t INIT_BLOCK = 0x1000;
constexpr uint32_t RX_RING = 0x2000, TX_RING = 0x3000;
constexpr uint32_t RX_BUFS = 0x10000, TX_BUFS = 0x20000;
constexpr uint32_t OUTSIDE_RAM = 0x7F000000;

class Pcnet : public nic::adapter_test {
protected:
    void SetUp() override
    {
        mac_last = 0x60;
        adapter_test::SetUp();
        pci_pcnet_init(bus, &nd, -1);
        s = static_cast<PCNetState *>(vlan->first_client->next->opaque);
        enable_function(s->dev.devfn, IO);
    }
    void csr(int n, uint32_t v)
    {
        harness::out(IO + 0x12, uint32_t(n), 2);
        harness::out(IO + 0x10, v, 2);
    }
    uint32_t csr(int n)
    {
        harness::out(IO + 0x12, uint32_t(n), 2);
        return harness::in(IO + 0x10, 2);
    }
    void bcr(int n, uint32_t v)
    {
        harness::out(IO + 0x12, uint32_t(n), 2);
        harness::out(IO + 0x16, v, 2);
    }
    uint32_t bcr(int n)
    {
        harness::out(IO + 0x12, uint32_t(n), 2);
        return harness::in(IO + 0x16, 2);
    }

    // 32-bit style, rings of 4, `mode` and `ladrf` as given; started.
    void start(uint16_t mode = 0, uint64_t ladrf = 0, uint32_t rdra = RX_RING)
    {
        bcr(20, 2);
        uint8_t *b = ram->at(INIT_BLOCK);
        memset(b, 0, 28);
        b[0] = uint8_t(mode);
        b[1] = uint8_t(mode >> 8);
        b[2] = 2 << 4;
        b[3] = 2 << 4;
        memcpy(b + 4, nd.macaddr, 6);
        memcpy(b + 12, &ladrf, 8);
        memcpy(b + 20, &rdra, 4);
        memcpy(b + 24, &TX_RING, 4);
        csr(1, INIT_BLOCK & 0xFFFF);
        csr(2, INIT_BLOCK >> 16);
        csr(0, 0x0001);
        csr(0, 0x0142);  // clear IDON, start, interrupts on
    }
    void rx_desc(int n, uint32_t buffer, int size, uint16_t status = 0x8000)
    {
        uint32_t at = RX_RING + 16 * uint32_t(n);
        put32(at, buffer);
        put32(at + 4, uint32_t(0xF000 | ((4096 - size) & 0xFFF)) | uint32_t(status) << 16);
        put32(at + 8, 0);
    }
    void tx_desc(int n, uint32_t buffer, int size, uint16_t status)
    {
        uint32_t at = TX_RING + 16 * uint32_t(n);
        put32(at, buffer);
        put32(at + 4, uint32_t(0xF000 | ((4096 - size) & 0xFFF)) | uint32_t(status) << 16);
        put32(at + 8, 0);
    }
    uint16_t rx_status(int n)
    {
        return uint16_t(get32(RX_RING + 16 * uint32_t(n) + 4) >> 16);
    }
    uint16_t tx_status(int n)
    {
        return uint16_t(get32(TX_RING + 16 * uint32_t(n) + 4) >> 16);
    }
    PCNetState *s = nullptr;
};

TEST_F(Pcnet, RegisterWindowQuirks)
{
    EXPECT_EQ(std::string(vlan->first_client->next->info_str), "pcnet macaddr=52:54:00:12:34:60");
    // The PROM: the address, then 0x57 0x57 behind the checksum of all 16 bytes.
    uint16_t sum = 0x52 + 0x54 + 0x12 + 0x34 + 0x60 + 0x57 + 0x57;
    EXPECT_EQ(harness::play({
                  {harness::io::in, IO + 0, 1, 0, 0x52},
                  {harness::io::in, IO + 5, 1, 0, 0x60},
                  {harness::io::in, IO + 12, 1, 0, uint32_t(sum & 0xFF)},
                  {harness::io::in, IO + 13, 1, 0, uint32_t(sum >> 8)},
                  {harness::io::in, IO + 14, 1, 0, 0x57},
                  {harness::io::in, IO + 0x14, 2, 0, 0},  // RESET reads 0
              }),
              "");
    EXPECT_EQ(csr(0), 0x0004u);
    EXPECT_EQ(csr(88) | csr(89) << 16, 0x02621003u);
    // INIT, STRT and STOP together only stop.
    csr(0, 0x0007);
    EXPECT_EQ(csr(0), 0x0004u);
    // CSR76 and the software style change only while stopped.
    start();
    csr(76, 8);
    bcr(20, 3);
    EXPECT_EQ(csr(76), 4u);
    EXPECT_EQ(bcr(20), 0x0302u);
    csr(0, 0x0004);
    csr(76, 8);
    bcr(20, 3);
    EXPECT_EQ(csr(76), 8u);
    EXPECT_EQ(bcr(20), 0x0303u);
    // A dword write at RDP in word mode only switches to dword mode.
    csr(0, 0x0004);
    harness::out(IO + 0x12, 76, 2);
    harness::out(IO + 0x10, 0x20, 4);
    EXPECT_EQ(harness::in(IO + 0x10, 2), 0xFFFFu);
    harness::out(IO + 0x14, 76, 4);
    EXPECT_EQ(harness::in(IO + 0x10, 4), 8u);
}

TEST_F(Pcnet, ReceivesIntoTheRingWithTheMatchFlags)
{
    for (int i = 0; i < 4; ++i)
        rx_desc(i, RX_BUFS + 0x800 * uint32_t(i), 1544);
    start();
    // A 42-byte frame is padded to 60 and stored with 4 more bytes.
    bytes frame = to_card(28);
    other.send(frame);
    EXPECT_EQ(rx_status(0), 0x0340u) << "STP, ENP, PAM, adapter's no longer";
    EXPECT_EQ(get32(RX_RING + 8), 64u);
    frame.resize(64, 0);
    EXPECT_EQ(peek(RX_BUFS, 64), frame);
    EXPECT_EQ(csr(0) & 0x0480, 0x0480u) << "RINT and INTR";
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    csr(0, 0x0440);
    // Masked by CSR3 bit 10, RINT is set without the line.
    csr(3, 0x0400);
    other.send(nic::ethernet(nic::broadcast, peer_mac, 0x0806, 50));
    EXPECT_EQ(rx_status(1) & 0x0310, 0x0310u) << "BAM";
    EXPECT_EQ(csr(0) & 0x0400, 0x0400u);
    EXPECT_EQ(harness::pci_intx().back().level, 0);
    // A frame for another station is not taken; the ring is full after two more.
    const uint8_t stranger[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    other.send(nic::ethernet(stranger, peer_mac, 0x0800, 50));
    EXPECT_EQ(rx_status(2), 0x8000u);
    other.send(to_card(100));
    other.send(to_card(100));
    other.send(to_card(100));
    EXPECT_EQ(csr(0) & 0x1000, 0x1000u) << "MISS";
    EXPECT_EQ(csr(112), 1u);
}

TEST_F(Pcnet, LogicalAddressFilterTakesTheHashedGroups)
{
    for (int i = 0; i < 4; ++i)
        rx_desc(i, RX_BUFS + 0x800 * uint32_t(i), 1544);
    // 01:00:5e:00:00:01 hashes to filter bit 0x36 (the little-endian CRC's top bits).
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const uint8_t other_group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
    start(0, 1ull << 0x36);
    other.send(nic::ethernet(other_group, peer_mac, 0x0800, 50));
    EXPECT_EQ(rx_status(0), 0x8000u);
    other.send(nic::ethernet(group, peer_mac, 0x0800, 50));
    EXPECT_EQ(rx_status(0) & 0x8320, 0x0320u) << "LAFM";
}

TEST_F(Pcnet, TransmitsChainsAndLoopsBack)
{
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 186);  // 200 bytes
    poke(TX_BUFS, bytes(frame.begin(), frame.begin() + 120));
    poke(TX_BUFS + 0x1000, bytes(frame.begin() + 120, frame.end()));
    start();
    tx_desc(0, TX_BUFS, 120, 0x8200);
    tx_desc(1, TX_BUFS + 0x1000, 80, 0x8100);
    csr(0, 0x0048);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(tx_status(0), 0x0200u);
    EXPECT_EQ(tx_status(1), 0x0100u);
    EXPECT_EQ(csr(0) & 0x0200, 0x0200u) << "TINT";

    // In loopback the frame comes back into the adapter's own ring.
    for (int i = 0; i < 4; ++i)
        rx_desc(i, RX_BUFS + 0x800 * uint32_t(i), 1544);
    csr(0, 0x0004);
    start(0x0004);
    bytes looped = nic::ethernet(nd.macaddr, peer_mac, 0x0800, 86);
    poke(TX_BUFS, looped);
    tx_desc(0, TX_BUFS, 100, 0x8300);
    csr(0, 0x0048);
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(rx_status(0) & 0x8340, 0x0340u);
    EXPECT_EQ(peek(RX_BUFS, 100), looped);
}

// The guest's addresses and sizes are checked: nothing is read or written
// outside RAM, chains that run dry or overflow end, and oversized frames
// from the hub are flagged, not stored beyond the staging buffer.
TEST_F(Pcnet, GuestAddressesAndSizesAreBounded)
{
    // An initialization block outside RAM is a memory error.
    bcr(20, 2);
    csr(1, OUTSIDE_RAM & 0xFFFF);
    csr(2, OUTSIDE_RAM >> 16);
    csr(0, 0x0001);
    EXPECT_EQ(csr(0) & 0x8900, 0x8800u) << "MERR and ERR, no IDON";

    start();
    // A chain that runs out of descriptors after its start: underflow, transmitter off.
    tx_desc(0, TX_BUFS, 100, 0x8200);
    csr(0, 0x0048);
    EXPECT_TRUE(other.frames.empty());
    EXPECT_EQ(tx_status(0), 0x4200u) << "ERR";
    EXPECT_EQ(get32(TX_RING + 8) >> 30, 3u) << "BUFF and UFLO";
    EXPECT_EQ(csr(0) & 0x0010, 0u);

    // A buffer outside RAM, or a chain beyond the 4 KB buffer, sends nothing.
    csr(0, 0x0004);
    start();
    tx_desc(0, OUTSIDE_RAM, 100, 0x8300);
    for (int i = 1; i < 4; ++i)
        tx_desc(i, TX_BUFS, 1500, uint16_t(i == 1 ? 0x8200 : i == 3 ? 0x8100 : 0x8000));
    csr(0, 0x0048);
    EXPECT_TRUE(other.frames.empty());
    EXPECT_EQ(tx_status(0) & 0xC000, 0x4000u);
    EXPECT_EQ(tx_status(3) & 0xC000, 0x4000u);

    // A 4000-byte frame overflows three 1000-byte buffers and is flagged.
    for (int i = 0; i < 4; ++i)
        rx_desc(i, RX_BUFS + 0x800 * uint32_t(i), 1000);
    rx_desc(3, OUTSIDE_RAM, 1544);
    other.send(to_card(3986));
    EXPECT_EQ(rx_status(0) & 0x8300, 0x0200u);
    EXPECT_EQ(rx_status(2) & 0xD400, 0x5400u) << "ERR, OFLO, BUFF";
    // Larger than the staging buffer: not taken; a descriptor outside RAM takes nothing.
    other.send(to_card(4080));
    EXPECT_EQ(rx_status(3), 0x8000u);
    other.send(to_card(50));
    EXPECT_EQ(rx_status(3), 0x8000u);
}

TEST_F(Pcnet, LoadedStateIsBroughtIntoRange)
{
    std::vector<uint8_t> state;
    ASSERT_EQ(harness::save_and_load("pcnet", s->dev.devfn, &state), 0);
    // rap first behind the PCI state, xmit_pos behind the registers and the poll time.
    size_t pci = state.size() - (5 * 4 + 16 + 2 * 160 + 8 + 4 + 4 + 4096 + 4 + 8);
    ASSERT_LT(pci, state.size());
    state[pci] = 0x7F;
    state[pci + 1] = 0xFF;
    size_t xmit = pci + 5 * 4 + 16 + 2 * 160 + 8;
    state[xmit] = 0x00;
    state[xmit + 1] = 0x10;
    state[xmit + 2] = 0x00;
    state[xmit + 3] = 0x01;
    EXPECT_EQ(harness::load_section("pcnet", s->dev.devfn, 2, state), 0);
    EXPECT_LT(s->rap, 128);
    EXPECT_EQ(s->xmit_pos, -1);
    EXPECT_EQ(harness::load_section("pcnet", s->dev.devfn, 3, state), -22);
}

}  // namespace
