// Guests that attack the host through the core: each firmware from guest/
// runs under gorf-dm with the real driver and core, and the run shows that
// neither the core nor the device model stopped, hung or let the guest
// reach host memory. What the guest saw comes back as lines on its log port.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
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

// The shell command that runs gorf-dm in `root` on the firmware `name` of
// the build folder, its error stream and the core's debug output kept in
// "err" and "debug.log". The launcher comes before gorf-dm. The board has no
// graphics adapter (-vmwarevga creates none), so the legacy video window the
// firmwares use is plain MMIO that keeps what is written.
std::string firmware_command(const fs::path &root, const char *name, const std::string &launcher)
{
    fs::create_symlink(BUILD_DIR "/zalt.sys", root / "zalt.sys");
    fs::create_symlink(BUILD_DIR "/zalt.elf", root / "zalt.elf");
    fs::create_symlink(fs::path(BUILD_DIR) / name, root / "guestfw");
    return "cd '" + root.string() + "' && " + launcher + "env ZALT_CPUS=2 ZALT_STATE_DIR='" +
           (root / "state").string() + "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
           "' '" GORF_DM_PATH "' -vmwarevga >'" + (root / "out").string() + "' 2>'" +
           (root / "err").string() + "' </dev/null";
}

// gorf-dm on the firmware until its run ends (at most a minute).
guest_run run_firmware(const char *name)
{
    guest_run r;
    test_support::scratch_dir scratch("hostile-guest");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    int status = system(firmware_command(root, name, "timeout -s KILL 60 ").c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    return r;
}

// The child's wait status once it ends, or -1 when it is still running
// after `seconds` (it is then killed).
int status_within(pid_t child, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(10000);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// gorf-dm on a firmware that never ends its run: once the firmware has
// written `line`, the process runs on for a few seconds and then ends with
// the console event's status on SIGTERM.
guest_run run_until_sigterm(const char *name, const std::string &line)
{
    guest_run r;
    test_support::scratch_dir scratch("hostile-guest");
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    pid_t child = test_support::start_in_own_group(firmware_command(root, name, "exec "));
    if (child < 0)
        return r;
    bool wrote = false;
    for (int i = 0; i < 600 && !wrote; ++i) {
        wrote = read_file(root / "err").find(line) != std::string::npos;
        usleep(100000);
    }
    int status = -1;
    if (!wrote) {
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
    } else {
        sleep(3);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGTERM);
            status = status_within(child, 30);
        }
    }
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

// Events the core delivers for the guest reach it as the processor would
// have raised them: an entry refuses an error code wider than 15 bits or one
// for a vector that pushes none, and an x87 exception of an instruction the
// core runs for the guest must not fault on the host; none of these stops
// the core.
TEST_F(HostileGuest, DeliveredEventsAreOnesAnEntryTakes)
{
    guest_run r = run_firmware("event_guest");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"#GP error code 00000010\n", "#TS error code 00000010\n",
                             "#DB after the task switch 00000000\n",
                             "#MF x87 status 00000081\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.debug.find("BUG"), std::string::npos) << r.debug;
}

// INT n whose frame goes to MMIO stays a software interrupt: the guest is
// left retrying it, while the core and gorf-dm run on and end on SIGTERM.
TEST_F(HostileGuest, SoftwareInterruptOntoAnMmioStack)
{
    guest_run r = run_until_sigterm("mmio_stack_int_guest", "INT n with its stack in MMIO\n");
    EXPECT_EQ(r.status, 58) << r.err;
    EXPECT_EQ(r.debug.find("BUG"), std::string::npos) << r.debug;
}

// The request page lies in the guest's physical map. A string read over
// the slot being served rewrites it: the device model serves its own copy,
// finds the slot no longer in service and ends the domain with one line. A
// state no side writes ends the domain at the guest's next access.
TEST_F(HostileGuest, RequestPageWrittenByTheGuest)
{
    guest_run r = run_firmware("ioreq_guest");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nBadness in I/O request ... not in service?!: f, ptr: 1, port: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("bad size"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ioreq guest: still running"), std::string::npos) << r.err;

    // The core ends this one: the run ends without a power-off.
    r = run_firmware("ioreq_state_guest");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.debug.find("WARNING: io already pending (4)?\ndomain_crash called from"),
              std::string::npos)
        << r.debug;
    EXPECT_EQ(r.debug.find("Triple fault"), std::string::npos) << r.debug;
}

// An instruction that reads MMIO more often than one answer serves runs
// again until every read is answered: POPA's eight reads upwards, ENTER's
// nesting copies downwards.
TEST_F(HostileGuest, StackInstructionsOnMmioComplete)
{
    guest_run r = run_firmware("mmio_stack_guest");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("POPA from MMIO: EAX 00000087\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ENTER 5 from MMIO: item 0000003c\n"), std::string::npos) << r.err;
}

// Ten thousand accesses the core reports, in a few seconds: the messages
// a guest causes are limited (ten in each five seconds), not one each.
TEST_F(HostileGuest, GuestCausedMessagesAreLimited)
{
    guest_run r = run_firmware("log_flood_guest");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("log flood: done\n"), std::string::npos) << r.err;
    size_t messages = 0;
    for (size_t at = r.debug.find("<G>"); at != std::string::npos; at = r.debug.find("<G>", at + 1))
        ++messages;
    EXPECT_GE(messages, 1u);
    EXPECT_LE(messages, 40u) << r.debug.substr(0, 4000);
}

}  // namespace
