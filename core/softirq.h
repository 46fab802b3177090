// Soft interrupts: numbered deferred work per core CPU, run by whichever host
// thread runs that CPU's pending work (the guest's runner or the idle thread).
#pragma once

#include "core/arch/current.h"
#include "core/cpumask.h"
#include "core/types.h"

namespace vyr {

enum : unsigned int {
    TIMER_SOFTIRQ = 0,
    SCHEDULE_SOFTIRQ = 1,
    NEW_TLBFLUSH_CLOCK_PERIOD_SOFTIRQ = 2,
    PAGE_SCRUB_SOFTIRQ = 3,
    RCU_SOFTIRQ = 4,
    STOPMACHINE_SOFTIRQ = 5,
    TASKLET_SOFTIRQ = 6,
    NR_COMMON_SOFTIRQS = 7,
    LOCAL_TIME_CALIBRATION_SOFTIRQ = 8,
    VCPU_KICK_SOFTIRQ = 9,
    NR_SOFTIRQS = 10,
};

// Per core CPU, 128 bytes apart.
struct irq_cpustat_t {
    volatile unsigned long __softirq_pending;
    volatile unsigned int __local_irq_count;  // nonzero: interrupt context
} __attribute__((aligned(128)));

extern irq_cpustat_t irq_stat[NR_CPUS];

#define softirq_pending(cpu) (::vyr::irq_stat[(cpu)].__softirq_pending)
#define local_irq_count(cpu) (::vyr::irq_stat[(cpu)].__local_irq_count)

inline bool in_irq()
{
    return local_irq_count(smp_processor_id()) != 0;
}

inline void irq_enter()
{
    __atomic_fetch_add(&local_irq_count(smp_processor_id()), 1, __ATOMIC_SEQ_CST);
}

inline void irq_exit()
{
    __atomic_fetch_sub(&local_irq_count(smp_processor_id()), 1, __ATOMIC_SEQ_CST);
}

using softirq_handler = void (*)(void);

void open_softirq(unsigned int nr, softirq_handler handler);
void raise_softirq(unsigned int nr);
// raise_softirq for a caller that has the executing CPU's number at hand.
void raise_local_softirq(unsigned int cpu, unsigned int nr);
void cpu_raise_softirq(unsigned int cpu, unsigned int nr);
void cpumask_raise_softirq(cpumask_t mask, unsigned int nr);
void do_softirq();

extern "C" void zalt_do_softirq(void);

// The empty handler of VCPU_KICK_SOFTIRQ: raising it only makes the CPU
// leave the guest and look at its virtual CPU again.
void init_vcpu_kick_softirq();

// Tasklets are not run by this core: scheduling one drops the work.
struct tasklet {
    struct tasklet *next;
    bool is_scheduled, is_running, is_dead;
    void (*func)(unsigned long);
    unsigned long data;
};

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(tasklet *t);
void tasklet_kill(tasklet *t);

}  // namespace vyr
