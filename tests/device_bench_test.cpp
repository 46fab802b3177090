// The device bench: Debian's own i386 kernel drives every device of the
// board under gorf-dm with the BIOS firmware, the real driver and core. The
// guest's init runs one check per device (tests/guest-os/checks) and prints
// "CHECK <name> PASS|FAIL|SKIP <detail>" lines on its console; the host then
// reads what the guest wrote to the media and channels with its own tools,
// prints the kernel's complaints, and fails with the guest's own lines when a
// check fails or gives none.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"
#include "tests/support/xvfb_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

// Every guest instruction is interpreted: the boot and the checks take minutes.
constexpr int kRunSeconds = 1500;
constexpr double kLogSeconds = 120, kExitSeconds = 120;
// How far the RTC may be from the host's UTC when its line arrives.
constexpr long kRtcSlackSeconds = 5;
constexpr char kConsoleLog[] = "device-bench-console.log";

// A drive's format is never guessed from its contents: the qcow2 disk says its own.
const char kBoard[] = "-m 128 -std-vga -hda disk.img -hdb hdb.img -cdrom cd.iso "
                      "-drive file=hdd.qcow2,index=3,format=qcow2 -fda floppy.img "
                      "-fdb fat:floppy:rw:fat-directory "
                      "-parallel file:lpt.out "
                      "-usb -usbdevice tablet -usbdevice keyboard -usbdevice mouse "
                      "-usbdevice disk:usbdisk.img -usbdevice wacom-tablet "
                      "-usbdevice serial::file:usbserial.out "
                      "-drive file=scsi.img,if=scsi,unit=0 -drive file=cd.iso,if=scsi,unit=1,media=cdrom";
// The second serial port, after the console on the first; the sound cards,
// whose playback the monitor's capture writes to audio.wav.
const char kSecondSerial[] = "-serial file:com2.out -soundhw sb16,es1370";

// The network checks: each adapter on a hub of its own whose TAP interface
// gtapN is 10.0.N.1 in the run's network namespace (tests/device_bench_net.sh);
// the host compares what its peer got from the guest after the run.
struct net_check {
    const char *name;
    int hub;
    const char *nics;  // the -net nic options on the hub
};
const net_check kNetChecks[] = {
    {"net-ne2k-pci", 1, "model=ne2k_pci"},
    {"net-rtl8139", 2, "model=rtl8139"},
    // The guest drives the second ISA card, whose line no PCI function shares.
    {"net-ne-isa", 3, "model=ne2k_isa model=ne2k_isa"},
    {"net-pcnet", 4, "model=pcnet"},
    {"net-e1000", 5, "model=e1000"},
    {"net-e100", 6, "model=i82557b"},
};

std::string net_board()
{
    std::string args;
    for (const net_check &c : kNetChecks) {
        std::string hub = std::to_string(c.hub);
        std::istringstream nics(c.nics);
        for (std::string nic; nics >> nic;)
            args += " -net nic,vlan=" + hub + "," + nic;
        args += " -net tap,vlan=" + hub + ",ifname=gtap" + hub;
    }
    return args;
}

// The checks whose writes the host reads back after the run.
const char *const kMediaChecks[] = {"disk-raw", "disk-qcow2",  "fat-partition", "fat-directory",
                                    "floppy",   "serial",      "parallel",      "usb-storage",
                                    "usb-serial", "scsi",      "sound"};

// The board's default graphics, the Cirrus adapter, in a second run beside
// the first: the same board without -std-vga, its screen in an SDL window on
// an X server of the test's own, so that the display surface the monitor's
// screendump saves exists.
const char kStdVga[] = "-std-vga ";
const char kCirrusExtra[] = " -sdl -monitor tcp:127.0.0.1:";

struct check_line {
    std::string verdict, detail;
    time_t arrived;
};

std::string shell_quote(const std::string &s) { return "'" + s + "'"; }

// Runs a command; its exit status and what it printed.
int run(const std::string &command, std::string *out)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel log's lines that complain: those at warning level or worse
// (the log comes with each line's level, "<N>"), and those whose words do.
std::string complaints(const std::string &log)
{
    static const std::regex words("error|fail|warn|timeout|lost interrupt", std::regex::icase);
    static const std::regex shouts("BUG|Oops");
    static const std::regex level("^<([0-9]+)>");
    std::istringstream lines(log);
    std::string line, found;
    std::smatch m;
    while (std::getline(lines, line)) {
        bool severe = std::regex_search(line, m, level) && (std::stoi(m[1]) & 7) <= 4;
        if (severe || std::regex_search(line, words) || std::regex_search(line, shouts))
            found += line + "\n";
    }
    return found;
}

// The monitor, for checks that need the host to act (a guest line "MONITOR
// <command>"): gorf-dm serves it on a Unix socket in the run's folder (the
// run is in a network namespace of its own, where the test's loopback
// address is not), and start-up waits until this test has connected.
class monitor_link {
public:
    ~monitor_link()
    {
        if (connecting_.joinable())
            connecting_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    // The option for the run in folder root; connects to it from now on.
    std::string option(const fs::path &root)
    {
        std::string path = (root / "monitor.sock").string();
        connecting_ = std::thread([this, path] { fd_ = test_support::connect_to_monitor(path); });
        return "-monitor pipe:" + path;
    }
    // Types the command; false when gorf-dm never took the connection.
    bool type(const std::string &command)
    {
        if (connecting_.joinable())
            connecting_.join();
        std::string line = command + "\n";
        return fd_ >= 0 && write(fd_, line.data(), line.size()) == ssize_t(line.size());
    }

private:
    std::thread connecting_;
    int fd_ = -1;
};

// A loopback TCP port free now, for a run's monitor.
int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Whether a screendump shows the run's token as the cirrus check draws it:
// in text row 1 of 8x16 cells, a set bit's cell wholly in another colour
// than the background's, a clear bit's wholly background. No boot text or
// stale picture holds this run's token.
std::string token_drawn(const fs::path &ppm, const std::string &token)
{
    std::ifstream f(ppm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    f >> magic >> w >> h >> max;
    f.get();
    if (magic != "P6" || max != 255 || w < int(token.size()) * 32 || h < 32)
        return "FAIL the screendump is no picture of the console: " + magic + " " +
               std::to_string(w) + "x" + std::to_string(h);
    std::vector<unsigned char> px(size_t(w) * size_t(h) * 3);
    if (!f.read(reinterpret_cast<char *>(px.data()), std::streamsize(px.size())))
        return "FAIL the screendump is cut short";
    auto pixel = [&](int x, int y) {
        size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
        return unsigned(px[i]) << 16 | unsigned(px[i + 1]) << 8 | px[i + 2];
    };
    const unsigned background = pixel(w - 1, h - 1);
    std::string seen;
    bool match = true;
    for (size_t cell = 0; cell < token.size() * 4; cell++) {
        int nibble = std::stoi(token.substr(cell / 4, 1), nullptr, 16);
        bool set = nibble >> (3 - cell % 4) & 1;
        int lit = 0;
        for (int y = 16; y < 32; y++)
            for (int x = int(cell) * 8; x < int(cell) * 8 + 8; x++)
                lit += pixel(x, y) != background;
        seen += lit == 128 ? '1' : lit == 0 ? '0' : '?';
        match &= lit == (set ? 128 : 0);
    }
    return match ? "PASS" : "FAIL text row 1 shows " + seen + " for the token " + token;
}

// The token of a run's media.
std::string media_token(const fs::path &root)
{
    std::smatch m;
    std::string env = read_file(root / "bench.env");
    static const std::regex token("token=([0-9a-f]+)");
    return std::regex_search(env, m, token) ? m[1].str() : "";
}

// The second run: the guest's cirrus line, then the host's screendump of
// what its console drew; the run is ended once both are in.
std::string cirrus_run(const fs::path &root, std::string *guest_line)
{
    std::string board = kBoard;
    board.erase(board.find(kStdVga), sizeof kStdVga - 1);
    int port = free_tcp_port();
    test_support::serial_console console;  // its end ends the run
    if (port < 0 || !console.start(root, BIOS_DIR "/gorf-dm",
                                   board + kCirrusExtra + std::to_string(port) + ",server,nowait",
                                   kRunSeconds, kSecondSerial))
        return "FAIL the run did not start: " + read_file(root / "err");
    bool found = false;
    console.wait_for("CHECK cirrus ", kRunSeconds, &found);
    std::string line = console.wait_for("\n", 60, &found);
    if (!found)
        return "FAIL no line from the cirrus check: " + read_file(root / "err");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    *guest_line = "CHECK cirrus " + line;
    if (line.rfind("PASS", 0) != 0)
        return "FAIL the guest's line: " + line;
    int fd = test_support::connect_to_monitor(port);
    if (fd < 0)
        return "FAIL no monitor";
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    test_support::until_prompt(fd);
    std::string command = "screendump " + (root / "screen.ppm").string() + "\r";
    send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    test_support::until_prompt(fd);
    close(fd);
    return token_drawn(root / "screen.ppm", media_token(root));
}

class DeviceBench : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        for (const test_support::scratch_dir *dir : {&scratch, &cirrus_scratch}) {
            ASSERT_FALSE(dir->path().empty());
            test_support::link_run_files(BIOS_DIR, dir->path());
            std::string out;
            ASSERT_EQ(run(std::string(MEDIA_SCRIPT) + " make " + shell_quote(dir->path()) + " " +
                              BENCH_DISK " " RAW_TO_QCOW2,
                          &out),
                      0)
                << out;
        }
    }

    // The console's whole text and gorf-dm's own lines stay beside the test
    // for a look at a failure, whatever ended it.
    void TearDown() override
    {
        const fs::path &root = scratch.path();
        if (root.empty() || !fs::exists(root / "err"))
            return;
        std::ofstream(kConsoleLog) << console.transcript() << "\n--- gorf-dm's standard error\n"
                                   << read_file(root / "err") << "\n--- debug output\n"
                                   << read_file(root / "debug.log");
    }

    // The guest's check lines up to its end marker, each with when it came.
    void collect_checks()
    {
        const double end = test_support::monotonic_seconds() + kRunSeconds;
        for (;;) {
            bool found = false;
            std::string line =
                console.wait_for("\n", end - test_support::monotonic_seconds(), &found);
            if (!found)
                return;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line == "CHECKS DONE") {
                done = true;
                return;
            }
            std::smatch m;
            static const std::regex check("^CHECK (\\S+) (PASS|FAIL|SKIP) ?(.*)$");
            if (std::regex_match(line, m, check))
                checks[m[1]] = {m[2], m[3], time(nullptr)};
            static const std::regex command("^MONITOR (.*)$");
            if (std::regex_match(line, m, command) && !monitor.type(m[1]))
                host["monitor"] = "FAIL gorf-dm's monitor never connected for: " + m[1].str();
        }
    }

    // The host's own verdicts: what the guest wrote to the media and
    // channels, the RTC's time against the host's UTC.
    void host_checks()
    {
        std::string passed;
        for (const auto &[name, c] : checks)
            if (c.verdict == "PASS")
                passed += " " + name;
        for (const char *name : kMediaChecks) {
            // A check the guest skipped left nothing for the host to read.
            if (checks.count(name) && checks[name].verdict == "SKIP")
                continue;
            std::string out;
            int status = run(std::string(MEDIA_SCRIPT) + " check " + shell_quote(scratch.path()) +
                                 " " + name + passed,
                             &out);
            host[name] = status == 0 ? "PASS" : "FAIL " + out;
        }
        for (const net_check &c : kNetChecks) {
            std::string out;
            int status = run(std::string(MEDIA_SCRIPT) + " check " + shell_quote(scratch.path()) +
                                 " net-hub" + std::to_string(c.hub),
                             &out);
            host[c.name] = status == 0 ? "PASS" : "FAIL " + out;
        }
        std::smatch m;
        static const std::regex epoch("since_epoch=([0-9]+)");
        const check_line &rtc = checks["rtc"];
        if (std::regex_search(rtc.detail, m, epoch)) {
            long off = std::stol(m[1]) - long(rtc.arrived);
            host["rtc"] = labs(off) <= kRtcSlackSeconds
                              ? "PASS"
                              : "FAIL the RTC is " + std::to_string(off) + " s off the host's UTC";
        } else {
            host["rtc"] = "FAIL the guest gave no RTC time";
        }
    }

    // Every line, the guest's and the host's, for a failure's message.
    std::string report() const
    {
        std::string text;
        for (const auto &[name, c] : checks)
            text += "CHECK " + name + " " + c.verdict + " " + c.detail + "\n";
        for (const auto &[name, verdict] : host)
            text += "HOST " + name + " " + verdict + "\n";
        return text;
    }

    test_support::scratch_dir scratch{"device-bench"};
    monitor_link monitor;
    test_support::scratch_dir cirrus_scratch{"device-bench-cirrus"};
    test_support::serial_console console;
    std::map<std::string, check_line> checks;
    std::map<std::string, std::string> host;
    bool done = false;
};

TEST_F(DeviceBench, EveryDeviceCheckPassesAndTheRunPowersOffThroughAcpi)
{
    const fs::path &root = scratch.path();
    // The silent back-end plays at the virtual clock's pace and records silence.
    setenv("GORF_AUDIO_DRV", "none", 1);
    // Set before any thread starts; the first run has no window to open.
    test_support::xvfb_server x_server{"1024x768"};
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start (scripts/setup.sh installs it)";
    setenv("DISPLAY", x_server.display().c_str(), 1);
    std::string cirrus, cirrus_line;
    std::jthread second([&] { cirrus = cirrus_run(cirrus_scratch.path(), &cirrus_line); });
    ASSERT_TRUE(console.start(root, NET_SCRIPT,
                              BIOS_DIR "/gorf-dm " + std::string(kBoard) + net_board() + " " +
                                  monitor.option(root),
                              kRunSeconds, kSecondSerial));
    EXPECT_TRUE(monitor.type("wavcapture audio.wav")) << "gorf-dm's monitor never connected";
    collect_checks();
    ASSERT_TRUE(done) << report() << console.transcript() << read_file(root / "err");
    bool found = false;
    console.wait_for("KERNEL LOG\r\n", kLogSeconds, &found);
    std::string log = console.wait_for("END OF KERNEL LOG", kLogSeconds, &found);
    EXPECT_TRUE(found) << console.transcript();
    int status = console.wait_exit(kExitSeconds);
    host_checks();
    second.join();
    host["cirrus-screendump"] = cirrus;
    host["acpi-poweroff"] = status == 0 && read_file(root / "err").find("ACPI: entering S5\n") !=
                                               std::string::npos
                                ? "PASS"
                                : "FAIL status " + std::to_string(status) + ": " +
                                      read_file(root / "err");

    std::cout << report() << "second run: " << cirrus_line << "\nkernel complaints:\n"
              << complaints(log) << "run: " << console.elapsed() << " s, console text in "
              << kConsoleLog << "\n"
              << std::flush;
    for (const auto &entry : fs::directory_iterator(CHECKS_DIR))
        EXPECT_TRUE(checks.count(entry.path().stem())) << "no line from the check "
                                                        << entry.path().stem();
    for (const auto &[name, c] : checks)
        EXPECT_NE(c.verdict, "FAIL") << "CHECK " << name << " " << c.detail;
    for (const auto &[name, verdict] : host)
        EXPECT_EQ(verdict, "PASS") << "HOST " << name;
}

}  // namespace
