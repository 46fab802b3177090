// Read-copy update with batches of callbacks per CPU. Inert in this system
// (call_rcu has no caller), but complete so the soft-interrupt hook is real.
#include "core/rcupdate.h"

#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/softirq.h"

namespace vyr {

namespace {

// cur and completed start equal, which means that no batch is in progress.
rcu_ctrlblk rcu_ctrl = {-300, -300, 0, SPIN_LOCK_UNLOCKED, 0};
DEFINE_PER_CPU(rcu_data, rcu_data);

constexpr long qhimark = 10000;
constexpr long qlowmark = 100;
constexpr long default_blimit = 10;
constexpr long unlimited = 0x7FFFFFFF;

// Compares by signed difference, so batch numbers may be negative. With completed at -300, batch
// -299 gives -1 and is not done; once completed reaches -299 the difference is 0 and it is.
bool batch_done(long completed, long batch)
{
    return completed - batch >= 0;
}

// Starts the next batch once every CPU reported on the previous one.
void rcu_start_batch(rcu_ctrlblk *rcp)
{
    if (rcp->next_pending && rcp->completed == rcp->cur) {
        rcp->next_pending = 0;
        // next_pending must be seen cleared before the new cur. A CPU that reads the new cur for
        // its batch number then also sees that it has to ask for another batch.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        rcp->cur++;
        rcp->cpumask = cpu_online_map;
    }
}

// Called with rcp->lock held. The last CPU to clear its bit completes the batch and at once starts
// the next one if it was asked for.
void cpu_quiet(unsigned int cpu, rcu_ctrlblk *rcp)
{
    rcp->cpumask &= ~cpumask_of(cpu);
    if (rcp->cpumask == 0) {
        rcp->completed = rcp->cur;
        rcu_start_batch(rcp);
    }
}

void rcu_check_quiescent_state(rcu_ctrlblk *rcp, rcu_data *rdp)
{
    // The first pass that sees a new batch only notes it, since that pass may have begun before
    // the batch did. A later pass reports.
    if (rdp->quiescbatch != rcp->cur) {
        rdp->qs_pending = 1;
        rdp->quiescbatch = rcp->cur;
        return;
    }
    if (!rdp->qs_pending)
        return;
    // Every pass through the soft-interrupt loop is a quiescent state.
    rdp->qs_pending = 0;
    spin_lock(&rcp->lock);
    // Compared again under the lock, so that a report counts only for the batch it was noted for.
    if (rdp->quiescbatch == rcp->cur)
        cpu_quiet(rdp->cpu, rcp);
    spin_unlock(&rcp->lock);
}

void rcu_do_batch(rcu_data *rdp)
{
    long count = 0;
    rcu_head *list = rdp->donelist;
    while (list != nullptr) {
        // Read before the call, because the callback may free the record that holds the link.
        rcu_head *next = list->next;
        list->func(list);
        list = next;
        rdp->qlen--;
        // With the usual limit of 10, a list of 25 runs 10 callbacks, keeps 15 on donelist and
        // raises the soft interrupt again.
        if (++count >= rdp->blimit)
            break;
    }
    if (rdp->blimit == unlimited && rdp->qlen <= qlowmark)
        rdp->blimit = default_blimit;
    rdp->donelist = list;
    if (rdp->donelist == nullptr)
        rdp->donetail = &rdp->donelist;
    else
        raise_softirq(RCU_SOFTIRQ);
}

// Moves callbacks from nxtlist to curlist to donelist. With one CPU and cur at -300, the first
// pass gives them batch -299, starts it and notes it. The second pass reports and completes it,
// and the third runs them.
void rcu_process_callbacks()
{
    rcu_ctrlblk *rcp = &rcu_ctrl;
    rcu_data *rdp = &this_cpu(rcu_data);

    if (rdp->curlist && batch_done(rcp->completed, rdp->batch)) {
        *rdp->donetail = rdp->curlist;
        rdp->donetail = rdp->curtail;
        rdp->curlist = nullptr;
        rdp->curtail = &rdp->curlist;
    }
    if (rdp->nxtlist && !rdp->curlist) {
        // call_rcu appends to nxtlist with interrupts off, so the list and its tail must be taken
        // over together in the same way.
        unsigned long flags = local_irq_save_flags();
        rdp->curlist = rdp->nxtlist;
        rdp->curtail = rdp->nxttail;
        rdp->nxtlist = nullptr;
        rdp->nxttail = &rdp->nxtlist;
        local_irq_restore(flags);
        rdp->batch = rcp->cur + 1;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!rcp->next_pending) {
            spin_lock(&rcp->lock);
            rcp->next_pending = 1;
            rcu_start_batch(rcp);
            spin_unlock(&rcp->lock);
        }
    }
    rcu_check_quiescent_state(rcp, rdp);
    if (rdp->donelist)
        rcu_do_batch(rdp);
}

}  // namespace

// A curlist whose batch is still running does not count as work by itself; this CPU may only be
// waiting for others.
bool rcu_pending(unsigned int cpu)
{
    rcu_ctrlblk *rcp = &rcu_ctrl;
    rcu_data *rdp = &per_cpu(rcu_data, cpu);
    if (rdp->curlist && batch_done(rcp->completed, rdp->batch))
        return true;
    if (!rdp->curlist && rdp->nxtlist)
        return true;
    if (rdp->donelist)
        return true;
    if (rdp->quiescbatch != rcp->cur || rdp->qs_pending)
        return true;
    return false;
}

void rcu_check_callbacks(unsigned int)
{
    raise_softirq(RCU_SOFTIRQ);
}

void rcu_online_cpu(unsigned int cpu)
{
    rcu_data *rdp = &per_cpu(rcu_data, cpu);
    *rdp = rcu_data{};
    rdp->quiescbatch = rcu_ctrl.completed;
    // An empty list has its tail pointing at its own head pointer. Appending writes through the
    // tail, so these must be set before the first call_rcu on this CPU.
    rdp->nxttail = &rdp->nxtlist;
    rdp->curtail = &rdp->curlist;
    rdp->donetail = &rdp->donelist;
    rdp->blimit = default_blimit;
    rdp->cpu = static_cast<int>(cpu);
}

void rcu_init()
{
    // The other numbered CPUs come online without passing rcu_online_cpu; a
    // zeroed record would look like an unacknowledged batch there.
    for_each_cpu_mask(cpu, cpu_possible_map)
        rcu_online_cpu(cpu);
    rcu_online_cpu(smp_processor_id());
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
}

// The record is linked in place, not copied, so it must stay valid until func receives it. Once
// more than 10000 are queued the limit per pass is lifted, and rcu_do_batch restores it at 100 or
// fewer.
void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
    head->func = func;
    head->next = nullptr;
    unsigned long flags = local_irq_save_flags();
    rcu_data *rdp = &this_cpu(rcu_data);
    *rdp->nxttail = head;
    rdp->nxttail = &head->next;
    if (++rdp->qlen > qhimark)
        rdp->blimit = unlimited;
    local_irq_restore(flags);
}

}  // namespace vyr
