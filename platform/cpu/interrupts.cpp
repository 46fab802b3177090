// Host interrupt delivery gated by each CPU's virtual interrupt flag.
//
// IF is per CPU but only one thread at a time can hold it clear, as only one
// thread at a time runs on a real CPU with interrupts off: a second CLI on the
// same CPU waits for the first holder's STI.
#include <pthread.h>

#include <atomic>

#include "platform/cpu/brief_look.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/interrupts.h"

namespace platform::cpu {
namespace {

struct cpu_interrupts {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    const void *if_holder = nullptr;         // thread holding IF clear
    const void *interrupt_owner = nullptr;   // thread running an interrupt
    std::atomic<unsigned> waiters{0};
    std::atomic<bool> window_wanted{false};
};

cpu_interrupts g_irq[kMaxHostCpus];
std::atomic<interrupt_window_hook> g_hook{nullptr};

thread_local char t_token;
const void *self() { return &t_token; }

bool accepts(const cpu_interrupts &c)
{
    return c.if_holder == nullptr && c.interrupt_owner == nullptr;
}

// Waits, c.lock held, until `ready`. The other hold is given up within
// microseconds (an exit on its way to STI, a DPC's end): a brief look first.
template <typename Ready>
void wait_for(cpu_interrupts &c, Ready ready)
{
    if (ready())
        return;
    pthread_mutex_unlock(&c.lock);
    brief_look([&] {
        pthread_mutex_lock(&c.lock);
        const bool seen = ready();
        pthread_mutex_unlock(&c.lock);
        return seen;
    });
    pthread_mutex_lock(&c.lock);
    while (!ready())
        pthread_cond_wait(&c.changed, &c.lock);
}

void run_window_hook(unsigned cpu)
{
    cpu_interrupts &c = g_irq[cpu];
    if (!c.window_wanted.exchange(false))
        return;
    if (interrupt_window_hook hook = g_hook.load())
        hook(cpu);
}

// Gives up this thread's hold on a CPU (its IF held clear, or an interrupt
// it runs); the interrupt window opens when the other hold is free as well.
void release_hold(unsigned cpu, const void *cpu_interrupts::*mine,
                  const void *cpu_interrupts::*other)
{
    cpu_interrupts &c = g_irq[cpu];
    pthread_mutex_lock(&c.lock);
    bool opened = false;
    if (c.*mine == self()) {
        c.*mine = nullptr;
        opened = c.*other == nullptr;
        pthread_cond_broadcast(&c.changed);
    }
    pthread_mutex_unlock(&c.lock);
    if (opened)
        run_window_hook(cpu);
}

}  // namespace

void cli_on(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return;
    cpu_interrupts &c = g_irq[cpu];
    pthread_mutex_lock(&c.lock);
    // The thread running the interrupt may mask further ones itself.
    wait_for(c, [&] {
        return c.if_holder == self() ||
               (c.if_holder == nullptr &&
                (c.interrupt_owner == nullptr || c.interrupt_owner == self()));
    });
    c.if_holder = self();
    pthread_mutex_unlock(&c.lock);
}

void sti_on(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return;
    release_hold(cpu, &cpu_interrupts::if_holder, &cpu_interrupts::interrupt_owner);
}

void interrupt_begin(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return;
    cpu_interrupts &c = g_irq[cpu];
    pthread_mutex_lock(&c.lock);
    c.waiters++;
    wait_for(c, [&] { return accepts(c); });
    c.waiters--;
    c.interrupt_owner = self();
    pthread_mutex_unlock(&c.lock);
}

bool interrupt_try_begin(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return false;
    cpu_interrupts &c = g_irq[cpu];
    pthread_mutex_lock(&c.lock);
    bool ok = accepts(c);
    if (ok)
        c.interrupt_owner = self();
    else
        c.window_wanted = true;
    pthread_mutex_unlock(&c.lock);
    return ok;
}

void interrupt_end(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return;
    release_hold(cpu, &cpu_interrupts::interrupt_owner, &cpu_interrupts::if_holder);
}

void set_interrupt_window_hook(interrupt_window_hook hook)
{
    g_hook.store(hook);
}

bool interrupt_pending(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return false;
    const cpu_interrupts &c = g_irq[cpu];
    return c.waiters.load() != 0 || c.window_wanted.load();
}

bool interrupts_enabled(unsigned cpu)
{
    if (cpu >= kMaxHostCpus)
        return false;
    cpu_interrupts &c = g_irq[cpu];
    pthread_mutex_lock(&c.lock);
    bool on = c.if_holder == nullptr;
    pthread_mutex_unlock(&c.lock);
    return on;
}

}  // namespace platform::cpu
