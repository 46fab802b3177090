// VM-entry checks that the core's paths can trip, in the processor's order.
#include "platform/cpu/vm_entry_checks.h"

#include <initializer_list>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/machine_memory.h"

namespace platform::cpu {
namespace {

// Truncates to the low 32 bits, so 64-bit fields such as addresses are read with vmcs_get
// directly.
uint32_t get32(const vmcs_region *v, uint32_t enc)
{
    return static_cast<uint32_t>(vmcs_get(v, enc));
}

// A control word fits its capability MSR: every must-be-one bit set, no bit
// set that may not be.
bool fits(uint32_t value, uint32_t msr)
{
    // Starting from 0 means that an MSR which yields no value permits only a control word of 0.
    uint64_t cap = 0;
    capability_msr(msr, &cap);
    // The low half lists the bits that must be one, the high half those that may be. With must =
    // 0x16 and may = 0x7F, 0x16 fits, 0x06 lacks bit 4, and 0x96 sets bit 7, which is not allowed.
    uint32_t must = static_cast<uint32_t>(cap), may = static_cast<uint32_t>(cap >> 32);
    return (value & must) == must && (value & ~may) == 0;
}

// align has to be a power of two for the mask to work: 0x2008 against 4096 leaves 8 and fails.
// Address 0 passes.
bool aligned_address(uint64_t a, uint64_t align)
{
    return (a & (align - 1)) == 0 && (a >> kPhysAddrBits) == 0;
}

// The exceptions that push an error code: 8 (#DF), 10 to 14 (#TS, #NP, #SS, #GP, #PF) and 17
// (#AC).
bool error_code_vector(unsigned vector)
{
    return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
}

bool entry_event_valid(const vmcs_region *v)
{
    uint32_t info = get32(v, VM_ENTRY_INTR_INFO);
    // With the valid bit clear nothing is injected, and the other bits are not looked at.
    if (!(info & INTR_INFO_VALID))
        return true;
    unsigned vector = info & 0xFF, type = (info >> 8) & 7;
    // Bits 12 to 30 are reserved. Bit 11, the error-code flag, is left out of the mask and checked
    // below.
    if (info & 0x7FFFF000)
        return false;
    switch (type) {
    case 0: break;                                   // external interrupt
    case 2: if (vector != 2) return false; break;    // NMI
    case 3: if (vector > 31) return false; break;    // hardware exception
    case 4: case 5: case 6: {                        // software events
        // Delivery of a software event pushes the address after the instruction, so its length
        // must be a possible one, 1 to 15 bytes.
        uint32_t len = get32(v, VM_ENTRY_INSTRUCTION_LEN);
        if (len < 1 || len > 15)
            return false;
        break;
    }
    default: return false;
    }
    // The flag must be set exactly when the exception has an error code. 0x80000B0E (type 3,
    // vector 14, bit 11) passes; 0x8000030E, the same event without bit 11, is refused.
    bool code = info & INTR_INFO_DELIVER_CODE;
    if (code != (type == 3 && error_code_vector(vector)))
        return false;
    if (code && (get32(v, VM_ENTRY_EXCEPTION_ERROR_CODE) & 0xFFFF8000))
        return false;
    return true;
}

// A count of 0 leaves the area unused, so its address may then hold anything.
bool msr_area_valid(const vmcs_region *v, uint32_t count_field, uint32_t addr_field)
{
    return get32(v, count_field) == 0 || aligned_address(vmcs_get(v, addr_field), 16);
}

bool controls_valid(const vmcs_region *v)
{
    uint32_t pin = get32(v, PIN_BASED_VM_EXEC_CONTROL);
    uint32_t cpu = get32(v, CPU_BASED_VM_EXEC_CONTROL);
    // While the secondary controls are not activated their field is ignored and counts as 0, which
    // also switches off the VPID check below.
    uint32_t sec = (cpu & CPU_ACTIVATE_SECONDARY) ? get32(v, SECONDARY_VM_EXEC_CONTROL) : 0;
    if (!fits(pin, MSR_IA32_VMX_PINBASED_CTLS) || !fits(cpu, MSR_IA32_VMX_PROCBASED_CTLS) ||
        !fits(sec, MSR_IA32_VMX_PROCBASED_CTLS2) ||
        !fits(get32(v, VM_EXIT_CONTROLS), MSR_IA32_VMX_EXIT_CTLS) ||
        !fits(get32(v, VM_ENTRY_CONTROLS), MSR_IA32_VMX_ENTRY_CTLS))
        return false;
    if (get32(v, CR3_TARGET_COUNT) > 4)
        return false;
    if ((cpu & CPU_USE_IO_BITMAPS) && (!aligned_address(vmcs_get(v, IO_BITMAP_A), 4096) ||
                                       !aligned_address(vmcs_get(v, IO_BITMAP_B), 4096)))
        return false;
    if ((cpu & CPU_USE_MSR_BITMAPS) && !aligned_address(vmcs_get(v, MSR_BITMAP), 4096))
        return false;
    // Together with the next check this forms a chain: NMI-window exiting needs virtual NMIs, and
    // virtual NMIs need NMI exiting.
    if ((pin & PIN_VIRTUAL_NMIS) && !(pin & PIN_NMI_EXITING))
        return false;
    if ((cpu & CPU_NMI_WINDOW_EXITING) && !(pin & PIN_VIRTUAL_NMIS))
        return false;
    // VPID 0 belongs to VMX root operation, so a guest cannot use it.
    if ((sec & SECONDARY_ENABLE_VPID) && get32(v, VIRTUAL_PROCESSOR_ID) == 0)
        return false;
    if (!msr_area_valid(v, VM_EXIT_MSR_STORE_COUNT, VM_EXIT_MSR_STORE_ADDR) ||
        !msr_area_valid(v, VM_EXIT_MSR_LOAD_COUNT, VM_EXIT_MSR_LOAD_ADDR) ||
        !msr_area_valid(v, VM_ENTRY_MSR_LOAD_COUNT, VM_ENTRY_MSR_LOAD_ADDR))
        return false;
    return true;
}

bool host_state_valid(const vmcs_region *v)
{
    // VMX operation needs protected mode, native FPU errors and paging, so all three bits must be
    // set.
    constexpr uint32_t cr0_fixed = kCr0Pe | kCr0Ne | kCr0Pg;
    uint32_t cr0 = get32(v, HOST_CR0), cr4 = get32(v, HOST_CR4);
    if ((cr0 & cr0_fixed) != cr0_fixed)
        return false;
    if (!(cr4 & kCr4Vmxe) || (cr4 & ~kCr4Allowed))
        return false;
    // The selectors of a user-mode host cannot have RPL 0; only the null
    // checks remain.
    return get32(v, HOST_CS_SELECTOR) != 0 && get32(v, HOST_TR_SELECTOR) != 0;
}

// One segment register as the VMCS stores it. The access-rights word follows the descriptor's
// layout: type in bits 0 to 3, S in 4, DPL in 5 and 6, present in 7, granularity in 15. Bit 16 is
// VMX's own mark for an unusable segment.
struct segment {
    uint32_t sel, limit, ar;
    bool usable() const { return !(ar & (1u << 16)); }
    unsigned type() const { return ar & 0xF; }
    bool s() const { return ar & 0x10; }
    unsigned dpl() const { return (ar >> 5) & 3; }
    bool present() const { return ar & 0x80; }
    bool g() const { return ar & 0x8000; }
    unsigned rpl() const { return sel & 3; }
};

// Encodings of neighbouring segments differ by 2, so SS (i = 2) is read at GUEST_ES_SELECTOR + 4.
segment seg(const vmcs_region *v, unsigned i)
{
    // ES CS SS DS FS GS LDTR TR share the order of their encodings.
    return {get32(v, GUEST_ES_SELECTOR + 2 * i), get32(v, GUEST_ES_LIMIT + 2 * i),
            get32(v, GUEST_ES_AR_BYTES + 2 * i)};
}

// The order is that of the VMCS encodings, as seg() turns these values into field offsets.
enum { ES, CS, SS, DS, FS, GS, LDTR, TR };

// Byte granularity cannot express a limit above 0xFFFFF, and page granularity always gives low 12
// bits of ones. 0xFFFFF passes either way, 0x100000 with neither, and 0xFFFFFFFF only with G set.
bool limit_matches_granularity(const segment &s)
{
    if ((s.limit & 0xFFF) != 0xFFF && s.g())
        return false;
    if ((s.limit & 0xFFF00000) && !s.g())
        return false;
    return true;
}

bool reserved_ar_clear(const segment &s)
{
    // Covers bits 8 to 11 and 17 to 31; bit 16 is left out because it marks an unusable segment.
    return (s.ar & 0xFFFE0F00) == 0;
}

bool protected_segments_valid(const vmcs_region *v)
{
    segment cs = seg(v, CS), ss = seg(v, SS), tr = seg(v, TR), ldtr = seg(v, LDTR);
    // Bit 2 of the selector would point into the LDT, which TR may not use. Types 3 and 11 are the
    // busy 16-bit and 32-bit TSS.
    if ((tr.sel & 4) || !tr.usable() || (tr.type() != 11 && tr.type() != 3) || tr.s() ||
        !tr.present() || !limit_matches_granularity(tr) || !reserved_ar_clear(tr))
        return false;
    if (ldtr.usable() && ((ldtr.sel & 4) || ldtr.type() != 2 || ldtr.s() || !ldtr.present() ||
                          !limit_matches_granularity(ldtr) || !reserved_ar_clear(ldtr)))
        return false;
    if (ss.rpl() != cs.rpl())
        return false;
    unsigned ct = cs.type();
    if (ct != 9 && ct != 11 && ct != 13 && ct != 15)
        return false;
    if (!cs.usable() || !cs.s() || !cs.present() || !limit_matches_granularity(cs) ||
        !reserved_ar_clear(cs))
        return false;
    // Non-conforming code (types 9 and 11) must have the DPL of SS. Conforming code (13 and 15)
    // may be more privileged: DPL 0 under an SS of DPL 3 passes, the reverse does not.
    if (ct <= 11 ? cs.dpl() != ss.dpl() : cs.dpl() > ss.dpl())
        return false;
    // An unusable SS skips these checks, though its RPL and DPL have already been compared with CS
    // above.
    if (ss.usable()) {
        if ((ss.type() != 3 && ss.type() != 7) || ss.dpl() != ss.rpl() || !ss.s() ||
            !ss.present() || !limit_matches_granularity(ss) || !reserved_ar_clear(ss))
            return false;
    }
    for (unsigned i : {ES, DS, FS, GS}) {
        segment d = seg(v, i);
        if (!d.usable())
            continue;
        unsigned t = d.type();
        // The segment must be accessed (bit 0), and a code segment (bit 3) also readable (bit 1):
        // type 9 fails, while types 1 and 11 pass.
        if (!(t & 1) || ((t & 8) && !(t & 2)) || !d.s() || !d.present() ||
            !limit_matches_granularity(d) || !reserved_ar_clear(d))
            return false;
        // Conforming code, types 13 and 15, is exempt from the privilege comparison.
        if (t <= 11 && d.dpl() < d.rpl())
            return false;
    }
    return true;
}

bool vm86_segments_valid(const vmcs_region *v)
{
    for (unsigned i : {ES, CS, SS, DS, FS, GS}) {
        segment s = seg(v, i);
        // Virtual-8086 segments follow from their selector: 0x1234 needs base 0x12340. Access
        // rights 0xF3 mean present, DPL 3, and accessed writable data.
        if (vmcs_get(v, GUEST_ES_BASE + 2 * i) != uint64_t(s.sel) << 4 || s.limit != 0xFFFF ||
            s.ar != 0xF3)
            return false;
    }
    return true;
}

bool pdptes_valid(const vmcs_region *v)
{
    // With PAE paging CR3 points to four 8-byte entries aligned to 32 bytes; its low 5 bits are
    // not part of the address.
    uint64_t cr3 = vmcs_get(v, GUEST_CR3) & 0xFFFFFFE0;
    auto *pdpte = static_cast<const uint64_t *>(machine_to_host(cr3, 32));
    if (!pdpte)
        return false;
    constexpr uint64_t reserved = 0x1E6 | ~((1ull << kPhysAddrBits) - 1);
    for (int i = 0; i < 4; i++) {
        // Each entry is loaded once, so both tests below see the same value even if memory changes
        // meanwhile.
        uint64_t e = load_entry64(&pdpte[i]);
        if ((e & 1) && (e & reserved))
            return false;
    }
    return true;
}

bool guest_registers_valid(const vmcs_region *v)
{
    constexpr uint32_t cr0_fixed = kCr0Pe | kCr0Ne | kCr0Pg;
    uint32_t cr0 = get32(v, GUEST_CR0), cr4 = get32(v, GUEST_CR4);
    if ((cr0 & cr0_fixed) != cr0_fixed || !(cr4 & kCr4Vmxe) || (cr4 & ~kCr4Allowed))
        return false;
    if (vmcs_get(v, GUEST_IA32_DEBUGCTL) & ~0x3ull)
        return false;
    // ORing the limits tests both at once: neither may exceed 0xFFFF.
    if ((get32(v, GUEST_GDTR_LIMIT) | get32(v, GUEST_IDTR_LIMIT)) & 0xFFFF0000)
        return false;
    return get32(v, GUEST_ACTIVITY_STATE) == 0;  // only the active state is offered
}

// RFLAGS, and the interruptibility and pending debug traps it must agree with.
bool guest_events_valid(const vmcs_region *v)
{
    uint32_t rflags = get32(v, GUEST_RFLAGS);
    // Bit 1 must be one; bits 3, 5, 15 and 22 to 31 must be zero.
    if (!(rflags & 2) || (rflags & 0xFFC08028))
        return false;
    uint32_t intr = get32(v, GUEST_INTERRUPTIBILITY_INFO);
    uint32_t event = get32(v, VM_ENTRY_INTR_INFO);
    bool injecting = event & INTR_INFO_VALID;
    unsigned event_type = (event >> 8) & 7;
    bool if_set = rflags & (1u << 9);
    // Bit 0 is blocking by STI and bit 1 blocking by MOV SS, which cannot hold together. Bit 2,
    // blocking by SMI, is refused outright.
    if (intr & ~0xFu || (intr & 3) == 3 || (intr & 4))
        return false;
    if ((intr & 1) && !if_set)
        return false;
    // An external interrupt can be injected only where the guest could take one: IF set and no STI
    // or MOV SS blocking.
    if (injecting && event_type == 0 && (!if_set || (intr & 3)))
        return false;
    if (injecting && event_type == 2 && (intr & 2))
        return false;
    // With virtual NMIs, bit 3 means the guest is still blocking NMIs, so another cannot be
    // injected.
    if (injecting && event_type == 2 && (intr & 8) &&
        (get32(v, PIN_BASED_VM_EXEC_CONTROL) & PIN_VIRTUAL_NMIS))
        return false;

    uint32_t pending = get32(v, GUEST_PENDING_DBG_EXCEPTIONS);
    if (pending & ~0x500Fu)
        return false;
    // While STI or MOV SS blocks events, a pending single step must agree with TF. With TF set and
    // BTF clear, bit 14 (0x4000) has to be set; otherwise it has to be clear.
    if (intr & 3) {
        bool tf = rflags & (1u << 8), btf = vmcs_get(v, GUEST_IA32_DEBUGCTL) & 2;
        bool bs = pending & (1u << 14);
        if (bs != (tf && !btf))
            return false;
    }
    return true;
}

bool link_pointer_valid(const vmcs_region *v)
{
    // All 64 bits must be ones, the value that means no VMCS is linked.
    return vmcs_get(v, VMCS_LINK_POINTER) == ~0ull;
}

// Makes a check unless it passed since the fields it reads last changed
// (entry_check_fields.h lists them); a pass is remembered in the region.
bool passes(vmcs_region *v, entry_check check, bool (*valid)(const vmcs_region *))
{
    if (v->checks_passed & check)
        return true;
    if (!valid(v))
        return false;
    // Only a pass is stored, so a failing check is made again at the next attempt.
    v->checks_passed |= check;
    return true;
}

}  // namespace

bool entry_controls_valid(vmcs_region *v)
{
    // The event is a check of its own because record_vm_exit rewrites its field at each exit,
    // while controls_valid does not read that field.
    return passes(v, kCheckControls, controls_valid) &&
           passes(v, kCheckEntryEvent, entry_event_valid);
}

bool entry_host_state_valid(vmcs_region *v)
{
    return passes(v, kCheckHost, host_state_valid);
}

bool entry_guest_state_valid(vmcs_region *v, uint32_t *qualification)
{
    *qualification = kEntryQualDefault;
    if (!passes(v, kCheckGuestRegisters, guest_registers_valid) ||
        !passes(v, kCheckGuestEvents, guest_events_valid))
        return false;
    // RFLAGS.VM selects which segment rules apply. Each set has its own bit, so a pass under one
    // never stands for the other.
    bool vm86 = get32(v, GUEST_RFLAGS) & (1u << 17);
    if (vm86 ? !passes(v, kCheckVm86Segments, vm86_segments_valid)
             : !passes(v, kCheckProtectedSegments, protected_segments_valid))
        return false;
    if (!passes(v, kCheckLinkPointer, link_pointer_valid)) {
        *qualification = kEntryQualLinkPointer;
        return false;
    }
    // The PDPTEs are memory, not VMCS fields: checked at every entry.
    uint32_t cr0 = get32(v, GUEST_CR0), cr4 = get32(v, GUEST_CR4);
    if ((cr0 & kCr0Pg) && (cr4 & kCr4Pae) && !pdptes_valid(v)) {
        *qualification = kEntryQualPdpte;
        return false;
    }
    return true;
}

}  // namespace platform::cpu
