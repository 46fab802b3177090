// Start-up of the core: numbering the host CPUs, the idle domain, timers and
// time, the other CPUs brought up through call-function signals, and the
// control domain. Also the system-wide stop.
#include "core/arch/cpufeature.h"
#include "core/arch/current.h"
#include "core/arch/flushtlb.h"
#include "core/arch/irq.h"
#include "core/arch/numa.h"
#include "core/arch/processor.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/viridian.h"
#include "core/keyhandler.h"
#include "core/mm.h"
#include "core/mm/shadow_audit.h"
#include "core/page_alloc.h"
#include "core/rcupdate.h"
#include "core/sched.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/time.h"
#include "core/timer.h"
#include "core/version.h"

namespace vyr {

extern cpumask_t cpu_present_map;
extern volatile cpumask_t cpu_callin_map;
extern cpumask_t cpu_callout_map;
extern cpumask_t smp_commenced_mask;

// Control register 4 bits that every CPU gets.
unsigned long mmu_cr4_features;
DEFINE_PER_CPU(unsigned long, cr4);
DEFINE_PER_CPU(u64, efer);

namespace {

constexpr u32 MSR_EFER = 0xC0000080;
constexpr unsigned int max_cpus = NR_CPUS;
// Hands the CPU number to start_secondary, whose argument is null. One variable is enough because
// smp_prepare_cpus waits for each CPU before it starts the next.
volatile unsigned int booting_cpu;
constexpr int CPU_ONLINE = 2;
int cpu_state[NR_CPUS];

// current and idle_vcpu[0] until the idle domain exists.
vcpu *const VCPU_PLACEHOLDER = reinterpret_cast<vcpu *>(0xFFFFF000u);

// Marks CPU 0 as online by hand, since it does not pass through start_secondary. The bring-up loop
// in __start_vyr therefore skips __cpu_up for it.
void smp_prepare_boot_cpu()
{
    cpu_set_atomic(0, &cpu_online_map);
    cpu_callout_map |= cpumask_of(0);
    cpu_present_map |= cpumask_of(0);
    cpu_possible_map |= cpumask_of(0);
    cpu_state[0] = CPU_ONLINE;
}

void number_cpus()
{
    // Numbers are handed out without gaps in rising host order: an active mask of 0b1010 makes
    // host CPU 1 number 0 and host CPU 3 number 1. smp_prepare_cpus relies on there being no gap.
    unsigned int next = 0;
    for (unsigned int host = 0; host < NR_HOST_CPUS; host++) {
        if (!((zalt_info.zi_cpu_active_mask >> host) & 1))
            continue;
        // Leaving the loop here keeps the warning to one line: with 40 active CPUs and a limit of
        // 32, host CPU 32 prints it and the rest are not looked at.
        if (next >= NR_CPUS) {
            printk("<1>WARNING: NR_CPUS limit of %i reached.  Processor ignored.\n", NR_CPUS);
            break;
        }
        cpu_possible_map |= cpumask_of(next);
        cpu_info *ci = &cpu_info_space[host].info;
        ci->processor_id = next;
        printk("host proc %d is vyr proc %d (*%p=%d)\n", host, next,
               static_cast<void *>(&ci->processor_id), ci->processor_id);
        x86_cpu_to_apicid[next] = host;
        next++;
    }
}

void init_idle_domain()
{
    scheduler_init();
    domain *idle = domain_create(IDLE_DOMAIN_ID, 0, 0);
    BUG_ON(idle == nullptr);
    vcpu *v = alloc_vcpu(idle, 0, 0);
    BUG_ON(v == nullptr);
    // From here the real idle virtual CPU replaces the placeholder in idle_vcpu[0], in current and
    // in the per-CPU record, which have to agree.
    idle_vcpu[0] = v;
    set_current(v);
    per_cpu(curr_vcpu, 0) = v;
}

void smp_store_cpu_info(unsigned int cpu)
{
    cpuinfo_x86 *c = &cpu_data[cpu];
    *c = boot_cpu_data;
    identify_cpu(c);
}

// Runs on the new CPU while smp_prepare_cpus waits for it to return, so all state set here is
// complete before the next CPU starts. The irq_exit at the top and the irq_enter at the end cancel
// out, leaving the count as smp_call_function_interrupt expects it for its own irq_exit.
void start_secondary(void *)
{
    unsigned int cpu = booting_cpu;
    // This runs inside the call-function signal; the CPU's own work counts
    // as thread context here.
    irq_exit();
    set_current(idle_vcpu[cpu]);
    per_cpu(curr_vcpu, cpu) = idle_vcpu[cpu];
    if (boot_cpu_has(X86_FEATURE_NX) || boot_cpu_has(X86_FEATURE_LM) ||
        boot_cpu_has(X86_FEATURE_SYSCALL))
        per_cpu(efer, cpu) = rdmsr(MSR_EFER);
    per_cpu(cr4, cpu) = read_cr4();
    smp_store_cpu_info(cpu);
    // __cpu_up refuses a CPU whose bit is missing here.
    cpu_set_atomic(cpu, &cpu_callin_map);
    cpu_set_atomic(cpu, &cpu_online_map);
    cpu_state[cpu] = CPU_ONLINE;
    // The platform timer is not chosen yet at this point, so this CPU's clock starts from 0.
    init_percpu_time();
    irq_enter();
}

void prepare_idle_vcpu(unsigned int cpu)
{
    if (idle_vcpu[cpu] == nullptr)
        BUG_ON(alloc_idle_vcpu(cpu) == nullptr);
}

void smp_prepare_cpus(unsigned int max)
{
    smp_store_cpu_info(0);
    printk("CPU%d: ", 0);
    print_cpu_info(&cpu_data[0]);

    unsigned int cpu;
    // Stops at the first number without a host CPU, so cpu ends up as the count, with CPU 0
    // included: for two CPUs the body runs for 1, the loop stops at 2 and 2 is printed.
    for (cpu = 1; cpu < max && cpu_isset(cpu, cpu_possible_map); cpu++) {
        // The idle virtual CPU must exist before the signal, because start_secondary makes it
        // current.
        prepare_idle_vcpu(cpu);
        booting_cpu = cpu;
        // Waiting for completion is required: booting_cpu is overwritten in the next round.
        on_selected_cpus(cpumask_of(cpu), start_secondary, nullptr, 0, 1);
        cpu_present_map |= cpumask_of(cpu);
    }
    printk("Total of %d processors activated.\n", cpu);
}

int __cpu_up(unsigned int cpu)
{
    if (!cpu_isset(cpu, cpu_callin_map)) {
        printk("<3>skipping cpu%d, didn't come online\n", cpu);
        local_irq_enable();
        return -5;
    }
    local_irq_enable();
    smp_commenced_mask |= cpumask_of(cpu);
    while (!cpu_isset(cpu, cpu_online_map)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        process_pending_timers();
    }
    return 0;
}

void do_initcalls()
{
    pagealloc_keyhandler_init();
    init_vcpu_kick_softirq();
    (void)viridian_register_keyhandlers();
    shadow_audit_key_init();
}

}  // namespace

extern "C" void __start_vyr(unsigned long)
{
    zalt_printk_enabled = 1;
    set_current(VCPU_PLACEHOLDER);
    idle_vcpu[0] = VCPU_PLACEHOLDER;

    unsigned int host = host_cpu_number();
    u64 active = zalt_info.zi_cpu_active_mask;
    // Lowest active host CPU. The halves are searched apart because __builtin_ctz is undefined for
    // 0: with only bit 35 set, the low half is 0, the high half is 8 and the result is 32 + 3. At
    // least one bit must be set.
    unsigned int first = static_cast<u32>(active) != 0
                             ? __builtin_ctz(static_cast<u32>(active))
                             : 32 + __builtin_ctz(static_cast<u32>(active >> 32));
    printk("host proc %d first proc %d\n", host, first);
    // number_cpus gives number 0 to the lowest active host CPU, and the code below fills in the
    // state of CPU 0 from the CPU it runs on.
    ASSERT(host == first);

    per_cpu(cr4, 0) = read_cr4();
    smp_prepare_boot_cpu();
    init_console(vyr_banner(), vyr_console_version());
    setup_heaps();
    early_cpu_init();
    open_softirq(NEW_TLBFLUSH_CLOCK_PERIOD_SOFTIRQ, new_tlbflush_clock_period);
    init_cpu_to_node();
    number_cpus();
    init_idle_domain();
    rcu_init();
    timer_init();
    early_time_init();
    arch_init_memory();

    // The host's CR4 is what every exit returns to (HOST_CR4), and its
    // paging mode (PAE) is the one the guest's shadows are built for.
    mmu_cr4_features = read_cr4();
    identify_cpu(&boot_cpu_data);
    // The bit is set only where the CPU reports the feature, as writing an unsupported CR4 bit
    // faults.
    if (cpu_has_fxsr) {
        mmu_cr4_features |= X86_CR4_OSFXSR;
        write_cr4(read_cr4() | X86_CR4_OSFXSR);
    }
    if (cpu_has_xmm) {
        mmu_cr4_features |= X86_CR4_OSXMMEXCPT;
        write_cr4(read_cr4() | X86_CR4_OSXMMEXCPT);
    }

    // Comes before init_vyr_time, which arms the calibration timer: each round of it signals all
    // online CPUs and needs their clocks set up.
    smp_prepare_cpus(max_cpus);
    init_vyr_time();
    initialize_keytable();

    for_each_cpu_mask(cpu, cpu_present_map) {
        if (cpus_weight(cpu_online_map) >= max_cpus)
            break;
        if (!cpu_isset(cpu, cpu_online_map)) {
            rcu_online_cpu(cpu);
            (void)__cpu_up(cpu);
        }
        numa_set_node(cpu, 0);
        numa_add_cpu(cpu);
    }
    printk("Brought up %ld CPUs\n", static_cast<long>(cpus_weight(cpu_online_map)));

    do_initcalls();

    dom0 = domain_create(0, 0, 0);
    if (dom0 == nullptr || alloc_vcpu(dom0, 0, 0) == nullptr)
        panic("Error creating domain 0\n");
    printk("dom0 dom %p vcpu %p\n", static_cast<void *>(dom0), static_cast<void *>(dom0->vcpu[0]));
    dom0->is_privileged = true;
    dom0->target = nullptr;

    zalt_printk_enabled = 0;
}

extern "C" void zalt_shutdown_vyr(void)
{
    // Must precede the stop, since stop_this_cpu takes CPUs out of the online map that this loop
    // walks.
    for_each_online_cpu(cpu)
        cpu_raise_softirq(cpu, TIMER_SOFTIRQ);
    smp_send_stop();
}

}  // namespace vyr
