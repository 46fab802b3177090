// Host CPUs, kicks, timers, clocks and runner parking for unit tests of the
// core runtime. Each test thread stands for one host CPU; kicks are recorded
// and, when delivery is on, served on a thread of the named CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "include/shared/zalt_info.h"

namespace fake_cpus {

struct kick {
    uint32_t host_cpu, vector;
};
struct timer_arm {
    uint32_t host_cpu;
    uint64_t ns;
};

// Points zalt_info's CPU, timer, clock and halt services at this fake and
// clears its records. Call after fake_host::reset().
void install(uint64_t active_mask);

// The host CPU the calling thread stands for.
void set_host_cpu(uint32_t host_cpu);

// Kicks are served by calling zalt_dispatch_ipi on a thread of the target
// CPU (on) or only recorded (off, the default).
void deliver_kicks(bool on);
std::vector<kick> kicks();
std::vector<timer_arm> timers();
std::vector<uint32_t> idle_signals();
void clear_records();

// The time-stamp counter every CPU reads, and the host time counter.
void set_tsc(uint64_t tsc);
void set_hostime(uint64_t t);
// Each host-time read advances the counter (and the TSC) by these steps.
void set_hostime_step(uint64_t hostime_step, uint64_t tsc_step);
// The host-time read after `reads_before` more comes late: both counters
// move on by `steps` steps before it, as when the host deschedules the
// reader between its TSC read and this one.
void stall_hostime_read(int reads_before, uint64_t steps);

// Counts of zi_halt_vm and zi_wake_vm calls.
int halts();
int wakes();

}  // namespace fake_cpus
