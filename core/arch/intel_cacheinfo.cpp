// Cache sizes of an Intel CPU, from the deterministic cache leaf 4 or the
// descriptor bytes of leaf 2.
#include "core/arch/cpu_dev.h"
#include "core/arch/processor.h"
#include "core/console.h"

namespace vyr {

namespace {

// Works out the cache sizes of an Intel CPU in KB, prints them and records the one that matters
// for flushing. init_intel_cacheinfo first reads CPUID leaf 4, whose sub-leaves describe one cache
// each. If that gives nothing, or on family 15, it also decodes the descriptor bytes of leaf 2 by
// looking them up in cache_table. The two sets of results are kept apart until the end, where a
// leaf 4 size replaces the leaf 2 size of the same cache.
enum cache_level : u8 { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

struct cache_desc {
    u8 descriptor;
    u8 level;
    u16 size;  // KB (trace cache: K micro-ops)
};

// The entry with descriptor 0 ends the table, so new entries must go before it. The order of the
// others does not matter as long as no descriptor appears twice, because the search stops at the
// first match.
constexpr cache_desc cache_table[] = {
    {0x06, LVL_1_INST, 8},    {0x08, LVL_1_INST, 16},   {0x0a, LVL_1_DATA, 8},    {0x0c, LVL_1_DATA, 16},
    {0x22, LVL_3, 512},       {0x23, LVL_3, 1024},      {0x25, LVL_3, 2048},      {0x29, LVL_3, 4096},
    {0x2c, LVL_1_DATA, 32},   {0x30, LVL_1_INST, 32},   {0x39, LVL_2, 128},       {0x3a, LVL_2, 192},
    {0x3b, LVL_2, 128},       {0x3c, LVL_2, 256},       {0x3d, LVL_2, 384},       {0x3e, LVL_2, 512},
    {0x41, LVL_2, 128},       {0x42, LVL_2, 256},       {0x43, LVL_2, 512},       {0x44, LVL_2, 1024},
    {0x45, LVL_2, 2048},      {0x46, LVL_3, 4096},      {0x47, LVL_3, 8192},      {0x49, LVL_3, 4096},
    {0x4a, LVL_3, 6144},      {0x4b, LVL_3, 8192},      {0x4c, LVL_3, 12288},     {0x4d, LVL_3, 16384},
    {0x60, LVL_1_DATA, 16},   {0x66, LVL_1_DATA, 8},    {0x67, LVL_1_DATA, 16},   {0x68, LVL_1_DATA, 32},
    {0x70, LVL_TRACE, 12},    {0x71, LVL_TRACE, 16},    {0x72, LVL_TRACE, 32},    {0x73, LVL_TRACE, 64},
    {0x78, LVL_2, 1024},      {0x79, LVL_2, 128},       {0x7a, LVL_2, 256},       {0x7b, LVL_2, 512},
    {0x7c, LVL_2, 1024},      {0x7d, LVL_2, 2048},      {0x7f, LVL_2, 512},       {0x82, LVL_2, 256},
    {0x83, LVL_2, 512},       {0x84, LVL_2, 1024},      {0x85, LVL_2, 2048},      {0x86, LVL_2, 512},
    {0x87, LVL_2, 1024},      {0x00, 0, 0},
};

enum cache_type { CACHE_TYPE_NULL = 0, CACHE_TYPE_DATA = 1, CACHE_TYPE_INST = 2, CACHE_TYPE_UNIFIED = 3 };

unsigned int find_num_cache_leaves()
{
    unsigned int i = 0;
    // Sub-leaves until one reports no cache; 32 is more than any CPU has.
    while (i < 32 && (cpuid_count(4, i).eax & 0x1f) != CACHE_TYPE_NULL)
        i++;
    return i;
}

// Adds the size to the running total of its level, so several descriptors for one level sum up. A
// byte of 0 meets the end of the table and, like an unknown descriptor, adds nothing.
void add_descriptor(u8 des, unsigned int &l1i, unsigned int &l1d, unsigned int &l2, unsigned int &l3,
                    unsigned int &trace)
{
    for (const cache_desc *k = cache_table; k->descriptor; k++) {
        if (k->descriptor != des)
            continue;
        switch (k->level) {
        case LVL_1_INST: l1i += k->size; break;
        case LVL_1_DATA: l1d += k->size; break;
        case LVL_2: l2 += k->size; break;
        case LVL_3: l3 += k->size; break;
        case LVL_TRACE: trace += k->size; break;
        }
        return;
    }
}

}  // namespace

unsigned int init_intel_cacheinfo(cpuinfo_x86 *c)
{
    unsigned int trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
    unsigned int new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;

    if (c->cpuid_level > 3) {
        // The sub-leaves are counted on the first CPU that gets here, and the count is reused for
        // later CPUs.
        static bool counted;
        if (!counted) {
            counted = true;
            num_cache_leaves = find_num_cache_leaves();
        }
        for (unsigned int i = 0; i < num_cache_leaves; i++) {
            cpuid_regs r = cpuid_count(4, i);
            unsigned int type = r.eax & 0x1f;
            if (type == CACHE_TYPE_NULL)
                continue;
            unsigned int level = (r.eax >> 5) & 7;
            // The hardware stores each factor minus one. Raw fields of 7 ways, 0 partitions, 63
            // line bytes and 63 sets give 8 * 1 * 64 * 64 = 32768 bytes, or 32 KB.
            unsigned long size = ((r.ebx >> 22) + 1)            // ways
                                 * (((r.ebx >> 12) & 0x3ff) + 1)  // partitions
                                 * ((r.ebx & 0xfff) + 1)          // line size
                                 * (r.ecx + 1);                   // sets
            unsigned int kb = static_cast<unsigned int>(size / 1024);
            switch (level) {
            case 1:
                if (type == CACHE_TYPE_DATA)
                    new_l1d = kb;
                else if (type == CACHE_TYPE_INST)
                    new_l1i = kb;
                break;
            case 2: new_l2 = kb; break;
            case 3: new_l3 = kb; break;
            }
        }
    }

    // Leaf 2 when leaf 4 told nothing, and on Netburst for its trace cache.
    if ((num_cache_leaves == 0 || c->x86 == 15) && c->cpuid_level > 1) {
        // The low byte of EAX says how many times leaf 2 must be executed to obtain all
        // descriptors.
        unsigned int n = cpuid(2).eax & 0xff;
        for (unsigned int i = 0; i < n; i++) {
            cpuid_regs r = cpuid(2);
            u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
            // A set bit 31 means the register holds no valid descriptors; zeroing it makes its
            // four bytes add nothing.
            for (unsigned int j = 0; j < 4; j++)
                if (regs[j] & (1u << 31))
                    regs[j] = 0;
            // The first byte is the repeat count, not a descriptor.
            for (unsigned int j = 1; j < 16; j++)
                add_descriptor(static_cast<u8>(regs[j / 4] >> (8 * (j % 4))), l1i, l1d, l2, l3, trace);
        }
    }

    // Leaf 4 gives exact sizes, so they win over the table sums; the leaf 2 value survives where
    // leaf 4 reported no such cache.
    if (new_l1d)
        l1d = new_l1d;
    if (new_l1i)
        l1i = new_l1i;
    if (new_l2)
        l2 = new_l2;
    if (new_l3)
        l3 = new_l3;

    // A trace cache takes the place of the L1 instruction cache in the log. The line is left open
    // here for the L1 data size to follow.
    if (trace)
        printk("<2>CPU: Trace cache: %dK uops", trace);
    else if (l1i)
        printk("<2>CPU: L1 I cache: %dK", l1i);
    if (l1d)
        printk(", L1 D cache: %dK\n", l1d);
    else
        printk("\n");
    if (l2)
        printk("<2>CPU: L2 cache: %dK\n", l2);
    if (l3)
        printk("<2>CPU: L3 cache: %dK\n", l3);

    // The outermost cache found is what flush_area_local compares a range with before choosing
    // clflush or wbinvd. With no L3 or L2, L1 caches of 16 KB and 16 KB give 32. The return value
    // is the L2 size alone, which init_intel needs to tell models apart.
    c->x86_cache_size = static_cast<int>(l3 ? l3 : (l2 ? l2 : (l1i + l1d)));
    return l2;
}

}  // namespace vyr
