// The x86 instruction emulator: decodes and executes one guest instruction
// on a private copy of the register frame, or a run of them on the frame
// itself; every other effect goes through the caller's callback table.
#pragma once

#include "core/types.h"
#include "core/emulate/cpu_user_regs.h"

namespace vyr {

// Results of x86_emulate and of every callback but put_fpu. A callback may
// return any other non-zero value; it is passed through like these.
enum : int {
    X86EMUL_RC_OK = 0,
    X86EMUL_RC_CANNOT = 1,
    X86EMUL_RC_FAULT = 2,
    X86EMUL_RC_AGAIN = 3,
};

enum x86_segment {
    x86_seg_cs = 0,
    x86_seg_ss = 1,
    x86_seg_ds = 2,
    x86_seg_es = 3,
    x86_seg_fs = 4,
    x86_seg_gs = 5,
    x86_seg_tr = 6,
    x86_seg_ldtr = 7,
    x86_seg_gdtr = 8,
    x86_seg_idtr = 9,
    x86_seg_none = 10,  // the offset is a linear address
};

enum EFLAGS : u32 {
    EF_CF = 0x1,
    EF_PF = 0x4,
    EF_AF = 0x10,
    EF_ZF = 0x40,
    EF_SF = 0x80,
    EF_TF = 0x100,
    EF_IE = 0x200,
    EF_DF = 0x400,
    EF_OF = 0x800,
    EF_IOPL = 0x3000,
    EF_IOPL_RING0 = 0,
    EF_IOPL_RING1 = 0x1000,
    EF_IOPL_RING2 = 0x2000,
    EF_NT = 0x4000,
    EF_RF = 0x10000,
    EF_VM = 0x20000,
    EF_AC = 0x40000,
    EF_VIF = 0x80000,
    EF_VIP = 0x100000,
    EF_ID = 0x200000,
};

// The descriptor's access byte in bits 0-7, its AVL, L, D/B and G flags in
// bits 8-11.
union segment_attributes_t {
    u16 bytes;
    struct {
        u16 type : 4;
        u16 s : 1;
        u16 dpl : 2;
        u16 p : 1;
        u16 avl : 1;
        u16 l : 1;
        u16 db : 1;
        u16 g : 1;
        u16 pad : 4;
    } fields;
};
static_assert(sizeof(segment_attributes_t) == 2);

struct segment_register {
    u16 sel;
    segment_attributes_t attr;
    u32 limit;  // byte granular
    u64 base;
};
// A pushed segment item is the first bytes of this record.
static_assert(sizeof(segment_register) == 16);
static_assert(__builtin_offsetof(segment_register, attr) == 2);
static_assert(__builtin_offsetof(segment_register, limit) == 4);
static_assert(__builtin_offsetof(segment_register, base) == 8);

enum x86_emulate_fpu_type {
    X86EMUL_FPU_fpu = 0,
    X86EMUL_FPU_mmx = 1,
};

// Guest memory a caller lets the emulator reach through host pointers,
// without the callbacks: a data access of 1, 2 or 4 bytes through a segment
// the caller marked flat for that kind of access, within one page whose
// entry in the caller's table matches. Every other access goes through the
// callbacks, which may fill the table. The caller keeps the marks current
// and empties the entries its translations no longer allow.
enum x86_direct_access { x86_direct_read = 0, x86_direct_write = 1 };

constexpr unsigned int X86_DIRECT_PAGES = 256;

// A page of the table, at (linear page number % X86_DIRECT_PAGES).
struct x86_direct_page {
    u32 tag;   // linear page | 2 for a user's access | 1; 0: empty
    u8 *page;  // the host address of the page
};

struct x86_direct_memory {
    // The table of each kind of access, by x86_direct_access.
    const x86_direct_page (*pages)[X86_DIRECT_PAGES];
    // Bit n (1 << x86_segment) set: segment n has base 0, a 4 GB limit and
    // a data type usable for reads, or for writes.
    u8 flat_read, flat_write;
    bool user;  // CPL 3: the accesses match only a user's entries

    bool operator==(const x86_direct_memory &) const = default;
};

// Whether the direct memory holds `bytes` at seg:off, and at which host
// address.
inline bool x86_direct_find(const x86_direct_memory &m, x86_segment seg, unsigned long off,
                            unsigned int bytes, x86_direct_access a, u8 **host)
{
    const unsigned int flat = a == x86_direct_write ? m.flat_write : m.flat_read;
    if (!((flat >> seg) & 1))
        return false;
    const u32 first = (u32)off, last = first + bytes - 1;
    // The entry of the first byte's page matches the last byte's page only
    // when both are the same page.
    const x86_direct_page &e = m.pages[a][(first >> 12) % X86_DIRECT_PAGES];
    if (e.tag != ((last & ~0xfffu) | (1u + 2u * m.user)))
        return false;
    *host = e.page + (first & 0xfff);
    return true;
}

struct x86_emulate_ctxt {
    cpu_user_regs *regs;
    unsigned int addr_size;  // 16 or 32
    unsigned int sp_size;    // 16 or 32
    u8 force_writeback;
    union {
        struct {
            u8 hlt : 1;
            u8 mov_ss : 1;
            u8 sti : 1;
        } flags;
        u8 byte;
    } retire;
    // Null: every memory access goes through the callbacks.
    const x86_direct_memory *direct;
};
static_assert(sizeof(x86_emulate_ctxt) == 16 + sizeof(void *));

struct x86_emulate_ops {
    int (*read)(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                x86_emulate_ctxt *ctxt);
    int (*insn_fetch)(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                      x86_emulate_ctxt *ctxt);
    int (*write)(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                 x86_emulate_ctxt *ctxt);
    int (*cmpxchg)(x86_segment seg, unsigned long offset, void *p_old, void *p_new,
                   unsigned int bytes, x86_emulate_ctxt *ctxt);
    int (*rep_ins)(u16 src_port, x86_segment dst_seg, unsigned long dst_offset,
                   unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt);
    int (*rep_outs)(x86_segment src_seg, unsigned long src_offset, u16 dst_port,
                    unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt);
    int (*rep_movs)(x86_segment src_seg, unsigned long src_offset, x86_segment dst_seg,
                    unsigned long dst_offset, unsigned int bytes_per_rep, unsigned long *reps,
                    x86_emulate_ctxt *ctxt);
    int (*read_segment)(x86_segment seg, segment_register *reg, x86_emulate_ctxt *ctxt);
    int (*write_segment)(x86_segment seg, segment_register *reg, x86_emulate_ctxt *ctxt);
    int (*read_io)(unsigned int port, unsigned int bytes, unsigned long *val,
                   x86_emulate_ctxt *ctxt);
    int (*write_io)(unsigned int port, unsigned int bytes, unsigned long val,
                    x86_emulate_ctxt *ctxt);
    int (*read_cr)(unsigned int reg, unsigned long *val, x86_emulate_ctxt *ctxt);
    int (*write_cr)(unsigned int reg, unsigned long val, x86_emulate_ctxt *ctxt);
    int (*read_dr)(unsigned int reg, unsigned long *val, x86_emulate_ctxt *ctxt);
    int (*write_dr)(unsigned int reg, unsigned long val, x86_emulate_ctxt *ctxt);
    int (*read_msr)(unsigned long reg, u64 *val, x86_emulate_ctxt *ctxt);
    int (*write_msr)(unsigned long reg, u64 val, x86_emulate_ctxt *ctxt);
    int (*wbinvd)(x86_emulate_ctxt *ctxt);
    int (*cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx,
                 x86_emulate_ctxt *ctxt);
    int (*inject_hw_exception)(u8 vector, s32 error_code, x86_emulate_ctxt *ctxt);
    int (*inject_sw_interrupt)(u8 vector, u8 insn_len, x86_emulate_ctxt *ctxt);
    int (*get_fpu)(void (*exception_callback)(void *, cpu_user_regs *), void *exception_callback_arg,
                   x86_emulate_fpu_type type, x86_emulate_ctxt *ctxt);
    void (*put_fpu)(x86_emulate_ctxt *ctxt);
    int (*invlpg)(x86_segment seg, unsigned long offset, x86_emulate_ctxt *ctxt);
    // Repeated STOS: stores the element at p_data (bytes_per_rep of it)
    // *reps times from dst_offset on, in the direction of EFLAGS.DF; may do
    // fewer and says how many in *reps. X86EMUL_RC_CANNOT: the emulator
    // stores one element itself.
    int (*rep_stos)(void *p_data, x86_segment dst_seg, unsigned long dst_offset,
                    unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt);
};
static_assert(sizeof(x86_emulate_ops) == 25 * sizeof(void *));

// One FPU or MMX instruction run on the host for the guest.
struct fpu_insn_ctxt {
    u8 insn_bytes;  // length of the host instruction, to skip it on a fault
    u8 exn_raised;
};
static_assert(sizeof(fpu_insn_ctxt) == 2);

// The handler given to get_fpu: the host fault path calls it, with the
// argument registered there and the host frame of the fault, when an FPU
// instruction run for the guest faults. The faulting host instruction is
// skipped and the guest receives #MF.
void fpu_handle_exception(void *fic, cpu_user_regs *regs);

// Emulates the one instruction at the frame's EIP.
[[nodiscard]] int x86_emulate(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops);

// The bytes of the instruction at the frame's EIP that the caller can offer
// directly: `avail` bytes at `code` (none: all come through insn_fetch).
// `fetched` counts the bytes the instruction has fetched so far, either way.
struct x86_insn_bytes {
    const u8 *code;
    u8 avail;
    u8 fetched;
};

// The working state of an instruction (emulate_priv.h).
struct emul_state;

// An instruction's prefixes and opcode, and its ModRM form when the
// decoder found all of its bytes among those the caller offered. They
// depend only on its bytes and the code size (ctxt->addr_size), so a
// caller may keep the record and execute it again while both are
// unchanged.
struct x86_insn {
    u8 b;  // opcode byte
    u8 d;  // its flag byte
    u8 twobyte;
    u8 lock_prefix;
    u8 rep_prefix;  // 0 none, 1 F3, 2 F2
    s8 override_seg;  // -1 none, else an x86_segment
    u8 op_bytes, ad_bytes;
    u8 length;  // bytes of prefixes and opcode; the ModRM form follows
    u8 form_bytes;  // bytes of the decoded ModRM form; 0: the execution fetches it
    // Its execution changes no register of the frame but EIP, EFLAGS and
    // ESP before it may fail: a run keeps only those to undo it.
    u8 light_undo;
    // The ModRM form: its byte (0 without one) and the operands it names,
    // located by the byte offsets of their registers in the frame
    // (cpu_user_regs; x86_no_reg: none). reg_at is the register of the
    // reg field (the accumulator without a ModRM byte); with mod 3 the
    // other operand is the register at base_at, else memory in segment
    // `seg` at disp + the register at base_at + the register at index_at
    // shifted left by `scale`, cut to the address size.
    u8 modrm;
    u8 reg_at, base_at, index_at;
    u8 scale;
    u8 seg;
    u32 disp;
    int (*exec)(emul_state &);  // its execution unit
};
constexpr u8 x86_no_reg = 0xff;

// x86_emulate in its two halves: x86_decode reads the prefixes and opcode
// at the frame's EIP (and the ModRM form, from offered bytes only),
// x86_execute runs the decoded instruction there. Both advance
// bytes->fetched.
[[nodiscard]] int x86_decode(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops,
                             x86_insn_bytes *bytes, x86_insn *insn);
[[nodiscard]] int x86_execute(x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops,
                              x86_insn_bytes *bytes, const x86_insn &insn);

// A run of instructions on one frame (ctxt->regs) with one callback table,
// for a caller that executes many: the set-up is paid once, and each
// instruction works on the frame itself, which goes back to what the
// instruction found when it does not complete (as x86_execute leaves it).
// The callbacks see the frame as the instruction has changed it so far,
// and must not change it themselves. The state (emulate_priv.h) lives
// with the caller for the whole run; ctxt's sizes are read per
// instruction.
void x86_run_begin(emul_state &s, x86_emulate_ctxt *ctxt, const x86_emulate_ops *ops,
                   x86_insn_bytes *bytes);
// x86_execute within the run, on the instruction at the frame's EIP.
[[nodiscard]] int x86_run_execute(emul_state &s, const x86_insn &insn);

// 0-7 name EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI; with highbyte_regs, 4-7
// name AH, CH, DH, BH instead. Anything above 7 gives null.
void *decode_register(u8 modrm_reg, cpu_user_regs *regs, int highbyte_regs);

// 0-5 name ES, CS, SS, DS, FS, GS; any other number gives x86_seg_tr, which
// stands for "no such segment register".
x86_segment decode_segment(u8 modrm_reg);

}  // namespace vyr
