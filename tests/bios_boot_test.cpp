// The BIOS firmware boots a disk under gorf-dm with the real driver and
// core: the standard PC BIOS runs its power-on self test in the core's
// real-mode emulation, loads the boot sector from a raw hard-disk or floppy
// image, and the sector writes its line to the first serial port and ends
// the run through the board's shutdown port. With the standard VGA, the
// text that the VGA BIOS and the PC BIOS wrote stays on the screen. A boot
// program that powers off through the BIOS's ACPI tables ends the run in S5.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"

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

// The BIOS firmware's folder in `root`, with a raw image "disk.img" of `size`
// bytes whose first sectors are the boot program at `sector_path`.
void prepare(const fs::path &root, const char *sector_path, size_t size)
{
    test_support::link_run_files(BIOS_DIR, root);
    std::string sector = read_file(sector_path);
    ASSERT_TRUE(!sector.empty() && sector.size() % 512 == 0) << sector.size();
    std::ofstream image(root / "disk.img", std::ios::binary);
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
              const char *sector_path = BOOT_SECTOR_PATH)
{
    boot_run r;
    test_support::scratch_dir scratch("bios-boot-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    prepare(root, sector_path, image_size);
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

TEST_F(BiosBoot, Floppy)
{
    expect_booted(boot("-fda", 1474560));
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

// Polls every 100 ms until the condition holds, `limit` has passed or the
// run has ended.
template <class Pred>
bool within(pid_t run, std::chrono::seconds limit, Pred pred)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end || test_support::has_ended(run))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

constexpr uint64_t text_buffer = 0xb8000;

// The 80x25 character cells (character in the low byte, attribute in the
// high byte) read through the monitor's physical memory dump; fewer when the
// dump stops short. Only lines that continue the dump at the expected address
// count, so the monitor's echo of the command line is skipped.
std::vector<uint16_t> read_text_buffer(int monitor)
{
    const char command[] = "xp /2000hx 0xb8000\r";
    send(monitor, command, sizeof(command) - 1, MSG_NOSIGNAL);
    std::istringstream lines(test_support::until_prompt(monitor));
    std::vector<uint16_t> cells;
    for (std::string line; std::getline(lines, line);) {
        char *rest = nullptr;
        uint64_t addr = strtoull(line.c_str(), &rest, 16);
        if (addr != text_buffer + cells.size() * 2 || *rest != ':')
            continue;
        std::istringstream words(rest + 1);
        for (std::string word; words >> word;)
            cells.push_back(uint16_t(strtoul(word.c_str(), nullptr, 16)));
    }
    return cells;
}

// A register of the adapter's CRT controller, read through the monitor's
// port read, which writes the index to port 0x3d4 first; -1 when the answer
// is missing.
int crtc_register(int monitor, int index)
{
    std::string command = "i /b 0x3d4." + std::to_string(index) + "\r";
    send(monitor, command.c_str(), command.size(), MSG_NOSIGNAL);
    std::string answer = test_support::until_prompt(monitor);
    size_t at = answer.find("portb[0x03d5] = ");
    if (at == std::string::npos)
        return -1;
    return int(strtoul(answer.c_str() + at + 16, nullptr, 16));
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
    std::string err;
};

// Boots the boot sector that stays after its line with the standard VGA and
// the monitor on a Unix socket; once the line is out, reads the screen and
// the cursor, then ends the run with quit.
screen_run boot_and_read_screen()
{
    screen_run r;
    test_support::scratch_dir scratch("bios-vga-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    prepare(root, STAYING_BOOT_SECTOR_PATH, 4 * 1024 * 1024);
    pid_t child = test_support::start_in_own_group(gorf_dm_command(
        root, "-std-vga -hda disk.img -monitor pipe:" + (root / "monitor").string()));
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
        within(child, std::chrono::seconds(30), [&] {
            r.cells = read_text_buffer(monitor);
            return find_row(r.cells, booting) >= 0;
        });
        r.cursor = crtc_register(monitor, 0x0e) << 8 | crtc_register(monitor, 0x0f);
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

}  // namespace
