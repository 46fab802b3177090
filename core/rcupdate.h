// Read-copy update. Nothing in this core queues a callback, so no batch ever
// starts; the soft-interrupt loop still asks whether work is pending.
#pragma once

#include "core/spinlock.h"
#include "core/cpumask.h"

namespace vyr {

struct rcu_head {
    rcu_head *next;
    void (*func)(rcu_head *);
};

struct rcu_ctrlblk {
    long cur;        // current batch number
    long completed;  // number of the last completed batch
    int next_pending;
    spinlock_t lock;
    cpumask_t cpumask;  // CPUs that owe a quiescent state
};

struct rcu_data {
    long quiescbatch;
    int qs_pending;
    long batch;
    rcu_head *nxtlist;
    rcu_head **nxttail;
    rcu_head *curlist;
    rcu_head **curtail;
    rcu_head *donelist;
    rcu_head **donetail;
    long qlen;
    long blimit;
    int cpu;
};

bool rcu_pending(unsigned int cpu);
void rcu_check_callbacks(unsigned int cpu);
void rcu_init();
void rcu_online_cpu(unsigned int cpu);
void call_rcu(rcu_head *head, void (*func)(rcu_head *));

inline void rcu_read_lock()
{
}
inline void rcu_read_unlock()
{
}

}  // namespace vyr
