#include "core/foundation_fixture.h"

#include <set>
#include <vector>

#include "core/domain.h"
#include "core/keyhandler.h"
#include "core/mm.h"
#include "core/page_alloc.h"

namespace {

using namespace vyr;

class Heaps : public foundation_test::Foundation {
protected:
    // 256 pages for 4096 frames: bitmap 1 page, M2P 4 pages, vyr heap
    // indexes 6 to 126, domain heap 128 to 255 (zone 7).
    void SetUp() override
    {
        Foundation::SetUp();
        fake_heap::install(256, 4096, 64);
        fake_host::printed().clear();
    }

    static unsigned long dom_free() { return avail_heap_pages(7, 7, 0xff); }
    static unsigned long vyr_free() { return avail_heap_pages(0, 0, 0xff); }
};

TEST_F(Heaps, SixteenMegabyteBlockLayout)
{
    fake_host::reset();
    fake_heap::install(4096, 65536, 0x10000 - 4096);
    // Bitmap 3 pages, M2P 64 pages: the vyr heap runs from index 68 to
    // 2046, the domain heap holds 2048 to 4095, all in zone 11.
    EXPECT_EQ(vyrheap_phys_start, vyrheap_base + 67 * 4096);
    EXPECT_EQ(vyrheap_phys_end, vyrheap_base + 2048 * 4096);
    EXPECT_EQ(avail_heap_pages(0, 0, 0xff), 2046u - 68 + 1);
    EXPECT_EQ(avail_heap_pages(11, 11, 0xff), 2048u);
    EXPECT_EQ(avail_heap_pages(1, 10, 0xff) + avail_heap_pages(12, 31, 0xff), 0u);
    EXPECT_EQ(dma_bitsize, 26u);  // fls(65536) + 9
    const std::string &out = fake_host::printed();
    EXPECT_NE(out.find("init_vyrheap_pages("), std::string::npos);
    EXPECT_NE(out.find("Vyr heap: 7MB (7924kB)\n"), std::string::npos);
    EXPECT_NE(out.find("Domain heap initialised DMA width 26 bits\n"), std::string::npos);

    // Heap frames are marked in the M2P with their index and mapped at
    // their kernel address; other frames keep the 0xF0 fill.
    unsigned long mfn = zalt_info.zi_vyrheap_pages[100];
    EXPECT_EQ(get_gpfn_from_mfn(mfn), 0xfffc0000u + 100);
    EXPECT_EQ(zalt_mfn_to_virt(mfn), reinterpret_cast<void *>(vyrheap_base + 100 * 4096));
    EXPECT_EQ(get_gpfn_from_mfn(5), 0xF0F0F0F0u);
    EXPECT_EQ(page_to_heap_index(mfn_to_page(mfn)).i, 100u);
}

TEST_F(Heaps, OrderAboveTwentyFailsWithoutTouchingTheLists)
{
    unsigned long before = dom_free();
    EXPECT_FALSE(alloc_heap_pages(1, 31, 0, 21));
    EXPECT_FALSE(alloc_domheap_pages(nullptr, 21, 0));
    EXPECT_EQ(dom_free(), before);
    // The whole domain heap is one order-7 block after start-up.
    heap_index_t all = alloc_domheap_pages(nullptr, 7, 0);
    EXPECT_EQ(all.i, 128u);
    free_domheap_pages(all, 7);
}

TEST_F(Heaps, SplittingHandsOutTheHighestSubBlockAndKeepsTheLowerHalves)
{
    // From the single order-7 block: the caller gets 255, and blocks of
    // orders 6..0 stay at 128, 192, 224, 240, 248, 252 and 254.
    EXPECT_EQ(alloc_domheap_pages(nullptr, 0, 0).i, 255u);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 0, 0).i, 254u);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 1, 0).i, 252u);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 6, 0).i, 128u);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 2, 0).i, 248u);
    EXPECT_EQ(dom_free(), 128u - 1 - 1 - 2 - 64 - 4);
}

TEST_F(Heaps, FreeingBuddiesMergesBackToTheWholeBlock)
{
    heap_index_t a = alloc_domheap_pages(nullptr, 0, 0);  // 255
    heap_index_t b = alloc_domheap_pages(nullptr, 0, 0);  // 254
    // With one buddy still allocated no order-7 block exists.
    free_domheap_pages(a, 0);
    EXPECT_FALSE(alloc_heap_pages(7, 7, 0, 7));
    free_domheap_pages(b, 0);
    EXPECT_EQ(dom_free(), 128u);
    heap_index_t all = alloc_heap_pages(7, 7, 0, 7);
    EXPECT_EQ(all.i, 128u);
    free_heap_pages(7, all, 7);
}

TEST_F(Heaps, ABuddyOfAnotherOrderIsNotMerged)
{
    heap_index_t top = alloc_domheap_pages(nullptr, 0, 0);   // 255; 254 stays free at order 0
    heap_index_t pair = alloc_domheap_pages(nullptr, 1, 0);  // 252-253
    ASSERT_EQ(top.i, 255u);
    ASSERT_EQ(pair.i, 252u);
    // 254 is free in the bitmap but as an order-0 block: no merge.
    free_domheap_pages(pair, 1);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 1, 0).i, 252u);
    EXPECT_EQ(alloc_domheap_pages(nullptr, 0, 0).i, 254u);
}

TEST_F(Heaps, ExhaustionReturnsNothingAndEveryPageComesBack)
{
    std::set<unsigned long> got;
    unsigned long free_before = vyr_free();
    for (;;) {
        void *p = alloc_vyrheap_pages(0);
        if (p == nullptr)
            break;
        unsigned long va = reinterpret_cast<unsigned long>(p);
        EXPECT_TRUE(is_vyr_heap_va(va));
        EXPECT_EQ(va % 4096, 0u);
        EXPECT_TRUE(got.insert(va).second) << "handed out twice";
    }
    EXPECT_EQ(got.size(), free_before);
    EXPECT_NE(fake_host::printed().find("Cannot handle page request order 0!\n"), std::string::npos);
    for (unsigned long va : got)
        free_vyrheap_pages(reinterpret_cast<void *>(va), 0);
    EXPECT_EQ(vyr_free(), free_before);
    // The vyr heap (indexes 6 to 126) merged back into its aligned blocks:
    // two of order 5 (32 and 64), none of order 6.
    EXPECT_EQ(alloc_vyrheap_pages(6), nullptr);
    EXPECT_NE(alloc_vyrheap_pages(5), nullptr);
    EXPECT_NE(alloc_vyrheap_pages(5), nullptr);
    EXPECT_EQ(alloc_vyrheap_pages(5), nullptr);
}

TEST_F(Heaps, DomainHeapAddressWidths)
{
    EXPECT_FALSE(alloc_domheap_pages(nullptr, 0, MEMF_bits(13)));
    // 20 bits reach zone 7 at most: the domain heap qualifies.
    heap_index_t p = alloc_domheap_pages(nullptr, 0, MEMF_bits(20));
    EXPECT_TRUE(p);
    free_domheap_pages(p, 0);
    // 19 bits stop at zone 6, below every domain-heap page.
    EXPECT_FALSE(alloc_domheap_pages(nullptr, 0, MEMF_bits(19)));
}

TEST_F(Heaps, NullFreeDoesNothing)
{
    unsigned long before = vyr_free();
    free_vyrheap_pages(nullptr, 3);
    EXPECT_EQ(vyr_free(), before);
}

class HeapDeath : public Heaps {};

TEST_F(HeapDeath, FreeingOutsideTheBlockStopsBeforeTouchingAnything)
{
    fake_host::echo_to_stderr(true);
    zalt_printk_enabled = 1;
    EXPECT_DEATH(free_domheap_pages(heap_index_t{256}, 0), " < .* < .*\nAssertion 'block_in_heap");
    EXPECT_DEATH(free_heap_pages(7, heap_index_t{250}, 3), "Assertion 'block_in_heap");
    zalt_printk_enabled = 0;
    fake_host::echo_to_stderr(false);
}

TEST_F(HeapDeath, DoubleFreeIsCaughtByTheBitmap)
{
    fake_host::echo_to_stderr(true);
    void *p = alloc_vyrheap_pages(0);
    free_vyrheap_pages(p, 0);
    EXPECT_DEATH(free_vyrheap_pages(p, 0), "Assertion 'allocated_in_map");
    fake_host::echo_to_stderr(false);
}

// A domain record with just what page ownership needs.
struct test_domain {
    domain *d;
    test_domain(domid_t id, unsigned int max_pages)
    {
        d = static_cast<domain *>(std::calloc(1, sizeof(domain)));
        d->domain_id = id;
        d->max_pages = max_pages;
        spin_lock_recursive_init(&d->page_alloc_lock);
        INIT_LIST_HEAD(&d->page_list);
        INIT_LIST_HEAD(&d->vyrpage_list);
        atomic_set(&d->refcnt, 1);
    }
    ~test_domain() { std::free(d); }
};

TEST_F(Heaps, AssignedPagesBelongToTheDomainUntilFreed)
{
    test_domain t(3, 4);
    domain *d = t.d;
    heap_index_t idx = alloc_domheap_pages(d, 1, 0);
    ASSERT_TRUE(idx);
    EXPECT_EQ(d->tot_pages, 2u);
    EXPECT_EQ(atomic_read(&d->refcnt), 2);  // the first page takes a reference
    for (unsigned long i = 0; i < 2; i++) {
        page_info *pg = heap_index_to_page(heap_index_t{idx.i + i});
        EXPECT_EQ(page_get_owner(pg), d);
        EXPECT_EQ(pg->count_info, 0x80000001u);
    }
    EXPECT_FALSE(list_empty(&d->page_list));

    // Beyond max_pages: refused with the message, nothing taken.
    unsigned long before = dom_free();
    EXPECT_FALSE(alloc_domheap_pages(d, 2, 0));
    EXPECT_NE(fake_host::printed().find("Over-allocation for domain 3: 6 > 4\n"), std::string::npos);
    EXPECT_EQ(dom_free(), before);
    EXPECT_EQ(d->tot_pages, 2u);

    free_domheap_pages(idx, 1);
    EXPECT_EQ(d->tot_pages, 0u);
    EXPECT_TRUE(list_empty(&d->page_list));
    EXPECT_EQ(atomic_read(&d->refcnt), 1);
    EXPECT_EQ(dom_free(), 128u);
}

TEST_F(Heaps, DyingDomainGetsNothingAndItsFreedPagesWaitForScrubbing)
{
    test_domain t(4, 16);
    domain *d = t.d;
    heap_index_t idx = alloc_domheap_pages(d, 0, 0);
    ASSERT_TRUE(idx);
    d->is_dying = DOMDYING_dying;
    EXPECT_FALSE(alloc_domheap_pages(d, 0, 0));
    EXPECT_NE(fake_host::printed().find("Cannot assign page to domain4 -- dying.\n"), std::string::npos);
    unsigned long before = dom_free();
    free_domheap_pages(idx, 0);
    EXPECT_EQ(dom_free(), before);
    EXPECT_EQ(scrub_pages, 1u);
    EXPECT_EQ(page_get_owner(heap_index_to_page(idx)), nullptr);
}

TEST_F(Heaps, ReallocationFlushesOnlyCpusThatMayHoldStaleEntries)
{
    test_domain t(5, 16);
    domain *d = t.d;
    d->domain_dirty_cpumask = 1;  // CPU 0 ran the domain
    heap_index_t idx = alloc_domheap_pages(d, 0, 0);
    tlbflush_clock = 5;
    tlbflush_time[0] = 3;  // CPU 0 last flushed before the free
    free_domheap_pages(idx, 0);
    int loads = fake_processor::cpu().cr3_loads;
    ASSERT_EQ(alloc_domheap_pages(nullptr, 0, 0).i, idx.i);
    EXPECT_EQ(fake_processor::cpu().cr3_loads, loads + 1);
    EXPECT_EQ(tlbflush_time[0], 6u);

    // Freed again and reallocated after CPU 0 has flushed: no flush.
    free_domheap_pages(idx, 0);
    heap_index_t again = alloc_domheap_pages(d, 0, 0);
    free_domheap_pages(again, 0);
    tlbflush_clock = tlbflush_clock + 1;
    tlbflush_time[0] = tlbflush_clock;
    loads = fake_processor::cpu().cr3_loads;
    (void)alloc_domheap_pages(nullptr, 0, 0);
    EXPECT_EQ(fake_processor::cpu().cr3_loads, loads);
}

TEST_F(Heaps, MemoryInfoKeyShowsTheZones)
{
    fake_host::printed().clear();
    key_table['m'] = key_entry{};
    pagealloc_keyhandler_init();
    zalt_handle_keypress('m');
    EXPECT_EQ(fake_host::printed(),
              "Physical memory information:\n"
              "    Vyr heap: 484kB free\n"
              "    heap[07]: 512kB free\n"
              "    DMA heap: 512kB free\n"
              "    Dom heap: 0kB free\n");
}

}  // namespace
