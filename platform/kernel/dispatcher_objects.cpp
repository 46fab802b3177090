// Events, thread objects and the waits on them. An object's state is its
// header's SignalState, changed with atomic operations; waiters sleep on
// the object's own queue (object_waits.h).
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/object_waits.h"
#include "platform/kernel/system_time.h"
#include "platform/kernel/preemption.h"

#include <pthread.h>
#include <setjmp.h>

namespace {

constexpr uint8_t kThreadObject = 6;
// A timed wait looks at the clock again at least this often, as tests may
// move it.
constexpr int64_t kClockRecheckNs = 20000000;

// Where PsTerminateSystemThread jumps to. It is null on threads that thread_main did not start,
// and again once the routine has ended.
thread_local sigjmp_buf *thread_exit;

int32_t signal_state(const DISPATCHER_HEADER *header)
{
    return __atomic_load_n(&header->SignalState, __ATOMIC_SEQ_CST);
}

int32_t exchange_state(DISPATCHER_HEADER *header, int32_t state)
{
    return __atomic_exchange_n(&header->SignalState, state, __ATOMIC_SEQ_CST);
}

// Signals the object and wakes its waiters; returns the state before.
int32_t signal(DISPATCHER_HEADER *header)
{
    // Only a change from 0 wakes sleepers. Sets do not add up: two sets before a wait let one
    // waiter of a synchronization event through.
    int32_t old = exchange_state(header, 1);
    if (!old)
        platform::kernel::object_wake_waiters(header);
    return old;
}

// Whether a waiter may go on: a synchronization event lets one waiter
// through per set and is reset by it.
bool satisfy_wait(DISPATCHER_HEADER *header)
{
    // Notification events and threads stay signalled, so every waiter passes. For a
    // synchronization event the swap from 1 to 0 tests and resets in one step, so of several
    // competing waiters just one wins.
    if (header->Type != SynchronizationEvent)
        return signal_state(header) != 0;
    int32_t expected = 1;
    return __atomic_compare_exchange_n(&header->SignalState, &expected, 0, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace

struct _KTHREAD {
    // Must stay the first member, because wait_for casts the object pointer straight to a
    // DISPATCHER_HEADER.
    DISPATCHER_HEADER Header;
    int refs;
    PKSTART_ROUTINE routine;
    void *context;
};

namespace {

// Drops one reference, and the last one out deletes the thread object. The caller must not touch
// it afterwards.
void release(KTHREAD *thread)
{
    if (__atomic_sub_fetch(&thread->refs, 1, __ATOMIC_ACQ_REL) == 0)
        delete thread;
}

void *thread_main(void *arg)
{
    auto *thread = static_cast<KTHREAD *>(arg);
    sigjmp_buf exit_point;
    // A direct call yields 0 and runs the routine; siglongjmp comes back here with 1. Returning
    // and terminating thus share the cleanup below.
    if (sigsetjmp(exit_point, 0) == 0) {
        thread_exit = &exit_point;
        thread->routine(thread->context);
    }
    thread_exit = nullptr;
    // Signalled while the thread still holds its reference, since the release may free the header.
    signal(&thread->Header);
    release(thread);
    return nullptr;
}

// Negative times are relative to now, others absolute: -50000 at time 1000000 gives 1050000. The
// deadline is fixed once, so repeated sleeps do not extend it.
int64_t deadline_of(const LARGE_INTEGER *t)
{
    if (t->QuadPart < 0)
        return platform::kernel::system_time_now() - t->QuadPart;
    return t->QuadPart;
}

NTSTATUS wait_for(void *object, LARGE_INTEGER *timeout)
{
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    bool timed = timeout != nullptr;
    int64_t deadline = timed ? deadline_of(timeout) : 0;
    for (;;) {
        // Taken before the state is tested, so that a signal arriving between the test and the
        // sleep can be told from the ticket and is not slept through.
        uint32_t ticket = platform::kernel::object_wait_ticket(header);
        if (satisfy_wait(header))
            return STATUS_SUCCESS;
        // Stays -1 when there is no timeout.
        int64_t ns = -1;
        if (timed) {
            ns = platform::kernel::system_time_recheck_ns(deadline);
            // Checked after the state, so an expired deadline still succeeds on a signalled
            // object, and a zero timeout acts as a poll.
            if (ns <= 0)
                return STATUS_TIMEOUT;
            // With 50000000 ns left, one sleep asks for 20000000 at most, then the loop tests both
            // state and clock again.
            if (ns > kClockRecheckNs)
                ns = kClockRecheckNs;
        }
        platform::kernel::object_wait_sleep(header, ticket, ns);
    }
}

}  // namespace

extern "C" {

void KeInitializeEvent(KEVENT *event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = uint8_t(type);
    // Any nonzero state is stored as exactly 1, the value satisfy_wait's swap looks for.
    __atomic_store_n(&event->Header.SignalState, state ? 1 : 0, __ATOMIC_SEQ_CST);
}

int32_t KeSetEvent(KEVENT *event, int32_t increment, BOOLEAN wait)
{
    (void)increment;
    (void)wait;
    int32_t old = signal(&event->Header);
    platform::kernel::preemption_point();
    return old;
}

int32_t KeResetEvent(KEVENT *event)
{
    return exchange_state(&event->Header, 0);
}

void KeClearEvent(KEVENT *event)
{
    (void)KeResetEvent(event);
}

int32_t KeReadStateEvent(KEVENT *event)
{
    return signal_state(&event->Header);
}

NTSTATUS KeWaitForSingleObject(void *object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER *timeout)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    // Marks the thread as blocked, so a DPC can take its processor meanwhile, as in
    // KeFlushQueuedDpcs. The matching end must run whatever the wait's result.
    platform::kernel::preemption_block_begin();
    NTSTATUS status = wait_for(object, timeout);
    platform::kernel::preemption_block_end();
    return status;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER *interval)
{
    (void)mode;
    (void)alertable;
    platform::kernel::preemption_block_begin();
    platform::kernel::wait_for_system_time(deadline_of(interval));
    platform::kernel::preemption_block_end();
    return STATUS_SUCCESS;
}

NTSTATUS PsCreateSystemThread(HANDLE *thread_handle, ULONG access, void *attributes,
                              HANDLE process, void *client_id, PKSTART_ROUTINE routine,
                              void *context)
{
    (void)access;
    (void)attributes;
    (void)process;
    (void)client_id;
    auto *thread = new KTHREAD{};
    thread->Header.Type = kThreadObject;
    thread->refs = 2;   // the handle and the running thread
    thread->routine = routine;
    thread->context = context;
    pthread_t id;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread; its end is seen by waiting on its object.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&id, &attr, thread_main, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // The thread never ran, so neither of the two references will be released and the object
        // is deleted directly.
        delete thread;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *thread_handle = thread;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status)
{
    (void)exit_status;
    // The jump does not return. It runs no destructors, so C++ objects in the routine's frames
    // must not depend on them.
    if (thread_exit)
        siglongjmp(*thread_exit, 1);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG access, void *type,
                                   KPROCESSOR_MODE mode, void **object, void *info)
{
    (void)access;
    (void)type;
    (void)mode;
    (void)info;
    if (!handle)
        return STATUS_INVALID_HANDLE;
    // The handle is the KTHREAD pointer itself and its type is not checked, so it must come from
    // PsCreateSystemThread and still be open.
    auto *thread = static_cast<KTHREAD *>(handle);
    // The caller owes an ObDereferenceObject. If a caller references, then closes the handle, the
    // count goes 2, 3, 2; the thread's end makes it 1, and the object stays valid for a wait until
    // the dereference.
    __atomic_add_fetch(&thread->refs, 1, __ATOMIC_ACQ_REL);
    *object = thread;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(void *object)
{
    // Treats the object as a thread, so events must not be passed here.
    release(static_cast<KTHREAD *>(object));
}

NTSTATUS ZwClose(HANDLE handle)
{
    if (!handle)
        return STATUS_INVALID_HANDLE;
    // Gives up only the handle's reference; a running thread goes on and keeps its own.
    release(static_cast<KTHREAD *>(handle));
    return STATUS_SUCCESS;
}

}  // extern "C"
