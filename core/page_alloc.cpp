// The heaps: a boot bitmap that also records every page's allocated state,
// and one buddy allocator whose zone 0 is the vyr heap and whose higher
// zones are the domain heap. Pages are named by heap index throughout.
#include "core/page_alloc.h"

#include "core/arch/current.h"
#include "core/arch/flushtlb.h"
#include "core/arch/numa.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/lib.h"
#include "core/perfc.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/xmalloc.h"

namespace vyr {

// Turns one block of host pages into two page heaps served by one buddy allocator. setup_heaps
// puts the bitmap and the M2P table at the bottom of the block, gives the rest of the lower half
// to zone 0 and passes the upper half through the bitmap to the higher zones. Allocations of both
// heaps then meet in alloc_heap_pages and frees in free_heap_pages, except that a dying domain's
// pages are parked on page_scrub_list. Bitmap, free lists and page counters change together under
// heap_lock.
unsigned long vyrheap_base;
unsigned long vyrheap_phys_start, vyrheap_phys_end;
unsigned long *alloc_bitmap;
unsigned long alloc_bitmap_size;
// Lowest heap index given to init_boot_pages. The start value of all ones lets the first range win
// the comparison, and leaves end_boot_allocator with nothing to walk if no range was given.
unsigned long first_valid_hi = ~0ul;
unsigned int dma_bitsize;
DEFINE_SPINLOCK(heap_lock);
list_head page_scrub_list = LIST_HEAD_INIT(page_scrub_list);
DEFINE_SPINLOCK(page_scrub_lock);
unsigned long scrub_pages;
bool early_boot = true;

namespace {

constexpr unsigned long BITS_PER_WORD = 8 * sizeof(unsigned long);

using heap_by_zone_and_order_t = list_head[NR_ZONES][MAX_ORDER + 1];

// Node 0's heap is static; a further node's would come from _xmalloc,
// which cannot serve while the heaps are being built.
heap_by_zone_and_order_t node0_heap;
// Counts free pages, not blocks, so splitting or merging leaves it unchanged. A large enough count
// does not promise a block of the wanted order, since the pages may be scattered.
unsigned long node0_avail[NR_ZONES];
heap_by_zone_and_order_t *_heap[MAX_NUMNODES];
unsigned long *avail[MAX_NUMNODES];

unsigned long block_pages()
{
    return zalt_info.zi_vyrheap_page_count;
}

unsigned long block_end()
{
    return vyrheap_base + block_pages() * PAGE_SIZE;
}

// --- Boot bitmap ---

bool allocated_in_map(unsigned long idx)
{
    return (alloc_bitmap[idx / BITS_PER_WORD] >> (idx % BITS_PER_WORD)) & 1;
}

// The assertion makes a page that is handed out twice stop the core at once. Callers after
// start-up hold heap_lock, because the merge loop reads the same bits.
void map_alloc(unsigned long first, unsigned long nr)
{
    for (unsigned long i = first; i < first + nr; i++) {
        ASSERT(!allocated_in_map(i));
        alloc_bitmap[i / BITS_PER_WORD] |= 1ul << (i % BITS_PER_WORD);
    }
}

void map_free(unsigned long first, unsigned long nr)
{
    for (unsigned long i = first; i < first + nr; i++) {
        ASSERT(allocated_in_map(i));
        alloc_bitmap[i / BITS_PER_WORD] &= ~(1ul << (i % BITS_PER_WORD));
    }
}

// Counts bits from 1 and gives 0 for index 0: 128 and 255 both give 8. The constant 32 relies on
// unsigned long being 32 bits wide.
unsigned int fls_index(unsigned long idx)
{
    return idx ? 32 - __builtin_clzl(idx) : 0;
}

// Zone of a domain-heap page: the bit width of its heap index less one.
unsigned int domheap_zone(heap_index_t idx)
{
    // Indexes 128 to 255 give zone 7. The index must be at least 2: index 1 would land in zone 0,
    // which belongs to the vyr heap, and index 0 would wrap around.
    return fls_index(idx.i) - 1;
}

// Whether [idx, idx + 2^order) lies inside the host block.
bool block_in_heap(unsigned long idx, unsigned int order)
{
    // The order is tested first to keep the shift in range, and the index next so that the
    // subtraction cannot wrap. In a block of 256 pages, index 250 with order 3 fails because 8
    // pages exceed the 6 that remain.
    return order <= MAX_ORDER && idx < block_pages() && (1ul << order) <= block_pages() - idx;
}

unsigned int page_node(heap_index_t idx)
{
    return phys_to_nid(heap_index_to_va(idx) - vyrheap_base);
}

void create_node_heap(unsigned int node)
{
    if (_heap[node])
        return;
    if (node != 0)
        BUG();
    // Runs once per start, since setup_heaps clears _heap. The lists must be empty heads before
    // the first page is freed onto them.
    _heap[0] = &node0_heap;
    avail[0] = node0_avail;
    for (unsigned int z = 0; z < NR_ZONES; z++)
        for (unsigned int o = 0; o <= MAX_ORDER; o++)
            INIT_LIST_HEAD(&node0_heap[z][o]);
}

// Frees the pages one by one at order 0 and leaves it to free_heap_pages to merge them into larger
// blocks and count them. Each page must still be marked allocated in the bitmap, or map_free
// asserts.
void init_heap_pages(unsigned int zone, heap_index_t first, unsigned long nr)
{
    ASSERT(zone < NR_ZONES);
    unsigned int nid_prev = first.i ? page_node(heap_index_t{first.i - 1}) : 0;
    for (unsigned long i = 0; i < nr; i++) {
        heap_index_t idx{first.i + i};
        unsigned int nid_curr = page_node(idx);
        create_node_heap(nid_curr);
        if (nid_curr == nid_prev || ((idx.i << PAGE_SHIFT) & (1ul << MAX_ORDER)))
            free_heap_pages(zone, idx, 0);
        else
            printk("Reserving non-aligned node boundary @ heap index %lu\n", idx.i);
        nid_prev = nid_curr;
    }
}

// The guest messages of this file name the current domain.
#define heap_gprintk(lvl, fmt, ...) guest_printk(lvl, current_domid(), fmt, ##__VA_ARGS__)

void domain_ref_get(domain *d)
{
    __atomic_add_fetch(&d->refcnt.counter, 1, __ATOMIC_SEQ_CST);
}

void domain_ref_put(domain *d)
{
    // The last reference destroys the domain, so the caller must not touch d afterwards or hold a
    // lock inside it.
    if (__atomic_sub_fetch(&d->refcnt.counter, 1, __ATOMIC_SEQ_CST) == 0)
        domain_destroy(d);
}

}  // namespace

// --- Boot allocator ---

unsigned long init_boot_allocator(unsigned long start)
{
    start = (start + PAGE_SIZE - 1) & PAGE_MASK;
    alloc_bitmap = reinterpret_cast<unsigned long *>(start);
    // One bit per frame, plus 4 spare bytes, rounded up to whole pages: 4096 frames need 516 bytes
    // and take one page, 65536 frames need 8196 bytes and take three.
    alloc_bitmap_size = (max_page / 8 + 4 + PAGE_SIZE - 1) & PAGE_MASK;
    // Everything starts allocated; only what is handed over becomes free.
    memset(alloc_bitmap, 0xff, alloc_bitmap_size);
    return start + alloc_bitmap_size;
}

void init_boot_pages(u64 ps, u64 pe)
{
    // Rounds inwards, so a page only partly inside the range stays allocated.
    ps = (ps + PAGE_SIZE - 1) & PAGE_MASK;
    pe &= PAGE_MASK;
    if (pe <= ps)
        return;
    unsigned long first = va_to_heap_index(static_cast<unsigned long>(ps)).i;
    if (first < first_valid_hi)
        first_valid_hi = first;
    map_free(first, static_cast<unsigned long>((pe - ps) >> PAGE_SHIFT));
}

// Looks for a run of nr_pages clear bits at multiples of align, but never hands one out: a fitting
// run ends in BUG. The only value returned is NO_HEAP_INDEX, for a zero argument or when nothing
// fits.
heap_index_t alloc_boot_pages(unsigned long nr_pages, unsigned long align)
{
    if (!nr_pages || !align)
        return NO_HEAP_INDEX;
    unsigned long limit = block_pages() < max_page ? block_pages() : max_page;
    for (unsigned long pg = 0; pg + nr_pages <= limit; pg += align) {
        unsigned long i = 0;
        while (i < nr_pages && !allocated_in_map(pg + i))
            i++;
        // Boot-time allocation has no place in a hosted core's start-up.
        if (i == nr_pages)
            BUG();
    }
    return NO_HEAP_INDEX;
}

void end_boot_allocator()
{
    // Heap indexes must stay inside the block, and the bitmap is sized by max_page, so the smaller
    // of the two bounds the walk.
    unsigned long limit = block_pages() < max_page ? block_pages() : max_page;
    auto is_free = [limit](unsigned long i) {
        return i < limit && !allocated_in_map(i) && !is_vyr_heap_index(heap_index_t{i});
    };
    // Each page is handed over alone, with its upper neighbour already
    // marked allocated, so that freeing it cannot merge with a page that is
    // not on a free list yet.
    bool next_free = is_free(first_valid_hi);
    // Setting the bit also satisfies map_free, which expects an allocated page. With pages 128 and
    // 129 free, 128 is freed while 129 is marked, so it stays alone; freeing 129 then finds 128
    // and forms an order-1 block. Continued up to 255, this gives one order-7 block at 128.
    if (next_free)
        map_alloc(first_valid_hi, 1);
    for (unsigned long i = first_valid_hi; i < limit; i++) {
        bool curr_free = next_free;
        next_free = is_free(i + 1);
        if (next_free)
            map_alloc(i + 1, 1);
        if (curr_free)
            init_heap_pages(domheap_zone(heap_index_t{i}), heap_index_t{i}, 1);
    }
    if (!dma_bitsize) {
        // Derives the width from the size of node 0: 65536 spanned pages give 17 + 9 = 26 bits.
        // alloc_domheap_pages uses it to decide which zones to try first.
        unsigned int bits = fls_index(node_data[0].node_spanned_pages) + 9;
        dma_bitsize = bits < 32 ? bits : 32;
    }
    printk("Domain heap initialised");
    if (dma_bitsize)
        printk(" DMA width %u bits", dma_bitsize);
    printk("\n");
}

void init_vyrheap_pages(u64 ps, u64 pe)
{
    ps = (ps + PAGE_SIZE - 1) & PAGE_MASK;
    pe &= PAGE_MASK;
    if (pe <= ps)
        return;
    // The size message uses the range before the guard pages are cut off. With a vyr range of
    // pages 5 to 127, pages 6 to 126 enter the heap but 123 pages are reported.
    u64 before = ps, after = pe;
    // A guard page at each end keeps a block from merging with a neighbour
    // that does not belong to the vyr heap.
    if (!is_vyr_heap_va(static_cast<unsigned long>(ps) - PAGE_SIZE))
        ps += PAGE_SIZE;
    if (!is_vyr_heap_va(static_cast<unsigned long>(pe)))
        pe -= PAGE_SIZE;
    printk("init_vyrheap_pages(%lx, %lx)\n", static_cast<unsigned long>(ps), static_cast<unsigned long>(pe));
    if (pe > ps)
        init_heap_pages(MEMZONE_VYR, va_to_heap_index(static_cast<unsigned long>(ps)),
                        static_cast<unsigned long>((pe - ps) >> PAGE_SHIFT));
    unsigned long pages = static_cast<unsigned long>((after - before) >> PAGE_SHIFT);
    printk("Vyr heap: %luMB (%lukB)\n", pages >> 8, pages * 4);
}

void init_domheap_pages(u64 ps, u64 pe)
{
    ASSERT(!in_irq());
    unsigned long s = static_cast<unsigned long>((ps + PAGE_SIZE - 1 - vyrheap_base) >> PAGE_SHIFT);
    unsigned long e = static_cast<unsigned long>((pe - vyrheap_base) >> PAGE_SHIFT);
    if (e <= s)
        return;
    // Index 0 or 1 would yield no zone above the vyr heap's zone 0.
    BUG_ON(fls_index(s) <= 1);
    unsigned int zone = fls_index(s) - 1;
    while (s < e) {
        // Each zone ends at the next power of two, so the range is cut there. Indexes 100 to 299
        // become 100 to 127 in zone 6, 128 to 255 in zone 7 and 256 to 299 in zone 8.
        unsigned long next = 1ul << (zone + 1);
        unsigned long end = next < e ? next : e;
        init_heap_pages(zone, heap_index_t{s}, end - s);
        s = end;
        zone++;
    }
}

// --- Buddy allocator ---

heap_index_t alloc_heap_pages(unsigned int zone_lo, unsigned int zone_hi, unsigned int node,
                              unsigned int order)
{
    if (node == NUMA_NO_NODE)
        node = cpu_to_node[smp_processor_id()];
    ASSERT(node < MAX_NUMNODES);
    ASSERT(zone_lo <= zone_hi);
    ASSERT(zone_hi < NR_ZONES);
    if (order > MAX_ORDER)
        return NO_HEAP_INDEX;

    spin_lock(&heap_lock);
    page_info *pg = nullptr;
    unsigned int zone = 0, j = 0;
    // Starts at the wanted node and wraps round to the others. Within a node the highest zone is
    // tried first, which saves the low zones for requests limited to few address bits.
    for (unsigned int n = 0; n < MAX_NUMNODES && !pg; n++) {
        unsigned int nd = (node + n) % MAX_NUMNODES;
        if (!_heap[nd])
            continue;
        for (zone = zone_hi + 1; zone-- > zone_lo && !pg;) {
            if (avail[nd][zone] < (1ul << order))
                continue;
            // Takes the smallest block that is large enough; j remembers its order for the split
            // below.
            for (j = order; j <= MAX_ORDER; j++) {
                if (!list_empty(&(*_heap[nd])[zone][j])) {
                    pg = list_first_entry(&(*_heap[nd])[zone][j], page_info, list);
                    node = nd;
                    break;
                }
            }
            // Leaves before the loop condition can lower zone once more. The split and the counter
            // below need the zone in which the block was found.
            if (pg)
                break;
        }
    }
    if (!pg) {
        spin_unlock(&heap_lock);
        return NO_HEAP_INDEX;
    }

    list_del(&pg->list);
    heap_index_t idx = page_to_heap_index(pg);
    // Split: the lower halves go back on their lists, the caller gets the
    // highest-indexed sub-block.
    while (j != order) {
        // An order-7 block at 128 asked for one page leaves free blocks of orders 6 to 0 at 128,
        // 192, 224, 240, 248, 252 and 254, and the caller gets 255. The lower halves keep their
        // clear bits, so only the returned part is marked and subtracted.
        j--;
        pg->u.free.order = j;
        list_add_tail(&pg->list, &(*_heap[node])[zone][j]);
        idx.i += 1ul << j;
        pg = heap_index_to_page(idx);
    }

    map_alloc(idx.i, 1ul << order);
    ASSERT(avail[node][zone] >= (1ul << order));
    avail[node][zone] -= 1ul << order;
    spin_unlock(&heap_lock);

    // The block is on no list any more, so this runs without heap_lock. It gathers the CPUs that
    // may still hold translations from the previous owner and flushes them once for the whole
    // block. A CPU that has flushed since the page was freed is filtered out.
    cpumask_t mask = 0;
    for (unsigned long i = 0; i < (1ul << order); i++) {
        page_info *p = heap_index_to_page(heap_index_t{idx.i + i});
        BUG_ON(p->count_info != 0);
        mask |= tlbflush_filter(p->u.free.cpumask, p->tlbflush_timestamp);
        p->u.inuse.type_info = 0;
        page_set_owner(p, nullptr);
    }
    if (mask) {
        perfc_incr(need_flush_tlb_flush);
        flush_area_mask(mask, nullptr, FLUSH_TLB);
    }

    ASSERT(heap_index_to_va(idx) >= vyrheap_base && heap_index_to_va(idx) < block_end());
    return idx;
}

void free_heap_pages(unsigned int zone, heap_index_t idx, unsigned int order)
{
    if (!block_in_heap(idx.i, order)) {
        zalt_printk("%lx < %lx < %lx\n", vyrheap_base, heap_index_to_va(idx), block_end());
        ASSERT(block_in_heap(idx.i, order));
    }
    unsigned int node = page_node(idx);
    ASSERT(zone < NR_ZONES);
    ASSERT(order <= MAX_ORDER);
    ASSERT(node < MAX_NUMNODES);

    for (unsigned long i = 0; i < (1ul << order); i++) {
        page_info *p = heap_index_to_page(heap_index_t{idx.i + i});
        // The owner shares its word with the free order: read it first.
        domain *owner = page_get_owner(p);
        p->count_info = 0;
        // Records which CPUs ran the owner and when the page was freed, for the flush decision at
        // the next allocation. A page without an owner gets an empty mask and never causes a
        // flush, so callers that need one must leave the owner set.
        if (owner) {
            p->tlbflush_timestamp = tlbflush_current_time();
            p->u.free.cpumask = owner->domain_dirty_cpumask;
        } else {
            p->u.free.cpumask = 0;
        }
    }

    spin_lock(&heap_lock);
    // Asserts on a double free, because the bits are already clear.
    map_free(idx.i, 1ul << order);
    avail[node][zone] += 1ul << order;

    while (order < MAX_ORDER) {
        unsigned long mask = 1ul << order;
        // The buddy differs only in the bit of the current order, so a merge stays inside a
        // domain-heap zone until the block fills it. The next buddy would be index 0, the bitmap's
        // own page, which is never freed: the order-7 block at 128 stops there.
        unsigned long buddy = (idx.i & mask) ? idx.i - mask : idx.i + mask;
        if (buddy >= block_pages() || allocated_in_map(buddy))
            break;
        page_info *b = heap_index_to_page(heap_index_t{buddy});
        // The bit only says that the buddy's first page is free; the order says whether the whole
        // buddy is one block. Freeing 252 at order 1 while 254 is free at order 0 must not merge.
        // The bitmap is tested first because an allocated page holds its owner in this word.
        if (b->u.free.order != order)
            break;
        list_del(&b->list);
        if (buddy < idx.i)
            idx.i = buddy;
        order++;
        ASSERT(page_node(idx) == node);
    }

    page_info *pg = heap_index_to_page(idx);
    pg->u.free.order = order;
    list_add_tail(&pg->list, &(*_heap[node])[zone][order]);
    spin_unlock(&heap_lock);
}

// --- Vyr heap ---

void *alloc_vyrheap_pages(unsigned int order)
{
    ASSERT(!in_irq());
    unsigned int node = cpu_to_node[smp_processor_id()];
    heap_index_t idx = alloc_heap_pages(MEMZONE_VYR, MEMZONE_VYR, node, order);
    if (!idx) {
        printk("Cannot handle page request order %d!\n", order);
        return nullptr;
    }
    if (order > 0) {
        zalt_printk("alloc_vyrheap_pages(%d) => %p =", order, reinterpret_cast<void *>(heap_index_to_va(idx)));
        // The pages are consecutive in kernel address and heap index, but each machine frame is
        // looked up separately in the block's page table.
        for (unsigned long i = 0; i < (1ul << order); i++)
            zalt_printk(" %x", static_cast<unsigned int>(heap_index_to_mfn(heap_index_t{idx.i + i})));
        zalt_printk("\n");
    }
    return reinterpret_cast<void *>(heap_index_to_va(idx));
}

void free_vyrheap_pages(void *va, unsigned int order)
{
    ASSERT(!in_irq());
    if (va == nullptr)
        return;
    free_heap_pages(MEMZONE_VYR, va_to_heap_index(reinterpret_cast<unsigned long>(va)), order);
}

// --- Domain heap ---

int assign_pages(domain *d, heap_index_t idx, unsigned int order, unsigned int memflags)
{
    spin_lock_recursive(&d->page_alloc_lock);
    if (d->is_dying) {
        heap_gprintk(GLOG_INFO, "Cannot assign page to domain%d -- dying.\n", d->domain_id);
        spin_unlock_recursive(&d->page_alloc_lock);
        return -1;
    }
    if (!(memflags & MEMF_no_refcount)) {
        // The limit applies to the whole block: a domain with 2 of 4 pages is refused an order-2
        // request, since 6 exceeds 4.
        if (d->tot_pages + (1u << order) > d->max_pages) {
            heap_gprintk(GLOG_INFO, "Over-allocation for domain %u: %u > %u\n", d->domain_id,
                         d->tot_pages + (1u << order), d->max_pages);
            spin_unlock_recursive(&d->page_alloc_lock);
            return -1;
        }
        // All counted pages share one domain reference, taken with the first and dropped by
        // free_domheap_pages when the count returns to 0.
        if (d->tot_pages == 0)
            domain_ref_get(d);
        d->tot_pages += 1u << order;
    }
    for (unsigned long i = 0; i < (1ul << order); i++) {
        page_info *p = heap_index_to_page(heap_index_t{idx.i + i});
        ASSERT(page_get_owner(p) == nullptr);
        ASSERT((p->count_info & ~(PGC_allocated | 1)) == 0);
        page_set_owner(p, d);
        // Written after the owner, so that a CPU that sees the page in use can also see whose it
        // is.
        __atomic_store_n(&p->count_info, PGC_allocated | 1, __ATOMIC_SEQ_CST);
        list_add_tail(&p->list, &d->page_list);
    }
    spin_unlock_recursive(&d->page_alloc_lock);
    return 0;
}

heap_index_t alloc_domheap_pages(domain *d, unsigned int order, unsigned int memflags)
{
    ASSERT(!in_irq());
    unsigned int bits = memflags >> _MEMF_bits;
    // The field holds the node plus one, so an empty field wraps to 0xff, which means no
    // preference. The domain's first vcpu then picks the node.
    unsigned int node = ((memflags >> _MEMF_node) & 0xff) - 1;
    node &= 0xff;
    if (bits == 0)
        bits = 32 + PAGE_SHIFT;
    if (node == NUMA_NO_NODE && d && d->vcpu[0])
        node = cpu_to_node[d->vcpu[0]->processor];
    if (bits <= PAGE_SHIFT + 1)
        return NO_HEAP_INDEX;
    // A width of 20 bits gives zone 7, whose last page ends at 2^20 bytes into the block. Up to 13
    // bits only zone 0 would remain, hence the refusal above; no given width becomes 44 and
    // reaches zone 31.
    unsigned int zone_hi = bits - PAGE_SHIFT - 1;
    if (zone_hi > NR_ZONES - 1)
        zone_hi = NR_ZONES - 1;

    heap_index_t idx = NO_HEAP_INDEX;
    // Keep the low zones for narrow requests while wider ones can be met.
    if (dma_bitsize > PAGE_SHIFT && zone_hi + PAGE_SHIFT >= dma_bitsize)
        idx = alloc_heap_pages(dma_bitsize - PAGE_SHIFT, zone_hi, node, order);
    if (!idx)
        idx = alloc_heap_pages(MEMZONE_VYR + 1, zone_hi, node, order);
    if (!idx)
        return NO_HEAP_INDEX;

    // On refusal the pages have no owner yet, so they go back without a recorded flush mask.
    if (d && assign_pages(d, idx, order, memflags) != 0) {
        free_heap_pages(domheap_zone(idx), idx, order);
        return NO_HEAP_INDEX;
    }
    return idx;
}

void free_domheap_pages(heap_index_t idx, unsigned int order)
{
    ASSERT(!in_irq());
    if (!block_in_heap(idx.i, order)) {
        zalt_printk("%lx < %lx < %lx\n", vyrheap_base, heap_index_to_va(idx), block_end());
        ASSERT(block_in_heap(idx.i, order));
    }
    page_info *pg = heap_index_to_page(idx);
    // The owner of the first page stands for the whole block, so a block must not be split between
    // domains.
    domain *d = page_get_owner(pg);
    // Only noted under the lock and acted on at the very end, because dropping the last reference
    // may destroy the domain together with its lock and the is_dying flag read below.
    bool drop_dom_ref = false;

    if (is_vyr_heap_index(idx)) {
        // Shared vyr-heap pages only leave the domain; they stay allocated
        // until free_vyrheap_pages.
        ASSERT(d != nullptr);
        spin_lock_recursive(&d->page_alloc_lock);
        for (unsigned long i = 0; i < (1ul << order); i++)
            list_del(&heap_index_to_page(heap_index_t{idx.i + i})->list);
        d->vyrheap_pages -= 1u << order;
        drop_dom_ref = d->vyrheap_pages == 0;
        spin_unlock_recursive(&d->page_alloc_lock);
    } else if (d != nullptr) {
        spin_lock_recursive(&d->page_alloc_lock);
        for (unsigned long i = 0; i < (1ul << order); i++) {
            page_info *p = heap_index_to_page(heap_index_t{idx.i + i});
            // A page still in use under some type must not return to the heap.
            BUG_ON((p->u.inuse.type_info & PGT_count_mask) != 0);
            list_del(&p->list);
        }
        d->tot_pages -= 1u << order;
        drop_dom_ref = d->tot_pages == 0;
        spin_unlock_recursive(&d->page_alloc_lock);

        // For a live domain the owner is left in place, because free_heap_pages reads the dirty
        // CPU mask through it. Parked pages stay allocated in the bitmap and missing from the free
        // counters.
        if (!d->is_dying) {
            free_heap_pages(domheap_zone(idx), idx, order);
        } else {
            // A dying domain's pages wait for scrubbing.
            for (unsigned long i = 0; i < (1ul << order); i++) {
                page_info *p = heap_index_to_page(heap_index_t{idx.i + i});
                page_set_owner(p, nullptr);
                spin_lock(&page_scrub_lock);
                list_add(&p->list, &page_scrub_list);
                scrub_pages++;
                spin_unlock(&page_scrub_lock);
            }
        }
    } else {
        free_heap_pages(domheap_zone(idx), idx, order);
    }

    if (drop_dom_ref)
        domain_ref_put(d);
}

// Reads the counters without heap_lock, so the sum is a snapshot that may be outdated on return.
unsigned long avail_heap_pages(unsigned int zone_lo, unsigned int zone_hi, unsigned int node)
{
    unsigned long free_pages = 0;
    if (zone_hi >= NR_ZONES)
        zone_hi = NR_ZONES - 1;
    for (unsigned int i = 0; i < MAX_NUMNODES; i++) {
        if (!avail[i] || (node != NUMA_NO_NODE && node != i))
            continue;
        for (unsigned int zone = zone_lo; zone <= zone_hi; zone++)
            free_pages += avail[i][zone];
    }
    return free_pages;
}

namespace {

unsigned int bits_to_zone(unsigned int bits)
{
    // Widths below 13 bits are caught first, as the subtraction would wrap.
    return bits < PAGE_SHIFT + 1 ? 0 : bits - PAGE_SHIFT - 1;
}

}  // namespace

unsigned long avail_domheap_pages_region(unsigned int node, unsigned int min_width,
                                         unsigned int max_width)
{
    // A width of 0 means no limit on that side. Clamping both ends to zones 1 to 31 keeps the vyr
    // heap out of the sum whatever widths are given.
    unsigned int zone_lo = min_width ? bits_to_zone(min_width) : MEMZONE_VYR + 1;
    if (zone_lo < MEMZONE_VYR + 1)
        zone_lo = MEMZONE_VYR + 1;
    if (zone_lo > NR_ZONES - 1)
        zone_lo = NR_ZONES - 1;
    unsigned int zone_hi = max_width ? bits_to_zone(max_width) : NR_ZONES - 1;
    if (zone_hi < MEMZONE_VYR + 1)
        zone_hi = MEMZONE_VYR + 1;
    if (zone_hi > NR_ZONES - 1)
        zone_hi = NR_ZONES - 1;
    return avail_heap_pages(zone_lo, zone_hi, node);
}

unsigned long avail_domheap_pages()
{
    return avail_heap_pages(MEMZONE_VYR + 1, NR_ZONES - 1, NUMA_NO_NODE);
}

// --- Start-up ---

void setup_heaps()
{
    // Every global of the heaps starts afresh: the block is new at each start.
    for (unsigned int i = 0; i < MAX_NUMNODES; i++)
        _heap[i] = nullptr, avail[i] = nullptr;
    memset(node0_avail, 0, sizeof(node0_avail));
    first_valid_hi = ~0ul;
    dma_bitsize = 0;
    INIT_LIST_HEAD(&page_scrub_list);
    scrub_pages = 0;
    early_boot = true;
    xmalloc_init();

    max_page = zalt_info.zi_max_page;
    vyrheap_base = reinterpret_cast<unsigned long>(zalt_info.zi_vyrheap_va);
    unsigned long n = zalt_info.zi_vyrheap_page_count;

    // The bitmap and the M2P table must fit into the lower half of the
    // block, with room left for a vyr heap.
    unsigned long bitmap_bytes = (max_page / 8 + 4 + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long m2p_bytes = (4 * max_page + PAGE_SIZE - 1) & PAGE_MASK;
    // Heap indexes are stored in the M2P table as offsets from M2P_HEAP_BASE, 0xfffc0000, so they
    // must stay below 0x40000 to fit into 32 bits. The second test compares the tables with half
    // the block in bytes.
    if (n >= 0x40000 || bitmap_bytes + m2p_bytes >= n * (PAGE_SIZE / 2)) {
        printk("Heap block of %lu pages cannot hold the tables for %lu frames\n", n, max_page);
        BUG();
    }

    unsigned long p = init_boot_allocator(vyrheap_base);
    _machine_to_phys_mapping = reinterpret_cast<u32 *>(p);
    memset(_machine_to_phys_mapping, 0xf0, m2p_bytes);
    vyrheap_phys_start = p + m2p_bytes;
    printk("vyrheap_phys_start = %lx (max_page %lx)\n", vyrheap_phys_start, max_page);
    vyrheap_phys_end = vyrheap_base + n * (PAGE_SIZE / 2);
    printk("vyrheap_phys_end = %lx\n", vyrheap_phys_end);

    // The order matters from here on: the frame table must exist before a heap touches a page's
    // entry, and the node data before end_boot_allocator derives dma_bitsize. The vyr heap bounds
    // set above keep its pages out of the domain heap.
    init_boot_pages(vyrheap_phys_end, vyrheap_base + n * PAGE_SIZE);
    init_frametable();
    numa_initmem_init(0, max_page);
    init_vyrheap_pages(vyrheap_phys_start, vyrheap_phys_end);
    end_boot_allocator();
    early_boot = false;
}

}  // namespace vyr
