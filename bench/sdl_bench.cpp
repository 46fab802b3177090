// The SDL window on an X display (Xvfb of its own when none is set): frames
// a second for a 1024x768 32-bit VBE screen fully dirty each frame, drawn by
// the VGA and presented by the window's refresh; and the CPU gorf-dm takes
// over 10 s showing the standard BIOS's text screen while its guest halts.
#include "dm/display_state.h"
#include "dm/guest_memory.h"
#include "dm/hw/display/vga_state.h"
#include "dm/hw/pc/pc.h"
#include "dm/settings.h"
#include "dm/ui/sdl.h"
#include "dm/ui/sdl_state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/xvfb_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reset just before the timed loop in refresh_fps, so the refresh that sets up the mode is not
// counted.
int presented;

// The window's update, counted: a frame counts once the window showed it.
void counted_update(DisplayState *ds, int x, int y, int w, int h)
{
    // The real update runs first, so its cost falls within the timed loop. Only an update covering
    // the whole 1024x768 picture counts; a frame shown in several smaller pieces adds nothing.
    sdl_update(ds, x, y, w, h);
    presented += w == 1024 && h == 768;
}

double refresh_fps()
{
    static DisplayState ds;
    display_state_init(&ds);
    sdl_display_init(&ds, 0, 0, 0);
    // Set after sdl_display_init so that the counting wrapper is the hook left in place.
    ds.dpy_update = counted_update;
    // One byte of dirty flags per 4096-byte page of video RAM, all set at the start.
    std::vector<uint8_t> dirty(unsigned(video_ram_size) / 4096, 0xff);
    phys_ram_dirty = dirty.data();
    phys_ram_size = unsigned(video_ram_size);
    if (isa_vga_init(&ds, nullptr, 0, video_ram_size) != 0)
        return 0;
    // ENABLE comes last, so the mode is switched on with its size and depth already in place.
    const uint32_t mode[][2] = {{VBE_DISPI_INDEX_XRES, 1024},
                                {VBE_DISPI_INDEX_YRES, 768},
                                {VBE_DISPI_INDEX_BPP, 32},
                                {VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED}};
    for (auto [index, value] : mode) {
        vbe_ioport_write_index(vyr_vga_state, 0x1ce, index);
        vbe_ioport_write_data(vyr_vga_state, 0x1cf, value);
    }
    uint8_t *vram = vyr_vga_state->vram_ptr;
    // An untimed refresh lets the window take the new size; if it does not, the result is 0 rather
    // than a rate for some other mode.
    sdl_refresh(&ds);
    if (real_screen->w != 1024 || real_screen->h != 768)
        return 0;
    int frames = 0;
    presented = 0;
    double t0 = now();
    while (now() - t0 < 3) {
        // The fill byte wraps after 256 frames, but two successive frames always differ. It covers
        // 3145728 bytes, or 768 pages.
        memset(vram, frames & 0xff, 1024 * 768 * 4);  // a new picture
        memset(dirty.data(), 0xff, dirty.size());
        sdl_refresh(&ds);
        ++frames;
    }
    // The clock is read again here, so the time by which the last frame overran the 3 seconds is
    // counted too.
    double fps = presented / (now() - t0);
    if (presented != frames)
        fprintf(stderr, "sdl_bench: %d of %d frames presented whole\n", presented, frames);
    return fps;
}

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so parsing starts
    // after the last ')' and its space, at field 3, the state.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Skips fields 3 to 13, leaving utime (14) and stime (15) next.
    for (int i = 3; i < 14; ++i)
        rest >> field;
    double utime, stime;
    rest >> utime >> stime;
    // Both are in clock ticks: at 100 ticks a second, 250 ticks give 2.5 s.
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// gorf-dm with -sdl on the BIOS's staying boot sector; -1 when it did not
// boot.
double idle_cpu_percent(const std::string &display)
{
    test_support::scratch_dir scratch("sdl-bench");
    const fs::path &root = scratch.path();
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BUILD_DIR "/bios") / name), root / name);
    std::ifstream sector(BUILD_DIR "/staying_boot_sector.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(sector)), std::istreambuf_iterator<char>());
    std::ofstream(root / "disk.img", std::ios::binary)
        << bytes << std::string(4 * 1024 * 1024 - bytes.size(), '\0');
    // The exec makes gorf-dm take over the shell's process, so the CPU time read for the child's
    // pid is the emulator's own.
    std::string command = "cd '" + root.string() + "' && DISPLAY=" + display +
                          " ZALT_CPUS=2 ZALT_STATE_DIR='" + (root / "state").string() +
                          "' ZALT_DEBUG_LOG=/dev/null exec '" BUILD_DIR "/bios/gorf-dm' "
                          "-std-vga -sdl -hda disk.img -serial file:serial.out "
                          "-monitor pipe:" + (root / "monitor").string() +
                          " >/dev/null 2>&1 </dev/null";
    pid_t child = test_support::start_in_own_group(command);
    int monitor = test_support::connect_to_monitor((root / "monitor").string(), child);
    if (monitor < 0)
        return -1;
    test_support::until_prompt(monitor);
    // Booted means that the first line of the serial output holds "hello"; the file is opened
    // afresh on each try, as it may not exist yet.
    bool booted = test_support::within(child, std::chrono::seconds(240), [&] {
        std::ifstream f(root / "serial.out");
        std::string line;
        return std::getline(f, line) && line.find("hello") != std::string::npos;
    });
    double percent = -1;
    if (booted) {
        sleep(1);
        // 100 stands for one processor fully busy: 0.5 s of CPU time over 10 s gives 5.
        double c0 = cpu_seconds(child), t0 = now();
        sleep(10);
        percent = 100 * (cpu_seconds(child) - c0) / (now() - t0);
    }
    // Reached whether or not the guest booted, so the emulator is told to quit in both cases.
    send(monitor, "quit\r", 5, MSG_NOSIGNAL);
    close(monitor);
    (void)test_support::status_within(child, 30);
    return percent;
}

}  // namespace

int main()
{
    std::unique_ptr<test_support::xvfb_server> server;
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    if (display.empty()) {
        server = std::make_unique<test_support::xvfb_server>("1280x1024");
        display = server->display();
        if (display.empty()) {
            fprintf(stderr, "sdl_bench: no X display and no Xvfb to start\n");
            return 1;
        }
        // SDL in this process finds the display through the environment; the emulator is given it
        // on its command line.
        setenv("DISPLAY", display.c_str(), 1);
    }
    printf("sdl_refresh_fps: %.0f fps\n", refresh_fps());
    // Puts the first figure out before the much longer idle run begins.
    fflush(stdout);
    printf("sdl_idle_cpu_percent: %.1f %%\n", idle_cpu_percent(display));
    sdl_cleanup();  // while the X server is still there
    return 0;
}
