// The queues that threads waiting on dispatcher objects sleep on. Each
// object's waiters use the queue its address picks, so setting an object
// wakes the threads waiting on it (and, now and then, those of another
// object sharing the queue, which look again and sleep on).
//
// A waiter takes a ticket, looks at the object's state and, if it must
// wait, sleeps on the ticket; a setter changes the state first and then
// wakes the queue. A set between the look and the sleep makes the sleep
// return at once.
#pragma once

#include <stdint.h>

namespace platform::kernel {

uint32_t object_wait_ticket(const void *object);
// Sleeps until the object's queue is woken after the ticket was taken, at
// most `max_ns` (negative: no limit); may return early.
void object_wait_sleep(const void *object, uint32_t ticket, int64_t max_ns);
void object_wake_waiters(const void *object);

}  // namespace platform::kernel
