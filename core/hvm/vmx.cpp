// The VMX instance of the hardware-virtualisation operations: domain and
// virtual-CPU set-up, segment and control registers, TSC, events, the lazy
// FPU and debug registers.
#include "core/hvm/vmx.h"

#include "core/arch/cpufeature.h"
#include "core/arch/current.h"
#include "core/arch/i387.h"
#include "core/arch/processor.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/pending_ops.h"

namespace vyr {

extern unsigned long mmu_cr4_features;

namespace {

constexpr u32 MSR_EFER = 0xC0000080;
constexpr u64 EFER_SCE = 1;
constexpr u64 EFER_LMA = 1ull << 10;
constexpr unsigned long X86_EFLAGS_TF = 0x100;
constexpr unsigned long X86_EFLAGS_VM = 0x20000;
// The frame number is the physical base below shifted right by 12, so the two constants must
// change together.
constexpr unsigned long APIC_DEFAULT_GFN = 0xFEE00;
constexpr unsigned long APIC_DEFAULT_PHYS_BASE = 0xFEE00000;

arch_vmx_struct &vmx_of(vcpu *v)
{
    return v->arch.hvm_vcpu.u.vmx;
}

bool uses_hap(const vcpu *v)
{
    return v->domain->arch.hvm_domain.hap_enabled;
}

// This is the set of exceptions that exit while the guest is in protected mode;
// vmx_update_guest_cr replaces it with all ones during emulated real mode.
u32 normal_exception_bitmap(const vcpu *v)
{
    return uses_hap(v) ? HVM_TRAP_MASK_HAP : HVM_TRAP_MASK_SHADOW;
}

// VMCS fields of the segments the table operations name.
struct segment_fields {
    unsigned long sel, limit, base, ar;
};
// The table is indexed directly by x86_segment, so the rows must keep the order of that
// enumeration. The assertion below pins only CS, TR and LDTR; swapping two rows between them would
// compile and silently mix up segments. GDTR and IDTR have no row because they lack a selector and
// attributes.
constexpr segment_fields seg_fields[] = {
    {GUEST_CS_SELECTOR, GUEST_CS_LIMIT, GUEST_CS_BASE, GUEST_CS_AR_BYTES},
    {GUEST_SS_SELECTOR, GUEST_SS_LIMIT, GUEST_SS_BASE, GUEST_SS_AR_BYTES},
    {GUEST_DS_SELECTOR, GUEST_DS_LIMIT, GUEST_DS_BASE, GUEST_DS_AR_BYTES},
    {GUEST_ES_SELECTOR, GUEST_ES_LIMIT, GUEST_ES_BASE, GUEST_ES_AR_BYTES},
    {GUEST_FS_SELECTOR, GUEST_FS_LIMIT, GUEST_FS_BASE, GUEST_FS_AR_BYTES},
    {GUEST_GS_SELECTOR, GUEST_GS_LIMIT, GUEST_GS_BASE, GUEST_GS_AR_BYTES},
    {GUEST_TR_SELECTOR, GUEST_TR_LIMIT, GUEST_TR_BASE, GUEST_TR_AR_BYTES},
    {GUEST_LDTR_SELECTOR, GUEST_LDTR_LIMIT, GUEST_LDTR_BASE, GUEST_LDTR_AR_BYTES},
};
static_assert(x86_seg_cs == 0 && x86_seg_tr == 6 && x86_seg_ldtr == 7);

// Debug registers.
#define READ_DR(n)                                             \
    [] {                                                       \
        unsigned long v;                                       \
        asm volatile("mov %%db" #n ", %0" : "=r"(v));          \
        return v;                                              \
    }()
// The register number is pasted into the instruction text, so it must be a literal digit and
// cannot be a variable.
#define WRITE_DR(n, val) asm volatile("mov %0, %%db" #n : : "r"(val))

// The two instructions differ in effect: fnsave also reinitialises the FPU, while fxsave leaves
// its contents in place. After this call the registers must not be relied on to hold the guest's
// state.
void fpu_save(vcpu *v)
{
    if (boot_cpu_has(X86_FEATURE_FXSR))
        asm volatile("fxsave %0" : "=m"(v->arch.guest_context.fpu_ctxt));
    else
        asm volatile("fnsave %0; fwait" : "=m"(v->arch.guest_context.fpu_ctxt));
}

// On failure nothing stays allocated: if the APIC page cannot be had, the VPID taken just before
// is given back. vmx_domain_destroy releases the two in reverse order.
int vmx_domain_initialise(domain *d)
{
    vmx_domain &vd = d->arch.hvm_domain.vmx;
    vd.ept_control.etmt = 6;  // write-back
    vd.ept_control.gaw = 3;   // four levels
    vd.ept_control.asr = d->arch.phys_table;

    int rc = vmx_alloc_vpid(d);
    if (rc != 0)
        return rc;
    rc = vmx_alloc_vlapic_mapping(d);
    if (rc != 0) {
        vmx_free_vpid(d);
        return rc;
    }
    return 0;
}

void vmx_domain_destroy(domain *d)
{
    vmx_free_vlapic_mapping(d);
    vmx_free_vpid(d);
}

int vmx_vcpu_initialise(vcpu *v)
{
    // The lock is set up before any step that may enter the VMCS.
    spin_lock_init(&vmx_of(v).vmcs_lock);
    v->arch.schedule_tail = vmx_do_resume;
    v->arch.ctxt_switch_from = vmx_ctxt_switch_from;
    v->arch.ctxt_switch_to = vmx_ctxt_switch_to;

    int rc = vmx_create_vmcs(v);
    if (rc != 0) {
        printk("<1>%s:%d: Failed to create VMCS for vcpu %d: err=%d.\n", __FILE__, __LINE__,
               v->vcpu_id, rc);
        return rc;
    }
    // This must follow vmx_create_vmcs, since it writes addresses into the new VMCS, and it uses
    // the page that vmx_domain_initialise allocated for the domain.
    vmx_install_vlapic_mapping(v);
    // The guest's firmware finds itself on the boot processor.
    if (v->vcpu_id == 0)
        v->arch.guest_context.user_regs.eax = 1;
    return 0;
}

void vmx_vcpu_destroy(vcpu *v)
{
    vmx_destroy_vmcs(v);
}

int vmx_dummy_save_cpu_ctxt(vcpu *, void *)
{
    zalt_printk("!!! DUMMY: save_cpu_ctxt\n");
    return 0;
}

int vmx_dummy_load_cpu_ctxt(vcpu *, void *)
{
    zalt_printk("!!! DUMMY: load_cpu_ctxt\n");
    return 0;
}

int vmx_dummy_do_pmu_interrupt(cpu_user_regs *)
{
    zalt_printk("!!! DUMMY: do_pmu_interrupt\n");
    return 0;
}

int vmx_dummy_fpu_dirty_intercept()
{
    zalt_printk("!!! DUMMY: fpu_dirty_intercept\n");
    return 0;
}

int vmx_dummy_set_uc_mode(vcpu *)
{
    zalt_printk("!!! DUMMY: set_uc_mode\n");
    return 0;
}

// The argument is unused, here and in the setter below: both act on the VMCS loaded on this
// processor, so they suit only the running virtual CPU.
unsigned int vmx_get_interrupt_shadow(vcpu *)
{
    return static_cast<unsigned int>(__vmread(GUEST_INTERRUPTIBILITY_INFO));
}

void vmx_set_interrupt_shadow(vcpu *, unsigned int intr_shadow)
{
    __vmwrite(GUEST_INTERRUPTIBILITY_INFO, intr_shadow);
}

// The result is 0 for real mode, 1 for virtual-8086 mode, and otherwise the operand size in bytes,
// 2 or 4. The guest's own CR0.PE is tested first because emulated real mode runs with PE set in
// the hardware register. CS attributes of 0xc09b have bit 14 set and give 4.
int vmx_guest_x86_mode(vcpu *v)
{
    if (!(v->arch.hvm_vcpu.guest_cr[0] & X86_CR0_PE))
        return 0;
    if (guest_cpu_user_regs()->eflags & X86_EFLAGS_VM)
        return 1;
    // CS.D: a 32-bit code segment.
    return (__vmread(GUEST_CS_AR_BYTES) & (1u << 14)) ? 4 : 2;
}

void vmx_update_host_cr3(vcpu *v)
{
    vmx_vmcs_enter(v);
    // The processor loads this field into CR3 at the next VM exit, so it has to follow changes of
    // v->arch.cr3.
    __vmwrite(HOST_CR3, v->arch.cr3);
    vmx_vmcs_exit(v);
    WARN();
}

// EFER is a register of the physical processor, so changing it for a virtual CPU that is not
// running here would affect the wrong guest. Only the SCE bit is taken from the guest: a host
// value of 0x801 with the guest's bit clear becomes 0x800. The write is skipped when nothing
// changes.
void vmx_update_guest_efer(vcpu *v)
{
    if (v != current)
        return;
    // SYSCALL in the guest uses the host's EFER.SCE.
    u64 efer = rdmsr(MSR_EFER);
    u64 want = (efer & ~EFER_SCE) | (v->arch.hvm_vcpu.guest_efer & EFER_SCE);
    if (want != efer)
        wrmsr(MSR_EFER, want);
}

void vmx_flush_guest_tlbs()
{
    vpid_sync_all();
}

// The offset is written in two halves so that a 32-bit unsigned long loses nothing:
// 0xffffffff00000000 stores 0 in the low field and 0xffffffff in the high one.
void vmx_set_tsc_offset(vcpu *v, u64 offset)
{
    vmx_vmcs_enter(v);
    __vmwrite(TSC_OFFSET, static_cast<unsigned long>(offset));
    __vmwrite(TSC_OFFSET_HIGH, static_cast<unsigned long>(offset >> 32));
    vmx_vmcs_exit(v);
}

void vmx_inject_exception(unsigned int trapnr, int errcode, unsigned long cr2)
{
    vcpu *curr = current;
    vmx_inject_hw_exception(curr, trapnr, errcode);
    // The address matters only for page faults; for other vectors the guest's CR2 must stay as it
    // was.
    if (trapnr == TRAP_page_fault)
        curr->arch.hvm_vcpu.guest_cr[2] = cr2;
    if (trapnr == TRAP_debug && (guest_cpu_user_regs()->eflags & X86_EFLAGS_TF)) {
        // The guest's debug registers have to be loaded before DR6 is changed. Otherwise the new
        // bit would be merged into a foreign value and lost at the next load. As the load also
        // sets flag_dr_dirty, vmx_save_dr later keeps the bit. A DR6 of 0xffff0ff0 becomes
        // 0xffff4ff0.
        __restore_debug_registers(curr);
        unsigned long dr6 = READ_DR(6) | 0x4000;  // single step
        WRITE_DR(6, dr6);
    }
}

// The four PAE pointers of a guest with PAE paging, for hardware-assisted
// paging.
void vmx_load_pdptrs(vcpu *v)
{
    // With nested paging the processor takes these pointers from the VMCS at entry, not from guest
    // memory, so they must be refreshed when CR3 is updated. Guests without paging, without PAE or
    // in long mode do not use them, and the function returns without touching the VMCS.
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    unsigned long cr3 = hv.guest_cr[3];
    if (!(hv.guest_cr[0] & X86_CR0_PG) || !(hv.guest_cr[4] & X86_CR4_PAE) ||
        (hv.guest_efer & EFER_LMA))
        return;
    // The table must be 32-byte aligned, which also ensures that its four 8-byte entries never
    // cross a page. A CR3 of 0x12345020 selects guest frame 0x12345 and offset 0x20.
    if (cr3 & 0x1F) {
        domain_crash(v->domain);
        return;
    }
    p2m_type_t t;
    mfn_t mfn = gfn_to_mfn(v->domain, cr3 >> PAGE_SHIFT, &t);
    // Only frames backed by RAM can be read through a host mapping; with any other type the domain
    // is crashed.
    if (t != p2m_ram_rw && t != p2m_ram_logdirty && t != p2m_ram_ro) {
        domain_crash(v->domain);
        return;
    }
    const u64 *pdptr = reinterpret_cast<const u64 *>(
        static_cast<const char *>(zalt_mfn_to_virt(mfn_x(mfn))) + (cr3 & ~PAGE_MASK));
    vmx_vmcs_enter(v);
    // Full and high fields alternate, hence the step of two: entry 3 goes to GUEST_PDPTR0 + 6 and
    // GUEST_PDPTR0_HIGH + 6.
    for (unsigned int i = 0; i < 4; i++) {
        __vmwrite(GUEST_PDPTR0 + 2 * i, static_cast<unsigned long>(pdptr[i]));
        __vmwrite(GUEST_PDPTR0_HIGH + 2 * i, static_cast<unsigned long>(pdptr[i] >> 32));
    }
    vmx_vmcs_exit(v);
}

int vmx_event_pending(vcpu *v)
{
    // The VMCS is read without being entered first, which works only for the running virtual CPU.
    ASSERT(v == current);
    return (__vmread(VM_ENTRY_INTR_INFO) & INTR_INFO_VALID_MASK) != 0;
}

}  // namespace

// The initialisers are positional and must match the member order of hvm_function_table.
// Neighbours with the same signature, such as the two context functions, could be swapped without
// a compile error.
hvm_function_table vmx_function_table = {
    "VMX",
    0,
    vmx_domain_initialise,
    vmx_domain_destroy,
    vmx_vcpu_initialise,
    vmx_vcpu_destroy,
    vmx_dummy_save_cpu_ctxt,
    vmx_dummy_load_cpu_ctxt,
    vmx_get_interrupt_shadow,
    vmx_set_interrupt_shadow,
    vmx_guest_x86_mode,
    vmx_get_segment_register,
    vmx_set_segment_register,
    vmx_update_host_cr3,
    vmx_update_guest_cr,
    vmx_update_guest_efer,
    vmx_flush_guest_tlbs,
    vmx_set_tsc_offset,
    vmx_inject_exception,
    vmx_init_hypercall_page,
    vmx_event_pending,
    vmx_dummy_do_pmu_interrupt,
    vmx_cpu_up,
    vmx_cpu_down,
    vmx_cpuid_intercept,
    vmx_wbinvd_intercept,
    vmx_dummy_fpu_dirty_intercept,
    vmx_msr_read_intercept,
    vmx_msr_write_intercept,
    vmx_invlpg_intercept,
    vmx_dummy_set_uc_mode,
};

// Reads the VMCS and converts the attributes to the generic layout. In emulated real mode the VMCS
// holds virtual-8086 versions of the segments, so those with a clear bit in vm86_segment_mask are
// passed to vmx_realmode_get_segment. With a mask of 0x2, SS is returned as read while CS is
// replaced. LDTR is never replaced.
void vmx_get_segment_register(vcpu *v, x86_segment seg, segment_register *reg)
{
    vmx_vmcs_enter(v);
    if (seg == x86_seg_gdtr || seg == x86_seg_idtr) {
        bool gdt = seg == x86_seg_gdtr;
        *reg = segment_register{};
        reg->limit = static_cast<u32>(__vmread(gdt ? GUEST_GDTR_LIMIT : GUEST_IDTR_LIMIT));
        reg->base = __vmread(gdt ? GUEST_GDTR_BASE : GUEST_IDTR_BASE);
        vmx_vmcs_exit(v);
        return;
    }
    BUG_ON(seg > x86_seg_ldtr);
    const segment_fields &f = seg_fields[seg];
    u32 attr = static_cast<u32>(__vmread(f.ar));
    reg->sel = static_cast<u16>(__vmread(f.sel));
    reg->limit = static_cast<u32>(__vmread(f.limit));
    reg->base = __vmread(f.base);
    vmx_vmcs_exit(v);

    reg->attr.bytes = vmx_ar_to_attr(attr);

    arch_vmx_struct &vmx = vmx_of(v);
    if (vmx.vmx_realmode && seg <= x86_seg_tr && !(vmx.vm86_segment_mask & (1u << seg)))
        vmx_realmode_get_segment(v, seg, reg);
}

void vmx_set_segment_register(vcpu *v, x86_segment seg, segment_register *reg)
{
    if (seg == x86_seg_gdtr || seg == x86_seg_idtr) {
        bool gdt = seg == x86_seg_gdtr;
        vmx_vmcs_enter(v);
        __vmwrite(gdt ? GUEST_GDTR_LIMIT : GUEST_IDTR_LIMIT, reg->limit);
        __vmwrite(gdt ? GUEST_GDTR_BASE : GUEST_IDTR_BASE, static_cast<unsigned long>(reg->base));
        vmx_vmcs_exit(v);
        return;
    }
    BUG_ON(seg > x86_seg_ldtr);

    // The work is done on a copy, so the real-mode adjustment does not alter the caller's segment.
    // What gets written depends on vmx_realmode at the time of the call, and vmx_update_guest_cr
    // relies on this by changing that flag first.
    segment_register hw = *reg;
    if (vmx_of(v).vmx_realmode && seg <= x86_seg_tr)
        vmx_realmode_set_segment(v, seg, &hw);
    u32 attr = vmx_attr_to_ar(seg, hw);

    const segment_fields &f = seg_fields[seg];
    vmx_vmcs_enter(v);
    __vmwrite(f.sel, hw.sel);
    __vmwrite(f.limit, hw.limit);
    __vmwrite(f.base, static_cast<unsigned long>(hw.base));
    __vmwrite(f.ar, attr);
    vmx_vmcs_exit(v);
}

// Recomputes the hardware value of one control register from the guest's value in guest_cr and
// writes it to the VMCS. Callers must store the new guest value first. CR0 and CR4 also get a read
// shadow, so that the guest can be shown its own value where bits are forced. An unknown register
// number is a bug.
void vmx_update_guest_cr(vcpu *v, unsigned int cr)
{
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    arch_vmx_struct &vmx = hv.u.vmx;

    zalt_printk("vmx_update_guest_cr %d\n", cr);
    vmx_vmcs_enter(v);

    switch (cr) {
    case 0: {
        // These bits are forced on whatever the guest asked for. With shadow paging WP is added,
        // so that write protection also holds against guest kernel code. A guest CR0 of 0x10 runs
        // as 0x80000031 with nested paging and as 0x80010031 with shadow paging, if TS is not
        // added below.
        unsigned long hw_cr0_mask = X86_CR0_NE | X86_CR0_PG | X86_CR0_PE;
        if (!uses_hap(v))
            hw_cr0_mask |= X86_CR0_WP;
        if (uses_hap(v)) {
            // Without guest paging the core must see CR3 accesses.
            u32 cr3_ctls = CPU_BASED_CR3_LOAD_EXITING | CPU_BASED_CR3_STORE_EXITING;
            if (hv.guest_cr[0] & X86_CR0_PG)
                vmx.exec_control &= ~cr3_ctls;
            else
                vmx.exec_control |= cr3_ctls;
            __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx.exec_control);
            // The CR4 value depends on the guest's CR0.PG, so it is recomputed here. The call
            // enters the same VMCS again, so vmx_vmcs_enter has to support nesting. It still sees
            // the old vmx_realmode; the mode switch below corrects the VME bit.
            vmx_update_guest_cr(v, 4);
        }
        // The guest expects a usable FPU. If it is running here, its state is loaded at once; if
        // not, TS is forced on so that the first use faults and loads it then.
        if (!(hv.guest_cr[0] & X86_CR0_TS)) {
            if (v != current)
                hw_cr0_mask |= X86_CR0_TS;
            else if (hv.hw_cr[0] & X86_CR0_TS)
                vmx_fpu_enter(v);
        }

        bool realmode = !(hv.guest_cr[0] & X86_CR0_PE);
        if (realmode != static_cast<bool>(vmx.vmx_realmode)) {
            segment_register reg[x86_seg_tr + 1];
            // The segments are read before the flag changes and written after it, because both
            // accessors act on vmx_realmode. Entering real mode thus reads the plain values and
            // writes their virtual-8086 form.
            for (int s = x86_seg_cs; s <= x86_seg_tr; s++)
                vmx_get_segment_register(v, static_cast<x86_segment>(s), &reg[s]);
            vmx.vmx_realmode = realmode;
            if (realmode) {
                for (int s = x86_seg_cs; s <= x86_seg_tr; s++)
                    vmx_set_segment_register(v, static_cast<x86_segment>(s), &reg[s]);
                hv.hw_cr[4] |= X86_CR4_VME;
                __vmwrite(GUEST_CR4, hv.hw_cr[4]);
                // Every exception vector exits while real mode is emulated.
                __vmwrite(EXCEPTION_BITMAP, 0xFFFFFFFF);
            } else {
                // A clear mask bit means that vm86_saved_seg holds the guest's segment, which is
                // put back. A segment whose bit is set keeps what the VMCS contains.
                for (int s = x86_seg_cs; s <= x86_seg_tr; s++)
                    if (!(vmx.vm86_segment_mask & (1u << s)))
                        vmx_set_segment_register(v, static_cast<x86_segment>(s),
                                                 &vmx.vm86_saved_seg[s]);
                hv.hw_cr[4] = (hv.hw_cr[4] & ~X86_CR4_VME) | (hv.guest_cr[4] & X86_CR4_VME);
                __vmwrite(GUEST_CR4, hv.hw_cr[4]);
                __vmwrite(EXCEPTION_BITMAP, normal_exception_bitmap(v));
            }
        }

        hv.hw_cr[0] = hv.guest_cr[0] | hw_cr0_mask;
        __vmwrite(GUEST_CR0, hv.hw_cr[0]);
        __vmwrite(CR0_READ_SHADOW, hv.guest_cr[0]);
        break;
    }
    case 2:
        // Loaded into CR2 by the entry path.
        break;
    case 3:
        if (uses_hap(v)) {
            // With nested paging and guest paging off, the hardware still runs with PG set, so CR3
            // must point to the domain's identity table.
            if (!(hv.guest_cr[0] & X86_CR0_PG))
                hv.hw_cr[3] = static_cast<unsigned long>(
                    v->domain->arch.hvm_domain.params[HVM_PARAM_IDENT_PT]);
            vmx_load_pdptrs(v);
        }
        __vmwrite(GUEST_CR3, hv.hw_cr[3]);
        // Writing the field does not drop translations cached under this VPID, so they are flushed
        // explicitly.
        vpid_sync_vcpu_all(v);
        break;
    case 4:
        // The value starts from host bits; VMXE must stay set during VMX operation. With nested
        // paging the host's PAE bit is removed, so that the guest's own setting counts.
        hv.hw_cr[4] = mmu_cr4_features & (X86_CR4_VMXE | X86_CR4_MCE | X86_CR4_PAE);
        if (uses_hap(v))
            hv.hw_cr[4] &= ~X86_CR4_PAE;
        hv.hw_cr[4] |= hv.guest_cr[4];
        if (vmx.vmx_realmode)
            hv.hw_cr[4] |= X86_CR4_VME;
        // This must come after merging the guest's bits, as a guest may set PAE before it enables
        // paging. With VMXE and MCE from the host, a protected-mode guest CR4 of 0x20 ends up as
        // 0x2050.
        if (uses_hap(v) && !(hv.guest_cr[0] & X86_CR0_PG)) {
            hv.hw_cr[4] |= X86_CR4_PSE;
            hv.hw_cr[4] &= ~X86_CR4_PAE;
        }
        __vmwrite(GUEST_CR4, hv.hw_cr[4]);
        __vmwrite(CR4_READ_SHADOW, hv.guest_cr[4]);
        break;
    default:
        BUG();
    }

    vmx_vmcs_exit(v);
}

// Loads the guest's FPU state and stops intercepting the device-not-available fault. The VMCS
// fields are written without entering, so the virtual CPU's VMCS must already be loaded. Clearing
// TS in HOST_CR0 keeps the next VM exit from setting it again.
void vmx_fpu_enter(vcpu *v)
{
    if (v->fpu_initialised)
        restore_fpu(v);
    else
        init_fpu();
    v->fpu_dirtied = true;
    __vm_clear_bit(EXCEPTION_BITMAP, TRAP_no_device);
    vmx_of(v).host_cr0 &= ~X86_CR0_TS;
    __vmwrite(HOST_CR0, vmx_of(v).host_cr0);
}

void vmx_fpu_leave(vcpu *v)
{
    // The registers are saved only if vmx_fpu_enter loaded them; otherwise they belong to someone
    // else and would overwrite the saved state.
    if (v->fpu_dirtied) {
        fpu_save(v);
        v->fpu_dirtied = false;
    }
    arch_vmx_struct &vmx = vmx_of(v);
    if (!(vmx.host_cr0 & X86_CR0_TS)) {
        vmx.host_cr0 |= X86_CR0_TS;
        __vmwrite(HOST_CR0, vmx.host_cr0);
    }
    // A guest that believes it owns the FPU faults on its next use.
    if (!(v->arch.hvm_vcpu.guest_cr[0] & X86_CR0_TS)) {
        v->arch.hvm_vcpu.hw_cr[0] |= X86_CR0_TS;
        __vmwrite(GUEST_CR0, v->arch.hvm_vcpu.hw_cr[0]);
        __vm_set_bit(EXCEPTION_BITMAP, TRAP_no_device);
    }
}

void vmx_fpu_dirty_intercept()
{
    vcpu *curr = current;
    vmx_fpu_enter(curr);
    // If the guest's own TS is clear, the fault came from the bit forced on by the hypervisor,
    // which is now removed. If the guest set TS itself, the bit stays, and its next FPU use faults
    // straight into the guest.
    if (!(curr->arch.hvm_vcpu.guest_cr[0] & X86_CR0_TS)) {
        curr->arch.hvm_vcpu.hw_cr[0] &= ~X86_CR0_TS;
        __vmwrite(GUEST_CR0, curr->arch.hvm_vcpu.hw_cr[0]);
    }
}

namespace {

// DR7 is left out because it lives in the VMCS, from where vmx_save_dr reads it back.
void load_debug_registers(hvm_vcpu &hv)
{
    hv.flag_dr_dirty = true;
    WRITE_DR(0, hv.debugreg[0]);
    WRITE_DR(1, hv.debugreg[1]);
    WRITE_DR(2, hv.debugreg[2]);
    WRITE_DR(3, hv.debugreg[3]);
    WRITE_DR(6, hv.debugreg[6]);
}

}  // namespace

void __restore_debug_registers(vcpu *v)
{
    // A set flag means that the processor already holds the guest's values; loading again would
    // overwrite them with older copies from debugreg.
    if (!v->arch.hvm_vcpu.flag_dr_dirty)
        load_debug_registers(v->arch.hvm_vcpu);
}

void vmx_save_dr(vcpu *v)
{
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    if (!hv.flag_dr_dirty)
        return;
    hv.flag_dr_dirty = false;
    // Debug-register accesses exit again until the next load.
    hv.u.vmx.exec_control |= CPU_BASED_MOV_DR_EXITING;
    __vmwrite(CPU_BASED_VM_EXEC_CONTROL, hv.u.vmx.exec_control);
    hv.debugreg[0] = READ_DR(0);
    hv.debugreg[1] = READ_DR(1);
    hv.debugreg[2] = READ_DR(2);
    hv.debugreg[3] = READ_DR(3);
    hv.debugreg[6] = READ_DR(6);
    hv.debugreg[7] = __vmread(GUEST_DR7);
}

// Both calls write VMCS fields directly, so this virtual CPU's VMCS must still be loaded at this
// point.
void vmx_ctxt_switch_from(vcpu *v)
{
    vmx_fpu_leave(v);
    vmx_save_dr(v);
}

void vmx_ctxt_switch_to(vcpu *v)
{
    // Breakpoints the guest armed must be live while it runs.
    if (v->arch.hvm_vcpu.debugreg[7] & 0xFF)
        load_debug_registers(v->arch.hvm_vcpu);
}

int vmx_alloc_vlapic_mapping(domain *d)
{
    // Success without a page leaves apic_access_mfn alone; the functions below treat 0 as no page.
    if (!cpu_has_vmx_virtualize_apic_accesses())
        return 0;
    void *page = alloc_vyrheap_page();
    zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", __func__, __LINE__, page);
    if (page == nullptr)
        return -12;
    unsigned long mfn = heap_index_to_mfn(va_to_heap_index(reinterpret_cast<unsigned long>(page)));
    share_vyr_page_with_guest(mfn_to_page(mfn), d, 0);
    d->arch.hvm_domain.vmx.apic_access_mfn = mfn;
    return 0;
}

void vmx_free_vlapic_mapping(domain *d)
{
    unsigned long mfn = d->arch.hvm_domain.vmx.apic_access_mfn;
    // The field is cleared before the page is freed, so a repeated call ends here.
    if (mfn == 0)
        return;
    d->arch.hvm_domain.vmx.apic_access_mfn = 0;
    free_vyrheap_page(zalt_mfn_to_virt(mfn));
}

void vmx_install_vlapic_mapping(vcpu *v)
{
    if (!cpu_has_vmx_virtualize_apic_accesses())
        return;
    page_info *regs = vlapic_regs_page(v);
    // The cast comes before the shift so that high address bits survive a 32-bit unsigned long:
    // frame 0x123456 becomes 0x123456000, written as 0x23456000 and 0x1. Without a register page
    // the address is 0.
    u64 virt_page_ma = regs ? static_cast<u64>(page_to_mfn(regs)) << PAGE_SHIFT : 0;
    u64 apic_page_ma = static_cast<u64>(v->domain->arch.hvm_domain.vmx.apic_access_mfn)
                       << PAGE_SHIFT;
    vmx_vmcs_enter(v);
    __vmwrite(VIRTUAL_APIC_PAGE_ADDR, static_cast<unsigned long>(virt_page_ma));
    __vmwrite(VIRTUAL_APIC_PAGE_ADDR_HIGH, static_cast<unsigned long>(virt_page_ma >> 32));
    __vmwrite(APIC_ACCESS_ADDR, static_cast<unsigned long>(apic_page_ma));
    __vmwrite(APIC_ACCESS_ADDR_HIGH, static_cast<unsigned long>(apic_page_ma >> 32));
    vmx_vmcs_exit(v);
}

void vmx_vlapic_msr_changed(vcpu *v)
{
    // Without virtualize-APIC-accesses, which the probe never requests, the
    // guest's LAPIC page is always emulated through the MMIO path.
    if (!cpu_has_vmx_virtualize_apic_accesses())
        return;
    domain *d = v->domain;
    unsigned long mfn = d->arch.hvm_domain.vmx.apic_access_mfn;
    if (mfn == 0)
        return;
    // The page stands in for the LAPIC only while the guest keeps it enabled
    // at its default place.
    bool at_default = !vlapic_hw_disabled(v) && vlapic_base_address(v) == APIC_DEFAULT_PHYS_BASE;
    arch_vmx_struct &vmx = vmx_of(v);
    vmx_vmcs_enter(v);
    if (at_default) {
        vmx.secondary_exec_control |= SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES;
        // If the page cannot be mapped into the guest, the control bit is taken back, so that the
        // feature is not enabled without its page.
        if (guest_physmap_add_page(d, APIC_DEFAULT_GFN, mfn, 0) != 0)
            vmx.secondary_exec_control &= ~SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES;
    } else {
        vmx.secondary_exec_control &= ~SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES;
        guest_physmap_remove_page(d, APIC_DEFAULT_GFN, mfn, 0);
    }
    __vmwrite(SECONDARY_VM_EXEC_CONTROL, vmx.secondary_exec_control);
    vmx_vmcs_exit(v);
}

// Guest TLB flushes: none is needed, nor issued, without VPID.
void vpid_sync_vcpu_all(vcpu *v)
{
    // Without VPID, VM entries and exits flush the guest's translations anyway. The single-context
    // form drops only those tagged with this virtual CPU's VPID.
    if (cpu_has_vmx_vpid())
        __invvpid(INVVPID_SINGLE_CONTEXT, vmx_of(v).vpid, 0);
}

void vpid_sync_vcpu_gva(vcpu *v, unsigned long gva)
{
    if (cpu_has_vmx_vpid())
        __invvpid(INVVPID_INDIVIDUAL_ADDR, vmx_of(v).vpid, gva);
}

void vpid_sync_all()
{
    if (cpu_has_vmx_vpid())
        __invvpid(INVVPID_ALL_CONTEXT, 0, 0);
}

}  // namespace vyr
