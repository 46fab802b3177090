// Removal of write access to a guest frame, of every shadow mapping of it,
// and of its shadows; and the process-dying hint.
#include "core/hvm/vmx_ops.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_remove.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// Typed references to the frame. While its type is PGT_writable_page, these are the writable
// mappings that the removal paths below work down to zero, so they re-read this after every step.
unsigned long type_count(mfn_t gmfn)
{
    return mfn_to_page(mfn_x(gmfn))->u.inuse.type_info & PGT_count_mask;
}

bool shadow_l1_type(unsigned int t)
{
    return t == SHT_l1_32 || t == SHT_fl1_32 || t == SHT_l1_pae || t == SHT_fl1_pae;
}

// Calls fn(entry, page mfn) for every entry of an l1 shadow until it
// returns true.
template <typename F>
bool for_each_sl1e(mfn_t sl1mfn, F fn)
{
    // An l1 shadow may span several pages: a 2-level guest table has 1024 entries of 4 bytes, its
    // shadow 1024 of 8 bytes, hence two pages. fn gets the page that holds the entry, since the
    // setters need that frame and not the shadow's first one.
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(sl1mfn));
    for (unsigned int k = 0; k < (1u << shadow_order(sp->type)); k++) {
        unsigned long pmfn = sh_chunk_page(mfn_x(sl1mfn), k);
        auto *e = static_cast<u64 *>(sh_map(pmfn));
        for (unsigned int i = 0; i < 512; i++)
            if (fn(e + i, pmfn))
                return true;
    }
    return false;
}

bool maps_writable(u64 e, mfn_t gmfn)
{
    // Magic entries must be ruled out before the frame is compared. The MMIO marker for gfn 0x900
    // with write and user rights ends in 0x9007, so it looks present and writable, yet its address
    // bits name no machine frame.
    return (e & (_PAGE_PRESENT | _PAGE_RW)) == (_PAGE_PRESENT | _PAGE_RW) && !sh_l1e_is_magic(e) &&
           l1e_get_pfn(e) == mfn_x(gmfn);
}

int rm_write_access_from_l1(vcpu *v, mfn_t sl1mfn, mfn_t gmfn)
{
    return for_each_sl1e(sl1mfn, [&](u64 *e, unsigned long pmfn) {
        if (!maps_writable(*e, gmfn))
            return false;
        (void)shadow_set_l1e(v, e, *e & ~static_cast<u64>(_PAGE_RW), _mfn(pmfn));
        // The hint names the shadow's first frame, not the page pmfn, because
        // sh_remove_write_access reads the type from it and rescans the whole shadow. current can
        // be null here.
        if (current)
            current->arch.paging.shadow.last_writeable_pte_smfn = mfn_x(sl1mfn);
        return type_count(gmfn) == 0;
    });
}

int rm_mappings_from_l1(vcpu *v, mfn_t sl1mfn, mfn_t gmfn)
{
    return for_each_sl1e(sl1mfn, [&](u64 *e, unsigned long pmfn) {
        if (!(*e & _PAGE_PRESENT) || sh_l1e_is_magic(*e) || l1e_get_pfn(*e) != mfn_x(gmfn))
            return false;
        (void)shadow_set_l1e(v, e, 0, _mfn(pmfn));
        // PGC_allocated accounts for one reference of its own, so while it is set the count stays
        // above zero and the search runs on through every l1 shadow.
        return (mfn_to_page(mfn_x(gmfn))->count_info & PGC_count_mask) == 0;
    });
}

// Empties every entry of an l2 shadow that points at the l1 shadow sl1mfn;
// 1 once that shadow is gone.
template <unsigned int GL>
int remove_l1_shadow(vcpu *v, mfn_t sl2mfn, mfn_t sl1mfn)
{
    // A 4 MB entry of a 2-level guest is shadowed by two 2 MB entries, the first of which points
    // at the l1 shadow's first page. Guest entry 1 becomes shadow entries 2 and 3, so looking at
    // the even ones is enough.
    unsigned int step = GL == 2 ? 2 : 1;
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(sl2mfn));
    for (unsigned int k = 0; k < (1u << shadow_order(sp->type)); k++) {
        unsigned long pmfn = sh_chunk_page(mfn_x(sl2mfn), k);
        auto *e = static_cast<u64 *>(sh_map(pmfn));
        for (unsigned int i = 0; i < 512; i += step) {
            if (!(e[i] & _PAGE_PRESENT) || l1e_get_pfn(e[i]) != mfn_x(sl1mfn))
                continue;
            // Read before the entry is emptied: dropping the last reference can free the shadow,
            // and its count would then mean nothing.
            bool last = mfn_to_shadow_page(mfn_x(sl1mfn))->count == 1;
            (void)shadow_set_l2e<GL>(v, e + i, 0, _mfn(pmfn));
            if (last)
                return 1;
        }
    }
    return 0;
}

// Indexed by shadow type, as are the two tables below; the bit numbers in L1_MASK and
// parent_mask() follow the same numbering.
const hash_callback_t write_access_callbacks[16] = {
    nullptr, rm_write_access_from_l1, rm_write_access_from_l1, nullptr,
    rm_write_access_from_l1, rm_write_access_from_l1,
};
const hash_callback_t mapping_callbacks[16] = {
    nullptr, rm_mappings_from_l1, rm_mappings_from_l1, nullptr,
    rm_mappings_from_l1, rm_mappings_from_l1,
};
const hash_callback_t parent_callbacks[16] = {
    nullptr, nullptr, nullptr, remove_l1_shadow<2>, nullptr, nullptr, remove_l1_shadow<3>,
    remove_l1_shadow<3>,
};
constexpr unsigned int L1_MASK = 0x336;

// Bit mask of the shadow types whose entries can point at a shadow of type t. SHT_l1_pae gives
// 0xc0, bits 6 and 7, the two slots filled with remove_l1_shadow<3>. Zero means there is no parent
// type to search.
unsigned int parent_mask(unsigned int t)
{
    switch (t) {
    case SHT_l1_32:
        return 0x8;
    case SHT_l1_pae:
        return 0xc0;
    case SHT_l1_64:
        return 0xc00;
    case SHT_l2_64:
    case SHT_l2h_64:
        return 0x1000;
    case SHT_l3_64:
        return 0x2000;
    default:
        return 0;
    }
}

struct guess {
    unsigned int levels;  // guest paging the guess is for
    int level;            // frame's level, or 0 for "gfn below 896 MB"
    unsigned long base;
    unsigned int shift;   // fault address shift; 0: gfn << 12
    perfcounter counter;
};
// Places where a guest is likely to map its own page tables. With a linear map at 0xC0000000, a
// 2-level fault at 0x400000 gives 0xC0000000 + (0x400000 >> 10) = 0xC0001000, the page showing the
// l1 table of 4-8 MB. PAE entries are twice as large, hence shift 9, and 18 for an l2 table.
const guess guesses[] = {
    {2, 1, 0xC0000000, 10, PERFC_shadow_writeable_h_1},
    {2, 0, 0xC0000000, 0, PERFC_shadow_writeable_h_4},
    {2, 1, 0xBFC00000, 10, PERFC_shadow_writeable_h_6},
    {3, 1, 0xC0000000, 9, PERFC_shadow_writeable_h_2},
    {3, 2, 0xC0600000, 18, PERFC_shadow_writeable_h_2},
    {3, 0, 0xC0000000, 0, PERFC_shadow_writeable_h_4},
    {3, 1, 0xBF800000, 9, PERFC_shadow_writeable_h_6},
    {3, 2, 0xBFDFC000, 18, PERFC_shadow_writeable_h_6},
};

}  // namespace

// Tries a single address in the shadow tables v is running on. Returns 1 if a writable mapping of
// gmfn was there and is now read-only; others may remain, so the caller checks the type count
// itself.
template <unsigned int GL>
int sh_guess_wrmap(vcpu *v, unsigned long vaddr, mfn_t gmfn)
{
    mfn_t sl2mfn;
    u64 *sl2p = sh_get_sl2e_for_va<GL>(v, vaddr, &sl2mfn);
    if (!sl2p || !(read_pte(sl2p) & _PAGE_PRESENT))
        return 0;
    // The entry for vaddr maps the page of the l1 shadow holding vaddr.
    unsigned long pmfn = l1e_get_pfn(read_pte(sl2p));
    // The l2 entry already picked the right page of the shadow, so 9 bits of index suffice. For
    // 0x600000 in a 2-level guest, l2 shadow entry 3 leads to the second page, and the index is
    // 0x600 & 511 = 0.
    u64 *sl1p = static_cast<u64 *>(sh_map(pmfn)) + ((vaddr >> 12) & 511);
    if (!maps_writable(*sl1p, gmfn))
        return 0;
    u32 r = shadow_set_l1e(v, sl1p, *sl1p & ~static_cast<u64>(_PAGE_RW), _mfn(pmfn));
    ASSERT(!(r & SHADOW_SET_ERROR));
    return 1;
}
// The header only declares the template, so users in other source files link against these two
// instances.
template int sh_guess_wrmap<2>(vcpu *, unsigned long, mfn_t);
template int sh_guess_wrmap<3>(vcpu *, unsigned long, mfn_t);

// Goes from cheap to costly: linear-map guesses, the l1 shadow that last held such a mapping, then
// every l1 shadow in the hash. Returns 0 if there was nothing to do, 1 after removal, and -1 if
// mappings remain and level is 0. The shadow lock must be held.
int sh_remove_write_access(vcpu *v, mfn_t gmfn, unsigned int level, unsigned long fault_addr)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    if (!shadow_mode_refcounts(d))
        return 0;
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    // A shadowed frame has already lost its writable mappings, unless it is out of sync and may be
    // written.
    if ((pg->count_info & PGC_page_table) && !(pg->shadow_flags & SHF_oos_may_write))
        return 0;
    if (type_count(gmfn) == 0)
        return 0;
    perfc_incr(shadow_writeable);
    if ((pg->u.inuse.type_info & PGT_type_mask) != PGT_writable_page) {
        printk("sh error: %s(): can't remove write access to mfn %lx, type_info is %08lx\n", __func__,
               mfn_x(gmfn), pg->u.inuse.type_info);
        domain_crash(d);
    }

    if (v == current && v->arch.paging.mode) {
        unsigned int levels = v->arch.paging.mode->guest_levels;
        unsigned long gfn = mfn_to_gfn(d, mfn_x(gmfn));
        for (const guess &g : guesses) {
            if (g.levels != levels)
                continue;
            unsigned long addr;
            if (g.level == 0) {
                // 0x38000 frames are 896 MB, so the highest address tried stays below 0xC0000000 +
                // 0x38000000 = 0xF8000000.
                if (gfn >= 0x38000)
                    continue;
                addr = g.base + (gfn << 12);
            } else {
                if (static_cast<unsigned int>(g.level) != level)
                    continue;
                addr = g.base + (fault_addr >> g.shift);
            }
            if (v->arch.paging.mode->shadow.guess_wrmap(v, addr, gmfn))
                ++perfcounters[smp_processor_id()][g.counter];
            // A frame can be mapped writable in several places, so a successful guess does not end
            // the search by itself.
            if (type_count(gmfn) == 0)
                return 1;
        }
    }

    unsigned long last = v->arch.paging.shadow.last_writeable_pte_smfn;
    if (last) {
        unsigned long before = type_count(gmfn);
        // The type is read afresh, since the remembered frame may hold another kind of shadow by
        // now; types without a callback are skipped.
        unsigned int t = mfn_to_shadow_page(last)->type;
        if (write_access_callbacks[t])
            write_access_callbacks[t](v, _mfn(last), gmfn);
        if (type_count(gmfn) != before)
            perfc_incr(shadow_writeable_h_5);
    }
    if (type_count(gmfn) == 0)
        return 1;

    if (level == 0)
        perfc_incr(shadow_writeable_bf_1);
    else
        perfc_incr(shadow_writeable_bf);
    hash_foreach(v, L1_MASK, write_access_callbacks, gmfn);
    if (type_count(gmfn) != 0) {
        // With level 0 the caller decides what to do about the leftovers. For a page table the
        // domain is crashed, because a writable mapping that cannot be found would let the guest
        // change the table unnoticed.
        if (level == 0)
            return -1;
        printk("sh error: %s(): can't remove write access to mfn %lx: guest has %lu special-use "
               "mappings of it\n",
               __func__, mfn_x(gmfn), type_count(gmfn));
        domain_crash(d);
    }
    return 1;
}

// Takes the exact place of the suspected mapping: smfn is the page holding the entry, off its
// index there. The place may be out of date, so page, type, index and entry are all checked before
// the write; 0 tells the caller to search another way.
int sh_remove_write_access_from_sl1p(vcpu *v, mfn_t gmfn, mfn_t smfn, unsigned long off)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    if (sp->mbz == 0 && shadow_l1_type(sp->type) && off < 512) {
        u64 *e = static_cast<u64 *>(sh_map(mfn_x(smfn))) + off;
        if (maps_writable(*e, gmfn) &&
            !(shadow_set_l1e(v, e, *e & ~static_cast<u64>(_PAGE_RW), smfn) & SHADOW_SET_ERROR)) {
            perfc_incr(shadow_writeable_h_7);
            return 1;
        }
    }
    perfc_incr(shadow_writeable_h_8);
    return 0;
}

int sh_remove_all_mappings(vcpu *v, mfn_t gmfn)
{
    domain *d = v->domain;
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    perfc_incr(shadow_mappings);
    if ((pg->count_info & PGC_count_mask) == 0)
        return 0;
    bool locked = shadow_locked_by_me(d);
    if (!locked)
        shadow_lock(d);
    perfc_incr(shadow_mappings_bf);
    hash_foreach(v, L1_MASK, mapping_callbacks, gmfn);
    u32 left = pg->count_info & PGC_count_mask;
    u32 own = (pg->count_info & PGC_allocated) ? 1 : 0;
    // References other than the allocation's are expected in an external domain, up to 3 in total,
    // if none is a writable one. Three with a type count of 0 pass silently; two with a type count
    // of 1 are logged. Either way the function returns 1.
    bool hvm_untyped = shadow_mode_external(d) && left <= 3 && type_count(gmfn) == 0;
    if (left != own && !hvm_untyped)
        printk("sh error: %s(): can't find all mappings of mfn %lx: c=%08x t=%08lx\n", __func__,
               mfn_x(gmfn), pg->count_info, pg->u.inuse.type_info);
    if (!locked)
        shadow_unlock(d);
    return 1;
}

// Removes the one parent entry recorded in the shadow's up field. Returns 1 if that was the last
// reference, and 0 if there was no recorded parent or other references remain.
int sh_remove_shadow_via_pointer(vcpu *v, mfn_t smfn)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    ASSERT(!sh_type_is_pinnable(v, sp->type));
    if (sp->up == 0)
        return 0;
    unsigned long pmfn = static_cast<unsigned long>(sp->up >> PAGE_SHIFT);
    // up is the physical address of the parent entry: 0x5018 means frame 5, byte offset 0x18,
    // entry 3.
    u64 *e = static_cast<u64 *>(sh_map(pmfn)) + ((sp->up & 0xfff) >> 3);
    ASSERT(l1e_get_pfn(*e) == mfn_x(smfn));
    bool only = sp->count == 1;
    switch (mfn_to_shadow_page(pmfn)->type) {
    case SHT_l2_32:
        (void)shadow_set_l2e<2>(v, e, 0, _mfn(pmfn));
        break;
    case SHT_l2_pae:
    case SHT_l2h_pae:
        (void)shadow_set_l2e<3>(v, e, 0, _mfn(pmfn));
        break;
    case SHT_l1_32:
    case SHT_l1_pae:
        (void)shadow_set_l1e(v, e, 0, _mfn(pmfn));
        break;
    default:
        BUG();
    }
    if (only)
        perfc_incr(shadow_up_pointer);
    else
        perfc_incr(shadow_unshadow_bf);
    return only;
}

// With fast, each shadow is only unpinned or cut from its recorded parent. Without it, the hash is
// also searched for remaining parents, and all then makes any survivor fatal to the domain. That
// is why fast and all exclude each other.
void sh_remove_shadows(vcpu *v, mfn_t gmfn, int fast, int all)
{
    domain *d = v->domain;
    ASSERT(!(fast && all));
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    if (!(pg->count_info & PGC_page_table))
        return;
    bool locked = shadow_locked_by_me(d);
    if (!locked)
        shadow_lock(d);
    perfc_incr(shadow_unshadow);
    // Within each format l2 comes before l1: an l2 shadow that goes away gives up its references
    // to l1 shadows, possibly of this same frame, before those are handled.
    static const unsigned int order[] = {SHT_l2_32, SHT_l1_32, SHT_l2h_pae, SHT_l2_pae, SHT_l1_pae};
    for (unsigned int t : order) {
        // Tested again on each pass, as removing one shadow can take others with it and end the
        // frame's life as a page table.
        if (!(pg->count_info & PGC_page_table) || !(pg->shadow_flags & (1u << t)))
            continue;
        mfn_t smfn = shadow_hash_lookup(v, mfn_x(gmfn), t);
        if (smfn == INVALID_MFN) {
            printk("sh error: %s(): : gmfn %#lx has flags 0x%x but no type-0x%x shadow\n", __func__,
                   mfn_x(gmfn), pg->shadow_flags, t);
            continue;
        }
        // Unpinning drops just the pin's reference; a top-level shadow still loaded in a virtual
        // CPU outlives it.
        if (sh_type_is_pinnable(v, t))
            sh_unpin(v, smfn);
        else
            sh_remove_shadow_via_pointer(v, smfn);
        if (!fast && (pg->count_info & PGC_page_table) && (pg->shadow_flags & (1u << t)))
            hash_foreach(v, parent_mask(t), parent_callbacks, smfn);
    }
    if (!fast && all && (pg->count_info & PGC_page_table) && (pg->shadow_flags & SHF_page_type_mask)) {
        printk("sh error: %s(): can't find all shadows of mfn %05lx (shadow_flags=%08x)\n", __func__,
               mfn_x(gmfn), pg->shadow_flags);
        domain_crash(d);
    }
    // Processors may still hold translations from the entries just removed, so they are flushed
    // before the lock is released.
    shadow_flush_domain_tlbs(d);
    if (!locked)
        shadow_unlock(d);
}

void shadow_remove_all_shadows(vcpu *v, unsigned long mfn)
{
    sh_remove_shadows(v, _mfn(mfn), 0, 1);
}

// Searches for parents too, but tolerates shadows that are left over, unlike
// shadow_remove_all_shadows.
void sh_remove_all_shadows_and_parents(vcpu *v, mfn_t gmfn)
{
    sh_remove_shadows(v, gmfn, 0, 0);
}

// For each top-level shadow v has loaded, marks the guest table behind it as dying and unhooks the
// user entries, leaving supervisor mappings in place so the guest kernel can go on running on
// these tables.
void sh_process_dying(vcpu *v)
{
    domain *d = v->domain;
    shadow_lock(d);
    for (unsigned int i = 0; i < 4; i++) {
        unsigned long smfn = v->arch.shadow_table[i];
        if (!smfn)
            continue;
        mfn_to_page(mfn_to_shadow_page(smfn)->backpointer)->shadow_flags |= SHF_pagetable_dying;
        shadow_unhook_mappings(v, _mfn(smfn), 1);
        shadow_flush_domain_tlbs(d);
    }
    d->arch.paging.shadow.process_dying_op = 1;
    v->arch.paging.shadow.process_dying = true;
    shadow_unlock(d);
}

}  // namespace vyr
