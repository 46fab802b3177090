// The paging framework: set-up and teardown by the domain's paging kind,
// the operations table of a virtual CPU, the p2m writer and the dumps.
#include "core/mm/paging.h"

#include "core/domain.h"
#include "core/mm/p2m.h"
#include "core/mm/shadow.h"

namespace vyr {

namespace {

// Decides between the two paging kinds at every stage of a domain's life, so its answer must not
// change between set-up and teardown. A domain that is not HVM takes the shadow path whatever the
// flag holds.
bool hap_enabled(const domain *d)
{
    return is_hvm_domain(d) && d->arch.hvm_domain.hap_enabled;
}

// Hardware-assisted paging is never offered to a guest of this system.
void hap_domain_init(domain *)
{
    BUG();
}
void hap_vcpu_init(vcpu *)
{
    BUG();
}
int hap_enable(domain *, u32)
{
    BUG();
}
void hap_teardown(domain *)
{
    BUG();
}
void hap_final_teardown(domain *)
{
    BUG();
}

void log_dirty_lock(domain *d, const char *func)
{
    mm_lock_t *l = &d->arch.paging.log_dirty.lock;
    // Taking the lock again on the CPU that holds it could never succeed, so this case is reported
    // with the name the first taker passed in.
    if (mm_locked_by_me(l)) {
        printk("Error: paging log dirty lock held by %s\n", l->locker_function);
        BUG();
    }
    mm_lock_take(l, func);
}

}  // namespace

int paging_domain_init(domain *d)
{
    int rc = p2m_init(d);
    if (rc)
        return rc;
    // Runs for either paging kind, and only once p2m_init has succeeded; on failure the caller
    // gets its error with no shadow state set up.
    shadow_domain_init(d);
    if (hap_enabled(d))
        hap_domain_init(d);
    return 0;
}

void paging_vcpu_init(vcpu *v)
{
    if (hap_enabled(v->domain))
        hap_vcpu_init(v);
    else
        shadow_vcpu_init(v);
}

// Adds the flag of the paging kind itself, so callers pass only the others, such as PG_refcounts |
// PG_translate | PG_external.
int paging_enable(domain *d, u32 mode)
{
    if (hap_enabled(d))
        return hap_enable(d, mode | PG_HAP_enable);
    return shadow_enable(d, mode | PG_SH_enable);
}

void paging_teardown(domain *d)
{
    if (hap_enabled(d))
        hap_teardown(d);
    else
        shadow_teardown(d);
    paging_log_dirty_teardown(d);
}

// Undoes paging_domain_init in reverse order, with the p2m last. Comes after paging_teardown.
void paging_final_teardown(domain *d)
{
    if (hap_enabled(d))
        hap_final_teardown(d);
    else
        shadow_final_teardown(d);
    p2m_final_teardown(d);
}

void paging_process_dying(vcpu *v)
{
    // Looks at the enabled mode rather than hap_enabled(), so a domain without shadow paging
    // enabled is passed over and its operations table is not touched.
    if (v->domain->arch.paging.mode & PG_SH_enable)
        v->arch.paging.mode->shadow.process_dying(v);
}

void paging_mark_dirty(domain *, unsigned long)
{
}

void paging_update_paging_modes(vcpu *v)
{
    // This and the calls below go straight through the table, so the virtual CPU must already have
    // one; only paging_write_p2m_entry copes without.
    v->arch.paging.mode->update_paging_modes(v);
}

void paging_update_cr3(vcpu *v)
{
    v->arch.paging.mode->update_cr3(v, 1);
}

int paging_fault(unsigned long va, cpu_user_regs *regs)
{
    vcpu *v = current;
    return v->arch.paging.mode->page_fault(v, va, regs);
}

int paging_invlpg(vcpu *v, unsigned long va)
{
    return v->arch.paging.mode->invlpg(v, va);
}

unsigned long paging_gva_to_gfn(vcpu *v, unsigned long va, u32 *pfec)
{
    return v->arch.paging.mode->gva_to_gfn(v, va, pfec);
}

void paging_write_p2m_entry(domain *d, unsigned long gfn, u64 *p, mfn_t table_mfn, u64 new_e,
                            unsigned int level)
{
    // The map is often changed from outside, as when the control domain builds a guest. The hook
    // needs a virtual CPU of d itself, so the domain's first one stands in, and may be null early
    // on.
    vcpu *v = current;
    if (!v || v->domain != d)
        v = d->vcpu[0];
    // Two different things called mode: the domain's is a word of PG_ flags, zero until paging is
    // enabled, the virtual CPU's a pointer to its operations table. Until both are set, the entry
    // is written directly, still in the order that lock-free readers rely on.
    if (v && d->arch.paging.mode && v->arch.paging.mode)
        v->arch.paging.mode->write_p2m_entry(v, gfn, p, table_mfn, new_e, level);
    else
        safe_write_pte(p, new_e);
}

void paging_log_dirty_init(domain *d, int (*enable)(domain *), int (*disable)(domain *),
                           void (*clean)(domain *))
{
    log_dirty_domain &ld = d->arch.paging.log_dirty;
    mm_lock_init(&ld.lock);
    ld.enable_log_dirty = enable;
    ld.disable_log_dirty = disable;
    ld.clean_dirty_bitmap = clean;
    // The invalid frame marks that no bitmap exists; zero would be a valid frame number. The
    // teardown asserts this value.
    ld.top = mfn_x(INVALID_MFN);
}

// Nothing enables log-dirty mode, so no bitmap is ever built: the teardown
// has only the bookkeeping to reset.
void paging_log_dirty_teardown(domain *d)
{
    log_dirty_domain &ld = d->arch.paging.log_dirty;
    log_dirty_lock(d, __func__);
    ASSERT(ld.top == mfn_x(INVALID_MFN) && ld.allocs == 0);
    ld.failed_allocs = 0;
    mm_lock_release(&ld.lock);
}

void paging_dump_domain_info(domain *d)
{
    u32 mode = d->arch.paging.mode;
    // No flags means paging was never enabled, and nothing is printed. Otherwise each set flag
    // adds its word, as in "shadow refcounts translate external".
    if (!mode)
        return;
    printk("    paging assistance: ");
    if (mode & PG_SH_enable)
        printk("shadow ");
    if (mode & PG_HAP_enable)
        printk("hap ");
    if (mode & PG_refcounts)
        printk("refcounts ");
    if (mode & PG_log_dirty)
        printk("log_dirty ");
    if (mode & PG_translate)
        printk("translate ");
    if (mode & PG_external)
        printk("external ");
    printk("\n");
}

void paging_dump_vcpu_info(vcpu *v)
{
    u32 mode = v->domain->arch.paging.mode;
    if (!mode)
        return;
    printk("    paging assistance: ");
    if (mode & PG_SH_enable) {
        // The domain may be shadowed before this virtual CPU has a table. Guest levels are printed
        // first: a 2-level guest on 3-level shadows gives "2-on-3".
        if (v->arch.paging.mode)
            printk("shadowed %u-on-%u\n", v->arch.paging.mode->guest_levels,
                   v->arch.paging.mode->shadow.shadow_levels);
        else
            printk("not shadowed\n");
    } else if (mode & PG_HAP_enable) {
        printk("hap, %u levels\n", v->arch.paging.mode ? v->arch.paging.mode->guest_levels : 0);
    } else {
        printk("none\n");
    }
}

}  // namespace vyr
