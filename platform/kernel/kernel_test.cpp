/*
 * Drives the kernel layer through its C interface from one test process: debug formatting, fault
 * delivery, DPCs, taking a processor, timers and waits, threads, memory, and the device request
 * path. Where timing matters, a test parks one thread or DPC on an atomic flag, acts from another
 * thread, and then reads what the callback recorded. The processor mask, the manual clock, the
 * debug capture and the registered code image are process-wide, so tests that change them restore
 * them before the next one runs. Bodies and filters for KeTryExcept are captureless, since it
 * takes plain function pointers with a void pointer as context.
 */
#include "platform/cpu/cpu_model.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/processor.h"
#include "platform/kernel/debug_output.h"
#include "platform/kernel/exceptions.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/memory_fault_injection.h"
#include "platform/kernel/physical_memory.h"
#include "platform/kernel/preemption.h"
#include "platform/kernel/processors.h"
#include "platform/kernel/system_time.h"
#include "tests/support/eventually.h"
#include "tests/support/stack_overflow.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace platform::kernel;

namespace {

// Three host CPUs, so that masks with holes can be tried.
struct cpus_env {
    // The last argument 0 keeps a value already in the environment, so a run can choose its own
    // count; the tests that expect the mask 0x7 need three. The static instance runs this before
    // main, ahead of the test bodies.
    cpus_env() { setenv("ZALT_CPUS", "3", 0); }
} cpus_env_instance;

using test_support::eventually;

TEST(DebugOutput, TranslatesTheKernelDirectives)
{
    // "%%p" is an escaped percent sign followed by a plain letter, so it must not be taken for a
    // pointer directive. Directives that printf already knows pass through unchanged.
    struct { const char *in, *out; } cases[] = {
        {"%I64x", "%llx"}, {"%I64d", "%lld"}, {"0x%I64X", "0x%llX"}, {"%p", "%08X"},
        {"%08X %lx %s", "%08X %lx %s"}, {"%%p", "%%p"}, {"%-4d", "%-4d"},
    };
    for (auto &c : cases)
        EXPECT_EQ(translate_debug_format(c.in), c.out) << c.in;
}

TEST(DebugOutput, PrintsToTheCapture)
{
    debug_capture_start();
    // 0x123456789 needs 33 bits: a directive that consumed only 32 would print the wrong number
    // and shift the pointer and the 5 that follow it.
    DbgPrintEx(77, 0, "a %I64x %p %d\n", 0x123456789ull, (void *)0x1234, 5);
    DbgPrint("ldzalt 0x%p; gdb zalt\n", (void *)0xF5001000);
    EXPECT_EQ(debug_capture_text(), "a 123456789 00001234 5\nldzalt 0xF5001000; gdb zalt\n");
    debug_capture_stop();
}

// The volatile access makes the compiler emit the store, so a real fault at address 0 takes place.
void write_null(void *) { *(volatile int *)nullptr = 1; }
void raise_status(void *) { ExRaiseStatus(0xC0DE0001); }

// Hands the faulting address out through the filter context, then takes the fault. Element 1 holds
// an address for access violations; do not rely on it for codes raised by ExRaiseStatus.
long take(NTSTATUS, EXCEPTION_POINTERS *p, void *seen)
{
    *static_cast<uintptr_t *>(seen) = p->ExceptionRecord->ExceptionInformation[1];
    return EXCEPTION_EXECUTE_HANDLER;
}
long pass(NTSTATUS, EXCEPTION_POINTERS *, void *) { return EXCEPTION_CONTINUE_SEARCH; }

// Both members start at 0 because the fault unwinds past nested_body: the result of the inner
// KeTryExcept is never stored, and the test checks that inner is still 0.
struct nested {
    NTSTATUS inner_code = 0;
    BOOLEAN inner = 0;
};
// The inner filter declines, so control leaves through the enclosing KeTryExcept and the
// assignment to n->inner does not complete.
void nested_body(void *p)
{
    auto *n = static_cast<nested *>(p);
    n->inner = KeTryExcept(write_null, nullptr, pass, nullptr, &n->inner_code);
}

TEST(Exceptions, FaultsReachTheFilterAndUnwind)
{
    NTSTATUS code = 0;
    // Starts at 1 so that the 0 expected below can only have come from the filter.
    uintptr_t address = 1;
    EXPECT_TRUE(KeTryExcept(write_null, nullptr, take, &address, &code));
    EXPECT_EQ(code, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(address, 0u);
    // With a null filter the exception is taken without asking anyone, and its code still comes
    // back.
    EXPECT_TRUE(KeTryExcept(raise_status, nullptr, nullptr, nullptr, &code));
    EXPECT_EQ(code, NTSTATUS(0xC0DE0001));

    // An inner frame that passes leaves the fault to the outer one.
    nested n;
    uintptr_t seen;
    EXPECT_TRUE(KeTryExcept(nested_body, &n, take, &seen, &code));
    EXPECT_FALSE(n.inner);
    EXPECT_EQ(code, STATUS_ACCESS_VIOLATION);

    // A body that does not fault makes KeTryExcept return FALSE, and what it wrote stays.
    auto no_fault = [](void *p) { *static_cast<int *>(p) = 7; };
    int v = 0;
    EXPECT_FALSE(KeTryExcept(no_fault, &v, take, &seen, &code));
    EXPECT_EQ(v, 7);
}

long count_and_pass(NTSTATUS, EXCEPTION_POINTERS *, void *calls)
{
    ++*static_cast<int *>(calls);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(Exceptions, AFaultNobodyTakesReachesEachFilterOnceAndEndsTheProcessLoudly)
{
    // The processor layer starts after this layer installed its handlers, as
    // when a driver loads the core: its handler then comes first.
    install_fault_handlers();
    ASSERT_EQ(platform::cpu::processor_start(), 0);
    // EXPECT_EXIT runs its statement in a child process. The counter lies in a shared mapping
    // because an increment in ordinary memory would be lost with the child.
    auto *calls = static_cast<int *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(calls, MAP_FAILED);
    *calls = 0;
    EXPECT_EXIT(KeTryExcept(write_null, nullptr, count_and_pass, calls, nullptr),
                testing::KilledBySignal(SIGSEGV), "unhandled SIGSEGV");
    // Two layers handle the signal here, so a filter run once by each would give 2.
    EXPECT_EQ(*calls, 1);
    munmap(calls, 4096);
}

// Without the processor layer, this layer's own handler reports a thread
// bound to a processor that ran out of stack, and the process dies of it.
TEST(ExceptionsDeathTest, AStackOverflowIsReportedLikeAnyUnhandledFault)
{
    install_fault_handlers();
    EXPECT_EXIT(std::thread([] {
                    // Mask 1 is processor 0. The thread binds before it recurses because the case
                    // is about a bound thread; once its stack is used up, a signal handler can run
                    // only on an alternate stack.
                    KeSetSystemAffinityThread(1);
                    test_support::recurse_until_the_stack_ends(0);
                }).join(),
                testing::KilledBySignal(SIGSEGV), "kernel: unhandled SIGSEGV at [0-9a-f]{8}");
}

// VMPTRLD of an operand with no memory behind it, on a virtual CPU.
void load_vmcs_from(void *operand)
{
    // The instruction reads its operand from memory, so a pointer to an inaccessible page makes
    // the operand read itself fault. It reports its outcome in the flags, hence the "cc" clobber.
    asm volatile("vmptrld (%0)" : : "r"(operand) : "memory", "cc");
}

struct operand_fault {
    uintptr_t address = 0;
    uint8_t opcode[2] = {};
};

// Copies the first two bytes at the exception address, which lets the test tell which instruction
// the fault was charged to, along with the data address it touched.
long take_operand_fault(NTSTATUS, EXCEPTION_POINTERS *p, void *seen)
{
    auto *f = static_cast<operand_fault *>(seen);
    f->address = p->ExceptionRecord->ExceptionInformation[1];
    std::memcpy(f->opcode, p->ExceptionRecord->ExceptionAddress, 2);
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST(Exceptions, AnOperandFaultOfATrappedInstructionIsTheInstructionsAndLeavesTheCpuFree)
{
    ASSERT_EQ(platform::cpu::processor_start(), 0);
    ASSERT_EQ(platform::cpu::host_cpu_bind(1), 0);
    // A PROT_NONE page is a reserved address that faults on access and that no other mapping can
    // occupy meanwhile.
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    operand_fault seen;
    NTSTATUS code = 0;
    EXPECT_TRUE(KeTryExcept(load_vmcs_from, none, take_operand_fault, &seen, &code));
    EXPECT_EQ(code, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(seen.address, uintptr_t(none));
    EXPECT_EQ(seen.opcode[0], 0x0F);
    // 0F C7 opens the encoding of VMPTRLD. Other bytes would mean the fault was reported at code
    // that read the operand on the instruction's behalf.
    EXPECT_EQ(seen.opcode[1], 0xC7) << "the fault is the VMPTRLD's";
    pthread_mutex_t &lock = platform::cpu::cpu_state_of(1).lock;
    // trylock returns 0 only when nobody holds the mutex. Unwinding out of the instruction's
    // handling without releasing it would show here as a busy lock, and would stall the next user
    // of CPU 1.
    EXPECT_EQ(pthread_mutex_trylock(&lock), 0) << "the CPU is left locked";
    pthread_mutex_unlock(&lock);
    platform::cpu::host_cpu_unbind();
    munmap(none, 4096);
}

// Faults while it holds CPU 0 at dispatch level and never reaches a KeLowerIrql, so the unwinding
// has to lower the level. The affinity is left set; the test reverts it.
void raise_then_fault(void *)
{
    KIRQL old;
    KeSetSystemAffinityThread(1);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    *(volatile int *)nullptr = 1;
}

// What a DPC saw when it ran. The -1 values cannot come from a run, which keeps "did not run"
// apart from CPU 0 or passive level. The members are atomic because the routine and the test run
// in different threads.
struct dpc_probe {
    std::atomic<int> runs{0};
    std::atomic<int> cpu{-1};
    std::atomic<int> irql{-1};
    std::atomic<uintptr_t> arg{0};
    std::atomic<bool> block{false};
};

// Spins while block is set, keeping its processor busy for as long as a test wants. The run count
// is raised last, so a reader that sees the new count also sees the other fields of that run.
void probe_routine(KDPC *, void *context, void *a1, void *)
{
    auto *p = static_cast<dpc_probe *>(context);
    while (p->block.load())
        std::this_thread::yield();
    p->cpu = int(KeGetCurrentProcessorNumber());
    p->irql = KeGetCurrentIrql();
    p->arg = uintptr_t(a1);
    ++p->runs;
}

TEST(Exceptions, GiveBackARaisedProcessor)
{
    NTSTATUS code;
    EXPECT_TRUE(KeTryExcept(raise_then_fault, nullptr, nullptr, nullptr, &code));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeRevertToUserAffinityThread();
    // CPU 0's DPCs still run.
    dpc_probe probe;
    KDPC dpc;
    KeInitializeDpc(&dpc, probe_routine, &probe);
    // Aims at the processor the fault happened on. Were it still held at dispatch level, the DPC
    // would wait and the flush below would not return.
    KeSetTargetProcessorDpc(&dpc, 0);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 1);
}

TEST(Dpc, RunsOnItsProcessorAtDispatchLevelAndMergesWhenQueued)
{
    dpc_probe probe;
    KDPC dpc;
    KeInitializeDpc(&dpc, probe_routine, &probe);
    KeSetTargetProcessorDpc(&dpc, 1);
    KeSetImportanceDpc(&dpc, HighImportance);

    // Hold CPU 1 at dispatch level: its DPC waits, and a second queueing of
    // the queued DPC is merged, its argument lost.
    std::atomic<bool> release{false}, raised{false};
    std::thread holder([&] {
        KIRQL old;
        // Affinity is a mask while the DPC's target is an index: mask 2 is bit 1, the same CPU 1.
        KeSetSystemAffinityThread(2);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        raised = true;
        while (!release)
            std::this_thread::yield();
        KeLowerIrql(old);
        KeRevertToUserAffinityThread();
    });
    while (!raised)
        std::this_thread::yield();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, (void *)0xFC, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, (void *)0xFB, nullptr));
    // Leaves time for a DPC that wrongly ran on the held processor to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(probe.runs, 0);
    release = true;
    holder.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.cpu, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    // The argument is from the first insertion, 0xFC; the refused second one did not overwrite it
    // with 0xFB.
    EXPECT_EQ(probe.arg, 0xFCu);
    // Once it ran it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, (void *)0xFB, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 2);
    EXPECT_EQ(probe.arg, 0xFBu);
}

// Registered code in which a thread may be stopped: taking a processor stops
// threads only while some is registered.
struct stoppable_code {
    unsigned char bytes[16] = {};
    stoppable_code() { preemption_set_image(bytes, sizeof bytes); }
    // Unregisters the range before the bytes go away. Tests declare this object first, so it is
    // destroyed after their other locals, when their threads have been joined.
    ~stoppable_code() { preemption_set_image(nullptr, 0); }
};

// A thread arriving on CPU 0 while it is taken waits for the processor. The
// taker gives it back and takes it again at once, before that thread ran:
// it cannot run, so the taker leaves nobody running and waits for nobody.
TEST(Preemption, ATakerDoesNotWaitForAThreadWaitingForTheProcessor)
{
    stoppable_code code;
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(preemption_stop_threads(0), 0);
        std::atomic<bool> arriving{false}, done{false};
        std::thread arrival([&] {
            // Set before preemption_track, which holds the thread up while CPU 0 is taken; a flag
            // set after it would not be seen until the processor was given back.
            arriving = true;
            preemption_track(0);
            preemption_block_begin();
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            preemption_block_end();
            preemption_track(-1);
        });
        while (!arriving)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
        preemption_resume_threads(0);
        EXPECT_EQ(preemption_stop_threads(0), 0) << "round " << round;
        preemption_resume_threads(0);
        // Comes after the processor is given back for the last time: the arriving thread needs it
        // to finish, so joining while it is taken would hang.
        done = true;
        arrival.join();
    }
}

// A thread of CPU 0 waiting for the DPCs of another processor to end is
// blocked: taking CPU 0 does not wait for it.
TEST(Preemption, ATakerDoesNotWaitForAThreadFlushingDpcs)
{
    stoppable_code code;
    dpc_probe probe;
    // Set before the DPC is queued, so the routine is sure to stay on CPU 1 and the flusher has
    // something to wait for.
    probe.block = true;
    KDPC dpc;
    KeInitializeDpc(&dpc, probe_routine, &probe);
    KeSetTargetProcessorDpc(&dpc, 1);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::atomic<bool> flushing{false};
    std::thread flusher([&] {
        KeSetSystemAffinityThread(1);
        flushing = true;
        KeFlushQueuedDpcs();
        KeRevertToUserAffinityThread();
    });
    while (!flushing)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
    // If the flusher counted as running, this would wait for a thread whose own wait ends only
    // when block is cleared further down: a deadlock.
    EXPECT_EQ(preemption_stop_threads(0), 0);
    preemption_resume_threads(0);
    probe.block = false;
    flusher.join();
    EXPECT_EQ(probe.runs, 1);
}

// Runs a test on a clock that moves only by advance_manual_system_time, from a fixed start.
// TearDown also runs after a failed assertion, so later tests get real time back.
class ManualClock : public testing::Test {
protected:
    void SetUp() override { set_manual_system_time(kUnixEpochSystemTime); }
    void TearDown() override { use_real_system_time(); }
};

TEST_F(ManualClock, TimersAreOneShotRelativeAndReplaced)
{
    dpc_probe probe;
    KDPC dpc;
    KeInitializeDpc(&dpc, probe_routine, &probe);
    KeSetTargetProcessorDpc(&dpc, 0);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    // Two units of 100 ns from now. The first advance by 1 leaves one unit to go, the second
    // reaches the due time.
    due.QuadPart = -2;
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    advance_manual_system_time(1);
    // Timers and their DPCs run in other threads, so real time must pass for a wrong early expiry
    // to show even though the clock is manual.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.runs, 0);
    advance_manual_system_time(1);
    EXPECT_TRUE(eventually([&] { return probe.runs == 1; }));

    // Re-arming replaces the pending expiry; cancelling stops it.
    due.QuadPart = -10;
    // Armed for 10 units ahead, then replaced by 100. Advancing by 50 passes the first due time
    // but not the second, so an unchanged run count proves the replacement.
    KeSetTimer(&timer, due, &dpc);
    due.QuadPart = -100;
    EXPECT_TRUE(KeSetTimer(&timer, due, &dpc));
    advance_manual_system_time(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.runs, 1);
    EXPECT_TRUE(KeCancelTimer(&timer));
    // 50 + 100 is past the replaced due time of 100, so a timer that survived the cancel would
    // fire here.
    advance_manual_system_time(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.runs, 1);
    EXPECT_FALSE(KeCancelTimer(&timer));

    // Due 0 is already due.
    due.QuadPart = 0;
    KeSetTimer(&timer, due, &dpc);
    EXPECT_TRUE(eventually([&] { return probe.runs == 2; }));
}

TEST_F(ManualClock, EventsAndDelaysFollowTheClock)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, 0);
    KeSetEvent(&e, 0, 0);
    // A set before the wait makes it return at once; it stays set.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    KeResetEvent(&e);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -1000;
    // -1 is neither STATUS_SUCCESS nor STATUS_TIMEOUT, so it marks a wait that has not returned.
    std::atomic<NTSTATUS> result{-1};
    std::thread waiter([&] { result = KeWaitForSingleObject(&e, Executive, KernelMode, 0, &timeout); });
    // Lets the waiter start before the clock moves. Its timeout is relative: if the advance came
    // first, the deadline would lie 1000 units after it and the join would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result, -1);
    advance_manual_system_time(1000);
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);

    KEVENT sync;
    KeInitializeEvent(&sync, SynchronizationEvent, 1);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
    // The satisfied wait consumed the signal, as a synchronization event demands; the notification
    // event above stayed at 1.
    EXPECT_EQ(KeReadStateEvent(&sync), 0);

    LARGE_INTEGER until;
    // A positive interval is an absolute time. The clock stands at the start plus 1000, so this is
    // the start plus 1500, the time checked at the end.
    until.QuadPart = system_time_now() + 500;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        KeDelayExecutionThread(KernelMode, 0, &until);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    advance_manual_system_time(500);
    sleeper.join();
    EXPECT_TRUE(done);
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    EXPECT_EQ(t.QuadPart, kUnixEpochSystemTime + 1500);
}

// Two threads hand a turn back and forth through a pair of events, now and
// then pausing longer than a waiter keeps looking before it sleeps. The
// waits have no time-out (a timed wait looks again now and then, which
// would hide a lost wake-up): a set that a waiter misses hangs the test.
TEST(Events, HandOversBetweenThreadsAreNeverLost)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        KEVENT ping, pong;
        KeInitializeEvent(&ping, type, 0);
        KeInitializeEvent(&pong, type, 0);
        constexpr int kRounds = 20000;
        auto take = [type](KEVENT *e) {
            EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
            // A notification event stays set, so the taker clears it by hand. No set can be lost
            // in between: the other side sets this event again only after it has received the
            // answer that follows this reset.
            if (type == NotificationEvent)
                KeResetEvent(e);
        };
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                take(&ping);
                // Pauses in 20 of the 20000 rounds, long enough for the peer to give up looking
                // and go to sleep; the other rounds exercise the quick path.
                if (i % 1000 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                KeSetEvent(&pong, 0, 0);
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            KeSetEvent(&ping, 0, 0);
            take(&pong);
        }
        other.join();
    }
}

// Each set of a synchronization event lets exactly one blocked waiter
// through; a notification event lets all through and stays set.
TEST(Events, SetsReleaseOneSynchronizationWaiterOrEveryNotificationWaiter)
{
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, 0);
    KeInitializeEvent(&notification, NotificationEvent, 0);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    // Two notification waiters and three synchronization waiters: the count goes to 2 with one
    // set, then to 3, 4 and 5 with one set each.
    for (KEVENT *e : {&sync, &sync, &sync, &notification, &notification})
        waiters.emplace_back([&through, e] {
            KeWaitForSingleObject(e, Executive, KernelMode, 0, nullptr);
            through++;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));   // all blocked
    EXPECT_EQ(through, 0);
    KeSetEvent(&notification, 0, 0);
    EXPECT_TRUE(eventually([&] { return through == 2; }));
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    for (int expected = 3; expected <= 5; ++expected) {
        KeSetEvent(&sync, 0, 0);
        // Waits for the released thread before the next set. Setting an event that is still
        // signalled changes nothing, so two sets in a row could release a single waiter.
        EXPECT_TRUE(eventually([&] { return through == expected; }));
        // A second waiter let through by mistake may arrive a little later, so the count is
        // checked again after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(through, expected) << "one set let more than one waiter through";
        EXPECT_EQ(KeReadStateEvent(&sync), 0);
    }
    for (std::thread &t : waiters)
        t.join();
}

TEST(Threads, AreWaitableObjects)
{
    // Static, so that the captureless routine can reach it without the context pointer, which
    // carries the 7. It is cleared in the next line because a repeated run would find the old
    // value.
    static std::atomic<int> ran;
    ran = 0;
    HANDLE handle;
    auto routine = [](void *ctx) {
        ran = int(uintptr_t(ctx));
        PsTerminateSystemThread(STATUS_SUCCESS);
        ran = -1;   // not reached
    };
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                   (void *)7),
              STATUS_SUCCESS);
    void *thread;
    // Turns the handle into a reference to the thread object. That reference keeps the object
    // valid for the wait after the handle is closed, and has to be dropped once the wait is over.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread,
                                        nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(ran, 7);
}

TEST(Memory, ViewsOfFramesAlias)
{
    uint32_t before = frames_in_use();
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    // All bits set puts no upper limit on the physical addresses.
    high.QuadPart = -1;
    MDL *mdl = MmAllocatePagesForMdl(low, high, skip, 3 * 4096);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->ByteCount, 3u * 4096);
    auto *a = static_cast<uint8_t *>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0, 16));
    auto *b = static_cast<uint8_t *>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0, 16));
    ASSERT_NE(a, b);
    // Byte 5 of the third page, offset 8197. The write must appear in the other view, and the
    // physical address must be frame number 2 of the MDL times 4096, plus 5.
    a[2 * 4096 + 5] = 0x5A;
    EXPECT_EQ(b[2 * 4096 + 5], 0x5A);
    EXPECT_EQ(MmGetPhysicalAddress(b + 2 * 4096 + 5).QuadPart,
              int64_t(MmGetMdlPfnArray(mdl)[2]) * 4096 + 5);

    // Unmapping what is not such a view raises; a real one goes.
    struct call { void *base; MDL *mdl; } bad{a + 4096, mdl}, good{a, mdl};
    auto unmap = [](void *p) { auto *c = static_cast<call *>(p); MmUnmapLockedPages(c->base, c->mdl); };
    NTSTATUS code;
    // The bad base lies inside the view but one page past its start; a view can only be removed by
    // the address it was mapped at.
    EXPECT_TRUE(KeTryExcept(unmap, &bad, nullptr, nullptr, &code));
    EXPECT_EQ(code, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(KeTryExcept(unmap, &good, nullptr, nullptr, &code));
    EXPECT_TRUE(KeTryExcept(unmap, &good, nullptr, nullptr, &code));   // gone already
    MmUnmapLockedPages(b, mdl);
    EXPECT_EQ(MmGetPhysicalAddress(b).QuadPart, 0);
    // Gives back the page frames, which it finds through the MDL; the MDL itself is a separate
    // pool block and must be freed after it.
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    EXPECT_EQ(frames_in_use(), before);
}

TEST(Memory, PoolIsExecutablePhysicalMemory)
{
    // Two pages make the block page aligned, so offset 4096 is exactly the start of its second
    // page, the one entry 1 of the frame array describes.
    auto *code = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, 0x746C617A));
    ASSERT_NE(code, nullptr);
    const uint8_t ret42[] = {0xB8, 42, 0, 0, 0, 0xC3};   // mov eax, 42; ret
    std::memcpy(code + 4096, ret42, sizeof ret42);
    EXPECT_EQ(reinterpret_cast<int (*)()>(code + 4096)(), 42);
    MDL *mdl = IoAllocateMdl(code, 2 * 4096, 0, 0, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetPhysicalAddress(code + 4096).QuadPart >> 12, MmGetMdlPfnArray(mdl)[1]);
    IoFreeMdl(mdl);
    ExFreePool(code);
}

TEST(Memory, InjectedFailures)
{
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = -1;
    // The number says which matching request fails, counted from the next one: 1 fails the very
    // next. The fault is used up by it, as the later allocation shows.
    inject_memory_fault(memory_fault::page_allocation, 1);
    EXPECT_EQ(MmAllocatePagesForMdl(low, high, skip, 4 * 4096), nullptr);
    // Yields an MDL one page short, 3 of the 4 asked for, so callers must go by ByteCount and not
    // by their request.
    inject_memory_fault(memory_fault::short_page_allocation, 1);
    MDL *mdl = MmAllocatePagesForMdl(low, high, skip, 4 * 4096);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->ByteCount, 3u * 4096);
    inject_memory_fault(memory_fault::user_mapping, 1);
    auto map = [](void *p) { MmMapLockedPagesSpecifyCache(static_cast<MDL *>(p), UserMode, MmCached, nullptr, 0, 16); };
    NTSTATUS code;
    // A failed user-mode mapping raises an exception instead of returning null, so it has to be
    // made under KeTryExcept.
    EXPECT_TRUE(KeTryExcept(map, mdl, nullptr, nullptr, &code));
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    // With 2, the first allocation succeeds and the second returns null.
    inject_memory_fault(memory_fault::pool_allocation, 2);
    void *first = ExAllocatePoolWithTag(NonPagedPool, 16, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, 0), nullptr);
    ExFreePool(first);
}

TEST(Processors, ActiveMaskAffinityAndControlRegion)
{
    EXPECT_EQ(KeQueryActiveProcessors(), 0x7u);
    // Processors 0 and 2, with a hole at 1. The affinity 0x6 below then leaves 0x6 & 0x5 = 0x4,
    // which is CPU 2.
    set_active_processors(0x5);
    EXPECT_EQ(KeQueryActiveProcessors(), 0x5u);
    KeSetSystemAffinityThread(0x6);   // CPU 1 is not active: CPU 2
    uint32_t n;
    // Reads the processor number straight from memory through fs, as driver code can do without
    // calling a service; it must agree with KeGetCurrentProcessorNumber.
    __asm__ volatile("movzbl %%fs:0x51, %0" : "=r"(n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), 2u);
    KeRevertToUserAffinityThread();
    EXPECT_EQ(current_processor(), -1);
    // Zero brings back the full set, which later tests count on.
    set_active_processors(0);
    EXPECT_EQ(KeQueryActiveProcessors(), 0x7u);
}

// A driver made by hand: devices, links and the request paths.
BOOLEAN declining_fast_io(FILE_OBJECT *, BOOLEAN, void *, ULONG, void *, ULONG, ULONG code,
                          IO_STATUS_BLOCK *status, DEVICE_OBJECT *)
{
    status->Status = STATUS_SUCCESS;
    // Echoes the control code as the byte count, so the caller can check that both values
    // travelled through the request.
    status->Information = code;
    if (code == 7) {   // a request that forgets to lower its IRQL
        KIRQL old;
        KeSetSystemAffinityThread(1);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeRevertToUserAffinityThread();
    }
    // FALSE declines the request, which sends it on to the IRP path; only code 1 does so.
    return code != 1;
}

TEST(IoManager, OpensByLinkChecksAccessAndDispatches)
{
    // The device refers to this object and its dispatch table after creation, so both need to
    // outlive the calls that use them.
    static DRIVER_OBJECT driver{};
    static FAST_IO_DISPATCH fast{};
    fast.SizeOfFastIoDispatch = sizeof fast;
    fast.FastIoDeviceControl = declining_fast_io;
    driver.FastIoDispatch = &fast;
    UNICODE_STRING name, link, sddl;
    RtlInitUnicodeString(&name, L"\\Device\\probe");
    RtlInitUnicodeString(&link, L"\\DosDevices\\probe");
    // A protected access list that grants full access to the local system (SY) and the built-in
    // administrators (BA) and to nobody else.
    RtlInitUnicodeString(&sddl, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    DEVICE_OBJECT *dev;
    ASSERT_EQ(IoCreateDeviceSecure(&driver, 64, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                   0, &sddl, nullptr, &dev),
              STATUS_SUCCESS);
    // Passes the same dev variable, which must still hold the first device afterwards:
    // IoDeleteDevice at the end uses it.
    EXPECT_EQ(IoCreateDeviceSecure(&driver, 64, &name, FILE_DEVICE_UNKNOWN, 0, 0, &sddl, nullptr, &dev),
              STATUS_OBJECT_NAME_COLLISION);
    device_handle *h = nullptr;
    EXPECT_EQ(open_device("\\\\.\\probe", &h), status_object_name_not_found);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);

    // Only root can change its effective uid. The real uid stays 0, which is what allows the
    // switch back.
    if (geteuid() == 0) {
        ASSERT_EQ(seteuid(65534), 0);
        EXPECT_EQ(open_device("\\\\.\\probe", &h), status_access_denied);
        ASSERT_EQ(seteuid(0), 0);
    }
    // No create routine: the default refuses the open.
    EXPECT_EQ(open_device("\\\\.\\PROBE", &h), status_invalid_device_request);
    driver.MajorFunction[IRP_MJ_CREATE] = [](DEVICE_OBJECT *, IRP *irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    };
    // The link was created in lower case, so this open also shows that the case of the name does
    // not matter.
    ASSERT_EQ(open_device("\\\\.\\PROBE", &h), status_success);
    // 99 is a marker: it must become 5 on success and stay as it is when a request is declined.
    uint32_t bytes = 99;
    EXPECT_EQ(device_io_control(h, 5, nullptr, 0, nullptr, 0, &bytes), status_success);
    EXPECT_EQ(bytes, 5u);
    // Declined, without an IRP routine: the call fails, no byte count.
    bytes = 99;
    EXPECT_EQ(device_io_control(h, 1, nullptr, 0, nullptr, 0, &bytes), status_invalid_device_request);
    EXPECT_EQ(bytes, 99u);
    // One that returns raised is lowered on its way out.
    debug_capture_start();
    EXPECT_EQ(device_io_control(h, 7, nullptr, 0, nullptr, 0, &bytes), status_success);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_NE(debug_capture_text().find("kernel: request 7 returned at IRQL 2\n"), std::string::npos);
    debug_capture_stop();
    KeRevertToUserAffinityThread();
    EXPECT_EQ(win32_error_from_status(status_invalid_device_request), 1u);
    EXPECT_EQ(win32_error_from_status(status_access_denied), 5u);
    EXPECT_EQ(win32_error_from_status(status_object_name_not_found), 2u);

    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(dev);
    // The handle outlives its device: requests on it fail, yet it must still be closed to be
    // freed.
    EXPECT_EQ(device_io_control(h, 5, nullptr, 0, nullptr, 0, &bytes), status_invalid_device_request);
    close_device(h);
}

}  // namespace
