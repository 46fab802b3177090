#include "platform/kernel/processors.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/preemption.h"
#include "platform/cpu/brief_look.h"
#include "platform/cpu/host_cpu.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform::kernel {

namespace {

std::atomic<uint32_t> mask_override;
std::once_flag env_once;

// The thread at dispatch level on each processor holds its lock.
std::mutex dispatch_locks[platform::cpu::kMaxHostCpus];

struct thread_state {
    KIRQL irql = PASSIVE_LEVEL;
    int dispatch_cpu = -1;     // processor taken at dispatch level
    bool bound_for_dispatch = false;
};

thread_local thread_state self;

uint32_t host_mask()
{
    if (platform::cpu::host_cpus_init() != 0)
        return 0;
    return uint32_t(platform::cpu::host_cpu_active_mask());
}

unsigned lowest(uint32_t mask)
{
    return mask ? unsigned(__builtin_ctz(mask)) : 0;
}

}  // namespace

uint32_t active_processors()
{
    std::call_once(env_once, [] {
        if (const char *env = std::getenv("ZALT_ACTIVE_PROCESSORS"))
            mask_override.store(uint32_t(std::strtoul(env, nullptr, 0)));
    });
    uint32_t host = host_mask();
    uint32_t narrowed = host & mask_override.load();
    return narrowed ? narrowed : host;
}

void set_active_processors(uint32_t mask)
{
    active_processors();   // the environment is read once, before this
    mask_override.store(mask);
}

int current_processor()
{
    return platform::cpu::host_cpu_current();
}

// Whoever holds the processor (a DPC, a raised thread) gives it back within
// microseconds; a thread woken from sleeping on the lock, often on another
// host processor, takes far longer than that to run again.
void enter_dispatch(unsigned cpu)
{
    std::mutex &lock = dispatch_locks[cpu % platform::cpu::kMaxHostCpus];
    if (!platform::cpu::brief_look([&] { return lock.try_lock(); }))
        lock.lock();
}

void leave_dispatch(unsigned cpu)
{
    dispatch_locks[cpu % platform::cpu::kMaxHostCpus].unlock();
}

void restore_irql_after_exception(uint8_t irql)
{
    if (self.irql > irql)
        KeLowerIrql(irql);
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

KAFFINITY KeQueryActiveProcessors(void)
{
    return active_processors();
}

void KeSetSystemAffinityThread(KAFFINITY affinity)
{
    uint32_t usable = affinity & active_processors();
    if (!usable)
        return;
    (void)platform::cpu::host_cpu_bind(lowest(usable));
    preemption_track(int(lowest(usable)));
    // The caller goes on into kernel code on that processor: a DPC that took
    // it meanwhile must have ended first.
    preemption_point();
}

void KeRevertToUserAffinityThread(void)
{
    // A thread at dispatch level stays on its processor until it lowers.
    if (self.irql >= DISPATCH_LEVEL)
        return;
    platform::cpu::host_cpu_unbind();
    preemption_track(-1);
}

ULONG KeGetCurrentProcessorNumber(void)
{
    int cpu = platform::cpu::host_cpu_current();
    return cpu < 0 ? 0 : ULONG(cpu);
}

KIRQL KeGetCurrentIrql(void)
{
    return self.irql;
}

void KeRaiseIrql(KIRQL new_irql, KIRQL *old_irql)
{
    if (old_irql)
        *old_irql = self.irql;
    if (new_irql <= self.irql)
        return;
    if (new_irql >= DISPATCH_LEVEL && self.irql < DISPATCH_LEVEL) {
        int cpu = platform::cpu::host_cpu_current();
        if (cpu < 0) {
            // An unbound thread raises on the processor it happens to be on.
            cpu = int(lowest(active_processors()));
            (void)platform::cpu::host_cpu_bind(unsigned(cpu));
            self.bound_for_dispatch = true;
        }
        // Waiting for the processor, the thread is blocked; one that takes it
        // at once never waited (and no DPC holds a processor it holds).
        if (!dispatch_locks[unsigned(cpu) % platform::cpu::kMaxHostCpus].try_lock()) {
            preemption_block_begin();
            enter_dispatch(unsigned(cpu));
            preemption_block_end();
        }
        // Nothing else runs on this processor until the thread lowers.
        preemption_stop_threads(unsigned(cpu));
        self.dispatch_cpu = cpu;
    }
    self.irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql)
{
    if (new_irql >= self.irql)
        return;
    if (self.irql >= DISPATCH_LEVEL && new_irql < DISPATCH_LEVEL && self.dispatch_cpu >= 0) {
        preemption_resume_threads(unsigned(self.dispatch_cpu));
        leave_dispatch(unsigned(self.dispatch_cpu));
        self.dispatch_cpu = -1;
        if (self.bound_for_dispatch) {
            platform::cpu::host_cpu_unbind();
            self.bound_for_dispatch = false;
        }
        self.irql = new_irql;
        preemption_point();
        return;
    }
    self.irql = new_irql;
}

}  // extern "C"

namespace platform::kernel {

// DPC routines run at dispatch level without going through KeRaiseIrql: the
// worker takes the processor itself and marks its thread's level.
void set_thread_irql_for_dpc(KIRQL irql)
{
    self.irql = irql;
}

}  // namespace platform::kernel
