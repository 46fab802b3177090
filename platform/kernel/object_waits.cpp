#include "platform/kernel/object_waits.h"
#include "platform/kernel/futex.h"

#include <atomic>

namespace platform::kernel {

namespace {

struct alignas(64) wait_queue {
    std::atomic<uint32_t> sequence{0};   // moves on at each wake
    std::atomic<uint32_t> sleepers{0};
};

constexpr unsigned kQueues = 64;
wait_queue queues[kQueues];

wait_queue &queue_of(const void *object)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(object);
    return queues[((a >> 4) ^ (a >> 10)) % kQueues];
}

}  // namespace

uint32_t object_wait_ticket(const void *object)
{
    return queue_of(object).sequence.load();
}

void object_wait_sleep(const void *object, uint32_t ticket, int64_t max_ns)
{
    wait_queue &q = queue_of(object);
    q.sleepers.fetch_add(1);
    futex_wait(&q.sequence, ticket, max_ns);
    q.sleepers.fetch_sub(1);
}

void object_wake_waiters(const void *object)
{
    wait_queue &q = queue_of(object);
    q.sequence.fetch_add(1);
    // A sleeper not counted yet either holds a ticket from before the move
    // (its sleep does not begin) or took it after the state changed, and
    // then saw the change.
    if (q.sleepers.load())
        futex_wake_all(&q.sequence);
}

}  // namespace platform::kernel
