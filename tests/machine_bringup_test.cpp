// The vyrfv machine's init against the real driver and the real image: the
// hypervisor comes up, guest RAM comes from the driver and the firmware and
// its tables land in it; without "guestfw" start-up ends with status 1.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

struct probe_run {
    int status = -1;
    std::string out, err, debug;
    // The core says a part it needs is still a placeholder.
    bool core_incomplete() const { return debug.find("not in this image yet") != std::string::npos; }
};

// Runs the probe in a folder holding the driver, the image and (unless left
// out) the firmware.
probe_run run_probe(const std::string &args, bool with_firmware, const char *mode = "")
{
    test_support::scratch_dir scratch("machine-bringup-test");
    probe_run r;
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    fs::create_symlink(BUILD_DIR "/zalt.sys", root / "zalt.sys");
    fs::create_symlink(BUILD_DIR "/zalt.elf", root / "zalt.elf");
    if (with_firmware)
        fs::create_symlink(BUILD_DIR "/guestfw", root / "guestfw");
    std::string command = "cd '" + root.string() + "' && ZALT_CPUS=2 " + mode + " ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' timeout 120 '" PROBE_PATH "' " +
                          args + " >'" + (root / "out").string() + "' 2>'" +
                          (root / "err").string() + "'";
    int status = system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(root / "out");
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    return r;
}

class MachineBringup : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

TEST_F(MachineBringup, FirmwareAndTablesLandInDriverRam)
{
    probe_run r = run_probe("16", true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("hv_hvm_build -1 1 16 guestfw\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probe: e820 entries 5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probe: hvm info HVM INFO sum 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probe: jump e9 000ffffb\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("probe: firmware 00000000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("probe: request page at n-2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("elf_load_binary: phdr 0 at 0x00100000 -> 0x00101"), std::string::npos)
        << r.out;
}

// The first run call creates domain 1; the policy's domctls then name it
// and every leaf is taken.
TEST_F(MachineBringup, FirstRunCallThenCpuidPolicy)
{
    probe_run r = run_probe("16", true, "PROBE_RUN=1");
    if (r.status == 5 && r.core_incomplete())
        GTEST_SKIP() << "the core cannot create the guest domain yet";
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("probe: cpuid policy 0\n"), std::string::npos) << r.out << r.err;
}

// The runner's run ends (here: the core cannot yet run the guest, or the
// firmware shut it down), and the process ends with status 0 after the
// poweroff line.
TEST_F(MachineBringup, EndOfTheRunEndsTheProcess)
{
    probe_run r = run_probe("16", true, "PROBE_GUEST=1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("XXX Should issue domain 1 poweroff\n"), std::string::npos) << r.err;
}

// The whole road: the firmware runs, its log line and its shutdown reach
// the device model.
TEST_F(MachineBringup, FirmwareReportsAndShutsTheRunDown)
{
    probe_run r = run_probe("16", true, "PROBE_GUEST=1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("guestfw: hvm_info_table and e820 map ok\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"
                         "XXX Should issue domain 1 poweroff\n"),
              std::string::npos)
        << r.err;
}

TEST_F(MachineBringup, MissingFirmwareEndsStartUp)
{
    probe_run r = run_probe("16", false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Open of image file failed, err 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("gorf-dm: hv_hvm_build failed: "), std::string::npos) << r.err;
}

}  // namespace
