// Instructions that change EIP: relative and indirect jumps and calls,
// LOOP and JCXZ, returns, far transfers, IRET and software interrupts.
#include "core/emulate/emulate_priv.h"

namespace vyr {

// EIP is already past the instruction; 16-bit code wraps within 64 KB.
static void jmp_rel(emul_state &s, unsigned long disp)
{
    s.regs->eip += (u32)disp;
    if (s.op_bytes == 2)
        s.regs->eip &= 0xffff;
}

static int jump_short_if(emul_state &s, bool taken)
{
    unsigned long disp;
    EMUL_TRY(fetch_imm(s, 1, &disp));
    if (taken)
        jmp_rel(s, disp);
    return X86EMUL_RC_OK;
}

static int jump_near(emul_state &s, bool taken)
{
    unsigned long disp;
    EMUL_TRY(fetch_imm(s, s.op_bytes, &disp));
    if (taken)
        jmp_rel(s, disp);
    return X86EMUL_RC_OK;
}

static int call_near(emul_state &s)
{
    unsigned long disp;
    EMUL_TRY(fetch_imm(s, s.op_bytes, &disp));
    push_operand(s, s.op_bytes, s.regs->eip);
    jmp_rel(s, disp);
    return X86EMUL_RC_OK;
}

// E0-E3: the count register is CX or ECX by the address size. The
// displacement is fetched before the count changes.
static int loop(emul_state &s)
{
    unsigned long disp;
    EMUL_TRY(fetch_imm(s, 1, &disp));
    u32 &ecx = s.regs->ecx;
    bool taken;
    if (s.b == 0xe3) {
        taken = addr_cut(s, ecx) == 0;
    } else {
        add_within(ecx, s.ad_bytes, -1);
        taken = addr_cut(s, ecx) != 0;
        if (s.b == 0xe0)
            taken = taken && !(s.regs->eflags & EF_ZF);
        else if (s.b == 0xe1)
            taken = taken && (s.regs->eflags & EF_ZF);
    }
    if (taken)
        jmp_rel(s, disp);
    return X86EMUL_RC_OK;
}

static int far_jump(emul_state &s, u16 sel, unsigned long off)
{
    EMUL_TRY(load_seg(s, x86_seg_cs, sel));
    s.regs->eip = (u32)off;
    return X86EMUL_RC_OK;
}

// CS and the return address are written before CS is loaded; a failed
// load leaves them on the stack with ESP unchanged in the frame.
static int far_call(emul_state &s, u16 sel, unsigned long off)
{
    EMUL_TRY(push_segment(s, x86_seg_cs));
    EMUL_TRY(push_direct(s, s.op_bytes, s.regs->eip));
    return far_jump(s, sel, off);
}

static int far_direct(emul_state &s)
{
    if (s.b == 0x9a && !s.ops->read_segment)
        return X86EMUL_RC_CANNOT;
    unsigned long off, sel;
    EMUL_TRY(fetch_insn(s, s.op_bytes, &off));
    EMUL_TRY(fetch_insn(s, 2, &sel));
    return s.b == 0x9a ? far_call(s, (u16)sel, off) : far_jump(s, (u16)sel, off);
}

// FF /2-/5: the operand was read at the operand size as the destination.
int emul_jump_indirect(emul_state &s)
{
    const unsigned long target = s.dst.val;
    s.dst.type = OP_NONE;
    switch (modrm_reg(s)) {
    case 2:
        push_operand(s, s.op_bytes, s.regs->eip);
        s.regs->eip = (u32)target;
        return X86EMUL_RC_OK;
    case 4:
        s.regs->eip = (u32)target;
        return X86EMUL_RC_OK;
    default: {
        if (s.ea.type != OP_MEM)
            return raise_ud(s);
        unsigned long sel;
        EMUL_TRY(read_mem(s, s.ea.mem.seg, s.ea.mem.off + s.op_bytes, 2, &sel));
        return modrm_reg(s) == 3 ? far_call(s, (u16)sel, target) : far_jump(s, (u16)sel, target);
    }
    }
}

static int ret_near(emul_state &s)
{
    unsigned long imm = 0, eip;
    if (s.b == 0xc2)
        EMUL_TRY(fetch_insn(s, 2, &imm));
    EMUL_TRY(pop_value(s, s.op_bytes, &eip));
    add_within(s.regs->esp, stack_width(s), (long)imm);
    s.regs->eip = (u32)eip;
    return X86EMUL_RC_OK;
}

static int ret_far(emul_state &s)
{
    unsigned long imm = 0, eip, sel;
    if (s.b == 0xca)
        EMUL_TRY(fetch_insn(s, 2, &imm));
    EMUL_TRY(pop_value(s, s.op_bytes, &eip));
    EMUL_TRY(pop_value(s, s.op_bytes, &sel));
    add_within(s.regs->esp, stack_width(s), (long)imm);
    return far_jump(s, (u16)sel, eip);
}

// Real mode only: the protected-mode forms (task return, privilege
// change, return to virtual-8086 mode) are left to the caller.
static int iret(emul_state &s)
{
    u32 &fl = s.regs->eflags;
    int cpl = get_cpl(s);
    if (cpl < 0)
        return X86EMUL_RC_CANNOT;
    u32 mask = EF_VIP | EF_VIF | EF_VM;
    if (cpl != 0)
        mask |= EF_IOPL;
    if (cpl > (int)((fl & EF_IOPL) >> 12))
        mask |= EF_IE;
    if (!in_realmode(s))
        return X86EMUL_RC_CANNOT;

    unsigned long eip, sel, v;
    EMUL_TRY(pop_value(s, s.op_bytes, &eip));
    EMUL_TRY(pop_value(s, s.op_bytes, &sel));
    EMUL_TRY(pop_value(s, s.op_bytes, &v));
    if (s.op_bytes == 2)
        v = (v & 0xffff) | (fl & 0xffff0000u);
    v &= 0x257fd5;
    fl = (fl & mask) | (v & ~mask) | 0x2;
    return far_jump(s, (u16)sel, eip);
}

// The frame stays at the interrupting instruction; the caller forms the
// return address from the length.
static int sw_interrupt(emul_state &s, u8 vector)
{
    if (!s.ops->inject_sw_interrupt)
        return X86EMUL_RC_CANNOT;
    int rc = s.ops->inject_sw_interrupt(vector, (u8)(s.regs->eip - s.frame_eip), s.ctxt);
    return rc ? rc : X86EMUL_RC_FAULT;
}

static int int_n(emul_state &s)
{
    unsigned long vector;
    EMUL_TRY(fetch_insn(s, 1, &vector));
    return sw_interrupt(s, (u8)vector);
}

int emul_control_onebyte(emul_state &s)
{
    switch (s.b) {
    case 0x70 ... 0x7f: return jump_short_if(s, test_cc(s.b & 0xf, s.regs->eflags));
    case 0xe0 ... 0xe3: return loop(s);
    case 0xeb: return jump_short_if(s, true);
    case 0xe9: return jump_near(s, true);
    case 0xe8: return call_near(s);
    case 0x9a: case 0xea: return far_direct(s);
    case 0xc2: case 0xc3: return ret_near(s);
    case 0xca: case 0xcb: return ret_far(s);
    case 0xcf: return iret(s);
    case 0xcc: return sw_interrupt(s, 3);
    case 0xcd: return int_n(s);
    case 0xce: return (s.regs->eflags & EF_OF) ? sw_interrupt(s, 4) : X86EMUL_RC_OK;
    case 0xf1: return sw_interrupt(s, 1);
    default: return X86EMUL_RC_CANNOT;
    }
}

// 0F 80-8F.
int emul_jcc_near(emul_state &s)
{
    return jump_near(s, test_cc(s.b & 0xf, s.regs->eflags));
}

}  // namespace vyr
