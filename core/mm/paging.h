// The paging layer's frame: the table of paging operations a virtual CPU
// runs on, the choice of that table, and the per-domain set-up, teardown
// and diagnostics.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/mm.h"
#include "core/types.h"

namespace vyr {

// Only pointers to these are used here, so the declarations spare this header from including
// core/domain.h.
struct domain;
struct vcpu;
struct sh_emulate_ctxt;

// The operations that only shadow paging has, embedded in paging_mode. Check PG_SH_enable in the
// domain's mode before calling through it, as paging_process_dying does.
struct shadow_paging_mode {
    void (*detach_old_tables)(vcpu *v);
    int (*x86_emulate_write)(vcpu *v, unsigned long va, void *src, u32 bytes, sh_emulate_ctxt *ctxt);
    int (*x86_emulate_cmpxchg)(vcpu *v, unsigned long va, unsigned long old, unsigned long nw,
                               unsigned int bytes, sh_emulate_ctxt *ctxt);
    // Takes each 8-byte operand as two halves, because unsigned long is 32 bits here and the plain
    // form above passes one per operand.
    int (*x86_emulate_cmpxchg8b)(vcpu *v, unsigned long va, unsigned long old_lo,
                                 unsigned long old_hi, unsigned long new_lo, unsigned long new_hi,
                                 sh_emulate_ctxt *ctxt);
    mfn_t (*make_monitor_table)(vcpu *v);
    void (*destroy_monitor_table)(vcpu *v, mfn_t mmfn);
    int (*guess_wrmap)(vcpu *v, unsigned long vaddr, mfn_t gmfn);
    void (*process_dying)(vcpu *v);
    unsigned int shadow_levels;
};

// A virtual CPU points to one of these through arch.paging.mode. The tables are const and can be
// shared, so state of a single virtual CPU has no place here.
struct paging_mode {
    int (*page_fault)(vcpu *v, unsigned long va, cpu_user_regs *regs);
    int (*invlpg)(vcpu *v, unsigned long va);
    unsigned long (*gva_to_gfn)(vcpu *v, unsigned long va, u32 *pfec);
    // With do_locking set, as paging_update_cr3 passes it, the function is to take the lock
    // itself.
    void (*update_cr3)(vcpu *v, int do_locking);
    void (*update_paging_modes)(vcpu *v);
    // Reached through paging_write_p2m_entry, which may pass the domain's first virtual CPU, so v
    // need not be the one running.
    void (*write_p2m_entry)(vcpu *v, unsigned long gfn, u64 *p, mfn_t table_mfn, u64 new_e,
                            unsigned int level);
    int (*write_guest_entry)(vcpu *v, u64 *p, u64 new_e, mfn_t gmfn);
    int (*cmpxchg_guest_entry)(vcpu *v, u64 *p, u64 *old, u64 new_e, mfn_t gmfn);
    void *(*guest_map_l1e)(vcpu *v, unsigned long va, unsigned long *gl1mfn);
    void (*guest_get_eff_l1e)(vcpu *v, unsigned long va, void *eff_l1e);
    unsigned int guest_levels;
    shadow_paging_mode shadow;
};

extern const paging_mode sh_paging_mode__guest_2;
extern const paging_mode sh_paging_mode__guest_3;

[[nodiscard]] int paging_domain_init(domain *d);
void paging_vcpu_init(vcpu *v);
[[nodiscard]] int paging_enable(domain *d, u32 mode);
// Must come before paging_final_teardown, which also ends the p2m.
void paging_teardown(domain *d);
void paging_final_teardown(domain *d);
void paging_process_dying(vcpu *v);
void paging_mark_dirty(domain *d, unsigned long mfn);
void paging_dump_domain_info(domain *d);
void paging_dump_vcpu_info(vcpu *v);

// Cannot clash with a mapped frame, as the p2m accepts none above 0x1fffff.
constexpr unsigned long INVALID_GFN = ~0ul;

// What the HVM layer calls at CR writes, mode changes and page faults.
void paging_update_paging_modes(vcpu *v);
// Receives no CR3 value: the caller first stores the new one in the virtual CPU, as the fixture's
// load_cr3 does.
void paging_update_cr3(vcpu *v);
int paging_fault(unsigned long va, cpu_user_regs *regs);
int paging_invlpg(vcpu *v, unsigned long va);
unsigned long paging_gva_to_gfn(vcpu *v, unsigned long va, u32 *pfec);

// Shadow paging's part of the framework.
void shadow_domain_init(domain *d);
void shadow_vcpu_init(vcpu *v);
// Expects PG_SH_enable already in mode; paging_enable adds it.
[[nodiscard]] int shadow_enable(domain *d, u32 mode);
void shadow_teardown(domain *d);
void shadow_final_teardown(domain *d);
void shadow_update_paging_modes(vcpu *v);
void shadow_init_allocation(domain *d, unsigned int megabytes);

// Log-dirty scaffolding.
void paging_log_dirty_init(domain *d, int (*enable)(domain *), int (*disable)(domain *),
                           void (*clean)(domain *));
// Needs paging_log_dirty_init to have run, since it takes the lock and asserts the top frame that
// call sets.
void paging_log_dirty_teardown(domain *d);

}  // namespace vyr
