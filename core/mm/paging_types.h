// The paging state kept in the domain and virtual-CPU records: the mode
// word, the shadow pool and hash, the log-dirty scaffolding, and per virtual
// CPU the top-level shadow copy, the vTLB and the out-of-sync slots.
#pragma once

#include "core/list.h"
#include "core/mm.h"
#include "core/mm/mm_lock.h"
#include "core/types.h"

namespace vyr {

struct shadow_page_info;
struct paging_mode;

// Paging-mode bits.
constexpr u32 PG_refcounts = 0x800;
constexpr u32 PG_log_dirty = 0x1000;
constexpr u32 PG_translate = 0x2000;
constexpr u32 PG_external = 0x4000;
constexpr u32 PG_SH_enable = 0x100000;
constexpr u32 PG_HAP_enable = 0x200000;

constexpr unsigned int SHADOW_HASH_BUCKETS = 251;
constexpr unsigned int SHADOW_MAX_ORDER = 2;
constexpr unsigned int SHADOW_OOS_PAGES = 3;
constexpr unsigned int VTLB_ENTRIES = 13;

struct shadow_domain {
    mm_lock_t lock;
    unsigned int opt_flags;
    list_head pinned_shadows;
    list_head freelists[SHADOW_MAX_ORDER + 1];
    list_head p2m_freelist;  // linked through page_info::list
    unsigned int total_pages;
    unsigned int free_pages;
    unsigned int p2m_pages;
    unsigned long unpaged_pagetable;  // frame of the 1:1 table; 0 = none
    shadow_page_info **hash_table;
    bool hash_walking;
    bool has_fast_mmio_entries;
    volatile u32 gtable_dirty_version;
    int oos_active;
    int process_dying_op;
};

struct log_dirty_domain {
    mm_lock_t lock;
    unsigned long top;  // root frame of the dirty bitmap; invalid while none
    unsigned int allocs;
    unsigned int failed_allocs;
    unsigned int fault_count;
    unsigned int dirty_count;
    int (*enable_log_dirty)(domain *d);
    int (*disable_log_dirty)(domain *d);
    void (*clean_dirty_bitmap)(domain *d);
};

struct paging_domain {
    u32 mode;
    shadow_domain shadow;
    log_dirty_domain log_dirty;
};

struct shadow_vtlb {
    unsigned long page_number;   // va >> 12
    unsigned long frame_number;  // gfn
    u32 pfec;                    // rights of the translation; 0 = empty
};

struct shadow_oos_fixup {
    int next;
    mfn_t smfn[2];
    unsigned long off[2];
};

struct shadow_vcpu {
    alignas(32) u64 l3table[4];  // the top-level table the hardware runs on
    u64 gl3e[4];                 // the guest's PAE top entries
    void *guest_vtable;          // the guest's top-level page
    mfn_t last_emulated_mfn_for_unshadow;
    unsigned long last_writeable_pte_smfn;
    unsigned long last_emulated_frame;
    mfn_t last_emulated_mfn;
    mfn_t oos[SHADOW_OOS_PAGES];
    mfn_t oos_snapshot[SHADOW_OOS_PAGES];
    shadow_oos_fixup oos_fixup[SHADOW_OOS_PAGES];
    bool process_dying;
};

struct paging_vcpu {
    const paging_mode *mode;
    bool last_write_was_pt;
    bool last_write_emul_ok;
    shadow_vtlb *vtlb;
    spinlock_t vtlb_lock;
    shadow_vcpu shadow;
};

}  // namespace vyr
