// The per-domain pool of shadow pages: a buddy allocator of 1, 2 and 4 page
// chunks on pages taken from the domain heap, the p2m's table pages, and
// the references and pins of shadows.
#include "core/arch/flushtlb.h"
#include "core/arch/numa.h"
#include "core/lib.h"
#include "core/mm/shadow.h"
#include "core/mm/shadow_internal.h"
#include "core/perfc.h"
#include "core/smp.h"

namespace vyr {

namespace {

shadow_domain &sd(domain *d)
{
    return d->arch.paging.shadow;
}

// shadow_page_info lies over the same memory as page_info, so one heap index serves both, and the
// record has to be wiped when a page changes use.
heap_index_t sp_heap_index(const shadow_page_info *sp)
{
    return page_to_heap_index(reinterpret_cast<const page_info *>(sp));
}

shadow_page_info *sp_at(heap_index_t idx)
{
    return reinterpret_cast<shadow_page_info *>(heap_index_to_page(idx));
}

void clear_pool_page(shadow_page_info *sp)
{
    sp->type = 0;
    sp->pinned = 0;
    sp->count = 0;
    sp->mbz = 0;
    sp->tlbflush_timestamp = 0;
}

// A chunk one order up holds two of the size wanted, so the count halves, rounded up: three single
// pages, or two pairs, or one chunk of four. Orders are not added up, so a mixed supply may be
// refused, but a yes is enough for the request.
bool space_is_available(domain *d, unsigned int order, unsigned int count)
{
    for (; order <= shadow_max_order(d); order++) {
        unsigned int n = 0;
        list_head *pos;
        list_for_each(pos, &sd(d).freelists[order]) {
            if (++n >= count)
                return true;
        }
        count = (count + 1) >> 1;
    }
    return false;
}

// Lets the shadow_alloc calls that follow find their chunks. Pins are dropped first; if that is
// not enough, the top-level shadows in use are emptied, which releases shadows below them.
void _shadow_prealloc(domain *d, unsigned int order, unsigned int count)
{
    ASSERT(order <= shadow_max_order(d));
    if (space_is_available(d, order, count))
        return;
    vcpu *v = shadow_acting_vcpu(d);
    ASSERT(v);

    // Least recently pinned first.
    list_head *pos, *prev;
    for (pos = sd(d).pinned_shadows.prev; pos != &sd(d).pinned_shadows; pos = prev) {
        // Saved first, since sh_unpin takes the entry off the list and may destroy the shadow.
        prev = pos->prev;
        shadow_page_info *sp = list_entry(pos, shadow_page_info, list);
        perfc_incr(shadow_prealloc_1);
        sh_unpin(v, _mfn(shadow_page_to_mfn(sp)));
        if (space_is_available(d, order, count))
            return;
    }
    for_each_vcpu(d, v2) {
        for (unsigned int i = 0; i < 4; i++) {
            if (!v2->arch.shadow_table[i])
                continue;
            perfc_incr(shadow_prealloc_2);
            shadow_unhook_mappings(v, _mfn(v2->arch.shadow_table[i]), 0);
            if (space_is_available(d, order, count)) {
                // The emptied tables may be loaded on running CPUs, so stale translations are
                // flushed before the freed pages are used.
                shadow_flush_domain_tlbs(d);
                return;
            }
        }
    }
    printk("sh error: %s(): Can't pre-allocate %u order-%u shadow pages!\n"
           "  shadow pages total = %u, free = %u, p2m=%u\n",
           __func__, count, order, sd(d).total_pages, sd(d).free_pages, sd(d).p2m_pages);
    BUG();
}

// Takes a chunk of the maximum order for the p2m. 1 when pages were added.
int sh_alloc_p2m_pages(domain *d)
{
    unsigned int order = shadow_max_order(d);
    // Shadows keep their minimum: with one virtual CPU and four-page chunks, the pool must hold at
    // least 132 pages before four may go to the p2m.
    if (sd(d).total_pages < shadow_min_acceptable_pages(d) + (1u << order))
        return 0;
    // Make room as the shadows' own allocations do, rather than stop.
    _shadow_prealloc(d, order, 1);
    mfn_t smfn = shadow_alloc(d, SHT_p2m_table, 0);
    sd(d).total_pages -= 1u << order;
    sd(d).p2m_pages += 1u << order;
    heap_index_t base = sp_heap_index(mfn_to_shadow_page(mfn_x(smfn)));
    for (unsigned int i = 0; i < (1u << order); i++) {
        page_info *pg = heap_index_to_page(heap_index_t{base.i + i});
        // Turns the shadow record back into an ordinary page_info, with the owner and the count of
        // 1 that shadow_free_p2m_page checks.
        memset(pg, 0, sizeof(*pg));
        page_set_owner(pg, d);
        pg->count_info = 1;
        list_add_tail(&pg->list, &sd(d).p2m_freelist);
    }
    return 1;
}

}  // namespace

// Shadow operations want a virtual CPU of the domain even when another domain's CPU runs them;
// virtual CPU 0 then stands in.
vcpu *shadow_acting_vcpu(domain *d)
{
    vcpu *v = current;
    return v && v->domain == d ? v : d->vcpu[0];
}

void shadow_flush_domain_tlbs(domain *d)
{
    flush_area_mask(d->domain_dirty_cpumask, nullptr, FLUSH_TLB);
}

// The lock is not recursive: a second take on the same CPU reports the function that holds it and
// stops.
void shadow_lock_take(domain *d, const char *func)
{
    mm_lock_t *l = &d->arch.paging.shadow.lock;
    if (mm_locked_by_me(l)) {
        printk("Error: shadow lock held by %s (%p/%d == %p/%d)\n", l->locker_function,
               static_cast<void *>(d), l->locker, static_cast<void *>(current_domain()),
               static_cast<int>(smp_processor_id()));
        BUG();
    }
    mm_lock_take(l, func);
}

// A shadow entry takes 8 bytes against 4 in a 32-bit guest table, so 1024 l1 entries fill two
// pages. A guest l2 entry covers 4 MB and needs two 2 MB shadow entries, which makes 2048 entries
// and four pages.
unsigned int shadow_order(unsigned int type)
{
    switch (type) {
    case SHT_l1_32:
    case SHT_fl1_32:
        return 1;
    case SHT_l2_32:
    case SHT_p2m_table:
        return 2;
    default:
        return 0;
    }
}

unsigned int shadow_max_order(const domain *d)
{
    return is_hvm_domain(d) ? SHADOW_MAX_ORDER : 0;
}

unsigned int shadow_min_acceptable_pages(const domain *d)
{
    unsigned int n = 0;
    for_each_vcpu(d, v)
        n++;
    return 128 * n;
}

// A request of 0 empties the pool, while any other is raised to a floor. On -12 the pages added so
// far remain, so a caller that gives up asks for 0.
int sh_set_allocation(domain *d, unsigned int pages, int *preempted)
{
    ASSERT(shadow_locked_by_me(d));
    unsigned int order = shadow_max_order(d);
    if (preempted)
        *preempted = 0;
    if (pages > 0) {
        // The request counts the p2m's pages too. With 1024 asked, 300 pages in the p2m, two
        // virtual CPUs and 131072 guest pages, 724 is left, but the floor is 256 + 512 = 768.
        pages = pages > sd(d).p2m_pages ? pages - sd(d).p2m_pages : 0;
        unsigned int floor = shadow_min_acceptable_pages(d) + (d->tot_pages >> 8);
        if (pages < floor)
            pages = floor;
        // A multiple of four is met exactly by chunks of one or four pages, so growing does not
        // overshoot the target.
        pages = (pages + 3) & ~3u;
    }
    while (sd(d).total_pages < pages) {
        unsigned int node = d->vcpu[0] ? cpu_to_node[d->vcpu[0]->processor] : 0;
        heap_index_t idx = alloc_domheap_pages(nullptr, order, MEMF_node(node));
        if (!idx)
            return -12;
        for (unsigned int i = 0; i < (1u << order); i++)
            clear_pool_page(sp_at(heap_index_t{idx.i + i}));
        shadow_page_info *head = sp_at(idx);
        head->order = order;
        list_add_tail(&head->list, &sd(d).freelists[order]);
        sd(d).free_pages += 1u << order;
        sd(d).total_pages += 1u << order;
    }
    while (sd(d).total_pages > pages) {
        // The pages may all be held by shadows, in which case some are destroyed to get a whole
        // chunk back.
        _shadow_prealloc(d, order, 1);
        ASSERT(!list_empty(&sd(d).freelists[order]));
        shadow_page_info *head = list_first_entry(&sd(d).freelists[order], shadow_page_info, list);
        list_del(&head->list);
        sd(d).free_pages -= 1u << order;
        sd(d).total_pages -= 1u << order;
        heap_index_t idx = sp_heap_index(head);
        for (unsigned int i = 0; i < (1u << order); i++)
            memset(sp_at(heap_index_t{idx.i + i}), 0, sizeof(shadow_page_info));
        free_domheap_pages(idx, order);
    }
    return 0;
}

void shadow_init_allocation(domain *d, unsigned int megabytes)
{
    // A guest below 128 MB asks for 0 MB, which would empty the pool (and
    // leave its p2m no pages): it keeps the pool shadow mode started with.
    if (megabytes == 0)
        return;
    shadow_lock(d);
    (void)sh_set_allocation(d, megabytes * 256, nullptr);
    shadow_unlock(d);
}

void shadow_prealloc(domain *d, u32 type, unsigned int count)
{
    ASSERT(type != SHT_p2m_table);
    _shadow_prealloc(d, shadow_order(type), count);
}

// Callers make room beforehand, as an empty pool is fatal here. The chunk comes back zeroed and
// with a count of 0, so the caller takes the first reference.
mfn_t shadow_alloc(domain *d, u32 type, unsigned long backpointer)
{
    ASSERT(shadow_locked_by_me(d));
    ASSERT(type != SHT_none);
    perfc_incr(shadow_alloc);
    unsigned int order = shadow_order(type);
    // A domain that is not HVM has only single pages, so its p2m grows by one page at a time.
    if (type == SHT_p2m_table && order > shadow_max_order(d))
        order = shadow_max_order(d);
    ASSERT(order <= shadow_max_order(d));

    unsigned int i = order;
    while (i <= shadow_max_order(d) && list_empty(&sd(d).freelists[i]))
        i++;
    if (i > shadow_max_order(d)) {
        printk("sh error: %s(): Can't allocate %i shadow pages!\n", __func__, 1 << order);
        BUG();
    }
    shadow_page_info *sp = list_first_entry(&sd(d).freelists[i], shadow_page_info, list);
    list_del(&sp->list);
    heap_index_t idx = sp_heap_index(sp);
    // Taking one page from a four-page chunk at index 8 puts back 8 and 9 as a pair, then 10
    // alone, and hands out 11.
    while (i > order) {
        // The lower half goes back; the upper half stays in hand.
        i--;
        shadow_page_info *low = sp_at(idx);
        low->order = i;
        list_add(&low->list, &sd(d).freelists[i]);
        idx.i += 1ul << i;
    }
    sd(d).free_pages -= 1u << order;

    for (unsigned int k = 0; k < (1u << order); k++) {
        shadow_page_info *p = sp_at(heap_index_t{idx.i + k});
        // CPUs that may still hold translations from the page's former use are flushed now, judged
        // by the time shadow_free stamped on it; those flushed since then are spared.
        cpumask_t mask = tlbflush_filter(d->domain_dirty_cpumask, p->tlbflush_timestamp);
        if (mask) {
            perfc_incr(shadow_alloc_tlbflush);
            flush_area_mask(mask, nullptr, FLUSH_TLB);
        }
        memset(sh_map(shadow_page_to_mfn(p)), 0, PAGE_SIZE);
        p->list.next = p->list.prev = nullptr;
        p->type = type & 0x1f;
        p->pinned = 0;
        p->count = 0;
        p->mbz = 0;
        p->backpointer = static_cast<u32>(backpointer);
        p->next_shadow = 0;
    }
    return _mfn(shadow_page_to_mfn(sp_at(idx)));
}

void shadow_free(domain *d, mfn_t smfn)
{
    ASSERT(shadow_locked_by_me(d));
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    unsigned int type = sp->type;
    ASSERT(type != SHT_none && type != SHT_p2m_table);
    perfc_incr(shadow_free);
    unsigned int order = shadow_order(type);
    sd(d).free_pages += 1u << order;

    heap_index_t idx = sp_heap_index(sp);
    for (unsigned int k = 0; k < (1u << order); k++) {
        shadow_page_info *p = sp_at(heap_index_t{idx.i + k});
        unsigned long mfn = shadow_page_to_mfn(p);
        for_each_vcpu(d, v) {
            if (v->arch.paging.shadow.last_writeable_pte_smfn == mfn)
                v->arch.paging.shadow.last_writeable_pte_smfn = 0;
            v->arch.paging.last_write_emul_ok = false;
        }
        p->type = SHT_none;
        p->pinned = 0;
        p->count = 0;
        p->tlbflush_timestamp = tlbflush_current_time();
    }

    // Merges with the neighbour chunk while that is free and whole. Freeing 11 with 10 free gives
    // a pair at 10; its buddy is 8, and if that is a free pair, the chunk of four at 8 is
    // restored.
    while (order < shadow_max_order(d)) {
        unsigned long size = 1ul << order;
        heap_index_t buddy{idx.i & size ? idx.i - size : idx.i + size};
        shadow_page_info *b = sp_at(buddy);
        if (b->type != SHT_none || b->order != order)
            break;
        list_del(&b->list);
        if (buddy.i < idx.i)
            idx = buddy;
        order++;
    }
    shadow_page_info *head = sp_at(idx);
    head->order = order;
    // Freed chunks join the tail and are taken from the head, so they rest longer, which makes a
    // flush at their next use less likely.
    list_add_tail(&head->list, &sd(d).freelists[order]);
}

// Returns null when the pool cannot spare a chunk. The page is zeroed after the unlock, when it is
// off the list and belongs to the caller.
page_info *shadow_alloc_p2m_page(domain *d)
{
    shadow_lock(d);
    if (list_empty(&sd(d).p2m_freelist) && !sh_alloc_p2m_pages(d)) {
        shadow_unlock(d);
        return nullptr;
    }
    page_info *pg = list_first_entry(&sd(d).p2m_freelist, page_info, list);
    list_del(&pg->list);
    shadow_unlock(d);
    memset(zalt_mfn_to_virt(page_to_mfn(pg)), 0, PAGE_SIZE);
    return pg;
}

void shadow_free_p2m_page(domain *d, page_info *pg)
{
    ASSERT(page_get_owner(pg) == d);
    if ((pg->count_info & PGC_count_mask) != 1)
        printk("sh error: %s(): Odd p2m page count c=%#x t=%08lx\n", __func__, pg->count_info,
               pg->u.inuse.type_info);
    pg->count_info = 0;
    pg->u.inuse.type_info = 0;
    page_set_owner(pg, nullptr);
    free_domheap_pages(page_to_heap_index(pg), 0);
    sd(d).p2m_pages--;
}

int sh_get_ref(vcpu *, mfn_t smfn, u64 entry_pa)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    // The count is kept below 1 << 26: at 0x3FFFFFF one more reference is refused, and the caller
    // has to handle the 0.
    if (sp->count + 1u >= (1u << 26))
        return 0;
    sp->count = sp->count + 1;
    // Only the first parent entry is kept; with a count of 1 it names the sole parent, which
    // sh_skip_sync relies on.
    if (entry_pa && !sh_type_is_pinnable(nullptr, sp->type) && sp->up == 0)
        sp->up = entry_pa;
    return 1;
}

void sh_put_ref(vcpu *v, mfn_t smfn, u64 entry_pa)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    ASSERT(sp->mbz == 0);
    if (entry_pa && !sh_type_is_pinnable(v, sp->type) && sp->up == entry_pa)
        sp->up = 0;
    if (sp->count == 0) {
        printk("sh error: %s(): shadow ref underflow, smfn=%lx oc=%08x t=%#x\n", __func__,
               mfn_x(smfn), static_cast<unsigned int>(sp->count), static_cast<unsigned int>(sp->type));
        BUG();
    }
    sp->count = sp->count - 1;
    if (sp->count == 0)
        sh_destroy_shadow(v, smfn);
}

int sh_pin(vcpu *v, mfn_t smfn)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    ASSERT(sh_type_is_pinnable(v, sp->type));
    // A pin holds one reference. Pinning again takes no second one but moves the shadow to the
    // front, away from the end where _shadow_prealloc starts.
    if (sp->pinned) {
        list_del(&sp->list);
    } else {
        if (!sh_get_ref(v, smfn, 0))
            return 0;
        sp->pinned = 1;
    }
    list_add(&sp->list, &sd(v->domain).pinned_shadows);
    return 1;
}

void sh_unpin(vcpu *v, mfn_t smfn)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    if (!sp->pinned)
        return;
    sp->pinned = 0;
    // Unlinking comes before the reference is dropped, since that may destroy the shadow and put
    // its record on a free list.
    list_del(&sp->list);
    sp->up = 0;
    sh_put_ref(v, smfn, 0);
}

void sh_destroy_shadow(vcpu *v, mfn_t smfn)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    unsigned int t = sp->type;
    // Types without a guest frame have no frame number in the backpointer, so it is not looked up
    // for them.
    if (!((SHF_no_guest_frame >> t) & 1))
        ASSERT(page_get_owner(mfn_to_page(sp->backpointer)) == v->domain);
    switch (t) {
    case SHT_l1_32:
    case SHT_fl1_32:
        sh_destroy_l1_shadow__guest_2(v, smfn);
        break;
    case SHT_l2_32:
        sh_destroy_l2_shadow__guest_2(v, smfn);
        break;
    case SHT_l1_pae:
    case SHT_fl1_pae:
        sh_destroy_l1_shadow__guest_3(v, smfn);
        break;
    case SHT_l2_pae:
    case SHT_l2h_pae:
        sh_destroy_l2_shadow__guest_3(v, smfn);
        break;
    default:
        printk("sh error: %s(): tried to destroy shadow of bad type %08lx\n", __func__,
               static_cast<unsigned long>(t));
        BUG();
    }
}

// Clears mappings from a top-level shadow but leaves the page itself, as a virtual CPU may still
// have it loaded.
void shadow_unhook_mappings(vcpu *v, mfn_t smfn, int user_only)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    switch (sp->type) {
    case SHT_l2_32:
        sh_unhook_32b_mappings__guest_2(v, smfn, user_only);
        break;
    case SHT_l2_pae:
    case SHT_l2h_pae:
        sh_unhook_pae_mappings__guest_3(v, smfn, user_only);
        break;
    default:
        printk("sh error: %s(): top-level shadow has bad type %08x\n", __func__,
               static_cast<unsigned int>(sp->type));
        BUG();
    }
}

// Unlike _shadow_prealloc, this does not stop once there is room: it walks the whole pinned list.
// Top-level tables still in use are then emptied in place, and one flush at the end covers it all.
void shadow_blow_tables(domain *d)
{
    vcpu *v = d->vcpu[0];
    ASSERT(v);
    list_head *pos, *prev;
    for (pos = sd(d).pinned_shadows.prev; pos != &sd(d).pinned_shadows; pos = prev) {
        prev = pos->prev;
        sh_unpin(v, _mfn(shadow_page_to_mfn(list_entry(pos, shadow_page_info, list))));
    }
    for_each_vcpu(d, v2)
        for (unsigned int i = 0; i < 4; i++)
            if (v2->arch.shadow_table[i])
                shadow_unhook_mappings(v, _mfn(v2->arch.shadow_table[i]), 0);
    shadow_flush_domain_tlbs(d);
}

void shadow_blow_tables_per_domain(domain *d)
{
    shadow_lock(d);
    if (shadow_mode_enabled(d))
        shadow_blow_tables(d);
    shadow_unlock(d);
}

}  // namespace vyr
