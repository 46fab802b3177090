// The time-stamp counter.
#pragma once

#include "core/types.h"

namespace vyr {

#ifdef ZALT_IMAGE
inline u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}
#else
// Host builds (unit tests): the test's host supplies the counter.
extern "C" u64 zalt_fake_rdtsc(void);
inline u64 rdtsc()
{
    return zalt_fake_rdtsc();
}
#endif

}  // namespace vyr
