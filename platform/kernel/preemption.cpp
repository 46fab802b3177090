#include "platform/kernel/preemption.h"
#include "platform/kernel/futex.h"
#include "platform/cpu/brief_look.h"
#include "platform/cpu/host_cpu.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform::kernel {

namespace {

using platform::cpu::brief_look;
using platform::cpu::kMaxHostCpus;

struct tracked_thread {
    pid_t pid = 0;   // of the process it was tracked in
    pid_t tid = 0;
    int cpu = -1;
    std::atomic<int> stopped{0};
    std::atomic<int> blocked{0};
    std::atomic<int> pending{0};
};

// Odd while a thread has taken the processor (a DPC, or a thread raised to
// dispatch level); each taking moves it on by 2. `holder` is that thread.
std::atomic<uint32_t> dpc_word[kMaxHostCpus];
std::atomic<pid_t> holder[kMaxHostCpus];
// Threads sleeping on dpc_word[n], so that giving n back wakes only when
// some wait.
std::atomic<uint32_t> dpc_sleepers[kMaxHostCpus];
// Threads tracked on processor n, so that taking n looks for threads to stop
// only when there may be some. A thread counts itself before it looks at
// dpc_word[n] (stop), a taker makes it odd before it reads the count: one of
// the two sees the other.
std::atomic<int> tracked_on[kMaxHostCpus];

pid_t my_tid()
{
    static thread_local pid_t tid = pid_t(syscall(SYS_gettid));
    return tid;
}

std::mutex &registry_lock = *new std::mutex;
std::vector<tracked_thread *> &registry = *new std::vector<tracked_thread *>;
// The code in which a thread may be stopped.
struct code_range {
    std::atomic<uintptr_t> start{0}, end{0};

    void set(const void *base, uint32_t size)
    {
        start.store(uintptr_t(base));
        end.store(uintptr_t(base) + size);
    }
    bool holds(uintptr_t eip) const { return eip >= start.load() && eip < end.load(); }
};

code_range image_code, driver_code;
std::once_flag handler_once;

int stop_signal() { return SIGRTMIN + 3; }

timespec after_ms(long ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += ms * 1000000;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}

bool passed(const timespec &deadline)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec > deadline.tv_sec ||
           (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec);
}

// Whether another thread holds `cpu` now; `w` receives the word seen.
bool held_by_other(int cpu, uint32_t &w)
{
    w = dpc_word[cpu].load();
    return (w & 1) && holder[cpu].load() != my_tid();
}

struct thread_record {
    tracked_thread *t = nullptr;
    ~thread_record()
    {
        if (!t)
            return;
        if (t->cpu >= 0)
            tracked_on[t->cpu].fetch_sub(1);
        std::lock_guard<std::mutex> g(registry_lock);
        registry.erase(std::remove(registry.begin(), registry.end(), t), registry.end());
        // Left to leak: a worker may still look at it.
    }
};

thread_local thread_record self;

// Waits, seen as stopped, until no other thread holds the thread's
// processor: whether asked to stop or arriving on a taken processor, a
// thread waiting for it cannot run, and no taker waits for it. A second
// taker may follow the first at once, so the wait ends only on a free
// processor. The mark is dropped before the last look, so a taker that
// comes after that look finds the thread running and asks it again.
void stop(tracked_thread *t)
{
    if (t->cpu < 0)
        return;
    uint32_t w;
    for (;;) {
        t->stopped.store(1);
        dpc_sleepers[t->cpu].fetch_add(1);
        bool held = held_by_other(t->cpu, w);
        // The holder gives the processor back within microseconds.
        if (held && !brief_look([&] { return dpc_word[t->cpu].load() != w; }))
            futex_wait(&dpc_word[t->cpu], w);
        dpc_sleepers[t->cpu].fetch_sub(1);
        if (held)
            continue;
        t->stopped.store(0);
        if (!held_by_other(t->cpu, w))
            return;
    }
}

void on_stop_signal(int, siginfo_t *, void *context)
{
    tracked_thread *t = self.t;
    if (!t || t->cpu < 0)
        return;
    auto *uc = static_cast<ucontext_t *>(context);
    uintptr_t eip = uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
    if (!image_code.holds(eip) && !driver_code.holds(eip)) {
        t->pending.store(1);
        return;
    }
    t->pending.store(0);
    stop(t);
}

// The threads on `cpu` (but the caller) neither blocked nor stopped; each is
// signalled when `ask`.
int still_running(unsigned cpu, pid_t me, bool ask)
{
    int running = 0;
    std::lock_guard<std::mutex> g(registry_lock);
    for (tracked_thread *t : registry) {
        if (t->cpu != int(cpu) || t->tid == me || t->blocked.load() || t->stopped.load())
            continue;
        running++;
        if (ask)
            syscall(SYS_tgkill, t->pid, t->tid, stop_signal());
    }
    return running;
}

void install_handler()
{
    std::call_once(handler_once, [] {
        struct sigaction sa{};
        sa.sa_sigaction = on_stop_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(stop_signal(), &sa, nullptr);
    });
}

}  // namespace

void preemption_set_image(const void *base, uint32_t size)
{
    install_handler();
    image_code.set(base, size);
}

void preemption_set_driver_code(const void *base, uint32_t size)
{
    install_handler();
    driver_code.set(base, size);
}

void preemption_track(int cpu)
{
    install_handler();
    if (!self.t) {
        if (cpu < 0)
            return;
        self.t = new tracked_thread;
        self.t->pid = getpid();
        self.t->tid = my_tid();
        std::lock_guard<std::mutex> g(registry_lock);
        registry.push_back(self.t);
    }
    const int old_cpu = self.t->cpu;
    if (cpu != old_cpu) {
        if (cpu >= 0)
            tracked_on[cpu].fetch_add(1);
        self.t->cpu = cpu;
        if (old_cpu >= 0)
            tracked_on[old_cpu].fetch_sub(1);
    }
    // Arriving on a processor in the middle of its DPC: wait it out.
    stop(self.t);
}

void preemption_point()
{
    tracked_thread *t = self.t;
    if (t && t->cpu >= 0 && t->pending.exchange(0))
        stop(t);
}

void preemption_block_begin()
{
    if (self.t)
        self.t->blocked.fetch_add(1);
}

void preemption_block_end()
{
    if (!self.t)
        return;
    self.t->blocked.fetch_sub(1);
    stop(self.t);
}

int preemption_stop_threads(unsigned cpu)
{
    pid_t me = my_tid();
    holder[cpu].store(me);
    dpc_word[cpu].fetch_add(1);   // odd: the processor is taken
    if (image_code.end.load() == 0)
        return 0;
    const bool self_here = self.t && self.t->cpu == int(cpu);
    if (tracked_on[cpu].load() == (self_here ? 1 : 0))
        return 0;  // no other thread to stop
    // Ask for about 100 ms, then leave the rest running: on a busy host a
    // thread may wait that long to be scheduled and see the signal. The
    // bound is in time, as each pause between the asks may last far longer
    // than asked for there.
    const timespec deadline = after_ms(100);
    for (;;) {
        const int running = still_running(cpu, me, true);
        if (running == 0 || passed(deadline))
            return running;
        // A thread in registered code stops within microseconds of the
        // signal: look a while before sleeping until the next ask.
        if (!brief_look([&] { return still_running(cpu, me, false) == 0; }))
            usleep(100);
    }
}

void preemption_resume_threads(unsigned cpu)
{
    holder[cpu].store(0);
    dpc_word[cpu].fetch_add(1);   // even again
    // A sleeper not counted here yet sees the even word before it sleeps.
    if (dpc_sleepers[cpu].load())
        futex_wake_all(&dpc_word[cpu]);
}

}  // namespace platform::kernel
