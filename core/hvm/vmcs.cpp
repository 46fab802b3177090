// The VMCS of a virtual CPU: creation and its initial contents, residency on
// a CPU (load, clear, borrowing from another CPU), resuming on a CPU, and
// the failed-entry reports.
#include "core/hvm/io.h"
#include "core/hvm/vmcs.h"

#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/arch/processor.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/vmx.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/pending_ops.h"
#include "core/smp.h"

namespace vyr {

// Builds the VMCS of a virtual CPU and manages on which physical CPU it is active. Creation
// allocates the region and fills it inside a vmx_vmcs_enter and vmx_vmcs_exit bracket, which
// pauses and locks a virtual CPU that is not the current one. Residency is held in active_cpu, the
// per-CPU active list and current_vmcs, and these must change together. A VMCS has to be cleared
// on its old CPU before another one loads it; vmx_do_resume does this when a virtual CPU moves,
// then renews the host state that belongs to the new CPU. A refused entry ends in a crash of the
// guest's domain.
extern unsigned long mmu_cr4_features;

// The VMCS this CPU has borrowed from another virtual CPU.
DEFINE_PER_CPU(foreign_vmcs_t, foreign_vmcs);
// Host IDT base of each CPU, as last loaded into a VMCS.
DEFINE_PER_CPU(unsigned long, idt_tables);

namespace {

constexpr int ENOMEM = 12;
constexpr u32 MSR_IA32_SYSENTER_CS = 0x174;
constexpr u32 MSR_IA32_SYSENTER_ESP = 0x175;
constexpr u32 MSR_IA32_SYSENTER_EIP = 0x176;
constexpr u32 MSR_FS_BASE = 0xC0000100;
constexpr u32 MSR_GS_BASE = 0xC0000101;
// Exception vector numbers, used as bit positions in the exception bitmap.
constexpr u32 TRAP_debug = 1;
constexpr u32 TRAP_int3 = 3;

arch_vmx_struct &vmx_of(vcpu *v)
{
    return v->arch.hvm_vcpu.u.vmx;
}

// SGDT and SIDT store a 16-bit limit followed directly by a 32-bit base. Without the packing, the
// base would move to offset 4 and the instruction's output would be misread.
struct desc_ptr {
    u16 limit;
    u32 base;
} __attribute__((packed));

static_assert(sizeof(desc_ptr) == 6);

unsigned long gdt_base()
{
    desc_ptr gdt;
    sgdt_insn(&gdt);
    return gdt.base;
}

unsigned long idt_base()
{
    desc_ptr idt;
    sidt_insn(&idt);
    return idt.base;
}

// Base of the host descriptor that a selector names in the GDT.
unsigned long descriptor_base(u16 sel)
{
    // Dropping the low three bits removes the privilege level and table indicator, which leaves
    // the byte offset of the descriptor in the GDT.
    auto *d = reinterpret_cast<const volatile u32 *>(gdt_base() + (sel & ~7u));
    u32 lo = d[0], hi = d[1];
    // The base is scattered over the descriptor: bits 0 to 15 are the upper half of the first
    // word, the rest the lowest and highest bytes of the second. With lo 0x56780067 and hi
    // 0x12008B34 the parts are 0x5678, 0x340000 and 0x12000000, giving 0x12345678.
    return (lo >> 16) | ((hi & 0xFF) << 16) | (hi & 0xFF000000);
}

// A lambda called on the spot, so that reading a segment register can stand as an expression in an
// argument list.
#define READ_SEGMENT(seg)                                     \
    [] {                                                      \
        u16 s;                                                \
        asm volatile("mov %%" #seg ", %0" : "=rm"(s));        \
        return s;                                             \
    }()

u16 read_tr()
{
    return static_cast<u16>(str_insn());
}

unsigned long read_esp()
{
    unsigned long sp;
    asm volatile("mov %%esp, %0" : "=r"(sp));
    return sp;
}

// On a 32-bit host a 64-bit field is written in two halves, and the high half has the next
// encoding: MSR_BITMAP is 0x2004 and its upper part 0x2005. The shift is done on the u64, before
// the narrowing cast.
void __vmwrite64(unsigned long field, u64 value)
{
    __vmwrite(field, static_cast<unsigned long>(value));
    __vmwrite(field + 1, static_cast<unsigned long>(value >> 32));
}

// Runs where the VMCS is active, with host preemption off.
void __vmx_clear_vmcs(void *info)
{
    auto *v = static_cast<vcpu *>(info);
    arch_vmx_struct &vmx = vmx_of(v);

    // The active list and current_vmcs of this CPU are changed below, and an interrupt in between
    // could find them disagreeing.
    BUG_ON(local_irq_is_enabled());
    // vmx_clear_vmcs reads active_cpu without a lock, so the VMCS may have left this CPU by the
    // time this runs. In that case there is nothing to do here.
    if (vmx.active_cpu != static_cast<int>(smp_processor_id()))
        return;
    __vmpclear(vmx_virt_to_maddr(vmx.vmcs));
    vmx.active_cpu = -1;
    // VMPCLEAR puts the VMCS into the clear launch state, so the next entry has to use VMLAUNCH
    // and not VMRESUME.
    vmx.launched = 0;
    list_del(&vmx.active_list);
    // After VMPCLEAR of its current VMCS the processor has none, and the pointer must not go on
    // naming the old one.
    if (this_cpu(current_vmcs) == vmx.vmcs)
        this_cpu(current_vmcs) = nullptr;
}

void load_vmcs_ipi(void *info)
{
    vmx_load_vmcs(static_cast<vcpu *>(info));
}

void wbinvd_ipi(void *)
{
    wbinvd();
}

// Host state that differs between CPUs.
void vmx_set_host_env(vcpu *)
{
    // The writes go to whichever VMCS is current, so vmx_do_resume loads the one of the virtual
    // CPU first. They have to be repeated on each move, or an exit would restore the descriptor
    // tables, task register and SYSENTER stack of the former CPU.
    unsigned int cpu = smp_processor_id();
    per_cpu(idt_tables, cpu) = idt_base();
    __vmwrite(HOST_IDTR_BASE, per_cpu(idt_tables, cpu));
    u16 tr = read_tr();
    __vmwrite(HOST_TR_SELECTOR, tr);
    __vmwrite(HOST_TR_BASE, descriptor_base(tr));
    __vmwrite(HOST_SYSENTER_ESP, static_cast<unsigned long>(rdmsr(MSR_IA32_SYSENTER_ESP)));
    // The entry path rewrites it before every entry.
    __vmwrite(HOST_RSP, read_esp());
}

// #DB and #BP exit only while a debugger is attached.
void vmx_update_debug_state(vcpu *v)
{
    // Vectors 1 and 3 make the mask 0xA. Changing just these bits of the value read back keeps the
    // other intercepts: 0x40080 becomes 0x4008A and returns to 0x40080 later.
    unsigned long mask = (1ul << TRAP_debug) | (1ul << TRAP_int3);
    unsigned long bitmap = __vmread(EXCEPTION_BITMAP);
    if (v->arch.hvm_vcpu.debug_state_latch)
        bitmap |= mask;
    else
        bitmap &= ~mask;
    __vmwrite(EXCEPTION_BITMAP, bitmap);
}

void *alloc_logged_page(const char *func, int line)
{
    // A null result is logged like any other and passed on, so the caller has to check it.
    void *p = alloc_vyrheap_page();
    zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", func, line, p);
    return p;
}

// Writes the controls, host state and initial guest state into a VMCS that create has already
// cleared. Returns 0, or -ENOMEM when the MSR bitmap cannot be allocated. The two calls after
// vmx_vmcs_exit run outside the bracket.
int construct_vmcs(vcpu *v)
{
    domain *d = v->domain;
    arch_vmx_struct &vmx = vmx_of(v);
    bool hap = d->arch.hvm_domain.hap_enabled;

    vmx_vmcs_enter(v);

    __vmwrite(PIN_BASED_VM_EXEC_CONTROL, vmx_pin_based_exec_control);
    __vmwrite(VM_EXIT_CONTROLS, vmx_vmexit_control);
    __vmwrite(VM_ENTRY_CONTROLS, vmx_vmentry_control);

    vmx.exec_control = vmx_cpu_based_exec_control;
    // With hardware-assisted paging the guest manages its own page tables, so CR3 accesses and
    // INVLPG need not exit. Shadow paging has to see them and keeps the bits.
    if (hap)
        vmx.exec_control &= ~CPU_BASED_CR3_AND_INVLPG_EXITING;
    __vmwrite(CPU_BASED_VM_EXEC_CONTROL, vmx.exec_control);

    // The secondary controls take effect only with this primary bit set, so the field is left
    // alone otherwise.
    if (vmx.exec_control & CPU_BASED_ACTIVATE_SECONDARY_CONTROLS) {
        vmx.secondary_exec_control = vmx_secondary_exec_control;
        if (!hap)
            vmx.secondary_exec_control &= ~SECONDARY_EXEC_ENABLE_EPT;
        __vmwrite(SECONDARY_VM_EXEC_CONTROL, vmx.secondary_exec_control);
    }

    if (cpu_has_vmx_msr_bitmap()) {
        auto *bitmap = static_cast<unsigned long *>(alloc_logged_page(__func__, __LINE__));
        if (bitmap == nullptr) {
            // The bracket has to be closed on this path too, or the virtual CPU would stay paused
            // and locked and this CPU would keep the borrowed VMCS.
            vmx_vmcs_exit(v);
            return -ENOMEM;
        }
        // Every MSR exits but the few the guest owns outright.
        memset(bitmap, 0xFF, PAGE_SIZE);
        vmx.msr_bitmap = bitmap;
        __vmwrite64(MSR_BITMAP, vmx_virt_to_maddr(bitmap));
        const u32 passed[] = {MSR_FS_BASE, MSR_GS_BASE, MSR_IA32_SYSENTER_CS,
                              MSR_IA32_SYSENTER_ESP, MSR_IA32_SYSENTER_EIP};
        for (u32 msr : passed)
            vmx_disable_intercept_for_msr(v, msr);
    }

    // Bitmap A covers I/O ports 0 to 0x7FFF and bitmap B ports 0x8000 to 0xFFFF, one page each.
    __vmwrite64(IO_BITMAP_A, vmx_virt_to_maddr(hvm_io_bitmap));
    __vmwrite64(IO_BITMAP_B, vmx_virt_to_maddr(hvm_io_bitmap + PAGE_SIZE));

    // Host state common to every CPU.
    __vmwrite(HOST_GDTR_BASE, gdt_base());
    __vmwrite(HOST_SS_SELECTOR, READ_SEGMENT(ss));
    // VM entry demands host selectors with privilege level and table indicator zero. A user data
    // selector such as 0x7B becomes 0x78 by the mask.
    __vmwrite(HOST_DS_SELECTOR, READ_SEGMENT(ds) & ~7u);
    __vmwrite(HOST_ES_SELECTOR, READ_SEGMENT(es) & ~7u);
    u16 fs = READ_SEGMENT(fs), gs = READ_SEGMENT(gs);
    __vmwrite(HOST_FS_SELECTOR, fs);
    __vmwrite(HOST_GS_SELECTOR, gs);
    __vmwrite(HOST_CS_SELECTOR, READ_SEGMENT(cs));
    __vmwrite(HOST_FS_BASE, descriptor_base(fs));
    __vmwrite(HOST_GS_BASE, descriptor_base(gs));
    // TS stays set until the guest first uses the FPU.
    vmx.host_cr0 = read_cr0() | X86_CR0_TS;
    __vmwrite(HOST_CR0, vmx.host_cr0);
    __vmwrite(HOST_CR4, mmu_cr4_features);
    __vmwrite(HOST_RIP, reinterpret_cast<unsigned long>(vmx_asm_vmexit_handler));
    __vmwrite(HOST_SYSENTER_CS, static_cast<unsigned long>(rdmsr(MSR_IA32_SYSENTER_CS)) & 0xFFFF);
    __vmwrite(HOST_SYSENTER_EIP, static_cast<unsigned long>(rdmsr(MSR_IA32_SYSENTER_EIP)));

    // With counts of zero the processor never looks at the MSR area addresses, so these can stay
    // unset until an area exists.
    __vmwrite(VM_EXIT_MSR_LOAD_COUNT, 0);
    __vmwrite(VM_EXIT_MSR_STORE_COUNT, 0);
    __vmwrite(VM_ENTRY_MSR_LOAD_COUNT, 0);
    // The valid bit is clear, so the first entry injects no event.
    __vmwrite(VM_ENTRY_INTR_INFO, 0);

    // The core owns every bit of CR0 and CR4.
    __vmwrite(CR0_GUEST_HOST_MASK, ~0ul);
    __vmwrite(CR4_GUEST_HOST_MASK, ~0ul);

    // A page fault whose error code matches under the mask follows bit 14 of the exception bitmap.
    // Mask and match of 0 fit any error code, so that bit alone decides: set for shadow paging,
    // clear for hardware-assisted paging.
    __vmwrite(PAGE_FAULT_ERROR_CODE_MASK, 0);
    __vmwrite(PAGE_FAULT_ERROR_CODE_MATCH, 0);
    __vmwrite(CR3_TARGET_COUNT, 0);
    __vmwrite(GUEST_ACTIVITY_STATE, 0);

    // Flat 32-bit segments.
    const unsigned long bases[] = {GUEST_ES_BASE, GUEST_SS_BASE, GUEST_DS_BASE,
                                   GUEST_FS_BASE, GUEST_GS_BASE, GUEST_CS_BASE};
    const unsigned long limits[] = {GUEST_ES_LIMIT, GUEST_SS_LIMIT, GUEST_DS_LIMIT,
                                    GUEST_FS_LIMIT, GUEST_GS_LIMIT, GUEST_CS_LIMIT};
    const unsigned long data_ars[] = {GUEST_ES_AR_BYTES, GUEST_SS_AR_BYTES, GUEST_DS_AR_BYTES,
                                      GUEST_FS_AR_BYTES, GUEST_GS_AR_BYTES};
    for (unsigned long base : bases)
        __vmwrite(base, 0);
    for (unsigned long limit : limits)
        __vmwrite(limit, ~0ul);
    for (unsigned long ar : data_ars)
        __vmwrite(ar, 0xC093);
    // Differs from the data segments by 0x08, the bit that marks a code segment.
    __vmwrite(GUEST_CS_AR_BYTES, 0xC09B);

    __vmwrite(GUEST_IDTR_BASE, 0);
    __vmwrite(GUEST_IDTR_LIMIT, 0);
    __vmwrite(GUEST_GDTR_BASE, 0);
    __vmwrite(GUEST_GDTR_LIMIT, 0);

    __vmwrite(GUEST_LDTR_AR_BYTES, 0x0082);
    __vmwrite(GUEST_LDTR_SELECTOR, 0);
    __vmwrite(GUEST_LDTR_BASE, 0);
    __vmwrite(GUEST_LDTR_LIMIT, 0);

    __vmwrite(GUEST_TR_AR_BYTES, 0x008B);
    __vmwrite(GUEST_TR_BASE, 0);
    __vmwrite(GUEST_TR_LIMIT, 0xFF);

    __vmwrite(GUEST_INTERRUPTIBILITY_INFO, 0);
    __vmwrite(GUEST_DR7, 0);
    // All ones in both halves means that no VMCS is linked; VM entry checks the field and fails on
    // an unsuitable pointer.
    __vmwrite(VMCS_LINK_POINTER, ~0ul);
    __vmwrite(VMCS_LINK_POINTER_HIGH, ~0ul);

    __vmwrite(EXCEPTION_BITMAP, hap ? HVM_TRAP_MASK_HAP : HVM_TRAP_MASK_SHADOW);

    // The guest starts in protected mode with paging off. Both control registers go through
    // vmx_update_guest_cr and are not written to the VMCS directly here.
    v->arch.hvm_vcpu.guest_cr[0] = X86_CR0_PE | X86_CR0_ET;
    vmx_update_guest_cr(v, 0);
    v->arch.hvm_vcpu.guest_cr[4] = 0;
    vmx_update_guest_cr(v, 4);

    if (cpu_has_vmx_tpr_shadow()) {
        page_info *regs = vlapic_regs_page(v);
        // The frame number is widened before the shift, so a page above 4 GB keeps its upper bits:
        // frame 0x100000 gives 0x100000000. Without a register page the address is 0.
        __vmwrite64(VIRTUAL_APIC_PAGE_ADDR,
                    regs ? static_cast<u64>(page_to_mfn(regs)) << PAGE_SHIFT : 0);
        __vmwrite(TPR_THRESHOLD, 0);
    }
    if (hap)
        __vmwrite64(EPT_POINTER, d->arch.hvm_domain.vmx.ept_control.eptp);
    if (cpu_has_vmx_vpid()) {
        // Virtual CPUs of a domain take consecutive tags from the domain's block of 32, so with a
        // base of 32 virtual CPU 3 gets 35.
        vmx.vpid = static_cast<u16>(d->arch.hvm_domain.vmx.vpid_base + v->vcpu_id);
        __vmwrite(VIRTUAL_PROCESSOR_ID, vmx.vpid);
    }

    vmx_vmcs_exit(v);

    paging_update_paging_modes(v);
    vmx_vlapic_msr_changed(v);
    return 0;
}

}  // namespace

// Translates the page through the heap index and keeps the offset within it. An address 0x80 bytes
// into a page with machine frame 0x1234 gives 0x1234080.
unsigned long vmx_virt_to_maddr(const void *va)
{
    auto a = reinterpret_cast<unsigned long>(va);
    return (heap_index_to_mfn(va_to_heap_index(a)) << PAGE_SHIFT) | (a & ~PAGE_MASK);
}

// The processor may hold VMCS data in its own internal state, so the clear has to run on the CPU
// where the VMCS is active, whichever CPU asks for it. Nothing happens when it is active nowhere.
void vmx_clear_vmcs(vcpu *v)
{
    int cpu = vmx_of(v).active_cpu;
    if (cpu != -1)
        on_selected_cpus(cpumask_of(cpu), __vmx_clear_vmcs, v, 1, 1);
}

void vmx_load_vmcs(vcpu *v)
{
    arch_vmx_struct &vmx = vmx_of(v);
    unsigned long flags;

    BUG_ON(!(read_eflags() & X86_EFLAGS_IF));
    // Keeps an IPI that clears a VMCS on this CPU from running between the list, active_cpu and
    // current_vmcs updates.
    local_irq_save(flags);
    // A VMCS already active here is on the list, and adding it twice would corrupt the links.
    if (vmx.active_cpu == -1) {
        list_add(&vmx.active_list, &this_cpu(active_vmcs_list));
        vmx.active_cpu = smp_processor_id();
    }
    // Loading a VMCS that is still active elsewhere is not allowed. Callers clear it first, which
    // sets active_cpu to -1.
    ASSERT(vmx.active_cpu == static_cast<int>(smp_processor_id()));
    __vmptrld(vmx_virt_to_maddr(vmx.vmcs));
    this_cpu(current_vmcs) = vmx.vmcs;
    local_irq_restore(flags);
    printk("vmx_load_vmcs vcpu %p vmcs va %p\n", static_cast<void *>(v),
           static_cast<void *>(vmx.vmcs));
}

void vmx_clear_active_vmcs()
{
    list_head *list = &this_cpu(active_vmcs_list);
    // The head is read afresh each round because __vmx_clear_vmcs unlinks the entry. Every entry
    // must have active_cpu equal to this CPU: for any other the clear returns early, the entry
    // stays and the loop does not end. Interrupts have to be off, as that function insists.
    while (!list_empty(list)) {
        arch_vmx_struct *vmx = list_entry(list->next, arch_vmx_struct, active_list);
        // The record sits inside its virtual CPU.
        auto *v = reinterpret_cast<vcpu *>(reinterpret_cast<char *>(vmx) -
                                           __builtin_offsetof(vcpu, arch.hvm_vcpu.u.vmx));
        __vmx_clear_vmcs(v);
    }
}

// Does nothing for the current virtual CPU. For another one the outermost call pauses it, takes
// its lock and moves its VMCS here; nested calls for the same one just raise the count. A CPU can
// borrow one VMCS at a time, so entering for a second virtual CPU inside the bracket stops the
// host.
void vmx_vmcs_enter(vcpu *v)
{
    if (v == current)
        return;
    foreign_vmcs_t &fv = this_cpu(foreign_vmcs);
    if (fv.v == v) {
        BUG_ON(fv.count == 0);
    } else {
        BUG_ON(fv.v != nullptr);
        BUG_ON(fv.count != 0);
        vcpu_pause(v);
        spin_lock(&vmx_of(v).vmcs_lock);
        // Has to be noted before the clear, which sets active_cpu to -1.
        fv.home_cpu = vmx_of(v).active_cpu;
        vmx_clear_vmcs(v);
        vmx_load_vmcs(v);
        fv.v = v;
    }
    fv.count++;
}

void vmx_vmcs_exit(vcpu *v)
{
    if (v == current)
        return;
    foreign_vmcs_t &fv = this_cpu(foreign_vmcs);
    BUG_ON(fv.v != v);
    BUG_ON(fv.count == 0);
    // Inner exits of a nested bracket leave the VMCS loaded for the outer user.
    if (--fv.count != 0)
        return;
    vmx_clear_vmcs(v);
    // The run entry makes a guest's VMCS current on its CPU only once, so
    // the VMCS goes back to where it was active.
    if (fv.home_cpu != -1)
        on_selected_cpus(cpumask_of(fv.home_cpu), load_vmcs_ipi, v, 1, 1);
    vcpu *curr = current;
    // The borrow replaced the VMCS that was current on this CPU, so a hardware virtual CPU running
    // here needs its own loaded again.
    if (curr != nullptr && is_hvm_vcpu(curr))
        vmx_load_vmcs(curr);
    spin_unlock(&vmx_of(v).vmcs_lock);
    vcpu_unpause(v);
    fv.v = nullptr;
}

int vmx_create_vmcs(vcpu *v)
{
    arch_vmx_struct &vmx = vmx_of(v);

    vmx.vmcs = vmx_alloc_vmcs();
    if (vmx.vmcs == nullptr) {
        guest_printk(GLOG_WARNING, v->domain->domain_id, "Failed to allocate VMCS.\n");
        return -ENOMEM;
    }
    // Prepares the fields that load and clear rely on. The VMPCLEAR initialises the new region, as
    // the processor requires before its first load, and active_cpu of -1 makes the first load link
    // it into a list.
    INIT_LIST_HEAD(&vmx.active_list);
    __vmpclear(vmx_virt_to_maddr(vmx.vmcs));
    vmx.active_cpu = -1;
    vmx.launched = 0;

    int rc = construct_vmcs(v);
    if (rc != 0) {
        // The region is no longer active at this point, because construct_vmcs closes its bracket
        // before reporting an error. The null pointer makes a later vmx_destroy_vmcs return at
        // once.
        vmx_free_vmcs(vmx.vmcs);
        vmx.vmcs = nullptr;
        return rc;
    }
    return 0;
}

void vmx_destroy_vmcs(vcpu *v)
{
    arch_vmx_struct &vmx = vmx_of(v);
    if (vmx.vmcs == nullptr)
        return;
    // The clear must precede the free: a processor still holding the VMCS could write its data
    // back into a page that has a new owner.
    vmx_clear_vmcs(v);
    vmx_free_vmcs(vmx.vmcs);
    vmx.vmcs = nullptr;
    vmx_free_msr_state(v);
}

// Makes the VMCS of v current on this CPU before the guest runs. If it is already active here, a
// load is needed only when another one has become current in the meantime; otherwise the virtual
// CPU has moved, or its VMCS was cleared, and the full path runs.
void vmx_do_resume(vcpu *v)
{
    arch_vmx_struct &vmx = vmx_of(v);

    if (vmx.active_cpu == static_cast<int>(smp_processor_id())) {
        if (vmx.vmcs != this_cpu(current_vmcs))
            vmx_load_vmcs(v);
    } else {
        // With a device assigned and WBINVD not intercepted, the guest may
        // rely on the old CPU's caches: write them back first.
        if (!list_empty(&v->domain->arch.pdev_list) && !cpu_has_wbinvd_exiting() &&
            vmx.active_cpu != -1)
            on_selected_cpus(cpumask_of(vmx.active_cpu), wbinvd_ipi, nullptr, 1, 1);
        vmx_clear_vmcs(v);
        vmx_load_vmcs(v);
        hvm_migrate_timers(v);
        vmx_set_host_env(v);
        // This CPU may still hold translations tagged with the same VPID from an earlier stay,
        // which could be out of date by now.
        vpid_sync_vcpu_all(v);
    }

    bool debug_state = v->domain->debugger_attached;
    // Comparing with the latch spares the VMCS read and write on resumes where nothing changed. It
    // comes after the load because the update acts on the current VMCS.
    if (debug_state != v->arch.hvm_vcpu.debug_state_latch) {
        v->arch.hvm_vcpu.debug_state_latch = debug_state;
        vmx_update_debug_state(v);
    }

    hvm_do_resume(v);
}

namespace {

// The processor refused the guest's state or event: that guest goes down,
// the core and every other guest run on (the entry call returns).
void entry_failed(const char *which)
{
    // The error field belongs to the VMCS of the failed entry, which is still current here.
    unsigned long error = __vmread(VM_INSTRUCTION_ERROR);
    printk("<%s> error code %lx\n", which, error);
    domain_crash(current->domain);
}

}  // namespace

extern "C" void vm_launch_fail()
{
    entry_failed("vm_launch_fail");
}

extern "C" void vm_resume_fail()
{
    entry_failed("vm_resume_fail");
}

}  // namespace vyr
