// Linear scales from counter ticks to nanoseconds: a delta is shifted, then
// multiplied by a 32-bit binary fraction.
#pragma once

#include "core/types.h"

namespace vyr {

struct time_scale {
    int shift;
    u32 mul_frac;
};

// (a << 32) / b for a < b.
inline u32 div_frac(u32 a, u32 b)
{
    u32 q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "a"(0u), "d"(a), "rm"(b));
    return q;
}

// (a * b) >> 32.
inline u32 mul_frac(u32 a, u32 b)
{
    return static_cast<u32>((static_cast<u64>(a) * b) >> 32);
}

inline u64 scale_delta(u64 delta, const time_scale *scale)
{
    if (scale->shift < 0)
        delta >>= -scale->shift;
    else
        delta <<= scale->shift;
    u64 lo = (static_cast<u64>(static_cast<u32>(delta)) * scale->mul_frac) >> 32;
    u64 hi = static_cast<u64>(static_cast<u32>(delta >> 32)) * scale->mul_frac;
    return lo + hi;
}

// The scale for a counter of the given ticks per second (nonzero).
void set_time_scale(time_scale *ts, u64 ticks_per_sec);

// The new scale of one calibration epoch: stime_elapsed nanoseconds of
// platform time against tsc_elapsed ticks, slowed by the error factor when
// the local clock ran ahead by local_ahead nanoseconds (0: not ahead).
time_scale calibration_scale(u64 stime_elapsed, u64 tsc_elapsed, u64 local_ahead);

}  // namespace vyr
