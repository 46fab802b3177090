// VMCS dumps: debug key 'v' for every HVM virtual CPU, the full dump of one
// virtual CPU and the short one printed at a triple fault.
#include "core/arch/current.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/keyhandler.h"

namespace vyr {

namespace {

// A field the processor lacks reads 0: the dump must never stop.
unsigned long vmr(unsigned long field)
{
    // The error flag decides, not the value, so whatever a failed read leaves behind is dropped.
    // In the output a 0 can therefore mean either an absent field or one that really holds zero.
    int error;
    unsigned long value = __vmread_safe(field, &error);
    return error ? 0 : value;
}

// The upper half of a 64-bit VMCS field sits at the next encoding, so the caller must pass the
// full, even one. The OR is right whether the first read yields 32 or 64 bits, since in the second
// case the upper half only repeats bits already set. Halves 0x89abcdef and 0x1 give 0x189abcdef.
u64 vmr64(unsigned long field)
{
    return vmr(field) | (static_cast<u64>(vmr(field + 1)) << 32);
}

// A selector or attribute encoding of 0 means the register has no such part, as with GDTR and
// IDTR, and 0 is printed. The test is needed because 0 is itself a valid encoding, that of the
// virtual processor ID, and reading it would print an unrelated number.
void vmx_dump_sel(const char *name, unsigned long sel, unsigned long ar, unsigned long limit,
                  unsigned long base)
{
    printk("%s: sel=0x%04x, attr=0x%05x, limit=0x%08x, base=0x%016llx\n", name,
           static_cast<unsigned int>(sel ? vmr(sel) : 0), static_cast<unsigned int>(ar ? vmr(ar) : 0),
           static_cast<unsigned int>(vmr(limit)), static_cast<unsigned long long>(vmr(base)));
}

// Neither this helper nor the next two take a virtual CPU: vmr reads whichever VMCS is loaded on
// this processor. They must run between vmx_vmcs_enter and vmx_vmcs_exit, or they describe another
// guest or fail and print zeros.
void dump_guest_state()
{
    printk("*** Guest State ***\n");
    // For bits set in gh_mask the guest reads the shadow instead of the actual register, so a
    // difference between the two values there is normal.
    printk("CR0: actual=0x%08lx, shadow=0x%08lx, gh_mask=%08lx\n", vmr(GUEST_CR0),
           vmr(CR0_READ_SHADOW), vmr(CR0_GUEST_HOST_MASK));
    printk("CR4: actual=0x%08lx, shadow=0x%08lx, gh_mask=%08lx\n", vmr(GUEST_CR4),
           vmr(CR4_READ_SHADOW), vmr(CR4_GUEST_HOST_MASK));
    printk("CR3: actual=0x%08lx, target_count=%d\n", vmr(GUEST_CR3),
           static_cast<int>(vmr(CR3_TARGET_COUNT)));
    printk("     target0=%08lx, target1=%08lx\n", vmr(CR3_TARGET_VALUE0), vmr(CR3_TARGET_VALUE1));
    printk("     target2=%08lx, target3=%08lx\n", vmr(CR3_TARGET_VALUE2), vmr(CR3_TARGET_VALUE3));
    printk("RSP = 0x%08lx RIP = 0x%08lx\n", vmr(GUEST_RSP), vmr(GUEST_RIP));
    printk("RFLAGS=0x%08lx DR7 = 0x%08lx\n", vmr(GUEST_RFLAGS), vmr(GUEST_DR7));
    printk("Sysenter RSP=%08lx CS:RIP=%04lx:%08lx\n", vmr(GUEST_SYSENTER_ESP),
           vmr(GUEST_SYSENTER_CS), vmr(GUEST_SYSENTER_EIP));
    vmx_dump_sel("CS", GUEST_CS_SELECTOR, GUEST_CS_AR_BYTES, GUEST_CS_LIMIT, GUEST_CS_BASE);
    vmx_dump_sel("DS", GUEST_DS_SELECTOR, GUEST_DS_AR_BYTES, GUEST_DS_LIMIT, GUEST_DS_BASE);
    vmx_dump_sel("SS", GUEST_SS_SELECTOR, GUEST_SS_AR_BYTES, GUEST_SS_LIMIT, GUEST_SS_BASE);
    vmx_dump_sel("ES", GUEST_ES_SELECTOR, GUEST_ES_AR_BYTES, GUEST_ES_LIMIT, GUEST_ES_BASE);
    vmx_dump_sel("FS", GUEST_FS_SELECTOR, GUEST_FS_AR_BYTES, GUEST_FS_LIMIT, GUEST_FS_BASE);
    vmx_dump_sel("GS", GUEST_GS_SELECTOR, GUEST_GS_AR_BYTES, GUEST_GS_LIMIT, GUEST_GS_BASE);
    vmx_dump_sel("GDTR", 0, 0, GUEST_GDTR_LIMIT, GUEST_GDTR_BASE);
    vmx_dump_sel("LDTR", GUEST_LDTR_SELECTOR, GUEST_LDTR_AR_BYTES, GUEST_LDTR_LIMIT,
                 GUEST_LDTR_BASE);
    vmx_dump_sel("IDTR", 0, 0, GUEST_IDTR_LIMIT, GUEST_IDTR_BASE);
    vmx_dump_sel("TR", GUEST_TR_SELECTOR, GUEST_TR_AR_BYTES, GUEST_TR_LIMIT, GUEST_TR_BASE);
    printk("TSC Offset = %016llx\n", static_cast<unsigned long long>(vmr64(TSC_OFFSET)));
    printk("DebugCtl=%016llx DebugExceptions=%08lx\n",
           static_cast<unsigned long long>(vmr64(GUEST_IA32_DEBUGCTL)),
           vmr(GUEST_PENDING_DBG_EXCEPTIONS));
    printk("Interruptibility=%04lx ActivityState=%04lx\n", vmr(GUEST_INTERRUPTIBILITY_INFO),
           vmr(GUEST_ACTIVITY_STATE));
}

// These are the values the processor loads at a VM exit, not a snapshot of the registers at the
// time of the dump.
void dump_host_state()
{
    printk("*** Host State ***\n");
    printk("RSP = 0x%08lx  RIP = 0x%08lx\n", vmr(HOST_RSP), vmr(HOST_RIP));
    printk("CS=%04lx DS=%04lx ES=%04lx FS=%04lx GS=%04lx SS=%04lx TR=%04lx\n",
           vmr(HOST_CS_SELECTOR), vmr(HOST_DS_SELECTOR), vmr(HOST_ES_SELECTOR),
           vmr(HOST_FS_SELECTOR), vmr(HOST_GS_SELECTOR), vmr(HOST_SS_SELECTOR),
           vmr(HOST_TR_SELECTOR));
    printk("FSBase=%08lx GSBase=%08lx TRBase=%08lx\n", vmr(HOST_FS_BASE), vmr(HOST_GS_BASE),
           vmr(HOST_TR_BASE));
    printk("GDTBase=%08lx IDTBase=%08lx\n", vmr(HOST_GDTR_BASE), vmr(HOST_IDTR_BASE));
    printk("CR0=%08lx CR3=%08lx CR4=%08lx\n", vmr(HOST_CR0), vmr(HOST_CR3), vmr(HOST_CR4));
    printk("Sysenter RSP=%08lx CS:RIP=%04lx:%08lx\n", vmr(HOST_SYSENTER_ESP),
           vmr(HOST_SYSENTER_CS), vmr(HOST_SYSENTER_EIP));
}

void dump_control_state()
{
    printk("*** Control State ***\n");
    printk("PinBased=%08lx CPUBased=%08lx SecondaryExec=%08lx\n",
           vmr(PIN_BASED_VM_EXEC_CONTROL), vmr(CPU_BASED_VM_EXEC_CONTROL),
           vmr(SECONDARY_VM_EXEC_CONTROL));
    printk("EntryControls=%08lx ExitControls=%08lx\n", vmr(VM_ENTRY_CONTROLS),
           vmr(VM_EXIT_CONTROLS));
    printk("ExceptionBitmap=%08lx\n", vmr(EXCEPTION_BITMAP));
    printk("VMEntry: intr_info=%08lx errcode=%08lx ilen=%08lx\n", vmr(VM_ENTRY_INTR_INFO),
           vmr(VM_ENTRY_EXCEPTION_ERROR_CODE), vmr(VM_ENTRY_INSTRUCTION_LEN));
    // The exit fields keep describing the latest VM exit of this VMCS until another one replaces
    // them.
    printk("VMExit: intr_info=%08lx errcode=%08lx ilen=%08lx\n", vmr(VM_EXIT_INTR_INFO),
           vmr(VM_EXIT_INTR_ERROR_CODE), vmr(VM_EXIT_INSTRUCTION_LEN));
    printk("        reason=%08lx qualification=%08lx\n", vmr(VM_EXIT_REASON),
           vmr(EXIT_QUALIFICATION));
    // This is the event whose delivery the exit interrupted; it means something only if bit 31 of
    // info, the valid bit, is set.
    printk("IDTVectoring: info=%08lx errcode=%08lx\n", vmr(IDT_VECTORING_INFO),
           vmr(IDT_VECTORING_ERROR_CODE));
    printk("TPR Threshold = 0x%02x\n", static_cast<unsigned int>(vmr(TPR_THRESHOLD)));
    // Each half is cut to 32 bits and padded to eight digits, so the two join into one number: 0x1
    // and 0x2345601e print as 0x000000012345601e.
    printk("EPT pointer = 0x%08x%08x\n", static_cast<unsigned int>(vmr(EPT_POINTER_HIGH)),
           static_cast<unsigned int>(vmr(EPT_POINTER)));
    printk("Virtual processor ID = 0x%04x\n", static_cast<unsigned int>(vmr(VIRTUAL_PROCESSOR_ID)));
}

const char stars[] = "**************************************";
// 38 asterisks and the terminating zero; the assertion catches an accidental change to the length.
static_assert(sizeof(stars) == 39);

}  // namespace

void vmcs_dump_vcpu(vcpu *v)
{
    // An HVM virtual CPU made while VMX was off has no VMCS to show.
    if (v->arch.hvm_vcpu.u.vmx.vmcs == nullptr)
        return;
    // The three helpers depend on this VMCS staying loaded until the matching exit below.
    vmx_vmcs_enter(v);
    dump_guest_state();
    dump_host_state();
    dump_control_state();
    vmx_vmcs_exit(v);
}

// The virtual CPU must already have a VMCS, as there is no null test here, and it should be the
// running one, because the general registers below come from this processor's guest frame and not
// from the argument.
void vmcs_mini_dump_vcpu(vcpu *v, int exit_reason)
{
    vmx_vmcs_enter(v);
    printk("CR0=%08lx CR4=%08lx CR3=%08lx                        Exit reason: %02d\n",
           vmr(GUEST_CR0), vmr(GUEST_CR4), vmr(GUEST_CR3), exit_reason);
    vmx_vmcs_exit(v);
    const cpu_user_regs *regs = guest_cpu_user_regs();
    printk("eax=%08x ebx=%08x ecx=%08x edx=%08x esi=%08x edi=%08x\n", regs->eax, regs->ebx,
           regs->ecx, regs->edx, regs->esi, regs->edi);
    printk("eip=%08x esp=%08x ebp=%08x\n", regs->eip, regs->esp, regs->ebp);
}

// The key handler interface passes the pressed key, which is ignored. Domains that are not HVM are
// skipped before their heading is printed, while a virtual CPU without a VMCS still gets its own
// line, followed by nothing.
void vmcs_dump(unsigned char)
{
    printk("*********** VMCS Areas **************\n");
    for_each_domain(d) {
        if (!is_hvm_domain(d))
            continue;
        printk("\n>>> Domain %d <<<\n", d->domain_id);
        for_each_vcpu(d, v) {
            printk("\tVCPU %d\n", v->vcpu_id);
            vmcs_dump_vcpu(v);
        }
    }
    printk("%s\n", stars);
}

void setup_vmcs_dump()
{
    register_keyhandler('v', vmcs_dump, "dump Intel's VMCS");
}

}  // namespace vyr
