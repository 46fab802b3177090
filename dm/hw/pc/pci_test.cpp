// Interrupt lines, the PCI bus core and the chipset, driven as the guest
// and the devices drive them; what reaches the core is read from the
// requests recorded by the stand-in control library.
#include "dm/hw/pc/pc.h"

#include "dm/ioport.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/zalt_ioctl.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<zalt_hvmop_arg> hvmops(uint32_t cmd)
{
    std::vector<zalt_hvmop_arg> found;
    for (const fake_request &r : fake.of(ZALTHVMOP)) {
        if (r.cmd != cmd)
            continue;
        zalt_hvmop_arg arg;
        memcpy(&arg, r.record.data(), sizeof arg);
        found.push_back(arg);
    }
    return found;
}

struct recorded {
    int n, level;
};
std::vector<recorded> seen;
void record_level(void *, int n, int level)
{
    seen.push_back({n, level});
}

std::vector<recorded> bus_seen;
void bus_set_irq(void *, int line, int level)
{
    bus_seen.push_back({line, level});
}
int slot_pin(PCIDevice *d, int pin)
{
    return (d->devfn >> 3) * 4 + pin;
}

struct mapping {
    int region;
    uint32_t addr;
};
std::vector<mapping> maps;
void record_map(PCIDevice *, int region, uint32_t addr, uint32_t, int)
{
    maps.push_back({region, addr});
}

class Pci : public ::testing::Test {
protected:
    PCIBus *bus = nullptr;
    void SetUp() override
    {
        fake.reset();
        seen.clear();
        bus_seen.clear();
        maps.clear();
        domid = 1;
        bus = pci_register_bus(bus_set_irq, slot_pin, nullptr, 0, 128);
    }
    void TearDown() override
    {
        isa_unassign_ioport(0, MAX_IOPORTS);
        domid = -1;
        fake.reset();
    }
    PCIDevice *function(int devfn, const char *name = "test")
    {
        return pci_register_device(bus, name, sizeof(PCIDevice), devfn, nullptr, nullptr);
    }
    uint32_t config(PCIDevice *d, uint32_t offset, int len)
    {
        return d->config_read(d, offset, len);
    }
};

TEST_F(Pci, LinesCallTheirHandlerWithTheirNumberEveryTime)
{
    gorf_set_irq(nullptr, 1);
    gorf_irq *lines = gorf_allocate_irqs(record_level, nullptr, 3);
    gorf_set_irq(lines[2], 1);
    gorf_set_irq(lines[2], 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].n, 2);
    EXPECT_EQ(seen[1].level, 1);

    seen.clear();
    gorf_irq inverted = gorf_irq_invert(lines[0]);
    gorf_set_irq(inverted, 1);
    gorf_set_irq(inverted, 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, 1);
    EXPECT_EQ(seen[1].level, 0);
    EXPECT_EQ(seen[2].level, 1);
    EXPECT_EQ(seen[2].n, 0);
}

TEST_F(Pci, IsaLinesSendEveryLevelWithTheDomainsLowBits)
{
    gorf_irq *isa = i8259_init(nullptr);
    domid = -1;
    gorf_set_irq(isa[8], 1);
    gorf_set_irq(isa[8], 1);
    auto sent = hvmops(HVM_OP_SET_ISA_IRQ_LEVEL);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &arg : sent) {
        EXPECT_EQ(arg.isa_irq_level.domid, 0xFFFF);
        EXPECT_EQ(arg.isa_irq_level.isa_irq, 8);
        EXPECT_EQ(arg.isa_irq_level.level, 1);
    }
}

TEST_F(Pci, AutomaticPlacementTakesFunctionZeroAndSkipsSlotsSixAndSeven)
{
    ASSERT_EQ(function(0)->devfn, 0);
    EXPECT_EQ(function(-1)->devfn, 8);
    for (int slot = 2; slot <= 5; ++slot)
        EXPECT_EQ(function(-1)->devfn, slot * 8);
    EXPECT_EQ(function(-1)->devfn, 0x40);
    // An explicit devfn replaces what is there.
    PCIDevice *again = function(8);
    EXPECT_EQ(bus->devices[8], again);
}

TEST_F(Pci, BarsKeepTheirSizeAndTypeBits)
{
    PCIDevice *d = function(-1);
    pci_register_io_region(d, 0, 32, PCI_ADDRESS_SPACE_IO, record_map);
    pci_register_io_region(d, 1, 16 << 20, PCI_ADDRESS_SPACE_MEM_PREFETCH, record_map);
    EXPECT_EQ(config(d, 0x10, 4), 1u);
    EXPECT_EQ(config(d, 0x14, 4), 8u);
    d->config_write(d, 0x10, 0xFFFFFFFF, 4);
    d->config_write(d, 0x14, 0xFFFFFFFF, 4);
    EXPECT_EQ(config(d, 0x10, 4), 0xFFFFFFE1u);
    EXPECT_EQ(config(d, 0x14, 4), 0xFF000008u);
    // Byte and word writes never reach a BAR of a header type 0 function.
    d->config_write(d, 0x10, 0x12, 1);
    d->config_write(d, 0x12, 0x3456, 2);
    EXPECT_EQ(config(d, 0x10, 4), 0xFFFFFFE1u);
    EXPECT_TRUE(maps.empty());
}

TEST_F(Pci, StatusBytesMaskTheRunningValue)
{
    struct {
        uint32_t offset;
        uint32_t value;
        int len;
        uint8_t before[4];  // bytes 4 to 7
        uint8_t after[4];
    } cases[] = {
        {0x07, 0xFF, 1, {0, 0, 0x12, 0x06}, {0, 0, 0x12, 0xFF}},
        {0x07, 0xFF, 1, {0, 0, 0x12, 0x00}, {0, 0, 0x12, 0xF9}},
        {0x06, 0xFFFF, 2, {0, 0, 0x12, 0x34}, {0, 0, 0x12, 0x04}},
        {0x04, 0xFFFF0107, 4, {0, 0, 0x12, 0x34}, {0x07, 0x01, 0x12, 0x04}},
    };
    for (const auto &c : cases) {
        PCIDevice *d = function(-1);
        memcpy(d->config + 4, c.before, 4);
        d->config_write(d, c.offset, c.value, c.len);
        EXPECT_EQ(0, memcmp(d->config + 4, c.after, 4))
            << std::hex << "write " << c.value << " at " << c.offset << ": "
            << config(d, 4, 4);
    }
}

TEST_F(Pci, InvalidPlacesStayUnmappedAndTheCommandBitMapsOnce)
{
    PCIDevice *d = function(-1);
    pci_register_io_region(d, 0, 32, PCI_ADDRESS_SPACE_IO, record_map);
    pci_register_io_region(d, 1, 0x1000, PCI_ADDRESS_SPACE_MEM, record_map);
    d->config_write(d, 0x04, 3, 2);
    d->config_write(d, 0x10, 0x10000, 4);  // beyond the last port
    d->config_write(d, 0x14, 0xFFFFF000, 4);
    EXPECT_TRUE(maps.empty());
    EXPECT_EQ(d->io_regions[0].addr, 0xFFFFFFFFu);

    d->config_write(d, 0x10, 0xC000, 4);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].addr, 0xC000u);
    d->config_write(d, 0x04, 2, 2);
    EXPECT_EQ(d->io_regions[0].addr, 0xFFFFFFFFu);
    d->config_write(d, 0x04, 3, 2);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].region, 0);
    EXPECT_EQ(maps[1].addr, 0xC000u);
}

TEST_F(Pci, PinsOfOneSlotShareTheirLineCount)
{
    PCIDevice *a = function(5 * 8), *b = function(5 * 8 + 1);
    gorf_set_irq(a->irq[1], 1);
    gorf_set_irq(a->irq[1], 1);  // unchanged: not passed on
    gorf_set_irq(b->irq[1], 1);
    gorf_set_irq(a->irq[1], 0);
    gorf_set_irq(b->irq[1], 0);
    ASSERT_EQ(bus_seen.size(), 4u);
    int expected[] = {1, 1, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bus_seen[i].n, 5 * 4 + 1);
        EXPECT_EQ(bus_seen[i].level, expected[i]);
    }
}

TEST_F(Pci, MissingFunctionsReadAllOnes)
{
    EXPECT_EQ(pci_data_read(bus, 0x0800, 4), 0xFFFFFFFFu);
    EXPECT_EQ(pci_data_read(bus, 0x010800, 2), 0xFFFFu);
    EXPECT_EQ(pci_data_read(bus, 0x0800, 1), 0xFFu);
}

TEST_F(Pci, ListingShowsAnUnmappedRegionWithItsWrappedEnd)
{
    first_bus = bus;
    PCIDevice *d = function(0);
    pci_set_word(d->config + PCI_VENDOR_ID, 0x8086);
    pci_set_word(d->config + PCI_DEVICE_ID, 0x1237);
    pci_set_word(d->config + PCI_CLASS_DEVICE, 0x0600);
    d->config[PCI_INTERRUPT_PIN] = 1;
    d->config[PCI_INTERRUPT_LINE] = 11;
    pci_register_io_region(d, 0, 8, PCI_ADDRESS_SPACE_IO, record_map);
    testing::internal::CaptureStdout();
    pci_info();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "  Bus  0, device   0, function 0:\n"
              "    Host bridge: PCI device 8086:1237\n"
              "      IRQ 11.\n"
              "      BAR0: I/O at 0xffffffff [0x0006].\n");
}

// The host bridge's configuration ports and the PIIX3 route registers.
class Chipset : public Pci {
protected:
    PCIDevice *host = nullptr;
    void SetUp() override
    {
        Pci::SetUp();
        bus = i440fx_init(&host);
        ASSERT_EQ(piix3_init(bus, -1), 8);
    }
};

TEST_F(Chipset, ConfigurationMechanismOne)
{
    cpu_outl(nullptr, 0xCF8, 0x80000000);
    EXPECT_EQ(uint32_t(cpu_inl(nullptr, 0xCFC)), 0x12378086u);
    EXPECT_EQ(cpu_inb(nullptr, 0xCFE), 0x37);
    cpu_outb(nullptr, 0xCF8, 0x12);  // bytes never reach the address register
    EXPECT_EQ(uint32_t(cpu_inl(nullptr, 0xCF8)), 0x80000000u);
    cpu_outl(nullptr, 0xCF8, 0x80000800);
    EXPECT_EQ(cpu_inw(nullptr, 0xCFE), 0x7000);
    cpu_outl(nullptr, 0xCF8, 0);
    EXPECT_EQ(uint32_t(cpu_inl(nullptr, 0xCFC)), 0xFFFFFFFFu);
}

TEST_F(Chipset, RouteRegistersSendTheirLinks)
{
    struct {
        uint32_t offset;
        uint32_t value;
        int len;
        std::vector<std::pair<int, int>> routes;  // link, IRQ
    } cases[] = {
        {0x60, 0x0B0A0980, 4, {{0, 0}, {1, 9}, {2, 10}, {3, 11}}},
        {0x62, 0x0B0A, 2, {{2, 10}, {3, 11}}},
        {0x5F, 0x0B0A0900, 4, {{0, 9}, {1, 10}, {2, 11}}},
    };
    for (const auto &c : cases) {
        fake.reset();
        if (c.len == 4) {
            // A long access takes its offset from the address register
            // whole, low bits included.
            cpu_outl(nullptr, 0xCF8, int(0x80000800 | c.offset));
            cpu_outl(nullptr, 0xCFC, int(c.value));
        } else {
            cpu_outl(nullptr, 0xCF8, int(0x80000800 | (c.offset & ~3u)));
            cpu_outw(nullptr, int(0xCFC + (c.offset & 3)), int(c.value));
        }
        auto sent = hvmops(HVM_OP_SET_PCI_LINK_ROUTE);
        ASSERT_EQ(sent.size(), c.routes.size()) << std::hex << c.offset;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].pci_link_route.domid, 1);
            EXPECT_EQ(sent[i].pci_link_route.link, c.routes[i].first);
            EXPECT_EQ(sent[i].pci_link_route.isa_irq, c.routes[i].second);
        }
        if (c.offset == 0x60)
            EXPECT_EQ(piix3_dev->config[0x60], 0x80);  // stored as written
    }
}

TEST_F(Chipset, PinLevelsReachTheCoreAsSlotAndPin)
{
    PCIDevice *d = pci_register_device(bus, "slot5", sizeof(PCIDevice), 5 * 8, nullptr, nullptr);
    gorf_set_irq(d->irq[1], 1);
    auto sent = hvmops(HVM_OP_SET_PCI_INTX_LEVEL);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pci_intx_level.device, 5);
    EXPECT_EQ(sent[0].pci_intx_level.intx, 1);
    EXPECT_EQ(sent[0].pci_intx_level.level, 1);
    EXPECT_EQ(sent[0].pci_intx_level.bus, 0);
}

}  // namespace
