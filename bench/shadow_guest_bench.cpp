// Shadow paging under a real guest: the real image, loaded and run by the
// real driver in this process, runs tests/paging_guest.S's benchmark
// program on the processor layer's guest execution:
//   guest_shadow_faults_per_second: the guest reads one word of each of
//     16384 fresh pages; each read is a VM exit, a shadow fault fixed by the
//     core, and the entry back;
//   guest_cr3_switch: the guest's MOV to CR3 between two address spaces of
//     64 mapped pages, each an exit that installs the other space's
//     top-level shadow (median over batches).
// Both include the processor layer's instruction-by-instruction execution
// of the guest, as any guest under it pays.
#include "tests/support/paging_guest.h"
#include "tests/support/scripted_guest.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace platform::cpu;
using namespace scripted_guest;
using namespace paging_guest_programs;

namespace {

constexpr uint32_t kPages = 16384, kSwitches = 1000, kBatches = 21;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs to the guest's next stop and answers it; the stop's character.
int next_stop(session &s)
{
    if (s.run() != 0)
        return -1;
    ioreq *p = s.request_slot();
    int c = static_cast<int>(p->data & 0xFF);
    p->state = IOREQ_STATE_INPROCESS;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p->state = IOREQ_STATE_IORESP_READY;
    return c;
}

}  // namespace

int main()
{
    if (geteuid() != 0) {
        fprintf(stderr, "shadow_guest_bench: the driver service is for administrators\n");
        return 1;
    }
    session s;
    if (!s.start(BUILD_DIR) || !s.create_guest(nullptr, 0, 0)) {
        fprintf(stderr, "shadow_guest_bench: no guest\n");
        return 1;
    }
    set_guest_execution(nullptr);  // the processor layer runs the guest code
    place(s.guest_ram(), kBench, {kPages, kSwitches, kBatches});

    double faults = 0, median = 0;
    if (next_stop(s) == 'F') {
        double t0 = now();
        if (next_stop(s) == 'f')
            faults = kPages / (now() - t0);
    }
    std::vector<double> batches;
    if (next_stop(s) == 'C') {
        double t0 = now();
        while (batches.size() < kBatches && next_stop(s) == 'C') {
            double t = now();
            batches.push_back((t - t0) / kSwitches);
            t0 = t;
        }
    }
    if (batches.size() == kBatches) {
        std::nth_element(batches.begin(), batches.begin() + kBatches / 2, batches.end());
        median = batches[kBatches / 2] * 1e6;
    } else {
        fprintf(stderr, "shadow_guest_bench: %zu of %u batches\n", batches.size(), kBatches);
    }
    bool ended = s.run() == -1;
    s.stop();
    if (!ended)
        fprintf(stderr, "shadow_guest_bench: the guest did not end as it should\n");
    printf("guest_shadow_faults_per_second: %.0f faults/s\n", faults);
    printf("guest_cr3_switch: %.2f us\n", median);
    return ended && faults > 0 && median > 0 ? 0 : 1;
}
