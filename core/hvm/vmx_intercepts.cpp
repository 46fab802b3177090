// The VMX layer's intercepts: CPUID adjustments, WBINVD, INVLPG and the MSRs
// that live in the VMCS, the MSR areas or the host.
#include "core/arch/cpufeature.h"
#include "core/arch/current.h"
#include "core/arch/extable.h"
#include "core/arch/processor.h"
#include "core/arch/traps.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/viridian.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx.h"
#include "core/hvm/vmx_insn.h"
#include "core/pending_ops.h"
#include "core/smp.h"

namespace vyr {

namespace {

// Answers the guest's CPUID, WBINVD, INVLPG, RDMSR and WRMSR when they exit to the hypervisor. The
// MSR handlers take the number from ECX and the value from or to EDX:EAX. They first try the
// registers with a fixed home, then a chain of sources in which the first that knows the MSR wins.
// Last-branch MSRs tie the two handlers together: a DEBUGCTL write that turns recording on gives
// them slots in the guest's MSR area, and until then they read as zero. The MSR handlers return an
// emulation status, with the exception already queued when they refuse.
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
constexpr u32 MSR_IA32_DEBUGCTLMSR = 0x1D9;
constexpr u32 MSR_IA32_MISC_ENABLE = 0x1A0;
constexpr u32 MSR_EFER = 0xC0000080;
constexpr u64 MISC_ENABLE_BTS_UNAVAIL = 1u << 11;
constexpr u64 MISC_ENABLE_PEBS_UNAVAIL = 1u << 12;
constexpr u64 DEBUGCTLMSR_LBR = 1;
constexpr u64 DEBUGCTLMSR_BTF = 2;

// Last-branch-record MSRs by host CPU model: ranges of {first, count}.
struct msr_range {
    u32 base, count;
};
// A zero count ends each table, and both loops over them stop on it, so a new table needs the same
// last entry.
constexpr msr_range core_lbr[] = {{0x1DD, 2}, {0x1C9, 1}, {0x40, 8}, {0, 0}};
constexpr msr_range core2_lbr[] = {{0x1DD, 2}, {0x1C9, 1}, {0x40, 4}, {0x60, 4}, {0, 0}};
constexpr msr_range p4_lbr[] = {{0x1D7, 2}, {0x1DA, 1}, {0x680, 16}, {0x6C0, 16}, {0, 0}};

// Picks the table by family and model of the boot processor. An unlisted model gives null, which
// the loops over the result treat as an empty table.
const msr_range *get_model_specific_lbr()
{
    const cpuinfo_x86 &c = boot_cpu_data;
    if (c.x86 == 6 && (c.x86_model == 9 || c.x86_model == 13 || c.x86_model == 14))
        return core_lbr;
    if (c.x86 == 6 && c.x86_model == 15)
        return core2_lbr;
    if (c.x86 == 15 && (c.x86_model == 3 || c.x86_model == 4 || c.x86_model == 6))
        return p4_lbr;
    return nullptr;
}

// The upper bound is exclusive: {0x40, 4} matches 0x40 to 0x43 and not 0x44.
bool is_last_branch_msr(u32 msr)
{
    const msr_range *lbr = get_model_specific_lbr();
    for (; lbr != nullptr && lbr->count != 0; lbr++)
        if (msr >= lbr->base && msr < lbr->base + lbr->count)
            return true;
    return false;
}

// Reads and writes in this range both end in #GP, so the guest does not learn the host's VMX
// capabilities.
bool is_vmx_capability_msr(u32 msr)
{
    return msr >= 0x480 && msr <= 0x48B;
}

// RDMSR of the host's register; false when the read faults.
bool rdmsr_safe(u32 msr, u64 *value)
{
    u32 lo = 0, hi = 0;
    int failed = 0;
    // If the read at label 1 faults, the exception table sends control to label 3, which sets
    // failed to 1 and jumps back to label 2, just past the instruction. The value is stored in
    // either case, so a caller must test the result before using it.
    asm volatile("1: rdmsr\n"
                 "2:\n\t"
                 ".pushsection .text.fixup, \"ax\"\n"
                 "3: movl $1, %2\n\t"
                 "jmp 2b\n\t"
                 ".popsection\n\t" EXTABLE_ENTRY("1b", "3b")
                 : "=a"(lo), "=d"(hi), "+r"(failed)
                 : "c"(msr));
    *value = lo | (static_cast<u64>(hi) << 32);
    return failed == 0;
}

int gp_fault()
{
    hvm_inject_exception(TRAP_gp_fault, 0, 0);
    return X86EMUL_RC_FAULT;
}

void wbinvd_ipi(void *)
{
    asm volatile("wbinvd" ::: "memory");
}

}  // namespace

void vmx_cpuid_intercept(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                         unsigned int *edx)
{
    // EAX is both the leaf number and the first output, so the leaf is kept before hvm_cpuid
    // overwrites it.
    unsigned int input = *eax;
    vcpu *v = current;
    unsigned int cores = v->domain->cores_per_socket;

    hvm_cpuid(input, eax, ebx, ecx, edx);
    switch (input) {
    case 0x4:
        // Doubles the core count to leave two APIC IDs for each core. The field in bits 26 to 31
        // holds the number less one: 2 cores give 3, or 0x0C000000. The mask clears bits 14 to 25
        // as well, so no logical processors are reported as sharing a cache.
        if (cores > 1)
            *eax = (*eax & 0x3FFF) | ((2 * cores - 1) << 26);
        break;
    case 0x1:
        // The count in EBX bits 16 to 23 must agree with leaf 4, but is not reduced by one: 4
        // cores give 8, or 0x00080000.
        if (cores > 1) {
            *edx |= 1u << 28;  // HTT
            *ebx = (*ebx & 0xFF00FFFF) | ((2 * cores) & 0xFF) << 16;
        }
        break;
    case 0x80000001: {
        // SYSCALL only for a 64-bit code segment (the L bit).
        if (__vmread(GUEST_CS_AR_BYTES) & (1u << 13))
            *edx |= 1u << 11;
        else
            *edx &= ~(1u << 11);
        break;
    }
    default:
        break;
    }
}

void vmx_wbinvd_intercept()
{
    // Cache contents matter to a guest only if it reaches real hardware, so for other domains the
    // instruction does nothing. The same holds where the processor cannot intercept WBINVD.
    if (!domain_has_ioports_or_devices(current->domain) || !cpu_has_wbinvd_exiting())
        return;
    (void)smp_call_function(wbinvd_ipi, nullptr, 0, 1);
    // smp_call_function leaves out the calling processor, which therefore writes back its own
    // caches here.
    wbinvd_ipi(nullptr);
}

void vmx_invlpg_intercept(unsigned long vaddr)
{
    // The translation tagged with the guest's VPID is dropped only when the paging code answers
    // that a flush is needed.
    vcpu *curr = current;
    if (paging_invlpg(curr, vaddr))
        vpid_sync_vcpu_gva(curr, vaddr);
}

int vmx_msr_read_intercept(cpu_user_regs *regs)
{
    u32 msr = regs->ecx;
    vcpu *v = current;
    u64 value = 0;

    switch (msr) {
    case MSR_IA32_SYSENTER_CS:
        value = __vmread(GUEST_SYSENTER_CS) & 0xFFFF;
        break;
    case MSR_IA32_SYSENTER_ESP:
        value = __vmread(GUEST_SYSENTER_ESP);
        break;
    case MSR_IA32_SYSENTER_EIP:
        value = __vmread(GUEST_SYSENTER_EIP);
        break;
    case MSR_IA32_DEBUGCTLMSR:
        value = __vmread(GUEST_IA32_DEBUGCTL) |
                (static_cast<u64>(__vmread(GUEST_IA32_DEBUGCTL_HIGH)) << 32);
        break;
    case MSR_IA32_MISC_ENABLE:
        if (!rdmsr_safe(msr, &value))
            return gp_fault();
        // Sets the two "unavailable" bits over the host's value, so that the guest does not try
        // branch trace storage or precise event sampling.
        value |= MISC_ENABLE_BTS_UNAVAIL | MISC_ENABLE_PEBS_UNAVAIL;
        break;
    case MSR_EFER:
        // Gives the guest's own copy; the host's EFER would show settings that the guest never
        // made.
        value = v->arch.hvm_vcpu.guest_efer;
        break;
    default: {
        if (is_vmx_capability_msr(msr))
            return gp_fault();
        // Must come before the last-branch test: once recording is on, these MSRs have slots here
        // with the guest's real values, and the zero below would hide them.
        if (vmx_read_guest_msr(msr, &value) == 0)
            break;
        if (is_last_branch_msr(msr)) {
            value = 0;
            break;
        }
        u32 lo = 0, hi = 0;
        if (rdmsr_viridian_regs(msr, &lo, &hi) || rdmsr_hypervisor_regs(msr, &lo, &hi)) {
            value = lo | (static_cast<u64>(hi) << 32);
            break;
        }
        // Last resort: an MSR that nothing above claims shows the host's value, or #GP if the host
        // does not have it.
        if (!rdmsr_safe(msr, &value))
            return gp_fault();
        break;
    }
    }
    // Reached only on success, so a refused read leaves the guest's EAX and EDX as they were.
    regs->eax = static_cast<u32>(value);
    regs->edx = static_cast<u32>(value >> 32);
    return X86EMUL_RC_OK;
}

int vmx_msr_write_intercept(cpu_user_regs *regs)
{
    u32 msr = regs->ecx;
    u64 value = regs->eax | (static_cast<u64>(regs->edx) << 32);
    vcpu *v = current;

    switch (msr) {
    case MSR_IA32_SYSENTER_CS:
        __vmwrite(GUEST_SYSENTER_CS, static_cast<unsigned long>(value));
        break;
    case MSR_IA32_SYSENTER_ESP:
        __vmwrite(GUEST_SYSENTER_ESP, static_cast<unsigned long>(value));
        break;
    case MSR_IA32_SYSENTER_EIP:
        __vmwrite(GUEST_SYSENTER_EIP, static_cast<unsigned long>(value));
        break;
    case MSR_IA32_DEBUGCTLMSR: {
        if (value == 0 || (value & ~(DEBUGCTLMSR_LBR | DEBUGCTLMSR_BTF)))
            break;
        int rc = 0;
        if (value & DEBUGCTLMSR_LBR) {
            const msr_range *lbr = get_model_specific_lbr();
            // Each MSR gets its slot before its intercept goes. In the other order a failed add
            // would leave the guest with direct access to a register that is not switched between
            // guest and host. The first failure ends both loops.
            for (; lbr != nullptr && lbr->count != 0 && rc == 0; lbr++)
                for (u32 i = 0; i < lbr->count && rc == 0; i++) {
                    rc = vmx_add_guest_msr(lbr->base + i);
                    if (rc == 0)
                        vmx_disable_intercept_for_msr(v, lbr->base + i);
                }
        }
        // Makes each exit reload the host's DEBUGCTL, so that the guest's setting does not stay in
        // force in the hypervisor.
        if (rc == 0)
            rc = vmx_add_host_load_msr(msr);
        if (rc != 0) {
            vmx_inject_hw_exception(v, TRAP_machine_check, HVM_DELIVER_NO_ERROR_CODE);
            break;
        }
        // Written last, when all the slots exist; after a failure the guest's DEBUGCTL keeps its
        // former value.
        __vmwrite(GUEST_IA32_DEBUGCTL, static_cast<unsigned long>(value));
        __vmwrite(GUEST_IA32_DEBUGCTL_HIGH, static_cast<unsigned long>(value >> 32));
        break;
    }
    case MSR_EFER:
        return hvm_set_efer(value);
    default:
        if (is_vmx_capability_msr(msr))
            return gp_fault();
        if (wrmsr_viridian_regs(msr, regs->eax, regs->edx))
            break;
        if (vmx_write_guest_msr(msr, value) == 0)
            break;
        // A write that gets this far still reports success, even if nothing takes the value.
        if (!is_last_branch_msr(msr))
            (void)wrmsr_hypervisor_regs(msr, regs->eax, regs->edx);
        break;
    }
    return X86EMUL_RC_OK;
}

}  // namespace vyr
