// Sets of core CPUs: one bit per core CPU number (0 to 31).
#pragma once

#include "core/bitops.h"
#include "core/types.h"

namespace vyr {

using cpumask_t = u32;

// cpu must be below 32, as a wider shift is undefined; CPU 3 gives 0x8.
constexpr cpumask_t cpumask_of(unsigned int cpu)
{
    return 1u << cpu;
}

inline bool cpu_isset(unsigned int cpu, cpumask_t mask)
{
    return (mask >> cpu) & 1;
}

inline unsigned int cpus_weight(cpumask_t mask)
{
    return generic_hweight32(mask);
}

// Lowest CPU of the mask; 32 for an empty mask.
inline unsigned int first_cpu(cpumask_t mask)
{
    return mask ? __builtin_ctz(mask) : 32;
}

inline void cpu_set_atomic(unsigned int cpu, volatile cpumask_t *mask)
{
    // Atomic, so that CPUs changing different bits of one mask at the same time do not lose each
    // other's update.
    __atomic_fetch_or(mask, cpumask_of(cpu), __ATOMIC_SEQ_CST);
}

inline void cpu_clear_atomic(unsigned int cpu, volatile cpumask_t *mask)
{
    __atomic_fetch_and(mask, ~cpumask_of(cpu), __ATOMIC_SEQ_CST);
}

// The mask is evaluated again for each of the 32 numbers, so changes during the walk are seen. The
// body forms the else branch, which keeps a caller's own else from binding to the hidden if.
#define for_each_cpu_mask(cpu, mask)                                         \
    for (unsigned int cpu = 0; cpu < 32; cpu++)                              \
        if (!::vyr::cpu_isset(cpu, (mask))) {                                \
        } else

extern volatile cpumask_t cpu_online_map;
extern cpumask_t cpu_possible_map;

#define for_each_online_cpu(cpu) for_each_cpu_mask(cpu, ::vyr::cpu_online_map)

}  // namespace vyr
