// The SDL window on a real X display: an Xvfb server of the test's own, the
// standard BIOS booting with the standard VGA and -sdl, and a screenshot of
// the display against the screen the adapter's text buffer holds, drawn
// with the project's font; keys typed on the display reaching the guest
// through a keyboard layout; then the window resized by the X server, the
// guest's picture scaled into it.
#include "dm/ui/vgafont.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_picture.h"
#include "tests/support/text_screen.h"
#include "tests/support/xvfb_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::close_colours;
using test_support::compare_cells;
using test_support::find_row;
using test_support::picture;
using test_support::read_file;
using test_support::render;

constexpr char boot_line[] = "boot sector: hello from the first serial port\r\n";

uint32_t be32(const std::string &d, size_t at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(d.data() + at);
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

int shift_of(uint32_t mask)
{
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// An X window dump of a true-colour screen of three or four bytes a pixel: a header of 25
// big-endian words, the colour map, then the rows.
picture parse_xwd(const std::string &d)
{
    picture p;
    if (d.size() < 100)
        return p;
    uint32_t header = be32(d, 0), width = be32(d, 16), height = be32(d, 20);
    uint32_t lsb = be32(d, 28) == 0, bytes = be32(d, 44) / 8, line = be32(d, 48);
    uint32_t masks[3] = {be32(d, 56), be32(d, 60), be32(d, 64)};
    size_t pixels = header + size_t(be32(d, 76)) * 12;
    if ((bytes != 3 && bytes != 4) || line < width * bytes ||
        pixels + size_t(line) * height > d.size())
        return p;
    p.w = int(width);
    p.h = int(height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto *b =
                reinterpret_cast<const uint8_t *>(d.data() + pixels + y * line + x * bytes);
            uint32_t v = 0;
            for (uint32_t i = 0; i < bytes; ++i)
                v |= uint32_t(b[i]) << (lsb ? 8 * i : 8 * (bytes - 1 - i));
            uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c)
                rgb = rgb << 8 | (((v & masks[c]) >> shift_of(masks[c])) & 0xff);
            p.px.push_back(rgb);
        }
    }
    return p;
}

// Pixels of the shot's top-left corner, scaled by `scale`, whose colour
// differs from the rendering; the cursor's cell is left out (it blinks).
int differences(const picture &shot, const picture &want, int scale, int cursor_cell,
                int tolerance)
{
    int n = 0;
    for (int y = 0; y < want.h * scale; ++y)
        for (int x = 0; x < want.w * scale; ++x) {
            int wx = x / scale, wy = y / scale;
            if (wy / 16 * 80 + wx / 9 == cursor_cell)
                continue;
            n += !close_colours(shot.at(x, y), want.at(wx, wy), tolerance);
        }
    return n;
}

// The words in the BIOS's keyboard buffer (scancode high, character low),
// from its head to its tail in the BIOS data area.
std::vector<uint16_t> bios_keyboard_buffer(int monitor)
{
    std::vector<uint16_t> ends = test_support::read_guest_words(monitor, 0x41a, 2);
    std::vector<uint16_t> ring = test_support::read_guest_words(monitor, 0x41e, 16);
    std::vector<uint16_t> words;
    if (ends.size() != 2 || ring.size() != 16)
        return words;
    for (unsigned at = ends[0]; at != ends[1] && words.size() < 16;
         at = at + 2 >= 0x3e ? 0x1e : at + 2)
        words.push_back(ring[(at - 0x1e) / 2 % 16]);
    return words;
}

class SdlWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xwd", X_OK))
            GTEST_SKIP() << "needs Xvfb and xwd (scripts/setup.sh installs them)";
        ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
        display = server.display();
    }

    picture screenshot(const fs::path &root)
    {
        std::string command = "xwd -root -silent -display " + display + " >'" +
                              (root / "shot.xwd").string() + "'";
        if (system(command.c_str()) != 0)
            return {};
        return parse_xwd(read_file(root / "shot.xwd"));
    }

    test_support::xvfb_server server{"1600x900"};
    std::string display;
};

TEST_F(SdlWindow, ShowsTheTextScreenAndScalesItWhenResized)
{
    test_support::scratch_dir scratch("sdl-window-test");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path &root = scratch.path();
    ASSERT_TRUE(test_support::make_bios_boot_folder(BIOS_DIR, STAYING_BOOT_SECTOR_PATH, root));
    std::string command = "cd '" + root.string() + "' && DISPLAY=" + display +
                          " ZALT_CPUS=2 ZALT_STATE_DIR='" + (root / "state").string() +
                          "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
                          "' timeout 300 '" BIOS_DIR "/gorf-dm' -std-vga -sdl -k de -hda disk.img "
                          "-serial file:serial.out -monitor pipe:" +
                          (root / "monitor").string() + " >out 2>err </dev/null";
    pid_t child = test_support::start_in_own_group(command);
    ASSERT_GT(child, 0);
    int monitor = test_support::connect_to_monitor((root / "monitor").string(), child);
    ASSERT_GE(monitor, 0) << read_file(root / "err");
    timeval limit{60, 0};
    setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    test_support::until_prompt(monitor);
    ASSERT_TRUE(test_support::within(child, std::chrono::seconds(240), [&] {
        return read_file(root / "serial.out") == boot_line;
    })) << read_file(root / "err");
    std::vector<uint16_t> cells;
    int booting_row = -1;
    test_support::within(child, std::chrono::seconds(30), [&] {
        cells = test_support::read_text_buffer(monitor);
        booting_row = find_row(cells, "Booting from Hard Disk...");
        return booting_row >= 0;
    });
    ASSERT_GE(booting_row, 0);
    int cursor_cell = (booting_row + 1) * 80;
    picture want = render(cells);

    // A refresh period or two after the last change the window shows it all;
    // on a loaded host the refresh may come later.
    picture shot;
    test_support::within(child, std::chrono::seconds(10), [&] {
        shot = screenshot(root);
        return shot.w >= 720 && shot.h >= 400 && compare_cells(shot, cells, cursor_cell).empty();
    });
    ASSERT_GE(shot.w, 720);
    ASSERT_GE(shot.h, 400);
    EXPECT_EQ(compare_cells(shot, cells, cursor_cell), "");

    // Keys typed on the X display reach the guest as the scancodes of the
    // German layout the run was given: the BIOS's keyboard handler files
    // each (scancode and its US character) in its buffer. The X server's
    // own layout is the US one, so the key named z gives the key symbol z,
    // which the German layout puts on the PC's Y key.
    if (access("/usr/bin/xdotool", X_OK) == 0) {
        std::string type = "DISPLAY=" + display + " xdotool mousemove 100 100 key a z";
        ASSERT_EQ(system(type.c_str()), 0);
        std::vector<uint16_t> typed;
        test_support::within(child, std::chrono::seconds(10), [&] {
            typed = bios_keyboard_buffer(monitor);
            return typed.size() >= 2;
        });
        EXPECT_EQ(typed, (std::vector<uint16_t>{0x1e61, 0x1579}));
    }

    // The X server resizes the window (there is no window manager to ask);
    // the guest's 720x400 is scaled to twice its size, smoothly, so only
    // the glyphs' edges may differ from a plain doubling.
    if (access("/usr/bin/xdotool", X_OK) == 0) {
        std::string resize = "DISPLAY=" + display +
                             " xdotool search --name Morvak2-Vyr windowsize 1440 800";
        ASSERT_EQ(system(resize.c_str()), 0);
        picture scaled;
        int off = 0;
        test_support::within(child, std::chrono::seconds(10), [&] {
            scaled = screenshot(root);
            if (scaled.w < 1440)
                return false;
            off = differences(scaled, want, 2, cursor_cell, 0x60);
            return off < 1440 * 800 / 50;
        });
        ASSERT_GE(scaled.w, 1440);
        EXPECT_LT(off, 1440 * 800 / 50) << off << " pixels differ";
        EXPECT_GT(off, 0);  // smoothing leaves no edge as it was
    }
    send(monitor, "quit\r", 5, MSG_NOSIGNAL);
    close(monitor);
    int status = test_support::status_within(child, 60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(root / "err");
}

}  // namespace
