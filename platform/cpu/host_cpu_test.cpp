// Virtual host CPUs: FS binding, PCR number byte, interrupt gating.
#include "platform/cpu/host_cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/cpu/interrupts.h"

namespace pc = platform::cpu;

namespace {

// Reads the byte through FS itself, so it checks the loaded selector and not host_cpu_current's
// answer; the calling thread must be bound, since a load through a null FS faults.
unsigned fs_number_byte()
{
    unsigned char v;
    // The q constraint asks for a register with a byte part, which in 32-bit code not every
    // register has.
    asm volatile("movb %%fs:0x51, %0" : "=q"(v));
    return v;
}

TEST(HostCpu, EachBoundThreadReadsItsNumberThroughFs)
{
    ASSERT_EQ(pc::host_cpus_init(), 0);
    unsigned n = pc::host_cpu_count();
    ASSERT_GE(n, 2u);
    // Two CPUs give mask 3; the 64-bit one keeps the shift defined for 32 CPUs.
    EXPECT_EQ(pc::host_cpu_active_mask(), (1ull << n) - 1);
    std::vector<std::thread> threads;
    // The start values 0xFFFF and -2 match no CPU number, so a thread whose bind fails leaves a
    // mismatch for the checks after the join.
    std::vector<unsigned> seen(n, 0xFFFF);
    std::vector<int> current(n, -2);
    for (unsigned i = 0; i < n; i++)
        threads.emplace_back([i, &seen, &current] {
            // Holds because the creating thread is unbound: a new thread starts with its creator's
            // FS.
            EXPECT_EQ(pc::host_cpu_current(), -1);
            ASSERT_EQ(pc::host_cpu_bind(i), 0);
            seen[i] = fs_number_byte();
            current[i] = pc::host_cpu_current();
            pc::host_cpu_unbind();
            EXPECT_EQ(pc::host_cpu_current(), -1);
        });
    for (auto &t : threads)
        t.join();
    for (unsigned i = 0; i < n; i++) {
        EXPECT_EQ(seen[i], i);
        EXPECT_EQ(current[i], int(i));
        EXPECT_EQ(pc::host_cpu_pcr(i)[pc::kPcrNumberOffset], i);
    }
}

TEST(HostCpu, RejectsCpusThatDoNotExist)
{
    unsigned n = pc::host_cpu_count();
    EXPECT_EQ(pc::host_cpu_bind(n), -EINVAL);
    EXPECT_EQ(pc::host_cpu_pcr(n), nullptr);
    EXPECT_EQ(pc::host_cpu_from_selector(pc::host_cpu_selector(n)), -1);
    // 0x2B is index 5 with RPL 3, but bit 2, which selects the LDT, is clear.
    EXPECT_EQ(pc::host_cpu_from_selector(0x2B), -1);  // a GDT selector
    EXPECT_EQ(pc::host_cpu_from_selector(pc::host_cpu_selector(1)), 1);
}

TEST(HostInterrupts, ClearedIfHoldsInterruptsBackUntilSti)
{
    std::atomic<bool> delivered{false};
    // The hold belongs to the calling thread, not to a bound CPU, so this same thread must do the
    // STI below.
    pc::cli_on(1);
    EXPECT_FALSE(pc::interrupts_enabled(1));
    EXPECT_TRUE(pc::interrupts_enabled(0));
    EXPECT_FALSE(pc::interrupt_pending(1));
    std::thread dpc([&] {
        pc::interrupt_begin(1);
        delivered = true;
        pc::interrupt_end(1);
    });
    // The waiting interrupt shows as pending, which ends guest execution.
    while (!pc::interrupt_pending(1))
        std::this_thread::yield();
    // Gives a wrongly admitted interrupt time to show itself before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(delivered);
    pc::sti_on(1);
    dpc.join();
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(pc::interrupt_pending(1));
    EXPECT_TRUE(pc::interrupts_enabled(1));
}

std::atomic<int> g_window_cpu{-1};

TEST(HostInterrupts, FailedTryLeavesPendingAndStiRunsTheWindowHook)
{
    pc::set_interrupt_window_hook([](unsigned cpu) { g_window_cpu = int(cpu); });
    pc::cli_on(0);
    std::thread other([] { EXPECT_FALSE(pc::interrupt_try_begin(0)); });
    // Joining first ensures the pending mark is set before the STI looks for it.
    other.join();
    EXPECT_TRUE(pc::interrupt_pending(0));
    EXPECT_EQ(g_window_cpu, -1);
    pc::sti_on(0);
    // No wait is needed: sti_on clears the pending mark and calls the hook on this thread before
    // it returns.
    EXPECT_EQ(g_window_cpu, 0);
    EXPECT_FALSE(pc::interrupt_pending(0));
    // An STI with nothing pending runs no hook; an open CPU accepts at once.
    g_window_cpu = -1;
    pc::cli_on(0);
    pc::sti_on(0);
    EXPECT_EQ(g_window_cpu, -1);
    ASSERT_TRUE(pc::interrupt_try_begin(0));
    pc::interrupt_end(0);
    pc::set_interrupt_window_hook(nullptr);
}

TEST(HostInterrupts, CliWaitsForTheRunningInterruptAndStiOfOthersIsIgnored)
{
    ASSERT_TRUE(pc::interrupt_try_begin(1));
    std::atomic<bool> masked{false};
    std::thread runner([&] {
        pc::cli_on(1);
        masked = true;
        pc::sti_on(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(masked);
    // The interrupt itself may mask and unmask.
    pc::cli_on(1);
    // IF is free again but this thread still owns the interrupt, so the runner stays blocked until
    // interrupt_end.
    pc::sti_on(1);
    pc::interrupt_end(1);
    // Joining before interrupt_end would deadlock, as the runner's CLI waits for it.
    runner.join();
    EXPECT_TRUE(masked);

    pc::cli_on(1);
    std::thread stranger([] { pc::sti_on(1); });
    // The stranger's token differs from the holder's, so its STI changes nothing.
    stranger.join();
    EXPECT_FALSE(pc::interrupts_enabled(1));
    pc::sti_on(1);
    EXPECT_TRUE(pc::interrupts_enabled(1));
}

}  // namespace
