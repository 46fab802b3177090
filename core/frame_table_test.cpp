/*
 * Checks the two counters kept for each frame, the reference count in count_info and the type
 * count in type_info, through the calls that take and give back references. SetUp builds a fresh
 * heap for each test; guest_frame then puts one frame outside that heap into a known state, the
 * calls under test move the counters, and the tests compare whole words and the text collected by
 * fake_host. Heap tests also compare free pages before and after. The death tests at the end need
 * the collected text echoed to stderr, since that is where gtest looks for it.
 */
#include "core/foundation_fixture.h"

#include <cstdlib>
#include <string>

#include "core/arch/cpufeature.h"
#include "core/domain.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/rangeset.h"

namespace {

using namespace vyr;

// A domain made of zeroed memory, with only the fields these tests use filled in. The memory comes
// from calloc, so it goes back through free and no destructor of domain runs; a rangeset a test
// hangs on it has to be destroyed by that test.
struct test_domain {
    domain *d;
    explicit test_domain(domid_t id)
    {
        d = static_cast<domain *>(std::calloc(1, sizeof(domain)));
        d->domain_id = id;
        d->max_pages = 64;
        spin_lock_recursive_init(&d->page_alloc_lock);
        // An empty list head points to itself, so the zeroes from calloc are not yet an empty
        // list.
        INIT_LIST_HEAD(&d->page_list);
        INIT_LIST_HEAD(&d->vyrpage_list);
        // One reference to start with, so that a shared page shows as 2 and its removal as 1.
        atomic_set(&d->refcnt, 1);
    }
    ~test_domain() { std::free(d); }
};

constexpr unsigned long GUEST_MFN = 1000;  // a frame outside the heap: guest RAM

class FrameTable : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        fake_heap::install(256, 4096, 64);
        // Forgets CPU features a former test set, such as NX in PageTableEntryChecks; that test
        // needs its first NX entry refused.
        std::memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
        // Cleared last, so that a test searches its own messages and none from the set-up.
        fake_host::printed().clear();
    }
    // A guest RAM frame as the run entry hands it to the guest.
    page_info *guest_frame(domain *d, unsigned long mfn = GUEST_MFN)
    {
        page_info *pg = mfn_to_page(mfn);
        page_set_owner(pg, d);
        // The 1 is the reference of the allocation itself. get_page only adds to an existing
        // reference, so with a count of 0 it would refuse this frame.
        pg->count_info = PGC_allocated | 1;
        // No type and no type count: the first get_page_type is free to choose the type.
        pg->u.inuse.type_info = 0;
        return pg;
    }
    const std::string &out() { return fake_host::printed(); }
    test_domain a{1}, b{2};
};

TEST_F(FrameTable, GetPageNeedsTheOwnerAnExistingReferenceAndRoom)
{
    page_info *pg = guest_frame(a.d);
    EXPECT_EQ(get_page(pg, a.d), 1);
    EXPECT_EQ(pg->count_info, PGC_allocated | 2);
    EXPECT_EQ(page_get_owner(pg), a.d);

    EXPECT_EQ(get_page(pg, b.d), 0);
    EXPECT_NE(out().find("<G><2>"), std::string::npos);
    // Frame numbers are printed in hex: 1000 is 3e8.
    EXPECT_NE(out().find("Error pfn 3e8: rd="), std::string::npos);
    // 80000002 is PGC_allocated with a count of 2, the value before the refused attempt, which
    // leaves no trace in the count.
    EXPECT_NE(out().find("caf=80000002, taf=00000000\n"), std::string::npos);
    EXPECT_EQ(pg->count_info, PGC_allocated | 2);

    pg->count_info = PGC_allocated | PGC_count_mask;  // one more would carry
    EXPECT_EQ(get_page(pg, a.d), 0);
    EXPECT_EQ(pg->count_info, PGC_allocated | PGC_count_mask);

    pg->count_info = 0;  // free frame
    EXPECT_EQ(get_page(pg, a.d), 0);
    EXPECT_EQ(pg->count_info, 0u);
}

// The allocation holds one reference and get_page adds a second, so the first put_page must leave
// the frame allocated and the second must free it.
TEST_F(FrameTable, LastReferenceReturnsAHeapFrameByItsHeapIndex)
{
    // Taken before the allocation: the count reads one less while the frame is held and comes back
    // to this value at the end.
    unsigned long before = avail_heap_pages(7, 7, 0xff);
    heap_index_t idx = alloc_domheap_pages(a.d, 0, 0);
    ASSERT_TRUE(idx);
    page_info *pg = heap_index_to_page(idx);
    ASSERT_EQ(get_page(pg, a.d), 1);
    put_page(pg);
    EXPECT_EQ(avail_heap_pages(7, 7, 0xff), before - 1);
    put_page(pg);  // the allocation reference
    EXPECT_EQ(avail_heap_pages(7, 7, 0xff), before);
    EXPECT_EQ(a.d->tot_pages, 0u);
}

TEST_F(FrameTable, WritableTypeReferences)
{
    // Bit 0 puts CPU 0 into the domain's mask; its flush time is what each case sets in
    // tlbflush_time[0].
    a.d->domain_dirty_cpumask = 1;
    page_info *pg = guest_frame(a.d);
    // A change of type needs a flush unless the CPU flushed after the page was stamped. With stamp
    // 5, a flush at 4 is too old, one at 5 may have come before the stamp and does not count, and
    // one at 6 is enough. The first case has the oldest flush time of all, 0, yet needs none,
    // because the type stays writable.
    struct {
        const char *what;
        unsigned long last_type;
        u32 cpu_flushed_at, page_stamp;
        bool flush;
    } cases[] = {
        {"last writable: no flush", PGT_writable_page | PGT_validated, 0, 5, false},
        {"other type, CPU not flushed since", PGT_seg_desc_page | PGT_validated, 4, 5, true},
        {"other type, same clock value", PGT_none, 5, 5, true},
        {"other type, CPU flushed since", PGT_seg_desc_page | PGT_validated, 6, 5, false},
    };
    for (const auto &c : cases) {
        pg->u.inuse.type_info = c.last_type;
        pg->tlbflush_timestamp = c.page_stamp;
        tlbflush_clock = 7;
        tlbflush_time[0] = c.cpu_flushed_at;
        // A flush shows as a load of CR3. The counter runs on through all cases, so only the
        // difference tells.
        int loads = fake_processor::cpu().cr3_loads;
        EXPECT_EQ(get_page_type(pg, PGT_writable_page), 1) << c.what;
        EXPECT_EQ(fake_processor::cpu().cr3_loads - loads, c.flush ? 1 : 0) << c.what;
        EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated | 1) << c.what;

        // A second reference only counts.
        loads = fake_processor::cpu().cr3_loads;
        EXPECT_EQ(get_page_type(pg, PGT_writable_page), 1) << c.what;
        EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated | 2) << c.what;
        EXPECT_EQ(fake_processor::cpu().cr3_loads, loads) << c.what;

        put_page_type(pg);
        // The clock moves between the two puts, so the stamp tells which of them wrote it: 9 for
        // the put that took the count from 1 to 0, 7 had it been the earlier one.
        tlbflush_clock = 9;
        put_page_type(pg);
        // Type and validated bit outlive the last reference; the next get_page_type compares
        // against them to decide about the flush.
        EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated) << c.what;
        EXPECT_EQ(pg->tlbflush_timestamp, 9u) << c.what;  // stamped when the count fell to 0
    }
}

// A type can change only while its count is 0. Each refusal must leave type_info exactly as it
// was.
TEST_F(FrameTable, TypeRefusals)
{
    page_info *pg = guest_frame(a.d);
    pg->u.inuse.type_info = PGT_seg_desc_page | PGT_validated | 1;
    EXPECT_EQ(get_page_type(pg, PGT_writable_page), 0);
    EXPECT_NE(out().find("<G><1>"), std::string::npos);
    // a8000001 is PGT_seg_desc_page with the validated bit and a count of 1; e0000000 is the bare
    // PGT_writable_page asked for.
    EXPECT_NE(out().find("Bad type (saw a8000001 != exp e0000000) for mfn 3e8"), std::string::npos);
    EXPECT_EQ(pg->u.inuse.type_info, PGT_seg_desc_page | PGT_validated | 1);

    // A level-2 table asked for as level 1 fails without a word.
    fake_host::printed().clear();
    pg->u.inuse.type_info = PGT_l2_page_table | PGT_validated | 1;
    EXPECT_EQ(get_page_type(pg, PGT_l1_page_table), 0);
    EXPECT_EQ(out(), "");

    // The count field is full, so one more would carry into the type bits above it.
    pg->u.inuse.type_info = PGT_writable_page | PGT_validated | PGT_count_mask;
    EXPECT_EQ(get_page_type(pg, PGT_writable_page), 0);
    EXPECT_NE(out().find("Type count overflow on pfn 3e8\n"), std::string::npos);
    EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated | PGT_count_mask);
}

// The general reference is taken before the type is tried, so a refused type has to give it back:
// the count ends at 1, not 2.
TEST_F(FrameTable, PageAndTypeDropsTheReferenceWhenTheTypeFails)
{
    page_info *pg = guest_frame(a.d);
    pg->u.inuse.type_info = PGT_seg_desc_page | PGT_validated | 1;
    EXPECT_EQ(get_page_and_type(pg, a.d, PGT_writable_page), 0);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);
}

TEST_F(FrameTable, FrameNumbersAtOrAboveMaxPage)
{
    EXPECT_TRUE(is_iomem_page(4096));
    EXPECT_TRUE(is_iomem_page(0xFFFFF));
    EXPECT_FALSE(is_iomem_page(GUEST_MFN));
    EXPECT_EQ(get_page_from_pagenr(4096, a.d), 0);
    // This 1000 is hex for frame 4096, not GUEST_MFN, which would print as 3e8.
    EXPECT_NE(out().find("Could not get page ref for pfn 1000\n"), std::string::npos);
    // Gives the frame an owner and a first reference, without which the next lookup would be
    // refused as well.
    guest_frame(a.d);
    EXPECT_EQ(get_page_from_pagenr(GUEST_MFN, a.d), 1);
}

// Builds a page table entry: the frame number from bit 12 up, the flags below. Frame 1000 with
// flags 0x3 gives 0x3e8003. The number is widened before the shift, since 0xFFFFF << 12 already
// fills 32 bits.
u64 l1e(unsigned long mfn, u64 flags)
{
    return (static_cast<u64>(mfn) << 12) | flags;
}

TEST_F(FrameTable, PageTableEntryChecks)
{
    page_info *pg = guest_frame(a.d);
    // Bit 0 is the present bit: 0x100 lacks it, so the entry is accepted unchecked although 0x101
    // is refused for the same global bit. The messages show only the offending flags, 0x19 giving
    // 18, and bit 63 appears as 80000000. Frame 4096 is the first one counted as I/O space.
    struct {
        const char *what;
        u64 entry;
        int ok;
        const char *message;
    } cases[] = {
        {"not present", l1e(GUEST_MFN, 0x100), 1, nullptr},
        {"global bit", l1e(GUEST_MFN, 0x101), 0, "Bad L1 flags 100\n"},
        {"cache bits without I/O rights", l1e(GUEST_MFN, 0x19), 0, "Bad L1 flags 18\n"},
        {"NX on a CPU without it", l1e(GUEST_MFN, 0x1) | (1ull << 63), 0, "Bad L1 flags 80000000\n"},
        {"I/O frame", l1e(4096, 0x1), 0, "Non-privileged (1) attempt to map I/O space 00001000\n"},
        {"read-only", l1e(GUEST_MFN, 0x1), 1, nullptr},
    };
    for (const auto &c : cases) {
        // Each message must come from its own case, not from an earlier one.
        fake_host::printed().clear();
        EXPECT_EQ(get_page_from_l1e(c.entry, a.d), c.ok) << c.what;
        if (c.message) {
            EXPECT_NE(out().find(c.message), std::string::npos) << c.what << ": " << out();
        }
    }
    EXPECT_EQ(pg->count_info, PGC_allocated | 2);  // only the read-only entry took one
    put_page_from_l1e(l1e(GUEST_MFN, 0x1), a.d);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);

    // A writable entry takes a writable type reference too, and gives both back.
    EXPECT_EQ(get_page_from_l1e(l1e(GUEST_MFN, 0x3), a.d), 1);
    EXPECT_EQ(pg->count_info, PGC_allocated | 2);
    EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated | 1);
    put_page_from_l1e(l1e(GUEST_MFN, 0x3), a.d);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);
    EXPECT_EQ(pg->u.inuse.type_info & PGT_count_mask, 0u);

    // With NX the entry's NX bit is allowed.
    set_bit_cap(&boot_cpu_data, X86_FEATURE_NX);
    EXPECT_EQ(get_page_from_l1e(l1e(GUEST_MFN, 0x1) | (1ull << 63), a.d), 1);
    put_page_from_l1e(l1e(GUEST_MFN, 0x1) | (1ull << 63), a.d);

    // Another domain's frame: refused.
    EXPECT_EQ(get_page_from_l1e(l1e(GUEST_MFN, 0x1), b.d), 0);
    EXPECT_NE(out().find("Error getting mfn 3e8"), std::string::npos);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);
}

TEST_F(FrameTable, PrivilegedDomainMapsForeignFramesOnTheOwnersAccount)
{
    page_info *pg = guest_frame(b.d);
    a.d->is_privileged = true;
    EXPECT_EQ(get_page_from_l1e(l1e(GUEST_MFN, 0x1), a.d), 1);
    EXPECT_EQ(pg->count_info, PGC_allocated | 2);
    // The put names b, the owner, although a made the mapping: the reference was taken on the
    // owner's frame.
    put_page_from_l1e(l1e(GUEST_MFN, 0x1), b.d);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);
}

TEST_F(FrameTable, CacheAttributeHintsLiveOnlyOnDomainHeapFrames)
{
    // A domain with I/O memory may map with cache attributes.
    a.d->iomem_caps = rangeset_new(nullptr, "I/O Memory", 0);
    ASSERT_NE(a.d->iomem_caps, nullptr);
    // A range of one frame, first and last number being the same.
    ASSERT_EQ(rangeset_add_range(a.d->iomem_caps, 0xFEC00, 0xFEC00), 0);
    constexpr u64 PCD = 0x10;

    heap_index_t idx = alloc_domheap_pages(a.d, 0, 0);
    ASSERT_TRUE(idx);
    page_info *heap_pg = heap_index_to_page(idx);
    EXPECT_EQ(get_page_from_l1e(l1e(page_to_mfn(heap_pg), 0x1 | PCD), a.d), 1);
    // The hint holds the PWT and PCD bits of the entry, PWT as the low one: PCD alone, 0x10, gives
    // 0x10 >> 3 = 2.
    EXPECT_EQ((heap_pg->count_info & PGC_cacheattr_mask) >> PGC_cacheattr_base, 2u);
    // Masked, because count_info now carries the hint next to the count.
    EXPECT_EQ(heap_pg->count_info & PGC_count_mask, 2u);
    put_page_from_l1e(l1e(page_to_mfn(heap_pg), 0x1 | PCD), a.d);

    // Guest RAM and vyr-heap frames keep no hints: refused, references given back.
    page_info *ram = guest_frame(a.d);
    EXPECT_EQ(get_page_from_l1e(l1e(GUEST_MFN, 0x3 | PCD), a.d), 0);
    EXPECT_NE(out().find("Attempt to change cache attributes of mfn 3e8\n"), std::string::npos);
    EXPECT_EQ(ram->count_info, PGC_allocated | 1);
    // The refused entry was writable (0x3), so a type reference had to be given back along with
    // the general one.
    EXPECT_EQ(ram->u.inuse.type_info & PGT_count_mask, 0u);

    void *va = alloc_vyrheap_page();
    page_info *vyr_pg = heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(va)));
    share_vyr_page_with_guest(vyr_pg, a.d, 0);
    EXPECT_EQ(get_page_from_l1e(l1e(page_to_mfn(vyr_pg), 0x1 | PCD), a.d), 0);
    EXPECT_NE(out().find("Attempt to change cache attributes of Vyr heap page\n"), std::string::npos);
    EXPECT_EQ(vyr_pg->count_info, PGC_allocated | 1);

    // I/O frames in the domain's ranges are mapped without a reference.
    EXPECT_EQ(get_page_from_l1e(l1e(0xFEC00, 0x3 | PCD), a.d), 1);

    // The hint goes when the heap frame's last reference does.
    unsigned long before = avail_heap_pages(7, 7, 0xff);
    put_page(heap_pg);
    EXPECT_EQ(avail_heap_pages(7, 7, 0xff), before + 1);
    // The whole word is compared, so a hint left behind would fail here even with a count of 0.
    EXPECT_EQ(heap_pg->count_info, 0u);
    rangeset_destroy(a.d->iomem_caps);
}

TEST_F(FrameTable, GrantedIoPortsAllowCacheBitsAsIoMemoryDoes)
{
    constexpr u64 PCD = 0x10;
    heap_index_t idx = alloc_domheap_pages(a.d, 0, 0);
    ASSERT_TRUE(idx);
    page_info *pg = heap_index_to_page(idx);
    u64 entry = l1e(page_to_mfn(pg), 0x1 | PCD);

    // An empty port set is no grant.
    a.d->arch.ioport_caps = rangeset_new(nullptr, "I/O Ports", 0);
    ASSERT_NE(a.d->arch.ioport_caps, nullptr);
    EXPECT_EQ(get_page_from_l1e(entry, a.d), 0);
    EXPECT_NE(out().find("Bad L1 flags 10\n"), std::string::npos) << out();

    // One range is enough to count as a grant; the entry maps memory and has nothing to do with
    // these ports.
    ASSERT_EQ(rangeset_add_range(a.d->arch.ioport_caps, 0x3F8, 0x3FF), 0);
    EXPECT_EQ(get_page_from_l1e(entry, a.d), 1);
    EXPECT_EQ(pg->count_info & PGC_count_mask, 2u);
    put_page_from_l1e(entry, a.d);
    EXPECT_EQ(pg->count_info & PGC_count_mask, 1u);

    put_page(pg);
    rangeset_destroy(a.d->arch.ioport_caps);
}

TEST_F(FrameTable, SharingAVyrHeapPage)
{
    void *va = alloc_vyrheap_page();
    ASSERT_NE(va, nullptr);
    page_info *pg = heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(va)));
    unsigned long mfn = page_to_mfn(pg);
    share_vyr_page_with_guest(pg, a.d, 0);
    EXPECT_EQ(page_get_owner(pg), a.d);
    EXPECT_EQ(pg->count_info, PGC_allocated | 1);
    EXPECT_EQ(pg->u.inuse.type_info, PGT_writable_page | PGT_validated | 1);
    // The shared page has an owner but no frame number in the guest's own numbering.
    EXPECT_EQ(get_gpfn_from_mfn(mfn), INVALID_M2P_ENTRY);
    EXPECT_EQ(a.d->vyrheap_pages, 1u);
    EXPECT_EQ(atomic_read(&a.d->refcnt), 2);
    EXPECT_EQ(list_first_entry(&a.d->vyrpage_list, page_info, list), pg);
    // Sharing again with the owner changes nothing.
    share_vyr_page_with_guest(pg, a.d, 1);
    EXPECT_EQ(a.d->vyrheap_pages, 1u);

    fake_host::printed().clear();
    dump_pageframe_info(a.d);
    // The 35 characters are the whole heading, which must be the first thing printed.
    EXPECT_EQ(out().substr(0, 35), "Memory pages belonging to domain 1:");
    EXPECT_NE(out().find("    VyrPage "), std::string::npos);
    EXPECT_NE(out().find(": caf=80000001, taf=e8000001\n"), std::string::npos);
}

// For a shared page free_domheap_pages undoes the sharing, that is list entry, page count and
// domain reference, while the memory stays allocated until free_vyrheap_page.
TEST_F(FrameTable, FreeingASharedVyrHeapPageOnlyTakesItFromTheDomain)
{
    void *va = alloc_vyrheap_page();
    ASSERT_NE(va, nullptr);
    heap_index_t idx = va_to_heap_index(reinterpret_cast<unsigned long>(va));
    share_vyr_page_with_guest(heap_index_to_page(idx), a.d, 1);
    unsigned long vyr_free = avail_heap_pages(0, 0, 0xff);
    free_domheap_pages(idx, 0);
    EXPECT_EQ(a.d->vyrheap_pages, 0u);
    EXPECT_TRUE(list_empty(&a.d->vyrpage_list));
    EXPECT_EQ(atomic_read(&a.d->refcnt), 1);
    EXPECT_EQ(avail_heap_pages(0, 0, 0xff), vyr_free);  // still allocated
    // Sharing filled in the count word; it is reset by hand before the page goes back to its heap.
    heap_index_to_page(idx)->count_info = 0;
    free_vyrheap_page(va);
    EXPECT_EQ(avail_heap_pages(0, 0, 0xff), vyr_free + 1);
}

TEST_F(FrameTable, HostedCoreStubs)
{
    void *mem = std::aligned_alloc(128, sizeof(vcpu));
    std::memset(mem, 0, sizeof(vcpu));
    vcpu *v = static_cast<vcpu *>(mem);
    fake_processor::registers().cr3 = 0x123000;
    // Printing is switched on just for this call, so that its warning reaches the collected text.
    zalt_printk_enabled = 1;
    make_cr3(v, 77);
    zalt_printk_enabled = 0;
    // make_cr3 takes over the CR3 the processor holds, 0x123000; the 77 passed in plays no part.
    EXPECT_EQ(v->arch.cr3, 0x123000u);
    EXPECT_NE(out().find("WARN make_cr3 "), std::string::npos);
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(write_ptbase(v), "^BUG write_cr3 ");
    fake_host::echo_to_stderr(false);
    std::free(mem);
}

class FrameTableDeath : public FrameTable {};

// Each block runs in a child process, so its broken heap never reaches the fixture. The first
// starts at frame 4000 and runs to 4255, past the limit of 4096; the second names frame 150 at
// index 50 and again at 200; the third has 16 frames to hold tables for 2^20.
TEST_F(FrameTableDeath, BadHeapFramesStopStartUp)
{
    fake_host::echo_to_stderr(true);
    // A heap frame beyond the tables.
    EXPECT_DEATH(
        {
            fake_host::reset();
            fake_host::make_heap(256, 4096, 4000);
            setup_heaps();
        },
        "Assertion 'mfn < zalt_info.zi_max_page' failed");
    // The same frame twice.
    EXPECT_DEATH(
        {
            fake_host::reset();
            std::vector<uint32_t> mfns(256);
            for (uint32_t i = 0; i < 256; i++)
                mfns[i] = 100 + i;
            mfns[200] = 150;
            fake_host::make_heap(256, 4096, 0, mfns.data());
            setup_heaps();
        },
        "Assertion 'get_gpfn_from_mfn\\(mfn\\) == 0xF0F0F0F0' failed");
    // A block that cannot hold the tables for the host's frames.
    EXPECT_DEATH(
        {
            fake_host::reset();
            fake_host::make_heap(16, 1 << 20, 0);
            setup_heaps();
        },
        "cannot hold the tables");
    fake_host::echo_to_stderr(false);
}

TEST_F(FrameTableDeath, ReleasingAnUnheldReference)
{
    fake_host::echo_to_stderr(true);
    page_info *pg = guest_frame(a.d);
    EXPECT_DEATH(put_page_type(pg), "Assertion '\\(x & PGT_count_mask\\) != 0'");
    // guest_frame left a count of 1, which put_page could rightly drop; only with 0 is the
    // reference unheld.
    pg->count_info = 0;
    EXPECT_DEATH(put_page(pg), "Assertion '\\(x & PGC_count_mask\\) != 0'");
    fake_host::echo_to_stderr(false);
}

}  // namespace
