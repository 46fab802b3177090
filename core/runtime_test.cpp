/*
 * Checks the core runtime on faked host CPUs: soft interrupts and signals between CPUs, nested
 * preemption control, the control entries, run-state and pause bookkeeping, shutdown and time
 * arithmetic. Boot mask 0b110 makes host CPU 1 core CPU 0, for which the test thread stands, and
 * host CPU 2 core CPU 1, so recorded host numbers are one above core numbers. Tests call the real
 * entry points, then compare run states and counters with what the fakes recorded as kicks, idle
 * signals, wakes, halts and printed text. The current virtual CPU, the host hooks and kick
 * delivery are shared state, so several tests put them back before they end.
 */
#include <atomic>
#include <vector>
#include <thread>

#include "core/arch/irq.h"
#include "core/arch/time_scale.h"
#include "core/bug.h"
#include "core/runtime_fixture.h"
#include "core/sched.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/time.h"
#include "include/shared/zalt_ioctl.h"

using namespace vyr;
using runtime_test::on_host_cpu;
using runtime_test::Runtime;

// These entries are declared by hand, so the signatures must be kept equal to the definitions: C
// linkage carries no parameter types, and the linker would accept a mismatch.
extern "C" long zalt_do_hypercall(zalt_hypercall_desc *desc);
extern "C" long zalt_do_domctl(zalt_domctl_desc *desc);
extern "C" void zalt_shutdown_vyr(void);

namespace {

std::atomic<int> handler_runs;
void count_handler()
{
    handler_runs++;
}

using SoftIrqs = Runtime;

TEST_F(SoftIrqs, LocalRaiseWakesTheIdleThreadEveryTime)
{
    open_softirq(PAGE_SCRUB_SOFTIRQ, count_handler);
    raise_softirq(PAGE_SCRUB_SOFTIRQ);
    raise_softirq(PAGE_SCRUB_SOFTIRQ);
    // Both local raises signal, although the second finds the bit already pending. The recorded
    // value is the host number, so core CPU 0 shows up as 1.
    EXPECT_EQ(fake_cpus::idle_signals(), (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(fake_cpus::kicks().empty());
    // Reset just before the pass, so that only runs made by this do_softirq() are counted.
    handler_runs = 0;
    do_softirq();
    // The two raises share one pending bit, so a single pass runs the handler once.
    EXPECT_EQ(handler_runs, 1);
    EXPECT_NE(fake_host::printed().find("softirq 3 on cpu 0 => "), std::string::npos);
}

TEST_F(SoftIrqs, RemoteRaiseSignalsOnceWhilePending)
{
    cpu_raise_softirq(1, TIMER_SOFTIRQ);
    // The bit is still pending on CPU 1, so this second raise sends neither a kick nor an idle
    // signal.
    cpu_raise_softirq(1, TIMER_SOFTIRQ);
    auto kicks = fake_cpus::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].host_cpu, 2u);
    EXPECT_EQ(kicks[0].vector, EVENT_CHECK_VECTOR);
    EXPECT_EQ(fake_cpus::idle_signals(), (std::vector<uint32_t>{2}));

    fake_cpus::clear_records();
    // SCHEDULE_SOFTIRQ is used here because TIMER_SOFTIRQ was already raised on CPU 1 above, and a
    // bit that is still pending suppresses the kick.
    cpumask_raise_softirq(0b11, SCHEDULE_SOFTIRQ);
    // This CPU is not signalled; no thread is woken.
    kicks = fake_cpus::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].host_cpu, 2u);
    EXPECT_TRUE(fake_cpus::idle_signals().empty());
}

// One bit for each core CPU that ran the function: CPUs 0 and 1 together give 0b11. It is atomic
// because the function runs on different threads.
std::atomic<unsigned> ran_on;
void note_cpu(void *)
{
    ran_on |= 1u << smp_processor_id();
    // Holds on the calling CPU too, so its own run of the function also counts as interrupt
    // context.
    EXPECT_TRUE(in_irq());
}

TEST_F(SoftIrqs, CallFunctionReachesEverySelectedCpuIncludingTheCaller)
{
    // A waiting call returns only once the remote CPU has run the function, so the fake must
    // really deliver the kicks.
    fake_cpus::deliver_kicks(true);
    // An empty mask is valid: the call returns 0 and signals nobody.
    EXPECT_EQ(on_selected_cpus(0, note_cpu, nullptr, 0, 1), 0);
    EXPECT_TRUE(fake_cpus::kicks().empty());
    for (int wait : {1, 0}) {
        ran_on = 0;
        EXPECT_EQ(on_selected_cpus(0b11, note_cpu, nullptr, 0, wait), 0);
        // With wait 0 the call may return before CPU 1 has run the function, so the test polls for
        // both bits before it resets the mask or moves on.
        while (ran_on != 0b11u)
            std::this_thread::yield();
    }
    // A handler sets its bit before it leaves interrupt context. Waiting for both counts to reach
    // zero keeps a late handler from overlapping the checks and the end of delivery.
    while (local_irq_count(0) != 0 || local_irq_count(1) != 0)
        std::this_thread::yield();
    for (auto k : fake_cpus::kicks())
        EXPECT_EQ(k.vector, CALL_FUNCTION_VECTOR);
    fake_cpus::deliver_kicks(false);
}

TEST_F(SoftIrqs, FlushOfOnlyThisCpuSendsNothingAndRemoteFlushWaits)
{
    // The mask names only the caller, so the flush is done locally without a kick.
    flush_area_mask(0b01, nullptr, 0x100);
    EXPECT_TRUE(fake_cpus::kicks().empty());
    fake_cpus::deliver_kicks(true);
    // The caller's own bit adds no kick; only CPU 1 gets one. Delivery is on because the caller
    // waits for the remote flush.
    flush_area_mask(0b11, nullptr, 0x100);
    auto kicks = fake_cpus::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].vector, INVALIDATE_TLB_VECTOR);
    fake_cpus::deliver_kicks(false);
}

TEST_F(SoftIrqs, DispatchRestoresPreemptionFlagAndReportsUnknownVectors)
{
    // Host CPU 2 is core CPU 1, which is the number the message below names.
    on_host_cpu(2, [] {
        zalt_dispatch_ipi(EVENT_CHECK_VECTOR);
        // The dispatch must leave the preemption flag at 0, as it was before the signal arrived.
        EXPECT_EQ(get_cpu_info()->host_preemption, 0);
        // No handler exists for vector 0x30, so it is reported instead; it is printed in decimal
        // as 48.
        zalt_dispatch_ipi(0x30);
    });
    EXPECT_NE(fake_host::printed().find("zalt_ipi cpu 1 vector 48\n"), std::string::npos);
}

using HostPreemption = Runtime;

// Each host call with the core's flag as it stood when the call was made.
struct preemption_call {
    // The argument given to the host: 1 stops preemption, 0 allows it again.
    uint32_t disable;
    int flag;
    bool operator==(const preemption_call &) const = default;
};
std::vector<preemption_call> preemption_calls;
// The hook that was installed before the test, kept so that the recorder can forward to it and the
// test can put it back.
void (*host_set_preemption)(uint32_t);
void record_preemption(uint32_t disable)
{
    // Records before forwarding, so the flag is read as the core left it at the moment of the
    // call.
    preemption_calls.push_back({disable, get_cpu_info()->host_preemption});
    host_set_preemption(disable);
}

// The first save returns a word with the interrupt flag set, the nested one a word with it clear.
// Restoring the nested word therefore leaves preemption stopped, and only the outer word allows it
// again. The nested pair and the extra enable at the end must add no entry to the recorded calls.
TEST_F(HostPreemption, SavedWordKeepsTheOuterStateAndOnlyTheOuterRestoreAllowsIt)
{
    preemption_calls.clear();
    host_set_preemption = zalt_info.zi_set_host_preemption;
    // The hook sits in the table shared with the host, so it has to be restored at the end or
    // later tests would go on recording.
    zalt_info.zi_set_host_preemption = record_preemption;

    unsigned long outer = local_irq_save_flags();
    EXPECT_TRUE(outer & X86_EFLAGS_IF);
    EXPECT_FALSE(local_irq_is_enabled());
    unsigned long inner = local_irq_save_flags();  // already stopped: no host call
    EXPECT_FALSE(inner & X86_EFLAGS_IF);
    local_irq_restore(inner);
    EXPECT_FALSE(local_irq_is_enabled());
    local_irq_restore(outer);
    EXPECT_TRUE(local_irq_is_enabled());
    host_preemption_enable();  // already allowed: no host call

    // The host is asked first and the flag set after; on the way back the
    // flag is cleared before the host is asked.
    EXPECT_EQ(preemption_calls, (std::vector<preemption_call>{{1, 0}, {0, 0}}));
    zalt_info.zi_set_host_preemption = host_set_preemption;
}

using ControlEntries = Runtime;

TEST_F(ControlEntries, HypercallNumberIsCheckedAsSixtyFourBits)
{
    zalt_hypercall_desc d = {};
    d.zhd_op = 17;
    // The result packs two numbers: 3 in the upper half and 2 in the low sixteen bits, 196610 in
    // all.
    EXPECT_EQ(zalt_do_hypercall(&d), (3 << 16) | 2);
    // 4294967313 would become 17 if it were cut to 32 bits, so the error proves that the full
    // width is compared.
    d.zhd_op = (1ull << 32) + 17;
    EXPECT_EQ(zalt_do_hypercall(&d), -38);
    d.zhd_op = 5;
    EXPECT_EQ(zalt_do_hypercall(&d), -38);
}

TEST_F(ControlEntries, OperationRunsAsControlDomainAndSoftIrqsRunOnBothSwitches)
{
    // Static so that lambdas without captures can reach it, since a soft interrupt handler is a
    // plain function without arguments. It has to be cleared because it outlives one run of the
    // test.
    static std::vector<int> seen;
    seen.clear();
    open_softirq(PAGE_SCRUB_SOFTIRQ, [] { seen.push_back(current->domain->domain_id); });
    runtime_test::ops().domctl = [] {
        seen.push_back(-1);  // the operation itself
        // Raised inside the operation, so that work is pending for the switch back to the idle
        // virtual CPU.
        raise_softirq(PAGE_SCRUB_SOFTIRQ);
        // The operation runs as domain 0, so this gives 0 + 100; under another domain the sum
        // would differ.
        return static_cast<long>(current->domain->domain_id) + 100;
    };
    vcpu *before = current;
    // Leaves work pending before the entry, which the switch to the control domain must run first.
    raise_softirq(PAGE_SCRUB_SOFTIRQ);
    zalt_domctl_desc d = {};
    EXPECT_EQ(zalt_do_domctl(&d), 100);  // the result comes back unchanged
    EXPECT_EQ(current, before);
    EXPECT_EQ(this_cpu(curr_vcpu), before);
    // Pending work ran before the operation, as domain 0, and after it, back
    // on the idle virtual CPU.
    EXPECT_EQ(seen, (std::vector<int>{0, -1, IDLE_DOMAIN_ID}));
}

using Scheduling = Runtime;

TEST_F(Scheduling, WakeBeforeParkIsNotLostAndOnlyHaltedRunnersAreWoken)
{
    static vm_info vm;
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *v = alloc_vcpu(d, 0, 0);
    // Must come before a halt or wake, because both pass the stored vm_info to the host.
    hostsched_setup_vm(v, &vm);

    hostsched_vcpu_wake(v);  // not halted: no host call
    EXPECT_EQ(fake_cpus::wakes(), 0);

    // A soft interrupt raised between the mark and the park.
    local_irq_disable();
    auto *info = static_cast<hostsched_info *>(v->sched_priv);
    std::thread waker([&] {
        // Waits for the mark that hostsched_halt_vm() sets before it parks. The wake may then land
        // before or after the park itself, and the halt has to return in both cases.
        while (!(info->hi_host_halted & 1))
            std::this_thread::yield();
        hostsched_vcpu_softirq(v);
    });
    hostsched_halt_vm(v);  // returns: the wake was kept
    waker.join();
    EXPECT_EQ(fake_cpus::halts(), 1);
    // Only the waker's call reached the host; the wake before the mark added nothing.
    EXPECT_EQ(fake_cpus::wakes(), 1);
    // The halt was entered with preemption stopped, but hostsched_halt_vm() allows it before
    // parking and does not stop it again.
    EXPECT_TRUE(local_irq_is_enabled());
}

TEST_F(Scheduling, WakeOfPausedVcpuLeavesItOfflineAndBlockWithPendingEventReturns)
{
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *v = alloc_vcpu(d, 0, 0);
    EXPECT_EQ(v->runstate.state, VCPU_RS_offline);
    vcpu_wake(v);  // the domain is still paused from creation
    EXPECT_EQ(v->runstate.state, VCPU_RS_offline);
    // Drops the pause held since creation, which makes the virtual CPU runnable and moves it out
    // of the offline state.
    domain_unpause(d);
    EXPECT_EQ(v->runstate.state, VCPU_RS_runnable);

    EXPECT_EQ(do_sched_op_compat(7, 0), -38);
    // Blocking acts on the current virtual CPU, so v has to be made current first.
    set_current(v);
    // With an event pending, do_block() sets the blocked flag, sees the event and clears the flag
    // again, and it raises no SCHEDULE_SOFTIRQ.
    runtime_test::ops().events_pending = [](vcpu *) { return true; };
    EXPECT_EQ(do_sched_op_compat(SCHEDOP_block, 0), 0);
    EXPECT_FALSE(test_bit(PAUSEF_blocked, &v->pause_flags));
    EXPECT_FALSE(softirq_pending(0) & (1u << SCHEDULE_SOFTIRQ));
    set_current(idle_vcpu[0]);
}

TEST(Domains, LookupFindsNewestOfEqualIdsAndSelfMeansCurrent)
{
    // A plain test without the fixture, so it boots the runtime itself.
    runtime_test::boot(0b110);
    domain *a = domain_create(1, DOMCRF_hvm, 0);
    domain *b = domain_create(1, DOMCRF_hvm, 0);
    // Two domains may share an id; the lookup then returns the later one, while the list walked
    // below still holds both in creation order.
    EXPECT_EQ(rcu_lock_domain_by_id(1), b);
    EXPECT_EQ(dom0->next_in_list, a);
    EXPECT_EQ(a->next_in_list, b);
    // DOMID_SELF resolves through the current virtual CPU, here one of the control domain.
    set_current(dom0->vcpu[0]);
    domain *t = nullptr;
    EXPECT_EQ(rcu_lock_target_domain_by_id(DOMID_SELF, &t), 0);
    EXPECT_EQ(t, dom0);
    // No domain has id 9, so the lookup fails with -3.
    EXPECT_EQ(rcu_lock_target_domain_by_id(9, &t), -3);
    set_current(idle_vcpu[0]);

    // A second crash keeps the first reason and prints nothing.
    domain_shutdown(b, 4);
    // Drops the output of the set-up and the first shutdown, so that text found below can only
    // come from the crash.
    fake_host::printed().clear();
    __domain_crash(b);
    EXPECT_EQ(b->shutdown_code, 4);
    EXPECT_TRUE(fake_host::printed().empty());
}

using DomainLife = Runtime;

TEST_F(DomainLife, KickFromAnotherCpuSignalsTheGuestCpuAndWakesItsRunner)
{
    static vm_info vm;
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *v = alloc_vcpu(d, 0, 1);  // the guest on core CPU 1
    hostsched_setup_vm(v, &vm);
    // Set by hand, as no guest really runs on CPU 1. The kick is routed by this pointer and by the
    // running flag.
    per_cpu(curr_vcpu, 1) = v;
    v->is_running = true;
    set_bit(0, &static_cast<hostsched_info *>(v->sched_priv)->hi_host_halted);  // parked

    vcpu_kick(v);
    EXPECT_TRUE(softirq_pending(1) & (1u << VCPU_KICK_SOFTIRQ));
    auto kicks = fake_cpus::kicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].host_cpu, 2u);
    EXPECT_EQ(kicks[0].vector, EVENT_CHECK_VECTOR);
    // The parked mark was set, so the kick also takes the runner out of its wait, besides
    // signalling the CPU.
    EXPECT_EQ(fake_cpus::wakes(), 1);
    // CPU 1 holds a guest rather than its idle virtual CPU, so its idle thread is left alone.
    EXPECT_TRUE(fake_cpus::idle_signals().empty());
    per_cpu(curr_vcpu, 1) = idle_vcpu[1];
}

TEST_F(DomainLife, ShutdownWaitsForDeferringVcpusAndFirstReasonStands)
{
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *v0 = alloc_vcpu(d, 0, 0);
    vcpu *v1 = alloc_vcpu(d, 1, 0);
    v0->defer_shutdown = true;  // an I/O request is outstanding
    domain_shutdown(d, 2);
    // A later request changes nothing: the code stays 2.
    domain_shutdown(d, 5);
    EXPECT_TRUE(d->is_shutting_down);
    EXPECT_EQ(d->shutdown_code, 2);
    EXPECT_TRUE(v1->paused_for_shutdown);
    EXPECT_FALSE(v0->paused_for_shutdown);
    // Shutting down starts with the first request; shut down is reached only when no virtual CPU
    // is still deferring.
    EXPECT_FALSE(d->is_shut_down);

    EXPECT_TRUE(vcpu_start_shutdown_deferral(v0));  // already deferring
    // Ending the deferral applies the pause that was held back. This was the last virtual CPU
    // outstanding, so the shutdown completes here.
    vcpu_end_shutdown_deferral(v0);
    EXPECT_TRUE(v0->paused_for_shutdown);
    EXPECT_EQ(atomic_read(&v0->pause_count), 1);
    EXPECT_TRUE(d->is_shut_down);

    // Deferring once the shutdown has won: no second pause, result 0.
    EXPECT_FALSE(vcpu_start_shutdown_deferral(v0));
    EXPECT_EQ(atomic_read(&v0->pause_count), 1);
}

TEST_F(DomainLife, SelfPauseFromTheTwentiethRequestUntilTheTargetIsScheduled)
{
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *self = alloc_vcpu(d, 0, 0);
    vcpu *target = alloc_vcpu(d, 1, 0);
    domain_unpause(d);
    set_current(self);
    // Nineteen requests are only counted; the twentieth, made below, pauses the caller.
    for (int i = 0; i < 19; i++)
        vcpu_pause_self_deferred(target);
    EXPECT_EQ(atomic_read(&self->pause_count), 0);
    vcpu_pause_self_deferred(target);
    EXPECT_EQ(atomic_read(&self->pause_count), 1);
    // A mask and not a count: bit 0 stands for virtual CPU 0, the one that waits.
    EXPECT_EQ(target->paused_dependent, 1u);
    EXPECT_EQ(self->pause_self_count, 1u);
    // The pause only marks the caller; it gives up the CPU when this soft interrupt runs.
    EXPECT_TRUE(softirq_pending(0) & (1u << SCHEDULE_SOFTIRQ));
    vcpu_pause_self_deferred(target);  // already waiting: undone
    EXPECT_EQ(atomic_read(&self->pause_count), 1);

    // Scheduling the target clears bit 0 in its mask, unpauses the waiting virtual CPU, counts the
    // wake on both sides and starts the count of requests again from zero.
    schedule_vcpu(target);
    EXPECT_EQ(atomic_read(&self->pause_count), 0);
    EXPECT_EQ(target->paused_dependent, 0u);
    EXPECT_EQ(target->deferred_wake, 1u);
    EXPECT_EQ(self->pause_self_woken, 1u);
    EXPECT_EQ(atomic_read(&target->dependent_pause_deferred), 0);
    // One running, the other runnable again: domain state 2.
    EXPECT_EQ(target->runstate.state, VCPU_RS_running);
    EXPECT_EQ(self->runstate.state, VCPU_RS_runnable);
    // Running is bit 0 and runnable bit 1, so the mask is 3, which the state table maps to 2.
    EXPECT_EQ(d->runstate.state, 2u);
    set_current(idle_vcpu[0]);
}

TEST_F(DomainLife, ContextSwitchCopiesTheRunStateToARegisteredGuestCopy)
{
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    vcpu *v = alloc_vcpu(d, 0, 0);
    vcpu_runstate_info copy = {};
    v->runstate_guest = &copy;
    // A recognisable value, so that the check below proves the accumulated times were copied along
    // with the state.
    v->runstate.time[VCPU_RS_offline] = 1234;
    context_switch(current, v);
    EXPECT_EQ(current, v);
    EXPECT_EQ(this_cpu(curr_vcpu), v);
    // The guest is HVM: the copy goes through guest memory.
    EXPECT_EQ(runtime_test::ops().hvm_copies, 1);
    EXPECT_EQ(copy.state, v->runstate.state);
    EXPECT_EQ(copy.time[VCPU_RS_offline], 1234u);

    vcpu_runstate_info copy0 = {};
    vcpu *c = dom0->vcpu[0];
    c->runstate_guest = &copy0;
    c->runstate.time[VCPU_RS_blocked] = 77;
    // Switches away from the HVM guest. Its copy is not written again on the way out, so the HVM
    // count stays at 1.
    context_switch(current, c);
    EXPECT_EQ(runtime_test::ops().hvm_copies, 1);  // not HVM: a plain copy
    EXPECT_EQ(copy0.time[VCPU_RS_blocked], 77u);
}

TEST_F(DomainLife, ShutdownOfTheCoreStopsEveryCpu)
{
    zalt_shutdown_vyr();
    EXPECT_NE(fake_host::printed().find("smp_send_stop smp_call_function stop_this_cpu\n"),
              std::string::npos);
    // Both CPUs, the caller included, end with soft interrupt 0 pending and are gone from the
    // online map.
    EXPECT_TRUE(softirq_pending(0) & 1);
    EXPECT_TRUE(softirq_pending(1) & 1);
    EXPECT_EQ(cpu_online_map, 0u);
}

TEST(TimeArithmetic, ScalesAndCalibration)
{
    time_scale s;
    set_time_scale(&s, 2400000000ull);
    // Shift -1 halves 2.4e9 ticks to 1.2e9, and 2^32 / 1.2 cut to an integer is 3579139413. The
    // truncation is why one second comes out as 999999999 ns.
    EXPECT_EQ(s.shift, -1);
    EXPECT_EQ(s.mul_frac, 3579139413u);
    EXPECT_EQ(scale_delta(2400000000ull, &s), 999999999u);

    set_time_scale(&s, 10000000);
    time_scale half = {0, 0};
    // The 32-bit host counter: half a wrap is about 214.7 s.
    EXPECT_NEAR(static_cast<double>(scale_delta(1ull << 31, &s)), 214748364800.0, 1000.0);

    // One epoch of 1 s against 2.4e9 TSC ticks reproduces the 2.4 GHz scale.
    time_scale c = calibration_scale(1000000000ull, 2400000000ull, 0);
    // Dividing by 1000 compares whole microseconds, so small rounding in the last digits does not
    // matter.
    EXPECT_EQ(scale_delta(2400000000ull, &c) / 1000, 999999u);
    // A clock ahead by more than a second is slowed by one half.
    half = calibration_scale(1000000000ull, 2400000000ull, 5000000000ull);
    EXPECT_EQ(half.shift, c.shift);
    EXPECT_NEAR(half.mul_frac, c.mul_frac / 2.0, 1.0);
}

TEST(TimeArithmetic, CalendarConversionsInvertEachOther)
{
    EXPECT_EQ(mktime(1970, 1, 1, 0, 0, 0), 0u);
    // This is 2000-02-29 00:00 (951782400) plus one day (86400) plus 12:30:15 (45015 seconds).
    EXPECT_EQ(mktime(2000, 3, 1, 12, 30, 15), 951913815u);
    // The samples take in the epoch, the leap days of 2000 and 2024, and the last second of 2099.
    for (unsigned long t : {0ul, 951782400ul, 951913815ul, 1709164800ul, 4102444799ul}) {
        vyr::tm x = gmtime(t);
        // tm_year counts from 1900 and tm_mon from zero, while mktime() takes the full year and
        // months from 1.
        EXPECT_EQ(mktime(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec), t);
    }
    vyr::tm leap = gmtime(951782400ul);  // 2000-02-29
    EXPECT_EQ(leap.tm_mon, 1);
    EXPECT_EQ(leap.tm_mday, 29);
    // Days of the year count from zero: 31 in January plus 28 before this one. Weekday 2 is
    // Tuesday, with Sunday as 0.
    EXPECT_EQ(leap.tm_yday, 59);
    EXPECT_EQ(leap.tm_wday, 2);
}

TEST(TimeArithmetic, CalibrationAgainstHostTimeWaitsOneHostSecondAcrossAWrap)
{
    // The host counter starts just below a 32-bit wrap; every read moves it
    // by 1 ms of host time and the TSC by 2.4 million ticks. The reader may
    // be descheduled (here for 50 ms) between a TSC read and a host-time
    // read at either end of the second, or during the wait: the rate stays
    // the TSC's own.
    const struct {
        const char *name;
        // Number of host-time reads before the stall; -1 means no stall. At 1 ms a read, 1000
        // reads span the measured second.
        int reads_before_stall;
    } cases[] = {
        {"never descheduled", -1},
        {"descheduled at the start", 0},
        {"descheduled during the wait", 100},
        {"descheduled at the end", 8 + 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runtime_test::boot(0b110);
        // 5000 ticks below the wrap is half a millisecond at 10 MHz, so a single step of 10000
        // ticks already crosses it.
        fake_cpus::set_hostime((1ull << 32) - 5000);
        fake_cpus::set_hostime_step(10000, 2400000);
        fake_cpus::stall_hostime_read(c.reads_before_stall, 50);
        early_time_init();
        // 2.4 million TSC ticks per millisecond are 2400000 kHz. The 50 ms stall must not shift
        // this.
        EXPECT_EQ(cpu_khz, 2400000u);
        EXPECT_NE(fake_host::printed().find("Detected 2400.000 MHz processor.\n"), std::string::npos);
        EXPECT_NE(zalt_info.zi_timer_interrupt, nullptr);
    }
}

TEST(TimeArithmetic, LocalTimeFollowsWallClockAndOffset)
{
    runtime_test::boot(0b110);
    domain *d = domain_create(1, DOMCRF_hvm, 0);
    do_settime(1700000000, 0, 0);
    d->time_offset_seconds = -3600;
    // The offset is in seconds and may be negative: 1700000000 - 3600 = 1699996400. The control
    // domain, without an offset, sees the plain wall clock.
    EXPECT_EQ(get_localtime(d), 1700000000u - 3600);
    EXPECT_EQ(get_localtime(dom0), 1700000000u);
}

}  // namespace
