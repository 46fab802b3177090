// Consistency audits of the shadow code, switched by debug key 'O'.
#pragma once

#include "core/mm/shadow.h"

namespace vyr {

extern int shadow_audit_enable;

void shadow_audit_key(unsigned char key);
void shadow_audit_key_init();

// Each failure prints its message and stops; nothing runs while audits
// are off.
void sh_hash_audit_bucket(domain *d, unsigned int bucket);
void oos_audit_hash_is_present(domain *d, mfn_t gmfn);
// The message of the first rule a shadow entry's flags break, or null.
const char *sh_audit_flags(vcpu *v, int level, u32 gflags, u32 sflags);

}  // namespace vyr
