// Register and stack dumps of a crashed domain or on a debug key, and the
// trap entries this hosted core leaves to the host.
#include "core/arch/current.h"
#include "core/arch/processor.h"
#include "core/arch/traps.h"
#include "core/arch/usercopy.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/pending_ops.h"

#ifdef ZALT_IMAGE
// Prints the registers, stack and call trace of a virtual CPU to the console. show_execution_state
// serves the current one from a live register frame, while vcpu_show_execution_state pauses any
// other and prints its saved context. Both paths gather control registers into an array and hand
// it to _show_registers for the output. HVM guests get no stack dump, and their registers are
// shown just while they are current. The trap entries at the end log the event or stop, and handle
// nothing themselves.
extern "C" char __start___ex_table[];
#endif

namespace vyr {

namespace {

// Indexed by the context argument of _show_registers, so the order is fixed: 1 is paravirtual and
// 2 is HVM.
const char *const context_names[] = {"hypervisor", "pv guest", "hvm guest"};
constexpr u32 X86_EFLAGS_VM = 1u << 17;
constexpr unsigned long STACK_CHUNK_MASK = 0x3FFC;  // 16 KB boundary test

u16 hvm_selector(vcpu *v, x86_segment seg)
{
    segment_register reg{};
    hvm_get_segment_register(v, seg, &reg);
    return reg.sel;
}

}  // namespace

// crs is indexed by control register number, and entries 0, 2, 3 and 4 are printed. context must
// be 0 to 2, as it is used as an index unchecked; v may be null.
void _show_registers(const cpu_user_regs *regs, const unsigned long crs[8], int context,
                     const vcpu *v)
{
    printk("EIP:    %04x:[<%08x>]", regs->cs, regs->eip);
    printk("\nEFLAGS: %08x   ", regs->eflags);
    if (context == 1 && v != nullptr && v->vcpu_info != nullptr)
        printk("EM: %d   ", v->vcpu_info->evtchn_upcall_mask != 0);
    printk("CONTEXT: %s\n", context_names[context]);
    printk("eax: %08x   ebx: %08x   ecx: %08x   edx: %08x\n", regs->eax, regs->ebx, regs->ecx,
           regs->edx);
    printk("esi: %08x   edi: %08x   ebp: %08x   esp: %08x\n", regs->esi, regs->edi, regs->ebp,
           regs->esp);
    printk("cr0: %08lx   cr4: %08lx   cr3: %08lx   cr2: %08lx\n", crs[0], crs[4], crs[3], crs[2]);
    printk("ds: %04x   es: %04x   fs: %04x   gs: %04x   ss: %04x   cs: %04x\n", regs->ds, regs->es,
           regs->fs, regs->gs, regs->ss, regs->cs);
}

void show_registers(const cpu_user_regs *regs)
{
    // A copy, because for an HVM guest the selectors are replaced below and the caller's frame
    // must stay as it is.
    cpu_user_regs fault_regs = *regs;
    unsigned long fault_crs[8] = {};
    int context;
    vcpu *v = current;

    if (is_hvm_vcpu(v)) {
        context = 2;
        constexpr unsigned int shown[] = {0, 2, 3, 4};
        for (unsigned int cr : shown)
            fault_crs[cr] = hvm_guest_cr(v, cr);
        fault_regs.cs = hvm_selector(v, x86_seg_cs);
        fault_regs.ss = hvm_selector(v, x86_seg_ss);
        fault_regs.ds = hvm_selector(v, x86_seg_ds);
        fault_regs.es = hvm_selector(v, x86_seg_es);
        fault_regs.fs = hvm_selector(v, x86_seg_fs);
        fault_regs.gs = hvm_selector(v, x86_seg_gs);
    } else {
        context = 1;
        // The paravirtual guest is the current one, so CR0, CR3 and CR4 are read from the
        // processor itself. CR2 comes from the guest's shared info, or shows as 0 without one.
        fault_crs[0] = read_cr0();
        fault_crs[2] = v->vcpu_info != nullptr ? v->vcpu_info->arch.cr2 : 0;
        fault_crs[3] = read_cr3();
        fault_crs[4] = read_cr4();
    }
    printk("CPU:    %d\n", smp_processor_id());
    _show_registers(&fault_regs, fault_crs, context, v);
}

void vcpu_show_registers(vcpu *v)
{
    if (is_hvm_vcpu(v))
        return;
    unsigned long crs[8] = {};
    crs[0] = v->arch.guest_context.ctrlreg[0];
    crs[2] = v->vcpu_info != nullptr ? v->vcpu_info->arch.cr2 : 0;
    // guest_table holds a frame number, while CR3 is shown as an address: frame 0x1234 prints as
    // 0x1234000.
    crs[3] = v->arch.guest_table << 12;
    crs[4] = v->arch.guest_context.ctrlreg[4];
    _show_registers(&v->arch.guest_context.user_regs, crs, 1, v);
}

void show_guest_stack(const cpu_user_regs *regs)
{
    if (is_hvm_vcpu(current))
        return;

    unsigned long stack;
    if (regs->eflags & X86_EFLAGS_VM) {
        // Real-mode addressing: ss 0x1234 with sp 0x0010 gives 0x12340 + 0x10 = 0x12350. Just the
        // low 16 bits of esp count.
        stack = (static_cast<unsigned long>(regs->ss) << 4) + (regs->esp & 0xFFFF);
        printk("Guest stack trace from ss:sp = %04x:%04x (VM86)\n  ", regs->ss, regs->esp & 0xFFFF);
    } else {
        stack = regs->esp;
        printk("Guest stack trace from esp=%p:\n  ", reinterpret_cast<void *>(stack));
    }

    unsigned int i;
    for (i = 0; i < debug_stack_lines * 8; i++) {
        // Stops at a 16 KB boundary, taken as the end of the stack. From esp 0x7ffc one word is
        // printed, then 0x8000 ends the loop; an esp already on a boundary leaves i at 0 and is
        // reported as empty.
        if ((stack & STACK_CHUNK_MASK) == 0)
            break;
        unsigned long word;
        // The stack pointer is the guest's and may point anywhere, so the word is fetched with a
        // copy that reports a fault instead of being read directly.
        if (copy_from_user(&word, reinterpret_cast<const void *>(stack), sizeof(word))) {
            if (i != 0)
                printk("\n    ");
            printk("Fault while accessing guest memory.");
            // Keeps a fault on the very first word from also being reported as an empty stack.
            i = 1;
            break;
        }
        if (i != 0 && i % 8 == 0)
            printk("\n  ");
        printk(" %p", reinterpret_cast<void *>(word));
        stack += sizeof(word);
    }
    if (i == 0)
        printk("Stack empty.");
    printk("\n");
}

void show_stack(const cpu_user_regs *regs)
{
    show_guest_stack(regs);
}

void show_execution_state(const cpu_user_regs *regs)
{
    show_registers(regs);
    show_stack(regs);
}

void vcpu_show_execution_state(vcpu *v)
{
    printk("*** Dumping Dom%d vcpu#%d state: ***\n", v->domain->domain_id, v->vcpu_id);
    // The current virtual CPU is running this code, so its registers are in the entry frame and it
    // is not paused.
    if (v == current) {
        show_execution_state(guest_cpu_user_regs());
        return;
    }
    // Held paused until the dump is done, so that the saved registers and the stack do not change
    // between lines.
    vcpu_pause(v);
    vcpu_show_registers(v);
    const cpu_user_regs *regs = &v->arch.guest_context.user_regs;
    // The stack is read through the address space now in use, so the virtual CPU must belong to
    // the current domain. Ring 1, where a 32-bit paravirtual kernel runs, is the one privilege
    // level whose stack is shown.
    if (v->domain == current->domain && !(regs->eflags & X86_EFLAGS_VM) && (regs->cs & 3) == 1)
        show_guest_stack(regs);
    vcpu_unpause(v);
}

void show_trace(const cpu_user_regs *regs)
{
    printk("Vyr call trace:\n   ");
#ifdef ZALT_IMAGE
    // The image starts 16 bytes before its host-services block; its code
    // and constants end where the exception table begins.
    unsigned long text_start = reinterpret_cast<unsigned long>(&zalt_info) - 16;
    unsigned long text_end = reinterpret_cast<unsigned long>(__start___ex_table);
    // Words on the core's stack that point into the image are return
    // addresses, or look like them.
    const unsigned long *sp = reinterpret_cast<const unsigned long *>(regs->esp);
    // Counts words examined, not words printed, so the walk stays bounded even if nothing on the
    // stack points into the image. The words are read directly, so regs->esp must be an address on
    // the core's own stack.
    for (unsigned int i = 0; i < debug_stack_lines * 8; i++, sp++) {
        if ((reinterpret_cast<unsigned long>(sp) & STACK_CHUNK_MASK) == 0)
            break;
        if (*sp < text_start || *sp >= text_end)
            continue;
        printk("[<%p>]", reinterpret_cast<void *>(*sp));
        __print_symbol(" %s\n   ", *sp);
    }
#else
    (void)regs;
#endif
    printk("\n");
}

// A hosted core leaves NMIs and machine checks to the host; a guest that
// ran into one only gets a line in the log.
void do_nmi(const cpu_user_regs *)
{
    printk("<1>NMI received on CPU%d while a guest ran: left to the host\n", smp_processor_id());
}

void do_machine_check(const cpu_user_regs *)
{
    printk("<0>Machine check on CPU%d while a guest ran: left to the host\n",
           smp_processor_id());
}

// Only paravirtual guests take page faults through the core.
void propagate_page_fault(unsigned long, u16)
{
    BUG();
}

}  // namespace vyr
