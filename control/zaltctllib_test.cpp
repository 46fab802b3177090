// The control library against a scripted driver: the service steps with the
// in-process service manager, and each request wrapper's record, result and
// messages.
#include "control/zaltctllib.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel_services.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One request as the driver received it. The pointers are the caller's addresses, kept for
// comparing only: a wrapper's own record or image buffer is gone once the wrapper returns, so
// later checks of the contents use the copy in input.
struct request {
    ULONG code;
    void *in;
    ULONG in_length;
    void *out;
    ULONG out_length;
    std::string input;  // the input bytes as the driver saw them
};

// Shared by the driver hook and the test bodies, because the hook has a fixed C signature with no
// room for a context. It outlives a test, so SetUp clears it and open_device clears it again.
std::vector<request> requests;
// The driver's answer: completed or declined, with the byte count.
std::function<BOOLEAN(const request &, IO_STATUS_BLOCK *)> answer;
// What the driver's entry reports when the service starts; a failing status here makes the start
// itself fail.
NTSTATUS entry_status = STATUS_SUCCESS;

// Completes a request with the driver's own result. The result travels as the byte count, which
// zalt_ioctl casts to int: (uintptr_t)-22 arrives as the count 0xFFFFFFEA and is returned as -22.
BOOLEAN perform(IO_STATUS_BLOCK *status, uintptr_t result)
{
    status->Status = STATUS_SUCCESS;
    status->Information = result;
    return TRUE;
}

// Declines a request, so that DeviceIoControl fails and zalt_ioctl returns -1. The 22 stored here
// does not reach the caller: the tests see a count of 0 and therefore errno 0.
BOOLEAN refuse(IO_STATUS_BLOCK *status)
{
    status->Status = STATUS_UNSUCCESSFUL;
    status->Information = 22;
    return FALSE;
}

}  // namespace

// Records the request first and answers it second, so refused requests are counted too and the
// input copy is taken before an answer can write through the record's addresses. With no answer
// set, the request completes with result 0.
extern "C" BOOLEAN test_driver_request(ULONG code, void *in, ULONG in_length, void *out,
                                       ULONG out_length, IO_STATUS_BLOCK *status)
{
    request r{code, in, in_length, out, out_length, {}};
    // A zero length with an address is valid, as for an empty key string, and leaves input empty.
    if (in != nullptr)
        r.input.assign(static_cast<const char *>(in), in_length);
    requests.push_back(r);
    return answer ? answer(r, status) : perform(status, 0);
}

extern "C" NTSTATUS test_driver_entry_status(void)
{
    return entry_status;
}

namespace {

// Gives each test its own directory tree, service database and driver state. Directory a holds the
// driver binary and b does not; the library registers the binary by the current directory, so a
// test picks a good or a bad install by changing directory. A test that closes handle_ itself must
// set it back to INVALID_HANDLE_VALUE, or TearDown closes it a second time.
class ControlLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping leaves root_ empty, which is how TearDown knows that nothing was set up.
        if (geteuid() != 0)
            GTEST_SKIP() << "the service manager admits administrators only";
        char pattern[] = "/tmp/zaltctllib-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "a");
        fs::create_directories(root_ / "b");
        fs::create_symlink(TEST_DRIVER_PATH, root_ / "a" / "zalt.sys");
        // Keeps the service records inside the temporary tree, so tests neither see each other's
        // services nor leave any behind.
        setenv("ZALT_STATE_DIR", (root_ / "state").c_str(), 1);
        setenv("ZALT_DEBUG_LOG", (root_ / "debug.log").c_str(), 1);
        // Saved before the move into a, because TearDown must leave the tree before it can remove
        // it.
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "a");
        zalt_set_progname("tool");
        // These globals keep the values of the test before, including an answer whose captured
        // locals no longer exist.
        requests.clear();
        answer = nullptr;
        entry_status = STATUS_SUCCESS;
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp; without this check it would stop a service and
        // remove a tree that this test never made.
        if (root_.empty())
            return;
        if (handle_ != INVALID_HANDLE_VALUE)
            zalt_close(handle_);
        // A test may have pointed the variable elsewhere; the stop below has to find this test's
        // service record.
        setenv("ZALT_STATE_DIR", (root_ / "state").c_str(), 1);
        // Quiet, since many tests have already stopped or deleted the service by now, and that is
        // no failure here.
        zalt_manage_driver(0, 1);  // unloads the driver if this test left it running
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }

    // Installs and starts the service from directory a, opens the device.
    void open_device()
    {
        // Relies on SetUp having made directory a the current one; the install takes zalt.sys from
        // there.
        ASSERT_EQ(zalt_manage_driver(1, 0), 0);
        handle_ = zalt_open(0, 0);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        // From here on the list holds only what the test itself sends, so tests can check exact
        // counts and index from 0.
        requests.clear();
    }

    // Reads the binary path straight from the service record instead of asking the library, so the
    // check does not depend on the code under test. The 12 characters cut off are "binary_path=".
    // A missing record yields no lines and so an empty string.
    static std::string registered_path()
    {
        std::ifstream in(fs::path(getenv("ZALT_STATE_DIR")) / "services" / "zalt");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("binary_path=", 0) == 0)
                return line.substr(12);
        return "";
    }
    // A service counts as installed as long as its record file exists, running or not.
    static bool installed()
    {
        return fs::exists(fs::path(getenv("ZALT_STATE_DIR")) / "services" / "zalt");
    }

    fs::path root_, old_cwd_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Returns the whole file as text, or an empty string when it cannot be opened.
std::string read_record(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path as the library registers it: the host directory, a backslash, then the file name, as in
// /tmp/zaltctllib-XXXXXX/a\zalt.sys.
std::string binary_in(const fs::path &dir)
{
    return dir.string() + "\\zalt.sys";
}

// Walks the normal life of the service: install and start, open, start again, stop. The whole walk
// must print nothing, and a stop must leave the record in place while the device disappears.
TEST_F(ControlLibrary, InstallStartStopKeepsTheServiceInstalled)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(1, 0), 0);
    EXPECT_EQ(registered_path(), binary_in(root_ / "a"));
    handle_ = zalt_open(0, 0);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    zalt_close(handle_);
    // Already closed; this keeps TearDown from closing it again.
    handle_ = INVALID_HANDLE_VALUE;
    // Starting a started service is not a failure.
    EXPECT_EQ(zalt_manage_driver(1, 0), 0);
    EXPECT_EQ(zalt_manage_driver(0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(installed());

    testing::internal::CaptureStderr();
    // The service is installed but stopped, and without auto-load the open does not start it, so
    // the device name is not found.
    EXPECT_EQ(zalt_open(0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: CreateFile \\\\.\\zalt: The system cannot find the file specified.\n");
}

// The second start runs from b, where a fresh install would fail. It succeeds because the path
// recorded at the first install is used, not the current directory.
TEST_F(ControlLibrary, AnInstalledServiceKeepsItsBinary)
{
    ASSERT_EQ(zalt_manage_driver(1, 0), 0);
    ASSERT_EQ(zalt_manage_driver(0, 0), 0);
    fs::current_path(root_ / "b");  // holds no zalt.sys
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(1, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(registered_path(), binary_in(root_ / "a"));
    handle_ = zalt_open(0, 0);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
}

// Three stops of a service that is not running. Quiet returns 0 and keeps the record; not quiet
// reports the error, returns -1 and deletes the record; the next one then fails a step earlier, at
// OpenService.
TEST_F(ControlLibrary, StoppingAStoppedServiceDeletesItUnlessQuiet)
{
    ASSERT_EQ(zalt_manage_driver(1, 0), 0);
    ASSERT_EQ(zalt_manage_driver(0, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(0, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(installed());

    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: ControlService: The service has not been started.\n");
    EXPECT_FALSE(installed());

    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: OpenService: The specified service does not exist as an installed service.\n");
}

// The service is registered before it is started, so a failed start has to undo the registration.
// That is checked for a missing binary and for a driver whose entry fails.
TEST_F(ControlLibrary, AFailedStartDeletesTheService)
{
    fs::current_path(root_ / "b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: StartService " + binary_in(root_ / "b") +
                  ": The system cannot find the file specified.\n");
    EXPECT_FALSE(installed());

    // The driver's entry fails: the start fails the same way.
    fs::current_path(root_ / "a");
    // The binary is present this time, so the start gets as far as the driver's entry and fails
    // there.
    entry_status = STATUS_INSUFFICIENT_RESOURCES;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_manage_driver(1, 0), -1);
    std::string text = testing::internal::GetCapturedStderr();
    // Only the beginning is compared: rfind with position 0 matches solely at the start of the
    // text. The system's wording for this error is left open.
    EXPECT_EQ(text.rfind("tool: StartService " + binary_in(root_ / "a") + ": ", 0), 0u) << text;
    EXPECT_FALSE(installed());

    // Quiet: nothing printed, the service stays.
    fs::current_path(root_ / "b");
    testing::internal::CaptureStderr();
    // The same missing binary as in the first case, but quiet turns the failed start into 0 and
    // skips the deletion.
    EXPECT_EQ(zalt_manage_driver(1, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(installed());
}

// The first open finds no device, so it installs and starts the service and then opens. The second
// finds the device and must leave the service manager alone.
TEST_F(ControlLibrary, OpenWithAutoLoadStartsTheServiceOnlyWhenNeeded)
{
    testing::internal::CaptureStderr();
    handle_ = zalt_open(0, 1);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(installed());
    zalt_close(handle_);
    handle_ = INVALID_HANDLE_VALUE;

    // With the device present no service call is made: a service manager
    // that cannot be reached would show.
    setenv("ZALT_STATE_DIR", "/proc/no-such-state", 1);
    testing::internal::CaptureStderr();
    handle_ = zalt_open(0, 1);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Auto-load checks for zalt.sys before it registers anything, unlike zalt_manage_driver, which
// registers first and then fails at StartService.
TEST_F(ControlLibrary, OpenReportsAFailedStart)
{
    fs::current_path(root_ / "b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_open(0, 1), INVALID_HANDLE_VALUE);
    std::string text = testing::internal::GetCapturedStderr();
    // No driver beside the caller: refused before anything is installed.
    EXPECT_EQ(text, "tool: the driver zalt.sys beside this run: No such file or directory\n");
    // never-install wins over auto-load
    testing::internal::CaptureStderr();
    // With never_install set, only the plain open is tried, so the message is the one for a
    // missing device.
    EXPECT_EQ(zalt_open(1, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: CreateFile \\\\.\\zalt: The system cannot find the file specified.\n");
    EXPECT_FALSE(installed());
}

// Each wrapper sends its code with exactly the buffers its function bits name.
TEST_F(ControlLibrary, WrappersSendTheirRecords)
{
    open_device();
    zalt_hypercall_desc hypercall{};
    zalt_hvmop_desc hvmop{};
    zalt_memop_desc memop{};
    zalt_domctl_desc domctl{};
    zalt_mmapbatch_desc batch{};
    zalt_munmap_desc munmap{};
    zalt_vmappings_desc vmappings{};
    // Codes and lengths are written as numbers rather than taken from the header, so a changed
    // code or record layout fails here. In 0x22202B the device type is 0x22, the function 0x80A
    // and the method 3; the function's 0x800 bit is set in the codes that carry an input record
    // and clear in the first four.
    struct {
        std::function<int()> call;
        ULONG code;
        void *in;
        ULONG in_length;
    } cases[] = {
        {[&] { return zalt_init(handle_); }, 0x220013, nullptr, 0},
        {[&] { return zalt_shutdown(handle_); }, 0x220017, nullptr, 0},
        {[&] { return zalt_unload(handle_); }, 0x22000F, nullptr, 0},
        {[&] { return zalt_execute(handle_); }, 0x220047, nullptr, 0},
        {[&] { return zalt_hypercall(handle_, &hypercall); }, 0x22202B, &hypercall, 48},
        {[&] { return zalt_hvmop(handle_, &hvmop); }, 0x222033, &hvmop, 8},
        {[&] { return zalt_memop(handle_, &memop); }, 0x22202F, &memop, 8},
        {[&] { return zalt_domctl(handle_, &domctl); }, 0x222037, &domctl, 4},
        {[&] { return zalt_mmapbatch(handle_, &batch); }, 0x22203B, &batch, 24},
        {[&] { return zalt_munmap(handle_, &munmap); }, 0x22203F, &munmap, 16},
        {[&] { return zalt_vmappings(handle_, &vmappings); }, 0x222043, &vmappings, 8},
    };
    for (auto &c : cases) {
        requests.clear();
        EXPECT_EQ(c.call(), 0);
        // Must stop the test on a mismatch, because the next checks index the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, c.code);
        // The driver sees the caller's own address, not a copy: the low two bits of the code are
        // 3, the method that passes addresses through unchanged.
        EXPECT_EQ(requests[0].in, c.in) << std::hex << c.code;
        EXPECT_EQ(requests[0].in_length, c.in_length) << std::hex << c.code;
        EXPECT_EQ(requests[0].out, nullptr);
        EXPECT_EQ(requests[0].out_length, 0u);
    }

    requests.clear();
    // The length is strlen, so "dq" goes out as 2 bytes. The empty string still sends a request,
    // with length 0.
    EXPECT_EQ(zalt_trigger_keyhandler(handle_, "dq"), 0);
    EXPECT_EQ(zalt_trigger_keyhandler(handle_, ""), 0);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, 0x22201Fu);
    EXPECT_EQ(requests[0].input, "dq");  // no terminator
    EXPECT_EQ(requests[1].in_length, 0u);
}

// Checks how a completed request's result becomes a return value, an errno and a message, for
// positive and then for negative results.
TEST_F(ControlLibrary, ResultsOfPerformedRequests)
{
    open_device();
    // Captured by reference, so assigning to it changes what the driver answers next.
    uintptr_t result = 0;
    answer = [&](const request &, IO_STATUS_BLOCK *status) { return perform(status, result); };

    // Positive results: simple requests report 0, the others the result.
    result = 7;
    // simple_request turns any non-negative result into 0, while record_request hands the 7
    // through.
    EXPECT_EQ(zalt_init(handle_), 0);
    zalt_memop_desc memop{};
    EXPECT_EQ(zalt_memop(handle_, &memop), 7);

    // Negative results arrive as the byte count's two's complement.
    result = (uintptr_t)-1;
    testing::internal::CaptureStderr();
    // A completed request leaves errno alone even when its result is negative, so the message ends
    // with whatever errno held before. Setting it makes the text predictable.
    errno = ENOENT;
    EXPECT_EQ(zalt_init(handle_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: ioctl(ZALTINIT): No such file or directory\n");

    result = (uintptr_t)-22;
    // The 3 is the command, which the message prints in hexadecimal.
    zalt_hvmop_desc hvmop{3, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_hvmop(handle_, &hvmop), -22);
    // zalt_hvmop alone derives errno from the result: -22 becomes 22, which supplies the number
    // and the text in the message.
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: ioctl(ZALTHVMOP,3) failed: 22: Invalid argument\n");

    result = (uintptr_t)-14;
    testing::internal::CaptureStderr();
    zalt_domctl_desc domctl{};
    EXPECT_EQ(zalt_domctl(handle_, &domctl), -14);
    std::string text = testing::internal::GetCapturedStderr();
    // zalt_domctl does not set errno from the result, so the text after the colon is not fixed and
    // only the beginning is compared.
    EXPECT_EQ(text.rfind("tool: ioctl(ZALTDOMCTL): ", 0), 0u) << text;
}

// Here the driver declines the request itself, so the failure comes from DeviceIoControl and not
// from a negative result.
TEST_F(ControlLibrary, ARefusedRequestFailsTheCall)
{
    open_device();
    answer = [](const request &, IO_STATUS_BLOCK *status) { return refuse(status); };
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape. The temporary stream closes at the end of the statement, so the file is
    // complete before it is loaded.
    std::ofstream("image.elf") << "\x7f" "ELF-bytes";
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_load(handle_, "image.elf"), -1);
    // Two error lines, one from zalt_ioctl and one from zalt_load. The second says Success because
    // zalt_ioctl sets errno to the byte count, which is 0 for a refused request.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "loading hypervisor binary \"image.elf\"\n"
              "tool: DeviceIoControl 22200b: Incorrect function.\n"
              "tool: ioctl(ZALTLOAD): Success\n");
    ASSERT_EQ(requests.size(), 1u);
    // The length of the descriptor, not of the 10-byte file: the image is passed by address and
    // size inside the record.
    EXPECT_EQ(requests[0].in_length, 8u);
    EXPECT_EQ(requests[0].out, nullptr);

    testing::internal::CaptureStderr();
    // This code's function carries neither record, so no further arguments may follow it.
    EXPECT_EQ(zalt_ioctl(handle_, 0x220013), -1);
    EXPECT_EQ(errno, 0);  // no byte count reached the caller
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tool: DeviceIoControl 220013: Incorrect function.\n");
}

// The descriptor must lead the driver to every byte of the file, and a positive driver result must
// still count as a successful load.
TEST_F(ControlLibrary, LoadPassesTheWholeFile)
{
    open_device();
    std::string image(100000, '\0');
    // 7 is odd, so each run of 256 bytes holds every byte value once, zero included. Text handling
    // or a cut at a zero byte would show.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<char>(i * 7);
    std::ofstream("image.elf", std::ios::binary) << image;
    std::string seen;
    answer = [&](const request &r, IO_STATUS_BLOCK *status) {
        auto *desc = static_cast<const zalt_load_desc *>(r.in);
        // Copied during the request, because zalt_load frees the buffer as soon as the request
        // returns.
        seen.assign(static_cast<const char *>(desc->zld_uvaddr), desc->zld_size);
        return perform(status, 22);  // the driver's own failure counts as done
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_load(handle_, "image.elf"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "loading hypervisor binary \"image.elf\"\n");
    EXPECT_EQ(seen, image);
    EXPECT_EQ(requests[0].code, 0x22200Bu);

    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_load(handle_, "missing.elf"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "loading hypervisor binary \"missing.elf\"\n"
              "tool: open missing.elf: No such file or directory\n");
    // Still the one request from the first load: a file that cannot be opened is never offered to
    // the driver.
    EXPECT_EQ(requests.size(), 1u);
}

// Only regular files are read as images: a FIFO without a writer or a
// device is refused at once, before any request.
TEST_F(ControlLibrary, LoadReadsOnlyRegularFiles)
{
    open_device();
    ASSERT_EQ(mkfifo("image.fifo", 0600), 0);
    // A FIFO, a character device and a directory: each can be opened for reading without blocking,
    // and each is then turned away by the file type check.
    for (const char *path : {"image.fifo", "/dev/zero", "."}) {
        // Empties the stdio buffers so that the child does not inherit pending output and write it
        // a second time.
        fflush(nullptr);
        // Each load runs in a child, so one that hangs costs a child process and not the whole
        // test run.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);   // a blocked open ends the child
            testing::internal::CaptureStderr();
            int result = zalt_load(handle_, path);
            std::string text = testing::internal::GetCapturedStderr();
            bool said = text == "loading hypervisor binary \"" + std::string(path) + "\"\n"
                                "tool: fstat " + path + ": Invalid argument\n";
            // Exit code 1 means a wrong result or a request that reached the driver, 2 means only
            // the message differed. _exit skips the fixture's cleanup, which belongs to the
            // parent.
            _exit(result == -1 && requests.empty() ? (said ? 0 : 2) : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // False when the alarm killed the child, which is how a load that blocks or reads without
        // end is reported.
        ASSERT_TRUE(WIFEXITED(status)) << path;
        EXPECT_EQ(WEXITSTATUS(status), 0) << path;
    }
}

// A driver answering the version request and the two version hypercalls.
struct version_driver {
    const char *tag;
    const char *extraversion;  // up to 16 bytes, not terminated when 16
    // Major version in the upper 16 bits, minor in the lower: 0x30003 prints as 3.3.
    int number;
    int failing_subop = -1;    // that hypercall is refused

    // Answers by code first and then by sub-operation. It is const and holds only its settings, so
    // the copy stored in answer behaves like the original.
    BOOLEAN operator()(const request &r, IO_STATUS_BLOCK *status) const
    {
        if (r.code == 0x221007) {
            auto *v = static_cast<zalt_version_desc *>(r.out);
            memset(v, 0, sizeof *v);
            // A tag as long as the field leaves no terminator, which is why the library prints it
            // with a length limit.
            memcpy(v->zvd_driver_version_tag, tag, strnlen(tag, sizeof v->zvd_driver_version_tag));
            return perform(status, 0);
        }
        auto *call = static_cast<const zalt_hypercall_desc *>(r.in);
        // Refuses unknown hypercalls as well as the chosen sub-operation. The default of -1
        // matches neither 0 nor 1, so nothing is singled out.
        if (call->zhd_op != 17 || (int)call->zhd_arg[0] == failing_subop)
            return refuse(status);
        if (call->zhd_arg[0] == 1) {
            // Writes straight through the address in the hypercall's argument, which works because
            // the driver runs in the caller's process.
            memcpy((void *)(uintptr_t)call->zhd_arg[1], extraversion, strnlen(extraversion, 16));
            return perform(status, 0);
        }
        return perform(status, (uintptr_t)number);
    }
};

TEST_F(ControlLibrary, VersionLines)
{
    open_device();
    // The second case has an empty tag: the library prints a newline in place of the dash and then
    // the line's own newline, hence the blank line. The third takes the largest non-negative
    // number, 32767 and 65535, followed directly by 16 unterminated characters; EXTRA must not
    // appear.
    struct {
        version_driver driver;
        const char *printed;
    } cases[] = {
        {{"preview", ".1-zalt", 0x30003}, "zalt driver version 0.0-preview\nzalt core version 3.3.1-zalt\n"},
        {{"", "", 0x30003}, "zalt driver version 0.0\n\nzalt core version 3.3\n"},
        {{"x", "0123456789abcdefEXTRA", 0x7FFFFFFF}, "zalt driver version 0.0-x\nzalt core version 32767.655350123456789abcdef\n"},
    };
    for (auto &c : cases) {
        answer = c.driver;
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        EXPECT_EQ(zalt_output_version_info(handle_, out), 0);
        // The text and its size are only final once the stream is closed, and the buffer must be
        // freed afterwards.
        fclose(out);
        EXPECT_EQ(std::string(text, size), c.printed);
        free(text);
    }
    requests.clear();
    answer = version_driver{"preview", "", 0};
    // A null stream suppresses the printing but not the requests, so the call can serve as a pure
    // check.
    EXPECT_EQ(zalt_output_version_info(handle_, nullptr), 0);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].out_length, 40u);
    EXPECT_EQ(requests[0].in, nullptr);
    EXPECT_EQ(requests[1].in_length, 48u);
    // Both hypercalls carry the buffer; only the sub-operation differs.
    zalt_hypercall_desc extra, number;
    // The records were locals of the library and are gone by now, so the copied input bytes are
    // examined. The size is checked first because memcpy reads that many bytes.
    ASSERT_EQ(requests[1].input.size(), sizeof extra);
    ASSERT_EQ(requests[2].input.size(), sizeof number);
    memcpy(&extra, requests[1].input.data(), sizeof extra);
    memcpy(&number, requests[2].input.data(), sizeof number);
    EXPECT_EQ(extra.zhd_op, 17u);
    EXPECT_EQ(extra.zhd_arg[0], 1u);
    EXPECT_EQ(number.zhd_op, 17u);
    EXPECT_EQ(number.zhd_arg[0], 0u);
    EXPECT_NE(extra.zhd_arg[1], 0u);
    EXPECT_EQ(number.zhd_arg[1], extra.zhd_arg[1]);
}

// Fails each step in turn. The extra version is asked for before the number, so sub-operation 1
// fails earlier than 0.
TEST_F(ControlLibrary, VersionFailures)
{
    open_device();
    struct {
        int failing_subop;
        const char *line;
    } cases[] = {
        {1, "tool: hypercall(HYPERVISOR_vyr_version,VYRVER_extraversion): "},
        {0, "tool: hypercall(HYPERVISOR_vyr_version,VYRVER_version): "},
    };
    for (auto &c : cases) {
        version_driver driver{"preview", "", 0x30003, c.failing_subop};
        answer = driver;
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zalt_output_version_info(handle_, out), -1);
        std::string err = testing::internal::GetCapturedStderr();
        fclose(out);
        // The driver's own line is printed before the first hypercall, so it remains in the output
        // even though the call fails.
        EXPECT_EQ(std::string(text, size), "zalt driver version 0.0-preview\n");
        free(text);
        EXPECT_NE(err.find("tool: DeviceIoControl 22202b: Incorrect function.\n"), std::string::npos);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    // Now the first request is refused as well, and the function returns before it prints anything
    // to the stream.
    answer = [](const request &, IO_STATUS_BLOCK *status) { return refuse(status); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(zalt_output_version_info(handle_, stdout), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tool: ioctl(ZALTVERSION): "),
              std::string::npos);
}

// A service that an earlier process started is running on the host: this
// process gets its own instance of the driver at its first open.
TEST_F(ControlLibrary, AServiceStartedElsewhereIsLoadedAtOpen)
{
    // Starting and stopping leaves an installed, stopped service, whose record can then be edited
    // to look as if another process had started it.
    ASSERT_EQ(zalt_manage_driver(1, 0), 0);
    ASSERT_EQ(zalt_manage_driver(0, 0), 0);
    fs::path record = fs::path(getenv("ZALT_STATE_DIR")) / "services" / "zalt";
    std::string text = read_record(record);
    size_t at = text.find("running=0");
    ASSERT_NE(at, std::string::npos);
    // Replaces the 9 characters of "running=0" with a text of the same length, leaving the rest of
    // the record as it was.
    text.replace(at, 9, "running=1");
    std::ofstream(record) << text;

    testing::internal::CaptureStderr();
    // Without auto-load, so the open has to work from the record alone, with no start request from
    // this process.
    handle_ = zalt_open(0, 0);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(zalt_init(handle_), 0);
    // Exactly the ZALTINIT: the open itself sends no request to the driver.
    EXPECT_EQ(requests.size(), 1u);
}

// Tests the service manager directly, without the library, for the error codes that the library's
// messages depend on.
TEST_F(ControlLibrary, ServiceManagerRules)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    std::string binary = binary_in(root_ / "a");
    // Only the name and the type vary; the binary is the good one from a, so a failure comes from
    // the rule being tested.
    auto create = [&](const char *name, DWORD type) {
        return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    };
    SC_HANDLE service = create("zalt", SERVICE_KERNEL_DRIVER);
    ASSERT_NE(service, nullptr);
    // Names are compared without regard to case.
    EXPECT_EQ(create("ZALT", SERVICE_KERNEL_DRIVER), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    // The record is a file named after the service, so a name with a path in it must be rejected
    // and not create a file elsewhere.
    EXPECT_EQ(create("../zalt", SERVICE_KERNEL_DRIVER), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(OpenServiceA(manager, "other", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(service, 2, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    // The library treats this particular error as success when it starts a service that is already
    // running.
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // Deleting a started service takes effect when it stops.
    EXPECT_TRUE(DeleteService(service));
    EXPECT_TRUE(installed());
    // Between the delete and the stop, the service still has its record but accepts neither a
    // second delete nor a new service of the same name.
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(create("zalt", SERVICE_KERNEL_DRIVER), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Stopping must still work on a service marked for deletion; it is the step that completes the
    // deletion.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(installed());
    EXPECT_EQ(CreateFileA("\\\\.\\zalt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The handle is still open, but its service is gone, which is a different error from the one
    // for a closed handle below.
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Only kernel drivers start here.
    service = create("user-service", 0x10);
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A handle that was never issued and one that was already closed must both be turned away before
// the driver sees a request.
TEST_F(ControlLibrary, HandlesAreCheckedAndClosedOnce)
{
    open_device();
    DWORD count = 99;
    EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x1234), ZALTINIT, nullptr, 0, nullptr,
                                 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // CloseHandle is called directly because zalt_close returns nothing to check.
    EXPECT_TRUE(CloseHandle(handle_));
    EXPECT_FALSE(CloseHandle(handle_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeviceIoControl(handle_, ZALTINIT, nullptr, 0, nullptr, 0, &count, nullptr));
    handle_ = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(requests.empty());
}

// A process that ends while another of its threads is inside a request
// stops the service: the driver's code stays until that thread has left it.
TEST_F(ControlLibrary, StoppingTheServiceWaitsForARequestInProgress)
{
    open_device();
    // Atomic because two threads share them: inside says that the request has reached the driver,
    // stopped that the stop has returned.
    std::atomic<bool> inside{false}, stopped{false}, stopped_while_inside{false};
    // Runs on the caller thread and holds the request open for up to 50 times 10 ms, half a
    // second. It leaves early once the stop has returned, which is the very thing that must not
    // happen while it is inside.
    answer = [&](const request &, IO_STATUS_BLOCK *status) {
        inside = true;
        // A stop that does not wait is over well within this.
        for (int i = 0; i < 50 && !stopped; ++i)
            usleep(10000);
        stopped_while_inside = stopped.load();
        return perform(status, 0);
    };
    std::thread caller([&] { (void)zalt_execute(handle_); });
    // Without this wait the stop could run before the request reaches the driver, and the test
    // would prove nothing.
    while (!inside)
        usleep(1000);
    zalt_close(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(zalt_manage_driver(0, 0), 0);
    // Set only after the stop has returned. A stop that waits gets here after the answer has
    // finished, so the answer cannot have seen it.
    stopped = true;
    // Joined before the result is read, and before the locals that both threads use go out of
    // scope.
    caller.join();
    EXPECT_FALSE(stopped_while_inside);
}

// Only administrators open the device and change services; the library says
// so with the system's text.
TEST_F(ControlLibrary, OtherUsersAreRefused)
{
    // The device exists and the service runs before the user is changed, so the refusals below are
    // about rights and not about a missing device.
    open_device();
    fflush(nullptr);
    // Done in a child because giving up the root ids cannot be undone, and the parent needs them
    // for its cleanup.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first: once the user id is no longer root, the group ids can no longer be
        // changed. Setting the real, effective and saved ids together leaves no way back.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        testing::internal::CaptureStderr();
        bool refused = zalt_open(0, 0) == INVALID_HANDLE_VALUE;
        bool not_started = zalt_open(0, 1) == INVALID_HANDLE_VALUE;
        bool not_stopped = zalt_manage_driver(0, 0) == -1;
        std::string text = testing::internal::GetCapturedStderr();
        // One line for each of the three calls. The plain open fails at the device, while the
        // auto-load and the stop both fail at the service manager.
        bool texts = text == "tool: CreateFile \\\\.\\zalt: Access is denied.\n"
                             "tool: OpenSCManager: Access is denied.\n"
                             "tool: OpenSCManager: Access is denied.\n";
        // 1 means that a call was not refused, 2 that only the messages differed, and 10 above
        // that the ids could not be changed.
        _exit(refused && not_started && not_stopped ? (texts ? 0 : 2) : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused stop must not have deleted the service either.
    EXPECT_TRUE(installed());
}

// Every status the host kernel reports reaches the user with a text.
TEST(SystemErrors, EveryKernelStatusHasAText)
{
    namespace kernel = platform::kernel;
    for (kernel::ntstatus status :
         {kernel::status_unsuccessful, kernel::status_not_implemented,
          kernel::status_invalid_parameter, kernel::status_invalid_device_request,
          kernel::status_access_denied, kernel::status_object_name_not_found,
          kernel::status_object_name_collision, kernel::status_invalid_image_format,
          kernel::status_insufficient_resources, kernel::status_image_already_loaded,
          kernel::status_device_busy, (kernel::ntstatus)STATUS_NO_MEMORY,
          (kernel::ntstatus)STATUS_INVALID_HANDLE, (kernel::ntstatus)STATUS_OBJECT_NAME_INVALID,
          (kernel::ntstatus)STATUS_ACCESS_VIOLATION}) {
        char text[256];
        DWORD error = kernel::win32_error_from_status(status);
        // The catch-all error for a status with no mapping, so getting it means that the table
        // lacks this status.
        EXPECT_NE(error, (DWORD)ERROR_MR_MID_NOT_FOUND) << std::hex << status;
        // FormatMessageA returns the number of characters written, and 0 when the system has no
        // text for the error.
        EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error, 0, text, sizeof text,
                                 nullptr),
                  0u)
            << std::hex << status << " " << std::dec << error;
    }
}

}  // namespace
