// The guest-physical map: for each guest frame the machine frame behind it
// and the kind of memory the guest sees there, in a three-level table of
// PAE-format entries whose pages come from the shadow pool.
#pragma once

#include "core/domain.h"
#include "core/mm.h"
#include "core/mm/mm_lock.h"

namespace vyr {

enum p2m_type_t : int {
    p2m_invalid = 0,
    p2m_ram_rw = 1,
    p2m_ram_logdirty = 2,
    p2m_ram_ro = 3,
    p2m_mmio_dm = 4,
    p2m_mmio_direct = 5,
};

constexpr bool p2m_is_ram(p2m_type_t t)
{
    return t >= p2m_ram_rw && t <= p2m_ram_ro;
}
constexpr bool p2m_is_valid(p2m_type_t t)
{
    return t >= p2m_ram_rw && t <= p2m_mmio_direct;
}
constexpr bool p2m_is_mmio(p2m_type_t t)
{
    return t == p2m_mmio_dm || t == p2m_mmio_direct;
}

// Page-table entry flags (PAE format, low word).
constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_RW = 0x002;
constexpr u32 _PAGE_USER = 0x004;
constexpr u32 _PAGE_PWT = 0x008;
constexpr u32 _PAGE_PCD = 0x010;
constexpr u32 _PAGE_ACCESSED = 0x020;
constexpr u32 _PAGE_DIRTY = 0x040;
constexpr u32 _PAGE_PSE = 0x080;
constexpr u32 _PAGE_PAT = 0x080;
constexpr u32 _PAGE_GLOBAL = 0x100;
constexpr u32 _PAGE_NX_BIT = 0x80000000;  // NX as a 32-bit flag word
constexpr u64 PADDR_MASK = 0x000ffffffffff000ull;

constexpr u32 p2m_type_to_flags(p2m_type_t t)
{
    u32 f = (static_cast<u32>(t) & 7) << 9;
    switch (t) {
    case p2m_ram_rw:
        return f | 0x67;
    case p2m_ram_logdirty:
    case p2m_ram_ro:
        return f | 0x65;
    case p2m_mmio_direct:
        return f | 0x77;
    default:
        return f;
    }
}
constexpr p2m_type_t p2m_flags_to_type(u32 flags)
{
    return static_cast<p2m_type_t>((flags >> 9) & 7);
}

inline u64 l1e_from_pfn(unsigned long pfn, u32 flags)
{
    return (static_cast<u64>(pfn) << PAGE_SHIFT) | flags;
}
inline unsigned long l1e_get_pfn(u64 e)
{
    return static_cast<unsigned long>((e & PADDR_MASK) >> PAGE_SHIFT);
}
inline u32 l1e_get_flags(u64 e)
{
    return static_cast<u32>(e & 0xfff);
}

// The one way entries that a lock-free reader may see are written: the
// low word (with the present bit) goes last.
inline void safe_write_pte(u64 *p, u64 v)
{
    volatile u32 *w = reinterpret_cast<volatile u32 *>(p);
    w[0] = 0;
    w[1] = static_cast<u32>(v >> 32);
    w[0] = static_cast<u32>(v);
}
// Locked compare-exchange of a page-table entry (4 or 8 bytes); the value
// found is left in *old. Entries are naturally aligned, which the compiler
// cannot assume of a u64 here, hence cmpxchg8b by hand.
inline bool pte_cmpxchg(u32 *p, u32 *old, u32 nw)
{
    return __atomic_compare_exchange_n(p, old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool pte_cmpxchg(u64 *p, u64 *old, u64 nw)
{
    u64 prev;
    asm volatile("lock; cmpxchg8b %1"
                 : "=A"(prev), "+m"(*p)
                 : "b"(static_cast<u32>(nw)), "c"(static_cast<u32>(nw >> 32)), "0"(*old)
                 : "memory");
    bool ok = prev == *old;
    *old = prev;
    return ok;
}
// An atomic read of an entry another CPU may be writing.
inline u32 read_pte(const u32 *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
inline u64 read_pte(const u64 *p)
{
    u64 v = 0;
    pte_cmpxchg(const_cast<u64 *>(p), &v, 0);
    return v;
}
// The same for an entry only safe_write_pte writes, without the locked
// instruction (the p2m is looked up at every access the emulator makes): a
// present entry's high word is taken between two reads of its low word
// that agree, which a write (low word cleared first) cannot pass between.
inline u64 read_written_pte(const u64 *p)
{
    const volatile u32 *w = reinterpret_cast<const volatile u32 *>(p);
    for (;;) {
        const u32 lo = w[0];
        if (!(lo & _PAGE_PRESENT))
            return lo;
        const u32 hi = w[1];
        if (w[0] == lo)
            return static_cast<u64>(hi) << 32 | lo;
    }
}

struct p2m_domain {
    mm_lock_t lock;
    list_head pages;  // every table page, through page_info::list
    page_info *(*alloc_page)(domain *d);
    void (*free_page)(domain *d, page_info *pg);
    int (*set_entry)(domain *d, unsigned long gfn, mfn_t mfn, unsigned int page_order,
                     p2m_type_t t);
    mfn_t (*get_entry)(domain *d, unsigned long gfn, p2m_type_t *t);
    mfn_t (*get_entry_current)(unsigned long gfn, p2m_type_t *t);
    void (*change_entry_type_global)(domain *d, p2m_type_t ot, p2m_type_t nt);
    unsigned long max_mapped_pfn;
};

inline bool paging_mode_translate(const domain *d)
{
    return d->arch.paging.mode & PG_translate;
}

// Lookups: an untranslated domain names machine frames directly.
inline mfn_t _gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t)
{
    if (!paging_mode_translate(d)) {
        *t = p2m_ram_rw;
        return _mfn(gfn);
    }
    if (current_domain() == d)
        return d->arch.p2m->get_entry_current(gfn, t);
    return d->arch.p2m->get_entry(d, gfn, t);
}
mfn_t gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t);
inline unsigned long mfn_to_gfn(domain *d, unsigned long mfn)
{
    if (!paging_mode_translate(d))
        return mfn;
    ASSERT(!is_heap_mfn(mfn));
    return get_gpfn_from_mfn(mfn);
}

[[nodiscard]] int p2m_init(domain *d);
[[nodiscard]] int p2m_alloc_table(domain *d, page_info *(*alloc_page)(domain *),
                                  void (*free_page)(domain *, page_info *));
void p2m_teardown(domain *d);
void p2m_final_teardown(domain *d);

// 1 success, 0 failure.
int set_p2m_entry(domain *d, unsigned long gfn, mfn_t mfn, unsigned int page_order, p2m_type_t t);
[[nodiscard]] int guest_physmap_add_entry(domain *d, unsigned long gfn, unsigned long mfn,
                                          unsigned int page_order, p2m_type_t t);
[[nodiscard]] int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn,
                                         unsigned int page_order);
void guest_physmap_remove_page(domain *d, unsigned long gfn, unsigned long mfn,
                               unsigned int page_order);
p2m_type_t p2m_change_type(domain *d, unsigned long gfn, p2m_type_t ot, p2m_type_t nt);
void p2m_change_entry_type_global(domain *d, p2m_type_t ot, p2m_type_t nt);
int set_mmio_p2m_entry(domain *d, unsigned long gfn, mfn_t mfn);
int clear_mmio_p2m_entry(domain *d, unsigned long gfn);

// The one place p2m entries are written (level 1 leaves, 2, 3 top).
void paging_write_p2m_entry(domain *d, unsigned long gfn, u64 *p, mfn_t table_mfn, u64 new_e,
                            unsigned int level);

}  // namespace vyr
