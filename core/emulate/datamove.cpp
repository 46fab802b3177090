// Moves between registers, memory and the stack that compute no flags:
// MOV forms, MOVZX/MOVSX, LEA, BSWAP, XLAT, pushes and pops of general
// values and of EFLAGS, PUSHA/POPA, ENTER and LEAVE.
#include "core/emulate/emulate_priv.h"

namespace vyr {

// Only describes the result: the value reaches the register when the destination operand is
// written back. For a byte operand reg_ptr is told so, because byte register numbers 4-7 mean AH,
// CH, DH and BH.
static void dst_register(emul_state &s, unsigned int n, unsigned int bytes, unsigned long val)
{
    s.dst.type = OP_REG;
    s.dst.reg = reg_ptr(s.regs, n, bytes == 1);
    s.dst.bytes = bytes;
    s.dst.val = val;
}

static void dst_memory(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                       unsigned long val)
{
    s.dst.type = OP_MEM;
    s.dst.mem.seg = seg;
    s.dst.mem.off = off;
    s.dst.bytes = bytes;
    s.dst.val = val;
    // The instruction replaces the whole operand, so its old contents are not needed.
    s.d |= OPF_WRITE_ONLY;
}

static int pusha(emul_state &s)
{
    // Each push moves ESP, so the values come from a copy taken first; the fifth item must be ESP
    // as it was before the instruction.
    const cpu_user_regs r = *s.regs;
    const u32 vals[8] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi};
    for (u32 v : vals)
        EMUL_TRY(push_direct(s, s.op_bytes, v));
    return X86EMUL_RC_OK;
}

// EDI first; the ESP slot is read and dropped. The registers change once
// every item is read.
static int popa(emul_state &s)
{
    unsigned long v[8];
    // The test decrements n, so the body sees 7 down to 0, and v is indexed by register number.
    for (unsigned int n = 8; n-- > 0;)
        EMUL_TRY(pop_value(s, s.op_bytes, &v[n]));
    for (unsigned int n = 0; n < 8; n++)
        if (n != 4)
            write_sized(gpr(s, n), s.op_bytes, v[n]);
    return X86EMUL_RC_OK;
}

// Pushes EBP, copies depth-1 outer frame pointers, pushes the new one and reserves size bytes.
// With 32-bit operands, ESP 0x3000, EBP 0x4000, size 0x10 and depth 2, the items go to 0x2ffc,
// 0x2ff8 (copied from 0x3ffc) and 0x2ff4; ESP ends at 0x2fe4 and EBP at 0x2ffc.
static int enter(emul_state &s)
{
    unsigned long size, depth;
    EMUL_TRY(fetch_insn(s, 2, &size));
    EMUL_TRY(fetch_insn(s, 1, &depth));
    // The nesting level counts modulo 32, so 0x21 acts as 1.
    depth &= 0x1f;

    const unsigned int n = s.op_bytes, width = stack_width(s);
    const u32 ebp = s.regs->ebp;
    EMUL_TRY(push_direct(s, n, ebp));
    const u32 frame = s.regs->esp;
    if (depth > 0) {
        for (unsigned long i = 1; i < depth; i++) {
            unsigned long off = ebp - i * n, v;
            if (width == 2)
                off &= 0xffff;
            EMUL_TRY(read_mem(s, x86_seg_ss, off, n, &v));
            EMUL_TRY(push_direct(s, n, v));
        }
        EMUL_TRY(push_direct(s, n, frame));
    }
    add_within(s.regs->esp, width, -(long)size);
    // EBP changes last, after the reads and pushes that can fail and that depend on its old value.
    write_sized(&s.regs->ebp, n, frame);
    return X86EMUL_RC_OK;
}

static int leave(emul_state &s)
{
    write_sized(&s.regs->esp, s.op_bytes, s.regs->ebp);
    unsigned long v;
    EMUL_TRY(pop_value(s, s.op_bytes, &v));
    write_sized(&s.regs->ebp, s.op_bytes, v);
    return X86EMUL_RC_OK;
}

// A0-A3: the offset is an address-sized immediate, not sign-extended.
static int move_moffs(emul_state &s)
{
    unsigned long off, v;
    // Bit 0 of the opcode picks the size: A0 and A2 move a byte, A1 and A3 an operand-sized value.
    unsigned int bytes = (s.b & 1) ? s.op_bytes : 1;
    EMUL_TRY(fetch_insn(s, s.ad_bytes, &off));
    x86_segment seg = data_seg(s);
    if (s.b < 0xa2) {
        EMUL_TRY(read_mem(s, seg, off, bytes, &v));
        dst_register(s, 0, bytes, v);
    } else {
        dst_memory(s, seg, off, bytes, s.regs->eax);
    }
    return X86EMUL_RC_OK;
}

int emul_mov(emul_state &s)
{
    s.dst.val = s.src.val;
    return X86EMUL_RC_OK;
}

// The register is read before the push moves ESP, so PUSH ESP stores the old value.
int emul_push_reg(emul_state &s)
{
    push_operand(s, s.op_bytes, read_sized(gpr(s, s.b & 7), s.op_bytes));
    return X86EMUL_RC_OK;
}

int emul_pop_reg(emul_state &s)
{
    unsigned long v;
    EMUL_TRY(pop_value(s, s.op_bytes, &v));
    // Written back after the pop has moved ESP, so POP ESP ends with the popped value.
    dst_register(s, s.b & 7, s.op_bytes, v);
    return X86EMUL_RC_OK;
}

int emul_move_onebyte(emul_state &s)
{
    const u8 b = s.b;
    const unsigned int n = s.op_bytes;
    unsigned long v;

    switch (b) {
    case 0x60:
        return pusha(s);
    case 0x61:
        return popa(s);
    case 0x68:
        EMUL_TRY(fetch_imm(s, n, &v));
        push_operand(s, n, v);
        return X86EMUL_RC_OK;
    case 0x6a:
        // The byte is sign-extended and pushed at the full operand size: 6A FF pushes 0xffffffff
        // in 32-bit code.
        EMUL_TRY(fetch_imm(s, 1, &v));
        push_operand(s, n, v);
        return X86EMUL_RC_OK;
    case 0x8d:
        // A register has no address.
        if (s.ea.type != OP_MEM)
            return raise_ud(s);
        s.dst.val = s.ea.mem.off;
        return X86EMUL_RC_OK;
    case 0x8f:
        if (modrm_reg(s) != 0)
            return raise_ud(s);
        EMUL_TRY(pop_value(s, n, &s.dst.val));
        return X86EMUL_RC_OK;
    case 0x9c:
        push_operand(s, n, s.regs->eflags);
        return X86EMUL_RC_OK;
    case 0xa0 ... 0xa3:
        return move_moffs(s);
    case 0xb0 ... 0xb7:
        dst_register(s, b & 7, 1, s.src.val);
        return X86EMUL_RC_OK;
    case 0xb8 ... 0xbf:
        dst_register(s, b & 7, n, s.src.val);
        return X86EMUL_RC_OK;
    case 0xc6: case 0xc7:
        if (modrm_reg(s) != 0)
            return raise_ud(s);
        s.dst.val = s.src.val;
        return X86EMUL_RC_OK;
    case 0xc8:
        return enter(s);
    case 0xc9:
        return leave(s);
    case 0xd7:
        // The sum wraps at the address size: with 16-bit addresses, BX 0xfff0 and AL 0x20 read
        // offset 0x10.
        EMUL_TRY(read_mem(s, data_seg(s), addr_cut(s, s.regs->ebx + (s.regs->eax & 0xff)), 1, &v));
        dst_register(s, 0, 1, v);
        return X86EMUL_RC_OK;
    case 0xff:  // /6 PUSH r/m
        EMUL_TRY(push_direct(s, n, s.dst.val));
        // The operand was decoded as a destination; clearing the type keeps it from being written
        // back.
        s.dst.type = OP_NONE;
        return X86EMUL_RC_OK;
    default:
        return X86EMUL_RC_CANNOT;
    }
}

int emul_move_twobyte(emul_state &s)
{
    const u8 b = s.b;
    switch (b) {
    // MOVZX and MOVSX: the whole register at the operand size, never AH-BH.
    case 0xb6: case 0xb7:
        dst_register(s, modrm_reg(s), s.op_bytes, s.src.val & size_mask(s.src.bytes));
        return X86EMUL_RC_OK;
    case 0xbe: case 0xbf:
        // A source byte of 0x80 becomes 0xffffff80 here, but 0x80 in the MOVZX case above.
        dst_register(s, modrm_reg(s), s.op_bytes, sext(s.src.val, s.src.bytes));
        return X86EMUL_RC_OK;
    case 0xc8 ... 0xcf: {
        // Changes the register in place, not through s.dst. The 16-bit form clears the low half:
        // 0x12345678 becomes 0x12340000.
        u32 *r = (u32 *)gpr(s, b & 7);
        if (s.op_bytes == 4)
            *r = __builtin_bswap32(*r);
        else
            *r &= 0xffff0000u;
        return X86EMUL_RC_OK;
    }
    default:
        return X86EMUL_RC_CANNOT;
    }
}

int emul_popf(emul_state &s)
{
    u32 &fl = s.regs->eflags;
    // Collects the bits that keep their current value whatever is popped.
    u32 mask = EF_VIP | EF_VIF | EF_VM;
    int cpl = get_cpl(s);
    if (cpl < 0)
        return X86EMUL_RC_CANNOT;
    if (cpl != 0)
        mask |= EF_IOPL;
    // IF can change only when CPL is at most IOPL: at CPL 3 with IOPL 0 it is kept, silently and
    // without a fault.
    if (cpl > (int)((fl & EF_IOPL) >> 12))
        mask |= EF_IE;

    unsigned long v;
    EMUL_TRY(pop_value(s, s.op_bytes, &v));
    // A 16-bit pop supplies only the low half, so the upper half comes from the current flags.
    if (s.op_bytes == 2)
        v = (v & 0xffff) | (fl & 0xffff0000u);
    v &= 0x257fd5;
    fl = (fl & mask) | (v & ~mask) | 0x2;
    return X86EMUL_RC_OK;
}

}  // namespace vyr
