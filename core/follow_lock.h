// The per-CPU lock of an object that can move to another CPU (a virtual
// CPU, a timer): the lock to hold is the one of the CPU the object is on
// once the lock is held.
#pragma once

#include "core/spinlock.h"

namespace vyr {

// Takes lock_of(cpu_of()), trying again if the object moved meanwhile.
template <typename CpuOf, typename LockOf>
inline void spin_lock_following(CpuOf cpu_of, LockOf lock_of)
{
    for (;;) {
        unsigned int cpu = cpu_of();
        spin_lock(lock_of(cpu));
        if (cpu_of() == cpu)
            return;
        spin_unlock(lock_of(cpu));
    }
}

}  // namespace vyr
