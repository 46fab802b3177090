// The TLB-flush clock: a global counter stamped on every full flush, so that
// pages freed or retyped since a CPU's last flush are the only ones that make
// that CPU flush again.
#pragma once

#include "core/cpumask.h"
#include "core/types.h"

namespace vyr {

constexpr unsigned int FLUSH_ORDER_MASK = 0xff;
constexpr unsigned int FLUSH_TLB = 0x100;
constexpr unsigned int FLUSH_TLB_GLOBAL = 0x200;
constexpr unsigned int FLUSH_CACHE = 0x400;
constexpr unsigned int FLUSH_ORDER(unsigned int order)
{
    return order + 1;
}

// Counts modulo 1024; 0 while a wrap is being handled.
constexpr u32 TLBCLOCK_MASK = 0x3ff;
extern volatile u32 tlbflush_clock;
// Clock value at each core CPU's last full flush.
extern volatile u32 tlbflush_time[32];

inline u32 tlbflush_current_time()
{
    return tlbflush_clock;
}

// Whether a CPU whose last flush is cpu_stamp may still hold entries for a
// page last used at lastuse_stamp.
inline bool NEED_FLUSH(u32 cpu_stamp, u32 lastuse_stamp)
{
    u32 curr_time = tlbflush_current_time();
    return curr_time == 0 || (cpu_stamp <= lastuse_stamp && lastuse_stamp <= curr_time);
}

// Drops from mask every CPU that has flushed since page_timestamp.
inline cpumask_t tlbflush_filter(cpumask_t mask, u32 page_timestamp)
{
    for (unsigned int cpu = 0; cpu < 32; cpu++)
        if ((mask >> cpu) & 1 && !NEED_FLUSH(tlbflush_time[cpu], page_timestamp))
            mask &= ~(1u << cpu);
    return mask;
}

u32 pre_flush();
void post_flush(u32 t);

// Soft-interrupt handler of a new clock period: flushes every other online
// CPU and restarts the clock at 1.
void new_tlbflush_clock_period();

// Flushes this CPU (flags above); host preemption is stopped meanwhile.
void flush_area_local(const void *va, unsigned int flags);

}  // namespace vyr
