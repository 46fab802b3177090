// The PC board as the guest finds it after set-up: the chipset and the
// platform device on the PCI bus, the board's own ports, the platform
// device's ports and log, and the boot-order hook. The board is built once
// per process, as start-up builds it.
#include "dm/hw/pc/pc.h"

#include "dm/hw/pc/mc146818rtc.h"

#include "dm/cpu_record.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/ioport.h"
#include "dm/machine.h"
#include "dm/run_state.h"
#include "dm/settings.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

using harness::in;
using harness::io;
using harness::out;

class Board : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        domid = 1;
        init_get_clock();
        init_timers();
        for (CharDriverState *&chr : serial_hds)
            chr = gorf_chr_open_null();
        for (CharDriverState *&chr : parallel_hds)
            chr = gorf_chr_open_null();
        pc_init_pci(16 << 20, 8 << 20, "cad", nullptr, "", "", "", nullptr, nullptr);
        hv_gorf_use_foreign_mappings = 1;  // the guest's domain follows the board, as in a run
    }
    void SetUp() override
    {
        harness::clear_core();
        log = tmpfile();
        logfile = log;
    }
    void TearDown() override
    {
        logfile = stderr;
        fclose(log);
    }
    std::string logged()
    {
        fflush(log);
        std::string text;
        rewind(log);
        for (int c; (c = fgetc(log)) != EOF;)
            text += char(c);
        return text;
    }
    static uint32_t config(int devfn, int offset, int size)
    {
        out(0xCF8, 0x80000000u | uint32_t(devfn) << 8 | uint32_t(offset & ~3), 4);
        return in(0xCFC + uint32_t(offset & 3), size);
    }
    FILE *log = nullptr;
};

TEST_F(Board, ChipsetAndPlatformDeviceOnTheBus)
{
    EXPECT_EQ(config(0x00, 0, 4), 0x12378086u);
    EXPECT_EQ(config(0x08, 0, 4), 0x70008086u);
    EXPECT_EQ(config(0x08, 0x0E, 1), 0x80u);
    // The platform device takes the next free slot while no graphics
    // adapter is built.
    int platform = -1;
    for (int devfn = 0x10; devfn < 0x100 && platform < 0; devfn += 8)
        if (config(devfn, 0, 4) == 0x00016E8Bu)
            platform = devfn;
    ASSERT_GE(platform, 0);
    EXPECT_EQ(config(platform, 0x0A, 2), 0x0100u);
    EXPECT_EQ(config(platform, 0x3D, 1), 3u);
    EXPECT_EQ(config(platform, 0x2C, 4), 0x00016E8Bu);
    EXPECT_EQ(config(platform, 0x10, 4), 1u);  // I/O BAR
    EXPECT_EQ(config(platform, 0x14, 4), 8u);  // prefetchable memory
}

TEST_F(Board, CmosHoldsTheBoardTable)
{
    ASSERT_NE(rtc_state, nullptr);
    const uint8_t *cmos = rtc_state->cmos_data;
    struct {
        int offset;
        uint8_t value;
    } rows[] = {
        {0x15, 0x80}, {0x16, 0x02},  // 640 KB
        {0x17, 0x00}, {0x18, 0x3C}, {0x30, 0x00}, {0x31, 0x3C},  // 15360 KB above 1 MB
        {0x34, 0x00}, {0x35, 0x00},  // nothing above 16 MB
        {0x5F, 0x00},                // one CPU
        {0x3D, 0x12}, {0x38, 0x30},  // "cad"
        {0x3F, 0x01},                // no boot menu
        {0x10, 0x00}, {0x14, 0x06},  // no floppy drive; coprocessor and mouse
        {0x12, 0x00}, {0x39, 0x00},  // no IDE disk
    };
    for (const auto &r : rows)
        EXPECT_EQ(cmos[r.offset], r.value) << std::hex << r.offset;
}

// A port per configured channel, at the board's bases and ISA lines.
TEST_F(Board, SerialAndParallelPortsAtTheirBasesAndLines)
{
    const struct {
        uint32_t base;
        int irq;
    } uarts[] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}},
      printers[] = {{0x378, 7}, {0x278, 7}, {0x3BC, 7}};
    for (const auto &u : uarts) {
        SCOPED_TRACE(u.base);
        EXPECT_EQ(in(u.base + 5), 0x60u);
        out(u.base + 1, 0x02);  // transmitter empty: interrupt at once
        EXPECT_EQ(harness::isa_line(u.irq), 1);
        EXPECT_EQ(in(u.base + 2), 0x02u);
        EXPECT_EQ(harness::isa_line(u.irq), 0);
        out(u.base + 1, 0x00);
    }
    for (const auto &p : printers) {
        SCOPED_TRACE(p.base);
        EXPECT_EQ(in(p.base + 1), 0xD9u);
        out(p.base + 2, 0x1C);
        out(p.base + 2, 0x1C);
        EXPECT_EQ(harness::isa_line(p.irq), 1);
        in(p.base + 1);
        EXPECT_EQ(harness::isa_line(p.irq), 0);
    }
}

TEST_F(Board, ShutdownStringRequestsOneShutdown)
{
    (void)gorf_shutdown_requested();
    for (const char *c = "Shutdown"; *c; ++c)
        out(0x8900, uint8_t(*c));
    EXPECT_TRUE(gorf_shutdown_requested());
    // A second S breaks the match: it does not start a new one.
    for (const char *c = "SShutdown"; *c; ++c)
        out(0x8900, uint8_t(*c));
    EXPECT_FALSE(gorf_shutdown_requested());
}

TEST_F(Board, Port92HoldsA20InBitOne)
{
    EXPECT_EQ(in(0x92), 0x00u);  // off until the guest first enables it
    out(0x92, 0x02);
    EXPECT_EQ(in(0x92), 0x02u);
    out(0x92, 0x01);
    EXPECT_EQ(in(0x92), 0x00u);
}

TEST_F(Board, PlatformFixedPorts)
{
    EXPECT_EQ(harness::play({
                  {io::in, 0x10, 2, 0, 0x49D2},
                  {io::in, 0x12, 1, 0, 1},
                  {io::in, 0x11, 1, 0, 0xFF},
                  {io::in, 0x14, 2, 0, 0xFFFF},
              }),
              "");
    out(0x10, 1234, 4);
    out(0x12, 1, 2);
    out(0x10, 1234, 4);
    out(0x12, 9, 2);
    EXPECT_EQ(logged(),
              "Drivers tried to set their version number (1234) before setting the product "
              "number?\n"
              "Dravon Windows PV drivers loaded in guest\n"
              "PV driver build 1234\n"
              "Unknown PV product 9 loaded in guest\n");
}

TEST_F(Board, LogPortWritesLinesToTheLog)
{
    for (const char *c = "abc\n"; *c; ++c)
        out(0x12, uint8_t(*c));
    // A full buffer ends the line and drops the character that found it
    // full.
    for (int i = 0; i < 5000; ++i)
        out(0x12, 'x');
    out(0x12, '\n');
    std::string text = logged();
    EXPECT_EQ(text, "abc\n" + std::string(4095, 'x') + "\n" + std::string(5000 - 4096, 'x') + "\n");
}

TEST_F(Board, PlatformBarRegisters)
{
    int platform = -1;
    for (int devfn = 0x10; devfn < 0x100 && platform < 0; devfn += 8)
        if (config(devfn, 0, 4) == 0x00016E8Bu)
            platform = devfn;
    ASSERT_GE(platform, 0);
    out(0xCF8, 0x80000000u | uint32_t(platform) << 8 | 0x10, 4);
    out(0xCFC, 0xC100, 4);
    EXPECT_EQ(harness::play({
                  {io::out, 0xC100, 1, 1, 0},
                  {io::in, 0xC100, 1, 0, 0},  // the flags are the device's own
                  {io::in, 0xC108, 4, 0, 8u << 20},
                  {io::in, 0xC120, 1, 0, 0xFF},
                  {io::out, 0xC104, 4, 0x7000000, 0},
                  {io::out, 0xC104, 4, 0, 0},
                  {io::in, 0xC104, 4, 0, 0x7000000},
              }),
              "");
    for (const char *c = "bar\n"; *c; ++c)
        out(0xC108, uint8_t(*c));
    EXPECT_EQ(logged(), "bar\n");
}

TEST_F(Board, BootOrderHookRefusesBadStrings)
{
    ASSERT_NE(gorf_boot_set_handler, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gorf_boot_set_handler("cadn"), 1);
    EXPECT_EQ(gorf_boot_set_handler("cax"), 1);
    EXPECT_EQ(rtc_state->cmos_data[0x3D], 0x12);  // a refused string writes nothing
    EXPECT_EQ(gorf_boot_set_handler("dc"), 0);
    EXPECT_EQ(rtc_state->cmos_data[0x3D], 0x23);
    EXPECT_EQ(rtc_state->cmos_data[0x38], 0x00);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Too many boot devices for PC\nInvalid boot device for PC: 'x'\n");
}

TEST_F(Board, RouteBytesComeBackFromSavedStateWithoutBeingSent)
{
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("PIIX3", 0, &bytes), 0);
    ASSERT_EQ(bytes.size(), 4u + 256 + 16);
    out(0xCF8, 0x80000860, 4);
    out(0xCFC, 0x05, 1);
    harness::clear_core();
    EXPECT_EQ(harness::load_section("PIIX3", 0, 2, bytes), 0);
    EXPECT_EQ(config(8, 0x60, 1), 0x80u);
    EXPECT_TRUE(harness::link_routes().empty());
}

TEST_F(Board, PlatformSectionKeepsTheVideoAddress)
{
    int platform = -1;
    for (int devfn = 0x10; devfn < 0x100 && platform < 0; devfn += 8)
        if (config(devfn, 0, 4) == 0x00016E8Bu)
            platform = devfn;
    ASSERT_GE(platform, 0);
    out(0xCF8, 0x80000000u | uint32_t(platform) << 8 | 0x10, 4);
    out(0xCFC, 0xC200, 4);
    out(0xC204, 0x6000000, 4);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("platform", 0, &bytes), 0);
    ASSERT_EQ(bytes.size(), 4u + 256 + 16 + 1 + 8);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0x06, 0, 0, 0}));
    out(0xC204, 0x5000000, 4);
    EXPECT_EQ(harness::load_section("platform", 0, 2, bytes), 0);
    EXPECT_EQ(in(0xC204, 4), 0x6000000u);
    // A version 1 section ends after its PCI part.
    bytes.resize(4 + 256 + 16);
    out(0xC204, 0x5000000, 4);
    EXPECT_EQ(harness::load_section("platform", 0, 1, bytes), 0);
    EXPECT_EQ(in(0xC204, 4), 0x5000000u);
}

}  // namespace
