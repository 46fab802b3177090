// What the parts of the shadow code share: the guest page-table formats of
// the two builds (2-level guests and PAE guests, both on PAE shadows), the
// guest walk record, and the operations each part offers the others.
#pragma once

#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/mm/paging.h"
#include "core/mm/shadow.h"

namespace vyr {

// Guest page-table format of a build: GL = 2 (4-byte entries, 1024 per
// table) or 3 (PAE: 8-byte entries, 512 per table, four top entries).
template <unsigned int GL>
struct guest_pt {
    using gpte_t = u32;
    static constexpr unsigned int L1_ENTRIES = 1024;
    static constexpr unsigned int SHT_L1 = SHT_l1_32;
    static constexpr unsigned int SHT_FL1 = SHT_fl1_32;
    static constexpr unsigned int SHT_L2 = SHT_l2_32;
    static unsigned int l1_index(unsigned long va) { return (va >> 12) & 1023; }
    static unsigned int l2_index(unsigned long va) { return va >> 22; }
    static unsigned long gfn_of(gpte_t e) { return e >> 12; }
    static u32 flags_of(gpte_t e) { return e & 0xfff; }
};
template <>
struct guest_pt<3> {
    using gpte_t = u64;
    static constexpr unsigned int L1_ENTRIES = 512;
    static constexpr unsigned int SHT_L1 = SHT_l1_pae;
    static constexpr unsigned int SHT_FL1 = SHT_fl1_pae;
    static constexpr unsigned int SHT_L2 = SHT_l2_pae;
    static unsigned int l1_index(unsigned long va) { return (va >> 12) & 511; }
    static unsigned int l2_index(unsigned long va) { return (va >> 21) & 511; }
    static unsigned long gfn_of(gpte_t e) { return l1e_get_pfn(e); }
    // Flags with NX moved to bit 31 of the flag word.
    static u32 flags_of(gpte_t e) { return (e & 0xfff) | (e >> 63 ? _PAGE_NX_BIT : 0); }
};

template <unsigned int GL>
struct walk_t {
    using gpte_t = typename guest_pt<GL>::gpte_t;
    unsigned long va;
    u64 l3e;
    gpte_t l2e;
    gpte_t l1e;
    mfn_t l2mfn;
    mfn_t l1mfn;  // invalid for a large page
};

// Guest capabilities (by build).
template <unsigned int GL>
bool guest_supports_superpages(vcpu *v);
template <unsigned int GL>
bool guest_supports_nx(vcpu *v);

// The guest page-table walker.
u32 guest_walk_tables_2_levels(vcpu *v, unsigned long va, walk_t<2> *gw, u32 pfec, mfn_t top_mfn,
                               void *top_map);
u32 guest_walk_tables_3_levels(vcpu *v, unsigned long va, walk_t<3> *gw, u32 pfec, mfn_t top_mfn,
                               void *top_map);
template <unsigned int GL>
u32 sh_walk_guest_tables(vcpu *v, unsigned long va, walk_t<GL> *gw, u32 pfec);
template <unsigned int GL>
int shadow_check_gwalk(vcpu *v, unsigned long va, walk_t<GL> *gw, u32 version);
template <unsigned int GL>
u32 gw_remove_write_accesses(vcpu *v, unsigned long va, walk_t<GL> *gw);
template <unsigned int GL>
unsigned long guest_walk_to_gfn(const walk_t<GL> *gw);
template <unsigned int GL>
u64 guest_walk_to_gpa(const walk_t<GL> *gw);

// Chunks: page k of the chunk that starts at smfn.
unsigned long sh_chunk_page(unsigned long smfn, unsigned int k);
// Machine address of an entry inside a pool page.
inline u64 sh_entry_pa(unsigned long smfn, const void *entry)
{
    return (static_cast<u64>(smfn) << PAGE_SHIFT) | (reinterpret_cast<uintptr_t>(entry) & 0xfff);
}

// Guest frames and their shadows.
mfn_t get_shadow_status(vcpu *v, mfn_t gmfn, u32 type);
void set_shadow_status(vcpu *v, mfn_t gmfn, u32 type, mfn_t smfn);
void delete_shadow_status(vcpu *v, mfn_t gmfn, u32 type, mfn_t smfn);
mfn_t sh_make_shadow(vcpu *v, mfn_t gmfn, u32 type);
void shadow_promote(vcpu *v, mfn_t gmfn, u32 type);
void shadow_demote(vcpu *v, mfn_t gmfn, u32 type);
inline bool mfn_is_out_of_sync(mfn_t gmfn)
{
    page_info *pg = mfn_to_page(mfn_x(gmfn));
    return (pg->count_info & PGC_page_table) && (pg->shadow_flags & SHF_out_of_sync_bit);
}
inline bool mfn_is_page_table(mfn_t gmfn)
{
    return mfn_to_page(mfn_x(gmfn))->count_info & PGC_page_table;
}

void sh_resync(vcpu *v, mfn_t gmfn);
void oos_hash_remove(vcpu *v, mfn_t gmfn);
void oos_hash_add(vcpu *v, mfn_t gmfn);
mfn_t oos_snapshot_lookup(vcpu *v, mfn_t gmfn);
void oos_fixup_add(vcpu *v, mfn_t gmfn, mfn_t smfn, unsigned long off);
int sh_unsync(vcpu *v, mfn_t gmfn);
void shadow_resync_current_vcpu(vcpu *v, int do_locking);
void shadow_sync_other_vcpus(vcpu *v, int do_locking);
void shadow_resync_all(vcpu *v, int do_locking);

// Shadow entries (by build).
template <unsigned int GL>
u32 shadow_set_l2e(vcpu *v, u64 *sl2e, u64 new_sl2e, mfn_t sl2mfn);
u32 shadow_set_l1e(vcpu *v, u64 *sl1e, u64 new_sl1e, mfn_t sl1mfn);
constexpr u32 SHADOW_SET_CHANGED = 0x1;
constexpr u32 SHADOW_SET_FLUSH = 0x2;
constexpr u32 SHADOW_SET_ERROR = 0x4;
inline bool sh_l1e_is_magic(u64 e)
{
    return (e >> 32) == 0xffffffffu && (e & _PAGE_PRESENT);
}

void sh_destroy_l1_shadow__guest_2(vcpu *v, mfn_t smfn);
void sh_destroy_l2_shadow__guest_2(vcpu *v, mfn_t smfn);
void sh_destroy_l1_shadow__guest_3(vcpu *v, mfn_t smfn);
void sh_destroy_l2_shadow__guest_3(vcpu *v, mfn_t smfn);
void sh_unhook_32b_mappings__guest_2(vcpu *v, mfn_t sl2mfn, int user_only);
void sh_unhook_pae_mappings__guest_3(vcpu *v, mfn_t sl2mfn, int user_only);

// Removal of write access (lock held): 0 nothing to do, 1 removed.
int sh_remove_write_access(vcpu *v, mfn_t gmfn, unsigned int level, unsigned long fault_addr);

// The vTLB.
void vtlb_insert(vcpu *v, unsigned long page, unsigned long frame, u32 pfec);
unsigned long vtlb_lookup(vcpu *v, unsigned long va, u32 pfec);
void vtlb_flush(vcpu *v);

// Top-level shadows (by build).
template <unsigned int GL>
void sh_update_cr3(vcpu *v, int do_locking);
template <unsigned int GL>
void sh_detach_old_tables(vcpu *v);
template <unsigned int GL>
unsigned long sh_gva_to_gfn(vcpu *v, unsigned long va, u32 *pfec);
template <unsigned int GL>
int sh_invlpg(vcpu *v, unsigned long va);
// The shadow l2 entry that maps va, or null when its top entry is empty.
template <unsigned int GL>
u64 *sh_get_sl2e_for_va(vcpu *v, unsigned long va, mfn_t *sl2mfn);

template <unsigned int GL>
int sh_page_fault(vcpu *v, unsigned long va, cpu_user_regs *regs);
void *sh_guest_map_l1e__guest_3(vcpu *v, unsigned long va, unsigned long *gl1mfn);
void sh_guest_get_eff_l1e__guest_3(vcpu *v, unsigned long va, void *eff_l1e);

// Audits of shadow tables against their guest tables (while audits are on).
void sh_audit_l1_table__guest_2(vcpu *v, mfn_t smfn);
void sh_audit_l1_table__guest_3(vcpu *v, mfn_t smfn);
void sh_audit_fl1_table__guest_2(vcpu *v, mfn_t smfn);
void sh_audit_fl1_table__guest_3(vcpu *v, mfn_t smfn);
void sh_audit_l2_table__guest_2(vcpu *v, mfn_t smfn);
void sh_audit_l2_table__guest_3(vcpu *v, mfn_t smfn);
template <unsigned int GL>
void sh_audit_gw(vcpu *v, walk_t<GL> *gw);

// The HVM layer's view of the guest.
inline unsigned long guest_cr(const vcpu *v, unsigned int n)
{
    return v->arch.hvm_vcpu.guest_cr[n];
}

}  // namespace vyr
