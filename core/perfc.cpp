// Performance counters: the descriptor table, the dump and the reset.
#include "core/perfc.h"

#include "core/console.h"
#include "core/cpumask.h"
#include "core/lib.h"
#include "core/time.h"

namespace vyr {

// perfc.h builds its counter indexes from the same definitions in the same order. A descriptor's
// counters therefore start at the sum of nr_elements before it, and the loops below rely on that
// instead of storing an offset.
const perfc_desc perfc_info[NR_PERFC_DESCS] = {
#define PERFCOUNTER(var, name) {name, TYPE_SINGLE, 1},
#define PERFCOUNTER_ARRAY(var, name, size) {name, TYPE_ARRAY, size},
#define PERFSTATUS(var, name) {name, TYPE_S_SINGLE, 1},
#include "core/perfc_defn.h"
#undef PERFCOUNTER
#undef PERFCOUNTER_ARRAY
#undef PERFSTATUS
};

u32 perfcounters[NR_CPUS][NUM_PERFCOUNTERS];
int tb_init_done;

namespace {

// The architecture adds nothing of its own to the counters.
void arch_perfc_printall() {}
void arch_perfc_reset() {}
void arch_perfc_gather() {}

bool is_status(perfc_type t)
{
    return t == TYPE_S_SINGLE || t == TYPE_S_ARRAY;
}

u64 cpu_sum(unsigned int cpu, unsigned int first, unsigned int n)
{
    // The 64-bit sum keeps a total of several large 32-bit counters from wrapping.
    u64 sum = 0;
    for (unsigned int k = 0; k < n; k++)
        sum += perfcounters[cpu][first + k];
    return sum;
}

void print_time_header(const char *what)
{
    u64 now = static_cast<u64>(NOW());
    printk("Vyr performance counters %s (now = 0x%08X:%08X)\n", what, static_cast<u32>(now >> 32),
           static_cast<u32>(now));
}

}  // namespace

void perfc_printall(unsigned char)
{
    print_time_header("SHOW ");
    // One snapshot of the online CPUs serves the whole dump, so totals and columns cover the same
    // CPUs.
    u32 online = cpu_online_map;
    // Index of the current descriptor's first counter; it has to advance even when the total is
    // zero and no columns are printed.
    unsigned int j = 0;
    for (unsigned int i = 0; i < NR_PERFC_DESCS; i++) {
        const perfc_desc &desc = perfc_info[i];
        printk("%-32s  ", desc.name);
        u64 sum = 0;
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if (online >> cpu & 1)
                sum += cpu_sum(cpu, j, desc.nr_elements);
        // A status value may rise on one CPU and fall on another. With 1 on one and 0xFFFFFFFF on
        // the other, the sum is 0x100000000, and the cut to 32 bits gives the true 0.
        if (is_status(desc.type))
            sum = static_cast<u32>(sum);
        printk("TOTAL[%12Lu]", static_cast<unsigned long long>(sum));
        if (sum) {
            unsigned int k = 0;
            for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
                if (!(online >> cpu & 1))
                    continue;
                // k counts printed columns, not CPU numbers, so offline CPUs leave no gaps in the
                // rows of four.
                if (k > 0 && k % 4 == 0)
                    printk("\n%46s", "");
                if (desc.type == TYPE_SINGLE || desc.type == TYPE_S_SINGLE)
                    printk("  CPU%02u[%10u]", cpu, perfcounters[cpu][j]);
                else
                    printk("  CPU%02u[%10Lu]", cpu,
                           static_cast<unsigned long long>(cpu_sum(cpu, j, desc.nr_elements)));
                k++;
            }
        }
        j += desc.nr_elements;
        printk("\n");
    }
    arch_perfc_printall();
}

void perfc_reset(unsigned char key)
{
    if (key)
        print_time_header("RESET");
    // Offline CPUs are cleared too, so old counts do not return when one comes online.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        unsigned int j = 0;
        for (unsigned int i = 0; i < NR_PERFC_DESCS; i++) {
            // Status counters hold a present state, such as pages in use. Zeroing them would send
            // later decrements below zero.
            if (!is_status(perfc_info[i].type))
                memset(&perfcounters[cpu][j], 0, perfc_info[i].nr_elements * sizeof(u32));
            j += perfc_info[i].nr_elements;
        }
    }
    arch_perfc_reset();
}

// Values are laid out by descriptor, then online CPU, then element. Either array may be null, in
// which case only the counts are returned, so a caller can learn the sizes first. The two count
// pointers must be valid.
int perfc_control(unsigned int op, perfc_desc_out *desc, u32 *vals, unsigned int *nr_counters,
                  unsigned int *nr_vals)
{
    if (op != 1 && op != 2)
        return -22;
    arch_perfc_gather();
    u32 online = cpu_online_map;
    unsigned int ncpus = 0;
    // Each round clears the lowest set bit, so a map of 0x1F gives 5.
    for (u32 m = online; m; m &= m - 1)
        ncpus++;
    *nr_counters = NR_PERFC_DESCS;
    *nr_vals = 0;
    unsigned int j = 0;
    for (unsigned int i = 0; i < NR_PERFC_DESCS; i++) {
        const perfc_desc &d = perfc_info[i];
        if (desc) {
            strlcpy(desc[i].name, d.name, sizeof(desc[i].name));
            desc[i].nr_vals = ncpus * d.nr_elements;
        }
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!(online >> cpu & 1))
                continue;
            for (unsigned int k = 0; k < d.nr_elements; k++) {
                if (vals)
                    vals[*nr_vals] = perfcounters[cpu][j + k];
                ++*nr_vals;
            }
        }
        j += d.nr_elements;
    }
    // The reset follows the copy, so the caller receives the values from before it.
    if (op == 1)
        perfc_reset(0);
    return 0;
}

void __trace_var(u32, int, int, const unsigned char *)
{
    if (!tb_init_done)
        return;
}

int trace_will_trace_event(u32)
{
    return 0;
}

}  // namespace vyr
