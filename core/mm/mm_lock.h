// Locks of the paging code that record their holder, so that a second take
// on the same CPU is reported instead of deadlocking.
#pragma once

#include "core/arch/current.h"
#include "core/bug.h"
#include "core/spinlock.h"

namespace vyr {

struct mm_lock_t {
    spinlock_t lock;
    int locker;                   // core CPU of the holder, -1 when free
    const char *locker_function;  // who took it, "nobody" when free
};

inline void mm_lock_init(mm_lock_t *l)
{
    spin_lock_init(&l->lock);
    l->locker = -1;
    l->locker_function = "nobody";
}

inline bool mm_locked_by_me(const mm_lock_t *l)
{
    return l->locker == static_cast<int>(smp_processor_id());
}

// The caller has checked for recursion and printed its own message.
inline void mm_lock_take(mm_lock_t *l, const char *func)
{
    spin_lock(&l->lock);
    ASSERT(l->locker == -1);
    l->locker = static_cast<int>(smp_processor_id());
    l->locker_function = func;
}

inline void mm_lock_release(mm_lock_t *l)
{
    ASSERT(mm_locked_by_me(l));
    l->locker = -1;
    l->locker_function = "nobody";
    spin_unlock(&l->lock);
}

}  // namespace vyr
