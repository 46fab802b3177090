// What the core tells a guest about itself: the hypervisor CPUID leaves, the
// two hypervisor MSRs and the hypercall page that writing one sets up.
#include "core/arch/traps.h"

#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/memory.h"
#include "core/version.h"

namespace vyr {

namespace {
const char signature[] = "VyrVMMVyrVMM";
}

int cpuid_hypervisor_leaves(u32 idx, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    u32 base;
    if (idx >= 0x40000000 && idx <= 0x40000002)
        base = 0x40000000;
    else if (idx >= 0x40000100 && idx <= 0x40000102)
        base = 0x40000100;
    else
        return 0;

    switch (idx - base) {
    case 0:
        *eax = base + 2;
        memcpy(ebx, signature + 0, 4);
        memcpy(ecx, signature + 4, 4);
        memcpy(edx, signature + 8, 4);
        break;
    case 1:
        *eax = (vyr_major_version() << 16) | vyr_minor_version();
        *ebx = *ecx = *edx = 0;
        break;
    default:
        *eax = 1;  // one hypercall page
        *ebx = MSR_HYPERCALL_PAGE;
        *ecx = is_hvm_vcpu(current) ? 0 : 1;
        *edx = 0;
        break;
    }
    return 1;
}

int rdmsr_hypervisor_regs(u32 idx, u32 *eax, u32 *edx)
{
    if (idx != MSR_HYPERVISOR_BASE && idx != MSR_HYPERCALL_PAGE)
        return 0;
    *eax = *edx = 0;
    return 1;
}

int wrmsr_hypervisor_regs(u32 idx, u32 eax, u32 edx)
{
    if (idx != MSR_HYPERVISOR_BASE && idx != MSR_HYPERCALL_PAGE)
        return 0;

    domain *d = current->domain;
    // A frame number that does not fit 32 bits names no guest frame (it
    // must not wrap onto a low one).
    u64 frame = (static_cast<u64>(edx) << 20) | (eax >> 12);
    unsigned long gmfn = frame >> 32 ? ~0ul : static_cast<unsigned long>(frame);
    unsigned int page_nr = eax & 0xFFF;
    if (page_nr != 0) {
        guest_printk(GLOG_WARNING, d->domain_id, "Out of range index %u to MSR %08x\n", page_nr,
                     MSR_HYPERVISOR_BASE);
        return 0;
    }

    unsigned long mfn = gmfn == ~0ul ? ~0ul : gmfn_to_mfn(d, gmfn);
    if (!mfn_valid(mfn) || !get_page_and_type(mfn_to_page(mfn), d, PGT_writable_page)) {
        guest_printk(GLOG_WARNING, d->domain_id, "Bad GMFN %lx (MFN %lx) to MSR %08x\n", gmfn, mfn,
                     idx);
        return 0;
    }
    hypercall_page_initialise(d, zalt_mfn_to_virt(mfn));
    put_page_and_type(mfn_to_page(mfn));
    return 1;
}

void hypercall_page_initialise(domain *d, void *page)
{
    // Breakpoints wherever no stub is written.
    memset(page, 0xCC, PAGE_SIZE);
    if (is_hvm_domain(d))
        hvm_hypercall_page_initialise(d, page);
}

}  // namespace vyr
