#include "platform/cpu/guest_events.h"

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_segments.h"
#include "platform/cpu/guest_stack.h"
#include "platform/cpu/guest_vm86.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

using vyr::x86_seg_cs;
using vyr::x86_seg_ss;

constexpr uint32_t kExitException = 0, kExitTripleFault = 2, kExitTaskSwitch = 9;
// The data segments an event out of virtual-8086 mode saves, in order.
constexpr vyr::x86_segment kVm86Data[] = {vyr::x86_seg_gs, vyr::x86_seg_fs, vyr::x86_seg_ds,
                                          vyr::x86_seg_es};
constexpr uint8_t kDebug = 1, kDoubleFault = 8, kPageFault = 14;

bool contributory(uint8_t v) { return v == 0 || (v >= 10 && v <= 13); }

bool is_exception(const guest_event &ev)
{
    return ev.type == EV_HW_EXCEPTION || ev.type == EV_SW_EXCEPTION ||
           ev.type == EV_PRIV_SW_EXCEPTION;
}

bool is_software(const guest_event &ev)
{
    return ev.type >= EV_SW_INTERRUPT;
}

// The error codes of faults during delivery carry EXT for events from
// outside the program.
uint32_t ext_bit(const guest_event &ev)
{
    return is_software(ev) ? 0 : 1;
}

// Faults restart their instruction: the frame's (or the exit's) RF is set
// so that it runs again past its instruction breakpoint.
bool fault_class(const guest_event &ev)
{
    constexpr uint32_t kFaults = 0xB7CE1;  // #DE #BR #UD #NM #TS #NP #SS #GP #PF #MF #AC #XM
    return ev.type == EV_HW_EXCEPTION && ev.vector < 32 && (kFaults >> ev.vector & 1);
}

// EFLAGS as an event's frame holds it: RF set for faults, clear for
// software interrupts (they start as instructions, which clear it).
uint32_t flags_image(const guest_cpu &g, const guest_event &ev)
{
    if (fault_class(ev))
        return g.regs.eflags | vyr::EF_RF;
    if (is_software(ev))
        return g.regs.eflags & ~vyr::EF_RF;
    return g.regs.eflags;
}

void set_vectoring(guest_cpu &g, const guest_event &ev)
{
    g.exit.idt_vectoring = event_info(ev);
    g.exit.idt_error = ev.has_error ? ev.error : 0;
    if (is_software(ev))
        g.exit.insn_len = ev.insn_len;
}

int exception_exit(guest_cpu &g, const guest_event &ev, const guest_event *vectoring)
{
    uint32_t qual = 0;
    if (ev.vector == kPageFault)
        qual = ev.address;
    else if (ev.vector == 1)
        qual = ev.dr6;
    guest_vm_exit(g, kExitException, qual);
    g.regs.eflags = flags_image(g, ev);
    g.exit.intr_info = event_info(ev);
    g.exit.intr_error = ev.has_error ? ev.error : 0;
    if (is_software(ev))
        g.exit.insn_len = ev.insn_len;
    if (vectoring)
        set_vectoring(g, *vectoring);
    return kGuestExit;
}

// Where the handler returns to: a software event's next instruction (within
// 64 KB for 16-bit code), else the interrupted one.
uint32_t return_eip(const guest_cpu &g, const guest_event &ev)
{
    if (!is_software(ev))
        return g.regs.eip;
    const uint32_t next = g.regs.eip + ev.insn_len;
    return g.seg[x86_seg_cs].attr.fields.db ? next : next & 0xFFFF;
}

// One attempt at delivering ev: 0, kGuestExit, or kGuestEvent with the
// fault that stopped it pending (the guest state is then unchanged).
int deliver(guest_cpu &g, const guest_event &ev)
{
    const uint32_t ext = ext_bit(ev);
    const uint32_t gate_code = ev.vector * 8u + 2 + ext;
    const bool vm86 = in_vm86(g);
    if (vm86 && ev.type == EV_SW_INTERRUPT && (g.regs.eflags & vyr::EF_IOPL) != vyr::EF_IOPL)
        return guest_raise(g, 13, true, 0);  // INT n needs IOPL 3
    const vyr::segment_register &idt = g.seg[vyr::x86_seg_idtr];
    if (ev.vector * 8u + 7 > idt.limit)
        return guest_raise(g, 13, true, gate_code);
    uint32_t gate[2];
    if (int rc = guest_read_linear(g, static_cast<uint32_t>(idt.base) + ev.vector * 8u, gate, 8,
                                   ACC_READ, false))
        return rc;
    const unsigned type = (gate[1] >> 8) & 0x1F;  // with the S bit
    const unsigned gate_dpl = (gate[1] >> 13) & 3;
    const unsigned cpl = guest_cpl(g);
    if (type != 5 && type != 6 && type != 7 && type != 14 && type != 15)
        return guest_raise(g, 13, true, gate_code);
    if (is_software(ev) && ev.type != EV_PRIV_SW_EXCEPTION && gate_dpl < cpl)
        return guest_raise(g, 13, true, gate_code);
    if (!(gate[1] & 0x8000))
        return guest_raise(g, 11, true, gate_code);

    const uint16_t sel = static_cast<uint16_t>(gate[0] >> 16);
    if (type == 5) {
        guest_vm_exit(g, kExitTaskSwitch, sel | 3u << 30);
        g.regs.eflags = flags_image(g, ev);
        set_vectoring(g, ev);
        return kGuestExit;
    }

    if ((sel & 0xFFFC) == 0)
        return guest_raise(g, 13, true, ext);
    descriptor cs;
    if (int rc = read_descriptor(g, sel, 13, ext, &cs))
        return rc;
    if (!cs.code() || cs.dpl() > cpl)
        return guest_raise(g, 13, true, (sel & 0xFFFCu) | ext);
    if (!cs.present())
        return guest_raise(g, 11, true, (sel & 0xFFFCu) | ext);

    const bool gate32 = type & 8;
    const unsigned new_cpl = cs.conforming() ? cpl : cs.dpl();
    const bool inner = new_cpl < cpl;
    // Virtual-8086 mode is left for CPL 0 through a 32-bit gate only.
    if (vm86 && (new_cpl != 0 || !gate32))
        return guest_raise(g, 13, true, (sel & 0xFFFCu) | ext);
    stack_target st{g.seg[x86_seg_ss], g.regs.esp};
    if (inner) {
        if (int rc = tss_stack(g, new_cpl, ext, &st))
            return rc;
    }

    stack_frame f;
    if (vm86) {
        for (auto s : kVm86Data)
            f.push(g.seg[s].sel);
    }
    if (inner) {
        f.push(g.seg[x86_seg_ss].sel);
        f.push(g.regs.esp);
    }
    f.push(flags_image(g, ev));
    f.push(g.seg[x86_seg_cs].sel);
    f.push(return_eip(g, ev));
    if (ev.has_error)
        f.push(ev.error);
    const unsigned width = gate32 ? 4 : 2;
    if (!frame_fits(st, f, width))
        return guest_raise(g, 12, true, (inner ? st.ss.sel & 0xFFFCu : 0) | ext);
    const uint32_t eip = gate32 ? ((gate[1] & 0xFFFF0000u) | (gate[0] & 0xFFFF)) : (gate[0] & 0xFFFF);
    if (int rc = enter_code_segment(g, sel, cs, new_cpl, eip, st, f, width, ext))
        return rc;

    // Delivered: the guest continues at the handler.
    if (vm86) {
        for (auto s : kVm86Data)
            g.seg[s] = {};
    }
    g.regs.eflags &= ~(vyr::EF_TF | vyr::EF_NT | vyr::EF_RF | vyr::EF_VM);
    refresh_segment_facts(g);
    if (!(type & 1))
        g.regs.eflags &= ~vyr::EF_IE;
    if (ev.vector == kPageFault && ev.type == EV_HW_EXCEPTION)
        g.host->cr2 = ev.address;
    if (ev.type == EV_NMI && (g.pin & PIN_VIRTUAL_NMIS))
        g.interruptibility |= kBlockNmi;
    g.halted = false;
    return 0;
}

}  // namespace

uint32_t event_info(const guest_event &ev)
{
    return INTR_INFO_VALID | uint32_t(ev.type) << 8 | ev.vector |
           (ev.has_error ? uint32_t(INTR_INFO_DELIVER_CODE) : 0u);
}

bool exception_exits(const guest_cpu &g, uint8_t vector, uint32_t error)
{
    bool bit = g.exception_bitmap & (1u << (vector & 31));
    if (vector != kPageFault)
        return bit;
    return ((error & g.pfec_mask) == g.pfec_match) ? bit : !bit;
}

int guest_take_event(guest_cpu &g, guest_event ev, bool from_guest)
{
    guest_event failed{};  // the event whose delivery raised ev
    bool nested = false;
    for (;;) {
        if ((from_guest || nested) && is_exception(ev) && exception_exits(g, ev.vector, ev.error))
            return exception_exit(g, ev, nested ? &failed : nullptr);
        g.pending.valid = false;
        if (ev.vector == kDebug && ev.type == EV_HW_EXCEPTION)
            g.host->dr[6] |= ev.dr6;  // a #DB that does not exit reports in DR6
        int rc = deliver(g, ev);
        if (rc != kGuestEvent)
            return rc;
        guest_event next = g.pending;
        g.pending.valid = false;
        if (ev.type == EV_HW_EXCEPTION && ev.vector == kDoubleFault) {
            guest_vm_exit(g, kExitTripleFault, 0);
            return kGuestExit;
        }
        // The bitmap sees the exception as raised: a #PF while delivering a
        // #PF exits as a #PF (the shadow code fixes it and the delivery is
        // retried), not as the double fault the guest would take.
        if (is_exception(next) && exception_exits(g, next.vector, next.error))
            return exception_exit(g, next, &ev);
        const bool first_serious = ev.type == EV_HW_EXCEPTION &&
                                   (contributory(ev.vector) || ev.vector == kPageFault);
        const bool doubled = first_serious && (contributory(next.vector) ||
                                               (ev.vector == kPageFault && next.vector == kPageFault));
        if (doubled)
            next = {true, kDoubleFault, EV_HW_EXCEPTION, true, 0, 0, 0, 0};
        failed = ev;
        nested = true;
        ev = next;
    }
}

}  // namespace platform::cpu
