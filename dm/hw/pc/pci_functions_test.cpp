// The PIIX4 power-management function and the configured PCI stubs on the
// real chipset: PM1a control with its sleep types, and configuration
// spaces as the guest reads them through 0xCF8/0xCFC, decoded by lspci.
#include "dm/hw/pc/mc146818rtc.h"
#include "dm/hw/pc/pc.h"
#include "dm/hw/pc/pci_emulation.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"
#include "dm/cpu_record.h"
#include "dm/run_state.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using harness::io;

std::vector<int> reset_flags;
void record_reset(void *)
{
    reset_flags.push_back(s3_shutdown_flag);
}

class PciFunctions : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        isa = i8259_init(nullptr);
        PCIDevice *host = nullptr;
        bus = i440fx_init(&host);
        piix3_devfn = piix3_init(bus, -1);
        rtc_state = rtc_init(0x70, isa[8]);
        gorf_shutdown_requested();
    }
    void TearDown() override
    {
        rtc_state = nullptr;
        harness::device_test::TearDown();
    }
    void acpi() { piix4_pm_init(bus, piix3_devfn + 3, 0xB100, isa[9]); }
    uint32_t config(int devfn, int offset)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset), 4);
        return harness::in(0xCFC, 4);
    }
    void write_config(int devfn, int offset, uint32_t value, int size)
    {
        harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset & ~3), 4);
        harness::out(0xCFC + uint32_t(offset & 3), value, size);
    }
    // Every present function of bus 0 in the form lspci -x prints.
    std::string dump()
    {
        std::string text;
        for (int devfn = 0; devfn < 256; ++devfn) {
            if ((config(devfn, 0) & 0xFFFF) == 0xFFFF)
                continue;
            char line[64];
            snprintf(line, sizeof line, "00:%02x.%d dev\n", devfn >> 3, devfn & 7);
            text += line;
            for (int row = 0; row < 64; row += 16) {
                snprintf(line, sizeof line, "%02x:", row);
                text += line;
                for (int i = 0; i < 16; i += 4) {
                    uint32_t v = config(devfn, row + i);
                    for (int b = 0; b < 4; ++b) {
                        snprintf(line, sizeof line, " %02x", (v >> (8 * b)) & 0xFF);
                        text += line;
                    }
                }
                text += "\n";
            }
            text += "\n";
        }
        return text;
    }
    std::string lspci(const std::string &args)
    {
        char path[] = "/tmp/pci_dump_XXXXXX";
        int fd = mkstemp(path);
        std::string text = dump();
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        std::string out;
        std::string cmd = "lspci -F " + std::string(path) + " " + args + " 2>&1";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p))
                out += buf;
            pclose(p);
        }
        unlink(path);
        return out;
    }
    gorf_irq *isa = nullptr;
    PCIBus *bus = nullptr;
    int piix3_devfn = -1;
};

// Suspend to RAM in both encodings: type 5 of the system's own firmware and
// type 1 of the chipset, which the standard PC BIOS's tables use.
TEST_F(PciFunctions, SuspendToRamResetsTheDevicesAndMarksTheResume)
{
    acpi();
    gorf_register_reset(record_reset, nullptr);
    for (uint32_t value : {0x3401u, 0x2401u}) {
        reset_flags.clear();
        harness::clear_core();
        harness::out(0x70, 0x0F);
        harness::out(0x71, 0x00);
        harness::out(0x1F44, value, 2);
        EXPECT_EQ(reset_flags, std::vector<int>{1}) << std::hex << value;
        EXPECT_EQ(s3_shutdown_flag, 0);
        EXPECT_EQ(harness::hvm_params(), (std::vector<harness::hvm_param>{{14, 3}}));
        harness::out(0x70, 0x0F);
        EXPECT_EQ(harness::in(0x71), 0xFEu);
        EXPECT_EQ(harness::in(0x1F44, 2), value & 0xDFFB);
        EXPECT_EQ(gorf_shutdown_requested(), 0);
    }

    // The byte write of the high half does the same and keeps the low byte.
    reset_flags.clear();
    harness::out(0x1F44, 0x03);
    harness::out(0x1F45, 0x34);
    EXPECT_EQ(reset_flags, std::vector<int>{1});
    EXPECT_EQ(harness::in(0x1F44, 2), 0x1403u);
    EXPECT_EQ(harness::in(0x1F45), 0x14u);
}

TEST_F(PciFunctions, SoftOffAndUnknownSleepTypes)
{
    acpi();
    struct {
        uint32_t value;
        const char *message;
        int shutdown;
    } cases[] = {
        {0x3C01, "ACPI: entering S5\n", 1},
        {0x3801, "ACPI: entering S4\n", 1},
        {0x2001, "ACPI: entering S5\n", 1},  // the chipset's soft off
        {0x2801, "ACPI: OSPM requested unknown SLP_TYPx 0x2\n", 0},
        {0x3001, "ACPI: OSPM requested unknown SLP_TYPx 0x4\n", 0},
        {0x1C01, "", 0},  // no SLP_EN: only stored
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        harness::out(0x1F44, c.value, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(gorf_shutdown_requested(), c.shutdown) << std::hex << c.value;
        EXPECT_EQ(harness::in(0x1F44, 2), c.value & 0xDFFB);
    }
    EXPECT_EQ(harness::play({{io::out, 0x1F44, 1, 0x05, 0}, {io::in, 0x1F44, 1, 0, 0x01}}), "");
}

// Firmware reads device activity B (0x58) and, finding APMC_EN (bit 25)
// clear, installs an SMI handler, raises an SMI through port 0xB2 and waits
// for the handler to clear port 0xB3. The platform has no SMM, so the bit
// reads set from creation and survives a write that keeps it.
TEST_F(PciFunctions, ApmSmiShowsAsSetUpAlready)
{
    acpi();
    int devfn = piix3_devfn + 3;
    EXPECT_EQ(config(devfn, 0x58), 1u << 25);
    harness::out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | 0x58u, 4);
    harness::out(0xCFC, config(devfn, 0x58) | 0x10, 4);
    EXPECT_EQ(config(devfn, 0x58), 1u << 25 | 0x10);
    EXPECT_EQ(config(devfn, 0x40), 0x1F41u);
}

// The guest moves the PM base through the base register, as the standard PC
// BIOS does: PM1a control answers at the new base + 4 and no longer at the
// old, the core is told the new base, and the register keeps the chipset's
// bits (bits 15-6 the base, bit 0 set, the rest clear).
TEST_F(PciFunctions, PortsFollowThePmBase)
{
    acpi();
    const int devfn = piix3_devfn + 3;
    harness::out(0x1F44, 0x0C01, 2);
    struct {
        int offset, size;
        uint32_t value;
        uint32_t reads;  // the base register afterwards
        uint32_t port;   // PM1a control; 0: nowhere
        std::vector<harness::hvm_param> sent;
    } cases[] = {
        {0x40, 4, 0x0000B001, 0xB001, 0xB004, {{16, 0xB000}}},
        {0x40, 4, 0x0000B001, 0xB001, 0xB004, {}},  // the same base moves nothing
        {0x3C, 4, 0x00000105, 0xB001, 0xB004, {}},  // the register before it
        {0x40, 4, 0xFFFFFFFF, 0xFFC1, 0xFFC4, {{16, 0xFFC0}}},
        {0x40, 4, 0x0000C03E, 0xC001, 0xC004, {{16, 0xC000}}},
        {0x40, 4, 0x00000000, 0x0001, 0, {{16, 0}}},
        {0x41, 1, 0xD0, 0xD001, 0xD004, {{16, 0xD000}}},
        {0x40, 2, 0x1F41, 0x1F41, 0x1F44, {{16, 0x1F40}}},
    };
    uint32_t before = 0x1F44;
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " " << c.value);
        harness::clear_core();
        write_config(devfn, c.offset, c.value, c.size);
        EXPECT_EQ(config(devfn, 0x40), c.reads);
        EXPECT_EQ(harness::hvm_params(), c.sent);
        if (c.port != 0)
            EXPECT_EQ(harness::in(c.port, 2), 0x0C01u);
        else
            EXPECT_EQ(harness::in(0x0004, 2), 0xFFFFu);
        if (before != 0 && before != c.port) {
            EXPECT_EQ(harness::in(before, 2), 0xFFFFu);
            harness::out(before, 0x3C01, 2);
            EXPECT_EQ(gorf_shutdown_requested(), 0);
        }
        before = c.port;
    }

    // At a moved base, both bytes and the word are the one register.
    write_config(devfn, 0x40, 0xB001, 4);
    EXPECT_EQ(harness::in(0xB005), 0x0Cu);
    harness::out(0xB005, 0x04);
    harness::out(0xB004, 0x03);
    EXPECT_EQ(harness::in(0xB004, 2), 0x0403u);
    testing::internal::CaptureStderr();
    harness::out(0xB005, 0x20);  // soft off with SLP_EN, by the high byte
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ACPI: entering S5\n");
    EXPECT_EQ(gorf_shutdown_requested(), 1);
}

uint32_t other_device_port(void *, uint32_t)
{
    return 0x5A;
}

// A PM base over another device's ports takes none of them: that device
// keeps answering, here and in the core, which is told of no base until
// the guest moves the block off them.
TEST_F(PciFunctions, PmBaseOverAnotherDevicesPortsTakesNone)
{
    acpi();
    static char other;
    register_ioport_read(0xC8, 1, 1, other_device_port, &other);  // the PM timer's place
    register_ioport_read(0xC4, 2, 1, other_device_port, &other);  // PM1a control's
    const int devfn = piix3_devfn + 3;
    for (uint32_t base : {0xC0u, 0x100u}) {
        SCOPED_TRACE(base);
        harness::clear_core();
        FILE *saved = logfile;
        logfile = tmpfile();
        write_config(devfn, 0x40, base | 1, 4);
        long logged = ftell(logfile);
        fclose(logfile);
        logfile = saved;
        bool over = base == 0xC0;
        EXPECT_EQ(logged > 0, over);
        EXPECT_EQ(harness::hvm_params(), (std::vector<harness::hvm_param>{{16, over ? 0 : base}}));
        EXPECT_EQ(harness::in(0xC4), 0x5Au);
        EXPECT_EQ(harness::in(0xC8), 0x5Au);
    }
    EXPECT_EQ(harness::in(0x104, 2), 0x0001u);
}

TEST_F(PciFunctions, PowerManagementStateIsSaved)
{
    acpi();
    harness::out(0x1F44, 0x0C01, 2);
    std::vector<uint8_t> saved;
    EXPECT_EQ(harness::save_and_load("piix4acpi", 0, &saved), 0);
    EXPECT_EQ(saved[saved.size() - 2], 0x0C);
    EXPECT_EQ(saved[saved.size() - 1], 0x01);
    EXPECT_EQ(harness::load_section("piix4acpi", 0, 2, saved), -22);
    loadvm_version_id = 1;
    EXPECT_EQ(harness::load_section("piix4acpi", 0, 1, {0x04, 0x01}), 0);
    loadvm_version_id = 2;
    EXPECT_EQ(harness::in(0x1F44, 2), 0x0401u);

    // A loaded base register places the ports.
    const int devfn = piix3_devfn + 3;
    write_config(devfn, 0x40, 0xB001, 4);
    EXPECT_EQ(harness::save_and_load("piix4acpi", 0, &saved), 0);
    write_config(devfn, 0x40, 0x1F41, 4);
    harness::clear_core();
    EXPECT_EQ(harness::load_section("piix4acpi", 0, 1, saved), 0);
    EXPECT_EQ(harness::in(0xB004, 2), 0x0401u);
    EXPECT_EQ(harness::in(0x1F44, 2), 0xFFFFu);
    EXPECT_EQ(harness::hvm_params(), (std::vector<harness::hvm_param>{{16, 0xB000}}));
}

TEST_F(PciFunctions, StubOptionStrings)
{
    PCI_EMULATION_INFO_t e = {};
    EXPECT_EQ(parse_pci_emulation_info("net0:8086:100e:0:0:2:20000:0:8086:1:0:1", &e), 11);
    EXPECT_STREQ(e.name, "net0");
    EXPECT_EQ(e.vendorid, 0x8086u);
    EXPECT_EQ(e.deviceid, 0x100Eu);
    EXPECT_EQ(e.revision, 2u);
    EXPECT_EQ(e.classcode, 0x20000u);
    EXPECT_EQ(e.subsystemid, 1u);
    EXPECT_EQ(e.interruputpin, 1u);

    PCI_EMULATION_INFO_t bare = {};
    parse_pci_emulation_info("bare", &bare);
    EXPECT_STREQ(bare.name, "bare");
    EXPECT_EQ(bare.vendorid, 0u);

    PCI_EMULATION_INFO_t part = {};
    EXPECT_EQ(parse_pci_emulation_info("a-name-far-longer-than-thirty-one-characters:1234:zz:5",
                                       &part),
              1);
    EXPECT_STREQ(part.name, "a-name-far-longer-than-thirty-o");
    EXPECT_EQ(part.vendorid, 0x1234u);
    EXPECT_EQ(part.deviceid, 0u);
    EXPECT_EQ(part.command, 0u);
}

TEST_F(PciFunctions, StubsTakeTheNextSlotsAndIgnoreBarWrites)
{
    PCI_EMULATION_INFO_t a = {}, b = {};
    parse_pci_emulation_info("a:1111:2222:0:0:0:0:0:0:0:0:0", &a);
    parse_pci_emulation_info("b:3333:4444:0:0:0:0:0:0:0:0:0", &b);
    pci_emulation_init(bus, &b);  // the list is newest first
    pci_emulation_init(bus, &a);
    std::vector<uint32_t> ids;
    for (int slot = 2; slot < 6; ++slot)
        ids.push_back(config(slot << 3, 0));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x44443333, 0x22221111, 0xFFFFFFFF, 0xFFFFFFFF}));
    harness::out(0xCF8, 0x80001010u, 4);
    harness::out(0xCFC, 0xFFFFFFFFu, 4);
    EXPECT_EQ(config(0x10, 0x10), 0u);
}

TEST_F(PciFunctions, LspciDecodesTheIdentities)
{
    acpi();
    PCI_EMULATION_INFO_t e = {};
    parse_pci_emulation_info("net0:8086:100e:0:0:2:20000:0:8086:1:0:1", &e);
    pci_emulation_init(bus, &e);
    std::string out = lspci("-n -v");
    if (out.find("not found") != std::string::npos)
        FAIL() << "lspci is missing (scripts/setup.sh installs pciutils): " << out;
    EXPECT_NE(out.find("00:01.3 0680: 8086:7113 (rev 01)"), std::string::npos) << out;
    EXPECT_NE(out.find("00:02.0 0200: 8086:100e (rev 02)"), std::string::npos) << out;
    EXPECT_NE(out.find("Subsystem: 8086:0001"), std::string::npos) << out;
    EXPECT_NE(out.find("00:00.0 0600: 8086:1237 (rev 02)"), std::string::npos) << out;
    std::string named = lspci("");
    EXPECT_NE(named.find("00:01.3 Bridge: Intel Corporation 82371AB/EB/MB PIIX4 ACPI (rev 01)"),
              std::string::npos)
        << named;
}

}  // namespace
