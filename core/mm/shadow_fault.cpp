// The shadow page-fault handler: decides whether a guest page fault is a
// missing or stale shadow entry, a write to a guest page table, an access
// to device-model MMIO, or the guest's own fault.
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/keyhandler.h"
#include "core/mm/shadow_emulate.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/pending_ops.h"
#include "core/perfc.h"

namespace vyr {

namespace {

// Resolves a fault in stages, cheapest first. A repeated write to the page table emulated last
// goes straight to the emulator, and a fault with the reserved bit set is answered from the magic
// shadow entry if possible. The rest walk the guest tables, take the shadow lock, confirm the walk
// and install a shadow entry; what that cannot settle is handled as MMIO or emulated after the
// lock is released. A result of 1 lets the guest go on, and 0 leaves the fault to the caller. The
// last-emulated fields of the virtual CPU carry state from one fault to the next.
constexpr u32 PFEC_reserved_bit = 0x8;

// Page address of the last logged write to read-only memory, shared by all domains.
unsigned long last_ro_page;

void record_mmio_page(u32 frame)
{
    unsigned int i = 0, least = 0;
    for (; i < NR_MMIO_PAGEFAULTS; i++) {
        mmio_pagefault &e = mmio_pagefaults[i];
        // Slots fill from the front, so the first one with a zero count ends the search: the frame
        // cannot be further on. If the table is full, the slot with the lowest count is reused.
        if (e.gpa == frame || e.count == 0)
            break;
        if (e.count < mmio_pagefaults[least].count)
            least = i;
    }
    if (i == NR_MMIO_PAGEFAULTS)
        i = least;
    mmio_pagefaults[i].gpa = frame;
    mmio_pagefaults[i].count++;
}

bool event_pending(vcpu *v)
{
    return is_hvm_vcpu(v) && hvm_funcs.event_pending && hvm_funcs.event_pending(v);
}

// Whether a page table marked dying is still some virtual CPU's top level.
template <unsigned int GL>
bool dying_table_in_use(domain *d, mfn_t gmfn)
{
    // A 2-level guest's top table is compared directly. For PAE the guest frames are found through
    // the backpointers of the shadows in shadow_table, where 0 marks an empty slot.
    for_each_vcpu(d, w) {
        if (GL == 2 && w->arch.guest_table == mfn_x(gmfn))
            return true;
        if (GL == 3)
            for (unsigned long s : w->arch.shadow_table)
                if (s && mfn_to_shadow_page(s)->backpointer == mfn_x(gmfn))
                    return true;
    }
    return false;
}

template <unsigned int GL>
int fast_path(vcpu *v, unsigned long va, cpu_user_regs *regs, bool *go_slow)
{
    mfn_t sl1mfn;
    u64 *sl1p = shadow_get_l1e<GL>(v, va, &sl1mfn);
    u64 sl1e = sl1p ? read_pte(sl1p) : 0;
    // The entry is no longer the one that raised the fault, for instance because another virtual
    // CPU replaced it, so the access is simply retried.
    if (!sl1p || !sh_l1e_is_magic(sl1e)) {
        perfc_incr(shadow_fault_fast_fail);
        return 1;
    }
    mfn_t gl1mfn = _mfn(mfn_to_shadow_page(mfn_x(sl1mfn))->backpointer);
    // The guest can change an out-of-sync table without a fault, so the magic entry may be stale
    // and only a full walk can decide.
    if (!mfn_valid(mfn_x(gl1mfn)) || mfn_is_out_of_sync(gl1mfn)) {
        ASSERT(regs->error_code & PFEC_page_present);
        // The reserved bit belongs to the shadow entry and not to the guest's, so the code is
        // turned into a plain not-present fault: 0xb (reserved, write, present) becomes 0x2.
        regs->error_code ^= PFEC_reserved_bit | PFEC_page_present;
        *go_slow = true;
        return 0;
    }
    if (sh_l1e_is_gnp(sl1e)) {
        regs->error_code ^= PFEC_reserved_bit | PFEC_page_present;
        reset_early_unshadow(v);
        perfc_incr(shadow_fault_fast_gnp);
        return 0;
    }
    ASSERT(sh_l1e_is_mmio(sl1e));
    unsigned long gpa = (sh_l1e_mmio_get_gfn(sl1e) << PAGE_SHIFT) | (va & ~PAGE_MASK);
    perfc_incr(shadow_fault_fast_mmio);
    reset_early_unshadow(v);
    return handle_mmio_with_translation(va, gpa >> PAGE_SHIFT) ? 1 : 0;
}

}  // namespace

template <unsigned int GL>
int sh_page_fault(vcpu *v, unsigned long va, cpu_user_regs *regs)
{
    using pt = guest_pt<GL>;
    domain *d = v->domain;
    paging_vcpu &pv = v->arch.paging;
    mfn_t gmfn = INVALID_MFN;
    bool fast_emul = false;
    perfc_incr(shadow_fault);

    // The shortcut needs exactly 0x3, a supervisor write to a present entry. Any other code on the
    // same page drops the hint and takes the longer route.
    if (pv.last_write_emul_ok && pv.shadow.last_emulated_frame == (va >> PAGE_SHIFT)) {
        if (regs->error_code == (PFEC_write_access | PFEC_page_present)) {
            gmfn = pv.shadow.last_emulated_mfn;
            if (mfn_valid(mfn_x(gmfn)) && mfn_is_out_of_sync(gmfn)) {
                pv.last_write_emul_ok = false;
            } else {
                perfc_incr(shadow_fault_fast_emulate);
                fast_emul = true;
            }
        } else {
            pv.last_write_emul_ok = false;
        }
    }

    if (!fast_emul && (regs->error_code & PFEC_reserved_bit)) {
        bool go_slow = false;
        int rc = fast_path<GL>(v, va, regs, &go_slow);
        if (!go_slow)
            return rc;
    }

    if (!fast_emul) {
        // The slow path takes the lock itself, so a fault raised while this CPU already holds it
        // cannot be carried through.
        if (shadow_locked_by_me(d)) {
            printk("sh error: %s(): Recursive shadow fault: lock was taken by %s\n", __func__,
                   d->arch.paging.shadow.lock.locker_function);
            return 0;
        }
        walk_t<GL> gw;
        p2m_type_t p2mt;
        fetch_type_t ft;
        for (;;) {
            // Read before the walk, so that a table change made during the walk shows up as a
            // newer version when shadow_check_gwalk compares.
            u32 version = d->arch.paging.shadow.gtable_dirty_version;
            u32 missing = sh_walk_guest_tables<GL>(v, va, &gw, regs->error_code);
            // From here on the error code describes the guest's tables instead of the shadow. A
            // write that found no shadow entry arrives as 0x2 and becomes 0x3 if the guest maps
            // the page, and the CR0.WP test further down relies on that.
            if (missing & _PAGE_PRESENT)
                regs->error_code &= ~PFEC_page_present;
            else
                regs->error_code |= PFEC_page_present;
            if (missing) {
                perfc_incr(shadow_fault_bail_real_fault);
                reset_early_unshadow(v);
                return 0;
            }
            if (d->is_shutting_down)
                return 0;
            ft = (regs->error_code & PFEC_write_access) ? ft_demand_write : ft_demand_read;
            unsigned long gfn = guest_walk_to_gfn<GL>(&gw);
            gmfn = gfn_to_mfn(d, gfn, &p2mt);
            if (shadow_mode_refcounts(d) &&
                (!p2m_is_valid(p2mt) || (!p2m_is_mmio(p2mt) && !mfn_valid(mfn_x(gmfn))))) {
                perfc_incr(shadow_fault_bail_bad_gfn);
                reset_early_unshadow(v);
                return 0;
            }
            vtlb_insert(v, va >> PAGE_SHIFT, gfn, regs->error_code | PFEC_page_present);

            shadow_lock(d);
            // Secures room in the pool now, ahead of the l1 shadow that may be created below.
            shadow_prealloc(d, pt::SHT_L1, 1);
            u32 rw = gw_remove_write_accesses<GL>(v, va, &gw);
            // Bit 0x1 means write access was taken away. The new version puts walks begun earlier
            // out of date, this one included, and the flush removes writable translations that
            // TLBs still hold.
            if (rw & 0x1) {
                perfc_incr(shadow_rm_write_flush_tlb);
                __atomic_add_fetch(&d->arch.paging.shadow.gtable_dirty_version, 1, __ATOMIC_SEQ_CST);
                shadow_flush_domain_tlbs(d);
            }
            // Bit 0x2 asks for a fresh walk. The lock is released first because the loop takes it
            // again.
            if (rw & 0x2) {
                shadow_unlock(d);
                continue;
            }
            if (!shadow_check_gwalk<GL>(v, va, &gw, version)) {
                perfc_incr(shadow_inconsistent_gwalk);
                shadow_unlock(d);
                continue;
            }
            sh_audit_gw<GL>(v, &gw);
            break;
        }

        mfn_t sl1mfn;
        u64 *sl1p = shadow_get_and_create_l1e<GL>(v, &gw, &sl1mfn, ft);
        if (!sl1p) {
            ASSERT(d->is_shutting_down);
            shadow_unlock(d);
            return 0;
        }
        // Has to come before pt_write is worked out, which depends on whether the table could go
        // out of sync.
        if (mfn_valid(mfn_x(gmfn)) && mfn_is_page_table(gmfn) && ft == ft_demand_write)
            sh_unsync(v, gmfn);
        if (d->is_shutting_down) {
            shadow_unlock(d);
            return 0;
        }
        zalt_printk("XXXXXXXX => l1e_propagate_from_guest %x %lx\n", static_cast<unsigned int>(gw.l1e),
                    mfn_x(gmfn));
        u64 sl1e = l1e_propagate_from_guest<GL>(v, gw.l1e, gmfn, ft, p2mt);
        zalt_printk("XXXXXXXX => shadow_set_l1e\n");
        (void)shadow_set_l1e(v, sl1p, sl1e, sl1mfn);
        // The snapshot must show the guest entry that the shadow entry now reflects, or it would
        // fall behind the shadow.
        if (gw.l1mfn != INVALID_MFN && mfn_is_out_of_sync(gw.l1mfn)) {
            auto *snp = static_cast<typename pt::gpte_t *>(sh_map(mfn_x(oos_snapshot_lookup(v, gw.l1mfn))));
            snp[pt::l1_index(va)] = gw.l1e;
        }
        sh_prefetch<GL>(v, &gw, sl1p, sl1mfn);

        // A supervisor write to a table that is out of sync is left out: it needs no emulation and
        // ends in the plain retry below.
        bool pt_write = mfn_valid(mfn_x(gmfn)) && mfn_is_page_table(gmfn) &&
                        !(mfn_is_out_of_sync(gmfn) && !(regs->error_code & PFEC_user_mode)) &&
                        ft == ft_demand_write;
        if (pt_write) {
            perfc_incr(shadow_fault_emulate_write);
        } else if (p2mt == p2m_mmio_dm) {
            u64 gpa = guest_walk_to_gpa<GL>(&gw);
            perfc_incr(shadow_fault_mmio);
            record_mmio_page(static_cast<u32>(gpa >> PAGE_SHIFT));
            reset_early_unshadow(v);
            shadow_unlock(d);
            return handle_mmio_with_translation(va, static_cast<unsigned long>(gpa >> PAGE_SHIFT)) ? 1 : 0;
        } else if (p2mt == p2m_ram_ro && ft == ft_demand_write) {
            unsigned long page = va & PAGE_MASK;
            // The exchange logs a page only if it differs from the previous one, so a loop writing
            // to one page produces a single line.
            if (__atomic_exchange_n(&last_ro_page, page, __ATOMIC_SEQ_CST) != page)
                guest_printk(GLOG_DEBUG, d->domain_id,
                             "guest attempted write to read-only memory page. va page=%#lx, mfn=%#lx\n", page,
                             mfn_x(gmfn));
            // Skips the user-mode test, which would strip shadows where this write is to be
            // emulated.
            goto emulate_readonly;
        } else if (is_hvm_domain(d) && !(guest_cr(v, 0) & X86_CR0_WP) &&
                   regs->error_code == (PFEC_write_access | PFEC_page_present)) {
            // With CR0.WP clear, the guest expects supervisor writes to read-only pages to
            // succeed, so a write that faulted is carried out by the emulator.
            perfc_incr(shadow_fault_emulate_wp);
        } else {
            perfc_incr(shadow_fault_fixed);
            d->arch.paging.log_dirty.fault_count++;
            reset_early_unshadow(v);
            shadow_unlock(d);
            return 1;
        }

        if (!shadow_mode_refcounts(d)) {
            reset_early_unshadow(v);
            shadow_unlock(d);
            return 0;
        }
        if (regs->error_code & PFEC_user_mode) {
            // A user-mode write to a page table: it is no longer one.
            perfc_incr(shadow_fault_emulate_failed);
            sh_remove_shadows(v, gmfn, 0, 1);
            shadow_unlock(d);
            return 1;
        }
    emulate_readonly:
        // A table marked dying that is no virtual CPU's top level has no more use for its shadows,
        // so they go before the write is emulated.
        if (mfn_valid(mfn_x(gmfn)) && mfn_is_page_table(gmfn) &&
            (mfn_to_page(mfn_x(gmfn))->shadow_flags & SHF_pagetable_dying) && !dying_table_in_use<GL>(d, gmfn))
            sh_remove_shadows(v, gmfn, 1, 0);
        shadow_unlock(d);
    }

    // Both routes arrive here without the shadow lock. While an event is being delivered, the
    // fault may come from the delivery and not from the instruction at the guest's instruction
    // pointer, so emulating that instruction could be wrong. Removing the shadows lets the write
    // succeed on the retry.
    if (event_pending(v)) {
        if (fast_emul) {
            perfc_incr(shadow_fault_fast_emulate_fail);
            pv.last_write_emul_ok = false;
        }
        guest_printk(GLOG_DEBUG, d->domain_id, "write to pagetable during event injection: cr2=%#lx, mfn=%#lx\n",
                     va, mfn_x(gmfn));
        sh_remove_shadows(v, gmfn, 0, 1);
        return 1;
    }

    sh_emulate_ctxt emul{};
    const x86_emulate_ops *ops = shadow_init_emulation(&emul, regs);
    int r = x86_emulate(&emul.ctxt, ops);
    // Without shadows the frame needs no write protection, so the guest can run the instruction
    // itself when it is retried.
    if (r == X86EMUL_RC_CANNOT) {
        perfc_incr(shadow_fault_emulate_failed);
        if (fast_emul) {
            perfc_incr(shadow_fault_fast_emulate_fail);
            pv.last_write_emul_ok = false;
        }
        sh_remove_shadows(v, gmfn, 0, 1);
        return 1;
    }
    // The emulated write may have led to the frame being unshadowed. The hint is kept only for a
    // frame that is still a page table.
    bool still_pt = mfn_valid(mfn_x(gmfn)) && mfn_is_page_table(gmfn);
    if (r == X86EMUL_RC_OK && still_pt) {
        if (!fast_emul) {
            pv.shadow.last_emulated_frame = va >> PAGE_SHIFT;
            pv.shadow.last_emulated_mfn = gmfn;
            pv.last_write_emul_ok = true;
        }
    } else if (fast_emul) {
        pv.last_write_emul_ok = false;
    }

    // A PAE guest may store an entry with two 4-byte writes a few instructions apart, so up to
    // four more instructions are run to save a second fault. Failure here does not change the
    // result, since the faulting write is already done.
    if (GL == 3 && r == X86EMUL_RC_OK) {
        // Catch the second half of a 64-bit entry written as two halves.
        for (int i = 0; i < 4; i++) {
            shadow_continue_emulation(&emul, regs);
            // Cleared in each round so that it speaks only for the instruction about to run.
            pv.last_write_was_pt = false;
            if (x86_emulate(&emul.ctxt, ops) != X86EMUL_RC_OK) {
                perfc_incr(shadow_em_ex_fail);
                break;
            }
            if (pv.last_write_was_pt) {
                perfc_incr(shadow_em_ex_pt);
                break;
            }
            perfc_incr(shadow_em_ex_non_pt);
        }
    }
    return 1;
}
template int sh_page_fault<2>(vcpu *, unsigned long, cpu_user_regs *);
template int sh_page_fault<3>(vcpu *, unsigned long, cpu_user_regs *);

// For paravirtual guests, which this system does not run: the guest l1
// entry for an address and its effective value, after a walk.
void *sh_guest_map_l1e__guest_3(vcpu *v, unsigned long va, unsigned long *gl1mfn)
{
    walk_t<3> gw;
    // A large page has no l1 table and so yields null. The caller's gl1mfn is written only on
    // success.
    if (sh_walk_guest_tables<3>(v, va, &gw, 0) & _PAGE_PRESENT || gw.l1mfn == INVALID_MFN)
        return nullptr;
    *gl1mfn = mfn_x(gw.l1mfn);
    return static_cast<u64 *>(zalt_mfn_to_virt(mfn_x(gw.l1mfn))) + guest_pt<3>::l1_index(va);
}

void sh_guest_get_eff_l1e__guest_3(vcpu *v, unsigned long va, void *eff_l1e)
{
    walk_t<3> gw;
    (void)sh_walk_guest_tables<3>(v, va, &gw, 0);
    *static_cast<u64 *>(eff_l1e) = gw.l1e;
}

}  // namespace vyr
