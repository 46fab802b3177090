// The BIOS firmware boots a disk under gorf-dm with the real driver and
// core: the standard PC BIOS runs its power-on self test in the core's
// real-mode emulation, loads the boot sector from a raw hard-disk or floppy
// image, and the sector writes its line to the first serial port and ends
// the run through the board's shutdown port.
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

constexpr char boot_line[] = "boot sector: hello from the first serial port\r\n";

struct boot_run {
    int status = -1;
    std::string serial, out, err, debug;
};

// A raw image of `size` bytes whose first sector is the boot sector.
void make_image(const fs::path &path, size_t size)
{
    std::string sector = read_file(BOOT_SECTOR_PATH);
    ASSERT_EQ(sector.size(), 512u);
    std::ofstream image(path, std::ios::binary);
    image << sector << std::string(size - sector.size(), '\0');
}

boot_run boot(const std::string &drive_option, size_t image_size)
{
    boot_run r;
    test_support::scratch_dir scratch("bios-boot-test");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), root / name);
    make_image(root / "disk.img", image_size);
    std::string command = "cd '" + root.string() + "' && ZALT_CPUS=2 ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' timeout 300 '" BIOS_DIR
                          "/gorf-dm' " + drive_option + " disk.img -serial file:serial.out >'" +
                          (root / "out").string() + "' 2>'" + (root / "err").string() +
                          "' </dev/null";
    int status = system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.serial = read_file(root / "serial.out");
    r.out = read_file(root / "out");
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    return r;
}

void expect_booted(const boot_run &r)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.serial, boot_line) << r.err;
    // The BIOS's and the VGA BIOS's panic ports stay silent, and the core's
    // real-mode emulation did not give up on an instruction.
    EXPECT_EQ(r.err.find("BIOS panic"), std::string::npos) << r.err;
    EXPECT_EQ(r.debug.find("Real-mode emulation failed"), std::string::npos);
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
}

class BiosBoot : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

TEST_F(BiosBoot, HardDisk)
{
    expect_booted(boot("-hda", 4 * 1024 * 1024));
}

TEST_F(BiosBoot, Floppy)
{
    expect_booted(boot("-fda", 1474560));
}

}  // namespace
