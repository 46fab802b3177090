// The bundled Linux disk's boot: from gorf-dm's start to the busybox shell's
// prompt on the serial console, with the BIOS firmware, the real driver and
// core. Median of three runs. Runs as root.
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_console.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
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
    return 0;
}
