// gorf-dm as a user starts it: its command line, its refusals and
// failures with their messages and statuses, and the default command line
// running the bundled firmware under the real driver and core.
#include "tests/support/monitor_client.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::connect_to_monitor;
using test_support::read_file;
using test_support::start_in_own_group;
using test_support::until_prompt;

struct run_result {
    int status = -1;
    std::string out, err, debug;
    std::vector<std::string> outputs;  // the files asked for, in order
};

// ports_firmware and loop_firmware stand in for the bundled firmware under
// its name.
enum files {
    none = 0, driver = 1, image = 2, firmware = 4, all = 7, ports_firmware = 8,
    loop_firmware = 16,
};

// The shell command that runs gorf-dm in the scratch folder with the files
// asked for, its output and error streams kept in "out" and "err". The
// launcher comes before gorf-dm ("exec " makes the shell's process gorf-dm).
std::string gorf_dm_command(const fs::path &root, const std::string &args, int with,
                            const char *launcher = "timeout 120 ")
{
    if (with & driver)
        fs::create_symlink(BUILD_DIR "/zalt.sys", root / "zalt.sys");
    if (with & image)
        fs::create_symlink(BUILD_DIR "/zalt.elf", root / "zalt.elf");
    if (with & firmware)
        fs::create_symlink(BUILD_DIR "/guestfw", root / "guestfw");
    else if (with & ports_firmware)
        fs::create_symlink(BUILD_DIR "/serialfw", root / "guestfw");
    else if (with & loop_firmware)
        fs::create_symlink(BUILD_DIR "/port_loop", root / "guestfw");
    return "cd '" + root.string() + "' && " + launcher + "env ZALT_CPUS=2 ZALT_STATE_DIR='" +
           (root / "state").string() + "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
           "' '" GORF_DM_PATH "' " + args + " >'" + (root / "out").string() + "' 2>'" +
           (root / "err").string() + "' </dev/null";
}

// `outputs` names files the run leaves in its folder, read back after it.
run_result run_gorf_dm(const std::string &args, int with = all,
                       const std::vector<std::string> &outputs = {})
{
    test_support::scratch_dir scratch("gorf-dm-test");
    run_result r;
    if (scratch.path().empty())
        return r;
    const fs::path &root = scratch.path();
    int status = system(gorf_dm_command(root, args, with).c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(root / "out");
    r.err = read_file(root / "err");
    r.debug = read_file(root / "debug.log");
    for (const std::string &name : outputs)
        r.outputs.push_back(read_file(root / name));
    return r;
}

TEST(GorfDm, CommandLineMessagesAndStatuses)
{
    struct {
        const char *args;
        int status;
        const char *err;  // a line of standard error ("" when none is expected)
        const char *out;  // a line of standard output
    } cases[] = {
        {"-h", 0, "", "GORF PC emulator version 0.9.1\nusage: gorf [options] [disk_image]\n"},
        {"-nosuch", 1, "gorf-dm: invalid option -- '-nosuch'\n", ""},
        {"--m", 1, "gorf-dm: option '--m' requires an argument\n", ""},
        {"-m 8", 255, "Machine `vyrfv' requires 8716288 bytes of memory\n", ""},
        {"-m 1k", 1, "gorf: invalid ram size: 1k\n", ""},
        {"-m -1", 1, "gorf: invalid ram size: -1\n", ""},
        {"-boot aa", 1, "Boot device 'a' was given twice\n", ""},
        {"-boot cz", 1, "Invalid boot device 'z'\n", ""},
        {"-smp 0", 1, "Invalid number of CPUs\n", ""},
        {"-startdate 2006-06", 1, "Invalid date format. Valid format are:\n", ""},
        {"-M ?", 0, "", "Supported machines are:\nvyrfv      Vyr Fully-virtualized PC (default)\n"},
        {"-M pc", 1, "", "Supported machines are:\n"},
        {"-cpu ?", 0, "", ""},
        {"-net bogus", 1, "Unknown network device: bogus\n", ""},
        {"-hda disk.img", 1, "gorf: could not open disk image disk.img\n", ""},
        {"disk.img", 1, "gorf: could not open disk image disk.img\n", ""},
        {"-drive if=scsi,unit=7", 1, "gorf: 'if=scsi,unit=7' unit 7 too big (max is 6)\n", ""},
        {"-drive foo=1", 1, "gorf: unknown parameter 'foo' in 'foo=1'\n", ""},
        {"-hdachs 1,2", 1, "gorf: invalid physical CHS format\n", ""},
        {"-drive format=?", 1, "gorf: Supported formats: qcow2 qcow host_device raw\n", ""},
        {"-net nic,model=e1000", 1, "gorf: option -net is not available: this build has no network adapters yet\n", ""},
        {"-sdl", 1, "gorf: option -sdl is not available: this build has no display front-end yet\n", ""},
        {"-soundhw all", 1, "gorf: option -soundhw is not available: this build has no audio yet\n", ""},
        {"-parallel stdio", 1, "gorf: could not open parallel device 'stdio'\n", ""},
        {"-monitor nosuch", 1, "gorf: could not open monitor device 'nosuch'\n", ""},
        {"-serial none -serial none -serial none -serial none -serial none", 1,
         "gorf: too many serial ports\n", ""},
        {"-usb", 1, "gorf: option -usb is not available: this build has no USB yet\n", ""},
    };
    std::string stubs;
    for (int i = 0; i <= 32; ++i)
        stubs += " -pciemulation net" + std::to_string(i) + ":8086:100e";
    run_result many = run_gorf_dm(stubs, none);
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.err, "Too many PCI emulations\n");
    for (const auto &c : cases) {
        run_result r = run_gorf_dm(std::string("-S ") + c.args, none);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
    }
}

class GorfDmRun : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the driver service is for administrators";
    }
};

TEST_F(GorfDmRun, MissingImageOrFirmwareEndsStartUp)
{
    run_result r = run_gorf_dm("", driver | firmware);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("/gorf-dm: zalt_load: No such file or directory\n"), std::string::npos)
        << r.err;
    r = run_gorf_dm("", driver | image);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("Open of image file failed, err 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("/gorf-dm: hv_hvm_build failed: "), std::string::npos) << r.err;
}

// The default command line: the firmware reports on the platform device's
// log port and ends the run through the board's shutdown port.
TEST_F(GorfDmRun, DefaultCommandLineRunsTheFirmware)
{
    run_result r = run_gorf_dm("");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("hv_hvm_build -1 1 8 guestfw\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Register vyr platform.\nDone register platform.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("XXX Should issue domain 1 poweroff\n"), std::string::npos) << r.err;
    if (r.debug.find("not in this image yet") != std::string::npos ||
        r.err.find("platform/cpu: no guest execution") != std::string::npos)
        GTEST_SKIP() << "the core or the host processor layer cannot run the guest yet";
    EXPECT_NE(r.err.find("guestfw: hvm_info_table and e820 map ok\n"
                         "shutdown requested in cpu_handle_ioreq\n"),
              std::string::npos)
        << r.err;
}

// -nographic puts the monitor and the first serial port on standard input
// and output, which no channel serves: start-up says so and the guest runs
// without them.
TEST_F(GorfDmRun, NographicRunsWithoutMonitorAndSerialConsole)
{
    run_result r = run_gorf_dm("-nographic");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Unable to open driver: stdio\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("gorf: could not open serial device 'mon:stdio'\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("guestfw: hvm_info_table and e820 map ok\n"), std::string::npos) << r.err;
}

// -serial and -parallel open their channels at start-up: the line the
// firmware writes to COM1 and strobes out of LPT1 is left in the files.
TEST_F(GorfDmRun, SerialAndParallelFilesGetTheFirmwareLine)
{
    run_result r = run_gorf_dm("-serial file:com1.out -parallel file:lpt1.out",
                               driver | image | ports_firmware, {"com1.out", "lpt1.out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("could not open"), std::string::npos) << r.err;
    if (r.debug.find("not in this image yet") != std::string::npos ||
        r.err.find("platform/cpu: no guest execution") != std::string::npos)
        GTEST_SKIP() << "the core or the host processor layer cannot run the guest yet";
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.outputs[0], "serialfw: hello from the first ports\r\n");
    EXPECT_EQ(r.outputs[1], "serialfw: hello from the first ports\r\n");

    // By default both ports write to text consoles, which take the line.
    r = run_gorf_dm("", driver | image | ports_firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("could not open"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("shutdown requested in cpu_handle_ioreq\n"), std::string::npos) << r.err;
}

// A serial channel that cannot be opened leaves its port out and the guest
// runs on; a parallel one ends start-up.
TEST_F(GorfDmRun, UnopenablePortChannels)
{
    run_result r = run_gorf_dm("-serial file:no/such/dir -serial file:com2.out",
                               driver | image | ports_firmware);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("gorf: could not open serial device 'file:no/such/dir'\n"),
              std::string::npos)
        << r.err;
    r = run_gorf_dm("-parallel file:no/such/dir", driver | image | ports_firmware);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("gorf: could not open parallel device 'file:no/such/dir'\n"),
              std::string::npos)
        << r.err;
}

// Start-up opens the monitor on the channel given with -monitor and names
// the VM: both answer over TCP while the machine waits stopped (-S).
TEST_F(GorfDmRun, MonitorAnswersOverTcp)
{
    test_support::scratch_dir scratch("gorf-dm-monitor");
    ASSERT_FALSE(scratch.path().empty());
    int port = 20000 + int(getpid() % 20000);
    std::string command = gorf_dm_command(
        scratch.path(),
        "-S -name testvm -monitor tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait", all);
    pid_t child = start_in_own_group(command);
    ASSERT_GE(child, 0);
    int fd = connect_to_monitor(port, child);
    if (fd >= 0) {
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        EXPECT_NE(until_prompt(fd).find("GORF 0.9.1 monitor - type 'help' for more information\r\n"),
                  std::string::npos);
        send(fd, "info version\r", 13, 0);
        EXPECT_NE(until_prompt(fd).find("\r\n0.9.1\r\n(gorf) "), std::string::npos);
        send(fd, "info name\r", 10, 0);
        EXPECT_NE(until_prompt(fd).find("\r\ntestvm\r\n(gorf) "), std::string::npos);
        close(fd);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_GE(fd, 0) << read_file(scratch.path() / "err");
}

// The monitor's quit while the runner is still inside its first run call
// (the driver holds it there for a while after start-up): the hypervisor is
// shut down and the process ends with status 0, not a signal.
TEST_F(GorfDmRun, QuitOverTcpMonitorEndsWithStatus0)
{
    test_support::scratch_dir scratch("gorf-dm-quit");
    ASSERT_FALSE(scratch.path().empty());
    int port = 20000 + int((getpid() + 7919) % 20000);
    std::string command = gorf_dm_command(
        scratch.path(), "-S -monitor tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait",
        all);
    pid_t child = start_in_own_group(command);
    ASSERT_GE(child, 0);
    int fd = connect_to_monitor(port, child);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        send(fd, "quit\r", 5, MSG_NOSIGNAL);
        close(fd);
    }
    int status = test_support::status_within(child, 60);
    std::string err = read_file(scratch.path() / "err");
    EXPECT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("XXX Should issue domain 1 poweroff\n"), std::string::npos) << err;
}

// Waits up to 60 s for the text in the file while the child runs.
bool child_wrote(pid_t child, const fs::path &file, const std::string &text)
{
    for (int i = 0; i < 600; ++i) {
        if (read_file(file).find(text) != std::string::npos)
            return true;
        if (test_support::has_ended(child))
            return false;
        usleep(100000);
    }
    return false;
}

// A console event (SIGTERM or SIGINT here) ends gorf-dm with status
// 0xC000013A (58 on Linux) through its exit handlers, which stop the driver
// and free guest RAM. While the guest runs, the device model is nearly
// always reading guest RAM for the firmware's string writes; the events
// come at different moments of that and must never end it with a fault.
// During a start-up step that blocks (a monitor waiting for its client),
// the event ends the process at once.
TEST_F(GorfDmRun, ConsoleEventsEndTheProcessWithTheirStatus)
{
    for (int round = 0; round < 6; ++round) {
        test_support::scratch_dir scratch("gorf-dm-console");
        ASSERT_FALSE(scratch.path().empty());
        pid_t child = start_in_own_group(
            gorf_dm_command(scratch.path(), "", driver | image | loop_firmware, "exec "));
        ASSERT_GE(child, 0);
        fs::path err = scratch.path() / "err";
        ASSERT_TRUE(child_wrote(child, err, "port loop running\n")) << read_file(err);
        usleep(useconds_t(round * 7000));
        kill(child, round % 2 ? SIGINT : SIGTERM);
        int status = test_support::status_within(child, 60);
        EXPECT_TRUE(WIFEXITED(status)) << "round " << round << ": status " << status << "\n"
                                       << read_file(err);
        EXPECT_EQ(WEXITSTATUS(status), 58) << "round " << round << "\n" << read_file(err);
    }

    test_support::scratch_dir scratch("gorf-dm-console");
    ASSERT_FALSE(scratch.path().empty());
    int port = 20000 + int((getpid() + 3571) % 20000);
    pid_t child = start_in_own_group(gorf_dm_command(
        scratch.path(), "-monitor tcp:127.0.0.1:" + std::to_string(port) + ",server", all,
        "exec "));
    ASSERT_GE(child, 0);
    ASSERT_TRUE(child_wrote(child, scratch.path() / "out", "GORF waiting for connection on:"));
    kill(child, SIGTERM);
    int status = test_support::status_within(child, 60);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 58);
}

// What the system needs of its host. Where a host lacks what the system
// cannot do without (a container's filter or a kernel built without a call),
// the run ends at start with one line naming it; one host processor for two
// virtual ones changes nothing.
TEST_F(GorfDmRun, HostsThatLackWhatTheSystemNeeds)
{
    struct {
        const char *limit;
        int status;
        const char *err;
    } cases[] = {
        {"no-modify_ldt", 1,
         "zalt: the host does not let this process set up its LDT (modify_ldt: Operation not "
         "permitted); the hypervisor cannot start\n"},
        {"no-personality", 1,
         "zalt: the host refuses the 3 GB address-space personality; the hypervisor cannot "
         "start\n"},
        {"no-memfd_create", 1,
         "zalt: the host gives this process no memory file for machine memory (memfd_create: "
         "Operation not permitted); the hypervisor cannot start\n"},
        {"one-cpu", 0, "XXX Should issue domain 1 poweroff\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        test_support::scratch_dir scratch("gorf-dm-host");
        ASSERT_FALSE(scratch.path().empty());
        std::string launcher = std::string("timeout 120 '" HOST_LIMITS_PATH "' ") + c.limit + " ";
        int status = system(gorf_dm_command(scratch.path(), "", all, launcher.c_str()).c_str());
        std::string err = read_file(scratch.path() / "err");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

// -std-vga puts the standard VGA on the PCI bus; the guest runs beside it.
TEST_F(GorfDmRun, StandardVgaJoinsTheBoard)
{
    run_result r = run_gorf_dm("-std-vga");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("is not available"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("XXX Should issue domain 1 poweroff\n"), std::string::npos) << r.err;
}

// The other graphics choices join the board too (the VMware entry creates no
// adapter); the Cirrus adapter, the default, refuses too little video memory.
TEST_F(GorfDmRun, GraphicsChoicesAndTheCirrusVideoMemory)
{
    for (const char *option : {"", "-cirrusvga", "-vmwarevga"}) {
        run_result r = run_gorf_dm(option);
        ASSERT_EQ(r.status, 0) << option << r.out << r.err;
        EXPECT_NE(r.err.find("XXX Should issue domain 1 poweroff\n"), std::string::npos) << r.err;
    }
    run_result small = run_gorf_dm("-videoram 2");
    EXPECT_EQ(small.status, 1) << small.err;
    EXPECT_NE(small.err.find("cirrus vga: 2048 KB of video memory is below the adapter's 4096 KB\n"),
              std::string::npos)
        << small.err;
}

}  // namespace
