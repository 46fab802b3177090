// The device bench: Debian's own i386 kernel drives every device of the
// board under gorf-dm with the BIOS firmware, the real driver and core. The
// guest's init runs one check per device (tests/guest-os/checks) and prints
// "CHECK <name> PASS|FAIL|SKIP <detail>" lines on its console; the host then
// reads what the guest wrote to the media and channels with its own tools,
// prints the kernel's complaints, and fails with the guest's own lines when a
// check fails or gives none.
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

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
                      "-parallel file:lpt.out";
// The second serial port, after the console on the first.
const char kSecondSerial[] = "-serial file:com2.out";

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
const char *const kMediaChecks[] = {"disk-raw", "disk-qcow2", "fat-partition",
                                    "floppy",   "serial",     "parallel"};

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
        }
    }

    // The host's own verdicts: what the guest wrote to the media and
    // channels, the RTC's time against the host's UTC.
    void host_checks()
    {
        for (const char *name : kMediaChecks) {
            std::string out;
            int status = run(std::string(MEDIA_SCRIPT) + " check " + shell_quote(scratch.path()) +
                                 " " + name,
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
    test_support::serial_console console;
    std::map<std::string, check_line> checks;
    std::map<std::string, std::string> host;
    bool done = false;
};

TEST_F(DeviceBench, EveryDeviceCheckPassesAndTheRunPowersOffThroughAcpi)
{
    const fs::path &root = scratch.path();
    ASSERT_TRUE(console.start(root, NET_SCRIPT, BIOS_DIR "/gorf-dm " + std::string(kBoard) + net_board(),
                              kRunSeconds, kSecondSerial));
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
