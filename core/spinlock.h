// Spin locks of the core. The core runs on host threads pinned to host CPUs;
// a lock only spins, it never sleeps.
#pragma once

#include "core/arch/irq.h"
#include "core/types.h"

namespace vyr {

struct spinlock_t {
    volatile u8 lock;  // 1 = free, 0 = held
};

#define SPIN_LOCK_UNLOCKED { 1 }
#define DEFINE_SPINLOCK(name) spinlock_t name = SPIN_LOCK_UNLOCKED

inline void spin_lock_init(spinlock_t *l)
{
    l->lock = 1;
}

inline bool spin_trylock(spinlock_t *l)
{
    u8 old = 0;
    asm volatile("xchgb %0, %1" : "+q"(old), "+m"(l->lock) : : "memory");
    return old == 1;
}

inline void spin_lock(spinlock_t *l)
{
    while (!spin_trylock(l))
        while (l->lock != 1)
            asm volatile("pause" ::: "memory");
}

inline void spin_unlock(spinlock_t *l)
{
    asm volatile("" ::: "memory");
    l->lock = 1;
}

inline bool spin_is_locked(const spinlock_t *l)
{
    return l->lock != 1;
}

// Locked sections that an inter-processor signal or timer on the same CPU
// could otherwise interrupt stop host preemption around the lock.
inline void spin_lock_irq(spinlock_t *l)
{
    local_irq_disable();
    spin_lock(l);
}

inline void spin_unlock_irq(spinlock_t *l)
{
    spin_unlock(l);
    local_irq_enable();
}

inline unsigned long _spin_lock_irqsave(spinlock_t *l)
{
    unsigned long flags = local_irq_save_flags();
    spin_lock(l);
    return flags;
}

#define spin_lock_irqsave(l, flags) ((flags) = ::vyr::_spin_lock_irqsave(l))

inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    spin_unlock(l);
    local_irq_restore(flags);
}

}  // namespace vyr
