// Guests that attack the host through the core: each firmware from guest/
// runs under gorf-dm with the real driver and core, and the run shows that
// neither the core nor the device model stopped, hung or let the guest
// reach host memory. What the guest saw comes back as lines on its log port.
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

struct guest_run {
    int status = -1;
    std::string err, debug;
};

// gorf-dm on the firmware `name` of the build folder, for at most `limit`
// seconds.
guest_run run_firmware(const char *name, int limit = 120)
{
    guest_run r;
    test_support::scratch_dir scratch("hostile-guest");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    fs::create_symlink(BUILD_DIR "/zalt.sys", root / "zalt.sys");
    fs::create_symlink(BUILD_DIR "/zalt.elf", root / "zalt.elf");
    fs::create_symlink(fs::path(BUILD_DIR) / name, root / "guestfw");
    std::string command = "cd '" + root.string() + "' && timeout -s KILL " +
                          std::to_string(limit) + " env ZALT_CPUS=2 ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' '" GORF_DM_PATH "' >'" +
                          (root / "out").string() + "' 2>'" + (root / "err").string() +
                          "' </dev/null";
    int status = system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    return r;
}

class HostileGuest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

// Hypercall arguments are guest addresses: the version call's records are
// read and written in guest memory, an address outside guest RAM faults,
// Viridian numbers are no calls when Viridian is off, and the guest may
// neither map the core's pages nor move the request page nor learn machine
// frames.
TEST_F(HostileGuest, HypercallArgumentsAreGuestAddresses)
{
    guest_run r = run_firmware("hypercall_guest");
    ASSERT_EQ(r.status, 0) << r.err;
    const char *lines[] = {
        "version get_features 00000000\n",
        "version get_features submap 00000005\n",
        "version extraversion 00000000\n",
        "version extraversion last byte 00000000\n",
        "version outside RAM fffffff2\n",
        "viridian call ffffffda\n",
        "add_to_physmap shared info ffffffff\n",
        "add_to_physmap local APIC ffffffff\n",
        "add_to_physmap machine frame ffffffff\n",
        "add_to_physmap over the request page ffffffea\n",
        "add_to_physmap of the request page ffffffea\n",
        "add_to_physmap own frame 00000000\n",
        "translate_gpfn_list ffffffff\n",
        "translate_gpfn_list frame 00000100\n",
    };
    for (const char *line : lines)
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.debug.find("sh error"), std::string::npos) << r.debug;
}

}  // namespace
