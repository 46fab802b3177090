// The shadow paging code's common ground: shadow types, the view of a pool
// page's frame-table entry, the shadow lock, and the pool and hash
// operations every part of the shadow code uses.
#pragma once

#include "core/domain.h"
#include "core/mm.h"
#include "core/mm/p2m.h"
#include "core/page_alloc.h"

namespace vyr {

enum : unsigned int {
    SHT_none = 0,
    SHT_l1_32 = 1,
    SHT_fl1_32 = 2,
    SHT_l2_32 = 3,
    SHT_l1_pae = 4,
    SHT_fl1_pae = 5,
    SHT_l2_pae = 6,
    SHT_l2h_pae = 7,
    SHT_l1_64 = 8,
    SHT_fl1_64 = 9,
    SHT_l2_64 = 10,
    SHT_l2h_64 = 11,
    SHT_l3_64 = 12,
    SHT_l4_64 = 13,
    SHT_p2m_table = 14,
    SHT_monitor_table = 15,
    SHT_oos_snapshot = 16,
    SHT_unused = 17,
};

// A pool page's frame-table entry as the shadow code reads it.
struct shadow_page_info {
    union {
        u32 backpointer;  // the guest frame shadowed
        u32 order;        // in a free chunk's head
    };
    union {
        u32 next_shadow;  // hash chain (a frame; 0 ends the chain)
        u32 tlbflush_timestamp;
    };
    u32 type : 5;
    u32 pinned : 1;
    u32 count : 26;
    u32 mbz;
    union {
        list_head list;
        u64 up;  // machine address of the one entry pointing here
    };
};
static_assert(sizeof(shadow_page_info) == sizeof(page_info));
static_assert(__builtin_offsetof(shadow_page_info, mbz) == 12);
static_assert(__builtin_offsetof(shadow_page_info, up) == 16);

inline shadow_page_info *mfn_to_shadow_page(unsigned long mfn)
{
    return reinterpret_cast<shadow_page_info *>(mfn_to_page(mfn));
}
inline unsigned long shadow_page_to_mfn(const shadow_page_info *sp)
{
    return page_to_mfn(reinterpret_cast<const page_info *>(sp));
}
inline void *sh_map(unsigned long mfn)
{
    return zalt_mfn_to_virt(mfn);
}

// Shadow types whose shadows are top-level (pinned on the MRU list).
constexpr u32 SHF_pinnable = (1u << SHT_l2_32) | (1u << SHT_l2_pae) | (1u << SHT_l2h_pae) |
                             (1u << SHT_l4_64);
constexpr u32 SHF_no_guest_frame = (1u << SHT_fl1_32) | (1u << SHT_fl1_pae) | (1u << SHT_fl1_64) |
                                   (1u << SHT_monitor_table);
constexpr u32 SHF_page_type_mask = 0x3ffe;  // bits 1-13 of a guest frame's shadow_flags
constexpr u32 SHF_oos_may_write = 1u << 29;
constexpr u32 SHF_out_of_sync_bit = 1u << 30;
constexpr u32 SHF_pagetable_dying = 1u << 31;

unsigned int shadow_order(unsigned int type);
unsigned int shadow_max_order(const domain *d);
unsigned int shadow_min_acceptable_pages(const domain *d);
inline bool sh_type_is_pinnable(vcpu *, unsigned int t)
{
    return (SHF_pinnable >> t) & 1;
}

// The shadow lock.
void shadow_lock_take(domain *d, const char *func);
inline void shadow_unlock(domain *d)
{
    mm_lock_release(&d->arch.paging.shadow.lock);
}
inline bool shadow_locked_by_me(const domain *d)
{
    return mm_locked_by_me(&d->arch.paging.shadow.lock);
}
#define shadow_lock(d) ::vyr::shadow_lock_take((d), __func__)

// Mode-word questions.
inline bool shadow_mode_enabled(const domain *d)
{
    return d->arch.paging.mode & PG_SH_enable;
}
inline bool shadow_mode_refcounts(const domain *d)
{
    return paging_mode_refcounts(d);
}
inline bool shadow_mode_external(const domain *d)
{
    return paging_mode_external(d);
}
inline bool shadow_mode_translate_and_external(const domain *d)
{
    return paging_mode_translate(d) && paging_mode_external(d);
}
inline bool shadow_mode_log_dirty(const domain *d)
{
    return d->arch.paging.mode & PG_log_dirty;
}
// One mode bit on or off (lock held, not the current domain): 0, -EINVAL
// when the bit is already so, -ENOMEM when the pool cannot be had or given
// back.
[[nodiscard]] int shadow_one_bit_enable(domain *d, u32 bit);
[[nodiscard]] int shadow_one_bit_disable(domain *d, u32 bit);

// The pool (lock held unless noted).
[[nodiscard]] int sh_set_allocation(domain *d, unsigned int pages, int *preempted);
void shadow_init_allocation(domain *d, unsigned int megabytes);  // takes the lock
void shadow_prealloc(domain *d, u32 type, unsigned int count);
mfn_t shadow_alloc(domain *d, u32 type, unsigned long backpointer);
void shadow_free(domain *d, mfn_t smfn);
page_info *shadow_alloc_p2m_page(domain *d);  // takes the lock
void shadow_free_p2m_page(domain *d, page_info *pg);

// References and pins.
[[nodiscard]] int sh_get_ref(vcpu *v, mfn_t smfn, u64 entry_pa);
void sh_put_ref(vcpu *v, mfn_t smfn, u64 entry_pa);
int sh_pin(vcpu *v, mfn_t smfn);
void sh_unpin(vcpu *v, mfn_t smfn);
void sh_destroy_shadow(vcpu *v, mfn_t smfn);
void shadow_unhook_mappings(vcpu *v, mfn_t smfn, int user_only);
void shadow_blow_tables(domain *d);
void shadow_blow_tables_per_domain(domain *d);  // takes the lock
// The acting virtual CPU for pool work: the current one if it belongs to d.
vcpu *shadow_acting_vcpu(domain *d);

// The hash.
unsigned int sh_hash(unsigned long n, unsigned int t);
[[nodiscard]] int shadow_hash_alloc(domain *d);
void shadow_hash_teardown(domain *d);
mfn_t shadow_hash_lookup(vcpu *v, unsigned long n, unsigned int t);
void shadow_hash_insert(vcpu *v, unsigned long n, unsigned int t, mfn_t smfn);
void shadow_hash_delete(vcpu *v, unsigned long n, unsigned int t, mfn_t smfn);
using hash_callback_t = int (*)(vcpu *v, mfn_t smfn, mfn_t target);
void hash_foreach(vcpu *v, unsigned int callback_mask, const hash_callback_t callbacks[],
                  mfn_t target);

// Flushes the TLBs of every CPU the domain may have run on.
void shadow_flush_domain_tlbs(domain *d);

}  // namespace vyr
