// The guest page-table walker, once for 2-level and once for PAE guests:
// reads the guest's tables as the processor would, sets their accessed and
// dirty bits, and reports the rights an access lacks.
#include "core/arch/cpufeature.h"
#include "core/lib.h"
#include "core/mm/shadow_internal.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// Rights an access needs, by (pfec & 0x1e) >> 1: write, user, reserved,
// fetch.
constexpr u32 mandatory_table[16] = {
    _PAGE_PRESENT,
    _PAGE_PRESENT | _PAGE_RW,
    _PAGE_PRESENT | _PAGE_USER,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_USER,
    _PAGE_PRESENT,
    _PAGE_PRESENT | _PAGE_RW,
    _PAGE_PRESENT | _PAGE_USER,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_USER,
    _PAGE_PRESENT | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_USER | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_USER | _PAGE_NX_BIT,
    _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_NX_BIT,
};

// Turns an access's pfec into the entry bits it needs, after dropping rights this guest does not
// enforce. For example pfec 0x6, a user write, gives index 3: present, writable and user.
template <unsigned int GL>
u32 mandatory_flags(vcpu *v, u32 pfec)
{
    if (!guest_supports_nx<GL>(v))
        pfec &= ~PFEC_insn_fetch;
    // With CR0.WP clear, supervisor code may write through read-only entries, so RW is not
    // demanded; a user write still needs it.
    if (is_hvm_vcpu(v) && !(guest_cr(v, 0) & X86_CR0_WP) && !(pfec & PFEC_user_mode))
        pfec &= ~PFEC_write_access;
    return mandatory_table[(pfec & 0x1e) >> 1];
}

// 1 when the guest entry still held what the walk read and now has the
// bits; the walk keeps the new value either way.
template <typename T>
int set_ad_bits(T *guest_p, T *walk_p, bool set_dirty)
{
    T old = *walk_p;
    T nw = old | _PAGE_ACCESSED | (set_dirty ? _PAGE_DIRTY : 0);
    if (nw == old)
        return 0;
    *walk_p = nw;
    // The exchange compares against the entry the walk read, so an entry the guest has changed
    // since is not overwritten with stale contents.
    return pte_cmpxchg(guest_p, &old, nw);
}

// Returns 0, or the entry bits that the access lacked. top_map is the l2 table for GL 2 and the
// array of l3 entries for GL 3. On a nonzero return gw is filled only as far as the walk got, and
// the guest's tables are unchanged.
template <unsigned int GL>
u32 guest_walk_tables(vcpu *v, unsigned long va, walk_t<GL> *gw, u32 pfec, void *top_map)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    domain *d = v->domain;
    perfc_incr(guest_walk);
    // Zeroed entries read as not present, and an l1mfn left at INVALID_MFN later tells
    // shadow_check_gwalk and gw_remove_write_accesses that no l1 table was used.
    memset(gw, 0, sizeof(*gw));
    gw->va = va;
    gw->l1mfn = INVALID_MFN;
    gw->l2mfn = INVALID_MFN;
    u32 mflags = mandatory_flags<GL>(v, pfec);
    u32 missing = 0;
    p2m_type_t t;
    gpte_t *l2p;

    if constexpr (GL == 3) {
        gw->l3e = static_cast<u64 *>(top_map)[va >> 30];
        if (!(gw->l3e & _PAGE_PRESENT))
            return _PAGE_PRESENT;
        gw->l2mfn = gfn_to_mfn(d, l1e_get_pfn(gw->l3e), &t);
        // A table outside guest RAM is reported as an absent entry, before anything is read from
        // it.
        if (!p2m_is_ram(t))
            return _PAGE_PRESENT;
        l2p = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gw->l2mfn))) + pt::l2_index(va);
    } else {
        gw->l2mfn = _mfn(v->arch.guest_table);
        l2p = static_cast<gpte_t *>(top_map) + pt::l2_index(va);
    }
    gw->l2e = read_pte(l2p);
    // NX forbids where the other bits permit, so it is flipped first: a set bit then means the
    // right is granted. A fetch through an NX entry thus has _PAGE_NX_BIT in missing.
    missing |= mflags & ~(pt::flags_of(gw->l2e) ^ _PAGE_NX_BIT);
    if (missing & _PAGE_PRESENT)
        return missing;

    bool large = guest_supports_superpages<GL>(v) && (pt::flags_of(gw->l2e) & _PAGE_PSE);
    gpte_t *l1p = nullptr;
    if (!large) {
        gw->l1mfn = gfn_to_mfn(d, pt::gfn_of(gw->l2e), &t);
        if (!p2m_is_ram(t))
            return missing | _PAGE_PRESENT;
        l1p = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gw->l1mfn))) + pt::l1_index(va);
        gw->l1e = read_pte(l1p);
        missing |= mflags & ~(pt::flags_of(gw->l1e) ^ _PAGE_NX_BIT);
    } else {
        // A made-up small entry; the rights stay enforced at the l2 level.
        unsigned long gfn = (pt::gfn_of(gw->l2e) & ~1ul) + pt::l1_index(va);
        // 0x67 is present, writable, user, accessed and dirty. In a large entry bit 12 is PAT,
        // which shows up as an odd frame number, so the frame drops it and the flags carry it:
        // frame 0x401 with l1 index 3 gives gfn 0x403 with _PAGE_PAT set.
        u32 flags = 0x67 | (gw->l2e & (1u << 12) ? _PAGE_PAT : 0) | (gw->l2e & (_PAGE_PCD | _PAGE_PWT));
        gw->l1e = static_cast<gpte_t>((static_cast<u64>(gfn) << PAGE_SHIFT) | flags);
    }

    if (missing)
        return missing;
    // This is the caller's pfec, unchanged by mandatory_flags, so a supervisor write let through
    // by a clear CR0.WP still sets the dirty bit.
    bool write = pfec & PFEC_write_access;
    // The l2 entry gets the dirty bit only when it maps the page itself; above an l1 table it gets
    // just the accessed bit.
    if (set_ad_bits(l2p, &gw->l2e, large && write))
        paging_mark_dirty(d, mfn_x(gw->l2mfn));
    if (!large && set_ad_bits(l1p, &gw->l1e, write))
        paging_mark_dirty(d, mfn_x(gw->l1mfn));
    return 0;
}

}  // namespace

template <>
bool guest_supports_superpages<2>(vcpu *v)
{
    return is_hvm_vcpu(v) && (!(guest_cr(v, 0) & X86_CR0_PG) || (guest_cr(v, 4) & X86_CR4_PSE));
}
template <>
bool guest_supports_superpages<3>(vcpu *v)
{
    return is_hvm_vcpu(v);
}
template <>
bool guest_supports_nx<2>(vcpu *)
{
    return false;
}
template <>
bool guest_supports_nx<3>(vcpu *v)
{
    // An HVM guest must also have switched NX on in its EFER.
    return cpu_has_nx && (!is_hvm_vcpu(v) || (v->arch.hvm_vcpu.guest_efer & EFER_NX));
}

u32 guest_walk_tables_2_levels(vcpu *v, unsigned long va, walk_t<2> *gw, u32 pfec, mfn_t,
                               void *top_map)
{
    return guest_walk_tables<2>(v, va, gw, pfec, top_map);
}

u32 guest_walk_tables_3_levels(vcpu *v, unsigned long va, walk_t<3> *gw, u32 pfec, mfn_t,
                               void *top_map)
{
    return guest_walk_tables<3>(v, va, gw, pfec, top_map);
}

template <>
u32 sh_walk_guest_tables<2>(vcpu *v, unsigned long va, walk_t<2> *gw, u32 pfec)
{
    return guest_walk_tables_2_levels(v, va, gw, pfec, INVALID_MFN, v->arch.paging.shadow.guest_vtable);
}
template <>
u32 sh_walk_guest_tables<3>(vcpu *v, unsigned long va, walk_t<3> *gw, u32 pfec)
{
    return guest_walk_tables_3_levels(v, va, gw, pfec, INVALID_MFN, v->arch.paging.shadow.gl3e);
}

// Returns 1 while gw still matches the guest's tables. An unchanged version settles it without
// reading them; otherwise the entries are compared with the values in gw, which include the
// accessed and dirty bits the walk set.
template <unsigned int GL>
int shadow_check_gwalk(vcpu *v, unsigned long va, walk_t<GL> *gw, u32 version)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    domain *d = v->domain;
    if (d->arch.paging.shadow.gtable_dirty_version == version)
        return 1;
    perfc_incr(shadow_check_gwalk);
    gpte_t *l2p;
    if constexpr (GL == 3) {
        if (gw->l3e != v->arch.paging.shadow.gl3e[va >> 30])
            return 0;
        l2p = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gw->l2mfn)));
    } else {
        l2p = static_cast<gpte_t *>(v->arch.paging.shadow.guest_vtable);
    }
    if (read_pte(l2p + pt::l2_index(va)) != gw->l2e)
        return 0;
    // No l1 table was read, as for a large page, so there is no guest entry to compare the made-up
    // l1e with.
    if (gw->l1mfn == INVALID_MFN)
        return 1;
    auto *l1p = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gw->l1mfn)));
    return read_pte(l1p + pt::l1_index(va)) == gw->l1e;
}
template int shadow_check_gwalk<2>(vcpu *, unsigned long, walk_t<2> *, u32);
template int shadow_check_gwalk<3>(vcpu *, unsigned long, walk_t<3> *, u32);

// Result bits: 0x2 when the l2 table was resynced, 0x1 when sh_remove_write_access returned
// nonzero for either table; both can be set. An l1 table that is out of sync is left alone.
template <unsigned int GL>
u32 gw_remove_write_accesses(vcpu *v, unsigned long va, walk_t<GL> *gw)
{
    u32 rc = 0;
    if constexpr (GL == 3) {
        if (mfn_is_out_of_sync(gw->l2mfn)) {
            sh_resync(v, gw->l2mfn);
            rc = 0x2;
        } else if (sh_remove_write_access(v, gw->l2mfn, 2, va)) {
            rc = 0x1;
        }
    }
    if (gw->l1mfn != INVALID_MFN && !mfn_is_out_of_sync(gw->l1mfn) &&
        sh_remove_write_access(v, gw->l1mfn, 1, va))
        rc |= 0x1;
    return rc;
}
template u32 gw_remove_write_accesses<2>(vcpu *, unsigned long, walk_t<2> *);
template u32 gw_remove_write_accesses<3>(vcpu *, unsigned long, walk_t<3> *);

template <unsigned int GL>
unsigned long guest_walk_to_gfn(const walk_t<GL> *gw)
{
    if (!(gw->l1e & _PAGE_PRESENT))
        return mfn_x(INVALID_MFN);
    return guest_pt<GL>::gfn_of(gw->l1e);
}
template unsigned long guest_walk_to_gfn<2>(const walk_t<2> *);
template unsigned long guest_walk_to_gfn<3>(const walk_t<3> *);

template <unsigned int GL>
u64 guest_walk_to_gpa(const walk_t<GL> *gw)
{
    if (!(gw->l1e & _PAGE_PRESENT))
        return 0;
    return (static_cast<u64>(guest_pt<GL>::gfn_of(gw->l1e)) << PAGE_SHIFT) | (gw->va & 0xfff);
}
template u64 guest_walk_to_gpa<2>(const walk_t<2> *);
template u64 guest_walk_to_gpa<3>(const walk_t<3> *);

}  // namespace vyr
