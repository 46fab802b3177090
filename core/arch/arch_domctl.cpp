// The x86 domctl commands: only the CPUID overrides of a domain.
#include "core/domctl.h"

#include "core/domain.h"

namespace vyr {

long arch_do_domctl(vyr_domctl_t *op, void *)
{
    switch (op->cmd) {
    case VYR_DOMCTL_set_cpuid: {
        domain *d = rcu_lock_domain_by_id(op->domain);
        if (d == nullptr)
            return -3;
        return domain_set_cpuid(d, op->u.cpuid);
    }
    default:
        return -38;
    }
}

}  // namespace vyr
