/*
 * Carries out the far CALL, JMP and RETF that go through a call gate or out to a less privileged
 * level. A gate transfer checks the gate, then the code segment behind it, picks the stack,
 * collects the items to push in a stack_frame and hands all of it to enter_code_segment. An
 * outward return reads its items from the current stack and writes the guest's registers only
 * after its checks have passed, so a fault leaves them as they were. The two return-segment checks
 * are also used by IRET.
 */
#include "platform/cpu/guest_far_transfers.h"

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_stack.h"

namespace platform::cpu {
namespace {

using vyr::x86_seg_cs;
using vyr::x86_seg_ss;

constexpr uint8_t kGp = 13, kNp = 11, kSs = 12;

// The code segment a call gate leads to, with its checks.
int gate_target(guest_cpu &g, const descriptor &gate, bool call, uint16_t *sel, descriptor *cs)
{
    const unsigned cpl = guest_cpl(g);
    *sel = static_cast<uint16_t>(gate.lo >> 16);
    if ((*sel & 0xFFFC) == 0)
        return guest_raise(g, kGp, true, 0);
    if (int rc = read_descriptor(g, *sel, kGp, 0, cs))
        return rc;
    const uint32_t code = *sel & 0xFFFCu;
    // Code less privileged than the caller is refused for CALL and JMP alike: a gate leads inward
    // or stays level.
    if (!cs->code() || cs->dpl() > cpl)
        return guest_raise(g, kGp, true, code);
    // A JMP cannot change the privilege level, so nonconforming code must have exactly the
    // caller's DPL.
    if (!call && !cs->conforming() && cs->dpl() != cpl)
        return guest_raise(g, kGp, true, code);
    if (!cs->present())
        return guest_raise(g, kNp, true, code);
    return 0;
}

// The caller's parameters, last first, so that the new stack holds them
// in the caller's order.
int copy_parameters(guest_cpu &g, unsigned count, unsigned width, stack_frame *f)
{
    // With two 4-byte parameters this reads offset 4, then offset 0. Pushing in that order leaves
    // the last parameter lowest again, as the caller had it.
    for (unsigned i = count; i-- > 0;) {
        uint32_t v;
        if (int rc = read_stack(g, i * width, width, &v))
            return rc;
        f->push(v);
    }
    return 0;
}

// The address after the instruction, cut to 16 bits when the calling code segment is a 16-bit one.
uint32_t return_address(const guest_cpu &g, unsigned length)
{
    const uint32_t eip = g.regs.eip + length;
    return g.seg[x86_seg_cs].attr.fields.db ? eip : eip & 0xFFFF;
}

int return_outward(guest_cpu &g, unsigned w, uint16_t release, uint16_t sel)
{
    const unsigned rpl = sel & 3;
    uint32_t eip, esp, ss_item;
    if (int rc = read_stack(g, 0, w, &eip))
        return rc;
    descriptor cs;
    if (int rc = return_code_segment(g, sel, &cs))
        return rc;
    // The stack holds EIP, CS, the released parameters, ESP and SS. For RETF 8 with 4-byte items,
    // ESP is at offset 16 and SS at 20.
    if (int rc = read_stack(g, 2 * w + release, w, &esp))
        return rc;
    if (int rc = read_stack(g, 3 * w + release, w, &ss_item))
        return rc;
    vyr::segment_register ss;
    if (int rc = return_stack_segment(g, static_cast<uint16_t>(ss_item), rpl, &ss))
        return rc;
    if (w == 2)
        eip &= 0xFFFF;
    // Checked against the new segment before anything is loaded, so the fault is reported at the
    // RETF itself.
    if (eip > segment_from(sel, cs).limit)
        return guest_raise(g, kGp, true, 0);
    if (int rc = mark_descriptor(g, cs, 0x100))
        return rc;
    const uint32_t outer_esp = w == 4 ? esp : (g.regs.esp & 0xFFFF0000u) | (esp & 0xFFFF);
    g.seg[x86_seg_cs] = segment_from(sel, cs);
    g.seg[x86_seg_ss] = ss;
    // The parameters lie on the outer stack as well, where the caller pushed them, so `release` is
    // applied a second time here.
    g.regs.esp = stack_moved(ss, outer_esp, release);
    g.regs.eip = eip;
    drop_inner_segments(g, rpl);
    refresh_segment_facts(g);
    return 0;
}

}  // namespace

int through_call_gate(guest_cpu &g, uint16_t sel, const descriptor &gate, bool call,
                      unsigned length)
{
    const unsigned cpl = guest_cpl(g);
    // The gate's DPL must be no more privileged than either CPL or the selector's RPL: a DPL 0
    // gate refuses a CPL 3 caller.
    if (gate.dpl() < cpl || gate.dpl() < (sel & 3u))
        return guest_raise(g, kGp, true, sel & 0xFFFC);
    if (!gate.present())
        return guest_raise(g, kNp, true, sel & 0xFFFC);
    uint16_t cs_sel;
    descriptor cs;
    if (int rc = gate_target(g, gate, call, &cs_sel, &cs))
        return rc;
    const bool gate32 = gate.type() == 12;
    const unsigned width = gate32 ? 4 : 2;
    const uint32_t eip = gate32 ? (gate.hi & 0xFFFF0000u) | (gate.lo & 0xFFFF) : gate.lo & 0xFFFF;
    // Conforming code runs at the caller's level, so it never causes a stack switch.
    const unsigned new_cpl = cs.conforming() ? cpl : cs.dpl();
    const bool inner = call && new_cpl < cpl;

    // Starts as the current stack; only an inward CALL replaces it. For a JMP the frame stays
    // empty.
    stack_target st{g.seg[x86_seg_ss], g.regs.esp};
    stack_frame f;
    if (inner) {
        if (int rc = tss_stack(g, new_cpl, 0, &st))
            return rc;
        f.push(g.seg[x86_seg_ss].sel);
        f.push(g.regs.esp);
        if (int rc = copy_parameters(g, gate.hi & 0x1F, width, &f))
            return rc;
    }
    if (call) {
        f.push(g.seg[x86_seg_cs].sel);
        f.push(return_address(g, length));
        // On a new stack the error code names that stack's selector, on the current one it is 0.
        if (!frame_fits(st, f, width))
            return guest_raise(g, kSs, true, inner ? st.ss.sel & 0xFFFCu : 0);
    }
    return enter_code_segment(g, cs_sel, cs, new_cpl, eip, st, f, width, 0);
}

int return_code_segment(guest_cpu &g, uint16_t sel, descriptor *cs)
{
    const unsigned rpl = sel & 3;
    if ((sel & 0xFFFC) == 0)
        return guest_raise(g, kGp, true, 0);
    if (rpl < guest_cpl(g))
        return guest_raise(g, kGp, true, sel & 0xFFFC);
    if (int rc = read_descriptor(g, sel, kGp, 0, cs))
        return rc;
    // Nonconforming code must have a DPL equal to the RPL returned to; conforming code may be more
    // privileged, such as DPL 0 for RPL 3.
    if (!cs->code() || (cs->conforming() ? cs->dpl() > rpl : cs->dpl() != rpl))
        return guest_raise(g, kGp, true, sel & 0xFFFC);
    if (!cs->present())
        return guest_raise(g, kNp, true, sel & 0xFFFC);
    return 0;
}

int return_stack_segment(guest_cpu &g, uint16_t sel, unsigned rpl, vyr::segment_register *ss)
{
    if ((sel & 0xFFFC) == 0)
        return guest_raise(g, kGp, true, 0);
    descriptor d;
    if (int rc = read_descriptor(g, sel, kGp, 0, &d))
        return rc;
    // The selector's RPL, the segment's DPL and the level returned to must all agree.
    if ((sel & 3u) != rpl || d.dpl() != rpl || !d.writable_data())
        return guest_raise(g, kGp, true, sel & 0xFFFC);
    if (!d.present())
        return guest_raise(g, kSs, true, sel & 0xFFFC);
    if (int rc = mark_descriptor(g, d, 0x100))
        return rc;
    *ss = segment_from(sel, d);
    return 0;
}

int far_return_outward(guest_cpu &g, unsigned width, uint16_t release, int *rc)
{
    uint32_t cs_item;
    if (read_stack(g, width, width, &cs_item)) {
        g.pending.valid = false;  // the emulator's return meets the same fault
        return 0;
    }
    // Returns within the level, and those that ask for an inner one, are left to the emulator.
    if ((cs_item & 3) <= guest_cpl(g))
        return 0;
    *rc = return_outward(g, width, release, static_cast<uint16_t>(cs_item));
    return 1;
}

}  // namespace platform::cpu
