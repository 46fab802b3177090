// Status flags computed by running the instruction itself on the host
// processor, with the guest's status flags loaded beforehand when the
// instruction's flags depend on them.
#pragma once

#include "core/types.h"
#include "core/emulate/x86_emulate.h"

namespace vyr {

// CF, PF, AF, ZF, SF, OF.
constexpr u32 EFLAGS_STATUS = 0x8D5;

// In the order of the arithmetic opcode rows; TEST is an AND that keeps
// its destination.
enum alu_op : unsigned {
    ALU_ADD, ALU_OR, ALU_ADC, ALU_SBB, ALU_AND, ALU_SUB, ALU_XOR, ALU_CMP, ALU_TEST,
};
enum unary_op : unsigned { UNARY_INC, UNARY_DEC, UNARY_NEG };
// Bit-test operations in the order of 0F BA /4-/7.
enum bt_op : unsigned { BT_TEST, BT_SET, BT_RESET, BT_COMPLEMENT };

// Each runs the operation on *dst (and src) at `bytes` = 1, 2 or 4 and
// returns `eflags` with its status flags replaced by the host's. Bytes of
// *dst above the operand size are left as they were. The host's other
// flags are kept while the guest's status flags are loaded: OF by an
// addition that overflows exactly when it is set, the other five from AH
// by SAHF, which costs far less than a POPF. Inline: they sit on the path
// of most instructions.
#define FLAGS_IN                        \
    "movl %[fin], %%eax\n\t"            \
    "andl $0x800, %%eax\n\t"            \
    "shll $20, %%eax\n\t"               \
    "addl %%eax, %%eax\n\t"             \
    "movl %[fin], %%eax\n\t"            \
    "movb %%al, %%ah\n\t"               \
    "sahf\n\t"
#define FLAGS_OUT           \
    "\n\tpushfl\n\t"        \
    "popl %[fout]"

#define BINOP(insn, sfx, mod, cls)                                          \
    asm(FLAGS_IN insn sfx " %" mod "[s], %" mod "[d]" FLAGS_OUT             \
        : [d] "+" cls(d), [fout] "=r"(fout)                                 \
        : [s] cls(s), [fin] "r"(fin)                                        \
        : "cc", "eax")

// For operations whose status flags depend on the operands alone (all
// but ADC and SBB), loading the guest's flags first would change nothing:
// only the result flags are taken, which spares the costly POPF. (AF,
// which the architecture leaves undefined after the logic operations,
// comes out clear on the processors this runs on, whatever it was.)
#define BINOP_FLAGS_OUT(insn, sfx, mod, cls)                                \
    asm(insn sfx " %" mod "[s], %" mod "[d]" FLAGS_OUT                      \
        : [d] "+" cls(d), [fout] "=r"(fout)                                 \
        : [s] cls(s)                                                        \
        : "cc")

#define BINOP_SIZES(insn)                                   \
    switch (bytes) {                                        \
    case 1: BINOP(insn, "b", "b", "q"); break;              \
    case 2: BINOP(insn, "w", "w", "r"); break;              \
    default: BINOP(insn, "l", "k", "r"); break;             \
    }

#define UNOP(insn, sfx, mod, cls)                                           \
    asm(insn sfx " %" mod "[d]" FLAGS_OUT                                   \
        : [d] "+" cls(d), [fout] "=r"(fout)                                 \
        :                                                                   \
        : "cc")

#define UNOP_SIZES(insn)                                    \
    switch (bytes) {                                        \
    case 1: UNOP(insn, "b", "b", "q"); break;               \
    case 2: UNOP(insn, "w", "w", "r"); break;               \
    default: UNOP(insn, "l", "k", "r"); break;              \
    }

#define SHIFTOP(insn, sfx, mod, cls)                                        \
    asm(FLAGS_IN insn sfx " %%cl, %" mod "[d]" FLAGS_OUT                    \
        : [d] "+" cls(d), [fout] "=r"(fout)                                 \
        : [c] "c"(count), [fin] "r"(fin)                                    \
        : "cc", "eax")

#define SHIFT_SIZES(insn)                                   \
    switch (bytes) {                                        \
    case 1: SHIFTOP(insn, "b", "b", "q"); break;            \
    case 2: SHIFTOP(insn, "w", "w", "r"); break;            \
    default: SHIFTOP(insn, "l", "k", "r"); break;           \
    }

#define BT_SIZES(insn)                                      \
    switch (bytes) {                                        \
    case 2: BINOP(insn, "w", "w", "r"); break;              \
    default: BINOP(insn, "l", "k", "r"); break;             \
    }

inline u32 flags_merge(u32 eflags, u32 fout)
{
    return (eflags & ~EFLAGS_STATUS) | (fout & EFLAGS_STATUS);
}

// One jump on operation and size together.
#define ALU_CASES(op, insn)                                         \
    case (op) * 8 + 1: BINOP(insn, "b", "b", "q"); break;           \
    case (op) * 8 + 2: BINOP(insn, "w", "w", "r"); break;           \
    case (op) * 8 + 4: BINOP(insn, "l", "k", "r"); break;
#define ALU_CASES_FLAGS_OUT(op, insn)                               \
    case (op) * 8 + 1: BINOP_FLAGS_OUT(insn, "b", "b", "q"); break; \
    case (op) * 8 + 2: BINOP_FLAGS_OUT(insn, "w", "w", "r"); break; \
    case (op) * 8 + 4: BINOP_FLAGS_OUT(insn, "l", "k", "r"); break;

__attribute__((always_inline)) inline u32 native_alu(alu_op op, unsigned int bytes, unsigned long *dst, unsigned long src, u32 eflags)
{
    unsigned long d = *dst, s = src;
    u32 fin = eflags & EFLAGS_STATUS, fout = 0;

    switch (op * 8 + bytes) {
    ALU_CASES_FLAGS_OUT(ALU_ADD, "add")
    ALU_CASES_FLAGS_OUT(ALU_OR, "or")
    ALU_CASES(ALU_ADC, "adc")
    ALU_CASES(ALU_SBB, "sbb")
    ALU_CASES_FLAGS_OUT(ALU_AND, "and")
    ALU_CASES_FLAGS_OUT(ALU_SUB, "sub")
    ALU_CASES_FLAGS_OUT(ALU_XOR, "xor")
    ALU_CASES_FLAGS_OUT(ALU_CMP, "cmp")
    ALU_CASES_FLAGS_OUT(ALU_TEST, "test")
    default: __builtin_unreachable();
    }
    *dst = d;
    return flags_merge(eflags, fout);
}

// INC, DEC and NEG read no flag: they run without loading the guest's
// flags, and INC and DEC keep the guest's CF, which they leave alone.
inline u32 native_unary(unary_op op, unsigned int bytes, unsigned long *dst, u32 eflags)
{
    unsigned long d = *dst;
    u32 fout;

    switch (op) {
    case UNARY_INC: UNOP_SIZES("inc"); break;
    case UNARY_DEC: UNOP_SIZES("dec"); break;
    default: UNOP_SIZES("neg"); break;
    }
    *dst = d;
    if (op == UNARY_NEG)
        return flags_merge(eflags, fout);
    return (eflags & ~(EFLAGS_STATUS & ~EF_CF)) | (fout & EFLAGS_STATUS & ~EF_CF);
}

// op is the shift group's ModRM reg field: ROL ROR RCL RCR SHL SHR SHL SAR.
inline u32 native_shift(unsigned int op, unsigned int bytes, unsigned long *dst, u8 count, u32 eflags)
{
    unsigned long d = *dst;
    u32 fin = eflags & EFLAGS_STATUS, fout;

    switch (op & 7) {
    case 0: SHIFT_SIZES("rol"); break;
    case 1: SHIFT_SIZES("ror"); break;
    case 2: SHIFT_SIZES("rcl"); break;
    case 3: SHIFT_SIZES("rcr"); break;
    case 5: SHIFT_SIZES("shr"); break;
    case 7: SHIFT_SIZES("sar"); break;
    default: SHIFT_SIZES("shl"); break;  // 4 and 6
    }
    *dst = d;
    return flags_merge(eflags, fout);
}

// bytes is 2 or 4.
inline u32 native_bt(bt_op op, unsigned int bytes, unsigned long *dst, unsigned long bit, u32 eflags)
{
    unsigned long d = *dst, s = bit;
    u32 fin = eflags & EFLAGS_STATUS, fout;

    switch (op) {
    case BT_TEST: BT_SIZES("bt"); break;
    case BT_SET: BT_SIZES("bts"); break;
    case BT_RESET: BT_SIZES("btr"); break;
    default: BT_SIZES("btc"); break;
    }
    *dst = d;
    return flags_merge(eflags, fout);
}

#undef FLAGS_IN
#undef FLAGS_OUT
#undef BINOP
#undef BINOP_SIZES
#undef UNOP
#undef UNOP_SIZES
#undef SHIFTOP
#undef SHIFT_SIZES
#undef BT_SIZES
#undef ALU_CASES
#undef ALU_CASES_FLAGS_OUT
#undef BINOP_FLAGS_OUT

}  // namespace vyr
