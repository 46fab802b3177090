// The bundled Linux disk boots to its busybox shell under gorf-dm with the
// BIOS firmware, the real driver and core: the shell answers on the serial
// console, sees the processor and a second IDE disk, and "poweroff" ends the
// run through ACPI with status 0. The kernel's log carries no oops, panic or
// BUG, and the data written to the second disk is in its image afterwards.
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

// The guest interprets every instruction: the boot takes minutes.
constexpr double kBootSeconds = 2400, kCommandSeconds = 600;
constexpr char kPrompt[] = "/ # ";

// What "seq 1 3000" prints, as the guest writes it to the second disk.
std::string sequence_text()
{
    std::string text;
    for (int i = 1; i <= 3000; ++i)
        text += std::to_string(i) + "\n";
    return text;
}

class LinuxBoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
        ASSERT_FALSE(scratch.path().empty());
        test_support::link_run_files(BIOS_DIR, scratch.path());
        // The guest may write to its boot disk: it gets a copy.
        fs::copy_file(GUEST_DISK, scratch.path() / "disk.img");
        std::ofstream(scratch.path() / "hdb.img", std::ios::binary) << std::string(1 << 20, '\0');
    }

    // Runs one command in the shell; a command that does not finish fails
    // the test with the console's transcript.
    std::string shell(const std::string &command)
    {
        bool done = false;
        std::string out = console.run(command, kPrompt, kCommandSeconds, &done);
        EXPECT_TRUE(done) << command << "\n" << console.transcript();
        return out;
    }

    test_support::scratch_dir scratch{"linux-boot-test"};
    test_support::serial_console console;
};

TEST_F(LinuxBoot, ShellRunsCommandsUsesTheSecondDiskAndPowersOff)
{
    const fs::path &root = scratch.path();
    ASSERT_TRUE(console.start(root, BIOS_DIR "/gorf-dm",
                              "-m 128 -hda disk.img -hdb hdb.img", 3000));
    bool prompt = false;
    console.wait_for(kPrompt, kBootSeconds, &prompt);
    ASSERT_TRUE(prompt) << console.transcript() << read_file(root / "err");

    // The kernel's late lines may come between the shell's.
    EXPECT_NE(shell("uname -m").find("i686\r\n"), std::string::npos);
    std::string cpuinfo = shell("cat /proc/cpuinfo");
    EXPECT_NE(cpuinfo.find("vendor_id\t: GenuineIntel"), std::string::npos) << cpuinfo;
    EXPECT_NE(cpuinfo.find("fpu\t\t: yes"), std::string::npos) << cpuinfo;

    // The second disk is the primary channel's slave, whatever name the
    // kernel's disk probes, which finish in any order, gave it. The data
    // goes to the disk and is read back from it, not from the page cache.
    shell("d=/sys/bus/scsi/devices/0:0:1:0/block");
    std::string name = shell("until [ -d $d ]; do sleep 1; done; echo disk=$(ls $d)");
    size_t at = name.find("disk=sd");
    ASSERT_NE(at, std::string::npos) << name;
    name = name.substr(at + 5, name.find('\r', at) - at - 5);
    const std::string disk = "/dev/" + name;
    shell("seq 1 3000 >/tmp/data");
    shell("dd if=/tmp/data of=" + disk + " conv=fsync");
    shell("echo 3 >/proc/sys/vm/drop_caches");
    EXPECT_NE(shell("head -c 13893 " + disk + " | cmp - /tmp/data && echo same").find("same\r\n"),
              std::string::npos);

    std::string log = shell("dmesg");
    EXPECT_NE(log.find("Linux version"), std::string::npos) << log;
    for (const char *fault : {"Oops", "panic", "BUG", "Call Trace"})
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;

    ASSERT_TRUE(console.type("poweroff"));
    EXPECT_EQ(console.wait_exit(kCommandSeconds), 0) << console.transcript();
    EXPECT_NE(read_file(root / "err").find("ACPI: entering S5\n"), std::string::npos);
    EXPECT_EQ(read_file(root / "hdb.img").substr(0, 13893), sequence_text());
}

}  // namespace
