// Soft interrupts: raising marks the work pending and wakes the host thread
// that will run it; do_softirq runs the pending handlers lowest number first.
#include "core/softirq.h"

#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/rcupdate.h"
#include "core/sched.h"
#include "core/smp.h"

namespace vyr {

irq_cpustat_t irq_stat[NR_CPUS];

namespace {

softirq_handler softirq_handlers[NR_SOFTIRQS];

// The thread that runs a CPU's pending work: its idle thread unless a
// virtual CPU other than the idle one is loaded there (the guest's runner).
void wake_softirq_thread(unsigned int cpu)
{
    vcpu *loaded = per_cpu(curr_vcpu, cpu);
    if (loaded == nullptr || loaded == idle_vcpu[cpu])
        zalt_info.zi_signal_idle_thread(x86_cpu_to_apicid[cpu]);
    else
        hostsched_vcpu_softirq(loaded);
}

void vcpu_kick_softirq()
{
}

}  // namespace

void open_softirq(unsigned int nr, softirq_handler handler)
{
    ASSERT(nr < NR_SOFTIRQS);
    softirq_handlers[nr] = handler;
}

void raise_softirq(unsigned int nr)
{
    raise_local_softirq(smp_processor_id(), nr);
}

void raise_local_softirq(unsigned int cpu, unsigned int nr)
{
    ASSERT(nr < NR_SOFTIRQS && softirq_handlers[nr] != nullptr);
    set_bit(nr, &softirq_pending(cpu));
    // Every raise wakes, even when the bit was set already: the thread may
    // have looked at the mask just before.
    wake_softirq_thread(cpu);
}

void cpu_raise_softirq(unsigned int cpu, unsigned int nr)
{
    if (test_and_set_bit(nr, &softirq_pending(cpu)))
        return;
    smp_send_event_check_mask(cpumask_of(cpu));
    wake_softirq_thread(cpu);
}

void cpumask_raise_softirq(cpumask_t mask, unsigned int nr)
{
    for_each_cpu_mask(cpu, mask) {
        if (test_and_set_bit(nr, &softirq_pending(cpu)))
            mask &= ~cpumask_of(cpu);
    }
    smp_send_event_check_mask(mask);
}

void do_softirq()
{
    for (;;) {
        unsigned int cpu = smp_processor_id();
        if (rcu_pending(cpu))
            rcu_check_callbacks(cpu);
        unsigned long pending = softirq_pending(cpu);
        if (pending == 0)
            return;
        unsigned int i = find_first_set_bit(pending);
        clear_bit(i, &softirq_pending(cpu));
        softirq_handler handler = softirq_handlers[i];
        if (i > 9 || !(i <= 2 || i == 8 || i == 9))
            printk("softirq %d on cpu %d => %p\n", i, cpu, reinterpret_cast<void *>(handler));
        ASSERT(handler != nullptr);
        handler();
    }
}

extern "C" void zalt_do_softirq(void)
{
    do_softirq();
}

void init_vcpu_kick_softirq()
{
    open_softirq(VCPU_KICK_SOFTIRQ, vcpu_kick_softirq);
}

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data)
{
    *t = tasklet{};
    t->func = func;
    t->data = data;
}

// The only reachable user is the deferred reset of an INIT signal, which
// this core does not support; the work is dropped rather than stopping.
void tasklet_schedule(tasklet *)
{
}

void tasklet_kill(tasklet *t)
{
    t->is_scheduled = false;
}

}  // namespace vyr
