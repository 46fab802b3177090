// One-shot kernel timers: one thread watches every armed timer against the
// system clock and queues a timer's DPC when it falls due.
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/system_time.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Never destroyed: threads of this layer may still wait on them at exit.

std::mutex &timer_lock = *new std::mutex;
std::condition_variable &timers_changed = *new std::condition_variable;
std::vector<KTIMER *> &armed = *new std::vector<KTIMER *>;
bool started;

void timer_thread()
{
    // The lock is released only while waiting, so the scan and the queuing of DPCs see a list that
    // no caller is changing.
    std::unique_lock<std::mutex> g(timer_lock);
    for (;;) {
        int64_t now = platform::kernel::system_time_now();
        int64_t next = INT64_MAX;
        for (size_t i = 0; i < armed.size();) {
            KTIMER *t = armed[i];
            if (t->DueTime <= now) {
                // The next timer moves into slot i, so i must not advance here.
                armed.erase(armed.begin() + long(i));
                t->Inserted = 0;
                // The DPC gets the due time as two 32-bit halves, low half first. A timer without
                // a DPC just leaves the list.
                if (t->Dpc)
                    KeInsertQueueDpc(t->Dpc, reinterpret_cast<void *>(uint32_t(t->DueTime)),
                                     reinterpret_cast<void *>(uint32_t(t->DueTime >> 32)));
                continue;
            }
            next = std::min(next, t->DueTime);
            ++i;
        }
        if (next == INT64_MAX) {
            // With nothing armed there is no time to watch for, so only KeSetTimer's notification
            // ends this wait.
            timers_changed.wait(g);
            continue;
        }
        int64_t ns = platform::kernel::system_time_recheck_ns(next);
        // Changes to the manual clock signal another condition variable, so the sleep is capped at
        // 10 ms: a timer one second away is looked at about every 10 ms, one 2 ms away after 2 ms.
        timers_changed.wait_for(g, std::chrono::nanoseconds(std::min<int64_t>(ns, 10000000)));
    }
}

}  // namespace

extern "C" {

void KeInitializeTimer(KTIMER *timer)
{
    timer->DueTime = 0;
    timer->Dpc = nullptr;
    timer->Inserted = 0;
    timer->Next = nullptr;
}

BOOLEAN KeSetTimer(KTIMER *timer, LARGE_INTEGER due_time, KDPC *dpc)
{
    int64_t now = platform::kernel::system_time_now();
    // Zero or a negative value is relative to now: -50000 gives now + 50000, which is 5 ms ahead.
    // A positive value is an absolute system time.
    int64_t due = due_time.QuadPart <= 0 ? now - due_time.QuadPart : due_time.QuadPart;
    std::lock_guard<std::mutex> g(timer_lock);
    BOOLEAN was = timer->Inserted;
    timer->DueTime = due;
    timer->Dpc = dpc;
    // A timer that is already armed keeps its single list entry and only takes the new due time
    // and DPC.
    if (!was) {
        timer->Inserted = 1;
        armed.push_back(timer);
    }
    if (!started) {
        started = true;
        std::thread(timer_thread).detach();
    }
    timers_changed.notify_all();
    return was;
}

BOOLEAN KeCancelTimer(KTIMER *timer)
{
    std::lock_guard<std::mutex> g(timer_lock);
    BOOLEAN was = timer->Inserted;
    if (was) {
        armed.erase(std::remove(armed.begin(), armed.end(), timer), armed.end());
        timer->Inserted = 0;
    }
    // False means the timer was not armed, perhaps because it has already fired; a DPC it queued
    // is not withdrawn here.
    return was;
}

}  // extern "C"
