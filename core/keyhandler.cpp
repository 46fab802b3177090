// Debug keys: the table, the dispatch, and the keys of the console itself.
#include "core/keyhandler.h"

#include "core/arch/current.h"
#include "core/arch/div64.h"
#include "core/arch/traps.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/rangeset.h"
#include "core/sched.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/time.h"

namespace vyr {

// Maps console keys to debug actions through one table indexed by character code.
// initialize_keytable fills it; after that a key reaches handle_keypress, directly or through
// zalt_handle_keypress, and the entry's flag decides which form of handler is called. The handlers
// print the state of CPUs, domains and virtual CPUs, with cpuset_print and periodic_timer_print
// formatting parts of it. Registration has to come first, since an empty entry has no handler to
// call.
key_entry key_table[256];
mmio_pagefault mmio_pagefaults[NR_MMIO_PAGEFAULTS];

namespace {

// A key that arrives in interrupt context for a handler that is not
// interrupt-safe would be deferred to a tasklet; there are no tasklets.
unsigned char keypress_key;

void keypress_action(unsigned char key)
{
    handle_keypress(key, nullptr);
}

void schedule_keypress_tasklet(unsigned char key)
{
    keypress_key = key;
    (void)keypress_action;
    BUG();
}

void show_handlers(unsigned char key)
{
    printk("'%c' pressed -> showing installed handlers\n", key);
    // Codes outside 0x21-0x7e have no visible character, so a blank is printed for them and the
    // hexadecimal code identifies the key.
    for (unsigned int i = 0; i < 256; i++)
        if (key_table[i].u.handler)
            printk(" key '%c' (ascii '%02x') => %s\n", (i >= 0x21 && i <= 0x7e) ? static_cast<int>(i) : ' ', i,
                   key_table[i].desc);
}

// The host execution state could be shown only by an exception handler of
// the core, which it does not have; the guest state follows directly.
void dump_execstate(void *)
{
    // Reports on the CPU it executes on, since current and the guest registers belong to that CPU.
    // This is why dump_registers sends it to the other CPUs instead of calling it for them.
    unsigned int cpu = smp_processor_id();
    printk("*** Dumping CPU%d guest state: ***\n", cpu);
    vcpu *v = current;
    if (v == nullptr || is_idle_vcpu(v))
        printk("No guest context (CPU is idle).\n");
    else
        show_execution_state(guest_cpu_user_regs());
}

void dump_registers(unsigned char key, cpu_user_regs *)
{
    console_start_sync();
    printk("'%c' pressed -> dumping registers\n", key);
    unsigned int self = smp_processor_id();
    printk("\n*** Dumping CPU%d host state: ***\n", self);
    dump_execstate(nullptr);
    for (unsigned int cpu = 0; cpu < 32; cpu++) {
        // Skips this CPU, already dumped by the direct call above, and the offline ones. The shift
        // binds tighter than &, so the test reads bit cpu of the map.
        if (cpu == self || !(cpu_online_map >> cpu & 1))
            continue;
        printk("\n*** Dumping CPU%d host state: ***\n", cpu);
        on_selected_cpus(cpumask_of(cpu), dump_execstate, nullptr, 1, 1);
    }
    printk("\n");
    console_end_sync();
}

void halt_machine(unsigned char key, cpu_user_regs *)
{
    printk("'%c' pressed -> rebooting machine\n", key);
    // There is no machine restart: the host keeps running.
}

void dump_dom0_registers(unsigned char key)
{
    if (dom0 == nullptr)
        return;
    printk("'%c' pressed -> dumping Dom0's registers\n", key);
    for_each_vcpu(dom0, v)
        vcpu_show_execution_state(v);
}

void dump_mmio_pages(unsigned char)
{
    // The first entry with gpa 0 ends the list, so used entries must be packed from index 0.
    for (unsigned int i = 0; i < NR_MMIO_PAGEFAULTS && mmio_pagefaults[i].gpa; i++)
        printk("gpa %x count %x\n", mmio_pagefaults[i].gpa, mmio_pagefaults[i].count);
}

const char *periodic_timer_print(char *buf, unsigned int len, s_time_t period)
{
    if (period == 0) {
        snprintf(buf, len, "No periodic timer");
        return buf;
    }
    u64 hz = 1000000000ull, ms = static_cast<u64>(period);
    // Periods beyond 32 bits of nanoseconds are below 1 Hz.
    u32 p32 = static_cast<u64>(period) > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(period);
    // do_div leaves the quotient in its first argument and takes a 32-bit divisor, hence the
    // capped p32. A period of 10000000 ns gives 100 Hz and 10 ms; 5000000000 ns is capped and
    // gives 0 Hz and 5000 ms.
    do_div(hz, p32);
    do_div(ms, 1000000);
    snprintf(buf, len, "%u Hz periodic timer (period %u ms)", static_cast<u32>(hz), static_cast<u32>(ms));
    return buf;
}

void dump_host_sched(vcpu *v)
{
    auto *info = static_cast<hostsched_info *>(v->sched_priv);
    if (info == nullptr || info->hi_vm_info == nullptr)
        return;
    printk("    Notifying vcpu (halted %x, runstate %x, pause %lx/%x/%x/%p)\n",
           static_cast<unsigned int>(info->hi_host_halted), v->runstate.state, v->pause_flags,
           atomic_read(&v->pause_count), atomic_read(&v->domain->pause_count), v->pauser);
    // More than a report: the 'q' key also makes this wake call for each virtual CPU that has host
    // scheduler data, so the dump can change what it observes.
    zalt_info.zi_wake_vm(info->hi_vm_info);
}

void dump_domains(unsigned char key)
{
    u64 now = static_cast<u64>(NOW());
    char buf[100];
    // The time is printed as two 32-bit halves: 5000000000 ns appears as 0x1:2A05F200.
    printk("'%c' pressed -> dumping domain info (now=0x%X:%08X)\n", key, static_cast<u32>(now >> 32),
           static_cast<u32>(now));
    for_each_domain(d) {
        printk("General information for domain %u:\n", d->domain_id);
        cpuset_print(buf, sizeof(buf), d->domain_dirty_cpumask);
        printk("    refcnt=%d nr_pages=%d vyrheap_pages=%d dirty_cpus=%s\n", atomic_read(&d->refcnt),
               d->tot_pages, d->vyrheap_pages, buf);
        const u8 *h = d->handle;
        printk("    handle=%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x "
               "vm_assist=%08lx\n",
               h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13],
               h[14], h[15], d->vm_assist);
        for (int i = 0; i < 2; i++) {
            if (!active_timer(&d->watchdog_timer[i]))
                continue;
            u64 left = static_cast<u64>(d->watchdog_timer[i].expires - NOW());
            do_div(left, 1000000000u);
            printk("    watchdog %d expires in %d seconds\n", i, static_cast<int>(left));
        }
        paging_dump_domain_info(d);
        rangeset_domain_printk(d);
        dump_pageframe_info(d);

        printk("VCPU information and callbacks for domain %u:\n", d->domain_id);
        for_each_vcpu(d, v) {
            // Without a vcpu_info there is nothing to read, and the zeros printed instead look the
            // same as clear flags.
            u8 pend = v->vcpu_info ? v->vcpu_info->evtchn_upcall_pending : 0;
            u8 mask = v->vcpu_info ? v->vcpu_info->evtchn_upcall_mask : 0;
            printk("    VCPU%d: CPU%d [has=%c] flags=%lx upcall_pend = %02x, upcall_mask = %02x ",
                   v->vcpu_id, v->processor, v->is_running ? 'T' : 'F', v->pause_flags, pend, mask);
            // buf is reused for each string of this report, so one must be printed before the next
            // is formatted.
            cpuset_print(buf, sizeof(buf), v->vcpu_dirty_cpumask);
            printk("dirty_cpus=%s ", buf);
            cpuset_print(buf, sizeof(buf), v->cpu_affinity);
            printk("cpu_affinity=%s\n", buf);
            printk("    CPU%d softirq: %lx\n", v->processor, softirq_pending(v->processor));
            paging_dump_vcpu_info(v);
            printk("    %s\n", periodic_timer_print(buf, sizeof(buf), v->periodic_period));
            dump_host_sched(v);
        }
    }
}

}  // namespace

// Writes the set bits as ranges: 0x2F becomes {0-3,5}. A short buffer cuts the text but keeps it
// terminated; with len 0 nothing is written.
char *cpuset_print(char *buf, unsigned int len, u32 mask)
{
    unsigned int pos = 0;
    auto put = [&](const char *fmt, unsigned int a, unsigned int b) {
        // scnprintf returns the number of characters actually stored, so pos stays below len and
        // the remaining size cannot wrap.
        if (pos < len)
            pos += scnprintf(buf + pos, len - pos, fmt, a, b);
    };
    put("{", 0, 0);
    bool first = true;
    for (unsigned int cpu = 0; cpu < 32; cpu++) {
        if (!(mask >> cpu & 1))
            continue;
        unsigned int last = cpu;
        // The bound is tested before the shift, as shifting a 32-bit mask by 32 is undefined.
        while (last + 1 < 32 && (mask >> (last + 1) & 1))
            last++;
        if (!first)
            put(",", 0, 0);
        if (last == cpu)
            put("%u", cpu, 0);
        else
            put("%u-%u", cpu, last);
        first = false;
        cpu = last;
    }
    put("}", 0, 0);
    return buf;
}

void register_keyhandler(unsigned char key, keyhandler_t handler, const char *desc)
{
    ASSERT(key_table[key].u.handler == nullptr);
    key_table[key].u.handler = handler;
    key_table[key].flags = 0;
    size_t len = strlcpy(key_table[key].desc, desc, sizeof(key_table[key].desc));
    // strlcpy returns the full length of desc, so this catches a description that was cut.
    ASSERT(len < sizeof(key_table[key].desc));
}

void register_irq_keyhandler(unsigned char key, irq_keyhandler_t handler, const char *desc)
{
    ASSERT(key_table[key].u.irq_handler == nullptr);
    key_table[key].u.irq_handler = handler;
    key_table[key].flags = KEYHANDLER_IRQ_CALLBACK;
    size_t len = strlcpy(key_table[key].desc, desc, sizeof(key_table[key].desc));
    ASSERT(len < sizeof(key_table[key].desc));
}

void handle_keypress(unsigned char key, cpu_user_regs *regs)
{
    key_entry *e = &key_table[key];
    // In interrupt context only handlers registered with register_irq_keyhandler run; another key
    // goes to schedule_keypress_tasklet, which ends in BUG.
    if (in_irq() && !(e->flags & KEYHANDLER_IRQ_CALLBACK)) {
        schedule_keypress_tasklet(key);
        return;
    }
    // Paired with the call at the end, so a return added between the two would leave the console
    // in this mode.
    console_start_log_everything();
    if (e->flags & KEYHANDLER_IRQ_CALLBACK)
        e->u.irq_handler(key, regs);
    else if (e->u.handler)
        e->u.handler(key);
    console_end_log_everything();
}

extern "C" void zalt_handle_keypress(unsigned char key)
{
    // No registers are available here, so interrupt-style handlers must accept a null regs;
    // dump_registers and halt_machine ignore the argument.
    handle_keypress(key, nullptr);
}

void initialize_keytable()
{
    register_irq_keyhandler('d', dump_registers, "dump registers");
    register_keyhandler('h', show_handlers, "show this message");
    register_keyhandler('q', dump_domains, "dump domain (and guest debug) info");
    register_irq_keyhandler('R', halt_machine, "reboot machine");
    register_keyhandler('p', perfc_printall, "print performance counters");
    register_keyhandler('P', perfc_reset, "reset performance counters");
    register_keyhandler('0', dump_dom0_registers, "dump Dom0 registers");
    register_keyhandler('k', dump_mmio_pages, "dump MMIO pagefaults");
}

}  // namespace vyr
