// Scheduling bookkeeping: run states, blocking and waking, and the mapping of
// a guest virtual CPU's sleep and wake onto its host runner thread.
#pragma once

#include "core/domain.h"
#include "core/spinlock.h"
#include "core/time.h"
#include "core/timer.h"

struct vm_info;

namespace vyr {

struct task_slice {
    vcpu *task;
    s_time_t time;
};

// A table of scheduler hooks. Entries may be null, so a caller tests a hook before using it. The
// host scheduler fills the table by position, so the order of fields matters.
struct scheduler {
    const char *name;
    const char *opt_name;
    unsigned int sched_id;
    void (*init)(void);
    int (*init_domain)(domain *);
    void (*destroy_domain)(domain *);
    int (*init_vcpu)(vcpu *);
    void (*destroy_vcpu)(vcpu *);
    void (*sleep)(vcpu *);
    void (*wake)(vcpu *);
    void (*yield)(vcpu *);
    task_slice (*do_schedule)(s_time_t);
    int (*pick_cpu)(vcpu *);
    int (*adjust)(domain *, void *);
    void (*dump_settings)(void);
    void (*dump_cpu_state)(int);
};

extern const scheduler sched_host_def;

// One record for each virtual CPU, reached through its sched_priv. It starts zeroed, that is, not
// halted and without a vm_info.
struct hostsched_info {
    ::vm_info *hi_vm_info;
    volatile unsigned long hi_host_halted;  // bit 0: runner parked or about to park
};

struct schedule_data {
    // Guards the run states of virtual CPUs whose processor is this CPU.
    spinlock_t schedule_lock;
    vcpu *curr;
    vcpu *idle;
    void *sched_priv;
    timer s_timer;
} __attribute__((aligned(128)));

DECLARE_PER_CPU(schedule_data, schedule_data);

// A set pause flag or a positive count on either the virtual CPU or its domain is enough to stop
// it.
inline bool vcpu_runnable(const vcpu *v)
{
    return v->pause_flags == 0 && atomic_read(&v->pause_count) <= 0 &&
           atomic_read(&v->domain->pause_count) <= 0;
}

void scheduler_init();
[[nodiscard]] int sched_init_vcpu(vcpu *v, unsigned int cpu);
void sched_destroy_vcpu(vcpu *v);
int sched_init_domain(domain *d);
[[noreturn]] void sched_destroy_domain(domain *d);

void vcpu_sleep_nosync(vcpu *v);
void vcpu_sleep_sync(vcpu *v);
void vcpu_wake(vcpu *v);

void schedule();
// Must run on next's own CPU, with next not yet running.
void schedule_vcpu(vcpu *next);
void context_saved(vcpu *prev);

long do_sched_op_compat(int cmd, unsigned long arg);
enum : int {
    SCHEDOP_yield = 0,
    SCHEDOP_block = 1,
    SCHEDOP_shutdown = 2,
};

void hostsched_setup_vm(vcpu *v, ::vm_info *vm);
// Returns with host preemption allowed, whatever it was on entry.
void hostsched_halt_vm(vcpu *v);
void hostsched_vcpu_wake(vcpu *v);
void hostsched_vcpu_softirq(vcpu *v);

void vcpu_runstate_get(vcpu *v, vcpu_runstate_info *out);
void domain_runstate_get(domain *d, domain_runstate_info *out);

}  // namespace vyr
