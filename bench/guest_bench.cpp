// The guest execution's speed: a workload of arithmetic, memory, calls,
// string moves and page-crossing accesses, run to its end as a guest with
// PAE paging on.
//
// The figure is the fastest of several rounds, each on a fresh machine: on
// a shared host the slower rounds measure the neighbours, not the guest.
// The median is printed beside it.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/vmcs_fields.h"

namespace pc = platform::cpu;
using namespace guest_test;

namespace {

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// One round: guest instructions per second, or 0 when the guest did not
// run to its end.
double round_rate(uint32_t iterations)
{
    guest_machine m;
    m.load_workload(kData, iterations);
    double t0 = now_s();
    m.enter();
    double t1 = now_s();
    if (m.get(pc::VM_EXIT_REASON) != 12 || m.get(pc::GUEST_RIP) != kWorkloadHlt) {
        fprintf(stderr, "guest_bench: the guest did not run to its end (exit %u)\n",
                unsigned(m.get(pc::VM_EXIT_REASON)));
        return 0;
    }
    return double(iterations) * kGuestWorkloadInsnsPerIteration / (t1 - t0);
}

}  // namespace

// An optional argument gives the iterations of a single round (for runs
// under a profiler).
int main(int argc, char **argv)
{
    const bool profiling = argc > 1;
    const uint32_t iterations = profiling ? uint32_t(atoi(argv[1])) : 300000;
    const unsigned rounds = profiling ? 1 : 9;
    std::vector<double> rates;
    for (unsigned i = 0; i < rounds; i++) {
        double rate = round_rate(iterations);
        if (rate == 0)
            return 1;
        rates.push_back(rate);
    }
    std::sort(rates.begin(), rates.end());
    printf("guest_insns_per_second: %.1f M/s\n", rates.back() / 1e6);
    if (!profiling)
        printf("guest_insns_per_second_median: %.1f M/s\n", rates[rates.size() / 2] / 1e6);
    return 0;
}
