// The heaps of the core, all on the one block of host pages that the driver
// hands over: the boot allocator, the buddy allocator with its zones, the
// vyr heap (pages by address) and the domain heap (pages by heap index).
#pragma once

#include "core/mm.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct domain;

constexpr unsigned int NR_ZONES = 32;
constexpr unsigned int MAX_ORDER = 20;
constexpr unsigned int MEMZONE_VYR = 0;

// Memory flags of alloc_domheap_pages.
constexpr unsigned int MEMF_no_refcount = 1u << 0;
constexpr unsigned int _MEMF_node = 8;
constexpr unsigned int _MEMF_bits = 24;
constexpr unsigned int MEMF_node(unsigned int node)
{
    return (node + 1) << _MEMF_node;
}
constexpr unsigned int MEMF_bits(unsigned int bits)
{
    return bits << _MEMF_bits;
}

// Position of a page within the host block. 0 is the first page of the boot
// bitmap, which never belongs to a heap, so 0 also means "none".
struct heap_index_t {
    unsigned long i;
    constexpr explicit operator bool() const
    {
        return i != 0;
    }
    constexpr bool operator==(const heap_index_t &) const = default;
};
constexpr heap_index_t NO_HEAP_INDEX{0};

extern unsigned long vyrheap_base;
extern unsigned long vyrheap_phys_start, vyrheap_phys_end;
extern unsigned long *alloc_bitmap;
extern unsigned long alloc_bitmap_size;
extern unsigned long first_valid_hi;
extern unsigned int dma_bitsize;
extern spinlock_t heap_lock;
extern list_head page_scrub_list;
extern unsigned long scrub_pages;
extern bool early_boot;

// Conversions between heap indexes, addresses, frames and frame-table entries.
inline unsigned long heap_index_to_va(heap_index_t idx)
{
    return vyrheap_base + (idx.i << PAGE_SHIFT);
}
inline heap_index_t va_to_heap_index(unsigned long va)
{
    return heap_index_t{(va - vyrheap_base) >> PAGE_SHIFT};
}
inline unsigned long heap_index_to_mfn(heap_index_t idx)
{
    return zalt_info.zi_vyrheap_pages[idx.i];
}
inline page_info *heap_index_to_page(heap_index_t idx)
{
    return mfn_to_page(heap_index_to_mfn(idx));
}
inline heap_index_t page_to_heap_index(const page_info *pg)
{
    unsigned long mfn = page_to_mfn(pg);
    ASSERT(is_heap_mfn(mfn));
    return heap_index_t{get_gpfn_from_mfn(mfn) - M2P_HEAP_BASE};
}
inline bool is_vyr_heap_va(unsigned long va)
{
    return va >= vyrheap_phys_start && va < vyrheap_phys_end;
}
inline bool is_vyr_heap_index(heap_index_t idx)
{
    return is_vyr_heap_va(heap_index_to_va(idx));
}

// Building the heaps (start-up only).
unsigned long init_boot_allocator(unsigned long start);
void init_boot_pages(u64 ps, u64 pe);
heap_index_t alloc_boot_pages(unsigned long nr_pages, unsigned long align);
void end_boot_allocator();
void init_vyrheap_pages(u64 ps, u64 pe);
void init_domheap_pages(u64 ps, u64 pe);
// The whole sequence start-up runs on the block zalt_info describes.
void setup_heaps();

// The buddy allocator by zone.
[[nodiscard]] heap_index_t alloc_heap_pages(unsigned int zone_lo, unsigned int zone_hi,
                                            unsigned int node, unsigned int order);
void free_heap_pages(unsigned int zone, heap_index_t idx, unsigned int order);

// Vyr heap: pages with a fixed kernel address.
[[nodiscard]] void *alloc_vyrheap_pages(unsigned int order);
void free_vyrheap_pages(void *va, unsigned int order);
[[nodiscard]] inline void *alloc_vyrheap_page()
{
    return alloc_vyrheap_pages(0);
}
inline void free_vyrheap_page(void *va)
{
    free_vyrheap_pages(va, 0);
}

// Domain heap: pages by heap index, optionally owned by a domain.
[[nodiscard]] heap_index_t alloc_domheap_pages(domain *d, unsigned int order, unsigned int memflags);
void free_domheap_pages(heap_index_t idx, unsigned int order);
[[nodiscard]] inline heap_index_t alloc_domheap_page(domain *d)
{
    return alloc_domheap_pages(d, 0, 0);
}
inline void free_domheap_page(heap_index_t idx)
{
    free_domheap_pages(idx, 0);
}
[[nodiscard]] int assign_pages(domain *d, heap_index_t idx, unsigned int order, unsigned int memflags);
unsigned long avail_domheap_pages();
unsigned long avail_domheap_pages_region(unsigned int node, unsigned int min_width,
                                         unsigned int max_width);
// Free pages of zones zone_lo to zone_hi of one node (0xFF: every node).
unsigned long avail_heap_pages(unsigned int zone_lo, unsigned int zone_hi, unsigned int node);

// Debug key 'm'.
void pagealloc_keyhandler_init();

}  // namespace vyr
