// Host preemption: what disabling interrupts means inside the core. The core
// never masks real interrupts; it asks the host to stop preempting this CPU
// and keeps a flag of its own in cpu_info.
#pragma once

#include "core/arch/current.h"

namespace vyr {

constexpr unsigned long X86_EFLAGS_IF = 0x200;

// The assertion stop of the save form; spin locks include this header, so it
// cannot use the console's macros.
[[noreturn]] void irq_save_with_interrupts_off(const char *file, int line);

static inline void host_preemption_disable()
{
    cpu_info *ci = get_cpu_info();
    if (!ci->host_preemption) {
        zalt_info.zi_set_host_preemption(1);
        ci->host_preemption = 1;
    }
}

static inline void host_preemption_enable()
{
    cpu_info *ci = get_cpu_info();
    if (ci->host_preemption) {
        ci->host_preemption = 0;
        zalt_info.zi_set_host_preemption(0);
    }
}

static inline bool local_irq_is_enabled()
{
    return !get_cpu_info()->host_preemption;
}

static inline void local_irq_disable()
{
    host_preemption_disable();
}

static inline void local_irq_enable()
{
    host_preemption_enable();
}

static inline unsigned long read_eflags()
{
    unsigned long flags;
    asm volatile("pushfl; popl %0" : "=r"(flags) : : "memory");
    return flags;
}

// The saved word is the processor's flags register with the interrupt-enable
// bit cleared when host preemption was already stopped.
static inline unsigned long local_irq_save_flags()
{
    unsigned long flags = read_eflags();
    if (!(flags & X86_EFLAGS_IF))
        irq_save_with_interrupts_off(__FILE__, __LINE__);
    if (get_cpu_info()->host_preemption)
        flags &= ~X86_EFLAGS_IF;
    host_preemption_disable();
    return flags;
}

static inline void local_irq_restore(unsigned long flags)
{
    if (flags & X86_EFLAGS_IF) {
        host_preemption_enable();
        flags |= X86_EFLAGS_IF;
        asm volatile("pushl %0; popfl" : : "g"(flags) : "memory", "cc");
    }
}

#define local_irq_save(flags) ((flags) = ::vyr::local_irq_save_flags())

}  // namespace vyr
