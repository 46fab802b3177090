// Events, thread objects and the waits on them. All dispatcher objects share
// one lock and one wake-up: waits here are few and short-lived.
#include "platform/kernel/kernel_services.h"
#include "platform/kernel/system_time.h"
#include "platform/kernel/preemption.h"

#include <pthread.h>
#include <setjmp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Never destroyed: threads of this layer may still wait on them at exit.

constexpr uint8_t kThreadObject = 6;

std::mutex &objects_lock = *new std::mutex;
std::condition_variable &objects_changed = *new std::condition_variable;

thread_local sigjmp_buf *thread_exit;

}  // namespace

struct _KTHREAD {
    DISPATCHER_HEADER Header;
    int refs;
    PKSTART_ROUTINE routine;
    void *context;
};

namespace {

void release(KTHREAD *thread)
{
    bool last;
    {
        std::lock_guard<std::mutex> g(objects_lock);
        last = --thread->refs == 0;
    }
    if (last)
        delete thread;
}

void *thread_main(void *arg)
{
    auto *thread = static_cast<KTHREAD *>(arg);
    sigjmp_buf exit_point;
    if (sigsetjmp(exit_point, 0) == 0) {
        thread_exit = &exit_point;
        thread->routine(thread->context);
    }
    thread_exit = nullptr;
    {
        std::lock_guard<std::mutex> g(objects_lock);
        thread->Header.SignalState = 1;
        objects_changed.notify_all();
    }
    release(thread);
    return nullptr;
}

int64_t deadline_of(const LARGE_INTEGER *t)
{
    if (t->QuadPart < 0)
        return platform::kernel::system_time_now() - t->QuadPart;
    return t->QuadPart;
}

}  // namespace

extern "C" {

void KeInitializeEvent(KEVENT *event, EVENT_TYPE type, BOOLEAN state)
{
    std::lock_guard<std::mutex> g(objects_lock);
    event->Header.Type = uint8_t(type);
    event->Header.SignalState = state ? 1 : 0;
    event->Header.Impl = nullptr;
}

int32_t KeSetEvent(KEVENT *event, int32_t increment, BOOLEAN wait)
{
    (void)increment;
    (void)wait;
    std::unique_lock<std::mutex> g(objects_lock);
    int32_t old = event->Header.SignalState;
    event->Header.SignalState = 1;
    objects_changed.notify_all();
    g.unlock();
    platform::kernel::preemption_point();
    return old;
}

int32_t KeResetEvent(KEVENT *event)
{
    std::lock_guard<std::mutex> g(objects_lock);
    int32_t old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

void KeClearEvent(KEVENT *event)
{
    (void)KeResetEvent(event);
}

int32_t KeReadStateEvent(KEVENT *event)
{
    std::lock_guard<std::mutex> g(objects_lock);
    return event->Header.SignalState;
}

static NTSTATUS wait_for(void *object, LARGE_INTEGER *timeout);

NTSTATUS KeWaitForSingleObject(void *object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER *timeout)
{
    (void)reason;
    (void)mode;
    (void)alertable;
    platform::kernel::preemption_block_begin();
    NTSTATUS status = wait_for(object, timeout);
    platform::kernel::preemption_block_end();
    return status;
}

static NTSTATUS wait_for(void *object, LARGE_INTEGER *timeout)
{
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    bool timed = timeout != nullptr;
    int64_t deadline = timed ? deadline_of(timeout) : 0;
    std::unique_lock<std::mutex> g(objects_lock);
    while (!header->SignalState) {
        if (!timed) {
            objects_changed.wait(g);
            continue;
        }
        int64_t ns = platform::kernel::system_time_recheck_ns(deadline);
        if (ns <= 0)
            return STATUS_TIMEOUT;
        objects_changed.wait_for(g, std::chrono::nanoseconds(ns < 20000000 ? ns : 20000000));
    }
    if (header->Type == SynchronizationEvent)
        header->SignalState = 0;
    return STATUS_SUCCESS;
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
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&id, &attr, thread_main, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete thread;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *thread_handle = thread;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status)
{
    (void)exit_status;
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
    auto *thread = static_cast<KTHREAD *>(handle);
    {
        std::lock_guard<std::mutex> g(objects_lock);
        ++thread->refs;
    }
    *object = thread;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(void *object)
{
    release(static_cast<KTHREAD *>(object));
}

NTSTATUS ZwClose(HANDLE handle)
{
    if (!handle)
        return STATUS_INVALID_HANDLE;
    release(static_cast<KTHREAD *>(handle));
    return STATUS_SUCCESS;
}

}  // extern "C"
