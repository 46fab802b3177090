// VMX enablement: the capability probe, VMX operation on each CPU and the
// first-time set-up.
#include "core/hvm/vmx.h"

#include "core/arch/cpufeature.h"
#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/arch/processor.h"
#include "core/bitops.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/hvm/hvm.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/xmalloc.h"

namespace vyr {

// Turns VMX on for a CPU and settles the execution controls that the processors share. start_vmx
// drives it: the first call sets CR4.VMXE, brings up the boot CPU and, if that worked, hands
// vmx_function_table to hvm_enable; later calls only run vmx_cpu_up, and only when hvm_enabled is
// set. vmx_cpu_up probes the capability MSRs before it allocates the VMXON region, because the
// region is stamped with the revision the probe stores. The first probe fills the global controls
// and later ones must match them exactly. vmx_cpu_down leaves VMX operation but keeps the region
// for the next vmx_cpu_up.
extern unsigned long mmu_cr4_features;

// Zero here means no CPU has been probed yet. The probe relies on that: a chosen value is never
// zero, since it contains two required bits.
u32 vmx_pin_based_exec_control;
u32 vmx_cpu_based_exec_control;
u32 vmx_secondary_exec_control;
u32 vmx_vmexit_control;
u32 vmx_vmentry_control;
u32 vmcs_revision_id;
u8 cpu_has_vmx_ins_outs_instr_info;
u32 hvm_vlapic_mapfail;

bool opt_vpid_enabled = true;
bool opt_hap_enabled = true;
// Makes RDTSC exiting a required control. Like opt_vpid_enabled it feeds the probe, so changing it
// after the first CPU would trip the comparison on the next one.
bool opt_softtsc = false;

DEFINE_PER_CPU(vmcs_struct *, host_vmcs);
DEFINE_PER_CPU(vmcs_struct *, current_vmcs);
DEFINE_PER_CPU(list_head, active_vmcs_list);
// Set once VMXON succeeded on the CPU: the boot CPU is identified twice.
DEFINE_PER_CPU(bool, vmx_operation);

namespace {

constexpr unsigned VPID_BITMAP_WORDS = 64;

// Fits the wanted controls to a capability MSR, whose high half lists the bits that may be 1 and
// whose low half those that must be. With required 0x09, optional 0x20, high half 0x1F and low
// half 0x16, 0x29 is cut to 0x09 and then raised to 0x1F: the optional bit is dropped silently,
// whereas a missing required bit would stop the host.
u32 adjust_vmx_controls(u32 required, u32 optional, u32 msr)
{
    u64 caps = rdmsr(msr);
    u32 ctl = required | optional;
    ctl &= static_cast<u32>(caps >> 32);  // bits that may be 1
    ctl |= static_cast<u32>(caps);        // bits that must be 1
    // A required control the processor does not offer.
    BUG_ON(required & ~ctl);
    return ctl;
}

// Works out the full set of controls in locals first, so that the same calculation serves both to
// record them on the first CPU and to check them on the others.
void vmx_init_vmcs_config()
{
    u32 pin = adjust_vmx_controls(PIN_BASED_EXT_INTR_MASK | PIN_BASED_NMI_EXITING,
                                  PIN_BASED_VIRTUAL_NMIS, MSR_IA32_VMX_PINBASED_CTLS);
    u32 required = CPU_BASED_REQUIRED | (opt_softtsc ? CPU_BASED_RDTSC_EXITING : 0);
    u32 optional = CPU_BASED_TPR_SHADOW | CPU_BASED_ACTIVATE_MSR_BITMAP |
                   CPU_BASED_ACTIVATE_SECONDARY_CONTROLS;
    u32 cpu = adjust_vmx_controls(required, optional, MSR_IA32_VMX_PROCBASED_CTLS);
    u64 basic = rdmsr(MSR_IA32_VMX_BASIC);

    u32 secondary = 0;
    // The secondary capability MSR exists only where the secondary controls can be activated, and
    // reading an absent MSR faults. Otherwise secondary stays 0.
    if (cpu & CPU_BASED_ACTIVATE_SECONDARY_CONTROLS) {
        u32 opt = SECONDARY_EXEC_ENABLE_EPT | SECONDARY_EXEC_WBINVD_EXITING |
                  (opt_vpid_enabled ? SECONDARY_EXEC_ENABLE_VPID : 0);
        secondary = adjust_vmx_controls(0, opt, MSR_IA32_VMX_PROCBASED_CTLS2);
    }
    if (secondary & SECONDARY_EXEC_ENABLE_EPT) {
        // EPT is of no use where CR3 and INVLPG exiting cannot be turned off.
        u32 msr = (basic & (1ull << 55)) ? MSR_IA32_VMX_TRUE_PROCBASED_CTLS
                                         : MSR_IA32_VMX_PROCBASED_CTLS;
        // The low half holds the must-be-1 bits, so any of these bits set there means that exit is
        // forced. Bit 55 of the basic MSR tells whether the TRUE variant exists, which can report
        // fewer forced bits.
        if (static_cast<u32>(rdmsr(msr)) & CPU_BASED_CR3_AND_INVLPG_EXITING)
            secondary &= ~SECONDARY_EXEC_ENABLE_EPT;
    }
    cpu &= ~CPU_BASED_TPR_SHADOW;
    u32 exit = adjust_vmx_controls(0, 0, MSR_IA32_VMX_EXIT_CTLS);
    u32 entry = adjust_vmx_controls(0, 0, MSR_IA32_VMX_ENTRY_CTLS);
    u32 revision = static_cast<u32>(basic);
    u8 ins_outs = (basic >> 54) & 1;

    if (vmx_pin_based_exec_control == 0) {
        vmx_pin_based_exec_control = pin;
        vmx_cpu_based_exec_control = cpu;
        vmx_secondary_exec_control = secondary;
        vmx_vmexit_control = exit;
        vmx_vmentry_control = entry;
        vmcs_revision_id = revision;
        cpu_has_vmx_ins_outs_instr_info = ins_outs;
    } else {
        // Every CPU must offer what the first one chose.
        BUG_ON(vmx_pin_based_exec_control != pin);
        BUG_ON(vmx_cpu_based_exec_control != cpu);
        BUG_ON(vmx_secondary_exec_control != secondary);
        BUG_ON(vmx_vmexit_control != exit);
        BUG_ON(vmx_vmentry_control != entry);
        BUG_ON(vmcs_revision_id != revision);
        BUG_ON(cpu_has_vmx_ins_outs_instr_info != ins_outs);
    }
    // Region size (bits 44:32) at most a page, memory type (53:50) write-back.
    BUG_ON(((basic >> 32) & 0x1FFF) > PAGE_SIZE);
    BUG_ON(((basic >> 50) & 0xF) != 6);

    if (cpu & CPU_BASED_TPR_SHADOW)
        hvm_vlapic_mapfail |= 2;
    if (secondary & SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES)
        hvm_vlapic_mapfail |= 1;

    printk("init vmcs %08x %08x %08x\n", pin, cpu, secondary);
}

void *alloc_logged_page(const char *func, int line)
{
    void *p = alloc_vyrheap_page();
    zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", func, line, p);
    return p;
}

}  // namespace

// Needs vmcs_revision_id to be set already, so vmx_init_vmcs_config must have run on some CPU
// first. The caller owns the page and gives it back with vmx_free_vmcs.
vmcs_struct *vmx_alloc_vmcs()
{
    auto *vmcs = static_cast<vmcs_struct *>(alloc_logged_page(__func__, __LINE__));
    if (!vmcs)
        return nullptr;
    if (cpu_has_xmm2)
        clear_page_sse2(vmcs);
    else
        memset(vmcs, 0, PAGE_SIZE);
    vmcs->vmcs_revision_id = vmcs_revision_id;
    printk("got vmcs va %p\n", static_cast<void *>(vmcs));
    printk("got vmcs ma %lx\n", vmx_virt_to_maddr(vmcs));
    return vmcs;
}

void vmx_free_vmcs(vmcs_struct *vmcs)
{
    free_vyrheap_page(vmcs);
}

// Can be called again on a CPU that is already up: the probe then serves as a check and VMXON is
// skipped. A return of 0 leaves vmx_operation unset if VMXON did not succeed.
int vmx_cpu_up()
{
    unsigned int cpu = smp_processor_id();

    // VMXON raises #UD while CR4.VMXE is clear. start_vmx sets the bit before the boot CPU gets
    // here, so finding it clear is worth a warning.
    if (!(read_cr4() & X86_CR4_VMXE)) {
        WARN();
        mmu_cr4_features |= X86_CR4_VMXE;
        write_cr4(read_cr4() | X86_CR4_VMXE);
        BUG_ON(!(read_cr4() & X86_CR4_VMXE));
    }

    unsigned long cr0 = read_cr0();
    u64 fixed0 = rdmsr(MSR_IA32_VMX_CR0_FIXED0), fixed1 = rdmsr(MSR_IA32_VMX_CR0_FIXED1);
    // The first test finds bits that must be 1 but are 0, the second bits that must be 0 but are
    // 1. If fixed0 has bit 5 set and CR0 has it clear, the first test is nonzero.
    if ((~cr0 & fixed0) || (cr0 & ~fixed1)) {
        printk("CPU%d: some settings of host CR0 are not allowed in VMX operation.\n", cpu);
        return 0;
    }

    u64 fc = rdmsr(MSR_IA32_FEATURE_CONTROL);
    bool locked = fc & IA32_FEATURE_CONTROL_LOCK;
    // Once locked, the MSR cannot be written until reset, so the firmware's choice stands and only
    // its VMXON bits can be checked. Unlocked, it has to be set and locked here, since VMXON
    // faults without the lock bit.
    if (locked) {
        if (!(fc & (IA32_FEATURE_CONTROL_VMXON_INSIDE_SMX |
                    IA32_FEATURE_CONTROL_VMXON_OUTSIDE_SMX))) {
            printk("CPU%d: VMX disabled by BIOS.\n", cpu);
            return 0;
        }
    } else {
        u64 enable = IA32_FEATURE_CONTROL_LOCK | IA32_FEATURE_CONTROL_VMXON_OUTSIDE_SMX;
        if (boot_cpu_has(X86_FEATURE_SMXE))
            enable |= IA32_FEATURE_CONTROL_VMXON_INSIDE_SMX;
        wrmsr(MSR_IA32_FEATURE_CONTROL, enable);
    }

    vmx_init_vmcs_config();
    // This forgets whatever the list held, so no VMCS may be active on this CPU when it comes up.
    INIT_LIST_HEAD(&per_cpu(active_vmcs_list, cpu));

    // The region survives vmx_cpu_down, so a CPU that comes back reuses its page.
    if (!per_cpu(host_vmcs, cpu)) {
        per_cpu(host_vmcs, cpu) = vmx_alloc_vmcs();
        if (!per_cpu(host_vmcs, cpu)) {
            printk("CPU%d: Could not allocate host VMCS\n", cpu);
            return 0;
        }
    }

    // A second VMXON would fail in VMX operation, yet the CPU is ready.
    if (per_cpu(vmx_operation, cpu))
        return 1;

    switch (__vmxon(vmx_virt_to_maddr(per_cpu(host_vmcs, cpu)))) {
    case 0:
        printk("CPU%d: vmxon success\n", cpu);
        per_cpu(vmx_operation, cpu) = true;
        return 1;
    case -2:
        // A fault with the MSR locked and at least one of the two VMXON bits clear points to
        // firmware settings; other faults get the general message.
        if (locked && boot_cpu_has(X86_FEATURE_SMXE) &&
            (~fc & (IA32_FEATURE_CONTROL_VMXON_INSIDE_SMX |
                    IA32_FEATURE_CONTROL_VMXON_OUTSIDE_SMX))) {
            printk("CPU%d: VMXON failed: perhaps because of TXT settings in your BIOS "
                   "configuration?\n", cpu);
            printk(" --> Disable TXT in your BIOS unless using a secure bootloader.\n");
            return 0;
        }
        [[fallthrough]];
    default:
        printk("CPU%d: unexpected VMXON failure\n", cpu);
        return 0;
    }
}

// Must be called with interrupts enabled and CR4.VMXE set. vmx_clear_active_vmcs comes before
// VMXOFF because VMCS instructions raise #UD outside VMX operation.
void vmx_cpu_down()
{
    BUG_ON(!(read_eflags() & X86_EFLAGS_IF));
    bool was_disabled = get_cpu_info()->host_preemption;
    host_preemption_disable();
    vmx_clear_active_vmcs();
    BUG_ON(!(read_cr4() & X86_CR4_VMXE));
    __vmxoff();
    // Without this, the next vmx_cpu_up would return 1 early and never execute VMXON.
    this_cpu(vmx_operation) = false;
    if (!was_disabled)
        host_preemption_enable();
}

void start_vmx()
{
    static bool bootstrapped;

    if (bootstrapped) {
        if (hvm_enabled && !vmx_cpu_up())
            printk("VMX: FATAL: failed to initialise CPU%d!\n", smp_processor_id());
        return;
    }
    // Set before the feature test, so a boot CPU without VMX does not repeat the set-up on later
    // calls.
    bootstrapped = true;

    boot_cpu_data.x86_capability[4] = cpuid_ecx(1);
    if (!boot_cpu_has(X86_FEATURE_VMXE))
        return;

    // mmu_cr4_features is kept in step with the register, as vmx_cpu_up also does when it has to
    // set the bit.
    mmu_cr4_features |= X86_CR4_VMXE;
    write_cr4(read_cr4() | X86_CR4_VMXE);
    bool up = vmx_cpu_up();
    if (!up)
        printk("VMX: failed to initialise.\n");

    if (vmx_secondary_exec_control & SECONDARY_EXEC_ENABLE_EPT) {
        printk("VMX: EPT is available.\n");
        vmx_function_table.hap_supported = 1;
    }
    if (vmx_secondary_exec_control & SECONDARY_EXEC_ENABLE_VPID) {
        printk("VMX: VPID is available.\n");
        vpid_bitmap = xmalloc_array<unsigned long>(VPID_BITMAP_WORDS);
        BUG_ON(!vpid_bitmap);
        // The bitmap must start clear, with only bit 0 then marked as taken.
        memset(vpid_bitmap, 0, VPID_BITMAP_WORDS * sizeof(unsigned long));
        __set_bit(0, vpid_bitmap);  // VPID block 0 is the host's
    }
    setup_vmcs_dump();
    // HVM needs VMX on the boot CPU, where the control domain and every
    // guest start.
    if (up)
        hvm_enable(&vmx_function_table);
}

}  // namespace vyr
