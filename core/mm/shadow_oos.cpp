// Out-of-sync guest l1 tables: up to three per virtual CPU that the guest
// writes directly, brought back in line with their shadows from a snapshot.
#include "core/lib.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// Slot of a frame in some virtual CPU's table: its home slot, or the next
// one when it was displaced.
struct oos_slot {
    vcpu *v;
    unsigned int idx;
};

// Any virtual CPU may hold the frame, so all are searched, two slots each: with three slots, frame
// 0x1235 has home 2 and may sit in 2 or 0.
bool find_slot(domain *d, mfn_t gmfn, oos_slot *out)
{
    unsigned int home = mfn_x(gmfn) % SHADOW_OOS_PAGES;
    for_each_vcpu(d, w) {
        const unsigned int slots[2] = {home, (home + 1) % SHADOW_OOS_PAGES};
        for (unsigned int idx : slots) {
            if (w->arch.paging.shadow.oos[idx] == gmfn) {
                *out = {w, idx};
                return true;
            }
        }
    }
    return false;
}

[[noreturn]] void not_in_hash(const char *func, mfn_t gmfn)
{
    printk("sh error: %s(): gmfn %lx was OOS but not in hash table\n", func, mfn_x(gmfn));
    BUG();
}

// For frames already known to be out of sync: a missing slot means that flags and table disagree,
// and is fatal.
oos_slot slot_of(domain *d, mfn_t gmfn, const char *func)
{
    oos_slot s{};
    if (!find_slot(d, gmfn, &s))
        not_in_hash(func, gmfn);
    return s;
}

template <unsigned int GL>
void resync_l1(vcpu *v, mfn_t gl1mfn, mfn_t snpmfn)
{
    using pt = guest_pt<GL>;
    using gpte_t = typename pt::gpte_t;
    mfn_t sl1mfn = get_shadow_status(v, gl1mfn, pt::SHT_L1);
    ASSERT(sl1mfn != INVALID_MFN);
    auto *gp = static_cast<gpte_t *>(zalt_mfn_to_virt(mfn_x(gl1mfn)));
    auto *snp = static_cast<gpte_t *>(sh_map(mfn_x(snpmfn)));
    for (unsigned int i = 0; i < pt::L1_ENTRIES; i++) {
        // A 32-bit guest table has 1024 entries but a shadow page holds 512, so entry 700 lies in
        // the chunk's second page at index 188.
        unsigned long pmfn = sh_chunk_page(mfn_x(sl1mfn), i >> 9);
        u64 *se = static_cast<u64 *>(sh_map(pmfn)) + (i & 511);
        if (!(read_pte(se) & _PAGE_PRESENT))
            continue;
        // Read once, so that shadow and snapshot get the same value even if the guest writes the
        // page meanwhile, which it still can when sh_resync_all refreshes in skip mode.
        gpte_t ge = read_pte(gp + i);
        if (ge == snp[i])
            continue;
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(v->domain, pt::gfn_of(ge), &t);
        u32 r = shadow_set_l1e(v, se, l1e_propagate_from_guest<GL>(v, ge, m, ft_prefetch, t), _mfn(pmfn));
        ASSERT(!(r & SHADOW_SET_FLUSH));
        snp[i] = ge;
    }
}

void _sh_resync_l1(vcpu *v, mfn_t gmfn, mfn_t snpmfn)
{
    u32 flags = mfn_to_page(mfn_x(gmfn))->shadow_flags;
    if (flags & (1u << SHT_l1_32))
        resync_l1<2>(v, gmfn, snpmfn);
    else if (flags & (1u << SHT_l1_pae))
        resync_l1<3>(v, gmfn, snpmfn);
}

// The recorded fix-ups are tried first, as they name exact shadow entries; the general search then
// handles the rest. If that returns -1, the frame's shadows are removed and there is nothing left
// to resync.
void oos_remove_write_access(vcpu *v, mfn_t gmfn, shadow_oos_fixup *fixup, bool *unshadowed)
{
    domain *d = v->domain;
    for (unsigned int i = 0; i < 2; i++) {
        if (fixup->smfn[i] == INVALID_MFN)
            continue;
        (void)sh_remove_write_access_from_sl1p(v, gmfn, fixup->smfn[i], fixup->off[i]);
        fixup->smfn[i] = INVALID_MFN;
    }
    if (sh_remove_write_access(v, gmfn, 0, 0) == -1) {
        sh_remove_shadows(v, gmfn, 0, 1);
        *unshadowed = true;
        return;
    }
    // Cached writable translations must be gone before the caller compares the page with its
    // snapshot, or later writes would be missed.
    shadow_flush_domain_tlbs(d);
}

// Lock held; the frame is out of sync and shadowed once, as an l1.
void _sh_resync(vcpu *v, mfn_t gmfn, shadow_oos_fixup *fixup, mfn_t snp)
{
    // The order is fixed: write access goes first, then the shadow is brought up to date, and only
    // then does the page count as in sync. Clearing the table slot is left to the caller.
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    ASSERT(shadow_locked_by_me(v->domain));
    ASSERT(mfn_is_out_of_sync(gmfn));
    bool unshadowed = false;
    oos_remove_write_access(v, gmfn, fixup, &unshadowed);
    if (unshadowed)
        return;
    pg->shadow_flags &= ~SHF_oos_may_write;
    _sh_resync_l1(v, gmfn, snp);
    pg->shadow_flags &= ~SHF_out_of_sync_bit;
    perfc_incr(shadow_resync);
}

// Safe to leave another CPU's out-of-sync page alone: its l1 shadow hangs
// off one l2 shadow that this virtual CPU's top level does not use.
bool sh_skip_sync(vcpu *v, mfn_t gl1mfn)
{
    u32 flags = mfn_to_page(mfn_x(gl1mfn))->shadow_flags;
    unsigned int t;
    if (flags & (1u << SHT_l1_32))
        t = SHT_l1_32;
    else if (flags & (1u << SHT_l1_pae))
        t = SHT_l1_pae;
    else {
        printk("sh error: %s(): gmfn 0x%lx was OOS but not shadowed as an l1.\n", __func__, mfn_x(gl1mfn));
        BUG();
    }
    mfn_t smfn = get_shadow_status(v, gl1mfn, t);
    shadow_page_info *sp = mfn_to_shadow_page(mfn_x(smfn));
    // With more than one reference, or no recorded parent, a single parent l2 cannot be named, so
    // the page must be synced.
    if (sp->count != 1 || !sp->up)
        return false;
    unsigned long l2mfn = static_cast<unsigned long>(sp->up >> PAGE_SHIFT);
    // A 32-bit l2 shadow is a chunk of four pages and shadow_table[0] names the first, so the
    // parent may be any of the four.
    if (t == SHT_l1_32) {
        unsigned long top = v->arch.shadow_table[0];
        for (unsigned int k = 0; top && k < 4; k++) {
            if (sh_chunk_page(top, k) == l2mfn) {
                if (k != 0)
                    printk("XXXXXXX sh_safe_not_to_sync would have been wrong!\n");
                return false;
            }
        }
        return true;
    }
    for (unsigned long s : v->arch.shadow_table)
        if (s == l2mfn)
            return false;
    return true;
}

}  // namespace

mfn_t oos_snapshot_lookup(vcpu *v, mfn_t gmfn)
{
    oos_slot s = slot_of(v->domain, gmfn, __func__);
    return s.v->arch.paging.shadow.oos_snapshot[s.idx];
}

void oos_hash_remove(vcpu *v, mfn_t gmfn)
{
    oos_slot s = slot_of(v->domain, gmfn, __func__);
    s.v->arch.paging.shadow.oos[s.idx] = INVALID_MFN;
}

void oos_hash_add(vcpu *v, mfn_t gmfn)
{
    shadow_vcpu &sv = v->arch.paging.shadow;
    unsigned int home = mfn_x(gmfn) % SHADOW_OOS_PAGES, idx = home;
    mfn_t place = gmfn;
    shadow_oos_fixup fix{0, {INVALID_MFN, INVALID_MFN}, {0, 0}};
    bool displaced = false;
    // An occupant in its home slot moves on; one that was already displaced is resynced and
    // evicted instead. With three slots and frame 6 in slot 0, adding frame 9 moves 6 to slot 1
    // and evicts what was there.
    if (sv.oos[idx] != INVALID_MFN && mfn_x(sv.oos[idx]) % SHADOW_OOS_PAGES == idx) {
        // The home occupant moves one slot on with its fix-ups.
        mfn_t other = sv.oos[idx];
        shadow_oos_fixup ofix = sv.oos_fixup[idx];
        sv.oos[idx] = gmfn;
        sv.oos_fixup[idx] = fix;
        place = other;
        fix = ofix;
        idx = (idx + 1) % SHADOW_OOS_PAGES;
        displaced = true;
    }
    if (sv.oos[idx] != INVALID_MFN) {
        _sh_resync(v, sv.oos[idx], &sv.oos_fixup[idx], sv.oos_snapshot[idx]);
        perfc_incr(shadow_unsync_evict);
    }
    sv.oos[idx] = place;
    sv.oos_fixup[idx] = fix;
    if (displaced) {
        // The displaced page's snapshot moves with it, and the spare one comes back to the home
        // slot. Without the swap, the copy below would overwrite a snapshot still in use.
        mfn_t t = sv.oos_snapshot[home];
        sv.oos_snapshot[home] = sv.oos_snapshot[idx];
        sv.oos_snapshot[idx] = t;
    }
    memcpy(sh_map(mfn_x(sv.oos_snapshot[home])), zalt_mfn_to_virt(mfn_x(gmfn)), PAGE_SIZE);
}

void oos_fixup_add(vcpu *v, mfn_t gmfn, mfn_t smfn, unsigned long off)
{
    perfc_incr(shadow_oos_fixup_add);
    oos_slot s = slot_of(v->domain, gmfn, __func__);
    shadow_oos_fixup &f = s.v->arch.paging.shadow.oos_fixup[s.idx];
    for (unsigned int i = 0; i < 2; i++)
        if (f.smfn[i] == smfn && f.off[i] == off)
            return;
    int n = f.next;
    // Only two mappings are remembered. The one about to be forgotten loses its write access,
    // since a later resync could not go straight to it.
    if (f.smfn[n] != INVALID_MFN) {
        perfc_incr(shadow_oos_fixup_evict);
        (void)sh_remove_write_access_from_sl1p(v, gmfn, f.smfn[n], f.off[n]);
    }
    f.smfn[n] = smfn;
    f.off[n] = off;
    // Alternates 0, 1, 0, so the older record is replaced next.
    f.next = n ^ 1;
}

void sh_resync(vcpu *v, mfn_t gmfn)
{
    oos_slot s = slot_of(v->domain, gmfn, __func__);
    shadow_vcpu &sv = s.v->arch.paging.shadow;
    _sh_resync(v, gmfn, &sv.oos_fixup[s.idx], sv.oos_snapshot[s.idx]);
    sv.oos[s.idx] = INVALID_MFN;
}

int sh_unsync(vcpu *v, mfn_t gmfn)
{
    domain *d = v->domain;
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    u32 types = pg->shadow_flags & SHF_page_type_mask;
    // At most one shadow type is allowed, and it must be an l1: types & (types - 1) is nonzero
    // once two bits are set, as 6 & 5 = 4 shows. On a return of 0 nothing was changed.
    if ((types & ~((1u << SHT_l1_32) | (1u << SHT_l1_pae) | (1u << SHT_l1_64))) ||
        (pg->shadow_flags & SHF_out_of_sync_bit) || (types & (types - 1)) || !is_hvm_domain(d) ||
        !d->arch.paging.shadow.oos_active)
        return 0;
    pg->shadow_flags |= SHF_oos_may_write | SHF_out_of_sync_bit;
    oos_hash_add(v, gmfn);
    perfc_incr(shadow_unsync);
    return 1;
}

// With do_locking the lock is dropped between virtual CPUs, so others may get in. Callers that
// hold the lock pass 0, as taking it twice is fatal.
void sh_resync_all(vcpu *v, int skip, int this_vcpu, int others, int do_locking)
{
    domain *d = v->domain;
    if (do_locking)
        shadow_lock(d);
    ASSERT(shadow_locked_by_me(d));
    if (this_vcpu) {
        shadow_vcpu &sv = v->arch.paging.shadow;
        for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
            if (sv.oos[i] == INVALID_MFN)
                continue;
            _sh_resync(v, sv.oos[i], &sv.oos_fixup[i], sv.oos_snapshot[i]);
            sv.oos[i] = INVALID_MFN;
        }
    }
    if (do_locking)
        shadow_unlock(d);
    if (!others)
        return;
    for_each_vcpu(d, w) {
        if (w == v)
            continue;
        if (do_locking)
            shadow_lock(d);
        shadow_vcpu &sv = w->arch.paging.shadow;
        for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
            if (sv.oos[i] == INVALID_MFN)
                continue;
            // Skip mode only refreshes the shadow from the guest table: the page stays out of
            // sync, writable and in its slot. Pages that sh_skip_sync clears for v are passed
            // over.
            if (skip) {
                if (!sh_skip_sync(v, sv.oos[i]))
                    _sh_resync_l1(w, sv.oos[i], sv.oos_snapshot[i]);
            } else {
                _sh_resync(w, sv.oos[i], &sv.oos_fixup[i], sv.oos_snapshot[i]);
                sv.oos[i] = INVALID_MFN;
            }
        }
        if (do_locking)
            shadow_unlock(d);
    }
}

void shadow_resync_all(vcpu *v, int do_locking)
{
    sh_resync_all(v, 0, 1, 1, do_locking);
}

void shadow_resync_current_vcpu(vcpu *v, int do_locking)
{
    sh_resync_all(v, 0, 1, 0, do_locking);
}

// Leaves v's own pages alone and runs the other virtual CPUs in skip mode.
void shadow_sync_other_vcpus(vcpu *v, int do_locking)
{
    sh_resync_all(v, 1, 0, 1, do_locking);
}

}  // namespace vyr
