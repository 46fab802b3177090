// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives.
#include "core/pending_ops.h"

#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"

namespace vyr {

void hvm_cpu_down()
{
}

// --- The HVM layer's calls into subsystems not in the image yet (see
// pending_ops.h). ---

// VGA cache, Viridian (issue 18): no Viridian leaf or MSR exists.
void stdvga_init(domain *)
{
}

void stdvga_deinit(domain *)
{
}

int cpuid_viridian_leaves(unsigned int, unsigned int *, unsigned int *, unsigned int *,
                          unsigned int *)
{
    return 0;
}

int rdmsr_viridian_regs(u32, u32 *, u32 *)
{
    return 0;
}

int wrmsr_viridian_regs(u32, u32, u32)
{
    return 0;
}

int viridian_hypercall(cpu_user_regs *regs)
{
    regs->eax = static_cast<u32>(-38);
    return HVM_HCALL_completed;
}
// --- end of the HVM layer's calls ---


}  // namespace vyr
