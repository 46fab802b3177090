// The NUMA map of a core that always fakes one node.
#include "core/arch/numa.h"

#include "core/console.h"
#include "core/lib.h"

namespace vyr {

// Keeps the maps from CPU to node and from address to node, filled so that everything belongs to
// node 0. numa_initmem_init sets up the single node, and numa_add_cpu later enters a CPU in the
// mask of the node that cpu_to_node gives for it, so the node must be set first.
// compute_hash_shift and populate_memnodemap build the address map for a list of node ranges.
u8 cpu_to_node[32];
cpumask_t node_to_cpumask[MAX_NUMNODES];
unsigned long node_online_map = 1;
int memnode_shift = 63;
u8 memnodemap[NODEMAPSIZE];
node_data_t node_data[MAX_NUMNODES];
int numa_off = 1;

int populate_memnodemap(const node_range *nodes, int numnodes, int shift)
{
    int res = -1;
    memset(memnodemap, NUMA_NO_NODE, sizeof(memnodemap));
    for (int i = 0; i < numnodes; i++) {
        u64 spdx = nodes[i].start >> shift;
        // The end is rounded up so that a partly covered block counts. With shift 20, a node from
        // 0 to 0x180000 takes entries 0 and 1; a second node starting at 0x180000 also needs entry
        // 1, and the shift is refused.
        u64 epdx = (nodes[i].end + (1ull << shift) - 1) >> shift;
        if (nodes[i].start >= nodes[i].end)
            continue;
        if (epdx > NODEMAPSIZE)
            return -1;
        for (u64 p = spdx; p < epdx; p++) {
            if (memnodemap[p] != NUMA_NO_NODE)
                return -1;
            memnodemap[p] = static_cast<u8>(i);
        }
        res = 1;
    }
    return res == 1 ? 1 : 0;
}

int compute_hash_shift(const node_range *nodes, int numnodes)
{
    int shift = 20;
    while (populate_memnodemap(nodes, numnodes, shift + 1) >= 0)
        shift++;
    printk("<3>NUMA: Using %d for the hash shift.\n", shift);
    // The loop's last try failed and left the map half filled for a shift one too large, so it
    // must be filled again for the chosen one.
    if (populate_memnodemap(nodes, numnodes, shift) != 1) {
        printk("<2>Your memory is not aligned you need to rebuild your kernel "
               "with a bigger NODEMAPSIZE shift=%d\n",
               shift);
        return -1;
    }
    return shift;
}

void numa_init_array()
{
    // Round-robin CPUs without a node over the online nodes; with one node
    // that is node 0 for all.
    for (unsigned int i = 0; i < 32; i++)
        if (cpu_to_node[i] == NUMA_NO_NODE)
            numa_set_node(i, 0);
}

void numa_initmem_init(unsigned long start_pfn, unsigned long end_pfn)
{
    printk("<2>%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
    printk("<2>Faking a node at %016llx-%016llx\n", static_cast<u64>(start_pfn) << 12,
           static_cast<u64>(end_pfn) << 12);
    memnode_shift = 63;
    memnodemap[0] = 0;
    node_online_map = 1;
    for (unsigned int i = 0; i < 32; i++)
        numa_set_node(i, 0);
    // This assignment leaves CPU 0 alone in the mask; other CPUs join through numa_add_cpu.
    node_to_cpumask[0] = cpumask_of(0);
    node_data[0].node_start_pfn = start_pfn;
    node_data[0].node_spanned_pages = end_pfn - start_pfn;
    node_data[0].node_id = 0;
}

void init_cpu_to_node()
{
    for (unsigned int i = 0; i < 32; i++)
        numa_set_node(i, 0);
}

void numa_set_node(unsigned int cpu, unsigned int node)
{
    if (cpu < 32)
        cpu_to_node[cpu] = static_cast<u8>(node);
}

void numa_add_cpu(unsigned int cpu)
{
    if (cpu < 32 && cpu_to_node[cpu] < MAX_NUMNODES)
        node_to_cpumask[cpu_to_node[cpu]] |= cpumask_of(cpu);
}

// Matches by prefix. In this file the setting changes just the message in numa_initmem_init, which
// fakes one node either way.
void numa_setup(const char *opt)
{
    if (!strncmp(opt, "off", 3))
        numa_off = 1;
    if (!strncmp(opt, "on", 2))
        numa_off = 0;
}

}  // namespace vyr
