// Interrupt lines, the PCI bus core and the chipset, driven as the guest
// and the devices drive them; what reaches the core is read from the
// requests recorded by the stand-in control library.
#include "dm/hw/pc/pc.h"

#include "dm/cpu_record.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"
#include "dm/settings.h"
#include "dm/test_support/fake_control.h"
#include "include/shared/zalt_ioctl.h"
#include "dm/zalt_win.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using harness::in;
using harness::out;

struct recorded {
    int n, level;
};
std::vector<recorded> bus_seen;
void bus_set_irq(void *, int line, int level)
{
    bus_seen.push_back({line, level});
}
// Gives each slot four lines of its own: devfn 0x29 with pin 1 gives 5 * 4 + 1 = 21. The 32 slots
// fill exactly the 128 lines that SetUp asks for.
int slot_pin(PCIDevice *d, int pin)
{
    return (d->devfn >> 3) * 4 + pin;
}

struct mapping {
    int region;
    uint32_t addr;
};
std::vector<mapping> maps;
// Only notes the call and claims no ports, so a test can count mappings without touching the port
// tables.
void record_map(PCIDevice *, int region, uint32_t addr, uint32_t, int)
{
    maps.push_back({region, addr});
}

// Gives each test a new bus. The records are file-level vectors, so they are cleared here or one
// test would see the calls of another.
class Pci : public harness::device_test {
protected:
    PCIBus *bus = nullptr;
    void SetUp() override
    {
        harness::device_test::SetUp();
        bus_seen.clear();
        maps.clear();
        domid = 1;
        bus = pci_register_bus(bus_set_irq, slot_pin, nullptr, 0, 128);
    }
    void TearDown() override
    {
        domid = -1;
        harness::device_test::TearDown();
    }
    // A devfn of -1 lets the bus choose the place; other values name it.
    PCIDevice *function(int devfn, const char *name = "test")
    {
        return pci_register_device(bus, name, sizeof(PCIDevice), devfn, nullptr, nullptr);
    }
    uint32_t config(PCIDevice *d, uint32_t offset, int len)
    {
        return d->config_read(d, offset, len);
    }
};

std::vector<recorded> seen;
void record_level(void *opaque, int n, int level)
{
    seen.push_back({n + 100 * *static_cast<int *>(opaque), level});
}

TEST_F(Pci, LinesCallTheirHandlerWithTheirNumberEveryTime)
{
    seen.clear();
    // A null line must be accepted and do nothing.
    gorf_set_irq(nullptr, 1);
    int tag = 7;
    // The lines hold the address of tag, which the handler reads at each call, so tag has to
    // outlive their use.
    gorf_irq *lines = gorf_allocate_irqs(record_level, &tag, 3);
    gorf_set_irq(lines[2], 1);
    // A repeated level is delivered again; lines do no filtering of their own.
    gorf_set_irq(lines[2], 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].n, 702);
    EXPECT_EQ(seen[1].level, 1);

    // An inverted line raises its target at once, then inverts.
    seen.clear();
    gorf_irq inverted = gorf_irq_invert(lines[0]);
    gorf_set_irq(inverted, 1);
    gorf_set_irq(inverted, 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].level, 1);
    EXPECT_EQ(seen[1].level, 0);
    EXPECT_EQ(seen[2].level, 1);
    EXPECT_EQ(seen[2].n, 700);
}

// Before the guest's domain exists, levels are kept: a line raised then
// reaches the domain with the first level set once it exists; one lowered
// again sends nothing (every line of a new domain starts low).
TEST_F(Pci, IsaLinesSendEveryLevelWithTheDomainsLowBits)
{
    gorf_irq *isa = i8259_init(nullptr);
    domid = -1;
    // domid stays -1 for the whole test; this flag is what changes between holding levels back and
    // sending them.
    hv_gorf_use_foreign_mappings = 0;
    gorf_set_irq(isa[3], 1);
    gorf_set_irq(isa[4], 1);
    gorf_set_irq(isa[4], 0);
    EXPECT_TRUE(fake.of(ZALTHVMOP).empty());
    hv_gorf_use_foreign_mappings = 1;
    gorf_set_irq(isa[8], 1);
    gorf_set_irq(isa[8], 1);
    EXPECT_EQ(harness::isa_levels(), (std::vector<harness::isa_level>{{3, 1}, {8, 1}, {8, 1}}));
    auto sent = fake.of(ZALTHVMOP);
    ASSERT_EQ(sent.size(), 3u);
    // The domain id is the first 16-bit field, low byte first, so -1 appears as 0xFFFF.
    EXPECT_EQ(sent[0].record[0] | sent[0].record[1] << 8, 0xFFFF);
}

TEST_F(Pci, AutomaticPlacementTakesFunctionZeroAndSkipsSlotsSixAndSeven)
{
    ASSERT_EQ(function(0)->devfn, 0);
    EXPECT_EQ(function(-1)->devfn, 8);
    // Slots are 8 apart in devfn because the low three bits are the function. After slot 5 (0x28),
    // 0x30 and 0x38 are passed over and the next place is 0x40.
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
    // Writing all ones is how a guest sizes a BAR: the address bits below the size stay 0 and the
    // type bits stay fixed. 32 bytes of I/O give 0xFFFFFFE0 | 1, and 16 MB of prefetchable memory
    // gives 0xFF000000 | 8.
    d->config_write(d, 0x10, 0xFFFFFFFF, 4);
    d->config_write(d, 0x14, 0xFFFFFFFF, 4);
    EXPECT_EQ(config(d, 0x10, 4), 0xFFFFFFE1u);
    EXPECT_EQ(config(d, 0x14, 4), 0xFF000008u);
    // Byte and word writes never reach a BAR of a header type 0 function.
    d->config_write(d, 0x10, 0x12, 1);
    d->config_write(d, 0x12, 0x3456, 2);
    EXPECT_EQ(config(d, 0x10, 4), 0xFFFFFFE1u);
    // The command register was never written, so decoding is off and no BAR value leads to a
    // mapping.
    EXPECT_TRUE(maps.empty());
}

TEST_F(Pci, StatusBytesMaskTheRunningValue)
{
    // A byte write to offset 7 keeps the old bits under 0x06 and takes the rest from the value:
    // 0xFF over 0x00 gives 0xF9. In the wider writes byte 7 ends with only those old bits, 0x34 &
    // 0x06 = 0x04, and byte 6 stays as it was.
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
        // A new function for each row, so no row starts from bytes left by the one before.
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
    // Turns on both I/O (bit 0) and memory (bit 1) decoding first, so each BAR write below is
    // judged at once.
    d->config_write(d, 0x04, 3, 2);
    d->config_write(d, 0x10, 0x10000, 4);  // beyond the last port
    // With size 0x1000 the region's last byte would be 0xFFFFFFFF, and such a place is refused.
    d->config_write(d, 0x14, 0xFFFFF000, 4);
    EXPECT_TRUE(maps.empty());
    EXPECT_EQ(d->io_regions[0].addr, 0xFFFFFFFFu);

    d->config_write(d, 0x10, 0xC000, 4);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].addr, 0xC000u);
    // Clearing bit 0 unmaps the I/O region without calling record_map. The BAR keeps 0xC000, so
    // setting the bit again maps it there, as the second and last call.
    d->config_write(d, 0x04, 2, 2);
    EXPECT_EQ(d->io_regions[0].addr, 0xFFFFFFFFu);
    d->config_write(d, 0x04, 3, 2);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].region, 0);
    EXPECT_EQ(maps[1].addr, 0xC000u);
}

TEST_F(Pci, PinsOfOneSlotShareTheirLineCount)
{
    // Two functions of slot 5, so their pin 1 leads to the same bus line, 5 * 4 + 1 = 21.
    PCIDevice *a = function(5 * 8), *b = function(5 * 8 + 1);
    gorf_set_irq(a->irq[1], 1);
    gorf_set_irq(a->irq[1], 1);  // unchanged: not passed on
    gorf_set_irq(b->irq[1], 1);
    gorf_set_irq(a->irq[1], 0);
    gorf_set_irq(b->irq[1], 0);
    ASSERT_EQ(bus_seen.size(), 4u);
    // The line stays high while either function holds it: a raises (1), b raises (still 1), a
    // lowers (b holds it, 1), b lowers (0). The bus handler gets a level, not the count.
    int expected[] = {1, 1, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bus_seen[i].n, 5 * 4 + 1);
        EXPECT_EQ(bus_seen[i].level, expected[i]);
    }
}

TEST_F(Pci, MissingFunctionsReadAllOnes)
{
    // Bits 8 to 15 of the address are the devfn and bits 16 to 23 the bus: 0x0800 is the empty
    // slot 1 of bus 0, and 0x010800 is on bus 1, which does not exist. The ones are cut to the
    // access width.
    EXPECT_EQ(pci_data_read(bus, 0x0800, 4), 0xFFFFFFFFu);
    EXPECT_EQ(pci_data_read(bus, 0x010800, 2), 0xFFFFu);
    EXPECT_EQ(pci_data_read(bus, 0x0800, 1), 0xFFu);
}

TEST_F(Pci, ListingShowsAnUnmappedRegionWithItsWrappedEnd)
{
    // pci_info takes no bus, so the global has to point at this test's bus before the call.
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
    // Pushes buffered output into the capture before it is read back.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "  Bus  0, device   0, function 0:\n"
              "    Host bridge: PCI device 8086:1237\n"
              "      IRQ 11.\n"
              "      BAR0: I/O at 0xffffffff [0x0006].\n");
}

// 0x5A differs from the board's 0x11 and from the 0xFF of an unclaimed port, so a read tells who
// owns the port.
uint32_t nic_port_read(void *, uint32_t)
{
    return 0x5A;
}
void nic_map(PCIDevice *d, int, uint32_t addr, uint32_t size, int)
{
    register_ioport_read(int(addr), int(size), 1, nic_port_read, d);
}

uint32_t fixed_port_read(void *, uint32_t)
{
    return 0x11;
}

// An I/O BAR placed over ports the board claimed takes only the free ones,
// and moving it on gives back only those.
TEST_F(Pci, BarOverClaimedPortsLeavesThemToTheirOwner)
{
    // Claims 0x10 to 0x13 before the BAR arrives. The 16-byte BAR placed at 0x10 then gets only
    // 0x14 to 0x1F.
    register_ioport_read(0x10, 4, 1, fixed_port_read, nullptr);
    PCIDevice *nic = function(-1, "nic");
    pci_register_io_region(nic, 0, 16, PCI_ADDRESS_SPACE_IO, nic_map);
    // I/O decoding is on before the BAR is written, so each BAR write below moves the ports
    // immediately.
    nic->config_write(nic, 0x04, 1, 2);
    FILE *saved = logfile;
    logfile = tmpfile();
    nic->config_write(nic, 0x10, 0x10, 4);
    // Only checks that the clash was logged, not the wording. The saved logfile is put back
    // afterwards, as the temporary one is closed.
    EXPECT_GT(ftell(logfile), 0);
    fclose(logfile);
    logfile = saved;
    EXPECT_EQ(in(0x10), 0x11u);
    EXPECT_EQ(in(0x14), 0x5Au);
    // The move releases 0x14 to 0x1F: 0x13 still answers for the board, while 0x14 reads as
    // unclaimed.
    nic->config_write(nic, 0x10, 0xC000, 4);
    EXPECT_EQ(in(0x13), 0x11u);
    EXPECT_EQ(in(0x14), 0xFFu);
    EXPECT_EQ(in(0xC000), 0x5Au);
}

TEST_F(Pci, UnplugRemovesNetworkFunctionsAndGivesBackTheirPorts)
{
    first_bus = bus;
    PCIDevice *nic = function(-1, "nic");
    PCIDevice *other = function(-1, "other");
    // The Ethernet class is what marks this function for removal; the other one has no class set
    // and must stay.
    pci_set_word(nic->config + PCI_CLASS_DEVICE, 0x0200);
    pci_register_io_region(nic, 0, 32, PCI_ADDRESS_SPACE_IO, nic_map);
    // The reverse order of the test above: the address comes first, and the command write does the
    // mapping.
    nic->config_write(nic, 0x10, 0xC000, 4);
    nic->config_write(nic, 0x04, 1, 2);
    ASSERT_EQ(in(0xC000), 0x5Au);
    FILE *log = tmpfile();
    FILE *saved = logfile;
    // Swapped in only around the unplug, so the first line in the file comes from it.
    logfile = log;
    pci_unplug_netifs();
    logfile = saved;
    rewind(log);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, log), nullptr);
    fclose(log);
    // The end is exclusive here, 0xC000 + 32 = 0xC020, unlike the inclusive end in the "info pci"
    // listing.
    EXPECT_STREQ(line, "region type 1 at [c000,c020).\n");
    EXPECT_EQ(bus->devices[nic->devfn], nullptr);
    EXPECT_EQ(bus->devices[other->devfn], other);
    EXPECT_EQ(in(0xC000), 0xFFu);
    EXPECT_EQ(nic->io_regions[0].addr, 0xC000u);  // the record is left as it was
}

TEST_F(Pci, NicFactoryRefusesUnknownModels)
{
    NICInfo nd = {};
    nd.model = "?";
    // The exit happens in a child process, so the test goes on after it. Asking for the list with
    // "?" also ends with status 1.
    EXPECT_EXIT(pci_nic_init(bus, &nd, -1), testing::ExitedWithCode(1),
                "gorf: Supported PCI NICs: ");
    nd.model = "ne2k";
    EXPECT_EXIT(pci_nic_init(bus, &nd, -1), testing::ExitedWithCode(1),
                "gorf: Unsupported NIC: ne2k\n");
}

// The host bridge's configuration ports and the PIIX3 route registers.
class Chipset : public Pci {
protected:
    PCIDevice *host = nullptr;
    void SetUp() override
    {
        Pci::SetUp();
        // Replaces the plain bus made by Pci::SetUp, so the tests below work on the one behind the
        // host bridge.
        bus = i440fx_init(&host);
        // devfn 8 is slot 1, which is why the tests below address the PIIX3 as 0x80000800.
        ASSERT_EQ(piix3_init(bus, -1), 8);
    }
};

TEST_F(Chipset, ConfigurationMechanismOne)
{
    // play returns an empty string when every step matched. Bit 31 of the address enables
    // configuration access, and the low two bits of the data port pick the byte: 0xCFE reads byte
    // 2 of 0x12378086, which is 0x37. With bit 31 clear the data port reads all ones.
    EXPECT_EQ(harness::play({
                  {harness::io::out, 0xCF8, 4, 0x80000000, 0},
                  {harness::io::in, 0xCFC, 4, 0, 0x12378086},
                  {harness::io::in, 0xCFE, 1, 0, 0x37},
                  {harness::io::out, 0xCF8, 1, 0x12, 0},  // bytes never reach the register
                  {harness::io::in, 0xCF8, 4, 0, 0x80000000},
                  {harness::io::out, 0xCF8, 4, 0x80000800, 0},
                  {harness::io::in, 0xCFE, 2, 0, 0x7000},
                  {harness::io::out, 0xCF8, 4, 0, 0},
                  {harness::io::in, 0xCFC, 4, 0, 0xFFFFFFFF},
              }),
              "");
}

TEST_F(Chipset, RouteRegistersSendTheirLinks)
{
    using route = harness::link_route;
    // Registers 0x60 to 0x63 hold the routes of links 0 to 3, low byte first. In the first row
    // 0x80 has the disable bit set, so link 0 is sent route 0. The last row starts at 0x5F, so its
    // lowest byte belongs to no link and 9, 10 and 11 go to links 0 to 2.
    struct {
        uint32_t offset;
        uint32_t value;
        int len;
        std::vector<route> routes;
    } cases[] = {
        {0x60, 0x0B0A0980, 4, {{0, 0}, {1, 9}, {2, 10}, {3, 11}}},
        {0x62, 0x0B0A, 2, {{2, 10}, {3, 11}}},
        {0x5F, 0x0B0A0900, 4, {{0, 9}, {1, 10}, {2, 11}}},
    };
    for (const auto &c : cases) {
        harness::clear_core();
        if (c.len == 4) {
            // A long access takes its offset from the address register
            // whole, low bits included.
            out(0xCF8, 0x80000800 | c.offset, 4);
            out(0xCFC, c.value, 4);
        } else {
            // A word takes its low offset bits from the port instead: 0x62 becomes address 0x60
            // and port 0xCFE.
            out(0xCF8, 0x80000800 | (c.offset & ~3u), 4);
            out(0xCFC + (c.offset & 3), c.value, 2);
        }
        EXPECT_EQ(harness::link_routes(), c.routes) << std::hex << c.offset;
        if (c.offset == 0x60) {
            EXPECT_EQ(in(0xCFC, 4), 0x0B0A0980u);  // stored as written
        }
    }
}

// The core's link for (device, pin) is (device + pin) mod 4; the BIOS's
// tables give slot s's pin p link (s + p - 1) mod 4. Each pin reaches the
// core as its slot and the pin that makes the two agree.
TEST_F(Chipset, PinLevelsReachTheCoreOnTheLinkTheBiosNames)
{
    PCIDevice *d = pci_register_device(bus, "slot5", sizeof(PCIDevice), 5 * 8, nullptr, nullptr);
    for (int pin = 0; pin < 4; pin++) {
        harness::clear_core();
        gorf_set_irq(d->irq[pin], 1);
        std::vector<harness::intx_level> sent = harness::pci_intx();
        ASSERT_EQ(sent.size(), 1u) << pin;
        EXPECT_EQ(sent[0].device, 5);
        // For pin 0 both sides are 0, which needs INTx 3, since (5 + 3) % 4 = 0; pin 1 gives link
        // 1 and needs INTx 0.
        EXPECT_EQ((sent[0].device + sent[0].intx) % 4, (5 + pin - 1) % 4) << "pin " << pin;
        EXPECT_EQ(sent[0].level, 1);
        // Lowers the pin so the next one starts from a quiet slot; clear_core then drops the
        // record of this change.
        gorf_set_irq(d->irq[pin], 0);
    }
}

}  // namespace
