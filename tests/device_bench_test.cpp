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

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
                      "-parallel file:lpt.out "
                      "-usb -usbdevice tablet -usbdevice keyboard -usbdevice mouse "
                      "-usbdevice disk:usbdisk.img -usbdevice wacom-tablet "
                      "-usbdevice serial::file:usbserial.out "
                      "-drive file=scsi.img,if=scsi,unit=0 -drive file=cd.iso,if=scsi,unit=1,media=cdrom";
// The second serial port, after the console on the first; the sound cards,
// whose playback the monitor's capture writes to audio.wav.
const char kSecondSerial[] = "-serial file:com2.out -soundhw sb16,es1370";

// The checks whose writes the host reads back after the run.
const char *const kMediaChecks[] = {"disk-raw", "disk-qcow2",  "fat-partition", "floppy",
                                    "serial",   "parallel",    "usb-storage",   "usb-serial",
                                    "scsi",     "sound"};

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
// <command>"): gorf-dm connects to this test's port, and each command is
// typed there.
class monitor_link {
public:
    monitor_link()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~monitor_link()
    {
        if (fd_ >= 0)
            close(fd_);
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    std::string option() const { return "-monitor tcp:127.0.0.1:" + std::to_string(port_); }
    // Types the command; false when gorf-dm never connected.
    bool type(const std::string &command)
    {
        if (fd_ < 0) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string line = command + "\n";
        return fd_ >= 0 && write(fd_, line.data(), line.size()) == ssize_t(line.size());
    }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

class DeviceBench : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        ASSERT_FALSE(scratch.path().empty());
        test_support::link_run_files(BIOS_DIR, scratch.path());
        std::string out;
        ASSERT_EQ(run(std::string(MEDIA_SCRIPT) + " make " + shell_quote(scratch.path()) + " " +
                          BENCH_DISK " " RAW_TO_QCOW2,
                      &out),
                  0)
            << out;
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
    ASSERT_TRUE(console.start(root, BIOS_DIR "/gorf-dm", kBoard + (" " + monitor.option()),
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
    host["acpi-poweroff"] = status == 0 && read_file(root / "err").find("ACPI: entering S5\n") !=
                                               std::string::npos
                                ? "PASS"
                                : "FAIL status " + std::to_string(status) + ": " +
                                      read_file(root / "err");

    std::cout << report() << "kernel complaints:\n" << complaints(log) << "run: "
              << console.elapsed() << " s, console text in " << kConsoleLog << "\n"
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
