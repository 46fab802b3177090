#include "tests/support/fake_cpus.h"

#include "core/arch/tsc.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

extern "C" zalt_info_t zalt_info;
// Weak: test programs that never kick do not link the dispatcher.
extern "C" void zalt_dispatch_ipi(unsigned int vector) __attribute__((weak));

namespace fake_cpus {

namespace {

thread_local uint32_t this_host_cpu = 0;

std::mutex lock;
std::vector<kick> kick_log;
std::vector<timer_arm> timer_log;
std::vector<uint32_t> idle_log;
bool delivering = false;
// Per host CPU: held while a signal routine runs there or while a thread of
// that CPU has host preemption stopped.
struct cpu_level {
    std::atomic<bool> raised{false};
    void lock()
    {
        while (raised.exchange(true))
            std::this_thread::yield();
    }
    void unlock() { raised.store(false); }
};
cpu_level signal_lock[64];

std::atomic<uint64_t> tsc{0};
std::atomic<uint64_t> hostime{0};
std::atomic<uint64_t> hostime_step{0}, tsc_step{0};
// The host-time read that comes late (its thread descheduled first), and by
// how many steps of both counters.
std::atomic<int> reads_before_stall{-1};
std::atomic<uint64_t> stall_steps{0};
uint32_t unixtime = 1000000000;

// Parking of runners: a wake is kept until the next halt.
std::mutex park_lock;
std::condition_variable park_cv;
std::map<vm_info *, bool> woken;
std::atomic<int> halt_count{0}, wake_count{0};

void kick_cpu(uint32_t host_cpu, uint32_t vector)
{
    bool deliver;
    {
        std::lock_guard<std::mutex> g(lock);
        kick_log.push_back({host_cpu, vector});
        deliver = delivering;
    }
    if (deliver) {
        // The signal routine of that CPU, on a thread of its own since the
        // sender may spin for it; signals of one CPU run one at a time.
        std::thread([host_cpu, vector] {
            this_host_cpu = host_cpu;
            signal_lock[host_cpu % 64].lock();
            zalt_dispatch_ipi(vector);
            signal_lock[host_cpu % 64].unlock();
        }).detach();
    }
}

void set_timer(uint32_t host_cpu, uint64_t ns)
{
    std::lock_guard<std::mutex> g(lock);
    timer_log.push_back({host_cpu, ns});
}

void signal_idle(uint32_t host_cpu)
{
    std::lock_guard<std::mutex> g(lock);
    idle_log.push_back(host_cpu);
}

uint64_t get_hostime()
{
    if (reads_before_stall.fetch_sub(1) == 0) {
        tsc += stall_steps * tsc_step;
        hostime += stall_steps * hostime_step;
    }
    tsc += tsc_step.load();
    return hostime.fetch_add(hostime_step.load());
}

uint32_t get_unixtime()
{
    return unixtime;
}

void halt_vm(vm_info *vm)
{
    halt_count++;
    std::unique_lock<std::mutex> g(park_lock);
    park_cv.wait(g, [vm] { return woken[vm]; });
    woken[vm] = false;
}

void wake_vm(vm_info *vm)
{
    wake_count++;
    std::lock_guard<std::mutex> g(park_lock);
    woken[vm] = true;
    park_cv.notify_all();
}

uint64_t active;

// A CPU whose thread stopped host preemption runs no signal until it allows
// it again, as a host keeps its signal routines off a CPU at raised level.
void (*recorded_preemption)(uint32_t);

void set_host_preemption(uint32_t disable)
{
    if (recorded_preemption)
        recorded_preemption(disable);
    if (disable)
        signal_lock[this_host_cpu % 64].lock();
    else
        signal_lock[this_host_cpu % 64].unlock();
}

void on_each_cpu(void (*fn)(void *), void *arg)
{
    for (uint32_t cpu = 0; cpu < 64; cpu++) {
        if (!((active >> cpu) & 1))
            continue;
        std::thread([fn, arg, cpu] {
            this_host_cpu = cpu;
            fn(arg);
        }).join();
    }
}

}  // namespace

void install(uint64_t active_mask)
{
    active = active_mask;
    zalt_info.zi_cpu_active_mask = active_mask;
    zalt_info.zi_kick_cpu = kick_cpu;
    zalt_info.zi_set_timer = set_timer;
    zalt_info.zi_signal_idle_thread = signal_idle;
    zalt_info.zi_get_hostime = get_hostime;
    zalt_info.zi_get_unixtime = get_unixtime;
    zalt_info.zi_hostime_tick_frequency = 10000000;
    zalt_info.zi_halt_vm = halt_vm;
    zalt_info.zi_wake_vm = wake_vm;
    zalt_info.zi_on_each_cpu = on_each_cpu;
    if (zalt_info.zi_set_host_preemption != set_host_preemption) {
        recorded_preemption = zalt_info.zi_set_host_preemption;
        zalt_info.zi_set_host_preemption = set_host_preemption;
    }
    zalt_info.zi_running = 1;
    clear_records();
    delivering = false;
    for (auto &l : signal_lock)
        l.unlock();
    tsc = 0;
    hostime = 0;
    hostime_step = 0;
    reads_before_stall = -1;
    tsc_step = 0;
    std::lock_guard<std::mutex> g(park_lock);
    woken.clear();
    halt_count = 0;
    wake_count = 0;
}

void set_host_cpu(uint32_t host_cpu)
{
    this_host_cpu = host_cpu;
}

void deliver_kicks(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    delivering = on;
}

std::vector<kick> kicks()
{
    std::lock_guard<std::mutex> g(lock);
    return kick_log;
}

std::vector<timer_arm> timers()
{
    std::lock_guard<std::mutex> g(lock);
    return timer_log;
}

std::vector<uint32_t> idle_signals()
{
    std::lock_guard<std::mutex> g(lock);
    return idle_log;
}

void clear_records()
{
    std::lock_guard<std::mutex> g(lock);
    kick_log.clear();
    timer_log.clear();
    idle_log.clear();
}

void set_tsc(uint64_t t)
{
    tsc = t;
}

void set_hostime(uint64_t t)
{
    hostime = t;
}

void set_hostime_step(uint64_t h, uint64_t t)
{
    hostime_step = h;
    tsc_step = t;
}

void stall_hostime_read(int reads_before, uint64_t steps)
{
    stall_steps = steps;
    reads_before_stall = reads_before;
}

int halts()
{
    return halt_count;
}

int wakes()
{
    return wake_count;
}

}  // namespace fake_cpus

extern "C" unsigned int zalt_fake_host_cpu(void)
{
    return fake_cpus::this_host_cpu;
}

extern "C" uint64_t zalt_fake_rdtsc(void)
{
    return fake_cpus::tsc.load();
}

// The core's time-stamp counter in host builds is the test's.
namespace vyr {
u64 rdtsc()
{
    return zalt_fake_rdtsc();
}
}  // namespace vyr
