// The guest execution's speed: a workload of arithmetic, memory, calls,
// string moves and page-crossing accesses, run to its end as a guest with
// PAE paging on.
//
// The figure is the fastest of several rounds, each on a fresh machine: on
// a shared host the slower rounds measure the neighbours, not the guest.
// The median is printed beside it. Rounds with the translator and with the
// interpreter alone alternate, so both see the same neighbours.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cpu/guest_test_machine.h"
#include "platform/cpu/translator.h"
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
double round_rate(uint32_t iterations, bool translate)
{
    pc::set_translator(translate);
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
    // An optional second argument "interpreter" profiles that.
    const bool only_interpreter = argc > 2 && std::string(argv[2]) == "interpreter";
    std::vector<double> rates[2];  // interpreter, translator
    for (unsigned i = 0; i < rounds; i++) {
        for (bool translate : {true, false}) {
            if (profiling && translate == only_interpreter)
                continue;
            double rate = round_rate(iterations, translate);
            if (rate == 0)
                return 1;
            rates[translate].push_back(rate);
        }
    }
    const char *names[] = {"guest_insns_per_second_interpreter", "guest_insns_per_second"};
    for (int translate : {1, 0}) {
        std::vector<double> &r = rates[translate];
        if (r.empty())
            continue;
        std::sort(r.begin(), r.end());
        printf("%s: %.1f M/s\n", names[translate], r.back() / 1e6);
        if (!profiling)
            printf("%s_median: %.1f M/s\n", names[translate], r[r.size() / 2] / 1e6);
    }
    return 0;
}
