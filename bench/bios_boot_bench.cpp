// The BIOS firmware's boot: from gorf-dm's start to the first line the boot
// sector writes to the first serial port, with the real driver and core,
// the standard PC BIOS's power-on self test and a raw hard-disk image.
// Median of three runs. Runs as root from the build's bios folder's files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Seconds to the boot sector's first line, or a negative figure when the
// run ends without it.
double one_boot()
{
    char pattern[] = "/tmp/bios-boot-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return -1;
    fs::path root = pattern;
    for (const char *name : {"guestfw", "zalt.sys", "zalt.elf"})
        fs::create_symlink(fs::canonical(fs::path(BIOS_DIR) / name), root / name);
    {
        std::string sector = read_file(BOOT_SECTOR_PATH);
        std::ofstream image(root / "disk.img", std::ios::binary);
        image << sector << std::string(4 * 1024 * 1024 - sector.size(), '\0');
    }
    std::string command = "cd '" + root.string() + "' && ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' exec timeout 300 '" BIOS_DIR
                          "/gorf-dm' -hda disk.img -serial file:serial.out >/dev/null 2>&1";
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    double start = now_s();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    double line_at = -1;
    for (;;) {
        if (line_at < 0 && read_file(root / "serial.out").find('\n') != std::string::npos)
            line_at = now_s() - start;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        usleep(5000);
    }
    if (line_at < 0 && read_file(root / "serial.out").find('\n') != std::string::npos)
        line_at = now_s() - start;
    fs::remove_all(root);
    return line_at;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "bios_boot_bench: the driver service is for administrators\n");
        return 1;
    }
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        double s = one_boot();
        if (s < 0) {
            fprintf(stderr, "bios_boot_bench: the boot sector's line did not arrive\n");
            return 1;
        }
        runs.push_back(s);
    }
    std::sort(runs.begin(), runs.end());
    printf("bios_boot_seconds: %.2f s\n", runs[1]);
    return 0;
}
