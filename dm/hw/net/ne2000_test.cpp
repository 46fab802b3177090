// The NE2000 played by a driver over its ports: the register pages, remote
// DMA through the data port, the receive ring with its checks, the filter,
// transmits (good and refused), and frames exchanged between an ISA card,
// a PCI function and a peer on one hub.
#include "dm/hw/net/ne2000.h"
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

namespace {

using harness::io;
using nic::bytes;

constexpr uint32_t BASE = 0x300;
// The interrupt input the fixture wires the ISA card to, and the line the tests watch.
constexpr int ISA_IRQ = 9;

// The driver's view of one card at its I/O base.
struct Card {
    uint32_t base;
    void cr(uint8_t v) { harness::out(base, v); }
    // Selects the page, then writes the register. The 0x22 has the start bit set, so each use of
    // reg() or get() leaves the card running; a test that needs it stopped must write 0x21 last.
    void reg(int page, int offset, uint8_t v)
    {
        cr(uint8_t(page << 6 | 0x22));
        harness::out(base + uint32_t(offset), v);
    }
    uint8_t get(int page, int offset)
    {
        cr(uint8_t(page << 6 | 0x22));
        return uint8_t(harness::in(base + uint32_t(offset)));
    }
    // Sets the address and byte count, low halves first, and issues the command last, because the
    // card looks at the count when the command arrives. 0x0A starts a remote read and 0x12 a
    // remote write.
    void remote(uint16_t addr, uint16_t count, uint8_t command)
    {
        reg(0, 8, uint8_t(addr));
        reg(0, 9, uint8_t(addr >> 8));
        reg(0, 10, uint8_t(count));
        reg(0, 11, uint8_t(count >> 8));
        cr(command);
    }
    // Reads one byte per access, so the card must be set to byte transfers; in word mode each
    // access would skip a byte.
    bytes read_mem(uint16_t addr, uint16_t count)
    {
        remote(addr, count, 0x0A);
        bytes out;
        for (int i = 0; i < count; ++i)
            out.push_back(uint8_t(harness::in(base + 0x10)));
        return out;
    }
    void write_mem(uint16_t addr, const bytes &data)
    {
        remote(addr, uint16_t(data.size()), 0x12);
        for (uint8_t b : data)
            harness::out(base + 0x10, b);
    }
    // A ring from page `first` to page `last` (exclusive), empty, with every
    // interrupt enabled.
    void ring(uint8_t first, uint8_t last, uint8_t rxcr = 0x04)
    {
        cr(0x21);
        reg(0, 14, 0x48);  // byte transfers
        reg(0, 1, first);
        reg(0, 2, last);
        reg(0, 3, first);
        // The current page starts one past the boundary, so the first frame lands in page first +
        // 1.
        reg(1, 7, uint8_t(first + 1));
        reg(0, 12, rxcr);
        // Acknowledges old interrupts before they are unmasked on the next line, so a flag left
        // from earlier cannot raise the line.
        reg(0, 7, 0xFF);
        reg(0, 15, 0x7F);
        cr(0x22);
    }
    // 0x26 is the start command with the transmit bit added. The transmit is over by the time the
    // port write returns.
    void transmit(uint8_t page, uint16_t count)
    {
        reg(0, 4, page);
        reg(0, 5, uint8_t(count));
        reg(0, 6, uint8_t(count >> 8));
        cr(0x26);
    }
};

// Puts a peer and an ISA card on a fresh hub. The peer joins first, so the card is the second
// client in the list.
class Ne2000 : public harness::device_test {
protected:
    void SetUp() override
    {
        device_test::SetUp();
        vlan = nic::fresh_vlan();
        other.join(vlan);
        nd = nic::nic_on(vlan, 0x56);
        isa_ne2000_init(int(BASE), i8259_init(nullptr)[ISA_IRQ], &nd);
        s = static_cast<NE2000State *>(vlan->first_client->next->opaque);
    }
    // A frame to the card's own address.
    bytes to_card(size_t payload) { return nic::ethernet(nd.macaddr, peer_mac, 0x0800, payload); }
    VLANState *vlan = nullptr;
    nic::peer other;
    NICInfo nd{};
    NE2000State *s = nullptr;
    Card card{BASE};
    const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
};

// Walks the four pages through the top two command bits: 0x21 is page 0, 0x61 page 1, 0xA1 page 2
// and 0xE1 page 3, each with the stop bit set.
TEST_F(Ne2000, RegisterPagesAndTheResetPort)
{
    EXPECT_EQ(std::string(vlan->first_client->next->info_str),
              "ne2000 macaddr=52:54:00:12:34:56");
    EXPECT_EQ(harness::play({
                  {io::out, BASE, 1, 0x21, 0},
                  {io::in, BASE + 10, 1, 0, 0x50},
                  {io::in, BASE + 11, 1, 0, 0x43},
                  {io::out, BASE + 1, 1, 0x46, 0},
                  {io::out, BASE + 2, 1, 0x80, 0},
                  {io::out, BASE, 1, 0xA1, 0},  // page 2 reads the ring back
                  {io::in, BASE + 1, 1, 0, 0x46},
                  {io::in, BASE + 2, 1, 0, 0x80},
                  {io::out, BASE + 1, 1, 0x10, 0},  // ignored
                  {io::out, BASE, 1, 0xE1, 0},
                  {io::in, BASE + 5, 1, 0, 0x40},
                  {io::in, BASE + 6, 1, 0, 0x40},
                  {io::in, BASE + 7, 1, 0, 0x00},
                  {io::out, BASE + 2, 1, 0x10, 0},  // ignored
                  {io::out, BASE, 1, 0x61, 0},      // page 1: PAR and MAR
                  {io::out, BASE + 3, 1, 0x77, 0},
                  {io::in, BASE + 3, 1, 0, 0x77},
                  {io::out, BASE + 15, 1, 0x88, 0},
                  {io::in, BASE + 15, 1, 0, 0x88},
              }),
              "");
    // Still the values written on page 0: the writes made on pages 2 and 3 changed nothing.
    EXPECT_EQ(s->start, 0x4600u);
    EXPECT_EQ(s->stop, 0x8000u);
    card.reg(0, 15, 0xFF);
    card.reg(0, 7, 0xFF);
    harness::clear_core();
    // Reading the last of the card's 32 ports is what resets it.
    EXPECT_EQ(harness::in(BASE + 0x1F), 0u);
    EXPECT_EQ(s->isr, 0x80);
    card.reg(0, 15, 0xFF);
    EXPECT_EQ(harness::isa_line(ISA_IRQ), 0) << "the reset bit never raises the line";
    // The PROM holds each address byte twice.
    bytes prom = card.read_mem(0, 12);
    EXPECT_EQ(prom, (bytes{0x52, 0x52, 0x54, 0x54, 0, 0, 0x12, 0x12, 0x34, 0x34, 0x56, 0x56}));
}

// Word mode clears the low address bit for the access but not in the pointer. From 0x4001 the
// first access covers 0x4000 and 0x4001, the pointer becomes 0x4003, and the second covers 0x4002
// and 0x4003.
TEST_F(Ne2000, RemoteDmaFollowsTheTransferWidthAndItsBounds)
{
    card.write_mem(0x4000, {1, 2, 3, 4});
    card.cr(0x21);
    card.reg(0, 14, 0x49);  // word transfers
    card.remote(0x4001, 4, 0x0A);
    // A byte read moves a whole word; the port hands the guest its low byte.
    EXPECT_EQ(harness::in(BASE + 0x10, 1), 0x01u);
    EXPECT_EQ(s->rsar, 0x4003u);
    EXPECT_EQ(s->rcnt, 2);
    EXPECT_EQ(harness::in(BASE + 0x10, 2), 0x0403u);
    EXPECT_EQ(s->rcnt, 0);
    EXPECT_TRUE(s->isr & 0x40);

    // Acknowledged first, so that the flag seen below can only come from the transfer of zero
    // bytes.
    card.reg(0, 7, 0x40);
    card.remote(0, 0, 0x0A);
    EXPECT_TRUE(s->isr & 0x40) << "remote read of nothing completes at once";

    // Memory the data port does not reach reads as ones and drops writes.
    card.remote(0x2000, 2, 0x12);
    harness::out(BASE + 0x10, 0x1234, 2);
    card.remote(0x2000, 2, 0x0A);
    EXPECT_EQ(harness::in(BASE + 0x10, 2), 0xFFFFu);
    // 0xBFFE is the last word of card memory, so the second read starts at 0xC000 and finds
    // nothing behind it.
    card.remote(0xBFFE, 4, 0x0A);
    EXPECT_EQ(harness::in(BASE + 0x10, 2), 0u);
    EXPECT_EQ(harness::in(BASE + 0x10, 2), 0xFFFFu) << "past the end of card memory";
}

// 42 bytes are padded to 60, and with the 4-byte header they take 64 bytes, one page. The frame
// goes into page 0x47 and the current page moves to 0x48.
TEST_F(Ne2000, ShortFrameIsPaddedToOnePageAndRaisesTheLine)
{
    card.ring(0x46, 0x80);
    harness::clear_core();
    other.send(to_card(28));  // 42 bytes
    EXPECT_EQ(s->curpag, 0x48);
    EXPECT_EQ(harness::isa_line(ISA_IRQ), 1);
    EXPECT_EQ(card.get(0, 7) & 0x01, 0x01);
    bytes header = card.read_mem(0x4700, 4);
    EXPECT_EQ(header, (bytes{0x01, 0x48, 64, 0}));
    bytes data = card.read_mem(0x4704, 60);
    bytes expect = to_card(28);
    // The bytes added to reach the minimum must be zeros.
    expect.resize(60, 0);
    EXPECT_EQ(data, expect);
}

TEST_F(Ne2000, FrameCrossingTheRingEndWrapsToItsStart)
{
    card.ring(0x46, 0x80);
    // With the boundary still at 0x46 and the current page at 0x7F, just 256 bytes would be free
    // and the frame would be dropped. At 0x70, 0x3A00 - 0xF00 = 0x2B00 bytes are free.
    card.reg(0, 3, 0x70);
    card.reg(1, 7, 0x7F);  // the last page
    card.cr(0x22);
    bytes frame = to_card(586);  // 600 bytes: 3 pages with the header
    other.send(frame);
    // The frame takes pages 0x7F, 0x46 and 0x47, so the next one starts at 0x48.
    EXPECT_EQ(s->curpag, 0x48) << "two pages past the start";
    bytes header = card.read_mem(0x7F00, 4);
    EXPECT_EQ(header, (bytes{0x01, 0x48, uint8_t(604), uint8_t(604 >> 8)}));
    // The last page holds 256 - 4 = 252 bytes after the header; the other 348 of the 600 continue
    // at the start of the ring.
    bytes first = card.read_mem(0x7F04, 252);
    bytes rest = card.read_mem(0x4600, 348);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, frame);
}

// Breaks the ring rules one at a time: an empty ring, an end past card memory and a current page
// outside the ring. Each must drop the frame without a receive interrupt.
TEST_F(Ne2000, BadRingPointersDropFramesUntilTheGuestMendsThem)
{
    card.ring(0x50, 0x50);  // start = stop
    other.send(to_card(100));
    EXPECT_EQ(s->isr & 0x01, 0);
    card.ring(0x60, 0xD0);  // stop past card memory
    other.send(to_card(100));
    EXPECT_EQ(s->isr & 0x01, 0);
    card.ring(0x60, 0x80);
    card.reg(1, 7, 0x90);  // current page outside the ring
    card.cr(0x22);
    other.send(to_card(100));
    EXPECT_EQ(s->isr & 0x01, 0);
    // Repairing this one register is enough, because the card checks the pointers again when the
    // next frame comes.
    card.reg(1, 7, 0x61);
    card.cr(0x22);
    other.send(to_card(100));
    EXPECT_EQ(s->isr & 0x01, 1);
    EXPECT_EQ(s->tainted, 0);
    // A ring too small for a whole frame is always full.
    card.ring(0x60, 0x65);
    other.send(to_card(20));
    EXPECT_EQ(s->isr & 0x01, 0);
    // A stopped card takes nothing.
    card.ring(0x46, 0x80);
    // Comes after ring(), which leaves the card started.
    card.cr(0x21);
    other.send(to_card(20));
    EXPECT_EQ(s->isr & 0x01, 0);
}

TEST_F(Ne2000, ReceiveFilter)
{
    uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    uint8_t stranger[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    struct row {
        const char *what;
        const uint8_t *dst;
        uint8_t rxcr;
        // When true, only the filter bit for this address is set; when false, every bit but that
        // one is. The rows therefore show that exactly this bit decides.
        bool hash_bit;
        bool stored;
    };
    const row rows[] = {
        {"own address", nd.macaddr, 0x00, false, true},
        {"other address", stranger, 0x00, false, false},
        {"other address, promiscuous", stranger, 0x10, false, true},
        {"broadcast refused", nic::broadcast, 0x00, false, false},
        {"broadcast accepted", nic::broadcast, 0x04, false, true},
        {"multicast without its hash bit", multicast, 0x08, false, false},
        {"multicast with its hash bit", multicast, 0x08, true, true},
        {"multicast not accepted", multicast, 0x00, true, false},
    };
    for (const row &r : rows) {
        // Sets up an empty ring with its flags cleared for each row, so no result carries over to
        // the next.
        card.ring(0x46, 0x80, r.rxcr);
        // 01:00:5e:00:00:01 hashes to bit 31: MAR3 bit 7.
        for (int i = 0; i < 8; ++i)
            card.reg(1, 8 + i, i == 3 ? (r.hash_bit ? 0x80 : 0x7F) : (r.hash_bit ? 0 : 0xFF));
        card.cr(0x22);
        other.send(nic::ethernet(r.dst, peer_mac, 0x0800, 50));
        EXPECT_EQ(s->isr & 0x01, r.stored ? 1 : 0) << r.what;
        if (r.stored) {
            // Frames to a group address carry 0x20 besides the received-good bit.
            EXPECT_EQ(s->rsr, (r.dst[0] & 1) ? 0x21 : 0x01) << r.what;
        }
    }
}

// 1514 bytes and the 4-byte header make 1518, which fills six pages. One byte more is dropped:
// nothing is stored and no interrupt is flagged, but the tally goes up.
TEST_F(Ne2000, OversizedFramesAreDroppedAndCounted)
{
    card.ring(0x46, 0xC0);
    other.send(to_card(1500));  // 1514 bytes: the largest frame
    EXPECT_EQ(s->curpag, 0x47 + 6);
    card.reg(0, 7, 0xFF);
    other.send(to_card(1501));
    other.send(to_card(4000));
    EXPECT_EQ(s->isr & 0x01, 0);
    EXPECT_EQ(s->curpag, 0x47 + 6);
    EXPECT_EQ(card.get(0, 15), 2);
    EXPECT_EQ(card.get(0, 15), 0) << "the tally clears when read";
}

TEST_F(Ne2000, TransmitsGoodAndRefused)
{
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 46);
    card.write_mem(0x4000, frame);
    card.reg(0, 15, 0x7F);
    // Page 0xC0 is byte 0xC000; less 32 KB it is 0x4000, where the frame was written.
    card.transmit(0xC0, 60);  // past card memory, folded onto 0x4000
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(card.get(0, 4), 0x01);
    // The mask covers the good flag 0x02 and the error flag 0x08, so this also shows that no error
    // was reported.
    EXPECT_EQ(s->isr & 0x0A, 0x02);
    EXPECT_EQ(s->cmd & 0x04, 0);

    card.reg(0, 7, 0xFF);
    // 0xBF00 + 257 = 0xC001, one byte past the end.
    card.transmit(0xBF, 257);  // runs past 0xC000
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(card.get(0, 4), 0x08) << "aborted, not good";
    EXPECT_EQ(s->isr & 0x0A, 0x08);
    card.reg(0, 7, 0xFF);
    card.transmit(0x40, 1519);  // inside card memory, longer than a frame
    EXPECT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(s->isr & 0x0A, 0x08);
    card.reg(0, 7, 0xFF);
    // Exactly the largest length, which must still go out.
    card.transmit(0x40, 1518);
    EXPECT_EQ(other.frames.size(), 2u);
}

TEST_F(Ne2000, LoadedRingPointersAreCheckedBeforeUse)
{
    card.ring(0x46, 0x80);
    other.send(to_card(100));
    std::vector<uint8_t> bytes;
    // With no PCI state in front, the section begins with `rxcr` and `cmd`. `start` follows at
    // byte 2, high byte first, and `curpag` is at byte 31.
    ASSERT_EQ(harness::save_and_load("ne2000", int(BASE), &bytes), 0);
    EXPECT_EQ(s->tainted, 1);
    // start, stop and the current page as a hostile file gives them.
    bytes[2] = 0xFF, bytes[3] = 0xFF;  // start far past memory
    bytes[31] = 0x90;                  // curpag
    ASSERT_EQ(harness::load_section("ne2000", int(BASE), 2, bytes), 0);
    // The saved flags include the receive flag from the first frame, so it has to be cleared
    // before the next check can mean anything.
    card.reg(0, 7, 0xFF);
    other.send(to_card(100));
    EXPECT_EQ(s->isr & 0x01, 0);
    EXPECT_EQ(harness::load_section("ne2000", int(BASE), 4, bytes), -22);
}

// Two cards and a peer on one hub: the ISA card's frame reaches both others;
// the PCI function's 32-bit data port fills its transmit buffer.
class Ne2000Pci : public Ne2000 {
protected:
    void SetUp() override
    {
        // Runs first so that the peer and the ISA card are already on the hub; the PCI function is
        // then the third client.
        Ne2000::SetUp();
        PCIDevice *host = nullptr;
        bus = i440fx_init(&host);
        pci_nd = nic::nic_on(vlan, 0x57);
        // The slot is left to the bus with -1, so the test reads the number back from the device
        // below.
        pci_ne2000_init(bus, &pci_nd, -1);
        pci = static_cast<NE2000State *>(vlan->first_client->next->next->opaque);
        devfn = pci->pci_dev->devfn;
        config(PCI_BASE_ADDRESS_0, 0xC100);
        // The ports answer at 0xC100 once the address is set and I/O decoding is switched on.
        config(PCI_COMMAND, PCI_COMMAND_IO);
    }
    void config(int offset, uint32_t value)
    {
        // The standard PCI configuration mechanism: an enable bit, the device and function number
        // and the register offset go to 0xCF8, and the data then passes through 0xCFC.
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        harness::out(0xCFC, value, 4);
    }
    uint32_t config_read(int offset)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        return harness::in(0xCFC, 4);
    }
    PCIBus *bus = nullptr;
    NICInfo pci_nd{};
    NE2000State *pci = nullptr;
    int devfn = 0;
    Card pci_card{0xC100};
};

TEST_F(Ne2000Pci, FramesCrossTheHubBetweenCards)
{
    // The device ID is in the upper half and the vendor ID in the lower. Class and subsystem below
    // are packed the same way.
    EXPECT_EQ(config_read(0), 0x802910ECu);
    EXPECT_EQ(config_read(0x08) >> 16, 0x0200u);
    EXPECT_EQ(config_read(0x2C), 0x00016E8Bu);
    EXPECT_EQ(std::string(vlan->first_client->next->next->info_str),
              "ne2000 pci macaddr=52:54:00:12:34:57");
    pci_card.ring(0x46, 0x80);
    bytes frame = nic::ethernet(pci_nd.macaddr, nd.macaddr, 0x0800, 200);
    card.write_mem(0x4000, frame);
    card.transmit(0x40, uint16_t(frame.size()));
    // Delivery happens within the transmit, so the peer and the PCI function already hold the
    // frame here.
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(pci->isr & 0x01, 0x01);
    // The first frame lands in page 0x47, and its data starts after the 4-byte header.
    EXPECT_EQ(pci_card.read_mem(0x4704, uint16_t(frame.size())), frame);
    EXPECT_EQ(harness::pci_intx().back().level, 1);

    // Back the other way, written through the 32-bit data port.
    bytes reply = nic::ethernet(nd.macaddr, pci_nd.macaddr, 0x0800, 62);
    card.ring(0x46, 0x80);
    pci_card.cr(0x21);
    pci_card.reg(0, 14, 0x49);
    pci_card.remote(0x5000, uint16_t(reply.size()), 0x12);
    for (size_t i = 0; i < reply.size(); i += 4)
        harness::out(0xC110, uint32_t(reply[i] | reply[i + 1] << 8 | reply[i + 2] << 16 |
                                      reply[i + 3] << 24),
                     4);
    pci_card.transmit(0x50, uint16_t(reply.size()));
    ASSERT_EQ(other.frames.size(), 2u);
    EXPECT_EQ(other.frames[1], reply);
    EXPECT_EQ(card.read_mem(0x4704, uint16_t(reply.size())), reply);
}

}  // namespace
