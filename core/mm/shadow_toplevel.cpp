// Top-level shadows: the four-entry table each virtual CPU runs on, its
// rebuild at CR3 loads, guest-virtual translation through the vTLB, and
// guest INVLPG.
#include "core/arch/flushtlb.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/mm/shadow_internal.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// The cache is direct-mapped: pages whose numbers differ by a multiple of VTLB_ENTRIES share one
// slot, and a later insert evicts the earlier entry. The lookup therefore has to compare the full
// page number.
unsigned int vtlb_hash(unsigned long page)
{
    return page % VTLB_ENTRIES;
}

// The machine address of a record in the core heap.
u64 heap_va_to_maddr(const void *p)
{
    unsigned long va = reinterpret_cast<unsigned long>(p);
    heap_index_t idx = va_to_heap_index(va);
    ASSERT(is_vyr_heap_va(va));
    // The page offset is kept because a record need not start on a page boundary: offset 0x1e0 in
    // frame 0x12345 gives 0x123451e0.
    return (static_cast<u64>(heap_index_to_mfn(idx)) << PAGE_SHIFT) | (va & 0xfff);
}

// Points one slot at the shadow of gmfn, making that shadow if none exists yet. An invalid gmfn,
// or a failed pin or reference, leaves the slot 0. The new reference is taken before the old one
// is dropped, so reloading the same table cannot bring its count to zero in between.
void sh_set_toplevel_shadow(vcpu *v, unsigned int slot, mfn_t gmfn, u32 root_type)
{
    domain *d = v->domain;
    unsigned long old = v->arch.shadow_table[slot];
    unsigned long nw = 0;
    if (mfn_valid(mfn_x(gmfn))) {
        mfn_t smfn = get_shadow_status(v, gmfn, root_type);
        if (smfn == INVALID_MFN) {
            shadow_prealloc(d, root_type, 1);
            smfn = sh_make_shadow(v, gmfn, root_type);
        }
        v->arch.paging.shadow.process_dying =
            (mfn_to_page(mfn_x(gmfn))->shadow_flags & SHF_pagetable_dying) != 0;
        if (!sh_pin(v, smfn)) {
            printk("sh error: %s(): can't pin %#lx as toplevel shadow\n", __func__, mfn_x(smfn));
            domain_crash(d);
        } else if (!sh_get_ref(v, smfn, 0)) {
            printk("sh error: %s(): can't install %#lx as toplevel shadow\n", __func__, mfn_x(smfn));
            domain_crash(d);
        } else {
            nw = mfn_x(smfn);
        }
    }
    // Stored before the old reference is dropped, so the slot does not name a shadow that this
    // vcpu has already let go.
    v->arch.shadow_table[slot] = nw;
    if (old) {
        // Keep it pinned, so that a return to this address space finds it.
        if (!mfn_to_shadow_page(old)->pinned && !sh_pin(v, _mfn(old))) {
            printk("sh error: %s(): can't re-pin %#lx\n", __func__, old);
            domain_crash(d);
        }
        sh_put_ref(v, _mfn(old), 0);
    }
}

void update_hw_cr3(vcpu *v)
{
    if (hvm_funcs.update_guest_cr)
        hvm_funcs.update_guest_cr(v, 3);
}

}  // namespace

void vtlb_insert(vcpu *v, unsigned long page, unsigned long frame, u32 pfec)
{
    spin_lock(&v->arch.paging.vtlb_lock);
    v->arch.paging.vtlb[vtlb_hash(page)] = shadow_vtlb{page, frame, pfec};
    spin_unlock(&v->arch.paging.vtlb_lock);
}

// Returns the cached frame, or the value of INVALID_MFN on a miss. The result is copied out under
// the lock, since another insert may overwrite the slot as soon as the lock is released.
unsigned long vtlb_lookup(vcpu *v, unsigned long va, u32 pfec)
{
    unsigned long page = va >> PAGE_SHIFT, frame = mfn_x(INVALID_MFN);
    spin_lock(&v->arch.paging.vtlb_lock);
    const shadow_vtlb &e = v->arch.paging.vtlb[vtlb_hash(page)];
    // A zeroed entry would otherwise match page 0, so pfec 0 counts as empty. The entry must cover
    // all the access bits asked for: one stored with 7 serves a request for 5, but one stored with
    // 5 does not serve 7.
    if (e.pfec != 0 && e.page_number == page && (e.pfec & pfec) == pfec)
        frame = e.frame_number;
    spin_unlock(&v->arch.paging.vtlb_lock);
    return frame;
}

void vtlb_flush(vcpu *v)
{
    spin_lock(&v->arch.paging.vtlb_lock);
    memset(v->arch.paging.vtlb, 0, VTLB_ENTRIES * sizeof(shadow_vtlb));
    spin_unlock(&v->arch.paging.vtlb_lock);
}

// Reads the l3table that sh_update_cr3 built, so it works for both guest depths. The address must
// lie below 4GiB to stay within the four slots. For 0xC0201000 the slot is 3 and the l2 index is
// 1. An empty slot gives null and leaves sl2mfn unwritten.
template <unsigned int GL>
u64 *sh_get_sl2e_for_va(vcpu *v, unsigned long va, mfn_t *sl2mfn)
{
    unsigned int slot = va >> 30;
    if (!(v->arch.paging.shadow.l3table[slot] & _PAGE_PRESENT))
        return nullptr;
    unsigned long pmfn = l1e_get_pfn(v->arch.paging.shadow.l3table[slot]);
    if (sl2mfn)
        *sl2mfn = _mfn(pmfn);
    return static_cast<u64 *>(sh_map(pmfn)) + ((va >> 21) & 511);
}
template u64 *sh_get_sl2e_for_va<2>(vcpu *, unsigned long, mfn_t *);
template u64 *sh_get_sl2e_for_va<3>(vcpu *, unsigned long, mfn_t *);

// Rebuilds the vcpu's top level from guest_table: write access to the guest tables is removed,
// their shadows are installed, l3table is filled from them, and only then is the hardware pointed
// at it. With do_locking zero the caller must already hold the shadow lock.
template <unsigned int GL>
void sh_update_cr3(vcpu *v, int do_locking)
{
    domain *d = v->domain;
    if (!is_hvm_domain(d) && !v->is_initialised) {
        ASSERT(v->arch.cr3 == 0);
        return;
    }
    // Comes before the lock is taken here, because the call receives do_locking and handles the
    // locking itself.
    shadow_resync_current_vcpu(v, do_locking);
    if (do_locking)
        shadow_lock(d);
    ASSERT(shadow_locked_by_me(d));
    ASSERT(v->arch.paging.mode);
    ASSERT(!is_hvm_domain(d) || shadow_mode_external(d));
    if (guest_cr(v, 0) & X86_CR0_PG)
        ASSERT(v->arch.guest_table != 0);
    else
        ASSERT(v->arch.guest_table == d->arch.paging.shadow.unpaged_pagetable);

    mfn_t gmfn = _mfn(v->arch.guest_table);
    if (shadow_mode_external(d) || paging_mode_translate(d))
        v->arch.paging.shadow.guest_vtable = zalt_mfn_to_virt(mfn_x(gmfn));

    if constexpr (GL == 2) {
        // The unpaged 1:1 table is the core's own page, never mapped by the
        // guest, and typed as a page table: nothing to remove there.
        if (mfn_x(gmfn) != d->arch.paging.shadow.unpaged_pagetable && sh_remove_write_access(v, gmfn, 2, 0) != 0)
            shadow_flush_domain_tlbs(d);
        sh_set_toplevel_shadow(v, 0, gmfn, SHT_l2_32);
        // One l2_32 shadow spans four pages, each mapping 1GiB with 512 entries of 2MiB, so a
        // single reference in slot 0 backs all four l3table entries. Slots 1 to 3 of shadow_table
        // are not set on this path.
        unsigned long smfn = v->arch.shadow_table[0];
        for (unsigned int i = 0; i < 4; i++)
            v->arch.paging.shadow.l3table[i] = smfn ? l1e_from_pfn(sh_chunk_page(smfn, i), _PAGE_PRESENT) : 0;
    } else {
        // A PAE top-level table is 32-byte aligned and may start anywhere in its page, so CR3 bits
        // 5 to 11 select it: 0x1e0 becomes entry index 60.
        auto *top = static_cast<u64 *>(v->arch.paging.shadow.guest_vtable) + ((guest_cr(v, 3) & 0xfe0) >> 3);
        // The four entries are copied once and used from the copy, as a processor in PAE mode
        // loads them at a CR3 write and does not reread them on each walk.
        u64 *gl3e = v->arch.paging.shadow.gl3e;
        for (unsigned int i = 0; i < 4; i++)
            gl3e[i] = read_pte(top + i);
        // Write access is removed from all the l2 tables before any is shadowed, which lets one
        // flush cover the four. Without that flush a stale TLB entry could still write to a table
        // while it is being shadowed.
        bool flush = false;
        mfn_t l2[4];
        for (unsigned int i = 0; i < 4; i++) {
            l2[i] = INVALID_MFN;
            if (!(gl3e[i] & _PAGE_PRESENT))
                continue;
            p2m_type_t t;
            mfn_t m = gfn_to_mfn(d, l1e_get_pfn(gl3e[i]), &t);
            // A frame that is not RAM keeps INVALID_MFN, so its slot ends up empty, just as for an
            // entry that is not present.
            if (!p2m_is_ram(t))
                continue;
            l2[i] = m;
            flush |= sh_remove_write_access(v, m, 2, 0) != 0;
        }
        if (flush)
            shadow_flush_domain_tlbs(d);
        for (unsigned int i = 0; i < 4; i++) {
            // Slot 3, the addresses from 0xC0000000 up, has a shadow type of its own.
            sh_set_toplevel_shadow(v, i, l2[i], i == 3 ? SHT_l2h_pae : SHT_l2_pae);
            unsigned long smfn = v->arch.shadow_table[i];
            v->arch.paging.shadow.l3table[i] = smfn ? l1e_from_pfn(smfn, _PAGE_PRESENT) : 0;
        }
    }

    make_cr3(v, v->arch.monitor_table);
    if (is_hvm_domain(d)) {
        u64 ma = heap_va_to_maddr(v->arch.paging.shadow.l3table);
        v->arch.cr3 = static_cast<unsigned long>(ma);
        v->arch.hvm_vcpu.hw_cr[3] = static_cast<unsigned long>(ma);
        update_hw_cr3(v);
    }
    // Cached translations came from the previous tables and must not outlive the switch.
    vtlb_flush(v);
    v->arch.paging.last_write_emul_ok = false;
    if (do_locking)
        shadow_unlock(d);
    shadow_sync_other_vcpus(v, do_locking);
}
template void sh_update_cr3<2>(vcpu *, int);
template void sh_update_cr3<3>(vcpu *, int);

// Drops the references held through shadow_table. Each slot is cleared before its reference is
// put, so the table does not name a shadow that the put may free.
template <unsigned int GL>
void sh_detach_old_tables(vcpu *v)
{
    if constexpr (GL == 2)
        v->arch.paging.shadow.guest_vtable = nullptr;
    for (unsigned int i = 0; i < 4; i++) {
        unsigned long smfn = v->arch.shadow_table[i];
        if (!smfn)
            continue;
        v->arch.shadow_table[i] = 0;
        sh_put_ref(v, _mfn(smfn), 0);
    }
}
template void sh_detach_old_tables<2>(vcpu *);
template void sh_detach_old_tables<3>(vcpu *);

// Tries the vTLB first and walks the guest's tables only on a miss. Failure returns the value of
// INVALID_MFN, with pfec adjusted for the fault to be reported.
template <unsigned int GL>
unsigned long sh_gva_to_gfn(vcpu *v, unsigned long va, u32 *pfec)
{
    unsigned long gfn = vtlb_lookup(v, va, *pfec);
    if (gfn != mfn_x(INVALID_MFN))
        return gfn;
    walk_t<GL> gw;
    if (sh_walk_guest_tables<GL>(v, va, &gw, *pfec) != 0) {
        // Bit 0 of an x86 page-fault code tells a protection fault from a missing page, so it is
        // cleared when the l1 entry is not present and kept when the rights were insufficient.
        if (!(gw.l1e & _PAGE_PRESENT))
            *pfec &= ~1u;
        return mfn_x(INVALID_MFN);
    }
    gfn = guest_walk_to_gfn<GL>(&gw);
    // Stored with the access bits just checked, so a later request for more rights walks again.
    vtlb_insert(v, va >> PAGE_SHIFT, gfn, *pfec);
    return gfn;
}
template unsigned long sh_gva_to_gfn<2>(vcpu *, unsigned long, u32 *);
template unsigned long sh_gva_to_gfn<3>(vcpu *, unsigned long, u32 *);

// Returns 0 when no shadow l2 entry covers va or the whole local TLB has been flushed here, and 1
// otherwise. The vTLB is emptied first, so even the early returns leave no old translation in it.
template <unsigned int GL>
int sh_invlpg(vcpu *v, unsigned long va)
{
    domain *d = v->domain;
    perfc_incr(shadow_invlpg);
    vtlb_flush(v);
    v->arch.paging.last_write_emul_ok = false;
    u64 *sl2p = sh_get_sl2e_for_va<GL>(v, va, nullptr);
    if (!sl2p)
        return 0;
    u64 sl2e = read_pte(sl2p);
    if (!(sl2e & _PAGE_PRESENT))
        return 0;
    shadow_page_info *sp = mfn_to_shadow_page(l1e_get_pfn(sl2e));
    if (sp->type == guest_pt<GL>::SHT_FL1) {
        flush_area_local(nullptr, FLUSH_TLB);
        return 0;
    }
    // This first test runs without the lock to keep the common case cheap. The entry may change
    // before the lock is held, so it is read again and its type and sync state are tested afresh.
    if (mfn_is_out_of_sync(_mfn(sp->backpointer))) {
        shadow_lock(d);
        sl2e = read_pte(sl2p);
        if (sl2e & _PAGE_PRESENT) {
            sp = mfn_to_shadow_page(l1e_get_pfn(sl2e));
            mfn_t gl1mfn = _mfn(sp->backpointer);
            if (sp->type == guest_pt<GL>::SHT_L1 && mfn_is_out_of_sync(gl1mfn)) {
                // The entry for va maps the page of the l1 shadow holding va.
                unsigned long pmfn = l1e_get_pfn(sl2e);
                // Clearing the shadow entry makes the next access fault, so the guest's current l1
                // entry is looked at again. For 0xC0201000 the index is 1.
                u64 *sl1e = static_cast<u64 *>(sh_map(pmfn)) + ((va >> 12) & 511);
                (void)shadow_set_l1e(v, sl1e, 0, _mfn(pmfn));
            }
        }
        shadow_unlock(d);
    }
    return 1;
}
template int sh_invlpg<2>(vcpu *, unsigned long);
template int sh_invlpg<3>(vcpu *, unsigned long);

}  // namespace vyr
