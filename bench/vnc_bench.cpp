// The VNC server: the time from a viewer's update request to the last byte
// of a 1024x768 32-bit screen that changed everywhere, in hextile, over
// loopback (the server in this process on the real event loop); and the
// bytes hextile takes against raw for the standard BIOS's text screen
// (gorf-dm booting it, as root).
#include "dm/display_state.h"
#include "dm/event_loop.h"
#include "dm/timers.h"
#include "dm/ui/vnc.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_screen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One sample is taken per frame, and a run that collects fewer than `frames` samples is reported
// as -1.
constexpr int bench_w = 1024, bench_h = 768, frames = 40;

double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A viewer that counts what it reads.
struct counting_viewer {
    int fd = -1;
    // Counts what recv delivered, read or not; the bytes actually consumed are `bytes - (tail -
    // head)`.
    size_t bytes = 0;

    bool open(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The server may not be listening yet, so this tries up to 300 times, 100 ms apart (about
        // 30 s), with a fresh socket each time. After the last failure fd is -1 again.
        for (int i = 0; i < 300; ++i) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                break;
            close(fd);
            fd = -1;
            usleep(100000);
        }
        // A server silent for 20 s makes recv fail, which take() reports as false.
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd >= 0;
    }
    ~counting_viewer()
    {
        if (fd >= 0)
            close(fd);
    }
    // Buffered, so that a viewer's small reads cost no system call each.
    bool take(void *out, size_t n)
    {
        auto *p = static_cast<uint8_t *>(out);
        while (n > 0) {
            // Refills only once the buffer is drained, since recv overwrites it from the start.
            if (head == tail) {
                ssize_t r = recv(fd, buffer, sizeof buffer, 0);
                if (r <= 0)
                    return false;
                head = 0;
                tail = size_t(r);
                bytes += size_t(r);
            }
            size_t part = std::min(n, tail - head);
            // A null `out` discards the bytes; skip() relies on this.
            if (p) {
                memcpy(p, buffer + head, part);
                p += part;
            }
            head += part;
            n -= part;
        }
        return true;
    }
    bool skip(size_t n) { return take(nullptr, n); }
    // Reads a big-endian number of at most 4 bytes, the size of `b`: the bytes 2, 0xd0 give 720.
    // Bytes that a failed read could not fill count as zero.
    uint32_t u(int size)
    {
        uint8_t b[4] = {};
        take(b, size_t(size));
        uint32_t v = 0;
        for (int i = 0; i < size; ++i)
            v = v << 8 | b[i];
        return v;
    }
    void send_all(const std::string &m) { send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

    // Handshake, the server's own format and the encodings; the width.
    int start(int encoding)
    {
        skip(12);
        send_all("RFB 003.003\n");
        // In protocol 3.3 the server picks the security type itself; 1 means none, the only one
        // handled here.
        if (u(4) != 1)
            return 0;
        send_all(std::string(1, '\1'));
        int w = int(u(2));
        // Height (2 bytes) and the server's pixel format (16); the desktop name follows behind its
        // own length.
        skip(18);
        skip(u(4));
        // The explicit lengths 20 and 7 are needed because the literals contain zero bytes, which
        // would otherwise end the strings early.
        std::string format("\0\0\0\0\x20\x18\0\1\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 20);
        std::string encodings("\x02\0\0\1\0\0\0", 7);
        // The low byte of the one encoding offered: 5 for hextile, 0 for raw. read_pixels() can
        // therefore take any nonzero encoding as hextile.
        encodings += char(encoding);
        send_all(format + encodings);
        return w;
    }
    void request(int incremental, int w, int h)
    {
        // Message 3 asks for the area at 0,0; sizes go high byte first, so 1024 becomes 4, 0.
        std::string m = {3, char(incremental), 0, 0, 0, 0, char(w >> 8), char(w), char(h >> 8),
                         char(h)};
        send_all(m);
    }
    bool hextile_rect(int w, int h)
    {
        for (int y = 0; y < h; y += 16)
            for (int x = 0; x < w; x += 16) {
                // Tiles at the right and bottom edges are cut to what is left: a width of 40 gives
                // tiles of 16, 16 and 8.
                int tw = std::min(16, w - x), th = std::min(16, h - y);
                uint8_t flags = uint8_t(u(1));
                // A raw tile carries only its pixels, so the other flags are not looked at.
                if (flags & 1) {
                    if (!skip(size_t(tw) * th * 4))
                        return false;
                    continue;
                }
                // Background (2) and foreground (4) colours are present only when flagged, 4 bytes
                // each.
                skip((flags & 2 ? 4 : 0) + (flags & 4 ? 4 : 0));
                // Each subrectangle takes 2 bytes for place and size, plus 4 for a colour of its
                // own under 0x10: three coloured ones take 18 bytes.
                if (flags & 8)
                    skip(u(1) * size_t(flags & 0x10 ? 6 : 2));
            }
        return true;
    }
    // Reads updates until `pixels` pixels came; false on a fault.
    bool read_pixels(long pixels)
    {
        // The server may spread one picture over several updates and rectangles, so the area still
        // due is counted down rather than the messages.
        while (pixels > 0) {
            if (u(1) != 0)
                return false;
            skip(1);
            uint32_t n = u(2);
            for (uint32_t i = 0; i < n; ++i) {
                skip(4);
                int w = int(u(2)), h = int(u(2));
                int32_t enc = int32_t(u(4));
                if (enc == 0 ? !skip(size_t(w) * h * 4) : !hextile_rect(w, h))
                    return false;
                pixels -= long(w) * h;
            }
        }
        // Below zero means that more pixels came than were asked for, which also counts as a
        // failure.
        return pixels == 0;
    }

    // Unread bytes lie from head up to tail; equal values mean empty.
    uint8_t buffer[65536];
    size_t head = 0, tail = 0;
};

// A picture that differs everywhere from the last one: a colour ramp over
// the top half, text-like strokes on the bottom.
void paint(DisplayState *ds, int frame)
{
    for (int y = 0; y < bench_h; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(ds->data + size_t(y) * ds->linesize);
        // The frame number enters every pixel's value, and it also moves the strokes: at x 0, y
        // 384, frame 0 gives (0 + 76 + 0) % 4 == 0, a stroke, while frame 1 gives 1, background.
        for (int x = 0; x < bench_w; ++x)
            row[x] = y < bench_h / 2 ? uint32_t(x * 0x010203 + y * 0x030201 + frame * 0x111111)
                     : ((x / 3 + y / 5 + frame) % 4 == 0) ? 0xa8a8a8u + uint32_t(frame)
                                                          : uint32_t(frame);
    }
    ds->dpy_update(ds, 0, 0, bench_w, bench_h);
}

double full_update_ms()
{
    if (chdir(BUILD_DIR) != 0)  // for keymaps/en-us
        return -1;
    init_get_clock();
    init_timers();
    static DisplayState ds;
    display_state_init(&ds);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port from 20000 to 39999 taken from the process id, so that runs side by side seldom meet.
    address.sin_port = htons(uint16_t(getpid() % 20000 + 20000));
    // The layout parser's progress lines would mix with the figures.
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int port = vnc_display_init(&ds, &address, 1, "bench", nullptr);
    // Flushes while descriptor 1 still leads to /dev/null; later the buffered lines would land
    // among the figures.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    // Must come before paint(), which writes bench_h full rows through ds->data.
    ds.dpy_resize(&ds, bench_w, bench_h);
    paint(&ds, 0);

    // The viewer thread raises `wanted`; the main thread paints that frame and then copies the
    // number to `painted`. Only the main thread touches the display, and equal start values keep
    // it from painting before it is asked.
    std::atomic<int> wanted{-1}, painted{-1};
    std::atomic<bool> done{false};
    std::vector<double> times;
    std::thread viewer([&] {
        counting_viewer v;
        if (v.open(port) && v.start(5) == bench_w) {
            // An untimed full update first, so that the timed incremental requests start from a
            // viewer that already holds frame 0.
            v.request(0, bench_w, bench_h);
            v.read_pixels(long(bench_w) * bench_h);
            for (int f = 1; f <= frames; ++f) {
                wanted = f;
                // Waiting here keeps the painting out of the measured time.
                while (painted != f)
                    std::this_thread::yield();
                double t0 = now_ms();
                v.request(1, bench_w, bench_h);
                if (!v.read_pixels(long(bench_w) * bench_h))
                    break;
                times.push_back(now_ms() - t0);
            }
        }
        // Set on failure too, or the main loop would never end.
        done = true;
    });
    while (!done) {
        if (wanted != painted) {
            paint(&ds, wanted);
            painted = int(wanted);
        }
        main_loop_wait(0);
    }
    viewer.join();
    if (times.size() != size_t(frames))
        return -1;
    std::sort(times.begin(), times.end());
    // The upper median: of 40 sorted times, the one at index 20.
    return times[times.size() / 2];
}

// Bytes of a full update of the BIOS's text screen in hextile over those in
// raw; -1 without the BIOS or the rights to run it.
double text_screen_ratio()
{
    if (geteuid() != 0 || access(BUILD_DIR "/bios/guestfw", R_OK) != 0)
        return -1;
    test_support::scratch_dir scratch("vnc-bench");
    const fs::path &root = scratch.path();
    if (!test_support::make_bios_boot_folder(BUILD_DIR "/bios",
                                             BUILD_DIR "/staying_boot_sector.bin", root))
        return -1;
    // Displays 1000 to 20999, hence ports 6900 to 26899 with the 5900 added below.
    int display = getpid() % 20000 + 1000;
    std::string command = "cd '" + root.string() +
                          "' && ZALT_CPUS=2 ZALT_STATE_DIR='" + (root / "state").string() +
                          "' ZALT_DEBUG_LOG=/dev/null exec '" BUILD_DIR "/bios/gorf-dm' "
                          "-std-vga -hda disk.img -serial file:serial.out -vncunused "
                          "-vnclisten :" + std::to_string(display) +
                          " >/dev/null 2>&1 </dev/null";
    pid_t child = test_support::start_in_own_group(command);
    bool booted = test_support::within(child, std::chrono::seconds(240), [&] {
        // Opened afresh at each check; getline fails while the file is missing or empty.
        std::ifstream f(root / "serial.out");
        std::string line;
        return std::getline(f, line) && line.find("hello") != std::string::npos;
    });
    double ratio = -1;
    if (booted) {
        sleep(1);  // the screen settles
        size_t sizes[2] = {};
        // One connection per encoding, hextile first, then raw.
        for (int i = 0; i < 2; ++i) {
            counting_viewer v;
            if (!v.open(5900 + display))
                break;
            int w = v.start(i == 0 ? 5 : 0);
            // Leaves out the handshake and whatever is still unread in the buffer: 5000 received
            // with 300 unread counts as 4700.
            size_t before = v.bytes - (v.tail - v.head);
            v.request(0, w, 400);
            // Any other screen width leaves the size at 0, and the ratio then stays -1.
            if (w == 720 && v.read_pixels(720L * 400))
                sizes[i] = v.bytes - (v.tail - v.head) - before;
        }
        if (sizes[0] && sizes[1])
            ratio = double(sizes[0]) / double(sizes[1]);
    }
    // The negative id signals the child's whole process group, not just the shell.
    kill(-child, SIGTERM);
    (void)test_support::status_within(child, 30);
    return ratio;
}

}  // namespace

int main()
{
    printf("vnc_full_update_ms: %.2f ms\n", full_update_ms());
    // The boot below can take minutes, so the first figure is shown before it.
    fflush(stdout);
    printf("vnc_hextile_bytes_ratio: %.3f ratio\n", text_screen_ratio());
    return 0;
}
