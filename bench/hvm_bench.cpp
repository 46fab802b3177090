// The real image's guest I/O path and real-mode emulation, loaded and run
// by the real driver in this process with a scripted guest
// (tests/support/scripted_guest.h):
//   realmode_insns_per_second: real-mode code emulated by the core's own
//     loop, from the guest's switch out of protected mode to its switch back;
//   ioreq_round_trip: an OUT of guest code posted to the request page,
//     answered here as the device model answers, and back into the guest
//     (median).
#include "tests/support/scripted_guest.h"

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace platform::cpu;
using namespace scripted_guest;

extern "C" const uint8_t realmode_loop[], realmode_loop_end[];

namespace {

constexpr uint32_t kBase = 0x7C00;
constexpr int kRoundTrips = 2000;
// 16 rounds of 65535 two-instruction steps, and the rounds' own four.
constexpr double kRealmodeInsns = 16.0 * (65535 * 2 + 4) + 4;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void leave_protected_mode(vm_entry_request &r)
{
    leave_protected_mode_at(r, kBase);
}

void no_check(const snapshot &, const snapshot &) {}

// Guest code at 0: OUT to a port the core leaves to the device model, for
// ever.
const uint8_t out_loop[] = {
    0x66, 0xBA, 0xF8, 0x03,  // mov $0x3F8, %dx
    0xEE,                    // 1: out %al, %dx
    0xEB, 0xFD,              // jmp 1b
};

double realmode_insns_per_second()
{
    session s;
    static const exit_case cases[] = {{"leave protected mode", leave_protected_mode, no_check}};
    if (!s.start(BUILD_DIR) || !s.create_guest(cases, 1, 15))
        return 0;
    memcpy(s.guest_ram() + kBase, realmode_loop, size_t(realmode_loop_end - realmode_loop));
    double t0 = now();
    int rc = s.run();
    double t = now() - t0;
    bool ended = rc == -1 && s.entries() == 2;
    s.stop();
    return ended ? kRealmodeInsns / t : 0;
}

double ioreq_round_trip_us()
{
    session s;
    if (!s.start(BUILD_DIR) || !s.create_guest(nullptr, 0, 0))
        return 0;
    set_guest_execution(nullptr);  // the processor layer runs the guest code
    memcpy(s.guest_ram(), out_loop, sizeof(out_loop));
    std::vector<double> times;
    if (s.run() != 0)
        return 0;
    for (int i = 0; i < kRoundTrips; i++) {
        ioreq *p = s.request_slot();
        double t0 = now();
        p->state = IOREQ_STATE_INPROCESS;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        p->state = IOREQ_STATE_IORESP_READY;
        if (s.run() != 0)
            break;
        times.push_back(now() - t0);
    }
    s.stop();
    if (times.size() != size_t(kRoundTrips))
        return 0;
    std::nth_element(times.begin(), times.begin() + kRoundTrips / 2, times.end());
    return times[kRoundTrips / 2] * 1e6;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "hvm_bench: the driver service is for administrators\n");
        return 1;
    }
    // The image keeps one guest per load and VMX stays on across loads in
    // one process, so each figure gets a process of its own.
    pid_t pid = fork();
    if (pid == 0) {
        printf("realmode_insns_per_second: %.0f insns/s\n", realmode_insns_per_second());
        fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    printf("ioreq_round_trip: %.1f us\n", ioreq_round_trip_us());
    return 0;
}
