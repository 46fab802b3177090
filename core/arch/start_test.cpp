// Start-up of the core on a fake host of two active CPUs that are not the
// lowest host numbers: numbering, bring-up through call-function signals,
// time set-up and the control domain.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/console.h"
#include "core/domain.h"
#include "core/sched.h"
#include "core/softirq.h"
#include "core/time.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_processor.h"

using namespace vyr;

extern "C" void __start_vyr(unsigned long);
extern "C" uint64_t zalt_fake_rdtsc(void);

namespace {

TEST(StartUp, NumbersActiveCpusBringsThemUpAndCreatesTheControlDomain)
{
    fake_host::reset();
    fake_processor::reset();
    fake_host::make_heap(2048, 4096);
    fake_cpus::install(0b1010);  // host CPUs 1 and 3
    fake_cpus::set_host_cpu(1);
    fake_cpus::deliver_kicks(true);
    // One host second of calibration passes in a thousand reads.
    fake_cpus::set_hostime_step(10000, 2400000);

    __start_vyr(0);

    const std::string &out = fake_host::printed();
    EXPECT_NE(out.find("host proc 1 first proc 1\n"), std::string::npos);
    EXPECT_NE(out.find("host proc 1 is vyr proc 0 "), std::string::npos);
    EXPECT_NE(out.find("host proc 3 is vyr proc 1 "), std::string::npos);
    EXPECT_NE(out.find("Using scheduler: Host Scheduler (host)\n"), std::string::npos);
    EXPECT_NE(out.find("Total of 2 processors activated.\n"), std::string::npos);
    EXPECT_NE(out.find("Brought up 2 CPUs\n"), std::string::npos);
    EXPECT_NE(out.find("Platform timer is 10.000MHz HOSTIME\n"), std::string::npos);
    EXPECT_NE(out.find("dom0 dom "), std::string::npos);

    EXPECT_EQ(x86_cpu_to_apicid[0], 1u);
    EXPECT_EQ(x86_cpu_to_apicid[1], 3u);
    EXPECT_EQ(cpu_info_space[3].info.processor_id, 1u);
    EXPECT_EQ(cpu_info_space[2].info.processor_id, 0u);  // not active: never numbered
    EXPECT_EQ(cpu_online_map, 0b11u);

    // Each CPU has its idle virtual CPU current; the control domain exists.
    EXPECT_EQ(cpu_info_space[1].info.current_vcpu, idle_vcpu[0]);
    EXPECT_EQ(cpu_info_space[3].info.current_vcpu, idle_vcpu[1]);
    ASSERT_NE(dom0, nullptr);
    EXPECT_TRUE(dom0->is_privileged);
    EXPECT_EQ(rcu_lock_domain_by_id(0), dom0);
    ASSERT_NE(dom0->vcpu[0], nullptr);
    EXPECT_NE(zalt_info.zi_timer_interrupt, nullptr);
    EXPECT_EQ(zalt_printk_enabled, 0);

    // Before its first calibration the second CPU reads 0.
    s_time_t cpu1_now = -1;
    auto on_cpu1 = [](const std::function<void()> &fn) {
        std::thread([&] {
            fake_cpus::set_host_cpu(3);
            fn();
        }).join();
    };
    on_cpu1([&] { cpu1_now = NOW(); });
    EXPECT_EQ(cpu1_now, 0);

    // One epoch and a bit later (TSC at 2.4 GHz, host time at 10 MHz), the
    // host timer of CPU 0 fires: the calibration timer meets both CPUs.
    fake_cpus::set_hostime_step(0, 0);
    uint64_t host = zalt_info.zi_get_hostime();
    fake_cpus::set_hostime(host + 12000000);
    fake_cpus::set_tsc(zalt_fake_rdtsc() + 2880000000ull);
    zalt_info.zi_timer_interrupt();
    do_softirq();                  // CPU 0: timers, then its calibration
    on_cpu1([] { do_softirq(); });  // CPU 1: its calibration
    // Read-copy update is inert on every CPU: its soft interrupt never runs.
    EXPECT_EQ(fake_host::printed().find("softirq 4 on cpu"), std::string::npos);

    s_time_t cpu0_now = NOW();
    on_cpu1([&] { cpu1_now = NOW(); });
    EXPECT_GT(cpu0_now, SECONDS(1));
    EXPECT_NEAR(static_cast<double>(cpu1_now), static_cast<double>(cpu0_now), 1e6);

    // 500 s pass unseen, more than one wrap of the 32-bit host counter (429.5
    // s at 10 MHz). The next calibration finds the platform time lagging by
    // more than half a wrap, adds the lost wrap back and keeps CPU 0 at full
    // speed; the overflow check then extends the counter from there.
    fake_host::printed().clear();
    fake_cpus::set_hostime(zalt_info.zi_get_hostime() + 5000000000ull);
    fake_cpus::set_tsc(zalt_fake_rdtsc() + 1200000000000ull);
    s_time_t before = NOW();
    zalt_info.zi_timer_interrupt();
    do_softirq();
    EXPECT_NE(fake_host::printed().find("KT-24901: CPU 0 fixed up 1 lost platform-timer cycles\n"),
              std::string::npos);
    EXPECT_NE(fake_host::printed().find("CPU0: \n  t "), std::string::npos);  // a long epoch
    // The local clock, a little slow over the long epoch, jumps forward to
    // the platform (without the repair it would be far ahead and halved).
    s_time_t after = NOW();
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, SECONDS(1));
    fake_cpus::set_tsc(zalt_fake_rdtsc() + 2400000000ull);  // one more second
    EXPECT_NEAR(static_cast<double>(NOW() - after), 1e9, 1e7);
    fake_cpus::deliver_kicks(false);
}

}  // namespace
