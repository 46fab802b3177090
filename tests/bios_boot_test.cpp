// The BIOS firmware boots a disk under gorf-dm with the real driver and
// core: the standard PC BIOS runs its power-on self test in the core's
// real-mode emulation, loads the boot sector from a raw hard-disk or floppy
// image, and the sector writes its line to the first serial port and ends
// the run through the board's shutdown port. With the standard VGA, the
// text that the VGA BIOS and the PC BIOS wrote stays on the screen. A boot
// program that powers off through the BIOS's ACPI tables ends the run in S5.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_screen.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

constexpr char boot_line[] = "boot sector: hello from the first serial port\r\n";

struct boot_run {
    int status = -1;
    std::string serial, out, err, debug;
};

// A qcow2 image of `size` bytes of guest data (a multiple of 2 MiB) whose
// first 4 KiB cluster holds `data`: header, L1 table, refcount table, its
// block, one L2 table and the data cluster, in that order.
std::string qcow2_image(const std::string &data, size_t size)
{
    constexpr uint64_t CLUSTER = 4096, COPIED = 1ULL << 63;
    std::string file(6 * CLUSTER, '\0');
    auto put = [&](uint64_t offset, uint64_t value, int width) {
        for (int i = 0; i < width; i++)
            file[offset + i] = char(value >> (8 * (width - 1 - i)));
    };
    put(0, 0x514649fb, 4);  // magic, version 2, 4 KiB clusters
    put(4, 2, 4);
    put(20, 12, 4);
    put(24, size, 8);
    put(36, size / (2 << 20), 4);  // L1 entries, each mapping 2 MiB
    put(40, 1 * CLUSTER, 8);
    put(48, 2 * CLUSTER, 8);
    put(56, 1, 4);
    put(1 * CLUSTER, COPIED | 4 * CLUSTER, 8);
    put(2 * CLUSTER, 3 * CLUSTER, 8);
    for (int c = 0; c < 6; c++)
        put(3 * CLUSTER + c * 2, 1, 2);
    put(4 * CLUSTER, COPIED | 5 * CLUSTER, 8);
    file.replace(5 * CLUSTER, data.size(), data);
    return file;
}

// The BIOS firmware's folder in `root`, with an image "disk.img" of `size`
// bytes whose first sectors are the boot program at `sector_path`: raw, or
// in a qcow2 image.
void prepare(const fs::path &root, const char *sector_path, size_t size, bool qcow2 = false)
{
    test_support::link_run_files(BIOS_DIR, root);
    std::string sector = read_file(sector_path);
    ASSERT_TRUE(!sector.empty() && sector.size() % 512 == 0) << sector.size();
    std::ofstream image(root / "disk.img", std::ios::binary);
    if (qcow2)
        image << qcow2_image(sector, size);
    else
        image << sector << std::string(size - sector.size(), '\0');
}

// The shell command that runs gorf-dm in `root` with the first serial port
// in "serial.out", its output and error streams in "out" and "err".
std::string gorf_dm_command(const fs::path &root, const std::string &options)
{
    return "cd '" + root.string() + "' && ZALT_CPUS=2 ZALT_STATE_DIR='" +
           (root / "state").string() + "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
           "' timeout 300 '" BIOS_DIR "/gorf-dm' " + options +
           " -serial file:serial.out >'" + (root / "out").string() + "' 2>'" +
           (root / "err").string() + "' </dev/null";
}

boot_run boot(const std::string &drive_option, size_t image_size,
              const char *sector_path = BOOT_SECTOR_PATH, bool qcow2 = false)
{
    boot_run r;
    test_support::scratch_dir scratch("bios-boot-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    prepare(root, sector_path, image_size, qcow2);
    std::string command = gorf_dm_command(root, drive_option + " disk.img");
    int status = system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.serial = read_file(root / "serial.out");
    r.out = read_file(root / "out");
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    return r;
}

void expect_booted(const boot_run &r)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.serial, boot_line) << r.err;
    // The BIOS's and the VGA BIOS's panic ports stay silent, and the core's
    // real-mode emulation did not give up on an instruction.
    EXPECT_EQ(r.err.find("BIOS panic"), std::string::npos) << r.err;
    EXPECT_EQ(r.debug.find("Real-mode emulation failed"), std::string::npos);
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
}

class BiosBoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

TEST_F(BiosBoot, HardDisk)
{
    expect_booted(boot("-hda", 4 * 1024 * 1024));
}

// A reset through the keyboard controller restarts the machine from the
// BIOS firmware, which boots the disk again; guest RAM is kept, so the boot
// sector resets only once and then writes its line.
TEST_F(BiosBoot, ResetBootsAgain)
{
    boot_run r = boot("-hda", 4 * 1024 * 1024, RESETTING_BOOT_SECTOR_PATH);
    expect_booted(r);
    EXPECT_NE(r.err.find("domain 1 reboots from its firmware\n"), std::string::npos) << r.err;
    size_t first = r.err.find("bios: Starting rombios32\n");
    EXPECT_NE(r.err.find("bios: Starting rombios32\n", first + 1), std::string::npos) << r.err;
}

// An image smaller than one cylinder still holds its boot sector: the disk
// is given the cylinder its sectors begin.
TEST_F(BiosBoot, ImagesSmallerThanACylinder)
{
    for (size_t size : {size_t(512), size_t(32256)}) {
        SCOPED_TRACE(size);
        expect_booted(boot("-hda", size));
    }
}

// A boot that finds nothing to boot: the BIOS says so on its information
// port, which goes to gorf-dm's log, then halts with interrupts off, and the
// run fails with the reason.
TEST_F(BiosBoot, NothingToBootFailsTheRun)
{
    struct {
        const char *options;
        size_t image_size;  // bytes of zeros in disk.img
    } cases[] = {
        {"-hda disk.img", 4 * 1024 * 1024},
        {"-hda disk.img", 0},
        {"-hda disk.img", 1},
        {"-hda /dev/null", 0},
        {"-boot d", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.image_size));
        test_support::scratch_dir scratch("bios-fail-test");
        ASSERT_FALSE(scratch.path().empty());
        const fs::path &root = scratch.path();
        for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
            fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), root / name);
        std::ofstream(root / "disk.img", std::ios::binary) << std::string(c.image_size, '\0');
        int status = system(gorf_dm_command(root, c.options).c_str());
        std::string err = read_file(root / "err");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << err;
        EXPECT_NE(err.find("bios: No bootable device.\n"), std::string::npos) << err;
        EXPECT_NE(err.find("gorf: the guest's run ended without a power-off: every processor "
                           "halted with interrupts off\n"),
                  std::string::npos)
            << err;
    }
}

TEST_F(BiosBoot, Floppy)
{
    expect_booted(boot("-fda", 1474560));
}

// A drive option that names no format finds the image's own: the guest
// boots from the qcow2 image's data, not from its header.
TEST_F(BiosBoot, QcowTwoImageWithoutAFormatNamed)
{
    for (const char *option : {"-hda", "-snapshot -hda"})
        expect_booted(boot(option, 4 * 1024 * 1024, BOOT_SECTOR_PATH, true));
}

// An ACPI operating system's power-off under the standard BIOS: the boot
// program takes the PM1a control port and the S5 sleep type from the tables
// in guest memory and writes them; the board enters S5 and the run ends with
// status 0. The BIOS moves the PM base off the board's default and encodes
// sleep types as the chipset does, so the run shows the ports following the
// base register (the PM timer the FADT names must count, too) and the
// chipset's soft-off type honoured.
TEST_F(BiosBoot, PowersOffThroughTheBiosAcpiTables)
{
    boot_run r = boot("-hda", 4 * 1024 * 1024, ACPI_POWEROFF_BOOT_SECTOR_PATH);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("ACPI: entering S5\n"), std::string::npos) << r.serial << r.err;
    unsigned int port = 0, type = 0;
    char end[3] = {};
    ASSERT_EQ(sscanf(r.serial.c_str(), "acpi boot sector: PM1a control 0x%x, S5 sleep type %x%2c",
                     &port, &type, end),
              3)
        << r.serial;
    EXPECT_STREQ(end, "\r\n");
    EXPECT_EQ(r.serial.find('\n'), r.serial.size() - 1) << r.serial;  // no failure line
    EXPECT_NE(port, 0x1F44u);
    EXPECT_NE(type, 7u);
}

using test_support::read_text_buffer;
using test_support::within;

// An indexed register of the adapter (the index port's next port holds the
// data), read through the monitor's port read, which writes the index
// first; -1 when the answer is missing.
int indexed_register(int monitor, int port, int index)
{
    char command[40];
    snprintf(command, sizeof command, "i /b 0x%x.%d\r", unsigned(port), index);
    send(monitor, command, strlen(command), MSG_NOSIGNAL);
    std::string answer = test_support::until_prompt(monitor);
    char data[24];
    snprintf(data, sizeof data, "portb[0x%04x] = ", unsigned(port + 1));
    size_t at = answer.find(data);
    if (at == std::string::npos)
        return -1;
    return int(strtoul(answer.c_str() + at + strlen(data), nullptr, 16));
}

int crtc_register(int monitor, int index)
{
    return indexed_register(monitor, 0x3d4, index);
}

// Row `row` of the screen as text, without its trailing blanks.
std::string row_text(const std::vector<uint16_t> &cells, int row)
{
    std::string text;
    for (int col = 0; col < 80; col++)
        text += char(cells[size_t(row * 80 + col)] & 0xff);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The first row of a full screen that holds `text`; -1 when none does.
int find_row(const std::vector<uint16_t> &cells, const std::string &text)
{
    for (int row = 0; cells.size() == 2000 && row < 25; row++)
        if (row_text(cells, row).find(text) != std::string::npos)
            return row;
    return -1;
}

constexpr char booting[] = "Booting from Hard Disk...";

struct screen_run {
    bool connected = false, booted = false, ended = false;
    int status = -1;
    int cursor = -1;              // the cell the adapter's cursor is on
    std::vector<uint16_t> cells;  // the screen once the boot message is there
    int sr7 = -1, gr6 = -1, cr1 = -1;  // extended mode, graphics, width
    std::string err;
};

// Boots a boot sector that stays after its line with the given adapter and
// the monitor on a Unix socket; once the line is out, reads the screen (when
// it is text), the cursor and the mode registers, then ends the run with quit.
screen_run boot_and_read_screen(const std::string &adapter = "-std-vga",
                                const char *sector = STAYING_BOOT_SECTOR_PATH, bool text = true)
{
    screen_run r;
    test_support::scratch_dir scratch("bios-vga-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    prepare(root, sector, 4 * 1024 * 1024);
    pid_t child = test_support::start_in_own_group(gorf_dm_command(
        root, adapter + " -hda disk.img -monitor pipe:" + (root / "monitor").string()));
    if (child < 0)
        return r;
    int monitor = test_support::connect_to_monitor((root / "monitor").string(), child);
    r.connected = monitor >= 0;
    if (r.connected) {
        timeval limit{60, 0};
        setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        test_support::until_prompt(monitor);
        r.booted = within(child, std::chrono::seconds(240),
                          [&] { return read_file(root / "serial.out") == boot_line; });
        // The boot message shows once the adapter has had every write.
        if (text)
            within(child, std::chrono::seconds(30), [&] {
                r.cells = read_text_buffer(monitor);
                return find_row(r.cells, booting) >= 0;
            });
        r.cursor = crtc_register(monitor, 0x0e) << 8 | crtc_register(monitor, 0x0f);
        r.sr7 = indexed_register(monitor, 0x3c4, 7);
        r.gr6 = indexed_register(monitor, 0x3ce, 6);
        r.cr1 = crtc_register(monitor, 1);
        send(monitor, "quit\r", 5, MSG_NOSIGNAL);
        close(monitor);
    }
    r.status = test_support::status_within(child, 60);
    r.ended = r.status != -1;
    r.err = read_file(root / "err");
    return r;
}

// The VGA BIOS carried by the BIOS firmware drives the standard VGA: after
// the boot, its banner, its report that it found the adapter's VBE
// extension and the PC BIOS's boot message are in the adapter's text buffer,
// grey on black, with the adapter's cursor on the line below the last
// message. Without the adapter the same text would sit in plain RAM, but
// without the VBE report and with no cursor to read.
TEST_F(BiosBoot, BiosTextOnTheStandardVgaScreen)
{
    screen_run r = boot_and_read_screen();
    ASSERT_TRUE(r.connected) << r.err;
    ASSERT_TRUE(r.booted) << r.err;
    int booting_row = find_row(r.cells, booting);
    ASSERT_GE(booting_row, 0) << r.cells.size() << " cells\n" << r.err;
    EXPECT_EQ(find_row(r.cells, "VGABios"), 0);
    int vbe_row = find_row(r.cells, "VBE Display Adapter enabled");
    EXPECT_GT(vbe_row, 0);
    EXPECT_LT(vbe_row, booting_row);
    EXPECT_EQ(r.cursor, (booting_row + 1) * 80);
    for (size_t col = 0; col < strlen(booting); col++)
        EXPECT_EQ(r.cells[booting_row * 80 + col] >> 8, 0x07) << col;
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << std::hex << r.status << r.err;
    EXPECT_EQ(r.err.find("BIOS panic"), std::string::npos) << r.err;
}

// A boot sector that spins in emulated real mode with interrupts on and no
// exit of its own: the BIOS's timer ticks reach it (it writes its line after
// 18 of them), and SIGTERM while it spins ends gorf-dm with the console
// event's status.
TEST_F(BiosBoot, SpinningRealModeServesTimersAndSigterm)
{
    test_support::scratch_dir scratch("bios-spin-test");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path &root = scratch.path();
    prepare(root, SPINNING_BOOT_SECTOR_PATH, 4 * 1024 * 1024);
    // gorf-dm itself is the child, to take the signal.
    std::string command = gorf_dm_command(root, "-hda disk.img");
    command.replace(command.find("timeout 300 "), 12, "exec ");
    pid_t child = test_support::start_in_own_group(command);
    ASSERT_GE(child, 0);
    bool ticked = within(child, std::chrono::seconds(240),
                         [&] { return read_file(root / "serial.out") == boot_line; });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(child, SIGTERM);
    const int status = test_support::status_within(child, 30);
    const bool ended = status != -1;
    EXPECT_TRUE(ticked) << read_file(root / "err");
    ASSERT_TRUE(ended) << read_file(root / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 58) << std::hex << status;
}

// An operating system's path out of the BIOS: the boot sector loads its
// protected-mode program through INT 13h and enters it; the program's own
// #PF handler sees each fault with its CR2 and error code (a page not
// present, a write to a read-only page, a page taken away after use), an x87
// store that faults runs again whole (its value stored, one pop), and the
// PIT's ticks through the remapped PIC wake its HLT 50 times.
TEST_F(BiosBoot, ProtectedModeProgramTakesItsPageFaultsAndTimerTicks)
{
    boot_run r = boot("-hda", 4 * 1024 * 1024, PM_BOOT_DISK_PATH);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.serial,
              "pm boot: page faults 00000003, cr2 00200000 code 00000000; cr2 00201000 code "
              "00000003\r\n"
              "pm boot: x87 store of 1234.5 high 40934a00, then ST0 high 3ff00000\r\n"
              "pm boot: 50 timer ticks\r\n")
        << r.err;
}

// The Cirrus adapter, the board's default, with the Cirrus VGA BIOS that
// the BIOS firmware chooses for it: the boot runs in its 80x25 text mode,
// with the banner and the boot message in the text buffer and the extended
// modes off; a boot sector's VBE call then sets 640x480 with 256 colours,
// the adapter's extended 8-bit mode.
TEST_F(BiosBoot, CirrusVgaBiosSetsTextAndGraphicsModes)
{
    screen_run text = boot_and_read_screen("");
    ASSERT_TRUE(text.connected) << text.err;
    ASSERT_TRUE(text.booted) << text.err;
    int booting_row = find_row(text.cells, booting);
    ASSERT_GE(booting_row, 0) << text.cells.size() << " cells\n" << text.err;
    EXPECT_EQ(find_row(text.cells, "VGABios"), 0);
    EXPECT_EQ(text.cursor, (booting_row + 1) * 80);
    EXPECT_EQ(text.sr7 & 0x01, 0);
    EXPECT_EQ(text.gr6 & 0x01, 0);
    EXPECT_EQ(text.cr1, 79);
    EXPECT_TRUE(WIFEXITED(text.status) && WEXITSTATUS(text.status) == 0) << text.err;

    screen_run graphic = boot_and_read_screen("", VBE_MODE_BOOT_SECTOR_PATH, false);
    ASSERT_TRUE(graphic.booted) << graphic.err;
    EXPECT_EQ(graphic.sr7 & 0x0f, 0x01);  // extended, 8 bits per pixel
    EXPECT_EQ(graphic.gr6 & 0x01, 0x01);
    EXPECT_EQ(graphic.cr1, 79);
    EXPECT_TRUE(WIFEXITED(graphic.status) && WEXITSTATUS(graphic.status) == 0) << graphic.err;
    EXPECT_EQ(graphic.err.find("BIOS panic"), std::string::npos) << graphic.err;
}

}  // namespace
