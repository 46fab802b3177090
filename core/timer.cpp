// Timers: per CPU a binary min-heap of armed timers with a sorted overflow
// list for when the heap is full; the earliest deadline is programmed into
// the CPU's host one-shot timer, whose expiry raises TIMER_SOFTIRQ.
#include "core/timer.h"

#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/cpumask.h"
#include "core/follow_lock.h"
#include "core/keyhandler.h"
#include "core/lib.h"
#include "core/softirq.h"
#include "core/spinlock.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Timers due within this slop run in the same pass.
constexpr s_time_t TIMER_SLOP = 50000;

struct timers_t {
    spinlock_t lock;
    timer **heap;
    timer *list;
    timer *running;
    // Callers of the soft interrupt now on this CPU. Several host threads
    // stand for one CPU (its idle thread, a control request, the guest's
    // runner): one of them runs the passes, and a pass asked for meanwhile
    // is run by it, so handlers of one CPU never run side by side.
    unsigned int callers;
} __attribute__((aligned(128)));

DEFINE_PER_CPU(timers_t, timers);
DEFINE_PER_CPU(s_time_t, timer_deadline);

// Every CPU starts on this shared heap of limit 0, so its first timers go to
// the overflow list until the soft interrupt grows a heap of its own.
timer *dummy_heap;

// Element 0 of a heap holds its size and limit.
inline u16 &heap_size(timer **heap)
{
    return reinterpret_cast<u16 *>(&heap[0])[0];
}
inline u16 &heap_limit(timer **heap)
{
    return reinterpret_cast<u16 *>(&heap[0])[1];
}

void down_heap(timer **heap, unsigned int pos)
{
    unsigned int sz = heap_size(heap), nxt;
    timer *t = heap[pos];
    while ((nxt = pos << 1) <= sz) {
        if (nxt + 1 <= sz && heap[nxt + 1]->expires < heap[nxt]->expires)
            nxt++;
        if (heap[nxt]->expires > t->expires)
            break;
        heap[pos] = heap[nxt];
        heap[pos]->heap_offset = pos;
        pos = nxt;
    }
    heap[pos] = t;
    t->heap_offset = pos;
}

void up_heap(timer **heap, unsigned int pos)
{
    timer *t = heap[pos];
    while (pos > 1 && t->expires < heap[pos >> 1]->expires) {
        heap[pos] = heap[pos >> 1];
        heap[pos]->heap_offset = pos;
        pos >>= 1;
    }
    heap[pos] = t;
    t->heap_offset = pos;
}

// True when the removed timer was the earliest.
bool remove_from_heap(timer **heap, timer *t)
{
    unsigned int sz = heap_size(heap);
    unsigned int pos = t->heap_offset;
    if (pos == sz) {
        heap_size(heap) = static_cast<u16>(sz - 1);
        return pos == 1;
    }
    heap[pos] = heap[sz];
    heap[pos]->heap_offset = pos;
    heap_size(heap) = static_cast<u16>(--sz);
    if (pos > 1 && heap[pos]->expires < heap[pos >> 1]->expires)
        up_heap(heap, pos);
    else
        down_heap(heap, pos);
    return pos == 1;
}

// True when the timer became the earliest. Fails (false, not added) when the
// heap is full; the caller checks the status.
bool add_to_heap(timer **heap, timer *t)
{
    unsigned int sz = heap_size(heap);
    if (sz == heap_limit(heap))
        return false;
    heap_size(heap) = static_cast<u16>(++sz);
    heap[sz] = t;
    t->heap_offset = sz;
    up_heap(heap, sz);
    return t->heap_offset == 1;
}

bool remove_from_list(timer **pprev, timer *t)
{
    timer *curr;
    while ((curr = *pprev) != t)
        pprev = &curr->list_next;
    bool first = pprev == &per_cpu(timers, t->cpu).list;
    *pprev = t->list_next;
    return first;
}

// Stable for equal times: a timer goes after every earlier or equal one.
bool add_to_list(timer **pprev, timer *t)
{
    timer **first = pprev;
    timer *curr;
    while ((curr = *pprev) != nullptr && curr->expires <= t->expires)
        pprev = &curr->list_next;
    t->list_next = *pprev;
    *pprev = t;
    return pprev == first;
}

bool remove_entry(timer *t)
{
    timers_t *ts = &per_cpu(timers, t->cpu);
    bool head;
    switch (t->status) {
    case TSTAT_in_heap:
        head = remove_from_heap(ts->heap, t);
        break;
    case TSTAT_in_list:
        head = remove_from_list(&ts->list, t);
        break;
    default:
        BUG();
    }
    t->status = TSTAT_inactive;
    return head;
}

bool add_entry(timer *t)
{
    timers_t *ts = &per_cpu(timers, t->cpu);
    ASSERT(t->status == TSTAT_inactive);
    t->heap_offset = 0;
    t->status = TSTAT_in_heap;
    if (heap_size(ts->heap) < heap_limit(ts->heap))
        return add_to_heap(ts->heap, t);
    t->status = TSTAT_in_list;
    return add_to_list(&ts->list, t);
}

void __add_timer(timer *t)
{
    if (add_entry(t))
        cpu_raise_softirq(t->cpu, TIMER_SOFTIRQ);
}

void __stop_timer(timer *t)
{
    if (remove_entry(t))
        cpu_raise_softirq(t->cpu, TIMER_SOFTIRQ);
}

// Takes the lock of the timer's CPU, following the timer if it migrates.
void timer_lock(timer *t)
{
    spin_lock_following([t] { return static_cast<unsigned int>(t->cpu); },
                        [](unsigned int cpu) { return &per_cpu(timers, cpu).lock; });
}

void timer_unlock(timer *t)
{
    spin_unlock(&per_cpu(timers, t->cpu).lock);
}

unsigned long timer_lock_irqsave(timer *t)
{
    unsigned long flags = local_irq_save_flags();
    timer_lock(t);
    return flags;
}

void timer_unlock_irqrestore(timer *t, unsigned long flags)
{
    timer_unlock(t);
    local_irq_restore(flags);
}

// The allocation cannot be made under the lock: the heap is looked at again
// once the lock is held, as another thread may have grown it meanwhile.
void grow_heap(timers_t *ts)
{
    spin_lock_irq(&ts->lock);
    unsigned int old_limit = heap_limit(ts->heap);
    spin_unlock_irq(&ts->lock);
    unsigned int new_limit = ((old_limit + 1) << 4) - 1;
    auto **heap = static_cast<timer **>(_xmalloc_array(sizeof(timer *), alignof(timer *),
                                                       new_limit + 1));
    if (heap == nullptr)
        return;  // timers keep working from the overflow list

    spin_lock_irq(&ts->lock);
    timer **old = ts->heap;
    if (heap_limit(old) != old_limit) {
        spin_unlock_irq(&ts->lock);
        xfree(heap);
        return;
    }
    memcpy(heap, old, (old_limit + 1) * sizeof(*heap));
    heap_limit(heap) = static_cast<u16>(new_limit);
    ts->heap = heap;
    spin_unlock_irq(&ts->lock);

    if (old_limit != 0)
        xfree(old);
}

void run_timer(timers_t *ts, timer *t)
{
    ts->running = t;
    void (*fn)(void *) = t->function;
    void *data = t->data;
    spin_unlock_irq(&ts->lock);
    fn(data);
    spin_lock_irq(&ts->lock);
}

void timer_pass(timers_t *ts, unsigned int cpu)
{
    if (__atomic_load_n(&ts->list, __ATOMIC_RELAXED) != nullptr)
        grow_heap(ts);

    spin_lock_irq(&ts->lock);

    // The overflow list goes back in: the heap may have room now.
    timer *t = ts->list;
    ts->list = nullptr;
    while (t != nullptr) {
        timer *next = t->list_next;
        t->status = TSTAT_inactive;
        add_entry(t);
        t = next;
    }

    s_time_t now = NOW();
    timer **heap;
    while (heap = ts->heap, heap_size(heap) != 0 && heap[1]->expires < now + TIMER_SLOP) {
        t = heap[1];
        remove_entry(t);
        run_timer(ts, t);
    }
    heap = ts->heap;
    s_time_t deadline = heap_size(heap) != 0 ? heap[1]->expires : 0;

    while ((t = ts->list) != nullptr) {
        if (t->expires >= now + TIMER_SLOP) {
            if (deadline == 0 || deadline > t->expires)
                deadline = t->expires;
            break;
        }
        ts->list = t->list_next;
        t->status = TSTAT_inactive;
        zalt_printk("timer_softirq_action for timer %p at %llx\n", static_cast<void *>(t),
                    static_cast<unsigned long long>(t->expires));
        run_timer(ts, t);
    }

    ts->running = nullptr;
    per_cpu(timer_deadline, cpu) = deadline;
    if (!reprogram_timer(deadline))
        raise_softirq(TIMER_SOFTIRQ);
    spin_unlock_irq(&ts->lock);
}

void timer_softirq_action()
{
    unsigned int cpu = smp_processor_id();
    timers_t *ts = &per_cpu(timers, cpu);
    if (__atomic_fetch_add(&ts->callers, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    for (;;) {
        timer_pass(ts, cpu);
        unsigned int one = 1;
        if (__atomic_compare_exchange_n(&ts->callers, &one, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
        // Callers came during the pass: one more pass serves them all.
        __atomic_store_n(&ts->callers, 1, __ATOMIC_RELEASE);
    }
}

}  // namespace

void dump_timerq(unsigned char)
{
    s_time_t now = NOW();
    printk("Dumping timer queues: NOW=0x%08X%08X\n", static_cast<u32>(static_cast<u64>(now) >> 32),
           static_cast<u32>(now));
    for_each_online_cpu(cpu) {
        timers_t *ts = &per_cpu(timers, cpu);
        printk("CPU[%02d] ", cpu);
        unsigned long flags;
        spin_lock_irqsave(&ts->lock, flags);
        for (unsigned int j = 1; j <= heap_size(ts->heap); j++) {
            timer *t = ts->heap[j];
            printk("  %d : %p ex=0x%08X%08X %p (%p)\n", j, static_cast<void *>(t),
                   static_cast<u32>(static_cast<u64>(t->expires) >> 32),
                   static_cast<u32>(t->expires), reinterpret_cast<void *>(t->function), t->data);
        }
        unsigned int j = 0;
        for (timer *t = ts->list; t != nullptr; t = t->list_next, j++)
            printk(" L%d : %p ex=0x%08X%08X %p (%p)\n", j, static_cast<void *>(t),
                   static_cast<u32>(static_cast<u64>(t->expires) >> 32),
                   static_cast<u32>(t->expires), reinterpret_cast<void *>(t->function), t->data);
        spin_unlock_irqrestore(&ts->lock, flags);
        printk("\n");
    }
}

void set_timer(timer *t, s_time_t expires)
{
    unsigned long flags = timer_lock_irqsave(t);
    if (active_timer(t))
        __stop_timer(t);
    t->expires = expires;
    if (t->status != TSTAT_killed)
        __add_timer(t);
    timer_unlock_irqrestore(t, flags);
}

void stop_timer(timer *t)
{
    unsigned long flags = timer_lock_irqsave(t);
    if (active_timer(t))
        __stop_timer(t);
    timer_unlock_irqrestore(t, flags);
}

void migrate_timer(timer *t, unsigned int new_cpu)
{
    for (;;) {
        unsigned int old_cpu = t->cpu;
        if (old_cpu == new_cpu)
            return;
        unsigned long flags = local_irq_save_flags();
        unsigned int first = old_cpu < new_cpu ? old_cpu : new_cpu;
        unsigned int second = old_cpu < new_cpu ? new_cpu : old_cpu;
        spin_lock(&per_cpu(timers, first).lock);
        spin_lock(&per_cpu(timers, second).lock);
        if (t->cpu != old_cpu) {
            spin_unlock(&per_cpu(timers, second).lock);
            spin_unlock(&per_cpu(timers, first).lock);
            local_irq_restore(flags);
            continue;
        }
        if (active_timer(t)) {
            __stop_timer(t);
            t->cpu = static_cast<u16>(new_cpu);
            __add_timer(t);
        } else {
            t->cpu = static_cast<u16>(new_cpu);
        }
        spin_unlock(&per_cpu(timers, second).lock);
        spin_unlock(&per_cpu(timers, first).lock);
        local_irq_restore(flags);
        return;
    }
}

void kill_timer(timer *t)
{
    BUG_ON(this_cpu(timers).running == t);

    unsigned long flags = timer_lock_irqsave(t);
    if (active_timer(t))
        __stop_timer(t);
    t->status = TSTAT_killed;
    timer_unlock_irqrestore(t, flags);

    for_each_online_cpu(cpu)
        while (__atomic_load_n(&per_cpu(timers, cpu).running, __ATOMIC_SEQ_CST) == t)
            asm volatile("pause" ::: "memory");
}

void process_pending_timers()
{
    unsigned int cpu = smp_processor_id();
    if (test_and_clear_bit(TIMER_SOFTIRQ, &softirq_pending(cpu)))
        timer_softirq_action();
}

int reprogram_timer(s_time_t deadline)
{
    if (deadline == 0)
        return 1;
    s_time_t delta = deadline - NOW();
    if (delta <= 0)
        return 0;
    zalt_info.zi_set_timer(x86_cpu_to_apicid[smp_processor_id()], static_cast<u64>(delta));
    return 1;
}

s_time_t timer_deadline_of(unsigned int cpu)
{
    return per_cpu(timer_deadline, cpu);
}

void timer_init()
{
    open_softirq(TIMER_SOFTIRQ, timer_softirq_action);
    // Size 0 and limit 0.
    dummy_heap = nullptr;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        spin_lock_init(&per_cpu(timers, cpu).lock);
        per_cpu(timers, cpu).heap = &dummy_heap;
        per_cpu(timers, cpu).list = nullptr;
        per_cpu(timers, cpu).running = nullptr;
        per_cpu(timers, cpu).callers = 0;
        per_cpu(timer_deadline, cpu) = 0;
    }
    register_keyhandler('a', dump_timerq, "dump timer queues");
}

}  // namespace vyr
