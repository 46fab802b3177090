// The frame table: one page_info per machine frame of the host, with the
// frame's owner, reference and type counts; the host mapping table and the
// machine-to-phys table beside it; and the conversions between heap
// indexes, machine frames and addresses.
#pragma once

#include "core/bug.h"
#include "core/cpumask.h"
#include "core/list.h"
#include "core/types.h"
#include "include/shared/zalt_info.h"

extern "C" zalt_info_t zalt_info;

namespace vyr {

struct domain;
struct vcpu;

constexpr unsigned int PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

// Machine frame number.
struct mfn_t {
    unsigned long m;
    constexpr bool operator==(const mfn_t &) const = default;
};
constexpr mfn_t _mfn(unsigned long m)
{
    return mfn_t{m};
}
constexpr unsigned long mfn_x(mfn_t m)
{
    return m.m;
}
constexpr mfn_t INVALID_MFN{~0ul};

struct page_info {
    list_head list;
    u32 count_info;
    union {
        struct {
            u32 _domain;  // owner as a pickled pointer; 0 = none
            unsigned long type_info;
        } inuse;
        struct {
            u32 order;  // buddy order of a free block
            cpumask_t cpumask;  // CPUs that may still hold TLB entries
        } free;
    } u;
    union {
        u32 tlbflush_timestamp;
        u32 shadow_flags;
    };
};
// The driver sizes zi_frametable by the image's __sizeof_struct_page_info.
static_assert(sizeof(page_info) == 24);
static_assert(__builtin_offsetof(page_info, count_info) == 8);
static_assert(__builtin_offsetof(page_info, u) == 12);
static_assert(__builtin_offsetof(page_info, tlbflush_timestamp) == 20);

// count_info.
constexpr u32 PGC_count_mask = (1u << 26) - 1;
constexpr unsigned int PGC_cacheattr_base = 26;
constexpr u32 PGC_cacheattr_mask = 7u << PGC_cacheattr_base;
constexpr u32 PGC_page_table = 1u << 29;
constexpr u32 PGC_allocated = 1u << 31;

// type_info.
constexpr unsigned long PGT_none = 0ul << 29;
constexpr unsigned long PGT_l1_page_table = 1ul << 29;
constexpr unsigned long PGT_l2_page_table = 2ul << 29;
constexpr unsigned long PGT_l3_page_table = 3ul << 29;
constexpr unsigned long PGT_l4_page_table = 4ul << 29;
constexpr unsigned long PGT_seg_desc_page = 5ul << 29;
constexpr unsigned long PGT_writable_page = 7ul << 29;
constexpr unsigned long PGT_type_mask = 7ul << 29;
constexpr unsigned long PGT_pinned = 1ul << 28;
constexpr unsigned long PGT_validated = 1ul << 27;
constexpr unsigned long PGT_pae_vyr_l2 = 1ul << 26;
constexpr unsigned long PGT_count_mask = (1ul << 26) - 1;

// Shadow flag: out of sync and allowed to become writable.
constexpr u32 SHF_out_of_sync = 1u << 29;

// A heap frame's machine-to-phys entry holds this plus its heap index.
constexpr u32 M2P_HEAP_BASE = 0xfffc0000;
constexpr u32 INVALID_M2P_ENTRY = ~0u;

struct zalt_vmap {
    void *vaddr;
};
static_assert(sizeof(zalt_vmap) == 4);

extern page_info *frame_table;
extern zalt_vmap *vmap_table;
extern u32 *_machine_to_phys_mapping;
extern unsigned long max_page;

extern domain *dom_vyr;
extern domain *dom_io;

inline page_info *mfn_to_page(unsigned long mfn)
{
    return frame_table + mfn;
}
inline unsigned long page_to_mfn(const page_info *pg)
{
    return static_cast<unsigned long>(pg - frame_table);
}
inline bool mfn_valid(unsigned long mfn)
{
    return mfn < max_page;
}

inline domain *page_get_owner(const page_info *pg)
{
    return reinterpret_cast<domain *>(static_cast<uintptr_t>(pg->u.inuse._domain));
}
inline void page_set_owner(page_info *pg, domain *d)
{
    pg->u.inuse._domain = static_cast<u32>(reinterpret_cast<uintptr_t>(d));
}

inline u32 get_gpfn_from_mfn(unsigned long mfn)
{
    return _machine_to_phys_mapping[mfn];
}
inline void set_gpfn_from_mfn(unsigned long mfn, u32 gpfn)
{
    _machine_to_phys_mapping[mfn] = gpfn;
}

// Heap frames are marked in the M2P; every other frame holds a guest frame
// number below the mark or ~0.
inline bool is_heap_mfn(unsigned long mfn)
{
    return get_gpfn_from_mfn(mfn) >= M2P_HEAP_BASE && get_gpfn_from_mfn(mfn) != INVALID_M2P_ENTRY;
}

// Address through which the core reaches a frame (heap frames: their
// kernel address; guest RAM: the device model's address of the page).
inline void *zalt_mfn_to_virt(unsigned long mfn)
{
    void *va = vmap_table[mfn].vaddr;
    ASSERT(va);
    return va;
}

// Set-up.
void init_frametable();
void arch_init_memory();

// References and types: 1 = success, 0 = failure.
[[nodiscard]] int get_page(page_info *page, domain *d);
void put_page(page_info *page);
[[nodiscard]] int get_page_type(page_info *page, unsigned long type);
void put_page_type(page_info *page);
[[nodiscard]] int get_page_and_type(page_info *page, domain *d, unsigned long type);
inline void put_page_and_type(page_info *page)
{
    put_page_type(page);
    put_page(page);
}
[[nodiscard]] int get_page_from_pagenr(unsigned long mfn, domain *d);
[[nodiscard]] int get_page_from_l1e(u64 l1e, domain *d);
void put_page_from_l1e(u64 l1e, domain *d);
int is_iomem_page(unsigned long mfn);
constexpr unsigned int pte_flags_to_cacheattr(u32 flags)
{
    return ((flags >> 5) & 4) | ((flags >> 3) & 3);
}
void cleanup_page_cacheattr(page_info *page);
void share_vyr_page_with_guest(page_info *page, domain *d, int readonly);
void share_vyr_page_with_privileged_guests(page_info *page, int readonly);

// The pages a domain owns (debug key 'q').
void dump_pageframe_info(domain *d);

// Memory-management steps of a paravirtual core that this hosted core does
// not support.
[[noreturn]] int alloc_page_type(page_info *page, unsigned long type);
[[noreturn]] void free_page_type(page_info *page, unsigned long type);
[[noreturn]] void destroy_gdt(vcpu *v);
[[noreturn]] void write_cr3(unsigned long cr3);
[[noreturn]] void write_ptbase(vcpu *v);
void make_cr3(vcpu *v, unsigned long mfn);
void queue_deferred_ops(domain *d, unsigned int ops);

// Questions the typing rules ask about a page's owner's paging mode.
bool paging_mode_shadow(const domain *d);
bool paging_mode_refcounts(const domain *d);
bool paging_mode_external(const domain *d);
void shadow_remove_all_shadows(vcpu *v, unsigned long mfn);

}  // namespace vyr
