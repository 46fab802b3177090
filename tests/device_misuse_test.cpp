// A hostile guest against the device model, under gorf-dm with the real
// driver and core: the firmware device_misuse_fw overlaps port decodes,
// moves BARs, hands out bad video memory, sets the RTC's year across its
// century and drives the disks and the CD-ROM through sequences that once
// ended, stopped or hung gorf-dm. The run must end through the shutdown port
// with every step reporting ok.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

struct misuse_run {
    bool ran = false;
    int status = -1;
    std::string err, debug, cd_before, cd_after;
};

// The disks begin with "sector", the CD-ROM is an ISO image; the primary
// master is written through, so its writes go to the host's workers.
misuse_run run_firmware()
{
    misuse_run r;
    test_support::scratch_dir scratch("device-misuse-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    for (const char *name : {"zalt.sys", "zalt.elf", "gorf-dm"})
        fs::create_symlink(BUILD_DIR "/" + std::string(name), root / name);
    fs::create_symlink(BUILD_DIR "/device_misuse_fw", root / "guestfw");
    std::string dir = "cd '" + root.string() + "' && ";
    if (system((dir + "yes sector | head -c 1048576 > disk.img && cp disk.img slave.img && "
                      "mkdir tree && head -c 100000 /dev/urandom > tree/data.bin && "
                      "genisoimage -quiet -o cd.iso tree")
                   .c_str()) != 0)
        return r;
    r.cd_before = read_file(root / "cd.iso");
    std::string command = dir + "timeout -k 10 120 env ZALT_CPUS=2 ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() +
                          "' ./gorf-dm -m 32 -std-vga "
                          "-drive file=disk.img,index=0,media=disk,cache=off -hdb slave.img "
                          "-cdrom cd.iso >out 2>err </dev/null";
    int status = system(command.c_str());
    r.ran = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    r.cd_after = read_file(root / "cd.iso");
    return r;
}

class DeviceMisuse : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() == 0)
            run = new misuse_run(run_firmware());
    }
    static void TearDownTestSuite()
    {
        delete run;
        run = nullptr;
    }
    void SetUp() override
    {
        if (!run)
            GTEST_SKIP() << "the driver service is for administrators";
        ASSERT_TRUE(run->ran) << "the scratch folder or its images could not be made";
        if (run->debug.find("not in this image yet") != std::string::npos ||
            run->err.find("platform/cpu: no guest execution") != std::string::npos)
            GTEST_SKIP() << "the core or the host processor layer cannot run the guest yet";
    }
    static misuse_run *run;
};
misuse_run *DeviceMisuse::run = nullptr;

TEST_F(DeviceMisuse, EveryStepEndsWellAndTheRunEnds)
{
    const char *steps[] = {
        "bar over fixed ports", "bar over serial port", "pm base over dma",
        "memory bar moves", "video memory addresses", "rtc years",
        "packet window reads", "odd length reply", "cd write sectors",
        "unplug then two requests", "flush reads then eject",
    };
    for (const char *step : steps)
        EXPECT_NE(run->err.find("misuse: " + std::string(step) + ": ok\n"), std::string::npos)
            << step << "\n" << run->err;
    EXPECT_NE(run->err.find("misuse: done\nshutdown requested in cpu_handle_ioreq\n"),
              std::string::npos)
        << run->err;
    EXPECT_EQ(run->status, 0) << run->err;
}

// Overlapping decodes are refused with a line each, never by ending the
// process; bad video memory addresses are refused the same way.
TEST_F(DeviceMisuse, RefusalsAreLogged)
{
    for (const char *line : {
             "ioport: ports 0x10-0x1f belong to another device, not taken\n",
             "PM base 0xc0 lies over other devices' ports: its registers stay off\n",
             "video memory at fffff000 refused: not in guest RAM\n",
             "video memory at 1000800 refused: not in guest RAM\n",
             "video memory at 1f00000 refused: not in guest RAM\n",
         })
        EXPECT_NE(run->err.find(line), std::string::npos) << line << run->err;
    EXPECT_NE(run->err.find("ioport: ports 0x3"), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("invalid opaque"), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("too many mmio regions"), std::string::npos) << run->err;
}

TEST_F(DeviceMisuse, CdRomImageIsNotWritten)
{
    ASSERT_FALSE(run->cd_before.empty());
    EXPECT_TRUE(run->cd_after == run->cd_before);
}

// The years 2000, 2049, 2099, 2000, 2099 and back: the offsets the device
// model logs are those years' distances from now, also beyond 68 years.
TEST_F(DeviceMisuse, TimeOffsetFollowsTheRtcYear)
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int year = utc.tm_year + 1900;
    std::vector<int> expected = {2000 - year, 2049 - year, 2099 - year, 2000 - year,
                                 2099 - year, 0};
    std::vector<int> seen;
    std::istringstream lines(run->err);
    for (std::string line; std::getline(lines, line);) {
        long long offset;
        if (sscanf(line.c_str(), "Time offset set %lld,", &offset) == 1)
            seen.push_back(int(lround(double(offset) / (365.2425 * 86400))));
    }
    EXPECT_EQ(seen, expected) << run->err;
}

}  // namespace
