// VM entry's load of the guest state and the exit's save of it. Every field
// is named by a constant, so each copy is one access of its slot; a save
// stores only what changed, which leaves the entry checks of unchanged
// fields passed (entry_check_fields.h).
#include "platform/cpu/guest_state.h"

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

// The field of an encoding known at compile time.
constexpr const vmcs_field_info *field(uint32_t encoding)
{
    return find_vmcs_field(encoding, nullptr);
}

// One segment register with the fields that hold its four parts, already resolved to their slots.
struct segment_fields {
    vyr::x86_segment seg;
    const vmcs_field_info *selector, *limit, *ar, *base;
};

// Load and save both walk this table, so a row added here is carried in both directions. GDTR and
// IDTR are handled apart, having neither selector nor access rights in the VMCS.
constexpr segment_fields kSegments[] = {
    {vyr::x86_seg_es, field(GUEST_ES_SELECTOR), field(GUEST_ES_LIMIT), field(GUEST_ES_AR_BYTES),
     field(GUEST_ES_BASE)},
    {vyr::x86_seg_cs, field(GUEST_CS_SELECTOR), field(GUEST_CS_LIMIT), field(GUEST_CS_AR_BYTES),
     field(GUEST_CS_BASE)},
    {vyr::x86_seg_ss, field(GUEST_SS_SELECTOR), field(GUEST_SS_LIMIT), field(GUEST_SS_AR_BYTES),
     field(GUEST_SS_BASE)},
    {vyr::x86_seg_ds, field(GUEST_DS_SELECTOR), field(GUEST_DS_LIMIT), field(GUEST_DS_AR_BYTES),
     field(GUEST_DS_BASE)},
    {vyr::x86_seg_fs, field(GUEST_FS_SELECTOR), field(GUEST_FS_LIMIT), field(GUEST_FS_AR_BYTES),
     field(GUEST_FS_BASE)},
    {vyr::x86_seg_gs, field(GUEST_GS_SELECTOR), field(GUEST_GS_LIMIT), field(GUEST_GS_AR_BYTES),
     field(GUEST_GS_BASE)},
    {vyr::x86_seg_ldtr, field(GUEST_LDTR_SELECTOR), field(GUEST_LDTR_LIMIT),
     field(GUEST_LDTR_AR_BYTES), field(GUEST_LDTR_BASE)},
    {vyr::x86_seg_tr, field(GUEST_TR_SELECTOR), field(GUEST_TR_LIMIT), field(GUEST_TR_AR_BYTES),
     field(GUEST_TR_BASE)},
};

// Bit 16 does not fit the 16-bit attribute word, so the present bit stands in for it there.
constexpr uint32_t kArUnusable = 1u << 16;

// VMCS access rights <-> the emulator's attribute word (an unusable
// segment is a not-present one).
uint16_t attr_from_ar(uint32_t ar)
{
    // Closes the gap of four reserved bits between the two groups: 0xC09B becomes 0xC9B. The
    // unusable 0x10082 becomes 0x02, its present bit cleared so that later checks of p refuse the
    // segment.
    uint16_t a = static_cast<uint16_t>((ar & 0xFF) | ((ar >> 4) & 0xF00));
    return (ar & kArUnusable) ? (a & ~0x80) : a;
}

uint32_t ar_from_attr(uint16_t a)
{
    // Opens the gap again: 0xC9B becomes 0xC09B, while 0x02, not present, becomes 0x10002.
    uint32_t ar = (a & 0xFF) | ((a & 0xF00u) << 4);
    return (a & 0x80) ? ar : ar | kArUnusable;
}

// Cuts the value to its low 32 bits; fields needed in full, such as the TSC offset and the bitmap
// addresses, are read with vmcs_get instead.
uint32_t get32(const vmcs_region *v, uint32_t f) { return static_cast<uint32_t>(vmcs_get(v, f)); }

uint32_t slot32(const vmcs_region *v, const vmcs_field_info *f)
{
    // In a loop over kSegments the encoding is no compile-time constant, so the slot resolved in
    // the table is used directly.
    return static_cast<uint32_t>(v->slots[f->slot]);
}

// What cached translations depend on; a difference in any part makes them stale. It reads g.proc2,
// the control registers, g.host and the PDPTEs, so these must be loaded first.
tlb_context tlb_context_of(const guest_cpu &g, const vmcs_region *v)
{
    const bool vpid = g.proc2 & SECONDARY_ENABLE_VPID;
    // Without VPID the tag is 0, which keep_or_flush_tlb takes as a reason to flush at each entry.
    tlb_context c{machine_memory_epoch(), v,
                  static_cast<uint16_t>(vpid ? get32(v, VIRTUAL_PROCESSOR_ID) : 0),
                  g.cr0, g.cr3, g.cr4, g.host->efer, {}};
    // Outside PAE paging the PDPTEs stay zero in the context, so leftovers in g.pdpte cannot make
    // two equal contexts differ.
    if (g.cr4 & kCr4Pae)
        memcpy(c.pdpte, g.pdpte, sizeof c.pdpte);
    return c;
}

// A launch flushes too: a VMCS cleared and launched anew may be another
// virtual CPU's, in memory a gone one had, under the same VPID.
void keep_or_flush_tlb(guest_cpu &g, const vm_entry_request &r)
{
    const tlb_context now = tlb_context_of(g, r.vmcs);
    // The count is read before the flush and that same value is stored, so an invalidation counted
    // in between still shows as a difference at the next entry.
    const uint32_t invalidations = guest_tlb_invalidations(g.cpu);
    // Translations survive only a resume with a nonzero VPID, an equal context and no invalidation
    // counted since the last entry.
    if (r.launch || !now.vpid || !(now == g.tlb_made_under) ||
        invalidations != g.tlb_invalidations_seen)
        g.tlb.flush();
    g.tlb_made_under = now;
    g.tlb_invalidations_seen = invalidations;
}

}  // namespace

// Rebuilds g for one entry. The order matters near the end: segment facts follow the segment
// registers, PDPTEs follow the control registers, and the TLB decision comes last because it
// compares what was loaded before it. The TLB is the part of g that may carry over from the
// previous entry.
void load_guest_state(guest_cpu &g, const vm_entry_request &r)
{
    const vmcs_region *v = r.vmcs;
    g.cpu = r.cpu;
    g.host = r.state;
    g.vmcs = r.vmcs;
    g.regs = {};
    g.regs.eax = r.gprs.eax;
    g.regs.ebx = r.gprs.ebx;
    g.regs.ecx = r.gprs.ecx;
    g.regs.edx = r.gprs.edx;
    g.regs.esi = r.gprs.esi;
    g.regs.edi = r.gprs.edi;
    g.regs.ebp = r.gprs.ebp;
    g.regs.esp = get32(v, GUEST_RSP);
    g.regs.eip = get32(v, GUEST_RIP);
    // Bit 1 of EFLAGS always reads as 1 on the processor.
    g.regs.eflags = get32(v, GUEST_RFLAGS) | 2;
    for (const auto &f : kSegments) {
        vyr::segment_register &s = g.seg[f.seg];
        s.sel = static_cast<uint16_t>(slot32(v, f.selector));
        s.limit = slot32(v, f.limit);
        s.attr.bytes = attr_from_ar(slot32(v, f.ar));
        s.base = slot32(v, f.base);
    }
    // Table limits are 16 bits wide. The attributes stay zero, present bit included, which is why
    // read_descriptor tests that bit for the LDT alone.
    g.seg[vyr::x86_seg_gdtr] = {0, {0}, get32(v, GUEST_GDTR_LIMIT) & 0xFFFF, get32(v, GUEST_GDTR_BASE)};
    g.seg[vyr::x86_seg_idtr] = {0, {0}, get32(v, GUEST_IDTR_LIMIT) & 0xFFFF, get32(v, GUEST_IDTR_BASE)};
    g.cr0 = get32(v, GUEST_CR0);
    g.cr3 = get32(v, GUEST_CR3);
    g.cr4 = get32(v, GUEST_CR4);
    g.dr7 = get32(v, GUEST_DR7);
    g.debugctl = vmcs_get(v, GUEST_IA32_DEBUGCTL);
    g.sysenter_cs = get32(v, GUEST_SYSENTER_CS);
    g.sysenter_esp = get32(v, GUEST_SYSENTER_ESP);
    g.sysenter_eip = get32(v, GUEST_SYSENTER_EIP);
    g.interruptibility = get32(v, GUEST_INTERRUPTIBILITY_INFO);
    g.pending_dbg = get32(v, GUEST_PENDING_DBG_EXCEPTIONS);
    g.pin = get32(v, PIN_BASED_VM_EXEC_CONTROL);
    g.proc = get32(v, CPU_BASED_VM_EXEC_CONTROL);
    // The secondary controls count only when the primary ones activate them; otherwise they act as
    // all zero, VPID included, whatever the field holds.
    g.proc2 = (g.proc & CPU_ACTIVATE_SECONDARY) ? get32(v, SECONDARY_VM_EXEC_CONTROL) : 0;
    g.exception_bitmap = get32(v, EXCEPTION_BITMAP);
    g.pfec_mask = get32(v, PAGE_FAULT_ERROR_CODE_MASK);
    g.pfec_match = get32(v, PAGE_FAULT_ERROR_CODE_MATCH);
    g.cr0_mask = get32(v, CR0_GUEST_HOST_MASK);
    g.cr4_mask = get32(v, CR4_GUEST_HOST_MASK);
    g.cr0_shadow = get32(v, CR0_READ_SHADOW);
    g.cr4_shadow = get32(v, CR4_READ_SHADOW);
    g.tsc_offset = vmcs_get(v, TSC_OFFSET);
    g.io_bitmap[0] = vmcs_get(v, IO_BITMAP_A);
    g.io_bitmap[1] = vmcs_get(v, IO_BITMAP_B);
    g.msr_bitmap = vmcs_get(v, MSR_BITMAP);
    g.halted = false;
    g.insn_eip = ~0u;  // no instruction has run yet
    g.pending = {};
    g.exit = {};
    refresh_segment_facts(g);
    // Must precede keep_or_flush_tlb, whose context includes the PDPTEs.
    if (g.cr4 & kCr4Pae)
        guest_load_pdptes(g);  // VM entry checked them
    keep_or_flush_tlb(g, r);
}

// Writes back the guest's registers and state, then the exit information. The controls, masks and
// shadows that entry copied into g are not stored, so a change to those copies is lost at the
// exit.
void save_guest_state(const guest_cpu &g, vm_entry_request &r)
{
    vmcs_region *v = r.vmcs;
    vmcs_set(v, GUEST_RSP, g.regs.esp);
    vmcs_set(v, GUEST_RIP, g.regs.eip);
    vmcs_set(v, GUEST_RFLAGS, g.regs.eflags);
    for (const auto &f : kSegments) {
        const vyr::segment_register &s = g.seg[f.seg];
        vmcs_store_slot(v, *f.selector, s.sel);
        vmcs_store_slot(v, *f.limit, s.limit);
        // A register emptied while the guest ran, as by drop_inner_segments, has no present bit
        // and is saved as unusable.
        vmcs_store_slot(v, *f.ar, ar_from_attr(s.attr.bytes));
        vmcs_store_slot(v, *f.base, static_cast<uint32_t>(s.base));
    }
    vmcs_set(v, GUEST_GDTR_BASE, static_cast<uint32_t>(g.seg[vyr::x86_seg_gdtr].base));
    vmcs_set(v, GUEST_GDTR_LIMIT, g.seg[vyr::x86_seg_gdtr].limit);
    vmcs_set(v, GUEST_IDTR_BASE, static_cast<uint32_t>(g.seg[vyr::x86_seg_idtr].base));
    vmcs_set(v, GUEST_IDTR_LIMIT, g.seg[vyr::x86_seg_idtr].limit);
    vmcs_set(v, GUEST_CR0, g.cr0);
    vmcs_set(v, GUEST_CR3, g.cr3);
    vmcs_set(v, GUEST_CR4, g.cr4);
    vmcs_set(v, GUEST_DR7, g.dr7);
    vmcs_set(v, GUEST_IA32_DEBUGCTL, g.debugctl);
    vmcs_set(v, GUEST_SYSENTER_CS, g.sysenter_cs);
    vmcs_set(v, GUEST_SYSENTER_ESP, g.sysenter_esp);
    vmcs_set(v, GUEST_SYSENTER_EIP, g.sysenter_eip);
    vmcs_set(v, GUEST_INTERRUPTIBILITY_INFO, g.interruptibility);
    vmcs_set(v, GUEST_PENDING_DBG_EXCEPTIONS, g.pending_dbg);

    // Taken from g.exit, which entry cleared, so fields the exit did not set are stored as cleared
    // and do not keep a previous exit's values.
    const guest_exit &e = g.exit;
    record_vm_exit(v, e.reason, e.qualification);
    vmcs_set(v, VM_EXIT_INTR_INFO, e.intr_info);
    vmcs_set(v, VM_EXIT_INTR_ERROR_CODE, e.intr_error);
    vmcs_set(v, IDT_VECTORING_INFO, e.idt_vectoring);
    vmcs_set(v, IDT_VECTORING_ERROR_CODE, e.idt_error);
    vmcs_set(v, VM_EXIT_INSTRUCTION_LEN, e.insn_len);
    // ESP is absent because it travels in GUEST_RSP. The values are positional and must follow the
    // order of the members of gprs.
    r.gprs = {g.regs.eax, g.regs.ebx, g.regs.ecx, g.regs.edx, g.regs.esi, g.regs.edi, g.regs.ebp};
}

}  // namespace platform::cpu
