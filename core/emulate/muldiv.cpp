// Multiplication, division and the decimal adjustments. Their flags are
// computed here rather than by the host.
#include "core/emulate/emulate_priv.h"

namespace vyr {

// Carries out MUL, IMUL, DIV, IDIV and the decimal adjustments on the register image in
// emul_state. emul_muldiv picks the handler from the opcode or the ModRM reg field, while
// emul_imul_twobyte is a separate entry. The handlers for double-width products and quotients put
// the low part in s.dst as a pending accumulator write but store the DX half directly in s.regs.
// The 32-bit forms go through the *_dbl helpers, which hold a 64-bit value as two words, low word
// first. Division checks every failure before it changes a register, so a #DE leaves EAX and EDX
// as they were.
int mul_dbl(u32 m[2])
{
    u64 p = (u64)m[0] * m[1];
    m[0] = (u32)p;
    m[1] = (u32)(p >> 32);
    return m[1] != 0;
}

// Returns nonzero when the low word, sign-extended, no longer equals the product. For 0x10000 *
// 0x8000 the product is 2^31, the low word reads as -2^31, and overflow is reported although the
// high word is 0.
int imul_dbl(u32 m[2])
{
    s64 p = (s64)(s32)m[0] * (s32)m[1];
    m[0] = (u32)p;
    m[1] = (u32)((u64)p >> 32);
    return (s64)(s32)m[0] != p;
}

// Divides u[1]:u[0] by v, leaving the quotient in u[0] and the remainder in u[1]. A return of 1
// means no division took place and u is unchanged.
int div_dbl(u32 u[2], u32 v)
{
    // A high word equal to v already means a quotient of at least 2^32, which DIVL answers with a
    // fault on the host.
    if (v == 0 || u[1] >= v)
        return 1;
    // The high word is below the divisor, so the quotient fits: the host
    // division cannot fault.
    u32 q, r;
    asm("divl %[v]" : "=a"(q), "=d"(r) : "a"(u[0]), "d"(u[1]), [v] "rm"(v) : "cc");
    u[0] = q;
    u[1] = r;
    return 0;
}

// Divides magnitudes with div_dbl, then restores the signs. For -7 / 2 the words become 7 and 0,
// the unsigned result is 3 remainder 1, and u ends as -3 and -1. Unlike div_dbl, a failure can
// leave u altered, so callers must not use it then.
int idiv_dbl(u32 u[2], u32 v)
{
    bool neg_u = (s32)u[1] < 0, neg_v = (s32)v < 0;
    if (neg_u) {
        u[1] = ~u[1];
        u[0] = -u[0];
        // Negation is complement plus one, and the one carries into the high word only when the
        // low word comes out as 0.
        if (u[0] == 0)
            u[1]++;
    }
    if (div_dbl(u, neg_v ? -v : v))
        return 1;
    // The remainder takes the sign of the dividend, whatever the sign of the divisor.
    if (neg_u)
        u[1] = -u[1];
    if (neg_u != neg_v) {
        // A negative quotient may have magnitude 2^31, a positive one at most 2^31 - 1.
        if (u[0] > 0x80000000u)
            return 1;
        u[0] = -u[0];  // 2^31 maps onto itself
    } else if (u[0] >= 0x80000000u) {
        return 1;
    }
    return 0;
}

// CF and OF move together, and the other flags keep their values.
static void set_mul_flags(emul_state &s, bool overflow)
{
    s.regs->eflags &= ~(EF_OF | EF_CF);
    if (overflow)
        s.regs->eflags |= EF_OF | EF_CF;
}

// The accumulator as destination: AX for byte forms, else eAX.
static void dst_accumulator(emul_state &s, unsigned int bytes, unsigned long val)
{
    s.dst.type = OP_REG;
    s.dst.reg = gpr(s, 0);
    s.dst.bytes = bytes == 1 ? 2 : bytes;
    s.dst.val = val;
}

// Written at once because s.dst can describe only one destination and the accumulator takes it.
static void set_dx(emul_state &s, unsigned int bytes, unsigned long val)
{
    write_sized(&s.regs->edx, bytes, val);
}

static int mul(emul_state &s)
{
    unsigned int bytes = s.dst.bytes;
    unsigned long v = s.dst.val, a = s.regs->eax;
    switch (bytes) {
    case 1: {
        u32 p = (u8)a * (u32)(u8)v;
        // Overflow means the upper half is in use: 0x80 * 2 gives AX = 0x0100 and sets CF and OF.
        set_mul_flags(s, p >> 8);
        dst_accumulator(s, 1, p);
        break;
    }
    case 2: {
        u32 p = (u16)a * (u32)(u16)v;
        set_mul_flags(s, p >> 16);
        set_dx(s, 2, p >> 16);
        dst_accumulator(s, 2, p);
        break;
    }
    default: {
        u32 m[2] = {(u32)a, (u32)v};
        set_mul_flags(s, mul_dbl(m));
        s.regs->edx = m[1];
        dst_accumulator(s, 4, m[0]);
        break;
    }
    }
    return X86EMUL_RC_OK;
}

static int imul(emul_state &s)
{
    unsigned int bytes = s.dst.bytes;
    unsigned long v = s.dst.val, a = s.regs->eax;
    switch (bytes) {
    case 1: {
        s32 p = (s8)a * (s32)(s8)v;
        // Signed overflow is a product that its low byte cannot represent: -128 * -1 is 128, which
        // reads back as -128.
        set_mul_flags(s, p != (s8)p);
        dst_accumulator(s, 1, (u32)p);
        break;
    }
    case 2: {
        s32 p = (s16)a * (s32)(s16)v;
        set_mul_flags(s, p != (s16)p);
        set_dx(s, 2, (u32)p >> 16);
        dst_accumulator(s, 2, (u32)p);
        break;
    }
    default: {
        u32 m[2] = {(u32)a, (u32)v};
        set_mul_flags(s, imul_dbl(m));
        s.regs->edx = m[1];
        dst_accumulator(s, 4, m[0]);
        break;
    }
    }
    return X86EMUL_RC_OK;
}

static int div(emul_state &s)
{
    unsigned int bytes = s.dst.bytes;
    unsigned long v = s.dst.val;
    cpu_user_regs &r = *s.regs;
    switch (bytes) {
    case 1: {
        u32 u[2] = {(u16)r.eax, 0};
        // With a zero high word div_dbl refuses only a zero divisor, so the 8-bit quotient limit
        // needs its own test. AX = 0x1234 divided by 0x10 gives 0x123 and raises #DE.
        if (div_dbl(u, (u8)v) || u[0] > 0xff)
            return raise_de(s);
        // Remainder in AH, quotient in AL: 100 / 7 is 14 remainder 2, so AX becomes 0x020e.
        dst_accumulator(s, 1, (u[1] << 8) | u[0]);
        break;
    }
    case 2: {
        // DX:AX fits in the low word, so the high word is 0 and the quotient is checked against 16
        // bits afterwards.
        u32 u[2] = {((r.edx & 0xffff) << 16) | (r.eax & 0xffff), 0};
        if (div_dbl(u, (u16)v) || u[0] > 0xffff)
            return raise_de(s);
        set_dx(s, 2, u[1]);
        dst_accumulator(s, 2, u[0]);
        break;
    }
    default: {
        u32 u[2] = {r.eax, r.edx};
        if (div_dbl(u, (u32)v))
            return raise_de(s);
        r.edx = u[1];
        dst_accumulator(s, 4, u[0]);
        break;
    }
    }
    return X86EMUL_RC_OK;
}

static int idiv(emul_state &s)
{
    unsigned int bytes = s.dst.bytes;
    unsigned long v = s.dst.val;
    cpu_user_regs &r = *s.regs;
    switch (bytes) {
    case 1: {
        s32 n = (s16)r.eax;
        // idiv_dbl takes the sign from the high word, so the narrow dividend is sign-extended over
        // both words.
        u32 u[2] = {(u32)n, n < 0 ? ~0u : 0u};
        if (idiv_dbl(u, (u32)(s32)(s8)v) || (s32)u[0] < -128 || (s32)u[0] > 127)
            return raise_de(s);
        // The masks drop the sign extension: quotient -3 and remainder -1 pack into AX as 0xfffd.
        dst_accumulator(s, 1, ((u[1] & 0xff) << 8) | (u[0] & 0xff));
        break;
    }
    case 2: {
        s32 n = (s32)(((r.edx & 0xffff) << 16) | (r.eax & 0xffff));
        u32 u[2] = {(u32)n, n < 0 ? ~0u : 0u};
        if (idiv_dbl(u, (u32)(s32)(s16)v) || (s32)u[0] < -32768 || (s32)u[0] > 32767)
            return raise_de(s);
        set_dx(s, 2, u[1]);
        dst_accumulator(s, 2, u[0]);
        break;
    }
    default: {
        u32 u[2] = {r.eax, r.edx};
        if (idiv_dbl(u, (u32)v))
            return raise_de(s);
        r.edx = u[1];
        dst_accumulator(s, 4, u[0]);
        break;
    }
    }
    return X86EMUL_RC_OK;
}

// Two- and three-operand IMUL: the product at the operand size.
static void imul_trunc(emul_state &s, unsigned long a, unsigned long b)
{
    bool overflow;
    if (s.op_bytes == 2) {
        s32 p = (s16)a * (s32)(s16)b;
        overflow = p != (s16)p;
        s.dst.val = (u16)p;
    } else {
        u32 m[2] = {(u32)a, (u32)b};
        overflow = imul_dbl(m);
        s.dst.val = m[0];
    }
    set_mul_flags(s, overflow);
}

int emul_imul_twobyte(emul_state &s)
{
    imul_trunc(s, s.dst.val, s.src.val);
    return X86EMUL_RC_OK;
}

// Sets SF, ZF and PF from the result byte and leaves CF and AF to the caller.
static void set_al_flags(emul_state &s, u8 al)
{
    u32 &fl = s.regs->eflags;
    fl &= ~(EF_SF | EF_ZF | EF_PF);
    if (al == 0)
        fl |= EF_ZF;
    if (al & 0x80)
        fl |= EF_SF;
    if (even_parity(al))
        fl |= EF_PF;
}

static void set_al(emul_state &s, u8 al)
{
    s.regs->eax = (s.regs->eax & ~0xffu) | al;
}

static void set_ax(emul_state &s, u8 ah, u8 al)
{
    s.regs->eax = (s.regs->eax & ~0xffffu) | ((u32)ah << 8) | al;
}

// Both corrections are decided on the AL and flags from before the instruction, not on the partly
// adjusted value. In DAA, AL = 0x9a first becomes 0xa0, then 0x00 with CF set, because the old
// value was above 0x99.
static void daa_das(emul_state &s, bool sub)
{
    u32 &fl = s.regs->eflags;
    const u8 old_al = (u8)s.regs->eax;
    const u32 old_fl = fl;
    u8 al = old_al;
    fl &= ~(EF_CF | EF_AF);
    if ((old_al & 0x0f) > 9 || (old_fl & EF_AF)) {
        fl |= EF_AF;
        if (sub) {
            // Subtracting 6 borrows out of AL when AL was below 6, and that borrow must show in
            // CF.
            if (old_al < 6 || (old_fl & EF_CF))
                fl |= EF_CF;
            al -= 6;
        } else {
            al += 6;
        }
    }
    if (old_al > 0x99 || (old_fl & EF_CF)) {
        al = sub ? al - 0x60 : al + 0x60;
        fl |= EF_CF;
    }
    set_al(s, al);
    set_al_flags(s, al);
}

// The adjustment works on AX as the processor does: a carry out of AL
// (AAA) or a borrow (AAS) reaches AH as well.
static void aaa_aas(emul_state &s, bool sub)
{
    u32 &fl = s.regs->eflags;
    u16 ax = (u16)s.regs->eax;
    fl &= ~EF_CF;
    // AF needs no clearing: when this test fails, it was already clear.
    if ((ax & 0x0f) > 9 || (fl & EF_AF)) {
        // One 16-bit addition carries into AH: AX = 0x000b becomes 0x0111, and the mask below
        // leaves 0x0101, the digits of 11.
        ax = sub ? (u16)(ax - 6 - 0x100) : (u16)(ax + 0x106);
        fl |= EF_CF | EF_AF;
    }
    set_ax(s, (u8)(ax >> 8), ax & 0x0f);
}

int emul_muldiv(emul_state &s)
{
    unsigned long base, v;
    switch (s.b) {
    case 0x27: daa_das(s, false); return X86EMUL_RC_OK;
    case 0x2f: daa_das(s, true); return X86EMUL_RC_OK;
    case 0x37: aaa_aas(s, false); return X86EMUL_RC_OK;
    case 0x3f: aaa_aas(s, true); return X86EMUL_RC_OK;
    // AAM splits AL by the immediate base: 63 with base 10 gives AH = 6 and AL = 3. A base of 0
    // raises #DE.
    case 0xd4: {
        EMUL_TRY(fetch_insn(s, 1, &base));
        if (base == 0)
            return raise_de(s);
        u8 al = (u8)s.regs->eax;
        set_ax(s, al / base, al % base);
        set_al_flags(s, al % base);
        return X86EMUL_RC_OK;
    }
    case 0xd5: {
        EMUL_TRY(fetch_insn(s, 1, &base));
        // AAD reverses that split, keeping only the low 8 bits: AH = 6 and AL = 3 with base 10
        // give 63.
        u8 al = (u8)((u8)s.regs->eax + (u8)(s.regs->eax >> 8) * base);
        set_ax(s, 0, al);
        set_al_flags(s, al);
        return X86EMUL_RC_OK;
    }
    case 0x69: case 0x6b:
        EMUL_TRY(read_ea(s, s.op_bytes, &v));
        imul_trunc(s, v, s.src.val);
        return X86EMUL_RC_OK;
    default:  // F6/F7 /4-/7
        switch (modrm_reg(s)) {
        case 4: return mul(s);
        case 5: return imul(s);
        case 6: return div(s);
        default: return idiv(s);
        }
    }
}

}  // namespace vyr
