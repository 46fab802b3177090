// Inter-processor signals over the host's kick: the host delivers every kick
// as a call of zalt_dispatch_ipi on the CPU it names.
#include "core/smp.h"

#include "core/arch/flushtlb.h"
#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/softirq.h"
#include "core/spinlock.h"

namespace vyr {

namespace {

// One call request. It lives on the stack of on_selected_cpus, so a handler may touch it only
// until the counter the sender waits for reaches the number of selected CPUs.
struct call_data_struct {
    void (*func)(void *);
    void *info;
    int wait;
    volatile int started;
    volatile int finished;
    cpumask_t selected;
};

DEFINE_SPINLOCK(call_lock);
call_data_struct *volatile call_data;

DEFINE_SPINLOCK(flush_lock);
// CPUs that still owe the current flush. flush_lock lets one sender at a time fill this mask, the
// address and the flags; each handler then takes its own bit out.
volatile cpumask_t flush_cpumask;
const void *volatile flush_va;
volatile unsigned int flush_flags;

constexpr unsigned int FLUSH_TLB_GLOBAL = 0x200;
constexpr unsigned int FLUSH_CACHE = 0x400;

inline void cpu_relax()
{
    asm volatile("pause" ::: "memory");
}

void smp_event_check_interrupt()
{
    perfc_incr(ipis);
}

void smp_call_function_interrupt()
{
    perfc_incr(ipis);
    call_data_struct *data = call_data;
    // A CPU that finds no request, or one not meant for it, leaves without touching the counters,
    // since the sender waits for exactly the number of selected CPUs.
    if (data == nullptr || !cpu_isset(smp_processor_id(), data->selected))
        return;
    // Both are copied out first: without wait, the sender may return and its stack record vanish
    // as soon as started is raised, which happens before func runs.
    void (*func)(void *) = data->func;
    void *info = data->info;
    irq_enter();
    if (data->wait) {
        func(info);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_fetch_add(&data->finished, 1, __ATOMIC_SEQ_CST);
    } else {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_fetch_add(&data->started, 1, __ATOMIC_SEQ_CST);
        func(info);
    }
    irq_exit();
}

void smp_invalidate_interrupt()
{
    perfc_incr(ipis);
    irq_enter();
    if (!__sync_lazy_execstate() || (flush_flags & (FLUSH_TLB_GLOBAL | FLUSH_CACHE)))
        flush_area_local(flush_va, flush_flags);
    // The bit goes after the flush, because flush_area_mask takes an empty mask to mean that each
    // target is done.
    cpu_clear_atomic(smp_processor_id(), &flush_cpumask);
    irq_exit();
}

void stop_this_cpu(void *)
{
    hvm_cpu_down();
    cpu_clear_atomic(smp_processor_id(), &cpu_online_map);
}

}  // namespace

extern "C" void zalt_ipi(unsigned int cpu, unsigned int vector)
{
    zalt_info.zi_kick_cpu(x86_cpu_to_apicid[cpu], vector);
}

extern "C" void zalt_ipi_mask(cpumask_t mask, unsigned int vector)
{
    unsigned long flags = local_irq_save_flags();
    for_each_cpu_mask(cpu, mask)
        zalt_ipi(cpu, vector);
    local_irq_restore(flags);
}

extern "C" void zalt_dispatch_ipi(unsigned int vector)
{
    // The handler counts as running with interrupts off; the host already
    // keeps the core's other work on this CPU from running meanwhile.
    cpu_info *ci = &cpu_info_space[host_cpu_number_di()].info;
    int saved = ci->host_preemption;
    // The old value is put back at the end, so a signal that arrives with the flag already set
    // leaves it set.
    ci->host_preemption = 1;
    switch (vector) {
    case EVENT_CHECK_VECTOR:
        smp_event_check_interrupt();
        break;
    case INVALIDATE_TLB_VECTOR:
        smp_invalidate_interrupt();
        break;
    case CALL_FUNCTION_VECTOR:
        smp_call_function_interrupt();
        break;
    default:
        printk("zalt_ipi cpu %d vector %d\n", smp_processor_id(), vector);
        break;
    }
    ci->host_preemption = saved;
}

int on_selected_cpus(cpumask_t mask, void (*func)(void *), void *info, int, int wait)
{
    unsigned int nr_cpus = cpus_weight(mask);
    // With interrupts off, two CPUs signalling each other could both spin here, neither running
    // the other's request.
    ASSERT(local_irq_is_enabled());
    if (nr_cpus == 0)
        return 0;

    call_data_struct data = {func, info, wait, 0, 0, mask};
    spin_lock(&call_lock);
    call_data = &data;
    zalt_ipi_mask(mask, CALL_FUNCTION_VECTOR);
    // This CPU may be among the selected ones: preemption stays allowed so
    // the host can run the signal's handler here while this thread waits.
    volatile int *count = wait ? &data.finished : &data.started;
    // For mask 0b110 the loop ends at a count of 2: after both calls have returned if wait is set,
    // otherwise once both CPUs have copied the request.
    while (__atomic_load_n(count, __ATOMIC_SEQ_CST) != static_cast<int>(nr_cpus))
        cpu_relax();
    call_data = nullptr;
    spin_unlock(&call_lock);
    return 0;
}

int smp_call_function(void (*func)(void *), void *info, int retry, int wait)
{
    cpumask_t others = cpu_online_map & ~cpumask_of(smp_processor_id());
    return on_selected_cpus(others, func, info, retry, wait);
}

void smp_send_event_check_mask(cpumask_t mask)
{
    // An empty mask after this step, as on a single CPU, sends nothing.
    mask &= ~cpumask_of(smp_processor_id());
    if (mask != 0)
        zalt_ipi_mask(mask, EVENT_CHECK_VECTOR);
}

void flush_area_mask(cpumask_t mask, const void *va, unsigned int flags)
{
    unsigned int cpu = smp_processor_id();
    ASSERT(local_irq_is_enabled());

    if (cpu_isset(cpu, mask)) {
        flush_area_local(va, flags);
        mask &= ~cpumask_of(cpu);
    }
    if (mask == 0)
        return;

    spin_lock(&flush_lock);
    // Mask, address and flags must stand before the kick goes out. A mask written later could
    // bring back bits already cleared, and the loop below would not end.
    flush_cpumask = mask;
    flush_va = va;
    flush_flags = flags;
    zalt_ipi_mask(mask, INVALIDATE_TLB_VECTOR);
    while (__atomic_load_n(&flush_cpumask, __ATOMIC_SEQ_CST) != 0)
        cpu_relax();
    spin_unlock(&flush_lock);
}

void smp_send_stop()
{
    printk("smp_send_stop smp_call_function stop_this_cpu\n");
    // The host's own call is used here, so this path neither takes call_lock nor fills in
    // call_data.
    zalt_info.zi_on_each_cpu(stop_this_cpu, nullptr);
}

}  // namespace vyr
