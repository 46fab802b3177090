// The per-host-CPU records and the CPU sets of the core.
#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/cpumask.h"

namespace vyr {

cpu_info_slot cpu_info_space[NR_HOST_CPUS];
u32 x86_cpu_to_apicid[NR_CPUS];

volatile cpumask_t cpu_online_map;
cpumask_t cpu_possible_map;
cpumask_t cpu_present_map;
volatile cpumask_t cpu_callin_map;
cpumask_t cpu_callout_map;
cpumask_t smp_commenced_mask;

void irq_save_with_interrupts_off(const char *file, int line)
{
    printk("Assertion '%s' failed, line %d, file %s\n", "flags & X86_EFLAGS_IF", line, file);
    bug_stop(__func__, file, line);
}

}  // namespace vyr
