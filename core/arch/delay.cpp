// Busy-wait delays on the time-stamp counter.
#include "core/lib.h"
#include "core/time.h"

namespace vyr {

namespace {

u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

}  // namespace

void __udelay(unsigned long usecs)
{
    // cpu_khz / 1000 as a multiply and shift: 0x10624DD3 / 2^38 is 1/1000.
    u32 ticks_per_usec = (static_cast<u64>(cpu_khz) * 0x10624DD3u) >> 38;
    u64 ticks = static_cast<u64>(usecs) * ticks_per_usec;
    u64 start = rdtsc();
    while (rdtsc() - start < ticks)
        asm volatile("pause");
}

}  // namespace vyr
