// A call that recurses until the thread's stack runs out, for the tests of
// what a stack overflow in core code does.
#pragma once

namespace test_support {

inline volatile bool g_stack_overflow_stops = false;

// Each frame holds half a kilobyte the compiler cannot drop; the recursion
// is not a tail call. Returns only when told to stop, which nothing does.
__attribute__((noinline)) inline unsigned recurse_until_the_stack_ends(unsigned depth)
{
    volatile char frame[512];
    frame[depth % sizeof frame] = char(depth);
    if (g_stack_overflow_stops)
        return depth;
    return recurse_until_the_stack_ends(depth + 1) + unsigned(frame[depth % sizeof frame]);
}

}  // namespace test_support
