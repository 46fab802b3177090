// zaltctl under load: rounds of parallel runs of the README sequence, then of
// runs that send a thousand debug keys, each run in its own process with its
// own service database, while busy processes keep every host CPU loaded.
// Prints the worst and the median run of each kind and the runs that did not
// end cleanly (a nonzero status, or a stop or fault line in their output).
//
//   zaltctl_stress [rounds [parallel [key_rounds]]]   (default 50 8 10)
//   ZALT_STRESS_LOAD: number of busy processes (default: one per CPU)
// Must run as root, as only root may open the driver's device.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const readme_sequence[] = {"-L", "-l", "zalt.elf", "-i", "-v", "-s", "-u", "-U"};
// Keys that reach every CPU ('d', 't'), dump domains and registers, timers,
// counters and heaps.
const char key_mix[] = "qdath0mpv";
// A stop, a failed assertion, a panic, or the driver's report of a fault.
const char *const unclean_marks[] = {"BUG ", "Assertion '", "Panic on CPU", ".cxr 0x"};

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct run {
    pid_t pid = 0;
    double start = 0, seconds = 0;
    std::string log;
    bool clean = false;
};

std::vector<pid_t> start_load(int n)
{
    std::vector<pid_t> load;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                asm volatile("" ::: "memory");
        }
        if (pid > 0)
            load.push_back(pid);
    }
    return load;
}

void stop_load(const std::vector<pid_t> &load)
{
    for (pid_t pid : load)
        kill(pid, SIGKILL);
    for (pid_t pid : load)
        waitpid(pid, nullptr, 0);
}

void start_run(run &r, const std::string &state_dir, const std::vector<std::string> &args)
{
    r.start = now();
    r.pid = fork();
    if (r.pid != 0)
        return;
    setenv("ZALT_STATE_DIR", state_dir.c_str(), 1);
    unsetenv("ZALT_DEBUG_LOG");
    FILE *out = fopen(r.log.c_str(), "w");
    if (out == nullptr || chdir(BUILD_DIR) != 0)
        _exit(126);
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    std::vector<char *> argv{const_cast<char *>(ZALTCTL_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZALTCTL_PATH, argv.data());
    _exit(127);
}

bool log_is_clean(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (const char *mark : unclean_marks)
        if (s.find(mark) != std::string::npos)
            return false;
    return s.find("zalt core version") != std::string::npos;
}

// Runs `rounds` rounds of `parallel` runs at once; returns every run's time
// and counts the unclean runs into `unclean`.
std::vector<double> run_rounds(const std::string &dir, const char *kind, int rounds, int parallel,
                               const std::vector<std::string> &args, int &unclean)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; round++) {
        std::vector<run> runs(static_cast<size_t>(parallel));
        for (int i = 0; i < parallel; i++) {
            std::string state = dir + "/" + kind + "-" + std::to_string(round) + "-" + std::to_string(i);
            if (mkdir(state.c_str(), 0700) != 0)
                perror(state.c_str());
            runs[size_t(i)].log = state + "/log";
            start_run(runs[size_t(i)], state, args);
        }
        for (run &r : runs) {
            int status = 0;
            waitpid(r.pid, &status, 0);
            r.seconds = now() - r.start;
            r.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && log_is_clean(r.log);
            times.push_back(r.seconds);
            if (!r.clean) {
                unclean++;
                fflush(stdout);
                fprintf(stderr, "unclean %s run, status %#x: %s\n", kind, status, r.log.c_str());
            }
        }
    }
    return times;
}

void report(const char *name, std::vector<double> times)
{
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    printf("%s_worst: %.2f s\n", name, times.back());
    printf("%s_median: %.2f s\n", name, times[times.size() / 2]);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 50;
    int parallel = argc > 2 ? atoi(argv[2]) : 8;
    int key_rounds = argc > 3 ? atoi(argv[3]) : 10;
    if (geteuid() != 0) {
        fprintf(stderr, "zaltctl_stress: must run as root (the driver's device is for administrators)\n");
        return 2;
    }
    const char *env_load = getenv("ZALT_STRESS_LOAD");
    int load_count = env_load ? atoi(env_load) : int(sysconf(_SC_NPROCESSORS_ONLN));

    char dir_template[] = "/tmp/zaltctl_stress.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    const std::string dir = dir_template;

    std::vector<std::string> readme(std::begin(readme_sequence), std::end(readme_sequence));
    std::string keys;
    while (keys.size() < 1000)
        keys += key_mix;
    keys.resize(1000);
    std::vector<std::string> with_keys{"-L", "-l", "zalt.elf", "-i", "-v", "-k", keys, "-s", "-u", "-U"};

    std::vector<pid_t> load = start_load(load_count);
    int unclean = 0;
    std::vector<double> readme_times = run_rounds(dir, "readme", rounds, parallel, readme, unclean);
    std::vector<double> key_times = run_rounds(dir, "keys", key_rounds, parallel, with_keys, unclean);
    stop_load(load);

    report("zaltctl_readme", readme_times);
    report("zaltctl_keys", key_times);
    printf("zaltctl_unclean_runs: %d runs\n", unclean);
    if (unclean == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return unclean == 0 ? 0 : 1;
}
