// The bundled Linux disk's boot: from gorf-dm's start to the busybox shell's
// prompt on the serial console, with the BIOS firmware, the real driver and
// core. Median of three runs. When a bochs program is installed, the same
// disk boots under it with the same BIOS images in the same run, and the
// ratio of the two medians is printed too. Runs as root.
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr double kBootLimit = 3000;
constexpr char kPrompt[] = "/ # ";

// Seconds to the prompt under gorf-dm, or a negative figure without one.
double gorf_dm_boot()
{
    test_support::scratch_dir scratch("linux-boot-bench");
    if (scratch.path().empty())
        return -1;
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), scratch.path() / name);
    fs::copy_file(GUEST_DISK, scratch.path() / "disk.img");
    test_support::serial_console console;
    if (!console.start(scratch.path(), BIOS_DIR "/gorf-dm", "-m 128 -hda disk.img",
                       int(kBootLimit)))
        return -1;
    bool found = false;
    console.wait_for(kPrompt, kBootLimit, &found);
    double seconds = console.elapsed();
    if (found) {
        console.type("poweroff");
        console.wait_exit(300);
    }
    return found ? seconds : -1;
}

std::string bochs_program()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0, end; start <= dirs.size(); start = end + 1) {
        end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "bochs";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The same under Bochs: its first serial port goes to a file, watched for
// the prompt.
double bochs_boot(const std::string &bochs)
{
    test_support::scratch_dir scratch("linux-boot-bench-bochs");
    if (scratch.path().empty())
        return -1;
    const fs::path &root = scratch.path();
    fs::copy_file(GUEST_DISK, root / "disk.img");
    std::ofstream(root / "bochsrc")
        << "megs: 128\n"
           "romimage: file=/usr/share/bochs/BIOS-bochs-latest\n"
           "vgaromimage: file=/usr/share/vgabios/vgabios.bin\n"
           "ata0-master: type=disk, path=disk.img, mode=flat, cylinders=64, heads=16, spt=63\n"
           "boot: disk\n"
           "com1: enabled=1, mode=file, dev=" << (root / "serial.out").string() << "\n"
           "display_library: nogui\n"
           "log: /dev/null\n";
    std::string command = "cd '" + root.string() + "' && exec timeout " +
                          std::to_string(int(kBootLimit)) + " '" + bochs +
                          "' -q -f bochsrc >/dev/null 2>&1 </dev/null";
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    double start = test_support::monotonic_seconds();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ))
        return -1;
    double seconds = -1;
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
        if (test_support::read_file(root / "serial.out").find(kPrompt) != std::string::npos) {
            seconds = test_support::monotonic_seconds() - start;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            break;
        }
        usleep(100000);
    }
    return seconds;
}

// The median of three boots, or a negative figure when one failed.
template <typename Boot>
double median_of_three(Boot boot)
{
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        double s = boot();
        if (s < 0)
            return -1;
        runs.push_back(s);
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "linux_boot_bench: the driver service is for administrators\n");
        return 1;
    }
    double ours = median_of_three(gorf_dm_boot);
    if (ours < 0) {
        fprintf(stderr, "linux_boot_bench: no shell prompt under gorf-dm\n");
        return 1;
    }
    printf("linux_boot_seconds: %.1f s\n", ours);
    std::string bochs = bochs_program();
    if (bochs.empty())
        return 0;
    double theirs = median_of_three([&] { return bochs_boot(bochs); });
    if (theirs < 0) {
        fprintf(stderr, "linux_boot_bench: no shell prompt under bochs\n");
        return 1;
    }
    printf("linux_boot_bochs_seconds: %.1f s\n", theirs);
    printf("linux_boot_ratio_to_bochs: %.2f x\n", ours / theirs);
    return 0;
}
