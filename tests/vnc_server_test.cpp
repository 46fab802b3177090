// The VNC server of a real gorf-dm run: the standard BIOS boots with the
// standard VGA, and its boot sector echoes each byte the guest's PS/2
// keyboard and mouse send as a line on the serial port. Viewers made with
// libvncclient check the picture in raw and hextile, in the server's own
// format and converted, and vncsnapshot's pictures agree; raw-socket
// viewers drive the guest's input, authenticate with a response computed
// by an independent DES (pycryptodome), and misbehave.
#include "tests/support/scratch_dir.h"
#include "tests/support/text_picture.h"
#include "tests/support/text_screen.h"

#include <gtest/gtest.h>

#include <rfb/rfbclient.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

constexpr char boot_line[] = "boot sector: hello from the first serial port\r\n";
constexpr char mouse_on[] = "m fa\r\n";  // the mouse's answer to "reporting on"

std::string be16(int v)
{
    return {char(v >> 8), char(v)};
}

std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string pixel_format(int bpp, int true_colour, int max, int shift_r, int shift_g, int shift_b)
{
    return std::string("\0\0\0\0", 4) + char(bpp) + char(24) + char(0) + char(true_colour) +
           be16(max) + be16(max) + be16(max) + char(shift_r) + char(shift_g) + char(shift_b) +
           std::string(3, '\0');
}

const std::string native_format = pixel_format(32, 1, 255, 16, 8, 0);

std::string set_encodings(const std::vector<int32_t> &list)
{
    std::string m = std::string("\x02\0", 2) + be16(int(list.size()));
    for (int32_t e : list)
        m += be32(uint32_t(e));
    return m;
}

std::string update_request(int incremental, int x, int y, int w, int h)
{
    return std::string(1, '\x03') + char(incremental) + be16(x) + be16(y) + be16(w) + be16(h);
}

std::string key(int down, uint32_t keysym)
{
    return std::string(1, '\x04') + char(down) + std::string(2, '\0') + be32(keysym);
}

std::string pointer(int mask, int x, int y)
{
    return std::string(1, '\x05') + char(mask) + be16(x) + be16(y);
}

std::string scancode(int down, uint32_t code)
{
    return std::string(1, '\xfe') + char(down) + std::string(2, '\0') + be32(code);
}

// A display number whose port nothing on the loopback address uses now.
int free_display()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port) - 5900;
}

// The response to a VNC challenge, from pycryptodome's DES: the key is the
// password's first 8 bytes with the bits of each byte reversed.
std::string independent_response(const std::string &password, const std::string &challenge)
{
    std::string hex;
    for (unsigned char c : challenge) {
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::string command =
        "/usr/bin/python3 -c 'import sys; from Cryptodome.Cipher import DES; "
        "k = sys.argv[1].encode()[:8].ljust(8, b\"\\0\"); "
        "k = bytes(int(format(b, \"08b\")[::-1], 2) for b in k); "
        "sys.stdout.write(DES.new(k, DES.MODE_ECB).encrypt(bytes.fromhex(sys.argv[2])).hex())' '" +
        password + "' " + hex;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return {};
    char out[64] = {};
    size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    std::string bytes;
    for (size_t i = 0; i + 1 < n; i += 2)
        bytes += char(strtoul(std::string(out + i, 2).c_str(), nullptr, 16));
    return bytes;
}

// A viewer on a plain socket; every read waits at most 10 s.
class raw_viewer {
public:
    explicit raw_viewer(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~raw_viewer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    raw_viewer(const raw_viewer &) = delete;
    raw_viewer &operator=(const raw_viewer &) = delete;

    bool send_all(const std::string &m)
    {
        return fd_ >= 0 && ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
    }
    // Exactly n bytes, or fewer when the server closed or went quiet.
    std::string read(size_t n)
    {
        std::string got;
        while (fd_ >= 0 && got.size() < n) {
            char buf[65536];
            size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
            ssize_t r = recv(fd_, buf, want, 0);
            if (r <= 0)
                break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    uint32_t read_u32()
    {
        std::string b = read(4);
        return b.size() == 4 ? uint32_t(uint8_t(b[0])) << 24 | uint8_t(b[1]) << 16 |
                                   uint8_t(b[2]) << 8 | uint8_t(b[3])
                             : 0xffffffff;
    }
    // Whether the server closes the connection (after any bytes it sends).
    bool dropped()
    {
        char buf[4096];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno == ECONNRESET))
                return true;
            if (r < 0)
                return false;
        }
    }
    // Banner, version, the security type, and with no password ClientInit
    // and ServerInit; the security type.
    uint32_t open_session(bool init = true)
    {
        if (read(12) != "RFB 003.003\n" || !send_all("RFB 003.003\n"))
            return 0;
        uint32_t type = read_u32();
        if (type == 1 && init)
            server_init();
        return type;
    }
    bool server_init()
    {
        if (!send_all(std::string(1, '\1')))
            return false;
        std::string head = read(24);
        if (head.size() != 24)
            return false;
        width = uint8_t(head[0]) << 8 | uint8_t(head[1]);
        height = uint8_t(head[2]) << 8 | uint8_t(head[3]);
        size_t name = size_t(uint8_t(head[20])) << 24 | uint8_t(head[21]) << 16 |
                      uint8_t(head[22]) << 8 | uint8_t(head[23]);
        return read(name).size() == name;
    }
    // One FramebufferUpdate in the server's own format: its rectangles'
    // encodings; empty when none came.
    std::vector<int32_t> read_update()
    {
        std::string head = read(4);
        std::vector<int32_t> encodings;
        if (head.size() != 4 || head[0] != 0)
            return encodings;
        int n = uint8_t(head[2]) << 8 | uint8_t(head[3]);
        for (int i = 0; i < n; ++i) {
            std::string r = read(12);
            if (r.size() != 12)
                return {};
            int w = uint8_t(r[4]) << 8 | uint8_t(r[5]), h = uint8_t(r[6]) << 8 | uint8_t(r[7]);
            int32_t e = int32_t(uint32_t(uint8_t(r[8])) << 24 | uint8_t(r[9]) << 16 |
                                uint8_t(r[10]) << 8 | uint8_t(r[11]));
            encodings.push_back(e);
            if (e == 0 && read(size_t(w) * h * 4).size() != size_t(w) * h * 4)
                return {};
            if (e != 0)
                return encodings;  // only raw bodies are walked
        }
        return encodings;
    }
    bool connected() const { return fd_ >= 0; }

    int width = 0, height = 0;

private:
    int fd_ = -1;
};

// A picture from a libvncclient viewer, as 0xRRGGBB, with the viewer's
// own component values for conversion checks.
struct viewer_picture {
    int w = 0, h = 0;
    std::vector<uint32_t> pixels;  // raw framebuffer values
    rfbPixelFormat format{};
    uint32_t component(int x, int y, int c) const
    {
        uint32_t v = pixels[size_t(y) * w + x];
        int shift = c == 0 ? format.redShift : c == 1 ? format.greenShift : format.blueShift;
        int max = c == 0 ? format.redMax : c == 1 ? format.greenMax : format.blueMax;
        return (v >> shift) & uint32_t(max);
    }
    int max(int c) const
    {
        return c == 0 ? format.redMax : c == 1 ? format.greenMax : format.blueMax;
    }
};

int tag;  // libvncclient's client-data key
struct client_data {
    const char *password;
    int updates;
};

void quiet(const char *, ...) {}

// Connects, takes the first full update and leaves; w is 0 when the viewer
// failed or no update came within 10 s.
viewer_picture fetch(int port, const char *encodings, int bits, int bytes, bool server_order,
                     const char *password = nullptr)
{
    rfbClientLog = rfbClientErr = quiet;
    rfbClient *cl = rfbGetClient(bits, 3, bytes);
    if (server_order) {
        cl->format.redShift = 16;
        cl->format.blueShift = 0;
    }
    client_data data{password, 0};
    rfbClientSetClientData(cl, &tag, &data);
    cl->appData.encodingsString = encodings;
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->GetPassword = [](rfbClient *c) {
        auto *d = static_cast<client_data *>(rfbClientGetClientData(c, &tag));
        return strdup(d->password ? d->password : "");
    };
    cl->FinishedFrameBufferUpdate = [](rfbClient *c) {
        ++static_cast<client_data *>(rfbClientGetClientData(c, &tag))->updates;
    };
    viewer_picture p;
    if (!rfbInitClient(cl, nullptr, nullptr))
        return p;  // the client is freed
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.updates == 0 && std::chrono::steady_clock::now() < end) {
        int n = WaitForMessage(cl, 100000);
        if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl)))
            break;
    }
    if (data.updates) {
        p.w = cl->width;
        p.h = cl->height;
        p.format = cl->format;
        for (int i = 0; i < p.w * p.h; ++i) {
            uint32_t v = 0;
            memcpy(&v, cl->frameBuffer + size_t(i) * bytes, size_t(bytes));
            p.pixels.push_back(v);
        }
    }
    rfbClientCleanup(cl);
    return p;
}

// The serial lines the boot sector wrote from byte `from` of its output.
std::vector<std::string> lines_from(const std::string &text, size_t from)
{
    std::vector<std::string> lines;
    for (size_t at = from; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            break;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The resident memory, in KB, of the gorf-dm that runs in `folder`; -1
// when there is none.
long resident_kb(const fs::path &folder)
{
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec).filename() != "gorf-dm" ||
            fs::read_symlink(entry.path() / "cwd", ec) != folder)
            continue;
        std::string status = read_file(entry.path() / "status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }
    return -1;
}

// The largest difference of a 9x16 cell's mean colour component between
// two pictures of the text screen (read with PIL), the cursor's cell left
// out; 255 when they cannot be read or differ in size.
int cell_mean_difference(const fs::path &a, const fs::path &b, int cursor_cell)
{
    std::string command =
        "/usr/bin/python3 -c 'import sys\n"
        "from PIL import Image\n"
        "a, b = (Image.open(p).convert(\"RGB\") for p in sys.argv[1:3])\n"
        "if a.size != b.size: print(255); sys.exit()\n"
        "w, h = a.size; pa, pb = a.load(), b.load(); worst = 0\n"
        "for cy in range(0, h, 16):\n"
        " for cx in range(0, w, 9):\n"
        "  if cy // 16 * 80 + cx // 9 == int(sys.argv[3]): continue\n"
        "  for c in range(3):\n"
        "   sa = sum(pa[x, y][c] for x in range(cx, cx + 9) for y in range(cy, cy + 16))\n"
        "   sb = sum(pb[x, y][c] for x in range(cx, cx + 9) for y in range(cy, cy + 16))\n"
        "   worst = max(worst, abs(sa - sb) / 144)\n"
        "print(int(worst))' '" +
        a.string() + "' '" + b.string() + "' " + std::to_string(cursor_cell);
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return 255;
    int worst = 255;
    if (fscanf(p, "%d", &worst) != 1)
        worst = 255;
    pclose(p);
    return worst;
}

class VncServer : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        ASSERT_FALSE(scratch.path().empty());
    }

    void TearDown() override
    {
        if (child <= 0)
            return;
        if (monitor >= 0) {
            send(monitor, "quit\r", 5, MSG_NOSIGNAL);
            close(monitor);
        }
        int status = test_support::status_within(child, 60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
    }

    // Boots the BIOS to the echoing boot sector with the VNC server on a
    // free display, with a password when one is given.
    void start(const std::string &password = "", const std::string &listen = "")
    {
        const fs::path &root = scratch.path();
        ASSERT_TRUE(
            test_support::make_bios_boot_folder(BIOS_DIR, INPUT_ECHO_BOOT_SECTOR_PATH, root));
        std::string env;
        if (!password.empty()) {
            std::ofstream(root / "vncpass") << password << "\n";
            env = "GORF_VNC_PASSWORD_FILE='" + (root / "vncpass").string() + "' ";
        }
        int display = free_display();
        port = 5900 + display;
        std::string command = "cd '" + root.string() + "' && " + env +
                              "ZALT_CPUS=2 ZALT_STATE_DIR='" + (root / "state").string() +
                              "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
                              "' timeout 300 '" BIOS_DIR "/gorf-dm' -std-vga -hda disk.img "
                              "-serial file:serial.out -vnclisten " +
                              listen + ":" + std::to_string(display) + " -monitor pipe:" +
                              (root / "monitor").string() + " >out 2>err </dev/null";
        child = test_support::start_in_own_group(command);
        ASSERT_GT(child, 0);
        monitor = test_support::connect_to_monitor((root / "monitor").string(), child);
        ASSERT_GE(monitor, 0) << err();
        timeval limit{60, 0};
        setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        test_support::until_prompt(monitor);
        ASSERT_TRUE(test_support::within(child, std::chrono::seconds(240), [&] {
            return serial() == std::string(boot_line) + mouse_on;
        })) << err() << serial();
    }

    std::string serial() { return read_file(scratch.path() / "serial.out"); }
    std::string err() { return read_file(scratch.path() / "err"); }

    // The serial lines that follow the messages, once `count` have come.
    std::vector<std::string> echoed(raw_viewer &v, const std::string &messages, size_t count)
    {
        size_t from = serial().size();
        v.send_all(messages);
        std::vector<std::string> lines;
        test_support::within(child, std::chrono::seconds(10), [&] {
            lines = lines_from(serial(), from);
            return lines.size() >= count;
        });
        usleep(200000);  // nothing more follows
        return lines_from(serial(), from);
    }

    // The text cells and the cell the blinking cursor is in.
    std::vector<uint16_t> text_cells(int *cursor_cell)
    {
        std::vector<uint16_t> cells;
        int row = -1;
        test_support::within(child, std::chrono::seconds(30), [&] {
            cells = test_support::read_text_buffer(monitor);
            row = test_support::find_row(cells, "Booting from Hard Disk...");
            return row >= 0;
        });
        *cursor_cell = (row + 1) * 80;
        return cells;
    }

    test_support::scratch_dir scratch{"vnc-server-test"};
    pid_t child = -1;
    int monitor = -1;
    int port = 0;
};

// The viewers' colours of a picture in the server's own format, with the
// cursor's cell (it blinks) left out: what differs.
int mismatches(const viewer_picture &want, const viewer_picture &got, int cursor_cell)
{
    if (got.w != want.w || got.h != want.h)
        return -1;
    int n = 0;
    for (int y = 0; y < want.h; ++y)
        for (int x = 0; x < want.w; ++x) {
            if (y / 16 * 80 + x / 9 == cursor_cell)
                continue;
            for (int c = 0; c < 3; ++c) {
                uint32_t expected = want.component(x, y, c) * uint32_t(got.max(c) + 1) / 256;
                n += got.component(x, y, c) != expected;
            }
        }
    return n;
}

TEST_F(VncServer, ViewersSeeTheTextScreenInRawAndHextile)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(err().find("VNC server: no password is set, so it listens on 127.0.0.1 only"),
              std::string::npos);
    int cursor_cell;
    std::vector<uint16_t> cells = text_cells(&cursor_cell);
    ASSERT_EQ(cells.size(), 2000u);

    // A first viewer asks for the whole screen many times and reads
    // nothing; the others are served all the same.
    raw_viewer busy(port);
    ASSERT_EQ(busy.open_session(), 1u);
    std::string requests = native_format;
    for (int i = 0; i < 50; ++i)
        requests += update_request(0, 0, 0, busy.width, busy.height);
    ASSERT_TRUE(busy.send_all(requests));

    viewer_picture raw = fetch(port, "raw", 8, 4, true);
    ASSERT_EQ(raw.w, 720);
    ASSERT_EQ(raw.h, 400);
    test_support::picture shot{raw.w, raw.h, {}};
    for (uint32_t v : raw.pixels)
        shot.px.push_back(v & 0xffffff);
    EXPECT_EQ(test_support::compare_cells(shot, cells, cursor_cell), "");

    struct {
        const char *what, *encodings;
        int bits, bytes;
        bool server_order;
    } viewers[] = {
        {"hextile, the server's format", "hextile raw", 8, 4, true},
        {"hextile, 32-bit blue-green-red", "hextile", 8, 4, false},
        {"hextile, 15-bit colour", "hextile", 5, 2, false},
        {"raw, 15-bit colour", "raw", 5, 2, false},
        {"raw listed before hextile", "raw hextile", 8, 4, true},
    };
    for (const auto &v : viewers) {
        viewer_picture got = fetch(port, v.encodings, v.bits, v.bytes, v.server_order);
        EXPECT_EQ(mismatches(raw, got, cursor_cell), 0) << v.what;
    }
    // A packaged viewer's snapshots (JPEG files) agree with the picture,
    // each 9x16 cell's mean colour within the JPEG's error.
    if (access("/usr/bin/vncsnapshot", X_OK) == 0) {
        std::ofstream ppm(scratch.path() / "want.ppm", std::ios::binary);
        ppm << "P6\n720 400\n255\n";
        for (uint32_t v : shot.px)
            ppm << char(v >> 16) << char(v >> 8) << char(v);
        ppm.close();
        for (const char *encoding : {"raw", "hextile"}) {
            std::string jpeg = (scratch.path() / (std::string(encoding) + ".jpg")).string();
            std::string snap = "timeout 60 vncsnapshot -quiet -quality 100 -encodings " +
                               std::string(encoding) + " 127.0.0.1:" +
                               std::to_string(port - 5900) + " '" + jpeg + "' >/dev/null 2>&1";
            ASSERT_EQ(system(snap.c_str()), 0) << encoding;
            EXPECT_LT(cell_mean_difference(scratch.path() / "want.ppm", jpeg, cursor_cell), 8)
                << encoding;
        }
    }

    // The busy viewer's output waited for its socket and is all there.
    EXPECT_EQ(busy.read_update(), std::vector<int32_t>(45, 0));

    // Without a password nothing answers on any other address of the host.
    ifaddrs *list = nullptr;
    getifaddrs(&list);
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in addr = *reinterpret_cast<sockaddr_in *>(a->ifa_addr);
        if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127)
            continue;
        addr.sin_port = htons(uint16_t(port));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << inet_ntoa(addr.sin_addr);
        close(fd);
    }
    freeifaddrs(list);
}

TEST_F(VncServer, KeysAndPointerReachTheGuestsKeyboardAndMouse)
{
    ASSERT_NO_FATAL_FAILURE(start());
    raw_viewer v(port);
    ASSERT_EQ(v.open_session(), 1u);
    ASSERT_TRUE(v.send_all(set_encodings({0})));
    struct {
        const char *what;
        std::string messages;
        std::vector<std::string> lines;
    } cases[] = {
        {"a pressed and released", key(1, 'a') + key(0, 'a'), {"k 1e", "k 9e"}},
        {"A folded to a while the adapter shows", key(1, 'A') + key(0, 'A'), {"k 1e", "k 9e"}},
        {"a key symbol looked up modulo 0x10000", key(1, 0x10062) + key(0, 0x10062),
         {"k 30", "k b0"}},
        {"Up, an extended key", key(1, 0xff52) + key(0, 0xff52), {"k e0", "k 48", "k e0", "k c8"}},
        {"Ctrl-Alt-1 releases the held modifiers and is dropped",
         key(1, 0xffe3) + key(1, 0xffe9) + key(1, '1') + key(0, '1') + key(0, 0xffe9) +
             key(0, 0xffe3),
         {"k 1d", "k 38", "k 9d", "k b8", "k 82", "k b8", "k 9d"}},
        {"raw scancode of an extended key", scancode(1, 0xc8) + scancode(0, 0xc8),
         {"k e0", "k 48", "k e0", "k c8"}},
        {"raw scancode 0xc5 goes without the prefix", scancode(1, 0xc5) + scancode(0, 0xc5),
         {"k 45", "k c5"}},
        {"the first pointer event only places the pointer; the next moves it with the left button",
         pointer(0, 100, 100) + pointer(1, 110, 95), {"m 09", "m 0a", "m 05"}},
        {"the viewer's right button is the guest's right button", pointer(4, 110, 95),
         {"m 0a", "m 00", "m 00"}},
        {"the middle one its middle one", pointer(2, 108, 97),
         {"m 3c", "m fe", "m fe"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(echoed(v, c.messages, c.lines.size()), c.lines) << c.what;

    // A viewer that takes pointer-mode notices learns the guest's relative
    // mode and then reports motion around the centre.
    raw_viewer centred(port);
    ASSERT_EQ(centred.open_session(), 1u);
    ASSERT_TRUE(centred.send_all(set_encodings({-257})));
    std::string notice = centred.read(16);
    EXPECT_EQ(notice, std::string("\0\0\0\1\0\0\0\0\x02\xd0\x01\x90\xff\xff\xfe\xff", 16));
    EXPECT_EQ(echoed(centred, pointer(0, 0x7fff + 3, 0x7fff - 2), 3),
              (std::vector<std::string>{"m 08", "m 03", "m 02"}));
}

TEST_F(VncServer, HostileViewersLeaveTheRunAndTheOtherViewersGoing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Eight viewers at once; a ninth is closed at once, and a freed slot
    // takes the next.
    {
        std::vector<std::unique_ptr<raw_viewer>> viewers;
        for (int i = 0; i < 8; ++i) {
            viewers.push_back(std::make_unique<raw_viewer>(port));
            ASSERT_EQ(viewers.back()->open_session(), 1u) << i;
        }
        {
            raw_viewer ninth(port);
            EXPECT_EQ(ninth.read(12), "");
            EXPECT_TRUE(ninth.dropped());
        }
        viewers.pop_back();
        usleep(300000);
        raw_viewer replacement(port);
        EXPECT_EQ(replacement.open_session(), 1u);
    }
    usleep(300000);

    // What is dropped at once, and what the server reads past.
    const std::string big_cut_text = std::string("\x06\0\0\0", 4) + be32(2 * 1024 * 1024) +
                                     std::string(2 * 1024 * 1024, 'x');
    std::string many_encodings = std::string("\x02\0", 2) + be16(65535);
    for (int i = 0; i < 65535; ++i)
        many_encodings += be32(i % 2 ? 99 : 5);
    struct {
        const char *what;
        std::string messages;
        bool dropped;
    } cases[] = {
        {"an unknown message type", "\x07", true},
        {"a pixel format without true colour", pixel_format(32, 0, 255, 16, 8, 0), true},
        {"24 bits a pixel", pixel_format(24, 1, 255, 16, 8, 0), true},
        {"a shift beyond the pixel", pixel_format(32, 1, 255, 200, 8, 0), true},
        {"cut text beyond the bound", big_cut_text, false},
        {"65535 encodings", many_encodings, false},
        {"an update request outside the screen", update_request(0, 5000, 5000, 100, 100), false},
    };
    for (const auto &c : cases) {
        raw_viewer v(port);
        ASSERT_EQ(v.open_session(), 1u) << c.what;
        ASSERT_TRUE(v.send_all(c.messages)) << c.what;
        if (c.dropped) {
            EXPECT_TRUE(v.dropped()) << c.what;
            continue;
        }
        v.send_all(native_format + update_request(0, 0, 0, 16, 16));
        EXPECT_FALSE(v.read_update().empty()) << c.what;
    }
    // The earlier of hextile and raw in a viewer's list decides.
    for (auto [list, encoding] : {std::pair{std::vector<int32_t>{5, 0}, 5},
                                  std::pair{std::vector<int32_t>{0, 5}, 0}}) {
        raw_viewer v(port);
        ASSERT_EQ(v.open_session(), 1u);
        v.send_all(native_format + set_encodings(list) + update_request(0, 0, 0, 16, 16));
        EXPECT_EQ(v.read_update(), std::vector<int32_t>{encoding});
    }
    for (const char *version : {"RFB 003.008\n", "GET / HTTP/1\n"}) {
        raw_viewer v(port);
        EXPECT_EQ(v.read(12), "RFB 003.003\n");
        v.send_all(std::string(version, 12));
        EXPECT_TRUE(v.dropped()) << version;
    }
    EXPECT_NE(err().find("Client uses unsupported protocol version 3.8.\n"), std::string::npos);
    EXPECT_NE(err().find("Protocol version error.\n"), std::string::npos);

    // A cut text that announces 4 GB and a viewer that asks for the whole
    // screen again and again without reading: the server's memory stays
    // bounded.
    long before = resident_kb(scratch.path());
    raw_viewer announcer(port);
    ASSERT_EQ(announcer.open_session(), 1u);
    announcer.send_all(std::string("\x06\0\0\0", 4) + be32(0xfffffff0) + std::string(1 << 20, 'y'));
    raw_viewer reader_of_nothing(port);
    ASSERT_EQ(reader_of_nothing.open_session(), 1u);
    std::string requests = native_format;
    for (int i = 0; i < 200; ++i)
        requests += update_request(0, 0, 0, 720, 400);
    reader_of_nothing.send_all(requests);
    sleep(3);
    long after = resident_kb(scratch.path());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 16 * 1024) << before << " KB before, " << after << " after";

    // The run goes on: a new viewer is served and the guest still gets keys.
    raw_viewer last(port);
    ASSERT_EQ(last.open_session(), 1u);
    last.send_all(native_format + update_request(0, 0, 0, 720, 400));
    EXPECT_FALSE(last.read_update().empty());
    EXPECT_EQ(echoed(last, key(1, 'a'), 1), std::vector<std::string>{"k 1e"});
}

TEST_F(VncServer, PasswordViewersAnswerTheirOwnChallenge)
{
    const std::string password = "correct horse";  // only "correct " counts
    ASSERT_NO_FATAL_FAILURE(start(password, "127.0.0.1"));
    EXPECT_EQ(err().find("no password is set"), std::string::npos);

    // Two viewers that connect before either answers each have a challenge
    // of their own, and both pass with the DES response of an independent
    // implementation.
    raw_viewer first(port), second(port);
    ASSERT_EQ(first.open_session(false), 2u);
    std::string first_challenge = first.read(16);
    ASSERT_EQ(second.open_session(false), 2u);
    std::string second_challenge = second.read(16);
    ASSERT_EQ(first_challenge.size(), 16u);
    EXPECT_NE(first_challenge, second_challenge);
    for (auto [viewer, challenge] :
         {std::pair{&first, first_challenge}, std::pair{&second, second_challenge}}) {
        std::string response = independent_response("correct ", challenge);
        ASSERT_EQ(response.size(), 16u);
        viewer->send_all(response);
        EXPECT_EQ(viewer->read_u32(), 0u);
        EXPECT_TRUE(viewer->server_init());
        EXPECT_EQ(viewer->width, 720);
    }

    // A packaged client's own DES agrees.
    EXPECT_EQ(fetch(port, "hextile", 8, 4, true, "correct ").w, 720);

    // A wrong password is refused late, and counted.
    raw_viewer wrong(port);
    ASSERT_EQ(wrong.open_session(false), 2u);
    std::string challenge = wrong.read(16);
    auto sent = std::chrono::steady_clock::now();
    wrong.send_all(independent_response("correct!", challenge));
    EXPECT_EQ(wrong.read_u32(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
    EXPECT_EQ(wrong.read_u32(), 22u);
    EXPECT_EQ(wrong.read(22), "Authentication failure");
    EXPECT_TRUE(wrong.dropped());
    EXPECT_EQ(fetch(port, "raw", 8, 4, true, "wrong").w, 0);

    // While its answer waits, a viewer's input is not buffered without end.
    raw_viewer flood(port);
    ASSERT_EQ(flood.open_session(false), 2u);
    flood.read(16);
    flood.send_all(std::string(16, 'r') + std::string(256 * 1024, 'z'));
    EXPECT_TRUE(flood.dropped());

    std::string log = err() + read_file(scratch.path() / "out");
    EXPECT_NE(log.find("VNC Password error.\n"), std::string::npos);
    EXPECT_NE(log.find("vnc: 2 failed authentications in a row; answers wait 2 s"),
              std::string::npos);
    EXPECT_EQ(log.find("correct"), std::string::npos);
}

}  // namespace
