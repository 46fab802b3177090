// Timers: a function called at an absolute system time on a chosen core CPU.
#pragma once

#include "core/time.h"
#include "core/types.h"

namespace vyr {

enum : u8 {
    TSTAT_inactive = 0,
    TSTAT_killed = 1,
    TSTAT_in_heap = 2,
    TSTAT_in_list = 3,
};

struct timer {
    s_time_t expires;
    union {
        unsigned int heap_offset;  // 1-based position while in the heap
        timer *list_next;          // next timer while in the overflow list
    };
    void (*function)(void *);
    void *data;
    u16 cpu;
    u8 status;
};

inline void init_timer(timer *t, void (*function)(void *), void *data, unsigned int cpu)
{
    *t = timer{};
    t->function = function;
    t->data = data;
    t->cpu = static_cast<u16>(cpu);
}

inline bool active_timer(const timer *t)
{
    return t->status > TSTAT_killed;
}

void set_timer(timer *t, s_time_t expires);
void stop_timer(timer *t);
void migrate_timer(timer *t, unsigned int new_cpu);
void kill_timer(timer *t);
void process_pending_timers();
void timer_init();

// Debug key 'a': "dump timer queues".
void dump_timerq(unsigned char key);

// Programs this CPU's host timer for the deadline; 0 when it has passed.
int reprogram_timer(s_time_t deadline);

// The deadline last programmed on each CPU (0 = none).
s_time_t timer_deadline_of(unsigned int cpu);

}  // namespace vyr
