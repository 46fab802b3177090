// 64-bit division without the compiler's runtime: the core links against
// nothing, so 64-bit quotients are built from the processor's 64/32 divide.
#pragma once

#include "core/types.h"

namespace vyr {

// Divides n in place by a 32-bit divisor and returns the remainder.
inline u32 do_div(u64 &n, u32 base)
{
    u32 high = static_cast<u32>(n >> 32);
    u32 high_quotient = high / base;
    u32 low_quotient, rem;
    asm("divl %4"
        : "=a"(low_quotient), "=d"(rem)
        : "a"(static_cast<u32>(n)), "d"(high % base), "rm"(base));
    n = (static_cast<u64>(high_quotient) << 32) | low_quotient;
    return rem;
}

// a * b / c with a 96-bit intermediate (b and c 32-bit).
inline u64 muldiv64(u64 a, u32 b, u32 c)
{
    u64 low = static_cast<u64>(static_cast<u32>(a)) * b;
    u64 high = (a >> 32) * b + (low >> 32);
    u64 q_high = high;
    u32 rem = do_div(q_high, c);
    // Divide (rem:low32) next; rem < c, so it fits the 64/32 divide.
    u64 rest = (static_cast<u64>(rem) << 32) | static_cast<u32>(low);
    do_div(rest, c);
    return (q_high << 32) + rest;
}

// Unsigned 64-bit quotient for any divisor (shift and subtract when the
// divisor does not fit 32 bits).
inline u64 div64_u64(u64 n, u64 d)
{
    if ((d >> 32) == 0) {
        do_div(n, static_cast<u32>(d));
        return n;
    }
    if (n < d)
        return 0;
    u64 q = 0;
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    d <<= shift;
    for (; shift >= 0; shift--, d >>= 1) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
    }
    return q;
}

}  // namespace vyr
