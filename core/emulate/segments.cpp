// Segment loading: descriptor checks in protected mode, selector x 16 in
// real and virtual-8086 mode; and the instructions that move segment
// registers (MOV, PUSH, POP, LES-LGS).
#include "core/emulate/emulate_priv.h"

namespace vyr {

// Loads, stores and pushes segment registers through the read_segment and write_segment hooks. The
// two opcode dispatchers lead to push, pop, MOV and far-pointer handlers, and the three that load
// a register meet in load_seg. That function picks the loading rule from CR0 and EFLAGS.VM: either
// the base is computed from the selector, or a descriptor is fetched from the GDT or LDT, checked,
// marked accessed and unpacked. The segment register is written last, so a refused selector leaves
// it unchanged.
bool in_realmode(emul_state &s)
{
    unsigned long cr0;
    if (!s.ops->read_cr || s.ops->read_cr(0, &cr0, s.ctxt) != X86EMUL_RC_OK)
        return false;
    return !(cr0 & 1);
}

// A CR0 that cannot be read counts as protected mode here, unless EFLAGS.VM is set.
bool in_protmode(emul_state &s)
{
    return !in_realmode(s) && !(s.regs->eflags & EF_VM);
}

static int realmode_load_seg(emul_state &s, x86_segment seg, u16 sel)
{
    segment_register reg;
    // The old register is read first because only selector and base change; limit and attributes
    // carry over. Selector 0x1234 gives base 0x12340.
    EMUL_TRY(s.ops->read_segment(seg, &reg, s.ctxt));
    reg.sel = sel;
    reg.base = (u32)sel << 4;
    return s.ops->write_segment(seg, &reg, s.ctxt);
}

// Descriptor bits of the high word.
enum : u32 {
    DESC_ACCESSED = 0x100,
    // In a code descriptor the same bit means readable.
    DESC_WRITABLE = 0x200,
    DESC_CONFORMING = 0x400,
    DESC_CODE = 0x800,
    DESC_S = 0x1000,
    DESC_P = 0x8000,
    DESC_G = 0x800000,
};

// Type, privilege and conforming rules of each kind of segment register.
static bool descriptor_allowed(x86_segment seg, u32 b, u16 sel, unsigned int cpl)
{
    // DPL is bits 13 and 14 of the descriptor's high word, RPL the two low bits of the selector.
    const unsigned int dpl = (b >> 13) & 3, rpl = sel & 3;
    const bool conforming_code = (b & (DESC_CODE | DESC_CONFORMING)) == (DESC_CODE | DESC_CONFORMING);
    switch (seg) {
    case x86_seg_cs:
        return (b & DESC_CODE) && (conforming_code || dpl == rpl);
    case x86_seg_ss:
        // The stack needs writable data whose DPL equals both CPL and RPL.
        return (b & (DESC_CODE | DESC_WRITABLE)) == DESC_WRITABLE && dpl == cpl && dpl == rpl;
    case x86_seg_ldtr:
        // Type 2 in bits 8 to 11 is an LDT descriptor.
        return (b & 0xf00) == 0x200;
    default:
        // Execute-only code cannot be read through a data segment.
        if ((b & (DESC_CODE | DESC_WRITABLE)) == DESC_CODE)
            return false;
        // Data access takes the weaker of CPL and RPL: a DPL 0 data segment is refused to CPL 3
        // and also to a selector with RPL 3. Conforming code is exempt.
        return conforming_code || (dpl >= cpl && dpl >= rpl);
    }
}

static int seg_fault(emul_state &s, u8 vector, u16 sel)
{
    // The error code drops the RPL but keeps the table bit: 0x2b is reported as 0x28, 0x2f as
    // 0x2c.
    return raise_exception(s, vector, sel & 0xfffc);
}

static int protmode_load_seg(emul_state &s, x86_segment seg, u16 sel)
{
    // Bad descriptors are reported as an invalid TSS, not #GP.
    const u8 vector = 10;
    segment_register reg{};

    // Selectors 0 to 3 are all null. CS and SS refuse them, while the other registers are loaded
    // with zeroes and no descriptor is read.
    if ((sel & 0xfffc) == 0) {
        if (seg == x86_seg_cs || seg == x86_seg_ss)
            return seg_fault(s, vector, sel);
        return s.ops->write_segment(seg, &reg, s.ctxt);
    }
    // An LDT descriptor can lie only in the GDT, so a selector with the table bit set is refused.
    if (seg == x86_seg_ldtr && (sel & 4))
        return seg_fault(s, vector, sel);

    segment_register ss, table;
    // SS is read for its DPL, which serves as the CPL in the privilege checks below.
    EMUL_TRY(s.ops->read_segment(x86_seg_ss, &ss, s.ctxt));
    EMUL_TRY(s.ops->read_segment((sel & 4) ? x86_seg_ldtr : x86_seg_gdtr, &table, s.ctxt));
    const unsigned long index = sel & 0xfff8;
    // All 8 bytes must lie within the inclusive limit: with limit 0x0f, selector 0x08 ends at 15
    // and passes, while 0x10 ends at 23 and faults.
    if (index + 7 > table.limit)
        return seg_fault(s, vector, sel);
    const unsigned long desc = (unsigned long)table.base + index;

    u32 a, b;
    for (;;) {
        EMUL_TRY(s.ops->read(x86_seg_none, desc, &a, 4, s.ctxt));
        EMUL_TRY(s.ops->read(x86_seg_none, desc + 4, &b, 4, s.ctxt));
        if (!(b & DESC_P))
            return seg_fault(s, 11, sel);
        // S is clear for system descriptors, which only LDTR may take, and set for the code and
        // data descriptors the other registers need.
        if (!(b & DESC_S) != (seg == x86_seg_ldtr))
            return seg_fault(s, vector, sel);
        if (!descriptor_allowed(seg, b, sel, ss.attr.fields.dpl))
            return seg_fault(s, vector, sel);
        // System descriptors have no accessed bit, so LDTR skips the update, as does a segment
        // already marked.
        if (seg == x86_seg_ldtr || (b & DESC_ACCESSED))
            break;
        // Another processor may change the descriptor meanwhile: check
        // again what is there now.
        u32 nb = b | DESC_ACCESSED;
        // The exchange succeeds only if the high word is still the one just checked; otherwise
        // both words are read and checked anew.
        int rc = s.ops->cmpxchg(x86_seg_none, desc + 4, &b, &nb, 4, s.ctxt);
        if (rc == X86EMUL_RC_AGAIN)
            continue;
        EMUL_TRY(rc);
        b = nb;
        break;
    }

    reg.sel = sel;
    // The base is scattered: its bits 0 to 15 are in the top of the low word, 16 to 23 in the
    // bottom of the high word, and 24 to 31 in the top of it.
    reg.base = (b & 0xff000000u) | ((b & 0xff) << 16) | (a >> 16);
    reg.limit = (b & 0xf0000) | (a & 0xffff);
    // With G set the limit counts 4 KiB pages: 0xfffff becomes 0xffffffff.
    if (b & DESC_G)
        reg.limit = (reg.limit << 12) | 0xfff;
    // Packs the access byte and the four flag bits next to each other, leaving out the limit bits
    // between them: a high word of 0x00cf9300 gives 0xc93.
    reg.attr.bytes = (u16)(((b >> 8) & 0xff) | ((b >> 12) & 0xf00));
    return s.ops->write_segment(seg, &reg, s.ctxt);
}

int load_seg(emul_state &s, x86_segment seg, u16 sel)
{
    if (!s.ops->read_segment || !s.ops->write_segment)
        return X86EMUL_RC_CANNOT;
    return in_protmode(s) ? protmode_load_seg(s, seg, sel) : realmode_load_seg(s, seg, sel);
}

// The first op_bytes of a segment_register: the selector, and for 4-byte
// items the attribute word above it.
static unsigned long segment_item(const segment_register &reg)
{
    return reg.sel | ((unsigned long)reg.attr.bytes << 16);
}

int push_segment(emul_state &s, x86_segment seg)
{
    if (!s.ops->read_segment)
        return X86EMUL_RC_CANNOT;
    segment_register reg;
    EMUL_TRY(s.ops->read_segment(seg, &reg, s.ctxt));
    return push_direct(s, s.op_bytes, segment_item(reg));
}

static int pop_segment(emul_state &s, x86_segment seg)
{
    if (!s.ops->write_segment)
        return X86EMUL_RC_CANNOT;
    unsigned long item;
    EMUL_TRY(pop_value(s, s.op_bytes, &item));
    EMUL_TRY(load_seg(s, seg, (u16)item));
    // Loading SS holds off interrupts for one instruction, so that the stack pointer can be set
    // before the new stack is used.
    if (seg == x86_seg_ss)
        s.ctxt->retire.flags.mov_ss = 1;
    return X86EMUL_RC_OK;
}

static int mov_from_sreg(emul_state &s)
{
    x86_segment seg = decode_segment(modrm_reg(s));
    if (seg == x86_seg_tr)
        return raise_ud(s);
    if (!s.ops->read_segment)
        return X86EMUL_RC_CANNOT;
    segment_register reg;
    EMUL_TRY(s.ops->read_segment(seg, &reg, s.ctxt));
    // A memory destination gets just the 2-byte selector whatever the operand size; a register
    // keeps its decoded width.
    if (s.dst.type == OP_MEM)
        s.dst.bytes = 2;
    s.dst.val = reg.sel;
    return X86EMUL_RC_OK;
}

static int mov_to_sreg(emul_state &s)
{
    x86_segment seg = decode_segment(modrm_reg(s));
    if (seg == x86_seg_tr)
        return raise_ud(s);
    // load_seg does the write through the hook, so no operand is left to write back.
    s.dst.type = OP_NONE;
    EMUL_TRY(load_seg(s, seg, (u16)s.src.val));
    if (seg == x86_seg_ss)
        s.ctxt->retire.flags.mov_ss = 1;
    return X86EMUL_RC_OK;
}

// LES, LDS, LSS, LFS, LGS: offset, then selector, from memory.
static int load_far_pointer(emul_state &s, x86_segment seg)
{
    if (s.src.type != OP_MEM)
        return raise_ud(s);
    unsigned long sel;
    // The selector follows the offset: with 4-byte operands and a pointer at 0x100 it is read from
    // 0x104.
    EMUL_TRY(read_mem(s, s.src.mem.seg, s.src.mem.off + s.op_bytes, 2, &sel));
    EMUL_TRY(load_seg(s, seg, (u16)sel));
    // The general register gets its offset only after the segment load has succeeded.
    s.dst.val = s.src.val;
    return X86EMUL_RC_OK;
}

int emul_segment_onebyte(emul_state &s)
{
    switch (s.b) {
    case 0x06: return push_segment(s, x86_seg_es);
    case 0x0e: return push_segment(s, x86_seg_cs);
    case 0x16: return push_segment(s, x86_seg_ss);
    case 0x1e: return push_segment(s, x86_seg_ds);
    case 0x07: return pop_segment(s, x86_seg_es);
    case 0x17: return pop_segment(s, x86_seg_ss);
    case 0x1f: return pop_segment(s, x86_seg_ds);
    case 0x8c: return mov_from_sreg(s);
    case 0x8e: return mov_to_sreg(s);
    case 0xc4: return load_far_pointer(s, x86_seg_es);
    case 0xc5: return load_far_pointer(s, x86_seg_ds);
    default: return X86EMUL_RC_CANNOT;
    }
}

int emul_segment_twobyte(emul_state &s)
{
    switch (s.b) {
    case 0xa0: return push_segment(s, x86_seg_fs);
    case 0xa8: return push_segment(s, x86_seg_gs);
    case 0xa1: return pop_segment(s, x86_seg_fs);
    case 0xa9: return pop_segment(s, x86_seg_gs);
    case 0xb2: return load_far_pointer(s, x86_seg_ss);
    case 0xb4: return load_far_pointer(s, x86_seg_fs);
    case 0xb5: return load_far_pointer(s, x86_seg_gs);
    default: return X86EMUL_RC_CANNOT;
    }
}

}  // namespace vyr
