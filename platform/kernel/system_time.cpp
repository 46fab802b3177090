/*
 * Keeps one clock, read either from the host's real time or from a manually set value, and lets
 * threads sleep until it reaches a deadline. Each change of the clock updates the atomics first
 * and then wakes the sleepers, which read the clock again and work out afresh how long to wait.
 */
#include "platform/kernel/system_time.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/preemption.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::kernel {

namespace {

// Never destroyed: threads of this layer may still wait on them at exit.

std::atomic<bool> manual;
std::atomic<int64_t> manual_time;
std::mutex &clock_lock = *new std::mutex;
std::condition_variable &clock_changed = *new std::condition_variable;

int64_t real_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochSystemTime + int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

void notify()
{
    // A sleeper reads the clock and starts waiting under this lock, so the wake-up cannot slip in
    // between the two and be missed.
    std::lock_guard<std::mutex> g(clock_lock);
    clock_changed.notify_all();
}

}  // namespace

int64_t system_time_now()
{
    return manual.load() ? manual_time.load() : real_now();
}

void set_manual_system_time(int64_t time)
{
    // The time goes in before the flag, so a reader that sees the manual clock switched on never
    // gets the value from before this call.
    manual_time.store(time);
    manual.store(true);
    notify();
}

void advance_manual_system_time(int64_t delta)
{
    manual_time.fetch_add(delta);
    notify();
}

void use_real_system_time()
{
    manual.store(false);
    notify();
}

int64_t system_time_recheck_ns(int64_t deadline)
{
    int64_t left = deadline - system_time_now();
    if (left <= 0)
        return 0;
    // A manual clock moves only when told; look again now and then anyway.
    int64_t ns = left * 100;
    return manual.load() && ns > 20000000 ? 20000000 : ns;
}

void wait_for_system_time(int64_t deadline)
{
    std::unique_lock<std::mutex> g(clock_lock);
    for (;;) {
        int64_t ns = system_time_recheck_ns(deadline);
        if (ns <= 0)
            return;
        clock_changed.wait_for(g, std::chrono::nanoseconds(ns));
    }
}

}  // namespace platform::kernel

extern "C" void KeQuerySystemTime(LARGE_INTEGER *time)
{
    time->QuadPart = platform::kernel::system_time_now();
    platform::kernel::preemption_point();
}
