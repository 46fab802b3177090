// Shadow paging's part of the framework: enabling shadow mode, choosing a
// virtual CPU's operations from its guest's paging state, the unpaged 1:1
// table and the monitor table, p2m writes, and the teardown.
#include "core/lib.h"
#include "core/mm/shadow_emulate.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/mm/shadow_vram.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

shadow_domain &sd(domain *d)
{
    return d->arch.paging.shadow;
}

void sh_update_paging_modes(vcpu *v);

void sh_new_mode(domain *d, u32 new_mode)
{
    ASSERT(shadow_locked_by_me(d));
    ASSERT(d != current_domain());
    d->arch.paging.mode = new_mode;
    for_each_vcpu(d, v)
        sh_update_paging_modes(v);
}

// Each 4-byte entry maps 4 MB onto itself, so 1024 of them span 4 GB; entry 3, for instance,
// becomes 0x00C000E7.
void fill_unpaged_pagetable(page_info *pg)
{
    auto *e = static_cast<u32 *>(zalt_mfn_to_virt(page_to_mfn(pg)));
    for (u32 i = 0; i < 1024; i++)
        e[i] = (i << 22) | 0xE7;
    pg->u.inuse.type_info = PGT_l2_page_table | PGT_validated | 1;
}

mfn_t sh_make_monitor_table__guest_3(vcpu *v)
{
    domain *d = v->domain;
    // Room is made first, because shadow_alloc ends in BUG when it finds no free chunk.
    shadow_prealloc(d, SHT_monitor_table, 3);
    mfn_t top = shadow_alloc(d, SHT_monitor_table, 0);
    mfn_t l2 = shadow_alloc(d, SHT_monitor_table, 0);
    mfn_to_page(mfn_x(top))->shadow_flags = 3;
    mfn_to_page(mfn_x(l2))->shadow_flags = 2;
    auto *t = static_cast<u64 *>(sh_map(mfn_x(top)));
    // Must precede the loop, which copies from t: pool pages start zeroed, so slots 0 to 2 give 0
    // in 492 to 494, and slot 3 makes the second-level page map itself at 495.
    t[3] = l1e_from_pfn(mfn_x(l2), _PAGE_PRESENT);
    auto *m = static_cast<u64 *>(sh_map(mfn_x(l2)));
    for (unsigned int i = 0; i < 4; i++)
        m[492 + i] = (t[i] & _PAGE_PRESENT) ? l1e_from_pfn(l1e_get_pfn(t[i]), 0x63) : 0;
    return top;
}

// The second-level page goes first, since its frame number is read from slot 3 of the top page.
void sh_destroy_monitor_table__guest_3(vcpu *v, mfn_t mmfn)
{
    ASSERT(mfn_to_shadow_page(mfn_x(mmfn))->type == SHT_monitor_table);
    auto *t = static_cast<u64 *>(sh_map(mfn_x(mmfn)));
    ASSERT(t[3] & _PAGE_PRESENT);
    shadow_free(v->domain, _mfn(l1e_get_pfn(t[3])));
    shadow_free(v->domain, mmfn);
}

// Can run many times: the vTLB, the snapshots and the monitor table are made once and kept, while
// the operations and CR3 are chosen afresh on each full pass.
void sh_update_paging_modes(vcpu *v)
{
    domain *d = v->domain;
    ASSERT(shadow_locked_by_me(d));
    paging_vcpu &pv = v->arch.paging;

    if (!pv.vtlb) {
        pv.vtlb = xmalloc_array<shadow_vtlb>(VTLB_ENTRIES);
        if (!pv.vtlb) {
            printk("sh error: %s(): Could not allocate vTLB space for dom %u vcpu %u\n", __func__,
                   d->domain_id, v->vcpu_id);
            domain_crash(d);
            return;
        }
        memset(pv.vtlb, 0, VTLB_ENTRIES * sizeof(shadow_vtlb));
        spin_lock_init(&pv.vtlb_lock);
    }
    // Slot 0 speaks for the whole array: the slots are filled together here and reset together in
    // free_vtlb_and_snapshots.
    if (pv.shadow.oos_snapshot[0] == INVALID_MFN) {
        for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
            shadow_prealloc(d, SHT_oos_snapshot, 1);
            pv.shadow.oos_snapshot[i] = shadow_alloc(d, SHT_oos_snapshot, 0);
        }
    }
    // Has to run before mode is replaced, since the old tables belong to the old operations.
    if (pv.mode)
        pv.mode->shadow.detach_old_tables(v);

    if (!is_hvm_domain(d)) {
        pv.mode = &sh_paging_mode__guest_3;
    } else {
        ASSERT(shadow_mode_translate_and_external(d));
        // Out-of-sync pages are brought back before the mode changes and before oos_active may
        // drop to 0. The 0 passed here means the lock is already held; taking it again would end
        // in BUG.
        shadow_resync_all(v, 0);
        // With paging off, the 1:1 table takes the place of a guest table. Its 4-byte entries call
        // for the two-level operations, whatever the guest's CR4 holds.
        if (!(guest_cr(v, 0) & X86_CR0_PG)) {
            v->arch.guest_table = sd(d).unpaged_pagetable;
            pv.mode = &sh_paging_mode__guest_2;
        } else {
            pv.mode = (guest_cr(v, 4) & X86_CR4_PAE) ? &sh_paging_mode__guest_3 : &sh_paging_mode__guest_2;
        }
        if (!v->arch.monitor_table) {
            mfn_t mmfn = pv.mode->shadow.make_monitor_table(v);
            v->arch.monitor_table = mfn_x(mmfn);
            make_cr3(v, mfn_x(mmfn));
        }
        // Both operation tables run on three shadow levels: the monitor
        // table never changes with the mode.
        int all_paged = 1;
        // One virtual CPU with paging off is enough to stop new out-of-sync pages for the whole
        // domain: with three of four CPUs paged, oos_active becomes 0 and sh_unsync refuses.
        for_each_vcpu(d, w)
            if (!(guest_cr(w, 0) & X86_CR0_PG))
                all_paged = 0;
        sd(d).oos_active = all_paged;
    }
    pv.mode->update_cr3(v, 0);
}

// What sh_update_paging_modes gave a virtual CPU on its first call.
void free_vtlb_and_snapshots(vcpu *v)
{
    xfree(v->arch.paging.vtlb);
    // The null pointer and the INVALID_MFN slots below make a later sh_update_paging_modes
    // allocate afresh.
    v->arch.paging.vtlb = nullptr;
    for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
        if (v->arch.paging.shadow.oos_snapshot[i] != INVALID_MFN) {
            shadow_free(v->domain, v->arch.paging.shadow.oos_snapshot[i]);
            v->arch.paging.shadow.oos_snapshot[i] = INVALID_MFN;
        }
    }
}

// For a level 1 entry or a level 2 superpage, the old frames are taken out of the shadows before
// the entry changes. Removal and write share one hold of the lock, so other lock holders don't see
// the state in between.
void shadow_write_p2m_entry(vcpu *v, unsigned long, u64 *p, mfn_t, u64 new_e, unsigned int level)
{
    domain *d = v->domain;
    shadow_lock(d);
    u64 old = read_pte(p);
    p2m_type_t ot = p2m_flags_to_type(l1e_get_flags(old));
    unsigned long omfn = l1e_get_pfn(old);
    if (level == 1 && p2m_is_valid(ot) && mfn_valid(omfn)) {
        sh_remove_all_shadows_and_parents(v, _mfn(omfn));
        if (sh_remove_all_mappings(v, _mfn(omfn)))
            shadow_flush_domain_tlbs(d);
    }
    if (level == 2 && (old & _PAGE_PRESENT) && (old & _PAGE_PSE) && p2m_is_valid(ot) && mfn_valid(omfn)) {
        const u64 *l1 = nullptr;
        if ((new_e & _PAGE_PRESENT) && !(new_e & _PAGE_PSE) && mfn_valid(l1e_get_pfn(new_e)))
            l1 = static_cast<const u64 *>(zalt_mfn_to_virt(l1e_get_pfn(new_e)));
        bool flush = false;
        heap_index_t base = page_to_heap_index(mfn_to_page(omfn));
        for (unsigned int k = 0; k < 512; k++) {
            unsigned long m = heap_index_to_mfn(heap_index_t{base.i + k});
            // A slot that still maps the same frame as RAM is left alone. Splitting a superpage
            // into the same 512 frames therefore removes nothing, while a split that changes slot
            // 7 alone cleans up one frame.
            if (l1 && p2m_is_ram(p2m_flags_to_type(l1e_get_flags(l1[k]))) && l1e_get_pfn(l1[k]) == m)
                continue;
            sh_remove_all_shadows_and_parents(v, _mfn(m));
            flush |= sh_remove_all_mappings(v, _mfn(m)) != 0;
        }
        if (flush)
            shadow_flush_domain_tlbs(d);
    }
    safe_write_pte(p, new_e);
    // The tables are dropped after the write, so what is rebuilt comes from the new entry.
    // Clearing the flag spares later writes this cost until it is set again.
    if (sd(d).has_fast_mmio_entries) {
        shadow_blow_tables(d);
        sd(d).has_fast_mmio_entries = false;
    }
    shadow_unlock(d);
}

// The guest frame is reached through the core's own mapping of it, which
// cannot fault: all 8 bytes are always written.
int shadow_write_guest_entry(vcpu *v, u64 *p, u64 new_e, mfn_t gmfn)
{
    // Write and validation stay under one lock hold, so no other holder meets a changed guest
    // entry whose shadows are still old.
    shadow_lock(v->domain);
    safe_write_pte(p, new_e);
    sh_validate_guest_entry(v, gmfn, p, sizeof(new_e));
    shadow_unlock(v->domain);
    return 1;
}

// Returns 1 whether or not the exchange took place, so the result has to be read from *old.
// Shadows are validated only after a successful exchange, as a failed one changed nothing.
int shadow_cmpxchg_guest_entry(vcpu *v, u64 *p, u64 *old, u64 new_e, mfn_t gmfn)
{
    shadow_lock(v->domain);
    u64 expected = *old;
    if (pte_cmpxchg(p, &expected, new_e))
        sh_validate_guest_entry(v, gmfn, p, sizeof(new_e));
    *old = expected;
    shadow_unlock(v->domain);
    return 1;
}

// Dropping the existing shadows makes the guest fault its entries in again with the log-dirty bit
// set; writable entries made earlier would let writes pass unrecorded. A domain without shadows
// gets its pool from shadow_one_bit_enable.
int shadow_enable_log_dirty(domain *d)
{
    shadow_lock(d);
    if (shadow_mode_enabled(d))
        shadow_blow_tables(d);
    int rv = shadow_one_bit_enable(d, PG_log_dirty);
    shadow_unlock(d);
    return rv;
}

int shadow_disable_log_dirty(domain *d)
{
    shadow_lock(d);
    int rv = shadow_one_bit_disable(d, PG_log_dirty);
    shadow_unlock(d);
    return rv;
}

void shadow_clean_dirty_bitmap(domain *d)
{
    shadow_lock(d);
    shadow_blow_tables(d);
    shadow_unlock(d);
}

}  // namespace

int shadow_one_bit_enable(domain *d, u32 bit)
{
    ASSERT(shadow_locked_by_me(d));
    u32 mode = d->arch.paging.mode;
    if (d == current_domain() || (mode & bit) == bit)
        return -22;
    // Asking for 1 page yields the minimum, as sh_set_allocation raises small requests to its
    // floor. If the pool or the hash fails, the pool is emptied and the mode is still 0.
    if (mode == 0) {
        // A domain new to shadow mode needs a pool and a hash first.
        if (sh_set_allocation(d, 1, nullptr) != 0 || shadow_hash_alloc(d) != 0) {
            (void)sh_set_allocation(d, 0, nullptr);
            return -12;
        }
        mode = PG_SH_enable;
    }
    sh_new_mode(d, mode | bit);
    return 0;
}

int shadow_one_bit_disable(domain *d, u32 bit)
{
    ASSERT(shadow_locked_by_me(d));
    if (d == current_domain() || (d->arch.paging.mode & bit) != bit)
        return -22;
    sh_new_mode(d, d->arch.paging.mode & ~bit);
    if (d->arch.paging.mode != 0)
        return 0;
    // Off shadows altogether: each virtual CPU runs on its guest table. Its
    // snapshot pages come from the pool, which cannot be emptied while
    // they are held.
    for_each_vcpu(d, v) {
        // Detaching and loading the guest's own table come before pool pages are given back, so
        // the CPU does not run on a freed shadow.
        if (v->arch.paging.mode)
            v->arch.paging.mode->shadow.detach_old_tables(v);
        make_cr3(v, v->arch.guest_table);
        free_vtlb_and_snapshots(v);
    }
    if (sh_set_allocation(d, 0, nullptr) != 0)
        return -12;
    // The hash outlives the pool, because emptying the pool destroys the shadows that are still
    // pinned.
    shadow_hash_teardown(d);
    return 0;
}

void shadow_domain_init(domain *d)
{
    shadow_domain &s = sd(d);
    mm_lock_init(&s.lock);
    for (list_head &l : s.freelists)
        INIT_LIST_HEAD(&l);
    INIT_LIST_HEAD(&s.p2m_freelist);
    INIT_LIST_HEAD(&s.pinned_shadows);
    paging_log_dirty_init(d, shadow_enable_log_dirty, shadow_disable_log_dirty, shadow_clean_dirty_bitmap);
    s.oos_active = 0;
    s.process_dying_op = 0;
}

void shadow_vcpu_init(vcpu *v)
{
    shadow_vcpu &s = v->arch.paging.shadow;
    // INVALID_MFN marks an empty slot, since 0 could be a real frame number. It also tells
    // sh_update_paging_modes to allocate the snapshots.
    for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
        s.oos[i] = INVALID_MFN;
        s.oos_snapshot[i] = INVALID_MFN;
        s.oos_fixup[i].smfn[0] = s.oos_fixup[i].smfn[1] = INVALID_MFN;
    }
    s.last_emulated_mfn_for_unshadow = INVALID_MFN;
    v->arch.paging.mode = &sh_paging_mode__guest_3;
}

int shadow_enable(domain *d, u32 mode)
{
    int rv = 0;
    page_info *pg = nullptr;
    domain_pause(d);
    mode |= PG_SH_enable;
    // Translation needs refcounts, and external mode needs translation: PG_external alone gives
    // -22.
    if (d == current_domain() || shadow_mode_enabled(d) ||
        ((mode & PG_translate) && !(mode & PG_refcounts)) ||
        ((mode & PG_external) && !(mode & PG_translate))) {
        domain_unpause(d);
        return -22;
    }
    if (sd(d).total_pages == 0) {
        shadow_lock(d);
        if (sh_set_allocation(d, 256, nullptr) != 0) {
            (void)sh_set_allocation(d, 0, nullptr);
            shadow_unlock(d);
            domain_unpause(d);
            return -12;
        }
        // The lock is let go because shadow_alloc_p2m_page, used by the p2m and again below, takes
        // it itself, and a second take on the same CPU is fatal.
        shadow_unlock(d);
    }
    if (mode & PG_translate) {
        rv = p2m_alloc_table(d, shadow_alloc_p2m_page, shadow_free_p2m_page);
        if (rv != 0)
            goto out_unlocked;
    }
    if (is_hvm_domain(d)) {
        pg = shadow_alloc_p2m_page(d);
        if (!pg) {
            rv = -12;
            goto out_unlocked;
        }
        fill_unpaged_pagetable(pg);
    }
    shadow_lock(d);
    // Checked again, as the lock was free since the first test and another caller may have enabled
    // shadows meanwhile.
    if (shadow_mode_enabled(d)) {
        rv = -22;
        goto out_locked;
    }
    if (shadow_hash_alloc(d) != 0) {
        rv = -12;
        goto out_locked;
    }
    sd(d).opt_flags = 0x10;
    if (is_hvm_domain(d))
        sd(d).unpaged_pagetable = page_to_mfn(pg);
    // The hash and the 1:1 table must be in place by now: a virtual CPU with paging off gets
    // unpaged_pagetable as its guest table in this call.
    sh_new_mode(d, mode);
out_locked:
    shadow_unlock(d);
out_unlocked:
    // The p2m and the 1:1 table are undone, but the pool stays: another attempt finds total_pages
    // nonzero and skips that step.
    if (rv != 0) {
        if (d->arch.phys_table)
            p2m_teardown(d);
        if (pg) {
            pg->u.inuse.type_info = 0;
            shadow_free_p2m_page(d, pg);
        }
    }
    domain_unpause(d);
    return rv;
}

void shadow_update_paging_modes(vcpu *v)
{
    shadow_lock(v->domain);
    sh_update_paging_modes(v);
    shadow_unlock(v->domain);
}

// The order matters: tables are detached before the monitor table is freed, the snapshots return
// to the pool before it is emptied, and the hash goes after the pool.
void shadow_teardown(domain *d)
{
    ASSERT(d->is_dying);
    ASSERT(d != current_domain());
    shadow_lock(d);
    if (shadow_mode_enabled(d)) {
        for_each_vcpu(d, v) {
            if (v->arch.paging.mode) {
                v->arch.paging.mode->shadow.detach_old_tables(v);
                if (shadow_mode_external(d) && v->arch.monitor_table &&
                    v->arch.monitor_table != mfn_x(INVALID_MFN)) {
                    v->arch.paging.mode->shadow.destroy_monitor_table(v, _mfn(v->arch.monitor_table));
                    v->arch.monitor_table = 0;
                }
            }
        }
    }
    for_each_vcpu(d, v)
        free_vtlb_and_snapshots(v);
    while (!list_empty(&sd(d).p2m_freelist)) {
        page_info *pg = list_first_entry(&sd(d).p2m_freelist, page_info, list);
        list_del(&pg->list);
        shadow_free_p2m_page(d, pg);
    }
    if (sd(d).total_pages != 0) {
        (void)sh_set_allocation(d, 0, nullptr);
        shadow_hash_teardown(d);
        ASSERT(sd(d).total_pages == 0);
    }
    if (sd(d).unpaged_pagetable) {
        // These virtual CPUs have the 1:1 table as their guest table, so the reference is cleared
        // before the page is freed.
        for_each_vcpu(d, v)
            if (!(guest_cr(v, 0) & X86_CR0_PG))
                v->arch.guest_table = 0;
        page_info *pg = mfn_to_page(sd(d).unpaged_pagetable);
        pg->u.inuse.type_info = 0;
        shadow_free_p2m_page(d, pg);
        sd(d).unpaged_pagetable = 0;
    }
    d->arch.paging.mode &= ~PG_log_dirty;
    shadow_free_dirty_vram(d);
    shadow_unlock(d);
}

// Pool pages still counted mean that the shadow teardown has not emptied the pool, so it runs
// here, ahead of the p2m's own teardown.
void shadow_final_teardown(domain *d)
{
    if (sd(d).total_pages != 0)
        shadow_teardown(d);
    p2m_teardown(d);
}

// The template argument is the number of guest levels. The shadow side has three levels here too,
// hence the __guest_3 functions for the monitor table.
const paging_mode sh_paging_mode__guest_2 = {
    sh_page_fault<2>,
    sh_invlpg<2>,
    sh_gva_to_gfn<2>,
    sh_update_cr3<2>,
    shadow_update_paging_modes,
    shadow_write_p2m_entry,
    shadow_write_guest_entry,
    shadow_cmpxchg_guest_entry,
    sh_guest_map_l1e__guest_3,
    sh_guest_get_eff_l1e__guest_3,
    2,
    {
        sh_detach_old_tables<2>,
        sh_x86_emulate_write<2>,
        sh_x86_emulate_cmpxchg<2>,
        sh_x86_emulate_cmpxchg8b<2>,
        sh_make_monitor_table__guest_3,
        sh_destroy_monitor_table__guest_3,
        sh_guess_wrmap<2>,
        sh_process_dying,
        3,
    },
};

const paging_mode sh_paging_mode__guest_3 = {
    sh_page_fault<3>,
    sh_invlpg<3>,
    sh_gva_to_gfn<3>,
    sh_update_cr3<3>,
    shadow_update_paging_modes,
    shadow_write_p2m_entry,
    shadow_write_guest_entry,
    shadow_cmpxchg_guest_entry,
    sh_guest_map_l1e__guest_3,
    sh_guest_get_eff_l1e__guest_3,
    3,
    {
        sh_detach_old_tables<3>,
        sh_x86_emulate_write<3>,
        sh_x86_emulate_cmpxchg<3>,
        sh_x86_emulate_cmpxchg8b<3>,
        sh_make_monitor_table__guest_3,
        sh_destroy_monitor_table__guest_3,
        sh_guess_wrmap<3>,
        sh_process_dying,
        3,
    },
};

}  // namespace vyr
