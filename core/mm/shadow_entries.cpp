// Shadow entries and shadow pages: the status of a guest frame's shadows,
// promotion and demotion of guest page tables, the writing of shadow
// entries with their references, and the destruction of l1 and l2 shadows.
#include "core/arch/cpufeature.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_vram.h"
#include "core/perfc.h"

namespace vyr {

// Ties shadow pages to the guest frames they stand for and keeps the references on both sides in
// step. Building a shadow marks the guest frame as a page table and then enters the shadow in the
// hash; destruction undoes both, drops what the entries still hold and frees the chunk. The entry
// writers take the reference for a new value before storing it and drop the old one last, so a
// target that both values share never runs out of references in between. Pages of a chunk are
// found by heap index, counting up from the first.
unsigned long sh_chunk_page(unsigned long smfn, unsigned int k)
{
    heap_index_t idx = page_to_heap_index(mfn_to_page(smfn));
    return heap_index_to_mfn(heap_index_t{idx.i + k});
}

mfn_t get_shadow_status(vcpu *v, mfn_t gmfn, u32 type)
{
    perfc_incr(shadow_get_shadow_status);
    return shadow_hash_lookup(v, mfn_x(gmfn), type);
}

// Holds a page reference on gmfn for as long as the hash names it, so the frame cannot be freed
// and reused while it is shadowed.
void set_shadow_status(vcpu *v, mfn_t gmfn, u32 type, mfn_t smfn)
{
    int ok = get_page(mfn_to_page(mfn_x(gmfn)), v->domain);
    ASSERT(ok);
    shadow_hash_insert(v, mfn_x(gmfn), type, smfn);
}

void delete_shadow_status(vcpu *v, mfn_t gmfn, u32 type, mfn_t smfn)
{
    shadow_hash_delete(v, mfn_x(gmfn), type, smfn);
    put_page(mfn_to_page(mfn_x(gmfn)));
}

// A frame can be shadowed under several types at once, with one bit of shadow_flags for each, so a
// type may be promoted again only after it was demoted.
void shadow_promote(vcpu *v, mfn_t gmfn, u32 type)
{
    ASSERT(mfn_valid(mfn_x(gmfn)));
    if (mfn_is_out_of_sync(gmfn))
        sh_resync(v, gmfn);
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    // A writable mapping would let the guest change the table without a fault. The check is waived
    // during shutdown.
    ASSERT(!((pg->u.inuse.type_info & PGT_type_mask) == PGT_writable_page &&
             (pg->u.inuse.type_info & PGT_count_mask) != 0) ||
           v->domain->is_shutting_down);
    // This is the frame's first type, so bits left in shadow_flags from earlier use must not count
    // as types.
    if (!(pg->count_info & PGC_page_table)) {
        pg->count_info |= PGC_page_table;
        pg->shadow_flags = 0;
    }
    ASSERT(!(pg->shadow_flags & (1u << type)));
    pg->shadow_flags |= 1u << type;
}

void shadow_demote(vcpu *v, mfn_t gmfn, u32 type)
{
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    ASSERT(pg->count_info & PGC_page_table);
    ASSERT(pg->shadow_flags & (1u << type));
    pg->shadow_flags &= ~(1u << type);
    // Once the last type is gone, the out-of-sync record has to go before PGC_page_table does,
    // because mfn_is_out_of_sync reports false as soon as that bit is clear.
    if (!(pg->shadow_flags & SHF_page_type_mask)) {
        if (pg->shadow_flags & SHF_out_of_sync_bit)
            oos_hash_remove(v, gmfn);
        pg->count_info &= ~PGC_page_table;
    }
}

mfn_t sh_make_shadow(vcpu *v, mfn_t gmfn, u32 type)
{
    mfn_t smfn = shadow_alloc(v->domain, type, mfn_x(gmfn));
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    if (!sh_type_is_pinnable(v, type))
        sp->up = 0;
    shadow_promote(v, gmfn, type);
    set_shadow_status(v, gmfn, type, smfn);
    return smfn;
}

// Returns 0 when the entry already holds the value and SHADOW_SET_CHANGED after a write.
// SHADOW_SET_ERROR is added when the page reference was refused and an empty entry was stored
// instead.
u32 shadow_set_l1e(vcpu *v, u64 *sl1e, u64 new_sl1e, mfn_t sl1mfn)
{
    domain *d = v->domain;
    // Magic entries have the present bit set but map no frame, so they are not counted here and
    // not released when they are overwritten.
    bool new_counted = (new_sl1e & _PAGE_PRESENT) && !sh_l1e_is_magic(new_sl1e);
    if (new_counted && (new_sl1e & _PAGE_RW) && mfn_valid(l1e_get_pfn(new_sl1e))) {
        page_info *pg = mfn_to_page(l1e_get_pfn(new_sl1e));
        // Notes where a writable mapping of a page table that may go out of sync lives. The last
        // argument is the entry's index: byte offset 0x18 in the page is index 3.
        if ((pg->count_info & PGC_page_table) && (pg->shadow_flags & SHF_oos_may_write))
            oos_fixup_add(v, _mfn(l1e_get_pfn(new_sl1e)), sl1mfn,
                          (reinterpret_cast<uintptr_t>(sl1e) & 0xfff) / sizeof(u64));
    }
    u64 old = read_pte(sl1e);
    if (old == new_sl1e)
        return 0;
    u32 flags = SHADOW_SET_CHANGED;
    if (new_counted && shadow_mode_refcounts(d)) {
        if (!get_page_from_l1e(new_sl1e, d)) {
            perfc_incr(shadow_get_page_fail);
            flags |= SHADOW_SET_ERROR;
            new_sl1e = 0;
        } else {
            shadow_vram_get_l1e(new_sl1e, sl1e, sl1mfn, d);
        }
    }
    safe_write_pte(sl1e, new_sl1e);
    if ((old & _PAGE_PRESENT) && !sh_l1e_is_magic(old) && shadow_mode_refcounts(d)) {
        shadow_vram_put_l1e(old, sl1e, sl1mfn, d);
        put_page_from_l1e(old, d);
    }
    return flags;
}

// (old | (old ^ new)) == new with NX inverted: the new entry only adds
// rights.
static bool perms_strictly_increased(u64 old, u64 nw)
{
    // NX takes a right away, so once inverted it acts like the others. With present as 1 and
    // writable as 2, going from 1 to 3 gives 1 | 2 = 3, which equals the new value; going from 3
    // to 1 gives 3 | 2 = 3, which does not.
    u64 mask = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | (cpu_has_nx ? (1ull << 63) : 0);
    u64 of = (old & mask) ^ (mask & (1ull << 63));
    u64 nf = (nw & mask) ^ (mask & (1ull << 63));
    return (of | (of ^ nf)) == nf;
}

template <unsigned int GL>
u32 shadow_set_l2e(vcpu *v, u64 *sl2e, u64 new_sl2e, mfn_t sl2mfn)
{
    // A guest entry spans 4 MB and a shadow entry 2 MB, so entries come in pairs of 16 bytes.
    // Rounding to the first of the pair (offset 0x18 becomes 0x10) also makes pa the same for both
    // halves.
    if constexpr (GL == 2)
        sl2e = reinterpret_cast<u64 *>(reinterpret_cast<uintptr_t>(sl2e) & ~15u);
    u64 old = read_pte(sl2e);
    if (old == new_sl2e)
        return 0;
    u32 flags = 0;
    u64 pa = sh_entry_pa(mfn_x(sl2mfn), sl2e);
    if (new_sl2e & _PAGE_PRESENT) {
        unsigned long sl1mfn = l1e_get_pfn(new_sl2e);
        ASSERT(mfn_valid(sl1mfn) && is_heap_mfn(sl1mfn));
        // On failure the old entry and its reference stay as they were.
        if (!sh_get_ref(v, _mfn(sl1mfn), pa)) {
            domain_crash(v->domain);
            return SHADOW_SET_ERROR;
        }
        shadow_page_info *sp = mfn_to_shadow_page(sl1mfn);
        if (sp->type != guest_pt<GL>::SHT_FL1 && mfn_is_out_of_sync(_mfn(sp->backpointer)))
            sh_resync(v, _mfn(sp->backpointer));
    }
    if constexpr (GL == 2) {
        // The pair's second entry maps the l1 shadow's second page.
        u64 second = new_sl2e & _PAGE_PRESENT
                         ? l1e_from_pfn(sh_chunk_page(l1e_get_pfn(new_sl2e), 1), l1e_get_flags(new_sl2e))
                         : l1e_from_pfn(1, 0);
        safe_write_pte(sl2e, new_sl2e);
        safe_write_pte(sl2e + 1, second);
    } else {
        safe_write_pte(sl2e, new_sl2e);
    }
    flags |= SHADOW_SET_CHANGED;
    if (old & _PAGE_PRESENT) {
        // A TLB may still hold translations from the old entry. They do harm if the l1 shadow
        // differs or a right was withdrawn; if rights were only added, no flush is asked for.
        if (l1e_get_pfn(old) != l1e_get_pfn(new_sl2e) || !perms_strictly_increased(old, new_sl2e))
            flags |= SHADOW_SET_FLUSH;
        sh_put_ref(v, _mfn(l1e_get_pfn(old)), pa);
    }
    return flags;
}
template u32 shadow_set_l2e<2>(vcpu *, u64 *, u64, mfn_t);
template u32 shadow_set_l2e<3>(vcpu *, u64 *, u64, mfn_t);

namespace {

template <unsigned int GL>
void destroy_l1(vcpu *v, mfn_t smfn)
{
    domain *d = v->domain;
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    unsigned int t = sp->type;
    // This type holds no reference or promotion on a guest frame, so the hash entry is all there
    // is to undo.
    if (t == guest_pt<GL>::SHT_FL1) {
        shadow_hash_delete(v, sp->backpointer, t, smfn);
    } else {
        delete_shadow_status(v, _mfn(sp->backpointer), t, smfn);
        shadow_demote(v, _mfn(sp->backpointer), t);
    }
    // The tests match those in shadow_set_l1e, present and not magic, so each counted entry gives
    // its reference back once.
    if (shadow_mode_refcounts(d)) {
        for (unsigned int k = 0; k < (1u << shadow_order(t)); k++) {
            auto *e = static_cast<u64 *>(sh_map(sh_chunk_page(mfn_x(smfn), k)));
            for (unsigned int i = 0; i < 512; i++)
                if ((e[i] & _PAGE_PRESENT) && !sh_l1e_is_magic(e[i])) {
                    shadow_vram_put_l1e(e[i], e + i, _mfn(sh_chunk_page(mfn_x(smfn), k)), d);
                    put_page_from_l1e(e[i], d);
                }
        }
    }
    shadow_free(d, smfn);
}

template <unsigned int GL>
void destroy_l2(vcpu *v, mfn_t smfn)
{
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    unsigned int t = sp->type;
    delete_shadow_status(v, _mfn(sp->backpointer), t, smfn);
    shadow_demote(v, _mfn(sp->backpointer), t);
    // A pair of entries shares one reference, held under the first entry's address, so stepping by
    // one would drop it twice.
    unsigned int step = GL == 2 ? 2 : 1;
    for (unsigned int k = 0; k < (1u << shadow_order(t)); k++) {
        unsigned long pmfn = sh_chunk_page(mfn_x(smfn), k);
        auto *e = static_cast<u64 *>(sh_map(pmfn));
        for (unsigned int i = 0; i < 512; i += step)
            if (e[i] & _PAGE_PRESENT)
                sh_put_ref(v, _mfn(l1e_get_pfn(e[i])), sh_entry_pa(pmfn, e + i));
    }
    shadow_free(v->domain, smfn);
}

// Clearing through shadow_set_l2e also drops the references on the l1 shadows. Its flush result is
// discarded, so flushing the TLBs is left to the caller. With user_only set, entries without the
// user bit stay in place.
template <unsigned int GL>
void unhook_top(vcpu *v, mfn_t sl2mfn, int user_only)
{
    unsigned int step = GL == 2 ? 2 : 1;
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(sl2mfn));
    for (unsigned int k = 0; k < (1u << shadow_order(sp->type)); k++) {
        unsigned long pmfn = sh_chunk_page(mfn_x(sl2mfn), k);
        auto *e = static_cast<u64 *>(sh_map(pmfn));
        for (unsigned int i = 0; i < 512; i += step)
            if ((e[i] & _PAGE_PRESENT) && (!user_only || (e[i] & _PAGE_USER)))
                (void)shadow_set_l2e<GL>(v, e + i, 0, _mfn(pmfn));
    }
}

}  // namespace

void sh_destroy_l1_shadow__guest_2(vcpu *v, mfn_t smfn)
{
    destroy_l1<2>(v, smfn);
}
void sh_destroy_l1_shadow__guest_3(vcpu *v, mfn_t smfn)
{
    destroy_l1<3>(v, smfn);
}
void sh_destroy_l2_shadow__guest_2(vcpu *v, mfn_t smfn)
{
    destroy_l2<2>(v, smfn);
}
void sh_destroy_l2_shadow__guest_3(vcpu *v, mfn_t smfn)
{
    destroy_l2<3>(v, smfn);
}
void sh_unhook_32b_mappings__guest_2(vcpu *v, mfn_t sl2mfn, int user_only)
{
    unhook_top<2>(v, sl2mfn, user_only);
}
void sh_unhook_pae_mappings__guest_3(vcpu *v, mfn_t sl2mfn, int user_only)
{
    unhook_top<3>(v, sl2mfn, user_only);
}

}  // namespace vyr
