// A short look for something another thread is about to do, before
// sleeping on it: a hand-over of a processor or of its interrupts ends
// within microseconds, and a thread woken from a sleep takes far longer than
// that to run again. The other thread may share the looking thread's host
// processor, so the look gives it away at each turn.
#pragma once

#include <sched.h>
#include <stdint.h>
#include <time.h>

namespace platform::cpu {

// How long such a look lasts.
constexpr int64_t kBriefLookNs = 50000;

inline int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether `seen()` came true within kBriefLookNs.
template <typename Seen>
bool brief_look(Seen seen)
{
    const int64_t end = monotonic_ns() + kBriefLookNs;
    for (;;) {
        if (seen())
            return true;
        if (monotonic_ns() >= end)
            return false;
        sched_yield();
    }
}

}  // namespace platform::cpu
