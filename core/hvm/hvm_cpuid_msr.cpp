// What the guest sees of the processor: CPUID through the domain's policy,
// and the MSRs the HVM layer answers before the VMX layer.
#include "core/arch/traps.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/domctl.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/viridian.h"
#include "core/lib.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Answers CPUID and MSR accesses that the guest makes on the current virtual CPU. CPUID tries the
// hypervisor leaves, then the domain's policy, whose answer is adjusted for this virtual CPU. The
// MSR intercepts take the index from ECX and the value in EDX:EAX, handle the registers kept by
// the HVM layer and pass the others to hvm_funcs. MTRR accesses depend on the CPUID side through
// guest_has_mtrr.
constexpr u32 MSR_IA32_TSC = 0x10;
constexpr u32 MSR_IA32_APICBASE = 0x1B;
constexpr u32 MSR_MTRRcap = 0xFE;
constexpr u32 MSR_IA32_CR_PAT = 0x277;
constexpr u32 MSR_MTRRdefType = 0x2FF;
constexpr u32 CPUID1_EDX_MTRR = 1u << 12;
constexpr u32 CPUID1_EDX_APIC = 1u << 9;
constexpr u32 CPUID80000001_EDX_NX = 1u << 20;
constexpr unsigned long X86_EFLAGS_VM = 0x20000;

// The 24 bytes around the CPUID probe of one guest kernel that reads the
// highest leaf and misbehaves above 3.
constexpr u8 leaf0_probe[24] = {0xB8, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xA2, 0x64,
                                0x8B, 0x0D, 0x38, 0x00, 0x00, 0x00, 0x8F, 0x41,
                                0x34, 0x8F, 0x41, 0x30, 0x83, 0xF8, 0x03, 0x7F};
constexpr unsigned long leaf0_probe_eips[] = {0x801C5F7A, 0x801C9F1A};

bool is_leaf0_probe(vcpu *v)
{
    // The register tests run first, so guest memory is read just for a CPUID at one of the listed
    // addresses.
    cpu_user_regs *regs = guest_cpu_user_regs();
    if (hvm_guest_x86_mode(v) != 4 || !hvm_paging_enabled(v) ||
        (regs->eflags & X86_EFLAGS_VM))
        return false;
    segment_register ss;
    hvm_get_segment_register(v, x86_seg_ss, &ss);
    // On x86 the DPL of SS equals the current privilege level, so this keeps the match to kernel
    // code.
    if (ss.attr.fields.dpl != 0)
        return false;
    bool at = false;
    for (unsigned long eip : leaf0_probe_eips)
        at |= regs->eip == eip;
    if (!at)
        return false;
    u8 bytes[sizeof(leaf0_probe)];
    // The table starts five bytes before the instruction: for eip 0x801C5F7A the copy begins at
    // 0x801C5F75. The nofault variant keeps an unmapped page from raising a fault the guest did
    // not cause.
    if (hvm_copy_from_guest_virt_nofault(bytes, regs->eip - 5, sizeof(bytes), 0) != HVMCOPY_okay)
        return false;
    return memcmp(bytes, leaf0_probe, sizeof(bytes)) == 0;
}

// The guest sees MTRRs when its own CPUID leaf 1 shows them.
bool guest_has_mtrr()
{
    // c is an input as well, since hvm_cpuid reads the subleaf from it.
    unsigned int a = 1, b, c = 0, d;
    hvm_cpuid(1, &a, &b, &c, &d);
    return d & CPUID1_EDX_MTRR;
}

bool is_mtrr_msr(u32 msr)
{
    return (msr >= 0x200 && msr <= 0x20F) || msr == 0x250 || msr == 0x258 || msr == 0x259 ||
           (msr >= 0x268 && msr <= 0x26F) || msr == MSR_MTRRdefType;
}

// Asked by the read intercept, which answers 0 for these; writes to them go on to the VMX layer.
bool is_mce_msr(u32 msr)
{
    switch (msr) {
    case 0x179:
    case 0x17A:
    case 0x401:
    case 0x405:
    case 0x409:
    case 0x40D:
    case 0x411:
    case 0x415:
        return true;
    default:
        return false;
    }
}

int gp_fault()
{
    hvm_inject_exception(TRAP_gp_fault, 0, 0);
    return X86EMUL_RC_FAULT;
}

}  // namespace

void hvm_cpuid(unsigned int input, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
               unsigned int *edx)
{
    vcpu *v = current;
    domain *d = v->domain;
    // Saved first, because ecx is also an output that the calls below may overwrite.
    unsigned int subleaf = *ecx;

    // Asked before the core's own hypervisor leaves, so with the parameter set these win for a
    // leaf both would answer.
    if (d->arch.hvm_domain.params[HVM_PARAM_VIRIDIAN] &&
        cpuid_viridian_leaves(input, eax, ebx, ecx, edx))
        return;
    if (cpuid_hypervisor_leaves(input, eax, ebx, ecx, edx))
        return;

    domain_cpuid(d, input, subleaf, eax, ebx, ecx, edx);
    switch (input) {
    case 0:
        if (is_leaf0_probe(v))
            *eax = 3;
        break;
    // The top byte of EBX is the initial APIC ID, twice the virtual CPU number: number 3 gives
    // 0x06 there. The APIC feature bit disappears while the guest has its local APIC disabled, as
    // on hardware.
    case 1:
        *ebx = (*ebx & 0x00FFFFFFu) | (static_cast<unsigned int>(v->vcpu_id) * 2) << 24;
        if (vlapic_hw_disabled(v))
            *edx &= ~CPUID1_EDX_APIC;
        break;
    case 0x80000001:
        // No-execute lives in the PAE page-table format, so NX is shown when both parameters are
        // set.
        if (!(d->arch.hvm_domain.params[HVM_PARAM_PAE_ENABLED] &&
              d->arch.hvm_domain.params[HVM_PARAM_NX_ENABLED]))
            *edx &= ~CPUID80000001_EDX_NX;
        break;
    default:
        break;
    }
}

int hvm_msr_read_intercept(cpu_user_regs *regs)
{
    vcpu *v = current;
    u32 msr = regs->ecx;
    u64 value;

    if (msr == MSR_IA32_TSC) {
        value = hvm_get_guest_tsc(v);
    } else if (msr == MSR_IA32_APICBASE) {
        value = vlapic_base_msr(v);
    } else if (is_mce_msr(msr)) {
        value = 0;
    } else if (msr == MSR_IA32_CR_PAT) {
        value = hvm_pat_cr(v);
    } else if (msr == MSR_MTRRcap || is_mtrr_msr(msr)) {
        if (!guest_has_mtrr())
            return gp_fault();
        value = hvm_mtrr_msr(v, msr);
    } else {
        // Returns past the register writes below, so the VMX handler has to fill EAX and EDX
        // itself.
        return hvm_funcs.msr_read_intercept(regs);
    }
    regs->eax = static_cast<u32>(value);
    regs->edx = static_cast<u32>(value >> 32);
    return X86EMUL_RC_OK;
}

int hvm_msr_write_intercept(cpu_user_regs *regs)
{
    vcpu *v = current;
    u32 msr = regs->ecx;
    u64 value = regs->eax | (static_cast<u64>(regs->edx) << 32);

    if (msr == MSR_IA32_TSC) {
        hvm_set_guest_tsc(v, value);
        pt_reset(v);
    } else if (msr == MSR_IA32_APICBASE) {
        vlapic_msr_set(v, value);
    } else if (msr == MSR_MTRRcap) {
        // MTRRcap is read-only, and is_mtrr_msr leaves it out, so the write is refused here.
        return gp_fault();
    } else if (is_mtrr_msr(msr)) {
        if (!guest_has_mtrr())
            return gp_fault();
        WARN();
    } else if (msr == MSR_IA32_CR_PAT) {
        WARN();
    } else {
        return hvm_funcs.msr_write_intercept(regs);
    }
    return X86EMUL_RC_OK;
}

}  // namespace vyr
