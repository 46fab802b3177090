// Propagation of guest entries into shadow entries and re-validation of
// shadows after guest page-table writes.
#pragma once

#include "core/mm/shadow_internal.h"

namespace vyr {

enum fetch_type_t : unsigned int {
    ft_prefetch = 1,
    ft_demand_read = 2,
    ft_demand_write = 6,
};
constexpr unsigned int FETCH_TYPE_WRITE = 0x4;

// Magic shadow l1 entries: the high word all ones is reserved to the
// hardware, so an access through one faults with the reserved bit set.
constexpr u64 SH_L1E_GNP = ~0ull;
inline u64 sh_l1e_mmio(unsigned long gfn, u32 gflags)
{
    return (0xffffffffull << 32) | (static_cast<u32>(gfn) << 4) | (gflags & 0x6) | 0x1;
}
inline bool sh_l1e_is_gnp(u64 e)
{
    return e == SH_L1E_GNP;
}
inline bool sh_l1e_is_mmio(u64 e)
{
    return sh_l1e_is_magic(e) && !(e & 0x8);
}
inline unsigned long sh_l1e_mmio_get_gfn(u64 e)
{
    return (static_cast<u32>(e) & 0xfffffff0u) >> 4;
}

template <unsigned int GL>
u64 l1e_propagate_from_guest(vcpu *v, typename guest_pt<GL>::gpte_t gl1e, mfn_t gmfn, fetch_type_t ft,
                             p2m_type_t p2mt);
template <unsigned int GL>
u64 *shadow_get_l1e(vcpu *v, unsigned long va, mfn_t *sl1mfn);
template <unsigned int GL>
u64 *shadow_get_and_create_l1e(vcpu *v, walk_t<GL> *gw, mfn_t *sl1mfn, fetch_type_t ft);
template <unsigned int GL>
void sh_prefetch(vcpu *v, walk_t<GL> *gw, u64 *ptr_sl1e, mfn_t sl1mfn);

u32 sh_validate_guest_entry(vcpu *v, mfn_t gmfn, const void *entry, u32 size);
void sh_validate_guest_pt_write(vcpu *v, mfn_t gmfn, const void *entry, u32 size);

}  // namespace vyr
