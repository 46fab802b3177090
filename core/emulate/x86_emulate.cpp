// One instruction: prefixes and opcode (the decode), then ModRM/SIB, operand
// fetch, execution, writeback of the destination and commit of the register
// copy (the execution).
#include "core/emulate/emulate_priv.h"

namespace vyr {

void *decode_register(u8 modrm_reg, cpu_user_regs *regs, int highbyte_regs)
{
    if (modrm_reg > 7)
        return nullptr;
    return reg_ptr(regs, modrm_reg, highbyte_regs);
}

x86_segment decode_segment(u8 modrm_reg)
{
    static const x86_segment segs[6] = {
        x86_seg_es, x86_seg_cs, x86_seg_ss, x86_seg_ds, x86_seg_fs, x86_seg_gs,
    };
    return modrm_reg < 6 ? segs[modrm_reg] : x86_seg_tr;
}

int raise_exception(emul_state &s, u8 vector, s32 error_code)
{
    if (!s.ops->inject_hw_exception)
        return X86EMUL_RC_CANNOT;
    int rc = s.ops->inject_hw_exception(vector, error_code, s.ctxt);
    return rc ? rc : X86EMUL_RC_FAULT;
}

int fetch_insn_callback(emul_state &s, u32 eip, unsigned int bytes, unsigned long *val)
{
    return sized_read([&](void *p) { return s.ops->insn_fetch(x86_seg_cs, eip, p, bytes, s.ctxt); },
                      bytes, val);
}

int read_ea(emul_state &s, unsigned int bytes, unsigned long *val)
{
    if (s.ea.type == OP_REG) {
        *val = read_sized(s.ea.reg, bytes);
        return X86EMUL_RC_OK;
    }
    return read_mem(s, s.ea.mem.seg, s.ea.mem.off, bytes, val);
}

// The registers of a 16-bit memory form, by its rm field: BX+SI, BX+DI,
// BP+SI, BP+DI, SI, DI, BP (with mod 0: the displacement alone) and BX.
static constexpr u8 base16[8] = {3, 3, 5, 5, 6, 7, 5, 3};
static constexpr u8 index16[8] = {6, 7, 6, 7, 8, 8, 8, 8};  // 8: none

static u8 reg_or_none(unsigned int n)
{
    return n < 8 ? (u8)reg_offset(n, false) : x86_no_reg;
}

// Fetches the ModRM byte, its SIB byte and its displacement into f, and
// locates the operands they name.
static int fetch_modrm_form(emul_state &s, x86_insn *f)
{
    unsigned long v;
    EMUL_TRY(fetch_insn(s, 1, &v));
    const unsigned int mod = v >> 6, rm = v & 7;
    const bool byte = s.d & OPF_BYTE;
    f->modrm = (u8)v;
    f->reg_at = (u8)reg_offset((v >> 3) & 7, byte);
    f->index_at = x86_no_reg;
    f->scale = 0;
    f->seg = x86_seg_ds;
    f->disp = 0;
    if (mod == 3) {
        f->base_at = (u8)reg_offset(rm, byte);
        return X86EMUL_RC_OK;
    }

    unsigned int base, index = 8, disp_bytes;  // 8: no register
    if (s.ad_bytes == 2) {
        const bool disp_alone = mod == 0 && rm == 6;
        base = disp_alone ? 8 : base16[rm];
        index = index16[rm];
        disp_bytes = mod == 1 ? 1 : (mod == 2 || disp_alone) ? 2 : 0;
    } else {
        base = rm;
        if (rm == 4) {
            EMUL_TRY(fetch_insn(s, 1, &v));
            base = v & 7;
            index = (v >> 3) & 7;
            if (index == 4)
                index = 8;
            f->scale = (u8)(v >> 6);
        }
        disp_bytes = mod == 1 ? 1 : (mod == 2 || base == 5) ? 4 : 0;
        if (mod == 0 && base == 5)  // the displacement alone
            base = 8;
    }
    if (disp_bytes) {
        EMUL_TRY(fetch_imm(s, disp_bytes, &v));
        f->disp = (u32)v;
    }
    if (base == 4 || base == 5)  // ESP, EBP, BP
        f->seg = x86_seg_ss;
    // POP r/m addresses memory with ESP as it is after the pop.
    if (base == 4 && s.b == 0x8f && !s.twobyte)
        f->disp += s.op_bytes;
    if (s.override_seg >= 0)
        f->seg = (u8)s.override_seg;
    f->base_at = reg_or_none(base);
    f->index_at = reg_or_none(index);
    return X86EMUL_RC_OK;
}

// The form of an instruction without ModRM byte: its reg field names the
// accumulator.
static void no_modrm_form(emul_state &s)
{
    s.modrm = 0;
    s.reg_at = (u8)reg_offset(0, s.d & OPF_BYTE);
    s.base_at = s.index_at = x86_no_reg;
    s.scale = 0;
    s.seg = x86_seg_ds;
    s.disp = 0;
}

static inline __attribute__((always_inline)) int decode_modrm(emul_state &s)
{
    if (!s.form_bytes)
        EMUL_TRY(fetch_modrm_form(s, &s));
    operand &ea = s.ea;
    if (modrm_mod(s) == 3) {
        ea.type = OP_REG;
        ea.reg = reg_at(s.regs, s.base_at);
        return X86EMUL_RC_OK;
    }
    unsigned long off = s.disp;
    if (s.base_at != x86_no_reg)
        off += *reg_at(s.regs, s.base_at);
    if (s.index_at != x86_no_reg)
        off += *reg_at(s.regs, s.index_at) << s.scale;
    ea.type = OP_MEM;
    ea.mem.seg = (x86_segment)s.seg;
    ea.mem.off = addr_cut(s, off);
    return X86EMUL_RC_OK;
}

// Moves a memory bit-string operand to the word holding the bit and leaves
// the bit number within that word in src.
static void adjust_bitbase(emul_state &s)
{
    unsigned long width = 8 * s.op_bytes;
    if (s.src.type == OP_IMM || s.ea.type == OP_REG) {
        s.src.val &= width - 1;
        return;
    }
    unsigned long off = sext(s.src.val, s.op_bytes);
    if ((long)off < 0) {
        unsigned long byte_off = s.op_bytes + ((~off / 8) & ~(unsigned long)(s.op_bytes - 1));
        s.ea.mem.off = addr_cut(s, s.ea.mem.off - byte_off);
        off += 8 * byte_off;
    } else {
        s.ea.mem.off = addr_cut(s, s.ea.mem.off + ((off / 8) & ~(unsigned long)(s.op_bytes - 1)));
        off &= width - 1;
    }
    s.src.val = off;
}

static inline __attribute__((always_inline)) int fetch_operands(emul_state &s)
{
    const u8 d = s.d;
    const unsigned int bytes = (d & OPF_BYTE) ? 1 : s.op_bytes;
    operand &src = s.src, &dst = s.dst;

    switch (d & OPF_SRC_MASK) {
    case OPF_SRC_REG:
        set_reg_operand_at(s, src, s.reg_at, bytes);
        break;
    case OPF_SRC_MEM16:
    case OPF_SRC_MEM:
        src.type = s.ea.type;
        src.bytes = (d & OPF_SRC_MASK) == OPF_SRC_MEM16 ? 2 : bytes;
        if (s.ea.type == OP_REG) {
            src.reg = s.ea.reg;
            src.val = read_sized(src.reg, src.bytes);
        } else {
            src.mem = s.ea.mem;
            EMUL_TRY(read_mem(s, src.mem.seg, src.mem.off, src.bytes, &src.val));
        }
        break;
    case OPF_SRC_IMM:
        src.type = OP_IMM;
        src.bytes = bytes;
        EMUL_TRY(fetch_imm(s, bytes, &src.val));
        break;
    case OPF_SRC_IMM8:
        src.type = OP_IMM;
        src.bytes = 1;
        EMUL_TRY(fetch_imm(s, 1, &src.val));
        break;
    default:
        src.type = OP_NONE;
        break;
    }

    switch (d & OPF_DST_MASK) {
    case OPF_DST_REG:
        set_reg_operand_at(s, dst, s.reg_at, bytes);
        break;
    case OPF_DST_BITBASE:
        adjust_bitbase(s);
        [[fallthrough]];
    default:  // OPF_DST_MEM
        dst.type = s.ea.type;
        dst.bytes = bytes;
        if (s.ea.type == OP_REG) {
            dst.reg = s.ea.reg;
            dst.val = read_sized(dst.reg, bytes);
        } else {
            dst.mem = s.ea.mem;
            dst.val = 0;
            if (!(d & OPF_WRITE_ONLY))
                EMUL_TRY(read_mem(s, dst.mem.seg, dst.mem.off, bytes, &dst.val));
        }
        break;
    }
    dst.orig_val = dst.val;
    return X86EMUL_RC_OK;
}

static int exec_group3(emul_state &s)
{
    return modrm_reg(s) >= 4 ? emul_muldiv(s) : emul_arith_onebyte(s);
}

static int exec_group5(emul_state &s)
{
    switch (modrm_reg(s)) {
    case 0: case 1: return emul_arith_onebyte(s);
    case 6: return emul_move_onebyte(s);
    case 7: return raise_ud(s);
    default: return emul_jump_indirect(s);  // near and far CALL and JMP
    }
}

static int exec_nothing(emul_state &)
{
    return X86EMUL_RC_OK;
}

using exec_fn = int (*)(emul_state &);
struct exec_table {
    exec_fn fn[256];
    bool light[256];  // the opcode's unit is undone lightly
};

// The units whose instructions change no register of the frame but EIP,
// EFLAGS and ESP before they may fail: their register results reach the
// frame at the commit, or after their last step that may fail. Every
// other unit's instruction has the whole frame kept to undo it.
static constexpr bool undone_lightly(exec_fn unit)
{
    constexpr exec_fn light[] = {
        emul_alu_row<0>, emul_alu_row<1>, emul_alu_row<2>, emul_alu_row<3>,
        emul_alu_row<4>, emul_alu_row<5>, emul_alu_row<6>, emul_alu_row<7>,
        emul_alu, emul_incdec_reg, emul_arith_onebyte, emul_muldiv, emul_imul_twobyte,
        emul_mov, emul_move_onebyte, emul_move_twobyte, emul_push_reg, emul_pop_reg,
        emul_control_onebyte, emul_jcc_near, exec_group3, exec_group5,
    };
    for (exec_fn f : light)
        if (f == unit)
            return true;
    return false;
}

// The table with each opcode's kind of undo derived from its unit.
static constexpr exec_table with_undo_kinds(exec_table t)
{
    for (unsigned int op = 0; op < 256; op++)
        t.light[op] = undone_lightly(t.fn[op]);
    return t;
}

// Execution of every opcode, so that one indirect call dispatches it.
static constexpr exec_table onebyte_exec = [] {
    exec_table t{};
    auto set = [&t](unsigned int lo, unsigned int hi, exec_fn f) {
        for (unsigned int i = lo; i <= hi; i++)
            t.fn[i] = f;
    };
    set(0x00, 0xff, emul_arith_onebyte);
    const exec_fn rows[8] = {
        emul_alu_row<0>, emul_alu_row<1>, emul_alu_row<2>, emul_alu_row<3>,
        emul_alu_row<4>, emul_alu_row<5>, emul_alu_row<6>, emul_alu_row<7>,
    };
    for (unsigned int i = 0; i < 0x40; i++)
        if ((i & 7) < 6)
            t.fn[i] = rows[i >> 3];
    set(0x80, 0x83, emul_alu);
    set(0x40, 0x4f, emul_incdec_reg);
    constexpr u8 muldiv_ops[] = {0x27, 0x2f, 0x37, 0x3f, 0x69, 0x6b, 0xd4, 0xd5};
    for (unsigned int op : muldiv_ops)
        t.fn[op] = emul_muldiv;
    set(0x50, 0x57, emul_push_reg);
    set(0x58, 0x5f, emul_pop_reg);
    set(0x88, 0x8b, emul_mov);
    constexpr u8 move_ops[] = {0x60, 0x61, 0x68, 0x6a, 0x8d, 0x8f, 0x9c, 0xd7};
    for (unsigned int op : move_ops)
        t.fn[op] = emul_move_onebyte;
    set(0xa0, 0xa3, emul_move_onebyte);
    set(0xb0, 0xbf, emul_move_onebyte);
    set(0xc6, 0xc9, emul_move_onebyte);
    t.fn[0x9d] = emul_popf;
    set(0x6c, 0x6f, emul_string);
    set(0xa4, 0xa7, emul_string);
    set(0xaa, 0xaf, emul_string);
    set(0xe4, 0xe7, emul_port_io);
    set(0xec, 0xef, emul_port_io);
    t.fn[0x86] = t.fn[0x87] = emul_xchg;
    t.fn[0xf6] = t.fn[0xf7] = exec_group3;
    t.fn[0xff] = exec_group5;
    constexpr u8 segment_ops[] = {0x06, 0x07, 0x0e, 0x16, 0x17, 0x1e, 0x1f, 0x8c, 0x8e, 0xc4, 0xc5};
    for (unsigned int op : segment_ops)
        t.fn[op] = emul_segment_onebyte;
    constexpr u8 control_ops[] = {0x9a, 0xc2, 0xc3, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xf1};
    for (unsigned int op : control_ops)
        t.fn[op] = emul_control_onebyte;
    set(0x70, 0x7f, emul_control_onebyte);
    set(0xe0, 0xe3, emul_control_onebyte);
    set(0xe8, 0xeb, emul_control_onebyte);
    constexpr u8 system_ops[] = {0x62, 0x63, 0xf4, 0xfa, 0xfb};
    for (unsigned int op : system_ops)
        t.fn[op] = emul_system_onebyte;
    set(0xd8, 0xdf, emul_fpu_escape);
    t.fn[0x9b] = emul_fwait;
    return with_undo_kinds(t);
}();

static constexpr exec_table twobyte_exec = [] {
    exec_table t{};
    auto set = [&t](unsigned int lo, unsigned int hi, exec_fn f) {
        for (unsigned int i = lo; i <= hi; i++)
            t.fn[i] = f;
    };
    // Opcodes the decode table refuses never get here.
    set(0x00, 0xff, emul_system_twobyte);
    set(0x80, 0x8f, emul_jcc_near);
    constexpr u8 segment_ops[] = {0xa0, 0xa1, 0xa8, 0xa9, 0xb2, 0xb4, 0xb5};
    for (unsigned int op : segment_ops)
        t.fn[op] = emul_segment_twobyte;
    t.fn[0x6f] = t.fn[0x7f] = emul_movq;
    t.fn[0x0d] = exec_nothing;  // prefetch and hints: decoded, nothing to do
    set(0x18, 0x1f, exec_nothing);
    t.fn[0xaf] = emul_imul_twobyte;
    constexpr u8 movx_ops[] = {0xb6, 0xb7, 0xbe, 0xbf};
    for (unsigned int op : movx_ops)
        t.fn[op] = emul_move_twobyte;
    set(0xc8, 0xcf, emul_move_twobyte);
    set(0x40, 0x4f, emul_arith_twobyte);
    set(0x90, 0x9f, emul_arith_twobyte);
    constexpr u8 arith_ops[] = {0xa3, 0xa4, 0xa5, 0xab, 0xac, 0xad, 0xb0, 0xb1, 0xb3, 0xba, 0xbb,
                            0xbc, 0xbd, 0xc0, 0xc1, 0xc7};
    for (unsigned int op : arith_ops)
        t.fn[op] = emul_arith_twobyte;
    return with_undo_kinds(t);
}();

// A memory destination; a register one goes into the frame at the commit.
static inline __attribute__((always_inline)) int writeback(emul_state &s)
{
    operand &dst = s.dst;
    if (dst.type != OP_MEM)
        return X86EMUL_RC_OK;
    if (!(s.d & OPF_WRITE_ONLY) && !s.ctxt->force_writeback &&
        ((dst.val ^ dst.orig_val) & size_mask(dst.bytes)) == 0)
        return X86EMUL_RC_OK;
    if (s.lock_prefix)
        return s.ops->cmpxchg(dst.mem.seg, dst.mem.off, &dst.orig_val, &dst.val, dst.bytes,
                              s.ctxt);
    return write_mem(s, dst.mem.seg, dst.mem.off, dst.bytes, &dst.val);
}

static int decode_prefixes(emul_state &s, unsigned long *opcode)
{
    for (;;) {
        EMUL_TRY(fetch_insn(s, 1, opcode));
        // Only prefixes and the 0F escape have no flags.
        if (__builtin_expect(opcode_table[*opcode] != 0 || *opcode == 0x0f, 1))
            return X86EMUL_RC_OK;
        switch (*opcode) {
        case 0x66: s.op_bytes = default_bytes(s) ^ 6; break;
        case 0x67: s.ad_bytes = default_bytes(s) ^ 6; break;
        case 0x2e: s.override_seg = x86_seg_cs; break;
        case 0x3e: s.override_seg = x86_seg_ds; break;
        case 0x26: s.override_seg = x86_seg_es; break;
        case 0x36: s.override_seg = x86_seg_ss; break;
        case 0x64: s.override_seg = x86_seg_fs; break;
        case 0x65: s.override_seg = x86_seg_gs; break;
        case 0xf0: s.lock_prefix = 1; break;
        case 0xf2: s.rep_prefix = 2; break;
        default: s.rep_prefix = 1; break;  // F3
        }
    }
}

static int decode_opcode(emul_state &s)
{
    unsigned long b;
    EMUL_TRY(decode_prefixes(s, &b));

    u8 d = opcode_table[b];
    bool twobyte = false;
    if (d == 0 && b == 0x0f) {
        EMUL_TRY(fetch_insn(s, 1, &b));
        twobyte = true;
        d = twobyte_table[b];
    }
    if (d == 0)
        return X86EMUL_RC_CANNOT;
    s.b = (u8)b;
    s.d = d;
    s.twobyte = twobyte;
    s.length = (u8)(s.regs->eip - s.frame_eip);
    // The ModRM form is decoded here only from bytes the caller offered
    // (its longest form fits): fetching it through the callbacks would come
    // before checks the execution makes first.
    s.form_bytes = 0;
    no_modrm_form(s);
    constexpr unsigned int longest_form = 6;  // ModRM, SIB, 32-bit displacement
    if ((d & OPF_MODRM) && s.length + longest_form <= s.bytes->avail) {
        EMUL_TRY(fetch_modrm_form(s, &s));
        s.form_bytes = (u8)(s.regs->eip - s.frame_eip - s.length);
    }
    const exec_table &units = twobyte ? twobyte_exec : onebyte_exec;
    s.exec = units.fn[b];
    s.light_undo = units.light[b];
    return X86EMUL_RC_OK;
}

// Everything past the opcode: the ModRM form, the operands, execution.
// A lock prefix (`locked`) is refused with a write-only destination, with
// none (but for the few instructions that take it so) and with a register
// one.
template <bool locked>
static inline __attribute__((always_inline)) int execute_as(emul_state &s)
{
    if (locked && (s.d & OPF_WRITE_ONLY))
        return raise_gp0(s);

    if (s.d & OPF_MODRM)
        EMUL_TRY(decode_modrm(s));

    if ((s.d & OPF_DST_MASK) == OPF_DST_IMPLICIT) {
        s.src.type = OP_NONE;
        s.dst.type = OP_NONE;
        if (locked && !(s.twobyte && ((s.b >= 0x20 && s.b <= 0x23) || s.b == 0xc7)))
            return raise_gp0(s);
    } else {
        EMUL_TRY(fetch_operands(s));
        if (locked && s.dst.type != OP_MEM)
            return raise_gp0(s);
    }
    return s.exec(s);
}

static int execute_locked(emul_state &s)
{
    return execute_as<true>(s);
}

static inline __attribute__((always_inline)) int execute(emul_state &s)
{
    return __builtin_expect(s.lock_prefix, 0) ? execute_locked(s) : execute_as<false>(s);
}

// The emulator changes only the general registers, EIP and EFLAGS of its
// copy, so only those travel between the copy and the caller's frame.
static inline void copy_frame(cpu_user_regs &to, const cpu_user_regs &from)
{
    to.ebx = from.ebx;
    to.ecx = from.ecx;
    to.edx = from.edx;
    to.esi = from.esi;
    to.edi = from.edi;
    to.ebp = from.ebp;
    to.eax = from.eax;
    to.eip = from.eip;
    to.eflags = from.eflags;
    to.esp = from.esp;
}

// The state at the instruction's first byte, on the registers at s.regs;
// the prefixes are the decoder's or the decoded instruction's. The steps
// of every instruction are inline in both entries: they sit on the path of
// every instruction.
// Only 16- and 32-bit code and stacks are handled; 64-bit mode (and any
// other width) is refused before anything is fetched.
static int take_sizes(emul_state &s)
{
    const unsigned int addr_size = s.ctxt->addr_size, sp_size = s.ctxt->sp_size;
    // Both widths are 16 or 32 exactly when (width - 16) is 0 or 16.
    if (((addr_size - 16) | (sp_size - 16)) & ~16u)
        return X86EMUL_RC_CANNOT;
    s.addr_size = addr_size;
    s.sp_size = sp_size;
    s.sp_bytes = sp_size / 8;
    return X86EMUL_RC_OK;
}

static inline __attribute__((always_inline)) int begin_insn(emul_state &s)
{
    x86_emulate_ctxt *ctxt = s.ctxt;
    ctxt->retire.byte = 0;
    if (__builtin_expect(ctxt->addr_size != s.addr_size || ctxt->sp_size != s.sp_size, 0))
        EMUL_TRY(take_sizes(s));
    s.frame_eip = s.regs->eip;
    s.eip_only = false;
    return X86EMUL_RC_OK;
}

// A single instruction: on a private copy of the frame.
static inline __attribute__((always_inline)) int begin_single(emul_state &s, x86_emulate_ctxt *ctxt,
                                                              const x86_emulate_ops *ops,
                                                              x86_insn_bytes *bytes)
{
    s.ctxt = ctxt;
    s.ops = ops;
    s.bytes = bytes;
    s.addr_size = s.sp_size = 0;
    s.regs = &s.copy;
    copy_frame(s.copy, *ctxt->regs);
    return begin_insn(s);
}

// The instruction decoded in s up to its writeback; s.eip_only says that
// only EIP is to move.
static inline __attribute__((always_inline)) int run_decoded(emul_state &s)
{
    const u8 decoded = s.length + s.form_bytes;
    s.regs->eip = s.frame_eip + decoded;
    if (s.bytes->fetched < decoded)
        s.bytes->fetched = decoded;

    EMUL_TRY(execute(s));
    if (s.eip_only)
        return X86EMUL_RC_OK;
    return writeback(s);
}

static inline __attribute__((always_inline)) int run_insn(emul_state &s, const x86_insn &insn)
{
    static_cast<x86_insn &>(s) = insn;
    return run_decoded(s);
}

// The end of a completed instruction whose registers are now in `frame`:
// its register result goes there too, and a single step traps.
static inline __attribute__((always_inline)) int complete(emul_state &s, cpu_user_regs &frame,
                                                        bool single_step)
{
    if (s.dst.type == OP_REG) {
        const long at = (const u8 *)s.dst.reg - (const u8 *)s.regs;
        write_sized((u8 *)&frame + at, s.dst.bytes, s.dst.val);
    }
    if (single_step) {
        int rc = s.ops->inject_hw_exception(1, -1, s.ctxt);
        return rc ? rc : X86EMUL_RC_FAULT;
    }
    return X86EMUL_RC_OK;
}

// The prefixes and opcode at the state's EIP, into the state.
static int decode_insn(emul_state &s)
{
    s.op_bytes = s.ad_bytes = (u8)default_bytes(s);
    s.override_seg = -1;
    s.twobyte = false;
    s.lock_prefix = 0;
    s.rep_prefix = 0;
    return decode_opcode(s);
}

// The instruction decoded in s, on the private copy of the caller's frame
// that begin_single made, committed to that frame when it completes.
static inline __attribute__((always_inline)) int execute_single(emul_state &s)
{
    x86_emulate_ctxt *ctxt = s.ctxt;
    EMUL_TRY(run_decoded(s));
    if (s.eip_only) {
        ctxt->regs->eip = s.regs->eip;
        return X86EMUL_RC_OK;
    }
    // The single-step trap follows the completed instruction: the frame is
    // committed first. A register result goes straight into the frame,
    // after the copy: had it gone into the copy first, the copy's loads
    // would wait on its store.
    bool single_step = (ctxt->regs->eflags & EF_TF) && s.ops->inject_hw_exception;
    s.regs->eflags &= ~EF_RF;
    copy_frame(*ctxt->regs, s.copy);
    return complete(s, *ctxt->regs, single_step);
}

int x86_decode(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops, x86_insn_bytes *bytes,
               x86_insn *insn)
{
    emul_state s;
    EMUL_TRY(begin_single(s, ctxt, ops, bytes));
    EMUL_TRY(decode_insn(s));
    *insn = s;
    return X86EMUL_RC_OK;
}

int x86_execute(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops, x86_insn_bytes *bytes,
                const x86_insn &insn)
{
    emul_state s;
    EMUL_TRY(begin_single(s, ctxt, ops, bytes));
    static_cast<x86_insn &>(s) = insn;
    return execute_single(s);
}

// x86_decode and x86_execute on one state: the frame is copied once, and
// the decode stays where the execution reads it.
int x86_emulate(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops)
{
    x86_insn_bytes bytes{nullptr, 0, 0};
    emul_state s;
    EMUL_TRY(begin_single(s, ctxt, ops, &bytes));
    EMUL_TRY(decode_insn(s));
    return execute_single(s);
}

void x86_run_begin(emul_state &s, x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops,
                   x86_insn_bytes *bytes)
{
    s.ctxt = ctxt;
    s.ops = ops;
    s.bytes = bytes;
    s.addr_size = s.sp_size = 0;
    s.regs = ctxt->regs;
}

// What a run keeps of the frame to undo the instruction: EIP (as
// frame_eip), EFLAGS and ESP, or the whole frame.
static inline __attribute__((always_inline)) void keep_frame(emul_state &s,
                                                             const x86_insn &insn,
                                                             const cpu_user_regs &frame)
{
    if (insn.light_undo) {
        s.copy.eflags = frame.eflags;
        s.copy.esp = frame.esp;
    } else {
        copy_frame(s.copy, frame);
    }
}

static void undo_frame(const emul_state &s, cpu_user_regs &frame)
{
    if (s.light_undo) {
        frame.eip = s.frame_eip;
        frame.eflags = s.copy.eflags;
        frame.esp = s.copy.esp;
    } else {
        copy_frame(frame, s.copy);
    }
}

int x86_run_execute(emul_state &s, const x86_insn &insn)
{
    cpu_user_regs &frame = *s.regs;
    EMUL_TRY(begin_insn(s));  // the frame is as the instruction found it
    keep_frame(s, insn, frame);
    const int rc = run_insn(s, insn);
    if (__builtin_expect(rc != X86EMUL_RC_OK || s.eip_only, 0)) {
        const u32 eip = frame.eip;
        undo_frame(s, frame);
        if (rc == X86EMUL_RC_OK)
            frame.eip = eip;
        return rc;
    }
    frame.eflags &= ~EF_RF;
    // TF as the instruction found it, in what is kept to undo it.
    const bool single_step = (s.copy.eflags & EF_TF) && s.ops->inject_hw_exception;
    return complete(s, *s.regs, single_step);  // s.regs is the frame
}

}  // namespace vyr
