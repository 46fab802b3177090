// The enlightenment interface: CPUID leaves 0x40000000-0x40000005, the
// synthetic MSRs (OS identity, hypercall page, VP index, fast EOI/ICR/TPR),
// and four hypercalls.
#include "core/hvm/viridian.h"

#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/hvm_op.h"
#include "core/hvm/support.h"
#include "core/hvm/vlapic.h"
#include "core/lib.h"
#include "core/memory.h"
#include "core/mm.h"
#include "core/perfc.h"
#include "core/sched.h"

namespace vyr {

namespace {

// Answers a guest's CPUID queries, synthetic MSR accesses and hypercalls for the current vCPU. The
// CPUID and MSR entry points first check the domain's parameter and return 0 when the access is
// not theirs. A guest is expected to write its OS identity first: until then the hypercall MSR
// drops writes, and the version and recommendation leaves read as zero. The identity and the
// hypercall page address are kept per domain, while the recommendations and spin count are shared
// by all domains.
constexpr u32 VIRIDIAN_MSR_GUEST_OS_ID = 0x40000000;
constexpr u32 VIRIDIAN_MSR_HYPERCALL = 0x40000001;
constexpr u32 VIRIDIAN_MSR_VP_INDEX = 0x40000002;
constexpr u32 VIRIDIAN_MSR_EOI = 0x40000070;
constexpr u32 VIRIDIAN_MSR_ICR = 0x40000071;
constexpr u32 VIRIDIAN_MSR_TPR = 0x40000072;

// Both the value leaf 0x40000000 reports and the bound of the range check; a new leaf needs this
// raised.
constexpr unsigned int VIRIDIAN_CPUID_HIGHEST = 0x40000005;

constexpr u16 HvSwitchVirtualAddressSpace = 1;
constexpr u16 HvFlushVirtualAddressSpace = 2;
constexpr u16 HvFlushVirtualAddressList = 3;
constexpr u16 HvNotifyLongSpinWait = 8;

constexpr u16 HV_STATUS_SUCCESS = 0;
constexpr u16 HV_STATUS_INVALID_HYPERCALL_CODE = 2;
constexpr u16 HV_STATUS_INVALID_ALIGNMENT = 4;
constexpr u16 HV_STATUS_INVALID_PARAMETER = 5;

constexpr long EAGAIN = 11;
constexpr u32 ICR_DELIVERY_STATUS = 1u << 12;
constexpr u32 ICR2_DEST_MASK = 0xFF000000u;

// Bits 40 to 47 of the identity: 0x0001040500000100 gives 4.
unsigned int os_field(u64 guest_os_id)
{
    return static_cast<unsigned int>(guest_os_id >> 40) & 0xFF;
}

void print_enabled_features(domain *d, u32 features)
{
    guest_printk(GLOG_INFO, d->domain_id, "Viridian features enabled\n");
    // Each set bit should have a name in viridian_debug_feature_text, which otherwise prints a
    // complaint of its own.
    for (unsigned int bit = 0; bit < 32; bit++)
        if (features & (1u << bit))
            guest_printk(GLOG_INFO, d->domain_id, "  %s\n",
                         viridian_debug_feature_text(1u << bit));
}

// Splits the identity into its fields: 0xABCD04050607089A prints vendor abcd, os 4, major 5, minor
// 6, sp 7 and build 89a.
void dump_guest_os_id(domain *d)
{
    u64 id = d->viridian.guest_os_id;
    domid_t domid = d->domain_id;
    guest_printk(GLOG_INFO, domid, "Guest os:\n");
    guest_printk(GLOG_INFO, domid, "\tvendor: %x\n", static_cast<unsigned int>(id >> 48) & 0xFFFF);
    guest_printk(GLOG_INFO, domid, "\tos: %x\n", os_field(id));
    guest_printk(GLOG_INFO, domid, "\tmajor: %x\n", static_cast<unsigned int>(id >> 32) & 0xFF);
    guest_printk(GLOG_INFO, domid, "\tminor: %x\n", static_cast<unsigned int>(id >> 24) & 0xFF);
    guest_printk(GLOG_INFO, domid, "\tsp: %x\n", static_cast<unsigned int>(id >> 16) & 0xFF);
    guest_printk(GLOG_INFO, domid, "\tbuild: %x\n", static_cast<unsigned int>(id) & 0xFFFF);
}

// The page starts with: set bit 31 of EAX, VMCALL, RET; the rest traps.
void enable_hypercall_page()
{
    domain *d = current->domain;
    // The shift also drops the enable bit: 0x1001 names frame 1.
    unsigned long gmfn = static_cast<unsigned long>(d->viridian.hypercall_gpa >> 12);
    unsigned long mfn = gmfn_to_mfn(d, gmfn);
    // The writable type reference keeps the frame from changing its use while it is written. On
    // failure no reference is held, and the MSR keeps the value already stored.
    if (!mfn_valid(mfn) || !get_page_and_type(mfn_to_page(mfn), d, PGT_writable_page)) {
        guest_printk(GLOG_WARNING, d->domain_id, "Bad GMFN %lx (MFN %lx)\n", gmfn, mfn);
        return;
    }
    auto *p = static_cast<u8 *>(zalt_mfn_to_virt(mfn));
    // This has to run first: the copy below replaces only the first five bytes of what it writes,
    // and VMCALL and RET remain at bytes 5 to 8.
    hvm_hypercall_page_initialise(d, p);
    static constexpr u8 or_eax_bit31[5] = {0x0D, 0x00, 0x00, 0x00, 0x80};
    memcpy(p, or_eax_bit31, sizeof(or_eax_bit31));
    // Byte 9 is left as it was; from byte 10 on, a stray jump meets a breakpoint instruction.
    memset(p + 10, 0xCC, PAGE_SIZE - 10);
    put_page_and_type(mfn_to_page(mfn));
}

// The whole space of every vCPU of the domain; HVM_HCALL_preempted while
// another flush holds the domain, so the guest repeats the call.
bool flush_all_preempted()
{
    // Other results count as a finished flush.
    return hvmop_flush_tlb_all() == -EAGAIN;
}

}  // namespace

bool viridian_enabled(domain *d)
{
    return d->arch.hvm_domain.params[HVM_PARAM_VIRIDIAN] != 0;
}

int cpuid_viridian_leaves(unsigned int leaf, unsigned int *eax, unsigned int *ebx,
                          unsigned int *ecx, unsigned int *edx)
{
    domain *d = current->domain;
    // Leaves the outputs untouched, so the caller can fill them from its own leaves.
    if (!viridian_enabled(d) || leaf < 0x40000000 || leaf > VIRIDIAN_CPUID_HIGHEST)
        return 0;

    *eax = *ebx = *ecx = *edx = 0;
    u64 os_id = d->viridian.guest_os_id;
    switch (leaf) {
    case 0x40000000:
        *eax = VIRIDIAN_CPUID_HIGHEST;
        *ebx = 0x7263694D;
        *ecx = 0x666F736F;
        *edx = 0x76482074;
        break;
    case 0x40000001:
        *eax = 0x31237648;
        break;
    case 0x40000002:
        if (os_id != 0) {
            *eax = 1;        // build
            *ebx = 0x30002;  // version 3.2
        }
        break;
    case 0x40000003:
        *eax = 0x70;
        break;
    case 0x40000004:
        // An OS field of 3 or less gets zeros here, just like a guest without an identity.
        if (os_id != 0 && os_field(os_id) > 3) {
            u32 features = viridian_recommendations & ~VIRIDIAN_MASTER_ENABLE;
            *eax = features;
            // The spin count below is reported even when no feature bit is left.
            if (features != 0)
                print_enabled_features(d, features);
            *ebx = viridian_long_spin_count;
        }
        break;
    // Leaf 0x40000005 ends here: answered, with zeros.
    default:
        break;
    }
    return 1;
}

int rdmsr_viridian_regs(u32 idx, u32 *eax, u32 *edx)
{
    vcpu *v = current;
    domain *d = v->domain;
    if (!viridian_enabled(d))
        return 0;

    u64 value;
    switch (idx) {
    case VIRIDIAN_MSR_GUEST_OS_ID:
        perfc_incr(mshv_rdmsr_osid);
        value = d->viridian.guest_os_id;
        break;
    case VIRIDIAN_MSR_HYPERCALL:
        perfc_incr(mshv_rdmsr_hc_page);
        value = d->viridian.hypercall_gpa;
        break;
    case VIRIDIAN_MSR_VP_INDEX:
        perfc_incr(mshv_rdmsr_vp_index);
        value = static_cast<u32>(v->vcpu_id);
        break;
    case VIRIDIAN_MSR_ICR:
        perfc_incr(mshv_rdmsr_icr);
        guest_printk(GLOG_WARNING, d->domain_id, "viridian get ICR seen (*** unexpected ***)\n");
        value = vlapic_get_reg(v, APIC_ICR) |
                static_cast<u64>(vlapic_get_reg(v, APIC_ICR2)) << 32;
        break;
    case VIRIDIAN_MSR_TPR:
        perfc_incr(mshv_rdmsr_tpr);
        value = vlapic_get_reg(v, APIC_TASKPRI);
        break;
    // The EOI register is write-only, so reading it ends here as well, with the outputs untouched.
    default:
        return 0;
    }
    *eax = static_cast<u32>(value);
    *edx = static_cast<u32>(value >> 32);
    return 1;
}

int wrmsr_viridian_regs(u32 idx, u32 eax, u32 edx)
{
    vcpu *v = current;
    domain *d = v->domain;
    if (!viridian_enabled(d))
        return 0;

    u64 value = eax | static_cast<u64>(edx) << 32;
    switch (idx) {
    case VIRIDIAN_MSR_GUEST_OS_ID:
        perfc_incr(mshv_wrmsr_osid);
        // Writing zero takes the identity back; a hypercall page set earlier stays as it is.
        d->viridian.guest_os_id = value;
        dump_guest_os_id(d);
        break;
    case VIRIDIAN_MSR_HYPERCALL:
        perfc_incr(mshv_wrmsr_hc_page);
        guest_printk(GLOG_INFO, d->domain_id, "Set hypercall page %llx.\n",
                     static_cast<unsigned long long>(value));
        // The write is dropped but still counts as handled, so the guest sees no fault from it.
        if (d->viridian.guest_os_id == 0)
            break;
        // Stored before the page is built, because enable_hypercall_page takes the frame number
        // from this field.
        d->viridian.hypercall_gpa = value;
        if (value & 1)
            enable_hypercall_page();
        break;
    case VIRIDIAN_MSR_VP_INDEX:
        perfc_incr(mshv_wrmsr_vp_index);
        guest_printk(GLOG_INFO, d->domain_id, "Set VP index %llu.\n",
                     static_cast<unsigned long long>(value));
        // The index is read-only: the attempt is logged and then reported as not handled.
        return 0;
    case VIRIDIAN_MSR_EOI:
        perfc_incr(mshv_wrmsr_eoi);
        // The written value does not matter; the vCPU's current interrupt is ended.
        vlapic_EOI_set(v);
        break;
    case VIRIDIAN_MSR_ICR: {
        perfc_incr(mshv_wrmsr_icr);
        u32 low = eax & ~ICR_DELIVERY_STATUS;
        u32 high = edx & ICR2_DEST_MASK;
        // The destination is stored even when the IPI has to wait, while the command word below is
        // stored only after it was sent.
        vlapic_set_reg(v, APIC_ICR2, high);
        // An IPI that must wait (INIT, start-up) is not repeated: the
        // write completes either way.
        if (vlapic_ipi(v, low, high) == X86EMUL_RC_OK)
            vlapic_set_reg(v, APIC_ICR, low);
        break;
    }
    case VIRIDIAN_MSR_TPR:
        perfc_incr(mshv_wrmsr_tpr);
        // The priority is eight bits wide: 0x1F7 is stored as 0xF7.
        vlapic_set_reg(v, APIC_TASKPRI, eax & 0xFF);
        break;
    default:
        return 0;
    }
    return 1;
}

int viridian_hypercall(cpu_user_regs *regs)
{
    u16 status = HV_STATUS_SUCCESS;
    u32 reps_done = 0;

    // Only 32-bit protected mode is served. In other modes the call completes with status and
    // count zero and does nothing.
    if (hvm_guest_x86_mode(current) == 4) {
        u32 eax = regs->eax;
        u16 code = static_cast<u16>(eax);
        // A fast call carries its input in ECX itself; otherwise ECX is the guest-physical address
        // of the input.
        bool fast = eax & (1u << 16);
        // The repeat count is bits 32 to 43 of the input value, which are the low 12 bits of EDX.
        u32 rep_count = regs->edx & 0xFFF;
        u32 input = regs->ecx;

        switch (code) {
        case HvSwitchVirtualAddressSpace: {
            perfc_incr(mshv_call_sw_addr_space);
            u32 cr3 = input;
            if (!fast) {
                // The input must be aligned to 4 bytes here: 0x2010 passes and 0x2012 does not.
                if (input & 3) {
                    status = HV_STATUS_INVALID_ALIGNMENT;
                    break;
                }
                if (hvm_copy_from_guest_phys(&cr3, input, sizeof(cr3)) != HVMCOPY_okay) {
                    status = HV_STATUS_INVALID_PARAMETER;
                    break;
                }
            }
            (void)hvm_set_cr3(cr3);
            break;
        }
        case HvFlushVirtualAddressList:
            // The list is not read: the whole space is flushed.
            perfc_incr(mshv_call_flush_tlb_list);
            // Returns before any register is written, so the repeated call finds its input intact.
            if (flush_all_preempted())
                return HVM_HCALL_preempted;
            // A full flush covers every listed address, so all repeats are reported as done.
            reps_done = rep_count;
            break;
        case HvFlushVirtualAddressSpace:
            perfc_incr(mshv_call_flush_tlb_all);
            if (flush_all_preempted())
                return HVM_HCALL_preempted;
            break;
        case HvNotifyLongSpinWait:
            perfc_incr(mshv_call_long_wait);
            (void)do_sched_op_compat(SCHEDOP_yield, 0);
            break;
        default:
            printk("Viridian hypercall %x unsupported\n", code);
            status = HV_STATUS_INVALID_HYPERCALL_CODE;
            break;
        }
    }

    // Status goes to the low half of the result and the completed repeats to bits 32 to 43.
    regs->eax = status;
    regs->edx = reps_done & 0xFFF;
    return HVM_HCALL_completed;
}

}  // namespace vyr
