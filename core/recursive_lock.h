// A spin lock that the CPU holding it may take again: the owner and the
// depth are kept in the lock.
#pragma once

#include "core/arch/current.h"
#include "core/spinlock.h"

namespace vyr {

struct spinlock_recursive_t {
    spinlock_t lock;
    u8 owner;      // core CPU number, 0xFF = none
    u16 depth;
};

#define SPIN_LOCK_RECURSIVE_UNLOCKED { SPIN_LOCK_UNLOCKED, 0xFF, 0 }

inline void spin_lock_recursive_init(spinlock_recursive_t *l)
{
    spin_lock_init(&l->lock);
    l->owner = 0xFF;
    l->depth = 0;
}

inline void spin_lock_recursive(spinlock_recursive_t *l)
{
    unsigned int cpu = smp_processor_id();
    if (l->owner != cpu) {
        spin_lock(&l->lock);
        l->owner = static_cast<u8>(cpu);
    }
    l->depth++;
}

inline void spin_unlock_recursive(spinlock_recursive_t *l)
{
    if (--l->depth == 0) {
        l->owner = 0xFF;
        spin_unlock(&l->lock);
    }
}

inline bool spin_is_locked_recursive_by_me(const spinlock_recursive_t *l)
{
    return l->owner == smp_processor_id();
}

}  // namespace vyr
