/*
 * Runs the instructions virtual-8086 mode treats apart, and the IRET that enters the mode from CPL
 * 0. vm86_insn sorts an instruction by its opcode: it carries it out, raises its fault, or hands
 * it back to the usual path or the emulator. Guest registers change only after the stack accesses
 * and checks that can fail, so a faulting instruction leaves them as they were for a restart.
 */
#include "platform/cpu/guest_vm86.h"

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_stack.h"

namespace platform::cpu {
namespace {

using vyr::x86_seg_cs;
using vyr::x86_seg_ss;

constexpr uint32_t kLimit = 0xFFFF;

unsigned iopl(const guest_cpu &g)
{
    return (g.regs.eflags & vyr::EF_IOPL) >> 12;
}

// IRET within the mode (IOPL 3): IOPL and VM stay.
int iret_within(guest_cpu &g, const insn_peek &p)
{
    const unsigned w = p.opsize ? 4 : 2;
    uint32_t eip, cs, fl;
    if (int rc = read_stack(g, 0, w, &eip))
        return rc;
    if (int rc = read_stack(g, w, w, &cs))
        return rc;
    if (int rc = read_stack(g, 2 * w, w, &fl))
        return rc;
    if (eip > kLimit)
        return guest_raise(g, 13, true, 0);
    // VM, IOPL, VIF and VIP are left out of the mask, so the popped image cannot change them; a
    // 16-bit frame leaves the upper half too. Popping 0x0202 over 0x23002 gives 0x23202.
    uint32_t mask = 0x254DD5 | vyr::EF_IE;  // CF PF AF ZF SF TF DF OF NT RF AC ID, IF
    if (w == 2)
        mask &= 0xFFFF;
    g.regs.eflags = (g.regs.eflags & ~mask) | (fl & mask) | 2;
    g.seg[x86_seg_cs] = vm86_segment(static_cast<uint16_t>(cs));
    g.regs.esp = stack_moved(g.seg[x86_seg_ss], g.regs.esp, static_cast<int32_t>(3 * w));
    g.regs.eip = eip;
    // CS has a new base, so the fetch window opened under the old one must go before the next
    // instruction.
    refresh_segment_facts(g);
    iret_unblocks_nmis(g);
    return 0;
}

// PUSHF with a 32-bit operand: the image holds VM clear.
int pushfd(guest_cpu &g, const insn_peek &p)
{
    const stack_target t{g.seg[x86_seg_ss], g.regs.esp};
    stack_frame f;
    f.push(g.regs.eflags & ~vyr::EF_VM);
    if (!frame_fits(t, f, 4))
        return guest_raise(g, 12, true, 0);
    uint32_t esp;
    if (int rc = write_frame(g, t, f, 4, true, &esp))
        return rc;
    g.regs.esp = esp;
    // IP wraps within 64 KB: 66 9C at 0xFFFE continues at 0.
    g.regs.eip = (g.regs.eip + p.prefixes + 1) & kLimit;
    return 0;
}

bool protected_mode_only(const insn_peek &p)
{
    if (p.op == 0x63)  // ARPL
        return true;
    return p.op == 0x0F && (p.op2 == 0x00 || p.op2 == 0x02 || p.op2 == 0x03);
}

bool far_transfer(const insn_peek &p)
{
    if (p.op == 0xEA || p.op == 0x9A || p.op == 0xCA || p.op == 0xCB)
        return true;
    const unsigned at = p.prefixes + 1;
    // The ModRM byte may lie past the bytes peeked, so its index is checked first. Its reg field
    // is 3 for the far CALL and 5 for the far JMP.
    return p.op == 0xFF && at < p.avail && ((p.code[at] >> 3) & 7) >= 3;
}

}  // namespace

vyr::segment_register vm86_segment(uint16_t sel)
{
    vyr::segment_register s{};
    s.sel = sel;
    s.attr.bytes = 0xF3;  // present, DPL 3, writable data, accessed, 16-bit
    s.limit = kLimit;
    s.base = uint32_t(sel) << 4;
    return s;
}

int iret_to_vm86(guest_cpu &g, uint32_t eip, uint16_t cs, uint32_t flags)
{
    if (g.cr4 & kCr4Vme) {
        report_virtual_8086(g, "IRET with CR4.VME");
        return guest_vm_exit(g, EXIT_TRIPLE_FAULT, 0);
    }
    // EIP, CS and EFLAGS take the first 12 bytes of the frame, so ESP is at offset 12 and GS at
    // 32. All six are read before SS is replaced, while the old stack is still in force.
    uint32_t items[6];  // ESP, SS, ES, DS, FS, GS
    for (unsigned i = 0; i < 6; i++) {
        if (int rc = read_stack(g, 4 * (3 + i), 4, &items[i]))
            return rc;
    }
    if (eip > kLimit)
        return guest_raise(g, 13, true, 0);
    static constexpr vyr::x86_segment data[] = {x86_seg_ss, vyr::x86_seg_es, vyr::x86_seg_ds,
                                                vyr::x86_seg_fs, vyr::x86_seg_gs};
    for (unsigned i = 0; i < 5; i++)
        g.seg[data[i]] = vm86_segment(static_cast<uint16_t>(items[1 + i]));
    g.seg[x86_seg_cs] = vm86_segment(cs);
    // Coming from CPL 0, the image also sets IOPL, VIF and VIP, which iret_within leaves alone.
    g.regs.eflags = (flags & (0x3F7FD5 | vyr::EF_VM)) | 2;
    g.regs.esp = items[0];
    g.regs.eip = eip;
    refresh_segment_facts(g);
    iret_unblocks_nmis(g);
    return 0;
}

int vm86_insn(guest_cpu &g, const insn_peek &p, int *rc)
{
    if (p.prefixes >= p.avail)
        return 0;
    // At IOPL 3, POPF, INT n and the 16-bit PUSHF pass the tests below and return 0.
    const bool sensitive = p.op == 0x9C || p.op == 0x9D || p.op == 0xCD || p.op == 0xCF;
    if (sensitive && iopl(g) < 3) {
        *rc = guest_raise(g, 13, true, 0);
        return 1;
    }
    if (p.op == 0xCF) {
        *rc = iret_within(g, p);
        return 1;
    }
    if (p.op == 0x9C && p.opsize) {
        *rc = pushfd(g, p);
        return 1;
    }
    if (protected_mode_only(p)) {
        *rc = guest_raise(g, 6, false, 0);
        return 1;
    }
    return far_transfer(p) ? -1 : 0;
}

}  // namespace platform::cpu
