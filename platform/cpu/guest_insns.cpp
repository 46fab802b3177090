/*
 * Decodes the guest's current instruction and carries out those that need more than the emulator:
 * segment and descriptor-table instructions, far transfers, IRET, HLT, fast system calls, and
 * those that leave the guest with an exit. peek_decode must fill the insn_peek first, as the later
 * steps read its prefixes, opcode and bytes. guest_special_insn then picks a handler by opcode,
 * and decode_operand gives handlers their ModRM operand. A handler that takes the instruction
 * returns 1 with its result in *rc, where nonzero is a fault or an exit; 0 leaves the instruction
 * to the emulator. EIP moves only on success, so a fault is reported at the instruction itself.
 */
#include "platform/cpu/guest_insns.h"

#include <stdio.h>
#include <string.h>

#include "platform/cpu/guest_far_transfers.h"
#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_segments.h"
#include "platform/cpu/guest_stack.h"
#include "platform/cpu/guest_vm86.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

using vyr::x86_seg_cs;
using vyr::x86_seg_ss;

bool is_prefix(uint8_t b)
{
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

bool code32(const guest_cpu &g) { return g.seg[x86_seg_cs].attr.fields.db; }

// The low half of a general register, or two bytes of memory read after the segment check and with
// the guest's own user or supervisor rights.
int read_operand16(guest_cpu &g, const modrm_operand &o, uint16_t *v)
{
    if (o.is_reg) {
        const uint32_t *r[8] = {&g.regs.eax, &g.regs.ecx, &g.regs.edx, &g.regs.ebx,
                                &g.regs.esp, &g.regs.ebp, &g.regs.esi, &g.regs.edi};
        *v = static_cast<uint16_t>(*r[o.rm]);
        return 0;
    }
    uint32_t la;
    if (int rc = guest_segment_address(g, o.seg, o.off, 2, ACC_READ, &la))
        return rc;
    return guest_read_linear(g, la, v, 2, ACC_READ, guest_cpl(g) == 3);
}

// `opsize32` matters for a register only: it zero-extends the value, while a 16-bit operand keeps
// the register's upper half. Memory gets two bytes either way.
int write_operand16(guest_cpu &g, const modrm_operand &o, uint16_t v, bool opsize32)
{
    if (o.is_reg) {
        uint32_t *r[8] = {&g.regs.eax, &g.regs.ecx, &g.regs.edx, &g.regs.ebx,
                          &g.regs.esp, &g.regs.ebp, &g.regs.esi, &g.regs.edi};
        *r[o.rm] = opsize32 ? v : ((*r[o.rm] & 0xFFFF0000u) | v);
        return 0;
    }
    uint32_t la;
    if (int rc = guest_segment_address(g, o.seg, o.off, 2, ACC_WRITE, &la))
        return rc;
    return guest_write_linear(g, la, &v, 2, guest_cpl(g) == 3);
}

// The descriptor LAR, LSL, VERR and VERW look at: false when the selector
// is null or lies outside its table (ZF clear, no fault); a fault reading
// it sets *rc.
bool visible_descriptor(guest_cpu &g, uint16_t sel, descriptor *d, int *rc)
{
    *rc = 0;
    // Bit 2 of the selector picks the LDT. `sel | 7` is the last byte of the 8-byte descriptor, so
    // selector 0x2B needs a table limit of at least 0x2F.
    const vyr::segment_register &table = g.seg[(sel & 4) ? vyr::x86_seg_ldtr : vyr::x86_seg_gdtr];
    if ((sel & 0xFFFC) == 0 || ((sel & 4) && !table.attr.fields.p) || (sel | 7u) > table.limit)
        return false;
    *rc = read_descriptor(g, sel, 13, 0, d);
    if (*rc)
        return false;
    // Conforming code is visible from every level; anything else needs
    // DPL at or above both CPL and RPL.
    return d->conforming() || (d->dpl() >= guest_cpl(g) && d->dpl() >= (sel & 3u));
}

void set_zf(guest_cpu &g, bool on)
{
    g.regs.eflags = on ? (g.regs.eflags | vyr::EF_ZF) : (g.regs.eflags & ~vyr::EF_ZF);
}

// 0F 00 /4, /5: VERR, VERW.
int verify_segment(guest_cpu &g, const modrm_operand &o, bool write)
{
    uint16_t sel;
    if (int rc = read_operand16(g, o, &sel))
        return rc;
    descriptor d;
    int rc;
    // `d` is filled only when visible_descriptor returns true, so that test has to come first.
    // Data is always readable; code is readable only with type bit 1 set.
    bool ok = visible_descriptor(g, sel, &d, &rc) && !d.system() &&
              (write ? d.writable_data() : (!d.code() || (d.type() & 2)));
    if (rc)
        return rc;
    set_zf(g, ok);
    return 0;
}

// 0F 02, 0F 03: LAR and LSL of the selector in r/m16, into the ModRM
// register when the descriptor is one of the kinds each accepts.
int load_access_or_limit(guest_cpu &g, const insn_peek &p, unsigned at, bool limit, int *rc)
{
    modrm_operand o;
    if (!decode_operand(g, p, at, &o))
        return 0;
    uint16_t sel;
    if ((*rc = read_operand16(g, o, &sel)))
        return 1;
    descriptor d;
    bool ok = visible_descriptor(g, sel, &d, rc);
    // A fault must be told apart from an invisible descriptor: the first ends the instruction, the
    // second only clears ZF and goes on past it.
    if (*rc)
        return 1;
    if (ok && d.system()) {
        const unsigned t = d.type();
        // LSL accepts the system types that have a limit, the TSSs and the LDT. LAR takes call
        // gates and task gates as well.
        ok = limit ? (t == 1 || t == 2 || t == 3 || t == 9 || t == 11)
                   : (t == 1 || t == 2 || t == 3 || t == 4 || t == 5 || t == 9 || t == 11 ||
                      t == 12);
    }
    set_zf(g, ok);
    if (ok) {
        // The 0x66 prefix flips the code segment's default size, so the operand is 32-bit when
        // exactly one of the two holds. For LAR, a 16-bit operand keeps just the access byte, in
        // bits 8 to 15.
        const bool op32 = code32(g) != p.opsize;
        uint32_t value = limit ? segment_from(sel, d).limit : (d.hi & 0x00FFFF00u);
        uint32_t *r[8] = {&g.regs.eax, &g.regs.ecx, &g.regs.edx, &g.regs.ebx,
                          &g.regs.esp, &g.regs.ebp, &g.regs.esi, &g.regs.edi};
        *r[o.reg] = op32 ? value : ((*r[o.reg] & 0xFFFF0000u) | (value & 0xFFFF));
    }
    // Reached with ZF clear too: the destination register is then unchanged, but the instruction
    // is complete.
    g.regs.eip += at + o.length;
    return 1;
}

// 0F 00 /0-/5: SLDT, STR, LLDT, LTR, VERR, VERW.
int system_table_insn(guest_cpu &g, const insn_peek &p, unsigned at, int *rc)
{
    modrm_operand o;
    if (!decode_operand(g, p, at, &o))
        return 0;
    const bool opsize32 = code32(g) != p.opsize;
    const unsigned len = at + o.length;
    switch (o.reg) {
    case 0:
    case 1: {
        const auto which = o.reg == 0 ? vyr::x86_seg_ldtr : vyr::x86_seg_tr;
        *rc = write_operand16(g, o, g.seg[which].sel, opsize32);
        break;
    }
    case 2:
    case 3: {
        if (guest_cpl(g) != 0) {
            *rc = guest_raise(g, 13, true, 0);
            return 1;
        }
        uint16_t sel;
        if ((*rc = read_operand16(g, o, &sel)))
            return 1;
        const bool ltr = o.reg == 3;
        // A null selector is legal for LLDT and leaves LDTR not present, which visible_descriptor
        // tests before it uses the LDT. LTR has no such form and faults.
        if ((sel & 0xFFFC) == 0) {
            if (ltr) {
                *rc = guest_raise(g, 13, true, 0);
                return 1;
            }
            g.seg[vyr::x86_seg_ldtr] = {};
            *rc = 0;
            break;
        }
        descriptor d;
        // Both descriptors must come from the GDT, so a selector with the LDT bit is refused
        // before anything is read.
        if (sel & 4) {
            *rc = guest_raise(g, 13, true, sel & 0xFFFC);
            return 1;
        }
        if ((*rc = read_descriptor(g, sel, 13, 0, &d)))
            return 1;
        // LTR takes an available TSS only (type 1 or 9). A busy one, type 3 or 11, gives #GP.
        bool fits = d.system() && (ltr ? (d.type() == 1 || d.type() == 9) : d.type() == 2);
        if (!fits) {
            *rc = guest_raise(g, 13, true, sel & 0xFFFC);
            return 1;
        }
        if (!d.present()) {
            *rc = guest_raise(g, 11, true, sel & 0xFFFC);
            return 1;
        }
        if (ltr && (*rc = mark_descriptor(g, d, 0x200)))
            return 1;
        // The busy bit goes into the local copy too, so that the type loaded into TR is the busy
        // one: 9 becomes 11.
        if (ltr)
            d.hi |= 0x200;
        g.seg[ltr ? vyr::x86_seg_tr : vyr::x86_seg_ldtr] = segment_from(sel, d);
        *rc = 0;
        break;
    }
    case 4:
    case 5:
        *rc = verify_segment(g, o, o.reg == 5);
        break;
    default:
        return 0;
    }
    // A fault or exit keeps EIP at the instruction.
    if (*rc == 0)
        g.regs.eip += len;
    return 1;
}

// Protected-mode IRET (the emulator does the real-mode one).
int iret(guest_cpu &g, const insn_peek &p)
{
    const unsigned len = p.prefixes + 1;
    // With NT set, IRET goes back to the task whose selector is in the first word of the current
    // TSS. That is a task switch, so it exits; 1 in bits 30 and 31 of the qualification marks IRET
    // as the source.
    if (g.regs.eflags & vyr::EF_NT) {
        uint16_t link = 0;
        const vyr::segment_register &tr = g.seg[vyr::x86_seg_tr];
        if (int rc = guest_read_linear(g, static_cast<uint32_t>(tr.base), &link, 2, ACC_READ, false))
            return rc;
        return guest_insn_exit(g, EXIT_TASK_SWITCH, link | 1u << 30, len);
    }
    const unsigned w = (code32(g) != p.opsize) ? 4 : 2;
    const vyr::segment_register &ss = g.seg[x86_seg_ss];
    const bool stack32 = ss.attr.fields.db;
    const unsigned cpl = guest_cpl(g);
    // Reads item `i` without moving ESP, so a fault on a later item leaves the stack pointer as it
    // was. With 4-byte items EIP, CS and EFLAGS are at 0, 4 and 8.
    auto pop_at = [&](unsigned i, uint32_t *v) { return read_stack(g, i * w, w, v); };
    uint32_t eip, cs_sel, fl;
    if (int rc = pop_at(0, &eip))
        return rc;
    if (int rc = pop_at(1, &cs_sel))
        return rc;
    if (int rc = pop_at(2, &fl))
        return rc;
    const uint16_t sel = static_cast<uint16_t>(cs_sel);
    // Only a 32-bit IRET at CPL 0 can enter virtual-8086 mode. This comes before the CS checks,
    // which would take the value as a protected-mode selector.
    if (w == 4 && (fl & vyr::EF_VM) && cpl == 0)
        return iret_to_vm86(g, eip, sel, fl);
    const unsigned rpl = sel & 3;
    descriptor cs;
    if (int rc = return_code_segment(g, sel, &cs))
        return rc;

    // What holds for a return within the level: the same SS, with three items popped. A 16-bit
    // stack wraps within its low 16 bits and keeps the upper half of ESP.
    vyr::segment_register new_ss = ss;
    uint32_t new_esp = g.regs.esp + 3 * w;
    if (!stack32)
        new_esp = (g.regs.esp & 0xFFFF0000u) | (new_esp & 0xFFFF);
    // Only a return to an outer level has ESP and SS on the stack, so they are not read otherwise.
    if (rpl > cpl) {
        uint32_t esp, ss_sel;
        if (int rc = pop_at(3, &esp))
            return rc;
        if (int rc = pop_at(4, &ss_sel))
            return rc;
        if (int rc = return_stack_segment(g, static_cast<uint16_t>(ss_sel), rpl, &new_ss))
            return rc;
        new_esp = w == 4 ? esp : ((g.regs.esp & 0xFFFF0000u) | (esp & 0xFFFF));
    }
    if (int rc = mark_descriptor(g, cs, 0x100))
        return rc;

    // The flags IRET may change at this privilege level.
    uint32_t mask = 0x254DD5;  // CF PF AF ZF SF TF DF OF NT RF AC ID
    // IOPL and the virtual interrupt flags can change at CPL 0 only; elsewhere the popped values
    // are dropped without a fault.
    if (cpl == 0)
        mask |= vyr::EF_IOPL | vyr::EF_VIF | vyr::EF_VIP;
    // Uses the IOPL in force before the return. At CPL 3 with IOPL 0 the popped IF is ignored.
    if (cpl <= ((g.regs.eflags & vyr::EF_IOPL) >> 12))
        mask |= vyr::EF_IE;
    // A 16-bit IRET popped only FLAGS, so the upper half of EFLAGS must keep its value.
    if (w == 2)
        mask &= 0xFFFF;
    // Bit 1 of EFLAGS always reads as 1, and VM stays clear because entry to virtual-8086 mode was
    // handled above.
    g.regs.eflags = ((g.regs.eflags & ~mask) | (fl & mask) | 2) & ~vyr::EF_VM;
    g.seg[x86_seg_cs] = segment_from(sel, cs);
    g.seg[x86_seg_ss] = new_ss;
    g.regs.esp = new_esp;
    g.regs.eip = w == 4 ? eip : (eip & 0xFFFF);
    // Has to follow the loading of the new CS and SS; data segments too privileged for the outer
    // level must not stay loaded.
    if (rpl > cpl)
        drop_inner_segments(g, rpl);
    refresh_segment_facts(g);
    iret_unblocks_nmis(g);
    return 0;
}

// RETF and RETF imm16: a return to an outer level is the processor's.
int far_return(guest_cpu &g, const insn_peek &p, int *rc)
{
    uint16_t release = 0;
    if (p.op == 0xCA) {
        // The opcode and its two immediate bytes must have been fetched; otherwise the emulator
        // takes the instruction.
        if (p.prefixes + 3 > p.avail)
            return 0;
        memcpy(&release, p.code + p.prefixes + 1, 2);
    }
    return far_return_outward(g, (code32(g) != p.opsize) ? 4 : 2, release, rc);
}

int hlt(guest_cpu &g, const insn_peek &p)
{
    if (guest_cpl(g) != 0)
        return guest_raise(g, 13, true, 0);
    // If the hypervisor asked for HLT exits, the exit is reported with the instruction's length.
    // Otherwise EIP moves past the HLT before the CPU halts, so the guest wakes at the next
    // instruction.
    if (g.proc & CPU_HLT_EXITING)
        return guest_insn_exit(g, EXIT_HLT, 0, p.prefixes + 1);
    g.regs.eip += p.prefixes + 1;
    g.halted = true;
    return 0;
}

// SYSENTER and SYSEXIT: flat segments from IA32_SYSENTER_CS.
int fast_system_call(guest_cpu &g, bool enter)
{
    const uint16_t cs = static_cast<uint16_t>(g.sysenter_cs);
    if ((cs & 0xFFFC) == 0 || (!enter && guest_cpl(g) != 0))
        return guest_raise(g, 13, true, 0);
    const unsigned rpl = enter ? 0 : 3;
    // The selectors sit at fixed distances from IA32_SYSENTER_CS. With 0x08 there, SYSENTER loads
    // CS 0x08 and SS 0x10, and SYSEXIT loads CS 0x1B and SS 0x23.
    const uint16_t code = static_cast<uint16_t>(enter ? (cs & 0xFFFC) : ((cs + 16) | 3));
    const uint16_t stack = static_cast<uint16_t>(enter ? ((cs & 0xFFFC) + 8) : ((cs + 24) | 3));
    const uint16_t dpl = static_cast<uint16_t>(rpl << 5);
    // No descriptor is read: the attributes are constants for flat 4 GB segments, with the DPL
    // added at bit 5. At level 3 the code attributes become 0xC9B | 0x60 = 0xCFB.
    g.seg[x86_seg_cs] = {code, {static_cast<uint16_t>(0xC9B | dpl)}, 0xFFFFFFFF, 0};
    g.seg[x86_seg_ss] = {stack, {static_cast<uint16_t>(0xC93 | dpl)}, 0xFFFFFFFF, 0};
    if (enter) {
        g.regs.eflags &= ~(vyr::EF_VM | vyr::EF_IE | vyr::EF_RF);
        g.regs.esp = static_cast<uint32_t>(g.sysenter_esp);
        g.regs.eip = static_cast<uint32_t>(g.sysenter_eip);
    } else {
        // SYSEXIT takes its stack pointer from ECX and its return address from EDX.
        g.regs.esp = g.regs.ecx;
        g.regs.eip = g.regs.edx;
    }
    refresh_segment_facts(g);
    return 0;
}

// PUSH of a segment register with a 32-bit operand: the processor writes
// the selector with a 16-bit store and leaves the rest of the slot.
int push_segment32(guest_cpu &g, const insn_peek &p, vyr::x86_segment seg, unsigned len)
{
    // A negative result means not handled. It has to differ from 0, which here means the push was
    // done.
    if (code32(g) == p.opsize)
        return -1;  // 16-bit operand: the emulator's push
    const bool stack32 = g.seg[x86_seg_ss].attr.fields.db;
    uint32_t esp = g.regs.esp - 4;
    if (!stack32)
        esp = (g.regs.esp & 0xFFFF0000u) | (esp & 0xFFFF);
    uint32_t la;
    // The segment check covers the whole 4-byte slot, although only two bytes of it are written.
    if (int rc = guest_segment_address(g, x86_seg_ss, stack32 ? esp : esp & 0xFFFF, 4, ACC_WRITE, &la))
        return rc;
    const uint16_t sel = g.seg[seg].sel;
    if (int rc = guest_write_linear(g, la, &sel, 2, guest_cpl(g) == 3))
        return rc;
    // ESP moves only after the store has succeeded, so the push can be restarted after a page
    // fault.
    g.regs.esp = esp;
    g.regs.eip += len;
    return 0;
}

// Far JMP and CALL through a TSS or a task gate are task switches, which
// exit; through a call gate they are guest_far_transfers.h's. Other far
// transfers are the emulator's.
int far_transfer(guest_cpu &g, const insn_peek &p, int *rc)
{
    const bool op32 = code32(g) != p.opsize;
    const unsigned width = op32 ? 4 : 2;
    uint16_t sel;
    unsigned len;
    bool call;
    if (p.op == 0xEA || p.op == 0x9A) {
        // Prefixes, opcode, offset and selector: with a 32-bit operand and no prefix, 1 + 4 + 2 =
        // 7 bytes.
        len = p.prefixes + 1 + width + 2;
        if (len > p.avail)
            return 0;
        memcpy(&sel, p.code + p.prefixes + 1 + width, 2);
        call = p.op == 0x9A;
    } else {  // FF /3, FF /5
        modrm_operand o;
        if (!decode_operand(g, p, p.prefixes + 1, &o) || o.is_reg || (o.reg != 3 && o.reg != 5))
            return 0;
        uint32_t la;
        // In memory the offset comes first, so the selector is `width` bytes in. Only the selector
        // is read here, since a gate or TSS supplies its own entry point.
        if ((*rc = guest_segment_address(g, o.seg, o.off + width, 2, ACC_READ, &la)) ||
            (*rc = guest_read_linear(g, la, &sel, 2, ACC_READ, guest_cpl(g) == 3)))
            return 1;
        len = p.prefixes + 1 + o.length;
        call = o.reg == 3;
    }
    if ((sel & 0xFFFC) == 0)
        return 0;
    descriptor d;
    // This read only classifies the target. Its fault is withdrawn, as the emulator will meet it
    // again when it performs the transfer.
    if (read_descriptor(g, sel, 13, 0, &d)) {
        g.pending.valid = false;
        return 0;  // outside its table: the emulator raises the fault
    }
    if (!d.system())
        return 0;
    switch (d.type()) {
    // Available TSSs and task gates. Bits 30 and 31 of the qualification hold the source, 0 for
    // CALL and 2 for JMP; a busy TSS falls to the #GP below.
    case 1: case 9: case 5:
        *rc = guest_insn_exit(g, EXIT_TASK_SWITCH, sel | (call ? 0u : 2u) << 30, len);
        return 1;
    case 4: case 12:
        *rc = through_call_gate(g, sel, d, call, len);
        return 1;
    default:
        *rc = guest_raise(g, 13, true, sel & 0xFFFC);
        return 1;
    }
}

// Instructions of the 0F opcode space handled here.
int twobyte(guest_cpu &g, const insn_peek &p, int *rc)
{
    const unsigned at = p.prefixes + 2;  // past 0F and the opcode
    if (at > p.avail)
        return 0;
    // Exits with the full instruction length, operand included. `extra` counts opcode bytes after
    // the second, and an operand that was not fully fetched leaves the instruction unhandled.
    auto exit_modrm = [&](uint32_t reason, unsigned extra) {
        modrm_operand o;
        if (!decode_operand(g, p, at + extra, &o))
            return 0;
        *rc = guest_insn_exit(g, reason, 0, at + extra + o.length);
        return 1;
    };
    switch (p.op2) {
    case 0x00:
        return system_table_insn(g, p, at, rc);
    case 0x02:
    case 0x03:
        return load_access_or_limit(g, p, at, p.op2 == 0x03, rc);
    case 0x01: {
        if (at >= p.avail)
            return 0;
        static const struct { uint8_t modrm; uint32_t reason; } forms[] = {
            {0xC1, EXIT_VMCALL}, {0xC2, EXIT_VMLAUNCH}, {0xC3, EXIT_VMRESUME},
            {0xC4, EXIT_VMXOFF}, {0xC8, EXIT_MONITOR}, {0xC9, EXIT_MWAIT},
        };
        // These forms have a fixed ModRM byte and no operand, hence the length of `at + 1`.
        for (auto f : forms) {
            if (p.bytes[at] != f.modrm)
                continue;
            if ((f.reason == EXIT_MONITOR && !(g.proc & CPU_MONITOR_EXITING)) ||
                (f.reason == EXIT_MWAIT && !(g.proc & CPU_MWAIT_EXITING))) {
                *rc = guest_raise(g, 6, false, 0);  // MONITOR/MWAIT are not offered
                return 1;
            }
            *rc = guest_insn_exit(g, f.reason, 0, at + 1);
            return 1;
        }
        return 0;
    }
    case 0x34:
    case 0x35:
        *rc = fast_system_call(g, p.op2 == 0x34);
        return 1;
    case 0xA0:
    case 0xA8: {
        int r = push_segment32(g, p, p.op2 == 0xA0 ? vyr::x86_seg_fs : vyr::x86_seg_gs, at);
        if (r < 0)
            return 0;
        *rc = r;
        return 1;
    }
    case 0x77:
    case 0xAE:
        return guest_x87_insn(g, p, rc);
    case 0x37:  // GETSEC: no SMX
        *rc = guest_raise(g, 6, false, 0);
        return 1;
    case 0x78: return exit_modrm(EXIT_VMREAD, 0);
    case 0x79: return exit_modrm(EXIT_VMWRITE, 0);
    case 0xC7: {
        if (at >= p.avail)
            return 0;
        const uint8_t m = p.bytes[at];
        const unsigned reg = (m >> 3) & 7;
        // Only the memory forms of /6 and /7 belong here. For /6 the prefix decides: 0x66 is
        // VMCLEAR, 0xF3 VMXON and neither is VMPTRLD.
        if ((m >> 6) == 3 || reg < 6)
            return 0;
        uint32_t reason = reg == 7 ? EXIT_VMPTRST
                          : p.opsize ? EXIT_VMCLEAR
                          : p.rep    ? EXIT_VMXON
                                     : EXIT_VMPTRLD;
        return exit_modrm(reason, 0);
    }
    case 0x38:
        // INVEPT and INVVPID need the 0x66 prefix and have a third opcode byte, so their ModRM
        // byte is one further on.
        if (at < p.avail && p.opsize && (p.bytes[at] == 0x80 || p.bytes[at] == 0x81))
            return exit_modrm(p.bytes[at] == 0x80 ? EXIT_INVEPT : EXIT_INVVPID, 1);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

// Decodes the ModRM operand at byte `at`. It returns false when the bytes fetched do not reach its
// end. For a register operand `seg` is only the default and `off` is not set, so callers have to
// test `is_reg` first.
bool decode_operand(const guest_cpu &g, const insn_peek &p, unsigned at, modrm_operand *o)
{
    // 16-bit addressing applies when 0x67 is present in 32-bit code or absent in 16-bit code, that
    // is, when the two flags are equal.
    const bool ad16 = code32(g) == p.adsize;
    if (at >= p.avail)
        return false;
    unsigned len = modrm_length(p.bytes + at, ad16);
    if (at + len > p.avail)
        return false;
    const uint8_t m = p.bytes[at];
    const unsigned mod = m >> 6, rm = m & 7;
    o->reg = (m >> 3) & 7;
    o->rm = rm;
    o->is_reg = mod == 3;
    o->length = len;
    o->seg = vyr::x86_seg_ds;
    if (o->is_reg)
        return true;
    const uint32_t *r[8] = {&g.regs.eax, &g.regs.ecx, &g.regs.edx, &g.regs.ebx,
                            &g.regs.esp, &g.regs.ebp, &g.regs.esi, &g.regs.edi};
    const uint8_t *b = p.bytes + at + 1;
    uint32_t off = 0;
    if (ad16) {
        // Register numbers for the eight 16-bit forms: rm 0 is BX + SI (3 and 6), rm 2 is BP + SI
        // (5 and 6), and -1 means no index.
        static const int8_t base[8] = {3, 3, 5, 5, 6, 7, 5, 3}, index[8] = {6, 7, 6, 7, -1, -1, -1, -1};
        if (mod == 0 && rm == 6) {
            off = b[0] | b[1] << 8;
        } else {
            off = *r[base[rm]] + (index[rm] >= 0 ? *r[index[rm]] : 0);
            // Forms based on BP default to the stack segment. For rm 6 this is reached only with a
            // displacement, as mod 0 is a bare 16-bit address in DS.
            if (rm == 2 || rm == 3 || rm == 6)
                o->seg = x86_seg_ss;
        }
        if (mod == 1)
            off += static_cast<int8_t>(b[0]);
        else if (mod == 2)
            off += static_cast<int16_t>(b[0] | b[1] << 8);
        // The sum was made from full 32-bit registers; 16-bit addressing wraps at 64 KB, so BX =
        // 0xFFFF plus SI = 2 gives offset 1.
        off &= 0xFFFF;
    } else {
        unsigned disp_at = 0;
        if (rm == 4) {
            const uint8_t sib = b[0];
            const unsigned index = (sib >> 3) & 7, bs = sib & 7;
            disp_at = 1;
            // Index 4 means no index: ESP cannot be scaled.
            if (index != 4)
                off = *r[index] << (sib >> 6);
            // Base 5 with mod 0 stands for a 32-bit displacement without a base register, and DS
            // stays the default.
            if (bs == 5 && mod == 0) {
                off += b[1] | b[2] << 8 | b[3] << 16 | uint32_t(b[4]) << 24;
            } else {
                off += *r[bs];
                if (bs == 4 || bs == 5)
                    o->seg = x86_seg_ss;
            }
        } else if (rm == 5 && mod == 0) {
            off = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        } else {
            off = *r[rm];
            if (rm == 5)
                o->seg = x86_seg_ss;
        }
        const uint8_t *d = b + disp_at;
        if (mod == 1)
            off += static_cast<int8_t>(d[0]);
        else if (mod == 2)
            off += d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24;
    }
    // A segment prefix replaces the default, whether that was DS or SS.
    if (p.seg >= 0)
        o->seg = static_cast<vyr::x86_segment>(p.seg);
    o->off = off;
    return true;
}

// Reads the prefixes and opcode from `code`, of which `avail` bytes are valid. If the opcode was
// not reached, `op` stays 0, so callers that need one must compare `prefixes` with `avail`.
void peek_decode(insn_peek &p)
{
    p.prefixes = 0;
    p.opsize = p.adsize = p.rep = p.repne = p.lock = false;
    p.seg = -1;
    p.op = p.op2 = 0;
    unsigned i = 0;
    for (; i < p.avail && is_prefix(p.code[i]); i++) {
        switch (p.code[i]) {
        case 0x66: p.opsize = true; break;
        case 0x67: p.adsize = true; break;
        case 0xF0: p.lock = true; break;
        // Of 0xF2 and 0xF3 the last one counts, so each clears the other. The same holds for
        // segment prefixes, which overwrite `seg`.
        case 0xF2: p.repne = true; p.rep = false; break;
        case 0xF3: p.rep = true; p.repne = false; break;
        case 0x26: p.seg = vyr::x86_seg_es; break;
        case 0x2E: p.seg = vyr::x86_seg_cs; break;
        case 0x36: p.seg = vyr::x86_seg_ss; break;
        case 0x3E: p.seg = vyr::x86_seg_ds; break;
        case 0x64: p.seg = vyr::x86_seg_fs; break;
        default: p.seg = vyr::x86_seg_gs; break;
        }
    }
    p.prefixes = i;
    if (i < p.avail)
        p.op = p.code[i];
    if (p.op == 0x0F && i + 1 < p.avail)
        p.op2 = p.code[i + 1];
    // decode_operand reads `bytes`, not `code`. The zero fill keeps bytes of an earlier
    // instruction from showing up after the ones fetched.
    if (peek_needs_copy(p)) {
        memset(p.bytes, 0, sizeof p.bytes);
        memcpy(p.bytes, p.code, p.avail);
    }
}

// Length of the ModRM byte with its SIB byte and displacement. In 32-bit addressing, mod 2 with rm
// 4 takes 1 + 1 + 4 = 6 bytes; in 16-bit addressing, mod 0 with rm 6 takes 3.
unsigned modrm_length(const uint8_t *b, bool adsize16)
{
    const unsigned mod = b[0] >> 6, rm = b[0] & 7;
    if (mod == 3)
        return 1;
    if (adsize16) {
        if (mod == 0)
            return rm == 6 ? 3 : 1;
        return mod == 1 ? 2 : 3;
    }
    unsigned len = 1;
    if (rm == 4) {
        len++;
        // SIB base 5 under mod 0 brings a 32-bit displacement that mod alone does not announce.
        if (mod == 0 && (b[1] & 7) == 5)
            len += 4;
    } else if (mod == 0 && rm == 5) {
        len += 4;
    }
    if (mod == 1)
        len += 1;
    else if (mod == 2)
        len += 4;
    return len;
}

// NMI blocking is lifted here only when virtual NMIs are in use; otherwise the interruptibility
// state is left alone.
void iret_unblocks_nmis(guest_cpu &g)
{
    if (g.pin & PIN_VIRTUAL_NMIS)
        g.interruptibility &= ~kBlockNmi;
}

void report_virtual_8086(const guest_cpu &g, const char *how)
{
    fprintf(stderr, "platform/cpu: CPU %u: the guest enters virtual-8086 mode by %s at %04x:%08x, "
                    "which this processor does not run; the run ends\n",
            g.cpu, how, g.seg[x86_seg_cs].sel, g.regs.eip);
}

// A first filter on the opcode byte alone. It lets through forms that are not handled, such as the
// near ones of 0xFF; guest_special_form narrows it down.
bool guest_special_opcode(const insn_peek &p)
{
    switch (p.op) {
    case 0xF4: case 0xCF: case 0xCA: case 0xCB: case 0x0F: case 0xD9: case 0xDD: case 0xDF:
    case 0xEA: case 0x9A: case 0xFF: case 0x06: case 0x0E: case 0x16: case 0x1E:
        return true;
    default:
        return false;
    }
}

bool guest_special_form(const insn_peek &p)
{
    if (p.op == 0x0F) {
        switch (p.op2) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x34: case 0x35: case 0x37:
        case 0x38: case 0x77: case 0x78: case 0x79: case 0xA0: case 0xA8: case 0xAE: case 0xC7:
            return true;
        default:
            return false;
        }
    }
    if (p.op == 0xFF) {  // only the far forms
        const unsigned at = p.prefixes + 1;
        // When the ModRM byte was not fetched, 3 is assumed, so the instruction counts as special
        // instead of being ruled out on missing bytes.
        const unsigned reg = at < p.avail ? (p.code[at] >> 3) & 7 : 3;
        return reg == 3 || reg == 5;
    }
    return guest_special_opcode(p);
}

// Returns 1 when the instruction was dealt with here, its result in *rc, and 0 when the emulator
// should run it; *rc may be unset in the second case.
int guest_special_insn(guest_cpu &g, const insn_peek &p, int *rc)
{
    if (in_vm86(g)) {
        // In virtual-8086 mode vm86_insn goes first. A positive answer means handled, a negative
        // one sends the instruction straight to the emulator, and 0 lets the common handlers below
        // try it.
        if (int handled = vm86_insn(g, p, rc))
            return handled > 0;
    }
    if (p.prefixes >= p.avail || !guest_special_opcode(p))
        return 0;
    switch (p.op) {
    case 0xF4:
        *rc = hlt(g, p);
        return 1;
    case 0xCF:
        *rc = iret(g, p);
        return 1;
    case 0xCA:
    case 0xCB:
        return far_return(g, p, rc);
    case 0x0F:
        return twobyte(g, p, rc);
    case 0xD9:
    case 0xDD:
    case 0xDF:
        return guest_x87_insn(g, p, rc);
    case 0xEA:
    case 0x9A:
    case 0xFF:
        return far_transfer(g, p, rc);
    case 0x06:
    case 0x0E:
    case 0x16:
    case 0x1E: {
        static constexpr vyr::x86_segment segs[4] = {vyr::x86_seg_es, vyr::x86_seg_cs,
                                                     vyr::x86_seg_ss, vyr::x86_seg_ds};
        // The opcodes 0x06, 0x0E, 0x16 and 0x1E are 8 apart, so `op >> 3` gives 0 to 3 for ES, CS,
        // SS and DS.
        int r = push_segment32(g, p, segs[p.op >> 3], p.prefixes + 1);
        if (r < 0)
            return 0;
        *rc = r;
        return 1;
    }
    default:
        return 0;
    }
}

}  // namespace platform::cpu
