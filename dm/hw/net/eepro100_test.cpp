// The 8255x adapters played by a driver over the memory BAR with guest RAM
// behind it: the SCB, the command list with transmit, configuration and the
// multicast list, the receive list, the EEPROM, PORT and MDI, and the bounds
// on what the guest gives them.
#include "dm/hw/net/eepro100.h"
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/testing/device_harness.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>

namespace {

using nic::bytes;

constexpr uint64_t MMIO = 0xF1000000;
constexpr uint32_t CBL = 0x100000, RFA = 0x200000, DATA = 0x300000, STATS = 0x380000;
constexpr uint32_t OUTSIDE_RAM = 0x7F000000;

enum : uint32_t { SCBStatus = 0, SCBAck = 1, SCBCmd = 2, SCBIntmask = 3, SCBPointer = 4 };
enum : uint32_t { SCBPort = 8, SCBeeprom = 14, SCBCtrlMDI = 16 };

class Eepro100 : public nic::adapter_test {
protected:
    void SetUp() override
    {
        mac_last = 0x62;
        adapter_test::SetUp();
        pci_i82557b_init(bus, &nd, -1);
        s = static_cast<EEPRO100State *>(vlan->first_client->next->opaque);
        pci = reinterpret_cast<PCIEEPRO100State *>(s->pci_dev);
        enable_function(pci->dev.devfn, uint32_t(MMIO));
        outb(SCBIntmask, 0);
    }
    void outb(uint32_t r, uint32_t v)
    {
        harness::mmio_write(MMIO + r, v, 1);
    }
    void outw(uint32_t r, uint32_t v)
    {
        harness::mmio_write(MMIO + r, v, 2);
    }
    void outl(uint32_t r, uint32_t v)
    {
        harness::mmio_write(MMIO + r, v, 4);
    }
    uint32_t inb(uint32_t r)
    {
        return harness::mmio_read(MMIO + r, 1);
    }
    uint32_t inl(uint32_t r)
    {
        return harness::mmio_read(MMIO + r, 4);
    }
    void put16(uint32_t at, uint16_t v)
    {
        memcpy(ram->at(at), &v, 2);
    }
    uint16_t get16(uint32_t at)
    {
        return uint16_t(ram->at(at)[0] | ram->at(at)[1] << 8);
    }

    void block(uint32_t at, uint16_t command, uint32_t link)
    {
        memset(ram->at(at), 0, 32);
        put16(at + 2, command);
        put32(at + 4, link);
    }
    // A transmit block in flexible mode with one TBD in the block itself.
    void tx_block(uint32_t at, uint16_t command, uint32_t link, uint32_t data, uint16_t size)
    {
        block(at, uint16_t(command | 4), link);
        put32(at + 8, at + 16);
        ram->at(at + 15)[0] = 1;
        put32(at + 16, data);
        put16(at + 20, size);
    }
    void cu_start(uint32_t first)
    {
        outl(SCBPointer, first);
        outb(SCBCmd, 0x10);
    }
    // Configure with the bytes given, then hand the receive unit `n` RFDs.
    void configure(std::initializer_list<std::pair<int, uint8_t>> bytes_set = {})
    {
        block(CBL, 0x8002, 0);
        for (auto [i, v] : bytes_set)
            ram->at(CBL + 8 + uint32_t(i))[0] = v;
        cu_start(CBL);
    }
    void ru_start(int n)
    {
        for (int i = 0; i < n; ++i) {
            uint32_t at = RFA + 0x800 * uint32_t(i);
            memset(ram->at(at), 0, 16);
            put32(at + 4, at + 0x800);
            put16(at + 14, 1518);
        }
        outl(SCBPointer, 0);
        outb(SCBCmd, 0x06);  // RU base 0
        outl(SCBPointer, RFA);
        outb(SCBCmd, 0x01);
    }
    PCIEEPRO100State *pci = nullptr;
    EEPRO100State *s = nullptr;
};

TEST_F(Eepro100, CommandListTransmitsAndEndsIdle)
{
    EXPECT_EQ(std::string(vlan->first_client->next->info_str),
              "eepro100 pci macaddr=52:54:00:12:34:62");
    configure({{6, 0x10}});  // standard transmit blocks
    bytes frame = nic::ethernet(peer_mac, nd.macaddr, 0x0800, 86);
    memcpy(ram->at(DATA), frame.data(), frame.size());
    tx_block(CBL, 0x8000, 0, DATA, uint16_t(frame.size()));
    outb(SCBAck, 0xFF);
    cu_start(CBL);
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_EQ(other.frames[0], frame);
    EXPECT_EQ(get16(CBL), 0xA000);
    EXPECT_EQ(inb(SCBStatus) >> 6, 0u) << "CU idle";
    EXPECT_EQ(inb(SCBAck), 0x20u);
    EXPECT_EQ(harness::pci_intx().back().level, 1);
    // A suspended list resumes at the next block; resume works from idle too.
    tx_block(CBL, 0x4000 | 0x2000, CBL + 0x40, DATA, uint16_t(frame.size()));
    tx_block(CBL + 0x40, 0x8000, 0, DATA, uint16_t(frame.size()));
    cu_start(CBL);
    EXPECT_EQ(inb(SCBStatus) >> 6, 1u) << "suspended";
    EXPECT_EQ(inb(SCBAck), 0xA0u);
    outb(SCBCmd, 0x20);
    EXPECT_EQ(other.frames.size(), 3u);
    s->cu_offset = CBL + 0x40;
    outb(SCBCmd, 0x20);
    EXPECT_EQ(other.frames.size(), 4u);
    // The word at SCBStatus acknowledges with its high byte and overwrites the status.
    outw(SCBStatus, 0xFF00);
    EXPECT_EQ(inb(SCBAck), 0u);
    EXPECT_EQ(inb(SCBStatus), 0u);
    EXPECT_EQ(harness::pci_intx().back().level, 0);
}

TEST_F(Eepro100, ReceivesThroughTheAddressAndMulticastFilters)
{
    configure();
    ru_start(4);
    other.send(nic::ethernet(nic::broadcast, peer_mac, 0x0806, 46));  // 60 bytes
    EXPECT_EQ(get16(RFA), 0xA082) << "broadcast, short";
    EXPECT_EQ(get16(RFA + 12), 60);
    EXPECT_EQ(inb(SCBAck) & 0x40, 0x40u);
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    other.send(nic::ethernet(group, peer_mac, 0x0800, 100));
    EXPECT_EQ(get16(RFA + 0x800), 0) << "no multicast address listed";
    // The multicast list sets the group's hash bit; other groups stay out.
    block(CBL, 0x8003, 0);
    put16(CBL + 8, 6);
    memcpy(ram->at(CBL + 10), group, 6);
    cu_start(CBL);
    const uint8_t other_group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
    other.send(nic::ethernet(other_group, peer_mac, 0x0800, 100));
    EXPECT_EQ(get16(RFA + 0x800), 0);
    other.send(nic::ethernet(group, peer_mac, 0x0800, 100));
    EXPECT_EQ(get16(RFA + 0x800), 0xA002);
    // Unicast for another station stays out; the adapter's own comes in.
    const uint8_t stranger[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    other.send(nic::ethernet(stranger, peer_mac, 0x0800, 100));
    EXPECT_EQ(get16(RFA + 0x1000), 0);
    other.send(to_card(1500));
    EXPECT_EQ(get16(RFA + 0x1000), 0xA000);
    EXPECT_EQ(get16(RFA + 0x100C), 1514);
    EXPECT_EQ(s->statistics.rx_good_frames, 3u);
}

TEST_F(Eepro100, EepromPortAndMdi)
{
    auto word = [&](int address) {
        return nic::eeprom_word(
            [&](bool cs, bool sk, bool di) { outw(SCBeeprom, cs << 1 | sk | di << 2); },
            [&] { return (harness::mmio_read(MMIO + SCBeeprom, 2) & 0x08) != 0; }, address);
    };
    EXPECT_EQ(word(0), 0x5452);
    EXPECT_EQ(word(10), 0x4000);
    uint16_t sum = 0;
    for (int i = 0; i < 64; ++i)
        sum = uint16_t(sum + word(i));
    EXPECT_EQ(sum, 0xBABA);
    // Self-test through PORT: signature and a zero result.
    put32(DATA, 0);
    put32(DATA + 4, 0xFFFFFFFF);
    outl(SCBPort, DATA | 1);
    EXPECT_EQ(get32(DATA), 0xFFFFFFFFu);
    EXPECT_EQ(get32(DATA + 4), 0u);
    // MDI: PHY 1 answers with link and autonegotiation done, always ready.
    outl(SCBCtrlMDI, 2u << 26 | 1u << 21 | 1u << 16);
    EXPECT_EQ(inl(SCBCtrlMDI), 0x1821782Du);
    outl(SCBCtrlMDI, 2u << 26 | 2u << 21 | 1u << 16);
    EXPECT_EQ(inl(SCBCtrlMDI) & 0xFFFF, 0u);
    // The statistics dump writes the counters the adapter keeps.
    s->statistics.tx_good_frames = 7;
    outl(SCBPointer, STATS);
    outb(SCBCmd, 0x40);
    outb(SCBCmd, 0x70);
    EXPECT_EQ(get32(STATS), 7u);
    EXPECT_EQ(s->statistics.tx_good_frames, 0u);
    EXPECT_EQ(harness::save_and_load("i82557b", 0), 0);
}

// A list linked into a circle ends after a bound with the CU idle; frames
// beyond the transmit buffer or outside RAM are not sent, and a received
// frame larger than its descriptor's room is not written past it.
TEST_F(Eepro100, GuestListsAndSizesAreBounded)
{
    block(CBL, 0x0000, CBL);  // a no-op that links to itself
    cu_start(CBL);
    EXPECT_EQ(inb(SCBStatus) >> 6, 0u);
    EXPECT_EQ(inb(SCBAck) & 0x20, 0x20u);
    configure({{6, 0x10}});
    tx_block(CBL, 0x0000, CBL + 0x40, DATA, 1500);
    ram->at(CBL + 15)[0] = 2;
    put32(CBL + 8, CBL + 0x100);  // two TBDs of 1500: more than a frame
    put32(CBL + 0x100, DATA);
    put16(CBL + 0x104, 1500);
    put32(CBL + 0x108, DATA);
    put16(CBL + 0x10C, 1500);
    tx_block(CBL + 0x40, 0x8000, 0, OUTSIDE_RAM, 100);
    cu_start(CBL);
    EXPECT_TRUE(other.frames.empty());
    EXPECT_EQ(get16(CBL), 0x8000) << "complete, not OK";
    EXPECT_EQ(get16(CBL + 0x40), 0x8000);
    ru_start(2);
    put16(RFA + 14, 100);
    other.send(to_card(200));
    EXPECT_EQ(get16(RFA), 0);
    EXPECT_EQ(ram->at(RFA + 16)[0], 0);
    EXPECT_EQ(s->statistics.rx_resource_errors, 1u);
}

}  // namespace
