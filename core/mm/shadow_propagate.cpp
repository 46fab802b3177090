// Propagation of guest entries into shadow entries, the shadow chain of a
// faulting address, prefetching, and the re-validation of shadows after a
// guest page-table entry was written.
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/mm/shadow_vram.h"
#include "core/perfc.h"
#include "core/time.h"

namespace vyr {

namespace {

// Flags travel as 32 bits, with NX outside the low 12, so it is moved to bit 63 separately. Frame
// 0x1234 with present and NX gives 0x8000000001234001.
u64 make_sl1e(unsigned long mfn, u32 flags)
{
    return l1e_from_pfn(mfn, flags & 0xfff) | (flags & _PAGE_NX_BIT ? 1ull << 63 : 0);
}

// Builds the shadow entry for one guest entry. At level 1 the target is the guest's data frame; at
// level 2 it is the l1 shadow. The guest's flags are masked first and rights are then taken away
// step by step, so a right that is missing makes the access fault and lets the fault path do its
// work.
template <unsigned int GL, int LEVEL>
u64 propagate(vcpu *v, typename guest_pt<GL>::gpte_t ge, mfn_t target, fetch_type_t ft, p2m_type_t p2mt)
{
    using pt = guest_pt<GL>;
    domain *d = v->domain;
    u32 gflags = pt::flags_of(ge);
    if (!p2m_is_valid(p2mt))
        return 0;
    // At level 1 a non-present guest entry gets its own marker, which tells it apart from a slot
    // that has not been filled yet and holds 0.
    if (!(gflags & _PAGE_PRESENT))
        return LEVEL == 1 ? SH_L1E_GNP : 0;
    // No machine frame backs such a page, so the entry encodes the guest frame and flags instead,
    // and the domain is marked as having entries of this kind.
    if (LEVEL == 1 && p2mt == p2m_mmio_dm) {
        d->arch.paging.shadow.has_fast_mmio_entries = true;
        return sh_l1e_mmio(pt::gfn_of(ge), gflags);
    }
    bool valid = mfn_valid(mfn_x(target));
    // At level 2 an invalid target means there is no l1 shadow to point at. Only a speculative
    // fill may get here; a demand fetch must supply a valid target.
    if (!valid && (LEVEL == 2 || (shadow_mode_refcounts(d) && p2mt != p2m_mmio_direct))) {
        ASSERT(ft == ft_prefetch);
        return 0;
    }
    u32 pass = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
    if (guest_supports_nx<GL>(v))
        pass |= _PAGE_NX_BIT;
    // The guest's caching bits pass only for frames outside valid memory. Level 2 never gets here
    // with such a target, which matters because the PAT bit of an l1 entry is the same bit as PSE
    // in an l2 entry.
    if (!shadow_mode_refcounts(d) && !valid)
        pass |= _PAGE_PAT | _PAGE_PCD | _PAGE_PWT;
    u32 sflags = gflags & pass;
    if (LEVEL == 2)
        sflags |= _PAGE_ACCESSED | _PAGE_DIRTY;
    // The processor sets accessed and dirty bits in the shadow, not in the guest's table. Keeping
    // the entry non-present until the guest's accessed bit is set makes the first access fault, so
    // that the bit can be set there. Guest flags 0x07 at level 1 become 0x06.
    if (!(gflags & _PAGE_ACCESSED))
        sflags &= ~_PAGE_PRESENT;
    // Only entries that map data have a meaningful dirty bit: l1 entries and large l2 entries.
    // Without it the shadow is read-only, so the first write faults: 0x27 at level 1 becomes 0x25.
    bool large = LEVEL == 2 && (gflags & _PAGE_PSE) && guest_supports_superpages<GL>(v);
    if ((LEVEL == 1 || large) && !(gflags & _PAGE_DIRTY))
        sflags &= ~_PAGE_RW;
    // A write fetch records the frame as dirty now and may keep RW. Any other fetch maps it
    // read-only, so that a later write faults and is recorded then.
    if (LEVEL == 1 && valid && shadow_mode_log_dirty(d)) {
        if (ft & FETCH_TYPE_WRITE)
            paging_mark_dirty(d, mfn_x(target));
        else
            sflags &= ~_PAGE_RW;
    }
    if (LEVEL == 1)
        sflags = shadow_vram_propagate_flags(d, pt::gfn_of(ge), ft, sflags);
    // This check and the next come after the video memory step, so a read-only page or a guest
    // page table stays read-only whatever flags that step returned.
    if (p2mt == p2m_ram_ro)
        sflags &= ~_PAGE_RW;
    // Guest page tables are mapped read-only so that writes to them fault and their shadows can
    // follow. The exception needs both a frame allowed to go out of sync and an actual write; a
    // prefetch never opens one for writing.
    if (LEVEL == 1 && valid && mfn_is_page_table(target) &&
        !((mfn_to_page(mfn_x(target))->shadow_flags & SHF_oos_may_write) && ft == ft_demand_write))
        sflags &= ~_PAGE_RW;
    return make_sl1e(mfn_x(target), sflags);
}

}  // namespace

template <unsigned int GL>
u64 l1e_propagate_from_guest(vcpu *v, typename guest_pt<GL>::gpte_t gl1e, mfn_t gmfn, fetch_type_t ft,
                             p2m_type_t p2mt)
{
    return propagate<GL, 1>(v, gl1e, gmfn, ft, p2mt);
}
// The template body is in this source file, so other files can link only against the guest levels
// instantiated here.
template u64 l1e_propagate_from_guest<2>(vcpu *, u32, mfn_t, fetch_type_t, p2m_type_t);
template u64 l1e_propagate_from_guest<3>(vcpu *, u64, mfn_t, fetch_type_t, p2m_type_t);

template <unsigned int GL>
u64 l2e_propagate_from_guest(vcpu *v, typename guest_pt<GL>::gpte_t gl2e, mfn_t sl1mfn, fetch_type_t ft)
{
    // The target is a shadow page, not a guest frame, so a plain RAM type is passed to get past
    // the p2m checks.
    return propagate<GL, 2>(v, gl2e, sl1mfn, ft, p2m_ram_rw);
}

// A large guest page has no l1 table whose frame could serve as the key, so this shadow is hashed
// under the first gfn it maps and no guest frame is promoted. The caller must have missed in the
// hash first, or the key would be there twice.
template <unsigned int GL>
mfn_t make_fl1_shadow(vcpu *v, unsigned long gfn)
{
    mfn_t smfn = shadow_alloc(v->domain, guest_pt<GL>::SHT_FL1, gfn);
    shadow_hash_insert(v, gfn, guest_pt<GL>::SHT_FL1, smfn);
    return smfn;
}

// Looks up without creating anything: it returns null when the l2 entry is missing or not present,
// and *sl1mfn is written only on success.
template <unsigned int GL>
u64 *shadow_get_l1e(vcpu *v, unsigned long va, mfn_t *sl1mfn)
{
    u64 *sl2p = sh_get_sl2e_for_va<GL>(v, va, nullptr);
    if (!sl2p)
        return nullptr;
    u64 sl2e = read_pte(sl2p);
    if (!(sl2e & _PAGE_PRESENT))
        return nullptr;
    *sl1mfn = _mfn(l1e_get_pfn(sl2e));
    // A shadow l1 page holds 512 entries. For va 0x345678 the page number is 0x345 = 837, giving
    // entry 325; in a 2-level guest the l2 entry has already selected the second page of the pair.
    return static_cast<u64 *>(sh_map(l1e_get_pfn(sl2e))) + ((va >> 12) & 511);
}
template u64 *shadow_get_l1e<2>(vcpu *, unsigned long, mfn_t *);
template u64 *shadow_get_l1e<3>(vcpu *, unsigned long, mfn_t *);

template <unsigned int GL>
u64 *shadow_get_and_create_l1e(vcpu *v, walk_t<GL> *gw, mfn_t *sl1mfn, fetch_type_t ft)
{
    using pt = guest_pt<GL>;
    domain *d = v->domain;
    unsigned long va = gw->va;
    mfn_t sl2mfn;
    u64 *sl2p = sh_get_sl2e_for_va<GL>(v, va, &sl2mfn);
    zalt_printk("shadow_get_and_create_l1e va %lx (sl2e = %p)\n", va, static_cast<void *>(sl2p));
    if (!sl2p)
        return nullptr;
    bool large = guest_supports_superpages<GL>(v) && (pt::flags_of(gw->l2e) & _PAGE_PSE);
    u64 sl2e = read_pte(sl2p);
    // The second condition covers a large page first read while the guest's dirty bit was clear:
    // its l2 entry was made without RW, so a write has to build it again from the walk's l2e.
    if (!(sl2e & _PAGE_PRESENT) || (ft == ft_demand_write && !(sl2e & _PAGE_RW) && large)) {
        if (!(pt::flags_of(gw->l2e) & _PAGE_PRESENT))
            return nullptr;
        mfn_t head;
        if (large) {
            unsigned long gfn = pt::gfn_of(gw->l2e);
            // An l1 shadow already in the hash is reused, so several l2 entries can share one.
            head = shadow_hash_lookup(v, gfn, pt::SHT_FL1);
            if (head == INVALID_MFN)
                head = make_fl1_shadow<GL>(v, gfn);
        } else {
            if (!mfn_valid(mfn_x(gw->l1mfn)))
                return nullptr;
            head = get_shadow_status(v, gw->l1mfn, pt::SHT_L1);
            if (head == INVALID_MFN)
                head = sh_make_shadow(v, gw->l1mfn, pt::SHT_L1);
        }
        zalt_printk("-> mfn %lx\n", mfn_x(head));
        u64 nsl2e = l2e_propagate_from_guest<GL>(v, gw->l2e, head, ft);
        u32 r = shadow_set_l2e<GL>(v, sl2p, nsl2e, sl2mfn);
        // The change fills an empty entry or adds write access to an existing one. Neither takes a
        // right away, so no stale translation should need flushing.
        ASSERT(!(r & SHADOW_SET_FLUSH));
        if (r & SHADOW_SET_ERROR)
            return nullptr;
        // Read back rather than taken from nsl2e. That value names the first page of the l1
        // shadow, while va may fall in the second, and the entry is still non-present if the
        // guest's accessed bit is clear.
        sl2e = read_pte(sl2p);
        if (!(sl2e & _PAGE_PRESENT))
            return nullptr;
    }
    // The entry for va (of a pair, in the 2-level build) maps the page of
    // the l1 shadow that holds va's entry.
    *sl1mfn = _mfn(l1e_get_pfn(sl2e));
    u64 *sl1p = static_cast<u64 *>(sh_map(mfn_x(*sl1mfn))) + ((va >> 12) & 511);
    zalt_printk("--> mfn %lx ret %lx\n", mfn_x(*sl1mfn), reinterpret_cast<unsigned long>(sl1p));
    (void)d;
    return sl1p;
}
template u64 *shadow_get_and_create_l1e<2>(vcpu *, walk_t<2> *, mfn_t *, fetch_type_t);
template u64 *shadow_get_and_create_l1e<3>(vcpu *, walk_t<3> *, mfn_t *, fetch_type_t);

template <unsigned int GL>
void sh_prefetch(vcpu *v, walk_t<GL> *gw, u64 *ptr_sl1e, mfn_t sl1mfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    domain *d = v->domain;
    // Keeps the fill inside the shadow page. At offset 0xfe0 there are (4096 - 4064) / 8 = 4
    // entries left, so i runs from 1 to 3; from offset 0 the cap of 32 allows 31. The guest table
    // is not overrun either, as one shadow page covers at most one guest l1 table.
    unsigned int dist = (PAGE_SIZE - (reinterpret_cast<uintptr_t>(ptr_sl1e) & 0xfff)) / sizeof(u64);
    if (dist > 32)
        dist = 32;
    gpte_t *gl1p = nullptr, *snp = nullptr;
    // Without a guest l1 table, as for a large page, the loop below counts guest frames upward
    // from the walk's l1e instead of reading entries.
    if (gw->l1mfn != INVALID_MFN) {
        unsigned int idx = pt::l1_index(gw->va);
        gl1p = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gw->l1mfn))) + idx;
        if (mfn_is_out_of_sync(gw->l1mfn))
            snp = static_cast<gpte_t *>(sh_map(mfn_x(oos_snapshot_lookup(v, gw->l1mfn)))) + idx;
    }
    for (unsigned int i = 1; i < dist; i++) {
        // A slot in use ends the run, so existing shadow entries are never overwritten by a guess.
        if (read_pte(ptr_sl1e + i) != 0)
            break;
        gpte_t ge;
        unsigned long gfn;
        if (gl1p) {
            ge = read_pte(gl1p + i);
            u32 f = pt::flags_of(ge);
            // A first access or write through such an entry must fault so that the guest's
            // accessed or dirty bit gets set. Prefetching does not set these bits, so it stops
            // here.
            if ((f & _PAGE_PRESENT) &&
                (!(f & _PAGE_ACCESSED) || ((f & _PAGE_RW) && !(f & _PAGE_DIRTY))))
                break;
            gfn = pt::gfn_of(ge);
        } else {
            gfn = pt::gfn_of(gw->l1e) + i;
            ge = static_cast<gpte_t>((static_cast<u64>(gfn) << PAGE_SHIFT) | (gw->l1e & 0xfff));
        }
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(d, gfn, &t);
        u64 sl1e = l1e_propagate_from_guest<GL>(v, ge, m, ft_prefetch, t);
        (void)shadow_set_l1e(v, ptr_sl1e + i, sl1e, sl1mfn);
        // The snapshot holds the guest values the shadow was built from, so the two have to change
        // together.
        if (snp)
            snp[i] = ge;
    }
}
template void sh_prefetch<2>(vcpu *, walk_t<2> *, u64 *, mfn_t);
template void sh_prefetch<3>(vcpu *, walk_t<3> *, u64 *, mfn_t);

namespace {

template <unsigned int GL>
u32 validate_gl1e(vcpu *v, const void *new_ge, u64 *se, mfn_t sl1mfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    perfc_incr(shadow_validate_gl1e_calls);
    gpte_t ge = *static_cast<const gpte_t *>(new_ge);
    p2m_type_t t;
    mfn_t m = gfn_to_mfn(v->domain, pt::gfn_of(ge), &t);
    // No access by the guest is behind this update, so it counts as a prefetch: a frame under
    // dirty logging is mapped read-only instead of being marked dirty.
    u32 r = shadow_set_l1e(v, se, l1e_propagate_from_guest<GL>(v, ge, m, ft_prefetch, t), sl1mfn);
    // The backpointer is recorded on each page of a chunk, so this also works when sl1mfn is the
    // second page of a pair.
    mfn_t gl1mfn = _mfn(mfn_to_shadow_page(mfn_x(sl1mfn))->backpointer);
    if (mfn_is_out_of_sync(gl1mfn)) {
        // The index comes from the offset in the guest's page, since the snapshot has the guest's
        // layout: offset 0xabc with 4-byte entries is index 687.
        unsigned int idx = (reinterpret_cast<uintptr_t>(new_ge) & 0xfff) / sizeof(gpte_t);
        static_cast<gpte_t *>(sh_map(mfn_x(oos_snapshot_lookup(v, gl1mfn))))[idx] = ge;
    }
    return r;
}

// Only looks for an existing l1 shadow and never makes one. When there is none, the l2 entry
// becomes 0 and is filled by shadow_get_and_create_l1e on the next fault.
template <unsigned int GL>
u32 validate_gl2e(vcpu *v, const void *new_ge, u64 *se, mfn_t sl2mfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    perfc_incr(shadow_validate_gl2e_calls);
    gpte_t ge = *static_cast<const gpte_t *>(new_ge);
    u32 r = 0;
    mfn_t sl1mfn = INVALID_MFN;
    if (pt::flags_of(ge) & _PAGE_PRESENT) {
        unsigned long gfn = pt::gfn_of(ge);
        if (guest_supports_superpages<GL>(v) && (pt::flags_of(ge) & _PAGE_PSE)) {
            sl1mfn = shadow_hash_lookup(v, gfn, pt::SHT_FL1);
        } else {
            p2m_type_t t;
            mfn_t gl1mfn = gfn_to_mfn(v->domain, gfn, &t);
            if (p2m_is_ram(t))
                sl1mfn = get_shadow_status(v, gl1mfn, pt::SHT_L1);
            else
                r |= SHADOW_SET_ERROR;
        }
    }
    // Runs in every case, even after an error or for a non-present guest entry, so the old shadow
    // entry never outlives the guest entry it came from.
    return r | shadow_set_l2e<GL>(v, se, l2e_propagate_from_guest<GL>(v, ge, sl1mfn, ft_prefetch), sl2mfn);
}

using validate_fn = u32 (*)(vcpu *, const void *, u64 *, mfn_t);

// Shadow entry for guest entry index i of a table: (page of the chunk,
// entry within it).
struct shadow_slot {
    unsigned int page, entry;
};
// A guest table of 1024 entries is spread over two shadow pages of 512: entry 700 is in page 1 at
// 188.
shadow_slot index_l1_32(unsigned int i)
{
    return {i >> 9, i & 511};
}
// Each guest entry maps 4 MB and a shadow entry 2 MB, so one becomes two and the table fills four
// pages. Entry 769 is in page 3 at 2, the first of its pair.
shadow_slot index_l2_32(unsigned int i)
{
    return {i >> 8, 2 * (i & 255)};
}
shadow_slot index_pae(unsigned int i)
{
    return {0, i};
}

// Revalidates each entry touched by a write. new_gp must point into a mapping of the guest table
// itself, because the entry index is taken from its offset in the page.
u32 sh_map_and_validate(vcpu *v, mfn_t gmfn, const void *new_gp, u32 size, u32 sh_type,
                        shadow_slot (*index)(unsigned int), validate_fn validate, unsigned int ge_size)
{
    // Widens the range to whole entries, as a write may be partial or misaligned. Four bytes at
    // offset 6 with 4-byte entries give 4 to 12, so entries 1 and 2 are both redone.
    uintptr_t start = reinterpret_cast<uintptr_t>(new_gp) & ~static_cast<uintptr_t>(ge_size - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(new_gp) + size + ge_size - 1) &
                    ~static_cast<uintptr_t>(ge_size - 1);
    ASSERT((start & ~0xfffu) == ((end - 1) & ~0xfffu));
    mfn_t smfn = get_shadow_status(v, gmfn, sh_type);
    // The caller saw this type's bit in shadow_flags, and a set bit without a shadow in the hash
    // would mean the two disagree.
    ASSERT(smfn != INVALID_MFN);
    u32 r = 0;
    for (uintptr_t p = start; p < end; p += ge_size) {
        shadow_slot s = index((p & 0xfff) / ge_size);
        unsigned long pmfn = sh_chunk_page(mfn_x(smfn), s.page);
        r |= validate(v, reinterpret_cast<const void *>(p), static_cast<u64 *>(sh_map(pmfn)) + s.entry,
                      _mfn(pmfn));
    }
    return r;
}

}  // namespace

u32 sh_validate_guest_entry(vcpu *v, mfn_t gmfn, const void *entry, u32 size)
{
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    if (!(pg->count_info & PGC_page_table))
        return 0;
    // One frame can be shadowed as several types at once, for example as both an l1 and an l2
    // table, so each set bit is handled and the results are combined.
    u32 flags = pg->shadow_flags, r = 0;
    ASSERT(!(flags & ((1u << SHT_l1_64) | (1u << SHT_fl1_64) | (1u << SHT_l2_64) | (1u << SHT_l2h_64) |
                      (1u << SHT_l3_64) | (1u << SHT_l4_64))));
    if (flags & (1u << SHT_l1_32))
        r |= sh_map_and_validate(v, gmfn, entry, size, SHT_l1_32, index_l1_32, validate_gl1e<2>, 4);
    if (flags & (1u << SHT_l2_32))
        r |= sh_map_and_validate(v, gmfn, entry, size, SHT_l2_32, index_l2_32, validate_gl2e<2>, 4);
    if (flags & (1u << SHT_l1_pae))
        r |= sh_map_and_validate(v, gmfn, entry, size, SHT_l1_pae, index_pae, validate_gl1e<3>, 8);
    if (flags & (1u << SHT_l2_pae))
        r |= sh_map_and_validate(v, gmfn, entry, size, SHT_l2_pae, index_pae, validate_gl2e<3>, 8);
    if (flags & (1u << SHT_l2h_pae))
        r |= sh_map_and_validate(v, gmfn, entry, size, SHT_l2h_pae, index_pae, validate_gl2e<3>, 8);
    return r;
}

// The guest's memory must already hold the new value, since the validators read it through entry.
// The caller holds the shadow lock throughout.
void sh_validate_guest_pt_write(vcpu *v, mfn_t gmfn, const void *entry, u32 size)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    u32 r = sh_validate_guest_entry(v, gmfn, entry, size);
    if (r & SHADOW_SET_FLUSH)
        shadow_flush_domain_tlbs(d);
    // If an entry could not be shadowed, all shadows of this table are removed, so that none stays
    // behind out of step with the guest. They are built again when next needed.
    if (r & SHADOW_SET_ERROR)
        sh_remove_shadows(v, gmfn, 0, 0);
}

}  // namespace vyr
