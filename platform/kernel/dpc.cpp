// Deferred procedure calls: one queue and one worker thread per processor.
// The worker takes its processor at dispatch level and as a host interrupt
// (see platform/cpu/host_cpu.h) for each DPC it runs, so a DPC never runs
// beside a thread at dispatch level on the same processor, nor while the
// processor has interrupts off.
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/processors.h"
#include "platform/kernel/preemption.h"
#include "platform/cpu/host_cpu.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::kernel {
void set_thread_irql_for_dpc(KIRQL irql);
}

namespace {

// Never destroyed: threads of this layer may still wait on them at exit.

using platform::cpu::kMaxHostCpus;

struct processor_queue {
    std::condition_variable work;   // its worker waits for DPCs here
    std::deque<KDPC *> queued;
    bool running = false;
    bool started = false;
};

std::mutex &dpc_lock = *new std::mutex;
std::condition_variable &dpc_done = *new std::condition_variable;
std::array<processor_queue, kMaxHostCpus> &queues = *new std::array<processor_queue, kMaxHostCpus>;

void worker(unsigned cpu)
{
    (void)platform::cpu::host_cpu_bind(cpu);
    processor_queue &q = queues[cpu];
    std::unique_lock<std::mutex> g(dpc_lock);
    for (;;) {
        q.work.wait(g, [&] { return !q.queued.empty(); });
        // Take the processor before the DPC leaves its queue: a DPC starts
        // only when no other thread holds its processor, and until it starts
        // a second queueing merges into it.
        g.unlock();
        platform::kernel::enter_dispatch(cpu);
        platform::cpu::interrupt_begin(cpu);
        g.lock();
        if (q.queued.empty()) {  // removed meanwhile
            g.unlock();
            platform::cpu::interrupt_end(cpu);
            platform::kernel::leave_dispatch(cpu);
            g.lock();
            continue;
        }
        KDPC *dpc = q.queued.front();
        q.queued.pop_front();
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        void *context = dpc->DeferredContext;
        void *a1 = dpc->SystemArgument1;
        void *a2 = dpc->SystemArgument2;
        // From here on the DPC may be queued again.
        dpc->Queued = 0;
        q.running = true;
        g.unlock();

        platform::kernel::preemption_stop_threads(cpu);
        platform::kernel::set_thread_irql_for_dpc(DISPATCH_LEVEL);
        routine(dpc, context, a1, a2);
        platform::kernel::set_thread_irql_for_dpc(PASSIVE_LEVEL);
        platform::kernel::preemption_resume_threads(cpu);
        platform::cpu::interrupt_end(cpu);
        platform::kernel::leave_dispatch(cpu);

        g.lock();
        q.running = false;
        dpc_done.notify_all();
    }
}

}  // namespace

extern "C" {

void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, void *context)
{
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->TargetProcessor = -1;
    dpc->Importance = MediumImportance;
    dpc->Queued = 0;
    dpc->NextQueued = nullptr;
}

void KeSetTargetProcessorDpc(KDPC *dpc, int8_t processor)
{
    dpc->TargetProcessor = processor;
}

void KeSetImportanceDpc(KDPC *dpc, KDPC_IMPORTANCE importance)
{
    dpc->Importance = uint8_t(importance);
}

static BOOLEAN insert_queue_dpc(KDPC *dpc, void *argument1, void *argument2);

BOOLEAN KeInsertQueueDpc(KDPC *dpc, void *argument1, void *argument2)
{
    BOOLEAN queued = insert_queue_dpc(dpc, argument1, argument2);
    platform::kernel::preemption_point();
    return queued;
}

static BOOLEAN insert_queue_dpc(KDPC *dpc, void *argument1, void *argument2)
{
    int target = dpc->TargetProcessor;
    if (target < 0)
        target = int(KeGetCurrentProcessorNumber());
    unsigned cpu = unsigned(target) % kMaxHostCpus;
    std::lock_guard<std::mutex> g(dpc_lock);
    if (dpc->Queued)
        return 0;
    dpc->Queued = 1;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    processor_queue &q = queues[cpu];
    if (dpc->Importance == HighImportance)
        q.queued.push_front(dpc);
    else
        q.queued.push_back(dpc);
    if (!q.started) {
        q.started = true;
        std::thread(worker, cpu).detach();
    }
    q.work.notify_one();
    return 1;
}

BOOLEAN KeRemoveQueueDpc(KDPC *dpc)
{
    std::lock_guard<std::mutex> g(dpc_lock);
    if (!dpc->Queued)
        return 0;
    for (processor_queue &q : queues) {
        for (auto it = q.queued.begin(); it != q.queued.end(); ++it) {
            if (*it == dpc) {
                q.queued.erase(it);
                dpc->Queued = 0;
                return 1;
            }
        }
    }
    return 0;
}

void KeFlushQueuedDpcs(void)
{
    // Blocked while it waits, so a DPC of the caller's own processor can
    // take it without waiting for the caller.
    platform::kernel::preemption_block_begin();
    {
        std::unique_lock<std::mutex> g(dpc_lock);
        dpc_done.wait(g, [] {
            for (const processor_queue &q : queues)
                if (!q.queued.empty() || q.running)
                    return false;
            return true;
        });
    }
    platform::kernel::preemption_block_end();
}

}  // extern "C"
