#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_fixture.h"
#include "core/softirq.h"
#include "core/time.h"
#include "core/timer.h"

using namespace vyr;

extern "C" uint64_t zalt_fake_rdtsc(void);
using runtime_test::Runtime;

namespace {

std::vector<int> fired;

void record(void *data)
{
    fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

void arm(timer *t, int id, s_time_t at, unsigned int cpu = 0)
{
    init_timer(t, record, reinterpret_cast<void *>(static_cast<intptr_t>(id)), cpu);
    set_timer(t, at);
}

class Timers : public Runtime {
protected:
    void SetUp() override
    {
        Runtime::SetUp();
        fired.clear();
    }
    // Host clock is frozen: NOW() is 0 on the boot CPU (TSC 0).
    void run_softirqs() { do_softirq(); }
};

TEST_F(Timers, FirstTimerGoesToListThenHeapGrowsAndDeadlineIsProgrammed)
{
    timer t;
    arm(&t, 1, 5000000);
    EXPECT_EQ(t.status, TSTAT_in_list);
    EXPECT_TRUE(softirq_pending(0) & 1);
    run_softirqs();
    EXPECT_EQ(t.status, TSTAT_in_heap);
    EXPECT_EQ(timer_deadline_of(0), 5000000);
    auto arms = fake_cpus::timers();
    ASSERT_FALSE(arms.empty());
    EXPECT_EQ(arms.back().host_cpu, 1u);  // host number of core CPU 0
    EXPECT_EQ(arms.back().ns, 5000000u);
}

TEST_F(Timers, DueTimersRunInDeadlineOrderWithSlopAndEqualTimesInArmingOrder)
{
    timer t[6];
    const s_time_t at[6] = {300, 100, 100, 49999, 50000, 200};
    for (int i = 0; i < 6; i++)
        arm(&t[i], i, at[i]);
    run_softirqs();
    // 50000 is not earlier than now + 50 us; all others are due.
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 5, 0, 3}));
    EXPECT_EQ(timer_deadline_of(0), 50000);
}

TEST_F(Timers, SixteenthTimerOverflowsAndHeapGrowsTo255)
{
    std::vector<timer> t(17);
    arm(&t[0], 0, SECONDS(100));
    run_softirqs();  // heap of 15
    for (int i = 1; i < 16; i++)
        arm(&t[i], i, SECONDS(100) + i);
    EXPECT_EQ(t[15].status, TSTAT_in_list);
    run_softirqs();  // heap of 255 takes it
    EXPECT_EQ(t[15].status, TSTAT_in_heap);
    arm(&t[16], 16, SECONDS(1));
    EXPECT_EQ(t[16].status, TSTAT_in_heap);
    for (auto &x : t)
        stop_timer(&x);
}

TEST_F(Timers, RearmingFromTheHandlerAndStoppingTheOnlyTimer)
{
    static timer self;
    static int runs;
    runs = 0;
    init_timer(&self, [](void *) {
        if (++runs < 3)
            set_timer(&self, runs * 1000);  // already due: runs again in this call
    }, nullptr, 0);
    set_timer(&self, 10);
    run_softirqs();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(active_timer(&self));

    timer only;
    arm(&only, 7, SECONDS(5));
    run_softirqs();
    fake_cpus::clear_records();
    stop_timer(&only);
    EXPECT_TRUE(softirq_pending(0) & 1);  // head removed
    run_softirqs();
    EXPECT_TRUE(fake_cpus::timers().empty());  // nothing to program
    EXPECT_EQ(softirq_pending(0), 0u);
    EXPECT_EQ(timer_deadline_of(0), 0);
}

TEST_F(Timers, KilledTimerNeverRunsAndSetOnlyUpdatesExpiry)
{
    timer t;
    arm(&t, 1, 10);
    kill_timer(&t);
    set_timer(&t, 20);
    EXPECT_EQ(t.status, TSTAT_killed);
    EXPECT_EQ(t.expires, 20);
    run_softirqs();
    EXPECT_TRUE(fired.empty());
}

TEST_F(Timers, ArmingOnAnotherCpuRaisesThereAndMigrationKeepsExpiry)
{
    fake_cpus::clear_records();
    timer t;
    arm(&t, 3, SECONDS(2), 1);
    EXPECT_TRUE(softirq_pending(1) & 1);
    auto kicks = fake_cpus::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].host_cpu, 2u);
    EXPECT_EQ(kicks[0].vector, 0xFCu);
    migrate_timer(&t, 0);
    EXPECT_EQ(t.cpu, 0);
    EXPECT_EQ(t.expires, SECONDS(2));
    EXPECT_TRUE(active_timer(&t));
    stop_timer(&t);
}

TEST_F(Timers, PastDeadlineAfterHandlerReraisesInsteadOfProgramming)
{
    EXPECT_EQ(reprogram_timer(0), 1);
    EXPECT_EQ(reprogram_timer(-1), 0);
    EXPECT_TRUE(fake_cpus::timers().empty());
}

TEST_F(Timers, DeadlinePassedWhileAHandlerRanIsServedByARaiseNotTheHostTimer)
{
    // A running TSC: calibrate CPU 0 at 2.4 GHz, then move the clock by hand.
    fake_cpus::set_hostime_step(10000, 2400000);
    early_time_init();
    fake_cpus::set_hostime_step(0, 0);
    static s_time_t base;
    base = NOW();

    timer slow, next;
    // Runs for 1 ms, past the 100 us deadline of the next timer.
    init_timer(&slow, [](void *) {
        fake_cpus::set_tsc(zalt_fake_rdtsc() + 2400000);
        fired.push_back(1);
    }, nullptr, 0);
    set_timer(&slow, base);
    arm(&next, 2, base + 100000);
    fake_cpus::clear_records();
    run_softirqs();
    // The second pass of the same call ran it; no host timer was armed.
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_TRUE(fake_cpus::timers().empty());
    EXPECT_FALSE(fake_cpus::idle_signals().empty());
    EXPECT_EQ(timer_deadline_of(0), 0);
}

TEST_F(Timers, KillWaitsForTheHandlerRunningOnAnotherCpu)
{
    static std::atomic<int> stage;
    stage = 0;
    static timer t;
    init_timer(&t, [](void *) {
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stage = 3;
    }, nullptr, 1);
    set_timer(&t, 0);
    std::thread cpu1([] {
        fake_cpus::set_host_cpu(2);  // core CPU 1
        do_softirq();
    });
    while (stage != 1)
        std::this_thread::yield();
    EXPECT_FALSE(active_timer(&t));  // expired: its handler is running
    stage = 2;
    kill_timer(&t);
    EXPECT_EQ(stage, 3);  // returned only after the handler finished
    EXPECT_EQ(t.status, TSTAT_killed);
    cpu1.join();
}

// Several host threads stand for one CPU (its idle thread, a control
// request, the guest's runner) and each may run its soft interrupts. A
// second thread arriving while a handler runs leaves its timers to the pass
// under way: a kill still waits for the running handler, and no two
// handlers of one CPU run side by side.
TEST_F(Timers, SecondThreadOfACpuLeavesItsTimersToThePassUnderWay)
{
    static std::atomic<int> stage;
    static std::atomic<bool> slow_running;
    static std::vector<std::string> order;
    stage = 0;
    slow_running = false;
    order.clear();
    static timer slow, quick;
    init_timer(&slow, [](void *) {
        slow_running = true;
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        order.push_back("slow");
        slow_running = false;
    }, nullptr, 0);
    init_timer(&quick, [](void *) {
        order.push_back(slow_running ? "quick beside slow" : "quick");
    }, nullptr, 0);
    set_timer(&slow, 0);
    std::thread first([] {
        fake_cpus::set_host_cpu(1);  // core CPU 0
        do_softirq();
    });
    while (stage != 1)
        std::this_thread::yield();
    set_timer(&quick, 0);
    std::thread second([] {
        fake_cpus::set_host_cpu(1);
        do_softirq();
    });
    second.join();
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        fake_cpus::set_host_cpu(2);  // core CPU 1
        kill_timer(&slow);
        killed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(killed);  // its handler still runs
    stage = 2;
    killer.join();
    first.join();
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "quick"}));
}

TEST_F(Timers, DumpListsHeapAndOverflowEntriesPerCpu)
{
    timer a, b;
    arm(&a, 1, 0x100000000ll);
    run_softirqs();
    arm(&b, 2, 5, 1);  // CPU 1's first timer waits in its list
    fake_host::printed().clear();
    dump_timerq('a');
    const std::string &out = fake_host::printed();
    EXPECT_EQ(out.find("Dumping timer queues: NOW=0x0000000000000000\nCPU[00]   1 : "), 0u);
    EXPECT_NE(out.find(" ex=0x0000000100000000 "), std::string::npos);
    EXPECT_NE(out.find("CPU[01]  L0 : "), std::string::npos);
    stop_timer(&a);
    stop_timer(&b);
}

}  // namespace
