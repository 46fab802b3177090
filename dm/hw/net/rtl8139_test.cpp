// The RTL8139 played by a driver over its BARs with guest RAM behind it:
// the C-mode ring and transmit slots, the C+ descriptor rings with their
// offloads and the stored CRCs (checked by tshark), the EEPROM, the timer, and the bounds on
// what the guest and the hub hand it.
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/net/rtl8139.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

#include <string.h>
#include <zlib.h>

#include <memory>

namespace {

using nic::bytes;

constexpr uint32_t IO = 0xC000;
constexpr uint64_t MMIO = 0xF0000000;
constexpr uint64_t RING = 0x100000;   // C-mode receive ring
constexpr uint64_t TXBUF = 0x200000;  // transmit buffers
constexpr uint64_t TX_DESC = 0x300000;
constexpr uint64_t RX_DESC = 0x310000;
constexpr uint64_t RX_BUFS = 0x400000;

// Ethernet's CRC over a frame and its own FCS leaves this residue.
constexpr uint32_t FCS_RESIDUE = 0x2144DF1C;

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

class Rtl8139 : public harness::device_test {
protected:
    void SetUp() override
    {
        device_test::SetUp();
        ram = std::make_unique<harness::guest_ram>(16 << 20);
        vlan = nic::fresh_vlan();
        other.join(vlan);
        nd = nic::nic_on(vlan, 0x58);
        PCIDevice *host = nullptr;
        PCIBus *bus = i440fx_init(&host);
        pci_rtl8139_init(bus, &nd, -1);
        s = static_cast<RTL8139State *>(vlan->first_client->next->opaque);
        devfn = s->pci_dev->devfn;
        config(PCI_BASE_ADDRESS_0, IO);
        config(PCI_BASE_ADDRESS_0 + 4, uint32_t(MMIO));
        config(PCI_COMMAND, 0x07);
        outl(0x3C, 0);  // no stale mask
    }
    void TearDown() override
    {
        ram.reset();
        device_test::TearDown();
    }
    void config(int offset, uint32_t value)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        harness::out(0xCFC, value, 4);
    }
    void outb(uint32_t r, uint32_t v) { harness::out(IO + r, v, 1); }
    void outw(uint32_t r, uint32_t v) { harness::out(IO + r, v, 2); }
    void outl(uint32_t r, uint32_t v) { harness::out(IO + r, v, 4); }
    uint32_t inb(uint32_t r) { return harness::in(IO + r, 1); }
    uint32_t inw(uint32_t r) { return harness::in(IO + r, 2); }
    uint32_t inl(uint32_t r) { return harness::in(IO + r, 4); }
    void poke(uint64_t at, const bytes &b) { memcpy(ram->at(at), b.data(), b.size()); }
    bytes peek(uint64_t at, size_t n) { return bytes(ram->at(at), ram->at(at) + n); }
    void put32(uint64_t at, uint32_t v) { memcpy(ram->at(at), &v, 4); }
    uint32_t get32(uint64_t at) { return le32(ram->at(at)); }

    // C mode: receive into the ring at RING, transmit enabled, all causes on.
    void c_mode(uint32_t rx_config = 0x0E)
    {
        outl(0x30, uint32_t(RING));
        outb(0x37, 0x0C);
        outl(0x44, rx_config);
        outw(0x3C, 0xFFFF);
    }
    // C+ mode: both rings, the transmit ring's descriptors empty.
    void cplus_mode()
    {
        outb(0x37, 0x0C);
        outw(0xE0, 0x03);
        outl(0x20, uint32_t(TX_DESC));
        outl(0x24, 0);
        outl(0xE4, uint32_t(RX_DESC));
        outl(0xE8, 0);
        outl(0x44, 0x0E);
        outw(0x3C, 0xFFFF);
    }
    void tx_desc(int n, uint32_t word0, uint64_t buffer)
    {
        uint64_t at = TX_DESC + 16 * uint64_t(n);
        put32(at, word0);
        put32(at + 4, 0);
        put32(at + 8, uint32_t(buffer));
        put32(at + 12, uint32_t(buffer >> 32));
    }
    void rx_desc(int n, uint32_t word0, uint64_t buffer)
    {
        uint64_t at = RX_DESC + 16 * uint64_t(n);
        put32(at, word0);
        put32(at + 4, 0x00010000);  // a tag bit the adapter clears
        put32(at + 8, uint32_t(buffer));
        put32(at + 12, 0);
    }
    // One frame in one descriptor at TXBUF, sent by a poll.
    void cplus_send(const bytes &frame, uint32_t offloads)
    {
        poke(TXBUF, frame);
        tx_desc(0, 0xB0000000u | (1u << 30) | offloads | uint32_t(frame.size()), TXBUF);
        outb(0xD9, 0x40);
    }
    bytes to_card(size_t payload) { return nic::ethernet(nd.macaddr, peer_mac, 0x0800, payload); }

    std::unique_ptr<harness::guest_ram> ram;
    VLANState *vlan = nullptr;
    nic::peer other;
    NICInfo nd{};
    RTL8139State *s = nullptr;
    int devfn = 0;
    const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
};

TEST_F(Rtl8139, IdentityAndRegisterQuirks)
{
    EXPECT_EQ(std::string(vlan->first_client->next->info_str),
              "rtl8139 pci macaddr=52:54:00:12:34:58");
    EXPECT_EQ(harness::play({
                  {harness::io::in, IO + 0x40, 1, 0, 0x00},
                  {harness::io::in, IO + 0x43, 1, 0, 0x74},
                  {harness::io::in, IO + 0x05, 1, 0, 0x58},
                  {harness::io::in, IO + 0x58, 1, 0, 0xD0},
                  {harness::io::in, IO + 0x5E, 1, 0, 0x20},
                  {harness::io::in, IO + 0x62, 2, 0, 0x1000},
                  {harness::io::in, IO + 0x74, 2, 0, 0x0340},
                  {harness::io::in, IO + 0x60, 2, 0, 0x000F},  // every slot host-owned
              }),
              "");
    // The memory window reaches the same registers.
    EXPECT_EQ(harness::mmio_read(MMIO + 0x40, 4), 0x74800000u);
    harness::mmio_write(MMIO + 0x08, 0xA5, 1);
    EXPECT_EQ(inb(0x08), 0xA5u);
    // Status bits 9-12 cannot be cleared; the line drops with the rest.
    s->IntrStatus = 0xFFFF;
    outw(0x3C, 0x0001);
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    outw(0x3E, 0xFFFF);
    EXPECT_EQ(inw(0x3E), 0x1E00u);
    EXPECT_EQ(harness::pci_intx().back().level, 0);
}

TEST_F(Rtl8139, EepromReadsThroughCfg9346)
{
    // The 93C46 protocol on bits 3 (select), 2 (clock) and 1 (data in).
    auto word = [&](int address) {
        outb(0x50, 0x80);
        return nic::eeprom_word(
            [&](bool cs, bool sk, bool di) { outb(0x50, 0x80 | cs << 3 | sk << 2 | di << 1); },
            [&] { return inb(0x50) & 1; }, address);
    };
    EXPECT_EQ(word(0), 0x8129);
    EXPECT_EQ(word(1), 0x10EC);
    EXPECT_EQ(word(2), 0x8139);
    EXPECT_EQ(word(7), 0x5452);
    EXPECT_EQ(word(9), 0x5834);
    outb(0x50, 0x00);
}

TEST_F(Rtl8139, CModeStoresHeaderFrameAndCrc)
{
    c_mode();
    EXPECT_EQ(inb(0x37) & 0x01, 0x01u) << "ring empty";
    other.send(to_card(26));  // 40 bytes
    EXPECT_EQ(s->RxBufAddr, 68u);
    EXPECT_EQ(inw(0x3A), 68u);
    bytes stored = peek(RING, 68);
    EXPECT_EQ(le32(stored.data()), (64u << 16) | 0x4001) << "length 64, physical match";
    bytes frame = to_card(26);
    frame.resize(60, 0);
    EXPECT_EQ(bytes(stored.begin() + 4, stored.begin() + 64), frame);
    EXPECT_EQ(crc32(0, stored.data() + 4, 64), FCS_RESIDUE);
    EXPECT_EQ(inw(0x3E) & 0x01, 0x01u);
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    EXPECT_EQ(inb(0x37) & 0x01, 0x00u);
    EXPECT_EQ(s->tally_counters.RxOkPhy, 1u);
}

TEST_F(Rtl8139, CModeRingSpaceWrapAndOverflow)
{
    c_mode();
    // The guest has read up to 1500 bytes ahead of the adapter.
    s->RxBufAddr = 6000;
    outw(0x38, uint16_t(7500 - 16));
    other.send(to_card(1486));  // 1500 bytes
    EXPECT_EQ(s->IntrStatus & 0x10, 0x10) << "no room: overflow";
    EXPECT_EQ(s->RxMissed, 1u);
    EXPECT_EQ(s->RxBufAddr, 6000u);
    // With the ring empty a frame always fits, wrapping at its end.
    outw(0x3E, 0xFFFF);
    s->RxBufAddr = 8000;
    outw(0x38, uint16_t(8000 - 16));
    bytes frame = to_card(286);  // 300 bytes
    other.send(frame);
    EXPECT_EQ(s->IntrStatus & 0x11, 0x01);
    bytes stored = peek(RING + 8004, 188);
    bytes rest = peek(RING, 112 + 4);
    stored.insert(stored.end(), rest.begin(), rest.end());
    EXPECT_EQ(bytes(stored.begin(), stored.begin() + 300), frame);
    EXPECT_EQ(crc32(0, stored.data(), 304), FCS_RESIDUE);
    EXPECT_EQ(s->RxBufAddr, 116u);
}

TEST_F(Rtl8139, FramesAreFilteredAndBounded)
{
    c_mode();
    uint8_t stranger[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    other.send(nic::ethernet(stranger, peer_mac, 0x0800, 50));
    EXPECT_EQ(s->RxBufAddr, 0u);
    EXPECT_EQ(s->tally_counters.RxERR, 1u);
    other.send(nic::ethernet(nic::broadcast, peer_mac, 0x0800, 50));
    EXPECT_EQ(le32(ram->at(RING)) & 0xFFFF, 0x2001u);
    // Larger than any Ethernet frame: dropped and counted, nothing written.
    uint32_t at = s->RxBufAddr;
    other.send(to_card(5000));
    other.send(to_card(65000));
    EXPECT_EQ(s->RxBufAddr, at);
    EXPECT_EQ(s->RxMissed, 2u);
    EXPECT_EQ(s->tally_counters.MissPkt, 2u);
    // A halted clock takes nothing, and says it can.
    outb(0x5B, 'H');
    other.send(to_card(50));
    EXPECT_EQ(s->RxBufAddr, at);
    EXPECT_EQ(rtl8139_can_receive(s), 1);
}

TEST_F(Rtl8139, CModeTransmitSlots)
{
    c_mode();
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 100);
    poke(TXBUF, frame);
    outl(0x20, uint32_t(TXBUF));
    outl(0x10, uint32_t(frame.size()));
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(inl(0x10) & 0xA000, 0xA000u);
    EXPECT_EQ(inw(0x3E) & 0x04, 0x04u);
    EXPECT_EQ(s->currTxDesc, 1u);
    EXPECT_EQ(inw(0x60) & 0x1000, 0x1000u) << "slot 0 done";
    // Slot 1 still host-owned when slot 2 is written: slot 1 is tried.
    s->TxStatus[1] = 0x2000;
    outl(0x18, 64);
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(s->TxStatus[1], 0x40002000u);
    // Longer than a frame: aborted, and the guest is told.
    s->currTxDesc = 3;
    outl(0x1C, 2000);
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(s->TxStatus[3] & 0x4000A000u, 0x40002000u);
    EXPECT_EQ(inw(0x3E) & 0x08, 0x08u);
    // Loopback: the frame comes back to our own ring, not the hub.
    outl(0x40, 0x00060000);
    bytes looped = to_card(100);
    poke(TXBUF, looped);
    EXPECT_EQ(s->currTxDesc, 0u) << "past the aborted slot";
    outl(0x10, uint32_t(looped.size()));
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(peek(RING + 4, looped.size()), looped);
}

TEST_F(Rtl8139, TimerInterruptAfterItsCount)
{
    outw(0x3C, 0x4000);
    outl(0x54, 33000000);
    outl(0x48, 0);
    // 33,000,001 ticks at 33 MHz: just over a second.
    harness::advance_vm_time(1000000030);
    EXPECT_EQ(s->IntrStatus & 0x4000, 0);
    harness::advance_vm_time(1);
    EXPECT_EQ(s->IntrStatus & 0x4000, 0x4000);
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    outw(0x3E, 0x4000);
    // The next comes when the 32-bit count comes round again, not at once.
    harness::advance_vm_time(1000000000);
    EXPECT_EQ(s->IntrStatus & 0x4000, 0);
    EXPECT_GE(inl(0x48), 66000000u);
}

TEST_F(Rtl8139, CPlusReceiveIntoDescriptors)
{
    cplus_mode();
    rx_desc(0, 0x80000000u | 1600, RX_BUFS);
    rx_desc(1, 0xC0000000u | 100, RX_BUFS + 0x1000);  // end of ring, small
    bytes frame = to_card(200);
    other.send(frame);
    uint32_t w0 = get32(RX_DESC);
    EXPECT_EQ(w0 & 0x80000000u, 0u) << "given back";
    EXPECT_EQ(w0 & 0x3F001FFFu, 0x32000000u | 218) << "first, last, physical, length";
    EXPECT_EQ(get32(RX_DESC + 4), 0u);
    EXPECT_EQ(peek(RX_BUFS, frame.size()), frame);
    EXPECT_EQ(crc32(0, ram->at(RX_BUFS), 218), FCS_RESIDUE);
    EXPECT_EQ(s->currCPlusRxDesc, 1u);
    other.send(frame);  // too large for descriptor 1
    EXPECT_EQ(s->IntrStatus & 0x10, 0x10);
    EXPECT_EQ(s->tally_counters.MissPkt, 1u);
    EXPECT_EQ(s->currCPlusRxDesc, 1u);
    other.send(to_card(30));
    EXPECT_EQ(s->currCPlusRxDesc, 0u) << "end of ring";
    other.send(to_card(30));  // descriptor 0 is the guest's again
    EXPECT_EQ(s->tally_counters.MissPkt, 2u);
}

TEST_F(Rtl8139, CPlusTransmitAssemblesSegmentsAndDumpsTallies)
{
    cplus_mode();
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 286);
    poke(TXBUF, frame);
    tx_desc(0, 0xA0000000u | 100, TXBUF);                         // first
    tx_desc(1, 0x80000000u | 100, TXBUF + 100);                   // middle
    tx_desc(2, 0x90000000u | (1u << 30) | 100, TXBUF + 200);      // last, end of ring
    outb(0xD9, 0x40);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(get32(TX_DESC + 32) & 0x80000000u, 0u);
    EXPECT_EQ(s->currCPlusTxDesc, 0u);
    EXPECT_EQ(s->IntrStatus & 0x04, 0x04);
    // The tally image at an address in TxStatus1:TxStatus0.
    outl(0x14, 0);
    outl(0x10, 0x500000 | 0x08);
    EXPECT_EQ(inl(0x10) & 0x08, 0u);
    EXPECT_EQ(get32(0x500000), 1u) << "TxOk";
}

TEST_F(Rtl8139, CPlusBoundsOnDescriptorsAndFrames)
{
    cplus_mode();
    // A ring outside guest RAM reads as owned descriptors for ever; the
    // poll ends after one pass over it.
    outl(0x20, 0xE0000000);
    outb(0xD9, 0x40);
    EXPECT_LE(s->tally_counters.TxOk + s->tally_counters.TxAbt, 64u);
    // A frame growing to 64 KB is aborted and its descriptors stay given.
    outb(0x37, 0x0C);  // rings back to descriptor 0
    outl(0x20, uint32_t(TXBUF + 0x100000));
    for (int n = 0; n < 2; ++n) {
        uint64_t at = TXBUF + 0x100000 + 16 * uint64_t(n);
        put32(at, 0x80000000u | (n == 0 ? 1u << 29 : 0) | 0xFFFF);
        put32(at + 8, uint32_t(TXBUF));
        put32(at + 12, 0);
    }
    uint64_t aborted = s->tally_counters.TxAbt;
    size_t sent = other.frames.size();
    outb(0xD9, 0x40);
    EXPECT_EQ(s->tally_counters.TxAbt, aborted + 1);
    EXPECT_EQ(other.frames.size(), sent);
    EXPECT_EQ(get32(TXBUF + 0x100000 + 16) & 0x80000000u, 0x80000000u);
    // A frame too long to go out whole is not sent.
    outb(0x37, 0x0C);
    outl(0x20, uint32_t(TX_DESC));
    cplus_send(nic::ethernet(peer_mac, nd.macaddr, 0x0800, 1600), 0);
    EXPECT_EQ(s->tally_counters.TxAbt, aborted + 2);
    EXPECT_EQ(other.frames.size(), sent);
}

TEST_F(Rtl8139, CPlusOffloadsPassTshark)
{
    if (!nic::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    cplus_mode();
    bytes tcp = nic::tcp_frame(peer_mac, nd.macaddr, 2960, 0x19);  // FIN, PSH, ACK
    cplus_send(tcp, (1u << 27) | (1u << 18));
    ASSERT_EQ(other.frames.size(), 3u);
    EXPECT_EQ(other.frames[0].size(), 1514u);
    EXPECT_EQ(other.frames[1].size(), 1514u);
    EXPECT_EQ(other.frames[2].size(), 94u);
    bytes udp = nic::udp_frame(peer_mac, nd.macaddr, 333);
    cplus_send(udp, (1u << 17) | (1u << 18));
    ASSERT_EQ(other.frames.size(), 4u);
    std::vector<std::string> fields = nic::tshark(
        other.frames, "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE "
                      "-o udp.check_checksum:TRUE -T fields -E separator=, -e frame.len "
                      "-e ip.id -e ip.checksum.status -e tcp.seq_raw -e tcp.flags "
                      "-e tcp.checksum.status -e udp.checksum.status");
    EXPECT_EQ(fields, (std::vector<std::string>{
                          "1514,0x1234,1,16777216,0x0010,1,",
                          "1514,0x1235,1,16778676,0x0010,1,",
                          "94,0x1236,1,16780136,0x0019,1,",
                          "375,0x1234,1,,,,1",
                      }));
}

TEST_F(Rtl8139, StoredCrcsPassTshark)
{
    if (!nic::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    c_mode();
    std::vector<bytes> stored;
    for (size_t payload : {26, 286, 1500}) {
        uint32_t at = s->RxBufAddr;
        other.send(to_card(payload));
        uint32_t length = le32(ram->at(RING + at)) >> 16;
        stored.push_back(peek(RING + at + 4, length));
    }
    outl(0x44, 0x0E);  // the ring from its start again, for C+ mode
    outw(0xE0, 0x02);
    outl(0xE4, uint32_t(RX_DESC));
    rx_desc(0, 0xC0000000u | 1600, RX_BUFS);
    other.send(nic::ethernet(nic::broadcast, peer_mac, 0x0806, 28));
    stored.push_back(peek(RX_BUFS, get32(RX_DESC) & 0x1FFF));
    EXPECT_EQ(nic::tshark(stored, "-o eth.check_fcs:TRUE -o eth.fcs:Always -T fields "
                                  "-e eth.fcs.status"),
              (std::vector<std::string>{"1", "1", "1", "1"}));
}

TEST_F(Rtl8139, LoadedStateIsBroughtIntoRange)
{
    c_mode();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("rtl8139", devfn, &bytes), 0);
    s->currTxDesc = 77;
    s->currCPlusRxDesc = 1000;
    s->RxBufAddr = 0x7FFFFFF0;
    s->eeprom.address = 200;
    s->eeprom.mode = 42;
    ASSERT_EQ(harness::save_and_load("rtl8139", devfn), 0);
    EXPECT_LT(s->currTxDesc, 4u);
    EXPECT_LT(s->currCPlusRxDesc, 64u);
    EXPECT_LT(s->RxBufAddr, s->RxBufferSize);
    EXPECT_LT(s->eeprom.address, 64);
    EXPECT_EQ(s->eeprom.mode, Chip9346_none);
    EXPECT_EQ(harness::load_section("rtl8139", devfn, 4, bytes), -22);
}

}  // namespace
