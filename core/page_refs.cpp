// Reference and type counting of frames, and the checks of a page-table
// entry that a domain wants to install.
#include "core/arch/cpufeature.h"
#include "core/arch/flushtlb.h"
#include "core/domain.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/perfc.h"
#include "core/rangeset.h"
#include "core/smp.h"

namespace vyr {

namespace {

// The id in the message is that of the domain running now, which can differ from the page's owner
// and from the domain a caller passed in.
#define mm_gprintk(lvl, fmt, ...) guest_printk(lvl, current_domid(), fmt, ##__VA_ARGS__)

// count_info and the owner word side by side, changed together by one
// 8-byte compare-and-exchange. On failure old receives the current value.
bool cmpxchg_count_and_owner(page_info *page, u64 *old, u64 desired)
{
    // The instruction compares EDX:EAX with memory and stores ECX:EBX on a match, so the low half
    // stands for count_info and the high half for the owner. On a mismatch it loads the current
    // value into EDX:EAX, which is how *old gets refreshed for the next try.
    u32 lo = static_cast<u32>(*old), hi = static_cast<u32>(*old >> 32);
    bool ok;
    asm volatile("lock cmpxchg8b %1\n\tsete %0"
                 : "=q"(ok), "+m"(*reinterpret_cast<volatile u64 *>(&page->count_info)), "+a"(lo), "+d"(hi)
                 : "b"(static_cast<u32>(desired)), "c"(static_cast<u32>(desired >> 32))
                 : "memory", "cc");
    *old = (static_cast<u64>(hi) << 32) | lo;
    return ok;
}

// Assertion form of "not a heap frame": a guest frame number or none.
bool not_heap_mfn(unsigned long mfn)
{
    // INVALID_M2P_ENTRY is tested by itself because a frame with no entry must pass even when that
    // value lies above M2P_HEAP_BASE.
    u32 e = get_gpfn_from_mfn(mfn);
    return e < M2P_HEAP_BASE || e == INVALID_M2P_ENTRY;
}

// Vyr-heap frames are known by their kernel address even after sharing has
// replaced their M2P entry.
bool is_vyr_heap_frame(unsigned long mfn)
{
    return is_vyr_heap_va(reinterpret_cast<unsigned long>(vmap_table[mfn].vaddr));
}

bool rangeset_empty_or_none(rangeset *r)
{
    return r == nullptr || rangeset_is_empty(r);
}

unsigned long l1e_mfn(u64 l1e)
{
    // Entry bits 12-43 form the frame number, so entry 0x8000000012345067 gives 0x12345.
    return static_cast<unsigned long>((l1e >> 12) & 0xFFFFFFFFull);
}

// Flags bits 0-11 and, in bits 12-31, entry bits 44-63.
u32 l1e_flags(u64 l1e)
{
    // The upper half keeps its bit positions after the shift by 32, so entry bit 63 lands on bit
    // 31. Entry 0x8000000012345067 gives flags 0x80000067.
    return static_cast<u32>(l1e & 0xFFF) | (static_cast<u32>(l1e >> 32) & 0xFFFFF000);
}

constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_RW = 0x002;
constexpr u32 _PAGE_NX = 1u << 31;

}  // namespace

// Takes one general reference if d owns the page, to be dropped with put_page. Owner and count are
// checked and exchanged as one value, so the page cannot change hands between the check and the
// increment.
int get_page(page_info *page, domain *d)
{
    // A torn first read only costs one retry: the exchange reports the
    // current value.
    u64 old = (static_cast<u64>(page->u.inuse._domain) << 32) | page->count_info;
    for (;;) {
        u32 x = static_cast<u32>(old);
        u32 owner = static_cast<u32>(old >> 32);
        u32 nx = x + 1;
        // A count of zero means the frame is free or on its way there and must not be revived. A
        // count that becomes zero after the increment was at its maximum, and the carry would
        // spill into the attribute bits above it.
        if ((x & PGC_count_mask) == 0 || (nx & PGC_count_mask) == 0 ||
            owner != static_cast<u32>(reinterpret_cast<uintptr_t>(d))) {
            if (d && !paging_mode_refcounts(d) && !d->is_dying)
                mm_gprintk(GLOG_INFO, "Error pfn %lx: rd=%p, od=%p, caf=%08x, taf=%08lx\n",
                           page_to_mfn(page), static_cast<void *>(d),
                           reinterpret_cast<void *>(static_cast<uintptr_t>(owner)), x,
                           page->u.inuse.type_info);
            return 0;
        }
        // The owner is written back unchanged. If it or the count moved meanwhile, the exchange
        // fails and all the checks run again on the new value.
        u64 desired = (static_cast<u64>(owner) << 32) | nx;
        if (cmpxchg_count_and_owner(page, &old, desired))
            return 1;
    }
}

// The caller must not touch the page afterwards unless it holds another reference, since dropping
// the last one frees the frame.
void put_page(page_info *page)
{
    u32 x = __atomic_load_n(&page->count_info, __ATOMIC_SEQ_CST);
    u32 nx;
    do {
        // Releasing a reference nobody holds would wrap the count.
        ASSERT((x & PGC_count_mask) != 0);
        nx = x - 1;
    } while (!__atomic_compare_exchange_n(&page->count_info, &x, nx, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    // Just one caller can see its own exchange reach zero, and get_page refuses a zero count, so
    // the frame is freed once and nobody picks it up in between.
    if ((nx & PGC_count_mask) == 0) {
        // The attribute bits share the word with the count and have to go before the frame returns
        // to the heap, or its next user would inherit them.
        cleanup_page_cacheattr(page);
        ASSERT(is_heap_mfn(page_to_mfn(page)));
        free_domheap_page(page_to_heap_index(page));
    }
}

// Takes one type reference. Holders of the same type share the page, and the type can change only
// while the type count is zero. The first holder of a type that needs validation runs
// alloc_page_type while later ones wait for its result. Callers should already hold a general
// reference, as get_page_and_type arranges.
int get_page_type(page_info *page, unsigned long type)
{
    // The type is OR-ed into type_info below, so stray count or validated bits in it would corrupt
    // the word.
    ASSERT(!(type & ~(PGT_type_mask | PGT_pae_vyr_l2)));
    unsigned long x = __atomic_load_n(&page->u.inuse.type_info, __ATOMIC_SEQ_CST);
    unsigned long nx;
    for (;;) {
        nx = x + 1;
        // A full count would wrap to zero and carry into the type bits, so the reference is
        // refused instead.
        if ((nx & PGT_count_mask) == 0) {
            mm_gprintk(GLOG_WARNING, "Type count overflow on pfn %lx\n", page_to_mfn(page));
            return 0;
        }
        if ((x & PGT_count_mask) == 0) {
            domain *d = page_get_owner(page);
            // A guest page table that becomes something else loses its
            // shadows, unless it is out of sync and may become writable.
            if (d && paging_mode_shadow(d) && (page->count_info & PGC_page_table) &&
                !((page->shadow_flags & SHF_out_of_sync) && type == PGT_writable_page))
                shadow_remove_all_shadows(d->vcpu[0], page_to_mfn(page));
            ASSERT(!(x & PGT_pae_vyr_l2));
            // A page taken again with its previous type needs no flush. A writable page also keeps
            // its validated bit, while put_page_type has cleared that of a page table, which is
            // therefore validated anew.
            if ((x & PGT_type_mask) != type) {
                // Translations from the previous use may still sit in TLBs, and a stale writable
                // one would let a CPU alter a page that is now a page table. The timestamp left by
                // put_page_type narrows the flush to the CPUs that still need it.
                cpumask_t mask = d ? tlbflush_filter(d->domain_dirty_cpumask, page->tlbflush_timestamp) : 0;
                if (mask && (!paging_mode_shadow(d) || type == PGT_writable_page)) {
                    perfc_incr(need_flush_tlb_flush);
                    flush_area_mask(mask, nullptr, FLUSH_TLB);
                }
                // The count in nx is already one. The old type and its validated bit must go
                // together, or the new type would pass as checked.
                nx &= ~(PGT_type_mask | PGT_validated);
                nx |= type;
                // Nothing to validate in a writable page.
                if (type == PGT_writable_page)
                    nx |= PGT_validated;
            }
        } else if ((x & (PGT_type_mask | PGT_pae_vyr_l2)) != type) {
            unsigned long old_type = x & PGT_type_mask;
            // A higher-level table asked for as the level below fails quietly.
            bool next_level = type >= PGT_l1_page_table && type <= PGT_l3_page_table &&
                              old_type == type + PGT_l1_page_table;
            if (!next_level) {
                ASSERT(not_heap_mfn(page_to_mfn(page)));
                mm_gprintk(GLOG_WARNING, "Bad type (saw %08lx != exp %08lx) for mfn %lx (pfn %lx)\n", x,
                           type, page_to_mfn(page),
                           static_cast<unsigned long>(get_gpfn_from_mfn(page_to_mfn(page))));
            }
            return 0;
        } else if (!(x & PGT_validated)) {
            // Another CPU is validating the first reference.
            while (__atomic_load_n(&page->u.inuse.type_info, __ATOMIC_SEQ_CST) == x)
                asm volatile("pause" ::: "memory");
            // The word now shows either the validated bit or the zero left by a failed validation.
            // In the second case this CPU starts over as the first holder and may validate the
            // page itself.
            x = __atomic_load_n(&page->u.inuse.type_info, __ATOMIC_SEQ_CST);
            continue;
        }
        // A failed exchange loads the current word into x, and the decisions above are made again
        // from it.
        if (__atomic_compare_exchange_n(&page->u.inuse.type_info, &x, nx, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            break;
    }

    // Validation runs after the count is published, so the type cannot change during it. Other
    // CPUs asking for the same type stay in the wait loop above.
    if (!(nx & PGT_validated)) {
        if (!alloc_page_type(page, type)) {
            mm_gprintk(GLOG_WARNING,
                       "Error while validating mfn %lx (pfn %lx) for type %08lx: caf=%08x taf=%08lx\n",
                       page_to_mfn(page), static_cast<unsigned long>(get_gpfn_from_mfn(page_to_mfn(page))),
                       type, page->count_info, page->u.inuse.type_info);
            // Zero drops the type and the count in one store and releases the CPUs waiting for the
            // word to change.
            page->u.inuse.type_info = 0;
            return 0;
        }
        __atomic_fetch_or(&page->u.inuse.type_info, PGT_validated, __ATOMIC_SEQ_CST);
    }
    return 1;
}

// Drops one type reference and leaves the general one alone. The last reference to a validated
// page table also undoes its validation through free_page_type.
void put_page_type(page_info *page)
{
    unsigned long x = __atomic_load_n(&page->u.inuse.type_info, __ATOMIC_SEQ_CST);
    unsigned long nx;
    for (;;) {
        ASSERT((x & PGT_count_mask) != 0);
        nx = x - 1;
        if ((nx & PGT_count_mask) == 0) {
            // With a count of one and the validated bit set, the first exchange removes the bit
            // and keeps the count at one, the table is torn down, and the last exchange takes the
            // count to zero.
            if ((x & PGT_type_mask) <= PGT_l4_page_table && (x & PGT_validated)) {
                // Drop the validated bit alone first, so no other CPU takes a
                // reference to a table being torn down.
                unsigned long cleared = x & ~PGT_validated;
                if (!__atomic_compare_exchange_n(&page->u.inuse.type_info, &x, cleared, false,
                                                 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                    continue;
                free_page_type(page, x);
                // Memory now holds the value without the validated bit, so the last exchange has
                // to expect that one.
                x = cleared;
                nx = x - 1;
            }
            // The time is stored before the count can reach zero, because get_page_type on another
            // CPU may read it as soon as the page can change type.
            domain *owner = page_get_owner(page);
            if (!(owner && paging_mode_shadow(owner) && (page->count_info & PGC_page_table)))
                page->tlbflush_timestamp = tlbflush_current_time();
        }
        if (__atomic_compare_exchange_n(&page->u.inuse.type_info, &x, nx, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return;
    }
}

// The general reference comes first, so the frame can neither be freed nor change owner while its
// type is settled. A result of 0 leaves the caller with no reference at all.
int get_page_and_type(page_info *page, domain *d, unsigned long type)
{
    if (!get_page(page, d))
        return 0;
    if (!get_page_type(page, type)) {
        put_page(page);
        return 0;
    }
    return 1;
}

int get_page_from_pagenr(unsigned long mfn, domain *d)
{
    // The frame number must be checked before mfn_to_page turns it into a page_info pointer.
    if (!mfn_valid(mfn) || !get_page(mfn_to_page(mfn), d)) {
        mm_gprintk(GLOG_WARNING, "Could not get page ref for pfn %lx\n", mfn);
        return 0;
    }
    return 1;
}

int is_iomem_page(unsigned long mfn)
{
    // A number outside the valid frames has no usable page_info and counts as I/O space; within
    // them, ownership by dom_io decides.
    if (!mfn_valid(mfn))
        return 1;
    return dom_io != nullptr && page_get_owner(mfn_to_page(mfn)) == dom_io;
}

void cleanup_page_cacheattr(page_info *page)
{
    if ((page->count_info & PGC_cacheattr_mask) == 0)
        return;
    // An atomic AND is needed because other CPUs may change the count in the same word.
    __atomic_fetch_and(&page->count_info, ~PGC_cacheattr_mask, __ATOMIC_SEQ_CST);
    unsigned long mfn = page_to_mfn(page);
    BUG_ON(!is_heap_mfn(mfn) || is_vyr_heap_frame(mfn));
}

// Takes the references that one L1 entry stands for: none if it is not present or maps permitted
// I/O space, a general one if read-only, and normally a writable type reference as well if
// writable. put_page_from_l1e gives them back and must be passed the same entry.
int get_page_from_l1e(u64 l1e, domain *d)
{
    u32 flags = l1e_flags(l1e);
    unsigned long mfn = l1e_mfn(l1e);
    if (!(flags & _PAGE_PRESENT))
        return 1;

    // The stricter mask adds 0x098, the x86 PWT, PCD and PAT bits, so a domain without I/O rights
    // cannot choose caching. Flags 0x067 pass either mask, while 0x077 is refused for such a
    // domain because of PCD.
    bool plain = d != dom_io && rangeset_empty_or_none(d->iomem_caps) &&
                 !domain_has_ioports_or_devices(d);
    u32 disallowed = plain ? 0xFFFFF198 : 0xFFFFF100;
    // Without NX support, entry bit 63 is reserved and would fault, so it stays disallowed there.
    if (cpu_has_nx)
        disallowed &= ~_PAGE_NX;
    if (flags & disallowed) {
        mm_gprintk(GLOG_WARNING, "Bad L1 flags %x\n", flags & disallowed);
        return 0;
    }

    // I/O frames are not counted. The domain's iomem_caps alone decide, and put_page_from_l1e
    // skips these frames in the same way.
    if (is_iomem_page(mfn)) {
        if (d == dom_io)
            d = current_domain();
        if (d && d->iomem_caps && rangeset_contains_singleton(d->iomem_caps, mfn))
            return 1;
        if (mfn != 0xFFFFFFFFul)
            mm_gprintk(GLOG_WARNING, "Non-privileged (%u) attempt to map I/O space %08lx\n",
                       d ? d->domain_id : DOMID_SELF, mfn);
        return 0;
    }

    // The frame has a page_info here, since is_iomem_page reports every invalid frame number as
    // I/O.
    page_info *page = mfn_to_page(mfn);
    domain *owner = page_get_owner(page);
    domain *curr = current_domain();
    // A privileged domain (or the owner's target domain) maps foreign frames
    // on the owner's account.
    if (owner && owner != d && curr != d && (d->is_privileged || owner->target == d))
        d = owner;

    // By now d may be the owner. A writable mapping into another domain with external paging takes
    // no type reference, so it does not depend on how that domain uses the page. put_page_from_l1e
    // decides this again from the entry and owner, so a change here needs its match there.
    bool writable = (flags & _PAGE_RW) && !(paging_mode_external(d) && d != curr);
    int okay = writable ? get_page_and_type(page, d, PGT_writable_page) : get_page(page, d);
    if (!okay) {
        ASSERT(not_heap_mfn(mfn));
        mm_gprintk(GLOG_WARNING, "Error getting mfn %lx (pfn %lx) from L1 entry %016llx for dom%d\n", mfn,
                   static_cast<unsigned long>(get_gpfn_from_mfn(mfn)), static_cast<unsigned long long>(l1e),
                   d->domain_id);
        return 0;
    }

    u32 cacheattr = pte_flags_to_cacheattr(flags);
    u32 x = __atomic_load_n(&page->count_info, __ATOMIC_SEQ_CST);
    if (cacheattr != ((x & PGC_cacheattr_mask) >> PGC_cacheattr_base)) {
        // Hints live only on heap frames; a guest-RAM frame asking for other
        // attributes is refused rather than stopping the core.
        if (!is_heap_mfn(mfn) || is_vyr_heap_frame(mfn)) {
            // The type reference goes first, while the general one still keeps the frame from
            // being freed.
            if (writable)
                put_page_type(page);
            put_page(page);
            if (is_vyr_heap_frame(mfn))
                mm_gprintk(GLOG_WARNING, "Attempt to change cache attributes of Vyr heap page\n");
            else
                mm_gprintk(GLOG_WARNING, "Attempt to change cache attributes of mfn %lx\n", mfn);
            return 0;
        }
        u32 nx;
        do {
            // The frame has one attribute for all its mappings, so the latest differing entry sets
            // it. The retry keeps count changes made by other CPUs.
            nx = (x & ~PGC_cacheattr_mask) | (cacheattr << PGC_cacheattr_base);
        } while (!__atomic_compare_exchange_n(&page->count_info, &x, nx, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST));
    }
    return 1;
}

// Paravirtual descriptor-table mappings do not exist for HVM guests, so a
// virtual CPU holds no references to drop.
static void invalidate_shadow_ldt(vcpu *)
{
}

void put_page_from_l1e(u64 l1e, domain *d)
{
    u32 flags = l1e_flags(l1e);
    unsigned long mfn = l1e_mfn(l1e);
    if (!(flags & _PAGE_PRESENT) || is_iomem_page(mfn))
        return;
    page_info *page = mfn_to_page(mfn);
    domain *e = page_get_owner(page);
    // The owner is read from the page because d may have mapped a foreign frame. A writable entry
    // gives back both references unless the owner is another domain with external paging.
    if ((flags & _PAGE_RW) && (e == d || !(e && paging_mode_external(e)))) {
        put_page_and_type(page);
        return;
    }
    if ((page->u.inuse.type_info & PGT_type_mask) == PGT_seg_desc_page &&
        (page->u.inuse.type_info & PGT_count_mask) != 0 && e == d)
        for_each_vcpu(d, v)
            invalidate_shadow_ldt(v);
    put_page(page);
}

}  // namespace vyr
