// One guest port write served by gorf-dm: the guest's OUT goes through the
// core's request page to the board's handler and back into the guest. The
// "port_bench" firmware writes batches of ports, each ended by a line on
// the log port; the time between two lines over the batch's writes is one
// round trip, and the figure is the median over the batches. Runs gorf-dm
// as a user would (as root, in a folder with the driver and the image).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// As guest/port_bench.S: each line closes a batch of this many writes and
// the log-port write of the line itself.
constexpr int writes_per_line = 200 + 1;

double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "dm_port_bench: the driver service is for administrators\n");
        return 1;
    }
    char pattern[] = "/tmp/dm-port-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    fs::path root = pattern;
    fs::create_symlink(BUILD_DIR "/zalt.sys", root / "zalt.sys");
    fs::create_symlink(BUILD_DIR "/zalt.elf", root / "zalt.elf");
    fs::create_symlink(BUILD_DIR "/port_bench", root / "guestfw");
    std::string command = "cd '" + root.string() + "' && ZALT_STATE_DIR='" +
                          (root / "state").string() + "' ZALT_DEBUG_LOG='" +
                          (root / "debug.log").string() + "' '" GORF_DM_PATH "' 2>&1 >/dev/null";
    FILE *log = popen(command.c_str(), "r");
    if (!log)
        return 1;
    std::vector<double> arrivals;
    char line[4096];
    while (fgets(line, sizeof line, log))
        if (line[0] == '\n')
            arrivals.push_back(now_us());
    int status = pclose(log);
    fs::remove_all(root);
    std::vector<double> per_write;
    for (size_t i = 1; i < arrivals.size(); ++i)
        per_write.push_back((arrivals[i] - arrivals[i - 1]) / writes_per_line);
    if (per_write.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "dm_port_bench: the guest did not run (gorf-dm status %d)\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 1;
    }
    std::nth_element(per_write.begin(), per_write.begin() + per_write.size() / 2, per_write.end());
    printf("dm_port_round_trip: %.1f us\n", per_write[per_write.size() / 2]);
    return 0;
}
