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

// RTC, HPET, PM timer, VGA cache, MTRR and PAT, Viridian (issue 18): the
// guest has no MTRRs to read, no Viridian leaf or MSR exists.
void rtc_migrate_timers(vcpu *)
{
}

void rtc_init(domain *)
{
}

void rtc_deinit(domain *)
{
}

void stdvga_init(domain *)
{
}

void stdvga_deinit(domain *)
{
}

void pmtimer_init(vcpu *)
{
}

void pmtimer_deinit(domain *)
{
}

void hpet_init(vcpu *)
{
}

void hpet_deinit(domain *)
{
}

void hvm_init_cacheattr_region_list(domain *)
{
}

void hvm_destroy_cacheattr_region_list(domain *)
{
}

int hvm_vcpu_cacheattr_init(vcpu *)
{
    return 0;
}

void hvm_vcpu_cacheattr_destroy(vcpu *)
{
}

u64 hvm_pat_cr(vcpu *)
{
    return 0x0007040600070406ull;
}

u64 hvm_mtrr_msr(vcpu *, u32)
{
    return 0;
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
