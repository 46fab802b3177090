// Integer instructions that compute a value and status flags: the
// arithmetic-logic group, TEST, INC/DEC/NEG/NOT, shifts and rotates,
// SHLD/SHRD, bit tests and scans, the exchange family, conditions and the
// small flag instructions.
#include "core/emulate/emulate_priv.h"
#include "core/emulate/host_flags.h"

namespace vyr {

bool test_cc(unsigned int condition, u32 flags)
{
    bool sf_ne_of = !(flags & EF_SF) != !(flags & EF_OF);
    bool rc;
    // Bits 3 to 1 choose the test and bit 0 inverts it: condition 5 gives case 2, ZF, and then
    // wants it clear. Storing into a bool turns any flag bit into 1, which the comparison with bit
    // 0 relies on.
    switch ((condition >> 1) & 7) {
    case 0: rc = flags & EF_OF; break;
    case 1: rc = flags & EF_CF; break;
    case 2: rc = flags & EF_ZF; break;
    case 3: rc = flags & (EF_CF | EF_ZF); break;
    case 4: rc = flags & EF_SF; break;
    case 5: rc = flags & EF_PF; break;
    case 6: rc = sf_ne_of; break;
    default: rc = (flags & EF_ZF) || sf_ne_of; break;
    }
    return rc != (condition & 1);
}

// Returns 1 when the low byte has an even number of one bits, as PF wants. Folding the high nibble
// into the low one keeps the parity: 0x31 folds to 2, bit 2 of the constant is 0, so its three one
// bits count as odd.
int even_parity(unsigned long v)
{
    v &= 0xff;
    v ^= v >> 4;
    return (0x9669 >> (v & 0xf)) & 1;
}

// The guest's flags go in as well as out, since ADC and SBB use the carry. CMP drops its result
// here; callers passing ALU_TEST must drop theirs themselves.
static inline __attribute__((always_inline)) void alu(emul_state &s, alu_op op)
{
    s.regs->eflags = native_alu(op, s.dst.bytes, &s.dst.val, s.src.val, s.regs->eflags);
    if (op == ALU_CMP)
        s.dst.type = OP_NONE;
}

static void unary(emul_state &s, unary_op op)
{
    s.regs->eflags = native_unary(op, s.dst.bytes, &s.dst.val, s.regs->eflags);
}

// F6/F7 /0-/3.
static int group3(emul_state &s)
{
    switch (modrm_reg(s)) {
    case 0:
    case 1:
        EMUL_TRY(fetch_imm(s, s.dst.bytes, &s.src.val));
        s.regs->eflags = native_alu(ALU_TEST, s.dst.bytes, &s.dst.val, s.src.val, s.regs->eflags);
        s.dst.type = OP_NONE;
        return X86EMUL_RC_OK;
    case 2:
        s.dst.val = ~s.dst.val;
        return X86EMUL_RC_OK;
    // Any other reg value is treated as NEG, so /4 to /7 must not be sent here.
    default:
        unary(s, UNARY_NEG);
        return X86EMUL_RC_OK;
    }
}

static void shift(emul_state &s, u8 count)
{
    s.regs->eflags = native_shift(modrm_reg(s), s.dst.bytes, &s.dst.val, count, s.regs->eflags);
}

static void xchg_acc(emul_state &s)
{
    unsigned long *a = gpr(s, 0), *r = gpr(s, s.b & 7);
    unsigned long va = read_sized(a, s.op_bytes), vr = read_sized(r, s.op_bytes);
    write_sized(a, s.op_bytes, vr);
    write_sized(r, s.op_bytes, va);
}

int emul_alu(emul_state &s)
{
    // The cast needs alu_op to follow the x86 order of the reg field, from 0 for ADD to 7 for CMP.
    alu(s, (alu_op)modrm_reg(s));
    return X86EMUL_RC_OK;
}

template <unsigned int op> int emul_alu_row(emul_state &s)
{
    alu(s, (alu_op)op);
    return X86EMUL_RC_OK;
}
template int emul_alu_row<0>(emul_state &);
template int emul_alu_row<1>(emul_state &);
template int emul_alu_row<2>(emul_state &);
template int emul_alu_row<3>(emul_state &);
template int emul_alu_row<4>(emul_state &);
template int emul_alu_row<5>(emul_state &);
template int emul_alu_row<6>(emul_state &);
template int emul_alu_row<7>(emul_state &);

int emul_incdec_reg(emul_state &s)
{
    set_reg_operand(s, s.dst, s.b & 7, s.op_bytes);
    unary(s, s.b < 0x48 ? UNARY_INC : UNARY_DEC);
    return X86EMUL_RC_OK;
}

// 86/87: the register takes the other operand at once, the other operand
// the register's value in the writeback; with memory it is always locked.
int emul_xchg(emul_state &s)
{
    write_sized(s.src.reg, s.src.bytes, s.dst.val);
    s.dst.val = s.src.val;
    s.lock_prefix = 1;
    return X86EMUL_RC_OK;
}

int emul_arith_onebyte(emul_state &s)
{
    u8 b = s.b;
    u32 &fl = s.regs->eflags;
    u32 &eax = s.regs->eax;

    switch (b) {
    case 0x84: case 0x85: case 0xa8: case 0xa9:
        alu(s, ALU_TEST);
        s.dst.type = OP_NONE;
        return X86EMUL_RC_OK;
    case 0x90:
        return X86EMUL_RC_OK;
    case 0x91 ... 0x97:
        xchg_acc(s);
        return X86EMUL_RC_OK;
    case 0x98:
        // The 16-bit form extends AL into AX and keeps the upper half: 0x12340080 becomes
        // 0x1234FF80. The 32-bit form extends AX into all of EAX.
        if (s.op_bytes == 2)
            eax = (eax & 0xffff0000u) | (u16)(s8)eax;
        else
            eax = (u32)(s32)(s16)eax;
        return X86EMUL_RC_OK;
    case 0x99:
        if (s.op_bytes == 2)
            s.regs->edx = (s.regs->edx & 0xffff0000u) | ((eax & 0x8000) ? 0xffff : 0);
        else
            s.regs->edx = (eax & 0x80000000u) ? 0xffffffffu : 0;
        return X86EMUL_RC_OK;
    case 0x9e:
        // SAHF takes only SF, ZF, AF, PF and CF from AH, forces the fixed bit 1 and leaves OF
        // alone: AH 0xFF gives a low byte of 0xD7.
        fl = (fl & ~0xffu) | ((eax >> 8) & 0xd5) | 0x02;
        return X86EMUL_RC_OK;
    case 0x9f:
        eax = (eax & ~0xff00u) | (((fl & 0xd5) | 0x02) << 8);
        return X86EMUL_RC_OK;
    case 0xc0: case 0xc1:
        shift(s, (u8)s.src.val);
        return X86EMUL_RC_OK;
    case 0xd0: case 0xd1:
        shift(s, 1);
        return X86EMUL_RC_OK;
    case 0xd2: case 0xd3:
        shift(s, (u8)s.regs->ecx);
        return X86EMUL_RC_OK;
    case 0xd6:
        eax = (eax & ~0xffu) | ((fl & EF_CF) ? 0xff : 0);
        return X86EMUL_RC_OK;
    case 0xf5: fl ^= EF_CF; return X86EMUL_RC_OK;
    case 0xf8: fl &= ~EF_CF; return X86EMUL_RC_OK;
    case 0xf9: fl |= EF_CF; return X86EMUL_RC_OK;
    case 0xfc: fl &= ~EF_DF; return X86EMUL_RC_OK;
    case 0xfd: fl |= EF_DF; return X86EMUL_RC_OK;
    case 0xf6: case 0xf7:
        return group3(s);
    case 0xfe: case 0xff:
        if (modrm_reg(s) > 1)
            return raise_ud(s);
        unary(s, modrm_reg(s) == 0 ? UNARY_INC : UNARY_DEC);
        return X86EMUL_RC_OK;
    default:
        return X86EMUL_RC_CANNOT;
    }
}

static void shld_shrd(emul_state &s, bool right, unsigned int count)
{
    operand &dst = s.dst;
    unsigned int width = 8 * dst.bytes;
    unsigned int n = count & (width - 1);
    // A zero count must leave the flags as they are, and it would make the shifts by width - n
    // below span the full width.
    if (n == 0)
        return;

    unsigned long mask = size_mask(dst.bytes);
    unsigned long old = dst.val & mask, src = s.src.val & mask, res;
    u32 &fl = s.regs->eflags;
    fl &= ~(EF_OF | EF_SF | EF_ZF | EF_PF | EF_CF);
    // For 16-bit 0x1234 with source 0xABCD and n = 4, SHRD gives 0xD123 with CF from bit 3, clear;
    // SHLD gives 0x234A with CF from bit 12, set.
    if (right) {
        res = ((old >> n) | (src << (width - n))) & mask;
        if ((old >> (n - 1)) & 1)
            fl |= EF_CF;
    } else {
        res = ((old << n) | ((src >> (width - n)) & ((1UL << n) - 1))) & mask;
        if ((old >> (width - n)) & 1)
            fl |= EF_CF;
    }
    if (((res ^ old) >> (width - 1)) & 1)
        fl |= EF_OF;
    if ((res >> (width - 1)) & 1)
        fl |= EF_SF;
    if (res == 0)
        fl |= EF_ZF;
    if (even_parity(res))
        fl |= EF_PF;
    dst.val = res;
}

static void bit_test(emul_state &s, bt_op op)
{
    s.regs->eflags = native_bt(op, s.dst.bytes, &s.dst.val, s.src.val, s.regs->eflags);
    if (op == BT_TEST)
        s.dst.type = OP_NONE;
}

static void bit_scan(emul_state &s, bool reverse)
{
    unsigned long v = s.src.val & size_mask(s.src.bytes);
    // A zero source leaves the destination untouched, and it must be caught here because the
    // builtins below are undefined for 0.
    if (v == 0) {
        s.regs->eflags |= EF_ZF;
        s.dst.type = OP_NONE;
        return;
    }
    s.regs->eflags &= ~EF_ZF;
    // For 0x50 the reverse scan gives 6 and the forward scan 4.
    s.dst.val = reverse ? 31 - __builtin_clzl(v) : __builtin_ctzl(v);
}

// The flags are those of CMP accumulator, destination, as the processor
// sets them.
static void cmpxchg(emul_state &s)
{
    operand acc;
    set_reg_operand(s, acc, 0, s.dst.bytes);
    // The compare works on a copy, with the accumulator as the first operand, so the flags have
    // the direction of a real CMP.
    unsigned long a = acc.val;
    s.regs->eflags = native_alu(ALU_CMP, s.dst.bytes, &a, s.dst.val, s.regs->eflags);
    if (s.regs->eflags & EF_ZF) {
        s.dst.val = s.src.val;
    } else {
        s.dst.type = OP_NONE;
        write_sized(acc.reg, acc.bytes, s.dst.val);
    }
}

static int cmpxchg8b(emul_state &s)
{
    if (modrm_reg(s) != 1 || s.ea.type != OP_MEM)
        return raise_ud(s);
    x86_segment seg = s.ea.mem.seg;
    unsigned long off = s.ea.mem.off;
    u32 old[2] = {0, 0};
    EMUL_TRY(s.ops->read(seg, off, &old[0], 4, s.ctxt));
    EMUL_TRY(s.ops->read(seg, off + 4, &old[1], 4, s.ctxt));
    // EDX:EAX holds the expected value, with the low half at the lower address. On a mismatch it
    // takes the value read, and memory is not written.
    if (old[0] != s.regs->eax || old[1] != s.regs->edx) {
        s.regs->eax = old[0];
        s.regs->edx = old[1];
        s.regs->eflags &= ~EF_ZF;
        return X86EMUL_RC_OK;
    }
    u32 val[2] = {s.regs->ebx, s.regs->ecx};
    EMUL_TRY(s.ops->cmpxchg(seg, off, old, val, 8, s.ctxt));
    // ZF is set only after the store has succeeded, so a failing access leaves the registers and
    // flags as they were.
    s.regs->eflags |= EF_ZF;
    return X86EMUL_RC_OK;
}

int emul_arith_twobyte(emul_state &s)
{
    u8 b = s.b;
    unsigned long count;

    switch (b) {
    case 0x40 ... 0x4f:
        if (test_cc(b & 0xf, s.regs->eflags))
            s.dst.val = s.src.val;
        else
            s.dst.type = OP_NONE;
        return X86EMUL_RC_OK;
    case 0x90 ... 0x9f:
        s.dst.val = test_cc(b & 0xf, s.regs->eflags);
        return X86EMUL_RC_OK;
    case 0xa3: case 0xab: case 0xb3: case 0xbb:
        // Opcode bits 4 and 3 number the operation: A3 gives 0, AB 1, B3 2 and BB 3, the same
        // order as reg 4 to 7 of BA.
        bit_test(s, (bt_op)((b >> 3) & 3));
        return X86EMUL_RC_OK;
    case 0xba:
        if (modrm_reg(s) < 4)
            return raise_ud(s);
        bit_test(s, (bt_op)(modrm_reg(s) - 4));
        return X86EMUL_RC_OK;
    case 0xa4: case 0xac:
        EMUL_TRY(fetch_insn(s, 1, &count));
        shld_shrd(s, b == 0xac, count);
        return X86EMUL_RC_OK;
    case 0xa5: case 0xad:
        shld_shrd(s, b == 0xad, s.regs->ecx & 0xff);
        return X86EMUL_RC_OK;
    case 0xb0: case 0xb1:
        cmpxchg(s);
        return X86EMUL_RC_OK;
    case 0xbc: case 0xbd:
        bit_scan(s, b == 0xbd);
        return X86EMUL_RC_OK;
    case 0xc0: case 0xc1: {
        unsigned long old = s.dst.val;
        s.regs->eflags = native_alu(ALU_ADD, s.dst.bytes, &s.dst.val, s.src.val, s.regs->eflags);
        // The source register gets the old destination value now and the sum follows in the
        // writeback, so if both are the same register the sum is what remains.
        write_sized(s.src.reg, s.src.bytes, old);
        return X86EMUL_RC_OK;
    }
    case 0xc7:
        return cmpxchg8b(s);
    default:
        return X86EMUL_RC_CANNOT;
    }
}

}  // namespace vyr
