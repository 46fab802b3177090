// The guest-physical map: building, walking and writing its table.
#include "core/mm/p2m.h"

#include "core/lib.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

constexpr u32 SHARED_M2P_ENTRY = 0x55555555;

constexpr unsigned long TYPE_TOP = PGT_l3_page_table | PGT_validated | 1;
constexpr unsigned long TYPE_L2 = PGT_l2_page_table | PGT_validated | 1;
constexpr unsigned long TYPE_L1 = PGT_l1_page_table | PGT_validated | 1;

bool hap_domain(const domain *d)
{
    return is_hvm_domain(d) && d->arch.hvm_domain.hap_enabled;
}

// Each top entry covers 2^18 frames, or 1 GB, so this gives 4 GB of guest-physical space with HAP
// and 8 GB without.
unsigned int top_entries(const domain *d)
{
    return hap_domain(d) ? 4 : 8;
}

u64 *map_table(unsigned long mfn)
{
    return static_cast<u64 *>(zalt_mfn_to_virt(mfn));
}

bool m2p_names_a_gfn(u32 m2p)
{
    return m2p != SHARED_M2P_ENTRY && m2p != INVALID_M2P_ENTRY;
}

void p2m_lock(p2m_domain *p2m, const char *func)
{
    if (mm_locked_by_me(&p2m->lock)) {
        printk("Error: p2m lock held by %s\n", p2m->lock.locker_function);
        BUG();
    }
    mm_lock_take(&p2m->lock, func);
}

void p2m_unlock(p2m_domain *p2m)
{
    mm_lock_release(&p2m->lock);
}

page_info *new_table_page(domain *d, unsigned long type)
{
    p2m_domain *p2m = d->arch.p2m;
    page_info *pg = p2m->alloc_page(d);
    if (!pg)
        return nullptr;
    list_add_tail(&pg->list, &p2m->pages);
    pg->count_info = 1;
    pg->u.inuse.type_info = type;
    return pg;
}

// One step down the table towards gfn: makes the next table when missing
// and splits a 2 MB leaf into 512 small ones. 1 success, 0 failure.
int p2m_next_level(domain *d, unsigned long *table_mfn, u64 **table, unsigned long *rem,
                   unsigned long gfn, unsigned int shift, unsigned int max, unsigned long type)
{
    ASSERT(d->arch.p2m->alloc_page);
    // rem is the part of the gfn not yet used. For gfn 0x40403 the top step, shift 18, takes index
    // 1 and leaves 0x403; the next, shift 9, takes 2 and leaves 3 for the l1 table. An index past
    // the end means the gfn is beyond the map.
    unsigned long index = *rem >> shift;
    if (index >= max)
        return 0;
    *rem &= (1ul << shift) - 1;
    u64 *e = *table + index;

    if (!(l1e_get_flags(*e) & _PAGE_PRESENT)) {
        page_info *pg = new_table_page(d, type | PGT_validated | 1);
        if (!pg)
            return 0;
        bool l2_table = (type & PGT_type_mask) == PGT_l2_page_table;
        // Top entries get the present bit alone, since PAE reserves the RW and user bits there; an
        // l2 entry gets the full 0x67.
        paging_write_p2m_entry(d, gfn, e, _mfn(*table_mfn),
                               l1e_from_pfn(page_to_mfn(pg), l2_table ? 0x1 : 0x67),
                               l2_table ? 3 : 2);
    } else if ((type & PGT_type_mask) == PGT_l1_page_table && (l1e_get_flags(*e) & _PAGE_PSE)) {
        page_info *pg = new_table_page(d, TYPE_L1);
        if (!pg)
            return 0;
        // A base of 0x601 becomes 0x600 with bit 7 kept as PAT, while a base of 0x600 has bit 7
        // cleared, as there it only said PSE.
        u32 flags = l1e_get_flags(*e);
        unsigned long base = l1e_get_pfn(*e);
        // The large page's PAT bit is bit 12, which reads as an odd base;
        // in small entries bit 7 means PAT.
        if (base & 1)
            base -= 1;
        else
            flags &= ~_PAGE_PSE;
        u64 *l1 = map_table(page_to_mfn(pg));
        for (unsigned int i = 0; i < 512; i++)
            paging_write_p2m_entry(d, gfn, l1 + i, _mfn(page_to_mfn(pg)), l1e_from_pfn(base + i, flags), 1);
        // The l2 entry is switched only after all 512 small entries are in place, so the split
        // does not expose a half-filled table.
        paging_write_p2m_entry(d, gfn, e, _mfn(*table_mfn), l1e_from_pfn(page_to_mfn(pg), 0x67), 2);
    }
    *table_mfn = l1e_get_pfn(*e);
    *table = map_table(*table_mfn);
    return 1;
}

// Writes one entry, in the l1 table for order 0 and as a 2 MB leaf in the l2 table otherwise.
// Returns 1, or 0 when a table could not be made, gfn is out of range or a small-page table is in
// the way.
int p2m_set_entry(domain *d, unsigned long gfn, mfn_t mfn, unsigned int page_order, p2m_type_t t)
{
    unsigned long table_mfn = d->arch.phys_table;
    u64 *table = map_table(table_mfn);
    unsigned long rem = gfn;
    bool valid = mfn_valid(mfn_x(mfn));

    if (!p2m_next_level(d, &table_mfn, &table, &rem, gfn, 18, top_entries(d), PGT_l2_page_table))
        return 0;
    if (page_order == 0) {
        if (!p2m_next_level(d, &table_mfn, &table, &rem, gfn, 9, 512, PGT_l1_page_table))
            return 0;
        ASSERT(rem < 512);
        u64 *e = table + rem;
        // An invalid frame number clears the entry, except for direct MMIO, whose frames need not
        // pass mfn_valid.
        u64 ne = valid || t == p2m_mmio_direct ? l1e_from_pfn(mfn_x(mfn), p2m_type_to_flags(t)) : 0;
        paging_write_p2m_entry(d, gfn, e, _mfn(table_mfn), ne, 1);
    } else {
        u64 *e = table + (rem >> 9);
        // Replacing a pointer to an l1 table would lose the 512 entries below it, so this crashes
        // the domain; an existing large leaf may be overwritten.
        if ((l1e_get_flags(*e) & _PAGE_PRESENT) && !(l1e_get_flags(*e) & _PAGE_PSE)) {
            printk("pg error: %s(): configure P2M table 4KB L2 entry with large page\n", __func__);
            domain_crash(d);
            return 0;
        }
        u64 ne = valid ? l1e_from_pfn(mfn_x(mfn), p2m_type_to_flags(t) | _PAGE_PSE) : 0;
        paging_write_p2m_entry(d, gfn, e, _mfn(table_mfn), ne, 2);
    }
    p2m_domain *p2m = d->arch.p2m;
    // max_mapped_pfn only grows here, and unmapping does not lower it; p2m_lookup refuses gfns
    // above it without walking.
    unsigned long last = gfn + (1ul << page_order) - 1;
    if (valid && last > p2m->max_mapped_pfn)
        p2m->max_mapped_pfn = last;
    return 1;
}

// Walks the table without building anything. Every failure returns INVALID_MFN with the type
// p2m_mmio_dm, which is why *t is set first and changed only once the entry has proved valid.
mfn_t p2m_lookup(domain *d, unsigned long gfn, p2m_type_t *t)
{
    ASSERT(paging_mode_translate(d));
    *t = p2m_mmio_dm;
    if (gfn > d->arch.p2m->max_mapped_pfn || !d->arch.phys_table)
        return INVALID_MFN;
    u64 e = read_written_pte(map_table(d->arch.phys_table) + (gfn >> 18));
    if (!(l1e_get_flags(e) & _PAGE_PRESENT))
        return INVALID_MFN;
    e = read_written_pte(map_table(l1e_get_pfn(e)) + ((gfn >> 9) & 511));
    if (!(l1e_get_flags(e) & _PAGE_PRESENT))
        return INVALID_MFN;
    unsigned long mfn;
    if (l1e_get_flags(e) & _PAGE_PSE) {
        mfn = l1e_get_pfn(e) + (gfn & 511);
    } else {
        e = read_written_pte(map_table(l1e_get_pfn(e)) + (gfn & 511));
        if (!(l1e_get_flags(e) & _PAGE_PRESENT))
            return INVALID_MFN;
        mfn = l1e_get_pfn(e);
    }
    p2m_type_t found = p2m_flags_to_type(l1e_get_flags(e));
    ASSERT(!p2m_is_ram(found) || mfn_valid(mfn));
    if (!p2m_is_valid(found))
        return INVALID_MFN;
    *t = found;
    return _mfn(mfn);
}

mfn_t p2m_gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t)
{
    ASSERT(current_domain() == d || current_domain() == dom0);
    return p2m_lookup(d, gfn, t);
}

mfn_t p2m_gfn_to_mfn_current(unsigned long gfn, p2m_type_t *t)
{
    return p2m_lookup(current_domain(), gfn, t);
}

// Initial hook set by p2m_init; another has to be installed before p2m_change_entry_type_global is
// called.
void p2m_change_type_global(domain *, p2m_type_t, p2m_type_t)
{
    BUG();
}

// Lock held.
void p2m_remove_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int page_order)
{
    if (!paging_mode_translate(d))
        return;
    // mfn must be the frame mapped at gfn, because the M2P entries are cleared by mfn and the p2m
    // entries by gfn.
    set_p2m_entry(d, gfn, INVALID_MFN, page_order, p2m_invalid);
    for (unsigned long i = 0; i < (1ul << page_order); i++)
        set_gpfn_from_mfn(mfn + i, INVALID_M2P_ENTRY);
}

}  // namespace

mfn_t gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t)
{
    return _gfn_to_mfn(d, gfn, t);
}

int p2m_init(domain *d)
{
    p2m_domain *p2m = xmalloc<p2m_domain>();
    if (!p2m)
        return -12;
    memset(p2m, 0, sizeof(*p2m));
    mm_lock_init(&p2m->lock);
    INIT_LIST_HEAD(&p2m->pages);
    p2m->set_entry = p2m_set_entry;
    p2m->get_entry = p2m_gfn_to_mfn;
    p2m->get_entry_current = p2m_gfn_to_mfn_current;
    p2m->change_entry_type_global = p2m_change_type_global;
    d->arch.p2m = p2m;
    return 0;
}

// Builds the table and fills it from the M2P names of the domain's pages. Returns 0, -22 when
// there is a table already, or -12 on failure; after a late failure the pages allocated so far
// stay on the list for p2m_teardown.
int p2m_alloc_table(domain *d, page_info *(*alloc_page)(domain *),
                    void (*free_page)(domain *, page_info *))
{
    p2m_domain *p2m = d->arch.p2m;
    p2m_lock(p2m, __func__);
    if (d->arch.phys_table) {
        printk("pg error: %s(): p2m already allocated for this domain\n", __func__);
        p2m_unlock(p2m);
        return -22;
    }
    printk("p2m: %s(): allocating p2m table\n", __func__);
    p2m->alloc_page = alloc_page;
    p2m->free_page = free_page;
    page_info *top = new_table_page(d, TYPE_TOP);
    if (!top) {
        p2m_unlock(p2m);
        return -12;
    }
    d->arch.phys_table = page_to_mfn(top);

    printk("p2m: %s(): populating p2m table\n", __func__);
    unsigned long gfn = 0, mfn = mfn_x(INVALID_MFN);
    unsigned int count = 0;
    // Entry 0 is written as invalid first, which creates the l2 and l1 tables on its path even for
    // a domain with no pages.
    if (!set_p2m_entry(d, 0, INVALID_MFN, 0, p2m_invalid))
        goto error;
    list_head *pos;
    list_for_each(pos, &d->page_list) {
        page_info *pg = list_entry(pos, page_info, list);
        mfn = page_to_mfn(pg);
        count++;
        u32 m2p = get_gpfn_from_mfn(mfn);
        ASSERT(!is_heap_mfn(mfn));
        if (!m2p_names_a_gfn(m2p))
            continue;
        gfn = m2p;
        if (!set_p2m_entry(d, gfn, _mfn(mfn), 0, p2m_ram_rw))
            goto error;
    }
    printk("p2m: %s(): p2m table initialised (%u pages)\n", __func__, count);
    p2m_unlock(p2m);
    return 0;

error:
    printk("p2m: %s(): failed to initialize p2m table, gfn=%05lx, mfn=%05lx\n", __func__, gfn, mfn);
    p2m_unlock(p2m);
    return -12;
}

void p2m_teardown(domain *d)
{
    p2m_domain *p2m = d->arch.p2m;
    p2m_lock(p2m, __func__);
    // Clearing the root first makes p2m_lookup fail early instead of walking pages that are being
    // freed; the top page is on the list too.
    d->arch.phys_table = 0;
    while (!list_empty(&p2m->pages)) {
        page_info *pg = list_first_entry(&p2m->pages, page_info, list);
        list_del(&pg->list);
        p2m->free_page(d, pg);
    }
    p2m_unlock(p2m);
}

// Frees the structure itself, so it has to follow p2m_teardown, which needs the page list and
// free_page in it.
void p2m_final_teardown(domain *d)
{
    xfree(d->arch.p2m);
    d->arch.p2m = nullptr;
}

int set_p2m_entry(domain *d, unsigned long gfn, mfn_t mfn, unsigned int page_order, p2m_type_t t)
{
    unsigned long todo = 1ul << page_order;
    int rc = 1;
    while (todo) {
        // A 2 MB leaf is used when gfn, mfn and the count left are all multiples of 512. With
        // order 10, gfn 0x200 and mfn 0x400 take two leaves; gfn 0x201 with that mfn takes 1024
        // small entries.
        unsigned int order = ((mfn_x(mfn) | gfn | todo) & 511) == 0 ? 9 : 0;
        rc = d->arch.p2m->set_entry(d, gfn, mfn, order, t);
        gfn += 1ul << order;
        // INVALID_MFN is a marker and is not advanced, so it stays the same for the whole range.
        if (!(mfn == INVALID_MFN))
            mfn = _mfn(mfn_x(mfn) + (1ul << order));
        todo -= 1ul << order;
    }
    return rc;
}

int guest_physmap_add_entry(domain *d, unsigned long gfn, unsigned long mfn, unsigned int page_order,
                            p2m_type_t t)
{
    if (!paging_mode_translate(d))
        return 0;
    // Frame 0x100000 is at 4 GB, the end of what the four top entries of a HAP table cover.
    if (hap_domain(d) && gfn >= 0x100000) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk("<1>%s:%d: Dom%d failed to populate memory beyond 4GB: specify 'hap=0' domain "
                   "config option.\n",
                   __FILE__, __LINE__, d->domain_id);
        }
        return -22;
    }
    p2m_domain *p2m = d->arch.p2m;
    p2m_lock(p2m, __func__);
    unsigned long n = 1ul << page_order;
    // RAM now mapped in the target range is about to lose its place, so its M2P entries stop
    // naming it.
    for (unsigned long i = 0; i < n; i++) {
        p2m_type_t ot;
        mfn_t omfn = p2m_lookup(d, gfn + i, &ot);
        if (p2m_is_ram(ot))
            set_gpfn_from_mfn(mfn_x(omfn), INVALID_M2P_ENTRY);
    }
    // One frame is never mapped at two guest frames.
    for (unsigned long i = 0; i < n && mfn_valid(mfn); i++) {
        u32 ogfn = get_gpfn_from_mfn(mfn + i);
        if (!m2p_names_a_gfn(ogfn) || ogfn == gfn + i || ogfn >= M2P_HEAP_BASE)
            continue;
        p2m_type_t ot;
        mfn_t omfn = p2m_lookup(d, ogfn, &ot);
        // The M2P name may be out of date, so the old mapping is removed only when the p2m still
        // maps this very frame there.
        if (p2m_is_ram(ot) && mfn_x(omfn) == mfn + i)
            p2m_remove_page(d, ogfn, mfn + i, 0);
    }
    int rc = 0;
    // The M2P is updated only after the p2m accepted the range. An invalid mfn clears the range
    // instead, and that too returns 0.
    if (mfn_valid(mfn)) {
        if (!set_p2m_entry(d, gfn, _mfn(mfn), page_order, t))
            rc = -22;
        else
            for (unsigned long i = 0; i < n; i++)
                set_gpfn_from_mfn(mfn + i, static_cast<u32>(gfn + i));
    } else {
        guest_printk(GLOG_WARNING, d->domain_id, "Adding bad mfn to p2m map (%#lx -> %#lx)\n", gfn, mfn);
        if (!set_p2m_entry(d, gfn, INVALID_MFN, page_order, p2m_invalid))
            rc = -22;
    }
    p2m_unlock(p2m);
    return rc;
}

int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int page_order)
{
    return guest_physmap_add_entry(d, gfn, mfn, page_order, p2m_ram_rw);
}

void guest_physmap_remove_page(domain *d, unsigned long gfn, unsigned long mfn, unsigned int page_order)
{
    if (!paging_mode_translate(d))
        return;
    p2m_lock(d->arch.p2m, __func__);
    p2m_remove_page(d, gfn, mfn, page_order);
    p2m_unlock(d->arch.p2m);
}

// Works like a compare and exchange under the lock: the type changes only if it was ot, and the
// caller learns the outcome from the returned old type. The order is 0, so a 2 MB leaf is split
// and just this gfn changes.
p2m_type_t p2m_change_type(domain *d, unsigned long gfn, p2m_type_t ot, p2m_type_t nt)
{
    p2m_domain *p2m = d->arch.p2m;
    p2m_lock(p2m, __func__);
    p2m_type_t pt;
    mfn_t mfn = p2m_lookup(d, gfn, &pt);
    if (pt == ot)
        set_p2m_entry(d, gfn, mfn, 0, nt);
    p2m_unlock(p2m);
    return pt;
}

void p2m_change_entry_type_global(domain *d, p2m_type_t ot, p2m_type_t nt)
{
    p2m_domain *p2m = d->arch.p2m;
    p2m_lock(p2m, __func__);
    p2m->change_entry_type_global(d, ot, nt);
    p2m_unlock(p2m);
}

// Returns 1 for success and 0 for failure, unlike guest_physmap_add_entry, where 0 is success. RAM
// that was mapped at gfn loses its M2P name first.
int set_mmio_p2m_entry(domain *d, unsigned long gfn, mfn_t mfn)
{
    if (!paging_mode_translate(d))
        return 0;
    p2m_type_t ot;
    mfn_t omfn = p2m_lookup(d, gfn, &ot);
    if (p2m_is_ram(ot))
        set_gpfn_from_mfn(mfn_x(omfn), INVALID_M2P_ENTRY);
    int rc = set_p2m_entry(d, gfn, mfn, 0, p2m_mmio_direct);
    if (!rc)
        guest_printk(GLOG_ERR, d->domain_id, "set_mmio_p2m_entry: set_p2m_entry failed! mfn=%08lx\n",
                     mfn_x(p2m_lookup(d, gfn, &ot)));
    return rc;
}

int clear_mmio_p2m_entry(domain *d, unsigned long gfn)
{
    if (!paging_mode_translate(d))
        return 0;
    p2m_type_t t;
    mfn_t mfn = p2m_lookup(d, gfn, &t);
    if (!p2m_is_valid(t) || mfn == INVALID_MFN) {
        guest_printk(GLOG_ERR, d->domain_id, "clear_mmio_p2m_entry: gfn_to_mfn failed! gfn=%08lx\n", gfn);
        return 0;
    }
    return set_p2m_entry(d, gfn, INVALID_MFN, 0, p2m_invalid);
}

}  // namespace vyr
