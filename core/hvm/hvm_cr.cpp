// The guest's control registers, EFER and TSC as the HVM layer keeps them.
#include "core/arch/cpufeature.h"
#include "core/arch/tsc.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/mm.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Checks the guest's register writes, keeps the accepted values in guest_cr and guest_efer, and
// passes them to the hardware and paging layers. With shadow paging, guest_table holds a counted
// reference on the CR3 frame while paging is on; it is taken when PG is set or CR3 changes and
// dropped when PG is cleared. The TSC is kept as an offset from the host's. Reserved bits are
// treated differently: CR0 writes lose them silently, CR4 writes raise a general protection fault.
constexpr unsigned long HVM_CR0_GUEST_RESERVED_BITS = ~0xE005003Ful;
constexpr unsigned long HVM_CR4_GUEST_RESERVED_BITS = ~0x7FFul;
constexpr unsigned long CR4_PAGING_BITS = 0xB0;  // PSE, PAE, PGE

bool is_ram(p2m_type_t t)
{
    return t == p2m_ram_rw || t == p2m_ram_logdirty || t == p2m_ram_ro;
}

// Takes a reference on the guest frame of a CR3 value; the machine frame, or
// INVALID_MFN when the frame cannot serve as a page-table root.
unsigned long get_cr3_frame(vcpu *v, unsigned long cr3)
{
    p2m_type_t t;
    // The shift drops the low bits of CR3: 0x12345020 names frame 0x12345. The reference is taken
    // last, so a failed check leaves nothing to release.
    unsigned long mfn = mfn_x(gfn_to_mfn(v->domain, cr3 >> PAGE_SHIFT, &t));
    if (!is_ram(t) || !mfn_valid(mfn) || !get_page(mfn_to_page(mfn), v->domain))
        return mfn_x(INVALID_MFN);
    return mfn;
}

int inject_gp()
{
    hvm_inject_exception(TRAP_gp_fault, 0, 0);
    return X86EMUL_RC_FAULT;
}

}  // namespace

void hvm_put_guest_table(vcpu *v)
{
    if (v->arch.guest_table != 0)
        put_page(mfn_to_page(v->arch.guest_table));
    // Zero means no root is held, so a second call releases nothing.
    v->arch.guest_table = 0;
}

int hvm_set_cr0(unsigned long value)
{
    vcpu *v = current;
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    unsigned long old = hv.guest_cr[0];
    bool shadow = !v->domain->arch.hvm_domain.hap_enabled;

    value = (value & ~HVM_CR0_GUEST_RESERVED_BITS) | X86_CR0_ET;
    // Paging without protected mode is invalid on x86: a write of 0x80000000 becomes 0x80000010
    // with ET and faults here, before any state has changed.
    if ((value & (X86_CR0_PE | X86_CR0_PG)) == X86_CR0_PG)
        return inject_gp();

    if ((value & X86_CR0_PG) && !(old & X86_CR0_PG)) {
        if (hv.guest_efer & EFER_LME) {
            if (!(hv.guest_cr[4] & X86_CR4_PAE))
                return inject_gp();
            hv.guest_efer |= EFER_LMA;
        }
        if (shadow) {
            // A CR3 written while paging was off was merely stored by hvm_set_cr3, so its frame is
            // checked and referenced now.
            unsigned long mfn = get_cr3_frame(v, hv.guest_cr[3]);
            if (mfn == mfn_x(INVALID_MFN)) {
                guest_printk(GLOG_ERR, v->domain->domain_id,
                             "Invalid CR3 value = %lx (mfn=%lx)\n", hv.guest_cr[3], mfn);
                domain_crash(v->domain);
                return X86EMUL_RC_CANNOT;
            }
            v->arch.guest_table = mfn;
        }
    } else if (!(value & X86_CR0_PG) && (old & X86_CR0_PG) && shadow) {
        hvm_put_guest_table(v);
    }
    // No-fill cache mode belongs to domains with assigned devices: none here.

    hv.guest_cr[0] = value;
    // Runs after guest_cr is stored, as the hook is given just the register number. The paging
    // mode is recomputed after that, and only if PG changed.
    hvm_funcs.update_guest_cr(v, 0);
    if ((value ^ old) & X86_CR0_PG)
        paging_update_paging_modes(v);
    return X86EMUL_RC_OK;
}

int hvm_set_cr3(unsigned long value)
{
    vcpu *v = current;
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    if (hvm_paging_enabled(v) && !v->domain->arch.hvm_domain.hap_enabled &&
        value != hv.guest_cr[3]) {
        unsigned long mfn = get_cr3_frame(v, value);
        if (mfn == mfn_x(INVALID_MFN)) {
            guest_printk(GLOG_ERR, v->domain->domain_id, "Invalid CR3\n");
            domain_crash(v->domain);
            return X86EMUL_RC_CANNOT;
        }
        // The old root is released after the new one is held. Thus a bad value leaves the old root
        // in place, and two values naming the same frame, such as 0x12345000 and 0x12345020, do
        // not drop its last reference in between.
        hvm_put_guest_table(v);
        v->arch.guest_table = mfn;
    }
    hv.guest_cr[3] = value;
    // Called even for an unchanged value, because reloading CR3 flushes the TLB on x86.
    paging_update_cr3(v);
    return X86EMUL_RC_OK;
}

int hvm_set_cr4(unsigned long value)
{
    vcpu *v = current;
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    if (value & HVM_CR4_GUEST_RESERVED_BITS)
        return inject_gp();
    unsigned long old = hv.guest_cr[4];
    hv.guest_cr[4] = value;
    hvm_funcs.update_guest_cr(v, 4);
    if ((old ^ value) & CR4_PAGING_BITS)
        paging_update_paging_modes(v);
    return X86EMUL_RC_OK;
}

int hvm_set_efer(u64 value)
{
    vcpu *v = current;
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    int domid = v->domain->domain_id;

    // This 32-bit core has no long mode, and FFXSR exists only on other
    // vendors' processors.
    u64 allowed = EFER_SCE | EFER_LMA | EFER_NX;
    // A bit the processor lacks is refused, since loading it into the real EFER would fault.
    if (!cpu_has_nx)
        allowed &= ~EFER_NX;
    if (!boot_cpu_has(X86_FEATURE_SYSCALL))
        allowed &= ~EFER_SCE;
    if (value & ~allowed) {
        guest_printk(GLOG_WARNING, domid, "Trying to set reserved bit in EFER: %llx\n",
                     static_cast<unsigned long long>(value));
        return inject_gp();
    }
    if ((value & EFER_NX) && v->domain->arch.hvm_domain.params[HVM_PARAM_NX_ENABLED] == 0) {
        guest_printk(GLOG_WARNING, domid, "Trying to set NXE when it was disabled\n");
        return inject_gp();
    }
    if (((value ^ hv.guest_efer) & EFER_LME) && hvm_paging_enabled(v)) {
        guest_printk(GLOG_WARNING, domid, "Trying to change EFER.LME with paging enabled\n");
        return inject_gp();
    }
    // LMA reflects the processor's state, so the guest's value for it is ignored and the current
    // one kept.
    hv.guest_efer = (value & ~EFER_LMA) | (hv.guest_efer & EFER_LMA);
    hvm_funcs.update_guest_efer(v);
    return X86EMUL_RC_OK;
}

void hvm_set_guest_tsc(vcpu *v, u64 guest_tsc)
{
    // Unsigned wrap-around makes this work for a guest TSC behind the host's: setting 0 at host
    // 1000 stores 2^64 - 1000, and at host 1500 the sum wraps to 500.
    v->arch.hvm_vcpu.cache_tsc_offset = guest_tsc - rdtsc();
    hvm_funcs.set_tsc_offset(v, v->arch.hvm_vcpu.cache_tsc_offset);
}

u64 hvm_get_guest_tsc(vcpu *v)
{
    return rdtsc() + v->arch.hvm_vcpu.cache_tsc_offset;
}

void hvm_rdtsc_intercept(cpu_user_regs *regs)
{
    // Uses the same offset that was given to the hardware, so intercepted reads agree with direct
    // ones.
    u64 tsc = hvm_get_guest_tsc(current);
    regs->eax = static_cast<u32>(tsc);
    regs->edx = static_cast<u32>(tsc >> 32);
}

}  // namespace vyr
