// The paging layer as the unit tests of the rest of the core see it (made
// weak, like the image's placeholders): no domain is translated, the map
// holds nothing, and set-up and teardown have nothing to do. The paging
// layer's own tests link the real one.
#include "core/bug.h"
#include "core/mm/p2m.h"
#include "core/mm/paging.h"
#include "core/mm/shadow_audit.h"
#include "core/mm/shadow_remove.h"
#include "core/mm/shadow_vram.h"

namespace vyr {

int paging_domain_init(domain *)
{
    return 0;
}

void paging_vcpu_init(vcpu *)
{
}

void paging_teardown(domain *)
{
}

void paging_final_teardown(domain *)
{
}

void paging_update_paging_modes(vcpu *)
{
}

void paging_dump_domain_info(domain *)
{
}

void paging_dump_vcpu_info(vcpu *)
{
}

void shadow_init_allocation(domain *, unsigned int)
{
}

mfn_t gfn_to_mfn(domain *, unsigned long, p2m_type_t *t)
{
    *t = p2m_mmio_dm;
    return INVALID_MFN;
}

int guest_physmap_add_page(domain *, unsigned long, unsigned long, unsigned int)
{
    return 0;
}

void guest_physmap_remove_page(domain *, unsigned long, unsigned long, unsigned int)
{
}

void shadow_audit_key_init()
{
}

// Reached only for shadow-paged domains.
void shadow_remove_all_shadows(vcpu *, unsigned long)
{
    BUG();
}

// What hvm_op asks of the paging layer: types stay as the map has them,
// nothing is shadowed or tracked.
p2m_type_t p2m_change_type(domain *d, unsigned long gfn, p2m_type_t, p2m_type_t)
{
    p2m_type_t t;
    (void)gfn_to_mfn(d, gfn, &t);
    return t;
}

void paging_update_cr3(vcpu *)
{
}

void paging_process_dying(vcpu *)
{
}

void paging_mark_dirty(domain *, unsigned long)
{
}

void sh_remove_shadows(vcpu *, mfn_t, int, int)
{
}

int shadow_track_dirty_vram(domain *, unsigned long, unsigned long, void *)
{
    return -22;
}

}  // namespace vyr
