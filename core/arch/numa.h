// The NUMA map: in this core always one node holding all memory and all CPUs.
#pragma once

#include "core/cpumask.h"
#include "core/types.h"

namespace vyr {

constexpr unsigned int MAX_NUMNODES = 1;
constexpr unsigned int NODEMAPSIZE = 0x0fff;
constexpr u8 NUMA_NO_NODE = 0xff;

struct node_data_t {
    unsigned long node_start_pfn;
    unsigned long node_spanned_pages;
    unsigned int node_id;
};

struct node_range {
    u64 start, end;  // addresses
};

extern u8 cpu_to_node[32];
extern cpumask_t node_to_cpumask[MAX_NUMNODES];
extern unsigned long node_online_map;
extern int memnode_shift;
extern u8 memnodemap[NODEMAPSIZE];
extern node_data_t node_data[MAX_NUMNODES];
extern int numa_off;

inline unsigned int phys_to_nid(u64 addr)
{
    // A shift of 63 maps every 32-bit address to entry 0.
    return memnodemap[memnode_shift >= 64 ? 0 : (addr >> memnode_shift)];
}

void numa_initmem_init(unsigned long start_pfn, unsigned long end_pfn);
void init_cpu_to_node();
void numa_set_node(unsigned int cpu, unsigned int node);
void numa_add_cpu(unsigned int cpu);
void numa_init_array();
// Smallest shift that keeps the nodes' ranges apart in memnodemap; -1 when
// the map would need more than NODEMAPSIZE entries.
int compute_hash_shift(const node_range *nodes, int numnodes);
// Fills memnodemap for the shift; -1 on overlapping nodes, 0 when no node
// has memory, 1 on success.
int populate_memnodemap(const node_range *nodes, int numnodes, int shift);
void numa_setup(const char *opt);

}  // namespace vyr
