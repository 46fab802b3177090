// Domain control: the domctl operation of the control side.
#pragma once

#include "core/types.h"
#include "include/shared/domctl.h"

namespace vyr {

struct domain;

long do_domctl(void *u_domctl);
// The x86 commands (only the CPUID override).
long arch_do_domctl(vyr_domctl_t *op, void *u_domctl);

// The CPUID override table of a domain: the first entry of the leaf whose
// sub-leaf matches (or is unused) answers; no entry gives zeros.
void domain_cpuid(domain *d, u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
// Stores an override: 0, or -2 when the table is full.
[[nodiscard]] int domain_set_cpuid(domain *d, const vyr_domctl_cpuid &c);

// The kill path a destroy request would start: 0, -22 or -11.
[[nodiscard]] int domain_kill(domain *d);
[[nodiscard]] int domain_relinquish_resources(domain *d);

}  // namespace vyr
