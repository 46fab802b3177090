// The guest execution's speed: a workload of arithmetic, memory, calls,
// string moves and page-crossing accesses, run to its end as a guest with
// PAE paging on.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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

}  // namespace

// An optional argument gives the iterations (for runs under a profiler).
int main(int argc, char **argv)
{
    const uint32_t kIterations = argc > 1 ? uint32_t(atoi(argv[1])) : 200000;
    guest_machine m;
    m.load_workload(kData, kIterations);
    double t0 = now_s();
    m.enter();
    double t1 = now_s();
    if (m.get(pc::VM_EXIT_REASON) != 12 || m.get(pc::GUEST_RIP) != kWorkloadHlt) {
        fprintf(stderr, "guest_bench: the guest did not run to its end (exit %u)\n",
                unsigned(m.get(pc::VM_EXIT_REASON)));
        return 1;
    }
    double insns = double(kIterations) * kGuestWorkloadInsnsPerIteration;
    printf("guest_insns_per_second: %.1f M/s\n", insns / (t1 - t0) / 1e6);
    return 0;
}
