// Removal of write access, mappings and shadows of a guest frame.
#pragma once

#include "core/mm/shadow.h"

namespace vyr {

template <unsigned int GL>
int sh_guess_wrmap(vcpu *v, unsigned long vaddr, mfn_t gmfn);
int sh_remove_write_access_from_sl1p(vcpu *v, mfn_t gmfn, mfn_t smfn, unsigned long off);
// 1 when mappings were searched (the caller flushes), 0 when there were none.
int sh_remove_all_mappings(vcpu *v, mfn_t gmfn);
// Takes the shadow lock itself when this CPU does not hold it.
void sh_remove_shadows(vcpu *v, mfn_t gmfn, int fast, int all);
void sh_remove_all_shadows_and_parents(vcpu *v, mfn_t gmfn);
int sh_remove_shadow_via_pointer(vcpu *v, mfn_t smfn);
void sh_process_dying(vcpu *v);

}  // namespace vyr
