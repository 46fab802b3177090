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

}  // namespace vyr
