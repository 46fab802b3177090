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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// ports_firmware, loop_firmware, clock_firmware and restart_firmware stand in for the bundled
// firmware under its name.
enum files {
    none = 0, driver = 1, image = 2, firmware = 4, all = 7, ports_firmware = 8,
    loop_firmware = 16, clock_firmware = 32, restart_firmware = 64, triple_fault_firmware = 128,
};

// The shell command that runs gorf-dm in the scratch folder with the files
// asked for, its output and error streams kept in "out" and "err". The
// launcher comes before gorf-dm ("exec " makes the shell's process gorf-dm).
std::string gorf_dm_command(const fs::path &root, const std::string &args, int with,
                            const char *launcher = "timeout 120 ",
                            const std::string &input = "/dev/null")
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
    else if (with & clock_firmware)
        fs::create_symlink(BUILD_DIR "/clock_check", root / "guestfw");
    else if (with & restart_firmware)
        fs::create_symlink(BUILD_DIR "/restartfw", root / "guestfw");
    else if (with & triple_fault_firmware)
        fs::create_symlink(BUILD_DIR "/triplefaultfw", root / "guestfw");
    // No display: the window's tests start one of their own.
    return "cd '" + root.string() + "' && " + launcher +
           "env -u DISPLAY -u SDL_VIDEODRIVER ZALT_CPUS=2 ZALT_STATE_DIR='" +
           (root / "state").string() + "' ZALT_DEBUG_LOG='" + (root / "debug.log").string() +
           "' '" GORF_DM_PATH "' " + args + " >'" + (root / "out").string() + "' 2>'" +
           (root / "err").string() + "' <'" + input + "'";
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
        {"-m 8", 1, "Machine `vyrfv' requires 8716288 bytes of memory\n", ""},
        {"-m 1", 1, "Machine `vyrfv' requires 8716288 bytes of memory\n", ""},
        {"-m 3000", 1, "gorf: invalid ram size: 3000 (at most 2560 MB)\n", ""},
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
        {"-hda disk.img", 1, "gorf: could not open disk image disk.img: No such file or directory\n", ""},
        {"disk.img", 1, "gorf: could not open disk image disk.img: No such file or directory\n", ""},
        {"-hda /tmp", 1, "gorf: could not open disk image /tmp: Is a directory\n", ""},
        {"-hdb fat:no/such/dir", 1, "Could not read directory no/such/dir\n", ""},
        {"-drive if=scsi,unit=7", 1, "gorf: 'if=scsi,unit=7' unit 7 too big (max is 6)\n", ""},
        {"-drive file=X,index=1,bus=0", 1,
         "gorf: 'file=X,index=1,bus=0' index cannot be used with bus and unit\n", ""},
        {"-drive file=X,index=1,unit=0", 1,
         "gorf: 'file=X,index=1,unit=0' index cannot be used with bus and unit\n", ""},
        {"-drive foo=1", 1, "gorf: unknown parameter 'foo' in 'foo=1'\n", ""},
        {"-hdachs 1,2", 1, "gorf: invalid physical CHS format\n", ""},
        {"-drive format=?", 1, "gorf: Supported formats: parallels qcow2 vvfat vpc bochs dmg cloop vmdk qcow host_device raw\n", ""},
        {"-net socket,mcast=192.168.0.1:1234", 1, "Could not initialize device 'socket'\n", ""},
        {"-net nic,macaddr=52:54:00:12:34", 1, "invalid syntax for ethernet address\n", ""},
        {"-net tap", 1, "tap: no interface name\n", ""},
        {"-net tap,ifname=nosuch0", 1, "Could not initialize device 'tap'\n", "tap: Could not open 'nosuch0'\n"},
        {"-sdl", 1, "Could not initialize SDL - exiting\n", ""},
        {"-sdl -k nosuch", 1, "Could not read keymap file: 'nosuch'\n", ""},
        {"-geometry 640", 1, "gorf: invalid display geometry\n", ""},
        {"-geometry 0x400", 1, "gorf: invalid display geometry\n", ""},
        {"-geometry 640x400x", 1, "gorf: invalid display geometry\n", ""},
        {"-vnclisten 1.2.3.4.5", 1, "gorf: invalid VNC listen address\n", ""},
        {"-vnc :1", 1, "Could not read keymap file: 'en-us'\n", ""},
        {"-soundhw sb,nosuch", 1, "Unknown sound card name `nosuch'\n",
         "Valid sound card names (comma separated):\nsb16        Creative Sound Blaster 16\n"},
        {"-soundhw ?", 0, "", "es1370      ENSONIQ AudioPCI ES1370\n\n-soundhw all will enable all of the above\n"},
        {"-audio-help", 0, "", "Audio options:\n  GORF_AUDIO_DAC_FIXED_SETTINGS: boolean, default = 1\n"},
        {"-parallel nosuch", 1, "gorf: could not open parallel device 'nosuch'\n", ""},
        {"-monitor nosuch", 1, "gorf: could not open monitor device 'nosuch'\n", ""},
        {"-serial none -serial none -serial none -serial none -serial none", 1,
         "gorf: too many serial ports\n", ""},
        {"-usbdevice mouse -usbdevice mouse -usbdevice mouse -usbdevice mouse -usbdevice mouse "
         "-usbdevice mouse -usbdevice mouse -usbdevice mouse -usbdevice mouse",
         1, "Too many USB devices\n", ""},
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
    // Without -m, and with -m 0, the guest has the usage text's 128 MB.
    run_result zero = run_gorf_dm("-m 0");
    EXPECT_EQ(zero.status, 0) << zero.out << zero.err;
    EXPECT_NE(zero.out.find("hv_hvm_build -1 1 128 guestfw\n"), std::string::npos) << zero.out;
    run_result r = run_gorf_dm("");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("hv_hvm_build -1 1 128 guestfw\n"), std::string::npos) << r.out;
    // A clean run reports no failed request, and powers off once.
    EXPECT_EQ(r.err.find("ioctl("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DeviceIoControl"), std::string::npos) << r.err;
    size_t poweroff = r.err.find("XXX Should issue domain 1 poweroff\n");
    EXPECT_EQ(r.err.find("XXX Should issue domain 1 poweroff\n", poweroff + 1), std::string::npos)
        << r.err;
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

// -nographic puts the first serial port and the monitor on standard input
// and output, multiplexed: the guest's serial line comes out there, and
// after the escape keys Ctrl-A c the same input reaches the monitor.
TEST_F(GorfDmRun, NographicSharesStandardInputBetweenSerialAndMonitor)
{
    test_support::scratch_dir scratch("gorf-dm-nographic");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path &root = scratch.path();
    {
        std::ofstream input(root / "in", std::ios::binary);
        input << "\x01" "cinfo version\rc\r";
    }
    std::string command = gorf_dm_command(root, "-S -nographic", driver | image | ports_firmware,
                                          "timeout 120 ", (root / "in").string());
    int status = system(command.c_str());
    std::string out = read_file(root / "out"), err = read_file(root / "err");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out << err;
    EXPECT_EQ(err.find("could not open"), std::string::npos) << err;
    EXPECT_NE(out.find("\r\n0.9.1\r\n(gorf) "), std::string::npos) << out;
    EXPECT_NE(out.find("serialfw: hello from the first ports\r\n"), std::string::npos) << out;

    // Ctrl-A x ends the run from the console.
    {
        std::ofstream input(root / "in", std::ios::binary | std::ios::trunc);
        input << "\x01" "x";
    }
    status = system(command.c_str());
    out = read_file(root / "out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
    EXPECT_NE(out.find("GORF: Terminated\n\r"), std::string::npos) << out;
}

// A reset through the keyboard controller, and a triple fault, restart the
// machine from its firmware, the processor in its power-on state and guest
// RAM kept; with -no-reboot they end the run instead. A run that ends because
// the processor halted with interrupts off, not by a power-off, fails and
// says why. A suspend to RAM resets the devices and marks the domain in the
// hypervisor, which accepts the mark.
TEST_F(GorfDmRun, ResetRestartsFromTheFirmware)
{
    const char line1[] = "restartfw: start 1, ok\n";
    const char line2[] = "restartfw: start 2, ok\n";
    const char line3[] = "restartfw: start 3, ok\n";
    struct {
        int firmware;
        int no_reboot_status;
        const char *no_reboot_line;
    } cases[] = {
        {restart_firmware, 0, ""},
        {triple_fault_firmware, 1,
         "gorf: the guest's run ended without a power-off: its processor shut down (a triple "
         "fault)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.firmware);
        run_result r = run_gorf_dm("", driver | image | c.firmware);
        EXPECT_EQ(r.status, 1) << r.err;
        size_t at1 = r.err.find(line1), at2 = r.err.find(line2), at3 = r.err.find(line3);
        EXPECT_NE(at1, std::string::npos) << r.err;
        EXPECT_NE(at2, std::string::npos) << r.err;
        EXPECT_NE(at3, std::string::npos) << r.err;
        EXPECT_TRUE(at1 < at2 && at2 < at3) << r.err;
        EXPECT_NE(r.err.find("restartfw: resumed\n", at3), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ioctl(ZALTHVMOP,0)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("gorf: the guest's run ended without a power-off: every processor "
                             "halted with interrupts off\n"),
                  std::string::npos)
            << r.err;

        r = run_gorf_dm("-no-reboot", driver | image | c.firmware);
        EXPECT_EQ(r.status, c.no_reboot_status) << r.err;
        EXPECT_NE(r.err.find(line1), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("restartfw: start 2"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.no_reboot_line), std::string::npos) << r.err;
    }
}

// The driver service keeps the driver file of the folder that installed
// it; each run loads the one beside it instead, so a run from another folder
// works after the first folder has gone, and a run with none is refused.
TEST_F(GorfDmRun, EachRunLoadsTheDriverBesideIt)
{
    test_support::scratch_dir scratch("gorf-dm-folders");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path &top = scratch.path();
    fs::create_directory(top / "state");
    auto run_in = [&](const char *name, int with) {
        fs::path root = top / name;
        fs::create_directory(root);
        fs::create_directory_symlink(top / "state", root / "state");
        // No network: a board without -net warns that its adapter's hub
        // leads nowhere, which is not what this test reads.
        int status = system(gorf_dm_command(root, "-net none", with).c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                              read_file(root / "err"));
    };
    auto first = run_in("first", all);
    ASSERT_EQ(first.first, 0) << first.second;
    fs::remove_all(top / "first");
    auto second = run_in("second", all);
    EXPECT_EQ(second.first, 0) << second.second;
    EXPECT_NE(second.second.find("XXX Should issue domain 1 poweroff\n"), std::string::npos)
        << second.second;
    auto none = run_in("none", image | firmware);
    EXPECT_EQ(none.first, 1) << none.second;
    // One line, which says why.
    EXPECT_EQ(std::count(none.second.begin(), none.second.end(), '\n'), 1) << none.second;
    EXPECT_NE(none.second.find("the driver zalt.sys beside this run: No such file or directory\n"),
              std::string::npos)
        << none.second;
    EXPECT_EQ(none.second.find("ControlService"), std::string::npos) << none.second;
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
// the VM: both answer over TCP while the machine waits stopped (-S), the
// guest's registers are those of its processor's power-on, and its code
// can be listed.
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
        // Without -net the board has one adapter, the default model on hub 0.
        send(fd, "info network\r", 13, 0);
        EXPECT_NE(until_prompt(fd).find(
                      "\r\nVLAN 0 devices:\r\n  ne2000 pci macaddr=52:54:00:12:34:56\r\n(gorf) "),
                  std::string::npos);
        // The guest's processor is made by the first run call, which the
        // driver holds for a while after start-up.
        std::string regs;
        for (int i = 0; i < 100; ++i) {
            send(fd, "info registers\r", 15, 0);
            regs = until_prompt(fd);
            if (regs.find("not made yet") == std::string::npos)
                break;
            usleep(100000);
        }
        EXPECT_NE(regs.find("EAX=00000001 EBX=00000000"), std::string::npos) << regs;
        EXPECT_NE(regs.find("EIP=00000000 EFL=00000002\r\nCR0=00000011"), std::string::npos)
            << regs;
        send(fd, "p/x $eax + $eip\r", 16, 0);
        EXPECT_NE(until_prompt(fd).find("\r\n0x1\r\n(gorf) "), std::string::npos);
        // The firmware's first instructions, as 32-bit code (CR0.PE).
        send(fd, "x /3i 0x100000\r", 15, 0);
        std::string listing = until_prompt(fd);
        EXPECT_NE(listing.find("0000000000100000:  cli\r\n"
                               "0000000000100001:  mov esp, 0x"),
                  std::string::npos)
            << listing;
        EXPECT_NE(listing.find("0000000000100006:  call 0x"), std::string::npos) << listing;
        close(fd);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_GE(fd, 0) << read_file(scratch.path() / "err");
}

// A "pipe:" monitor serves one client at a time: after the first has gone,
// the next is greeted and answered.
TEST_F(GorfDmRun, PipeMonitorServesTheNextClient)
{
    test_support::scratch_dir scratch("gorf-dm-pipe");
    ASSERT_FALSE(scratch.path().empty());
    std::string socket = (scratch.path() / "monitor").string();
    pid_t child = start_in_own_group(
        gorf_dm_command(scratch.path(), "-S -name piped -monitor pipe:" + socket, all));
    ASSERT_GE(child, 0);
    for (int client = 0; client < 2; ++client) {
        int fd = connect_to_monitor(socket);
        EXPECT_GE(fd, 0) << client;
        if (fd < 0)
            break;
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        EXPECT_NE(until_prompt(fd).find("GORF 0.9.1 monitor - type 'help' for more information\r\n"),
                  std::string::npos)
            << client;
        send(fd, "info name\r", 10, 0);
        EXPECT_NE(until_prompt(fd).find("\r\npiped\r\n(gorf) "), std::string::npos) << client;
        close(fd);
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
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

// A run under the monitor on a loopback port: the child in its own group,
// the monitor connected and its banner read.
struct monitored_run {
    test_support::scratch_dir scratch{"gorf-dm-monitored"};
    pid_t child = -1;
    int fd = -1;

    monitored_run(const std::string &args, int with, int port_offset)
    {
        if (scratch.path().empty())
            return;
        int port = 20000 + int((getpid() + port_offset) % 20000);
        child = start_in_own_group(gorf_dm_command(
            scratch.path(),
            args + " -monitor tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait", with));
        fd = child < 0 ? -1 : connect_to_monitor(port);
        if (fd < 0)
            return;
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        until_prompt(fd);
    }
    ~monitored_run()
    {
        if (fd >= 0)
            close(fd);
        if (child > 0) {
            kill(-child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    std::string command(const std::string &line)
    {
        std::string sent = line + "\r";
        send(fd, sent.c_str(), sent.size(), 0);
        return until_prompt(fd);
    }
    std::string err() { return read_file(scratch.path() / "err"); }
};

// The guest's request count as "info ioreq" reports it on the log stream
// (the last report); -1 when there is none.
long long requests_served(monitored_run &run)
{
    run.command("info ioreq");
    usleep(100000);
    std::string err = run.err();
    size_t at = err.rfind("IO totally occurred on this vcpu: ");
    return at == std::string::npos ? -1 : std::stoll(err.substr(at + 34), nullptr, 16);
}

// -S holds the guest before its first instruction until "cont"; "stop"
// holds it again at its next request to the device model.
TEST_F(GorfDmRun, StopAndContHoldAndReleaseTheGuest)
{
    {
        monitored_run run("-S", all, 4111);
        ASSERT_GE(run.fd, 0) << run.err();
        sleep(6);
        EXPECT_EQ(run.err().find("guestfw:"), std::string::npos) << run.err();
        run.command("cont");
        int status = -1;
        for (int i = 0; i < 600 && waitpid(run.child, &status, WNOHANG) != run.child; ++i)
            usleep(100000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run.err();
        run.child = -1;
        EXPECT_NE(run.err().find("guestfw: hvm_info_table and e820 map ok\n"), std::string::npos)
            << run.err();
    }
    monitored_run run("", driver | image | loop_firmware, 5227);
    ASSERT_GE(run.fd, 0) << run.err();
    for (int i = 0; i < 300 && run.err().find("port loop running") == std::string::npos; ++i)
        usleep(100000);
    run.command("stop");
    usleep(300000);
    long long stopped = requests_served(run);
    sleep(1);
    EXPECT_EQ(requests_served(run), stopped) << run.err();
    run.command("c");
    sleep(1);
    EXPECT_GT(requests_served(run), stopped) << run.err();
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

// Two runs writing one image would each keep their own idea of it: while one
// has it open for writing, another run naming it stops at its open, for
// every drive option; reading it beside the writer stays allowed.
TEST_F(GorfDmRun, ASecondWriterOfAnImageIsRefused)
{
    test_support::scratch_dir first("gorf-dm-writer");
    ASSERT_FALSE(first.path().empty());
    std::string disk = (first.path() / "disk.img").string();
    std::ofstream(disk, std::ios::binary) << std::string(1 << 20, '\0');
    pid_t child = start_in_own_group(
        gorf_dm_command(first.path(), "-hda " + disk, driver | image | loop_firmware, "exec "));
    ASSERT_GE(child, 0);
    fs::path err = first.path() / "err";
    ASSERT_TRUE(child_wrote(child, err, "port loop running\n")) << read_file(err);

    for (std::string option : {"-hda ", "-hdb ", "-drive file="}) {
        run_result r = run_gorf_dm(option + disk, driver | image | loop_firmware);
        EXPECT_EQ(r.status, 1) << option << r.err;
        EXPECT_NE(r.err.find("gorf: " + disk + " is in use by another writer\n"), std::string::npos)
            << option << r.err;
    }
    // A disc is only read, and so is the image under a temporary overlay
    // that another run writes.
    for (std::string option : {"-cdrom ", "-snapshot -hda "}) {
        test_support::scratch_dir reader("gorf-dm-reader");
        ASSERT_FALSE(reader.path().empty());
        pid_t second = start_in_own_group(
            gorf_dm_command(reader.path(), option + disk, driver | image | loop_firmware, "exec "));
        ASSERT_GE(second, 0);
        fs::path second_err = reader.path() / "err";
        EXPECT_TRUE(child_wrote(second, second_err, "port loop running\n"))
            << option << read_file(second_err);
        kill(second, SIGTERM);
        EXPECT_EQ(WEXITSTATUS(test_support::status_within(second, 60)), 58) << read_file(second_err);
    }
    kill(child, SIGTERM);
    EXPECT_EQ(WEXITSTATUS(test_support::status_within(child, 60)), 58) << read_file(err);
}

// The counts after a name on one of the clock firmware's lines.
std::vector<double> clock_counts(const std::string &log, const std::string &name)
{
    std::vector<double> counts;
    size_t at = log.find("\n" + name + " ");
    if (at == std::string::npos)
        return counts;
    size_t first = at + name.size() + 2;
    std::istringstream line(log.substr(first, log.find('\n', first) - first));
    std::string hex;
    while (line >> hex)
        counts.push_back(double(std::stoul(hex, nullptr, 16)));
    return counts;
}

// Every clock the guest reads counts on one guest clock: the PIT's channel 2,
// the TSC (as fast while the device model serves the guest as while it does
// not, at the rate the core measured), and the local APIC timer (100 MHz)
// against the PM timer (3.579545 MHz).
TEST_F(GorfDmRun, TheGuestsClocksAgree)
{
    run_result r = run_gorf_dm("", driver | image | clock_firmware);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = "\n" + r.err;
    constexpr double PM_HZ = 3579545;

    std::vector<double> pit = clock_counts(log, "pit");
    ASSERT_EQ(pit.size(), 1u) << r.err;
    double pit_pm = 23865 * PM_HZ / 1193182;  // the count's time in PM ticks
    EXPECT_GE(pit[0], pit_pm * 0.999) << r.err;
    EXPECT_LE(pit[0], pit_pm * 1.25) << r.err;  // polled late on a loaded host at most

    size_t at = r.debug.find("Detected ");
    ASSERT_NE(at, std::string::npos) << r.debug;
    double core_mhz = std::stod(r.debug.substr(at + 9));
    std::vector<double> served = clock_counts(log, "tsc");
    std::vector<double> alone = clock_counts(log.substr(log.find("\ntsc ") + 1), "tsc");
    ASSERT_EQ(served.size(), 2u) << r.err;
    ASSERT_EQ(alone.size(), 2u) << r.err;
    double served_mhz = served[0] / served[1] * PM_HZ / 1e6;
    double alone_mhz = alone[0] / alone[1] * PM_HZ / 1e6;
    EXPECT_NEAR(served_mhz, core_mhz, core_mhz * 0.0005) << r.err;
    EXPECT_NEAR(alone_mhz, core_mhz, core_mhz * 0.0005) << r.err;

    std::vector<double> lapic = clock_counts(log, "lapic");
    ASSERT_EQ(lapic.size(), 2u) << r.err;
    EXPECT_NEAR(lapic[0] / lapic[1] * PM_HZ, 100e6, 100e6 * 0.0005) << r.err;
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
