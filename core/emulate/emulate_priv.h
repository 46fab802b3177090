// Working state of the emulator (one x86_emulate call, or a run of
// instructions), shared by the decoder and the execution units of each
// instruction family.
#pragma once

#include "core/emulate/x86_emulate.h"

namespace vyr {

// Flag byte of the decode tables.
enum : u8 {
    OPF_BYTE = 1 << 0,
    OPF_DST_BITBASE = 0 << 1,
    OPF_DST_IMPLICIT = 1 << 1,
    OPF_DST_REG = 2 << 1,
    OPF_DST_MEM = 3 << 1,
    OPF_DST_MASK = 3 << 1,
    OPF_SRC_NONE = 0 << 3,
    OPF_SRC_REG = 1 << 3,
    OPF_SRC_MEM = 2 << 3,
    OPF_SRC_MEM16 = 3 << 3,
    OPF_SRC_IMM = 4 << 3,
    OPF_SRC_IMM8 = 5 << 3,
    OPF_SRC_MASK = 7 << 3,
    OPF_MODRM = 1 << 6,
    OPF_WRITE_ONLY = 1 << 7,
};

extern const u8 opcode_table[256];
extern const u8 twobyte_table[256];

enum op_type { OP_REG = 0, OP_MEM = 1, OP_IMM = 2, OP_NONE = 3 };

struct operand {
    op_type type;
    unsigned int bytes;
    union {
        unsigned long val;
        u32 bigval[4];
    };
    union {
        unsigned long orig_val;
        u32 orig_bigval[4];
    };
    union {
        unsigned long *reg;
        struct {
            x86_segment seg;
            unsigned long off;
        } mem;
    };
};

// The state of one instruction: the decoded instruction (x86_insn) as its
// execution completes and changes it (a ModRM form fetched now, a
// destination made write-only, the lock that XCHG implies), and what the
// execution works on.
struct emul_state : x86_insn {
    x86_emulate_ctxt *ctxt;
    const x86_emulate_ops *ops;
    x86_insn_bytes *bytes;
    // The registers the instruction works on. A single instruction works on
    // `copy`, a private copy of the caller's frame committed when it
    // completes; a run works on the caller's frame itself and keeps in
    // `copy` the frame as the instruction found it (only EFLAGS and ESP
    // with light_undo), to go back to when the instruction does not
    // complete.
    cpu_user_regs *regs;
    cpu_user_regs copy;
    unsigned long frame_eip;  // EIP of the instruction in the caller's frame
    // The context's sizes as last found valid, and the stack width in bytes.
    unsigned int addr_size, sp_size;
    unsigned int sp_bytes;
    // A repeated string instruction found a zero count: only the frame's
    // EIP moves past the instruction.
    bool eip_only;

    operand src, dst, ea;
};

// The fields of the ModRM byte.
inline unsigned int modrm_mod(const emul_state &s) { return s.modrm >> 6; }
inline unsigned int modrm_reg(const emul_state &s) { return (s.modrm >> 3) & 7; }
inline unsigned int modrm_rm(const emul_state &s) { return s.modrm & 7; }

// The operand size without a 66 prefix (and the address size without 67):
// that of the code.
inline unsigned int default_bytes(const emul_state &s) { return s.ctxt->addr_size / 8; }

// Operation result plumbing: any non-zero code ends the instruction.
#define EMUL_TRY(expr)                      \
    do {                                    \
        int rc_ = (expr);                   \
        if (__builtin_expect(rc_ != 0, 0))  \
            return rc_;                     \
    } while (0)

inline unsigned long size_mask(unsigned int bytes)
{
    return bytes >= 4 ? ~0UL : (1UL << (bytes * 8)) - 1;
}

// Sign extension of the low `bytes` of v.
inline unsigned long sext(unsigned long v, unsigned int bytes)
{
    if (__builtin_expect(bytes > 2, 1))
        return v;
    return bytes == 2 ? (unsigned long)(long)(s16)v : (unsigned long)(long)(s8)v;
}

// Register and memory values of 1, 2 or 4 bytes; 4 is the common size
// and is tested first.
inline unsigned long read_sized(const void *p, unsigned int bytes)
{
    if (__builtin_expect(bytes > 2, 1))
        return *(const u32 *)p;
    return bytes == 2 ? *(const u16 *)p : *(const u8 *)p;
}

inline void write_sized(void *p, unsigned int bytes, unsigned long v)
{
    if (__builtin_expect(bytes > 2, 1))
        *(u32 *)p = (u32)v;
    else if (bytes == 2)
        *(u16 *)p = (u16)v;
    else
        *(u8 *)p = (u8)v;
}

// Where general register n (0-7) is in the frame: its byte offset in
// cpu_user_regs. With highbyte, 4-7 name AH, CH, DH, BH instead.
inline unsigned int reg_offset(unsigned int n, bool highbyte)
{
    static constexpr u8 offset[8] = {
        __builtin_offsetof(cpu_user_regs, eax), __builtin_offsetof(cpu_user_regs, ecx),
        __builtin_offsetof(cpu_user_regs, edx), __builtin_offsetof(cpu_user_regs, ebx),
        __builtin_offsetof(cpu_user_regs, esp), __builtin_offsetof(cpu_user_regs, ebp),
        __builtin_offsetof(cpu_user_regs, esi), __builtin_offsetof(cpu_user_regs, edi),
    };
    n &= 7;
    if (highbyte && n >= 4)
        return offset[n - 4] + 1u;
    return offset[n];
}

inline unsigned long *reg_at(cpu_user_regs *regs, unsigned int offset)
{
    return (unsigned long *)((u8 *)regs + offset);
}

// decode_register for numbers 0-7, inline on the decoding path.
inline unsigned long *reg_ptr(cpu_user_regs *regs, unsigned int n, bool highbyte)
{
    return reg_at(regs, reg_offset(n, highbyte));
}

inline unsigned long *gpr(emul_state &s, unsigned int n)
{
    return reg_ptr(s.regs, n, false);
}

// The register operand at `offset` in the frame, at `bytes`.
inline void set_reg_operand_at(emul_state &s, operand &op, unsigned int offset,
                               unsigned int bytes)
{
    op.type = OP_REG;
    op.bytes = bytes;
    op.reg = reg_at(s.regs, offset);
    op.val = read_sized(op.reg, bytes);
}

// Register operand n at `bytes`, with AH-BH for byte operations.
inline void set_reg_operand(emul_state &s, operand &op, unsigned int n, unsigned int bytes)
{
    set_reg_operand_at(s, op, reg_offset(n, bytes == 1), bytes);
}

// Changes the low `bytes` of an address-sized or stack-sized register.
inline void add_within(u32 &reg, unsigned int width, long delta)
{
    if (width == 2)
        reg = (reg & 0xffff0000u) | ((reg + (u32)delta) & 0xffffu);
    else
        reg += (u32)delta;
}

inline unsigned long addr_cut(const emul_state &s, unsigned long off)
{
    return s.ad_bytes == 2 ? (off & 0xffff) : off;
}

inline unsigned int stack_width(const emul_state &s)
{
    return s.sp_bytes;
}

inline unsigned long stack_top(const emul_state &s)
{
    return stack_width(s) == 2 ? (s.regs->esp & 0xffff) : s.regs->esp;
}

inline x86_segment data_seg(const emul_state &s)
{
    return s.override_seg < 0 ? x86_seg_ds : (x86_segment)s.override_seg;
}

int raise_exception(emul_state &s, u8 vector, s32 error_code);
inline int raise_ud(emul_state &s) { return raise_exception(s, 6, -1); }
inline int raise_gp0(emul_state &s) { return raise_exception(s, 13, 0); }
inline int raise_de(emul_state &s) { return raise_exception(s, 0, -1); }

// Reads of 1, 2 or 4 bytes land in a zeroed buffer of exactly that size:
// reading back a wider word than the callback stored would stall the
// processor's store forwarding on every instruction byte.
template <typename F>
inline int sized_read(F &&read, unsigned int bytes, unsigned long *val)
{
    int rc;
    switch (bytes) {
    case 1: {
        u8 v = 0;
        rc = read(&v);
        *val = v;
        break;
    }
    case 2: {
        u16 v = 0;
        rc = read(&v);
        *val = v;
        break;
    }
    default: {
        u32 v = 0;
        rc = read(&v);
        *val = v;
        break;
    }
    }
    return rc;
}

// Data accesses: through the caller's direct memory where it holds them
// (inline, on the path of every memory operand, push and pop), else
// through the callbacks (memory_access.cpp).
inline bool direct_find(const emul_state &s, x86_segment seg, unsigned long off,
                        unsigned int bytes, x86_direct_access a, u8 **host)
{
    const x86_direct_memory *m = s.ctxt->direct;
    return m && x86_direct_find(*m, seg, off, bytes, a, host);
}

int read_mem_callback(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                      unsigned long *val);
int write_mem_callback(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                       unsigned long *v);

// A data read of 1, 2 or 4 bytes, zero-extended.
inline __attribute__((always_inline)) int read_mem(emul_state &s, x86_segment seg,
                                                   unsigned long off, unsigned int bytes,
                                                   unsigned long *val)
{
    u8 *h;
    if (direct_find(s, seg, off, bytes, x86_direct_read, &h)) {
        *val = read_sized(h, bytes);
        return X86EMUL_RC_OK;
    }
    return read_mem_callback(s, seg, off, bytes, val);
}

// A data write of the `bytes` of the value at v: 1, 2 or 4 of an
// unsigned long, or up to 16 (the FPU's stores), which always go through
// the callbacks.
inline __attribute__((always_inline)) int write_mem(emul_state &s, x86_segment seg,
                                                    unsigned long off, unsigned int bytes,
                                                    unsigned long *v)
{
    u8 *h;
    if (bytes <= 4 && direct_find(s, seg, off, bytes, x86_direct_write, &h)) {
        write_sized(h, bytes, *v);
        return X86EMUL_RC_OK;
    }
    return write_mem_callback(s, seg, off, bytes, v);
}

// The bytes at `eip` that the caller did not offer, through insn_fetch.
int fetch_insn_callback(emul_state &s, u32 eip, unsigned int bytes, unsigned long *val);

// Instruction fetch of 1, 2 or 4 bytes; an instruction may not grow past
// 15 bytes.
inline __attribute__((always_inline)) int fetch_insn(emul_state &s, unsigned int bytes,
                                                     unsigned long *val)
{
    u32 eip = s.regs->eip;
    s.regs->eip = eip + bytes;
    const unsigned int end = (s.regs->eip - s.frame_eip) & 0xff;
    if (__builtin_expect(end > 15, 0)) {
        *val = 0;
        return raise_gp0(s);
    }
    x86_insn_bytes &b = *s.bytes;
    if (end > b.fetched)
        b.fetched = (u8)end;
    if (__builtin_expect(end > b.avail, 0))
        return fetch_insn_callback(s, eip, bytes, val);
    const u8 *p = b.code + end - bytes;
    if (__builtin_expect(bytes > 2, 1)) {
        u32 v;
        __builtin_memcpy(&v, p, 4);
        *val = v;
    } else if (bytes == 2) {
        u16 v;
        __builtin_memcpy(&v, p, 2);
        *val = v;
    } else {
        *val = *p;
    }
    return X86EMUL_RC_OK;
}

inline int fetch_imm(emul_state &s, unsigned int bytes, unsigned long *val)
{
    EMUL_TRY(fetch_insn(s, bytes, val));
    *val = sext(*val, bytes);
    return X86EMUL_RC_OK;
}

// Reads the ModRM operand at `bytes` (register or memory).
int read_ea(emul_state &s, unsigned int bytes, unsigned long *val);

// Stack: SS-relative, at ESP cut to the stack width; with a 16-bit stack
// only SP moves. The ordinary push and pop are inline: they sit on the
// path of every PUSH and POP.
inline unsigned long lower_esp(emul_state &s, unsigned int bytes)
{
    add_within(s.regs->esp, stack_width(s), -(long)bytes);
    return stack_top(s);
}

// The ordinary push: the item becomes a write-only destination that the
// writeback always writes.
inline void push_operand(emul_state &s, unsigned int bytes, unsigned long val)
{
    operand &dst = s.dst;
    dst.mem.off = lower_esp(s, bytes);
    dst.mem.seg = x86_seg_ss;
    dst.type = OP_MEM;
    dst.bytes = bytes;
    dst.val = val;
    dst.orig_val = val;
    s.d |= OPF_WRITE_ONLY;
}

inline int pop_value(emul_state &s, unsigned int bytes, unsigned long *val)
{
    EMUL_TRY(read_mem(s, x86_seg_ss, stack_top(s), bytes, val));
    add_within(s.regs->esp, stack_width(s), bytes);
    return X86EMUL_RC_OK;
}

// A push written at once, for instructions that push several items.
int push_direct(emul_state &s, unsigned int bytes, unsigned long val);

// Privilege level: 0-3, or -1 when it cannot be read.
int get_cpl(emul_state &s);
// 1 when CPL <= IOPL, 0 when not, -1 when the CPL is unknown.
int mode_iopl(emul_state &s);

// I/O permission for `bytes` ports from first_port: IOPL, else the TSS
// bitmap.
int ioport_access_check(emul_state &s, unsigned int first_port, unsigned int bytes);

bool test_cc(unsigned int condition, u32 flags);

// CR0.PE clear, read through read_cr (no read_cr or a failed read: not
// real mode); protected mode is neither real nor virtual-8086 mode.
bool in_realmode(emul_state &s);
bool in_protmode(emul_state &s);
// Loads a segment register from a selector, with the descriptor checks of
// protected mode, through write_segment.
int load_seg(emul_state &s, x86_segment seg, u16 sel);
// Pushes the first operand-size bytes of the segment's record.
int push_segment(emul_state &s, x86_segment seg);

// 32 x 32 -> 64-bit products and 64 / 32-bit quotients on m[0] (low) and
// m[1] (high). Each returns 1 when the result does not fit (or the divisor
// is 0), else 0.
int mul_dbl(u32 m[2]);
int imul_dbl(u32 m[2]);
int div_dbl(u32 u[2], u32 v);
int idiv_dbl(u32 u[2], u32 v);
int even_parity(unsigned long v);

// Execution units, by instruction family. Each returns a result code and
// leaves what is to be written back in s.dst. A unit that x86_emulate.cpp
// counts as undone lightly (undone_lightly) changes no register of the
// frame but EIP, EFLAGS and ESP before a step that may fail.
int emul_alu(emul_state &s);          // 80-83
// 00-3D, one instance per operation (ADD ... CMP, numbered as the rows).
template <unsigned int op> int emul_alu_row(emul_state &s);
int emul_incdec_reg(emul_state &s);   // 40-4F
int emul_mov(emul_state &s);          // 88-8B
int emul_push_reg(emul_state &s);     // 50-57
int emul_pop_reg(emul_state &s);      // 58-5F
int emul_xchg(emul_state &s);         // 86-87
int emul_arith_onebyte(emul_state &s);
int emul_arith_twobyte(emul_state &s);
int emul_muldiv(emul_state &s);
int emul_imul_twobyte(emul_state &s);
int emul_move_onebyte(emul_state &s);
int emul_move_twobyte(emul_state &s);
int emul_string(emul_state &s);
int emul_port_io(emul_state &s);
int emul_popf(emul_state &s);
int emul_control_onebyte(emul_state &s);
int emul_jcc_near(emul_state &s);      // 0F 80-8F
int emul_jump_indirect(emul_state &s); // FF /2-/5
int emul_segment_onebyte(emul_state &s);
int emul_segment_twobyte(emul_state &s);
int emul_system_onebyte(emul_state &s);
int emul_system_twobyte(emul_state &s);
int emul_fpu_escape(emul_state &s);    // D8-DF
int emul_fwait(emul_state &s);         // 9B
int emul_movq(emul_state &s);          // 0F 6F, 0F 7F

}  // namespace vyr
