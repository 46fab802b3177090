// The system clock: 100 ns units since 1601-01-01, from the real time by
// default. Tests replace it with a clock of their own; waits on absolute or
// relative times (KeDelayExecutionThread, KeWaitForSingleObject, timers)
// follow whichever clock is in force.
#pragma once

#include <stdint.h>

namespace platform::kernel {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochSystemTime = 116444736000000000LL;

int64_t system_time_now();

// Replaces the clock with a fixed time that only set_manual_system_time and
// advance_manual_system_time move; wakes every wait to look at it again.
void set_manual_system_time(int64_t time);
void advance_manual_system_time(int64_t delta);
// Back to the real clock.
void use_real_system_time();

// Sleeps the calling thread until the system clock reaches `deadline`.
void wait_for_system_time(int64_t deadline);

// For waits that also watch a condition: the longest real time (in
// nanoseconds) to sleep before the clock must be looked at again.
int64_t system_time_recheck_ns(int64_t deadline);

}  // namespace platform::kernel
