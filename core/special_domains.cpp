// The two dummy domains that own frames no guest owns: hypervisor pages
// shared with privileged guests, and I/O frames.
#include "core/domain.h"
#include "core/mm.h"

namespace vyr {

namespace {
constexpr domid_t domid_io = 0x7FF1;
constexpr domid_t domid_vyr = 0x7FF2;
}  // namespace

void arch_init_memory()
{
    dom_vyr = domain_create(domid_vyr, DOMCRF_dummy, 0);
    BUG_ON(dom_vyr == nullptr);
    dom_io = domain_create(domid_io, DOMCRF_dummy, 0);
    BUG_ON(dom_io == nullptr);
}

}  // namespace vyr
