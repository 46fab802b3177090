// The processor in VMX non-root operation: the guest's registers as VM entry
// loads them from the VMCS, the controls that decide which events exit, and
// the exit that ends a run. One per virtual host CPU, used only by the thread
// that runs the guest there.
#pragma once

#include <stdint.h>

#include "core/emulate/x86_emulate.h"
#include "platform/cpu/cpu_model.h"
#include "platform/cpu/guest_tlb.h"
#include "platform/cpu/vmcs.h"

namespace platform::cpu {

// What ends a piece of guest execution early: the instruction (or event
// delivery) stops, the guest's frame stays where it was, and the run loop
// looks at guest_cpu::exit or the pending event.
enum : int {
    kGuestExit = 0x100,     // a VM exit is recorded
    kGuestEvent = 0x101,    // an exception was raised and waits for delivery
    kGuestStepped = 0x102,  // the instruction completed and single-steps
};

// DR6 (and pending debug exceptions): the single-step condition.
constexpr uint32_t kDr6SingleStep = 1u << 14;

// Basic exit reasons.
enum exit_reason : uint32_t {
    EXIT_EXCEPTION_NMI = 0,
    EXIT_EXTERNAL_INTERRUPT = 1,
    EXIT_TRIPLE_FAULT = 2,
    EXIT_INTERRUPT_WINDOW = 7,
    EXIT_NMI_WINDOW = 8,
    EXIT_TASK_SWITCH = 9,
    EXIT_CPUID = 10,
    EXIT_HLT = 12,
    EXIT_INVD = 13,
    EXIT_INVLPG = 14,
    EXIT_RDTSC = 16,
    EXIT_VMCALL = 18,
    EXIT_VMCLEAR = 19,
    EXIT_VMLAUNCH = 20,
    EXIT_VMPTRLD = 21,
    EXIT_VMPTRST = 22,
    EXIT_VMREAD = 23,
    EXIT_VMRESUME = 24,
    EXIT_VMWRITE = 25,
    EXIT_VMXOFF = 26,
    EXIT_VMXON = 27,
    EXIT_CR_ACCESS = 28,
    EXIT_DR_ACCESS = 29,
    EXIT_IO = 30,
    EXIT_RDMSR = 31,
    EXIT_WRMSR = 32,
    EXIT_MWAIT = 36,
    EXIT_MONITOR = 39,
    EXIT_INVEPT = 50,
    EXIT_INVVPID = 53,
    EXIT_WBINVD = 54,
};

// Primary processor-based controls the guest execution looks at, beyond
// those of vm_entry_checks.h.
enum : uint32_t {
    CPU_HLT_EXITING = 1u << 7,
    CPU_INVLPG_EXITING = 1u << 9,
    CPU_MWAIT_EXITING = 1u << 10,
    CPU_RDTSC_EXITING = 1u << 12,
    CPU_CR3_LOAD_EXITING = 1u << 15,
    CPU_CR3_STORE_EXITING = 1u << 16,
    CPU_MOV_DR_EXITING = 1u << 23,
    CPU_UNCOND_IO_EXITING = 1u << 24,
    CPU_MONITOR_EXITING = 1u << 29,
    SECONDARY_WBINVD_EXITING = 1u << 6,
};

// Interruptibility bits.
enum : uint32_t {
    kBlockSti = 1u << 0,
    kBlockMovSs = 1u << 1,
    kBlockNmi = 1u << 3,
};

// An event on its way into the guest (VM_ENTRY_INTR_INFO layout for type).
enum event_type : uint8_t {
    EV_EXTERNAL = 0,
    EV_NMI = 2,
    EV_HW_EXCEPTION = 3,
    EV_SW_INTERRUPT = 4,
    EV_PRIV_SW_EXCEPTION = 5,
    EV_SW_EXCEPTION = 6,
};

struct guest_event {
    bool valid;
    uint8_t vector;
    event_type type;
    bool has_error;
    uint32_t error;
    uint8_t insn_len;  // software events: the return address is EIP + this
    uint32_t address;  // #PF: the faulting linear address (CR2)
    uint32_t dr6;      // #DB: the conditions it reports (DR6 layout)
};

struct guest_exit {
    uint32_t reason, qualification;
    uint32_t intr_info, intr_error;
    uint32_t idt_vectoring, idt_error;
    uint32_t insn_len;
};

// What every instruction needs of the segment registers and the mode,
// derived from them by refresh_segment_facts. Whatever changes a segment
// register, the privilege level or EFLAGS.VM calls it (CR0.PE stays set
// in VMX operation). The CPL 3 bit (user) and the flat data segments for
// reads and writes (flat_read, flat_write: a bit 1 << x86_segment each)
// are the marks of the emulator's direct memory: under them it reaches the
// TLB's read and write tables (pages, which a run sets).
struct segment_facts : vyr::x86_direct_memory {
    unsigned addr_size;  // 16 or 32: CS.D, the code's default sizes (the emulator's addr_size)
    unsigned sp_size;    // 16 or 32: SS.B, the stack's (the emulator's sp_size)
    // Bit n: segment n is a 4 GB data segment for reads ([0]) or writes
    // ([1]), whatever its base (translated code adds it).
    uint8_t whole[2];

    bool operator==(const segment_facts &) const = default;
};

// What the TLB's translations were made under. With VPID they outlive VM
// exits, as on the processor: the core drops them with INVVPID where it
// changes them. Without VPID, or when the state an entry loads differs in
// anything a translation depends on, VM entry flushes them.
struct tlb_context {
    uint32_t memory_epoch;  // machine_memory_epoch: the host addresses' mapping
    const vmcs_region *vmcs;
    uint16_t vpid;  // 0: none
    uint32_t cr0, cr3, cr4;
    uint64_t efer;
    uint64_t pdpte[4];

    bool operator==(const tlb_context &) const = default;
};

struct guest_cpu {
    unsigned cpu;
    cpu_state *host;    // the virtual CPU's registers (CR2, DR0-DR6, EFER)
    vmcs_region *vmcs;

    vyr::cpu_user_regs regs;
    vyr::segment_register seg[10];  // by vyr::x86_segment
    segment_facts facts;            // of seg and EFLAGS.VM
    uint32_t cr0, cr3, cr4;         // what the processor runs on
    uint64_t pdpte[4];
    uint32_t interruptibility;
    uint32_t dr7;
    uint64_t debugctl, sysenter_cs, sysenter_esp, sysenter_eip;
    uint32_t pending_dbg;  // a single step held back by MOV SS, across exits

    // Controls.
    uint32_t pin, proc, proc2, exception_bitmap, pfec_mask, pfec_match;
    uint32_t cr0_mask, cr4_mask, cr0_shadow, cr4_shadow;
    uint64_t tsc_offset;
    uint64_t io_bitmap[2], msr_bitmap;

    // The instruction being executed.
    uint32_t insn_eip;   // its first byte
    vyr::x86_insn_bytes bytes;  // where its bytes are, how many it fetched
    const struct insn_peek *peek;  // its first bytes, prefixes and opcode
    bool halted;
    int32_t block_budget;  // instructions translated blocks may still run (translator.h)

    guest_event pending;   // raised during the instruction
    guest_exit exit;

    guest_tlb tlb;
    tlb_context tlb_made_under;
    uint32_t tlb_invalidations_seen;  // guest_tlb_invalidations when made
};

// INVVPID on CPU n, from whichever thread runs it there: the guest's
// translations on n go at its next VM entry (the TLB serves only a running
// guest). The count of them so far.
void guest_tlb_invalidate(unsigned cpu);
uint32_t guest_tlb_invalidations(unsigned cpu);

guest_cpu &guest_cpu_of(unsigned cpu);

// Derives g.facts from the segment registers, and drops the fetch window
// (it holds for the CS base and limit and the privilege level it was made
// under). Called after every change of a segment register, of the
// privilege level or of EFLAGS.VM.
void refresh_segment_facts(guest_cpu &g);

// Whether the segment is flat (segment_facts) for a data read or write.
inline bool guest_flat(const guest_cpu &g, vyr::x86_segment seg, guest_access a)
{
    const unsigned flat = a == ACC_WRITE ? g.facts.flat_write : a == ACC_READ ? g.facts.flat_read : 0;
    return (flat >> seg) & 1;
}

inline unsigned guest_cpl(const guest_cpu &g)
{
    return g.seg[vyr::x86_seg_ss].attr.fields.dpl;
}

// Records a VM exit; the guest state stays at the current instruction.
int guest_vm_exit(guest_cpu &g, uint32_t reason, uint32_t qualification);

// The same for an exit the instruction itself causes, of `length` bytes.
int guest_insn_exit(guest_cpu &g, uint32_t reason, uint32_t qualification, unsigned length);

// The exception bitmap's verdict on a hardware or software exception.
bool exception_exits(const guest_cpu &g, uint8_t vector, uint32_t error);

}  // namespace platform::cpu
