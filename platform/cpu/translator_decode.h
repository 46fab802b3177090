// The guest instructions blocks cover, decoded for translation: 32-bit code
// with no prefixes but the operand size, flat segments' overrides and LOCK
// (on memory), operands in general registers or in memory through ModRM.
// Anything else is the interpreter's.
#pragma once

#include <stdint.h>

namespace platform::cpu {

// How an instruction becomes host code (translator_blocks.cpp).
enum class t_form : uint8_t {
    reg_and_rm,  // op r/m, reg or op reg, r/m: the host runs it with the reg in EAX
    rm_digit,    // op /digit r/m [, imm]: group opcodes
    double_shift,  // SHLD, SHRD r/m, reg, imm8 or CL
    acc_imm,     // op AL/EAX, imm on the host's EAX
    mov_reg_imm, // B0-BF
    inc_dec_reg, // 40-4F
    push_reg, pop_reg, push_imm,
    push_rm,     // FF /6 with memory (a register is push_reg)
    push_flags,  // PUSHF: the frame's EFLAGS, VM and RF clear while blocks run
    cmpxchg,     // CMPXCHG r/m, reg with memory: the accumulator implicit
    cmpxchg8b,   // CMPXCHG8B m64: EDX:EAX and ECX:EBX implicit
    bit_scan,    // BSF, BSR (and F3 0F BC/BD, which the guest runs as they are)
    string_step, // MOVS, STOS, LODS, SCAS without REP: one element
    jcc, jmp, call, ret, jmp_rm, call_rm,
    lea, cwde, cdq, cld, std, nop, pause, bswap, xchg_acc, leave,
    rep_movs, rep_stos,  // upwards, within a page each: they end the block
    rep_compare,         // REPE/REPNE CMPSB and SCASB upwards, ending within a page: likewise
};

// The status flags an instruction leaves (the interpreter's MUL forms
// change only CF and OF).
enum class t_flags_out : uint8_t { none, all, carry_overflow };

enum class t_access : uint8_t { none, read, write };

struct t_insn {
    t_form form;
    bool o16;          // the operand-size prefix
    bool lock;         // LOCK: on a memory operand the host locks it too
    bool repne;        // rep_compare: REPNE, else REPE
    int8_t seg;        // FS or GS (vyr::x86_segment) by a prefix, else -1
    uint8_t length;
    bool twobyte;      // op follows 0F
    uint8_t op;
    uint8_t reg;       // the ModRM reg field (or the register of a one-byte form)
    bool mem;          // the r/m operand is memory
    uint8_t rm;        // its register otherwise
    int8_t base, index;  // memory: -1 for none
    uint8_t scale;     // log2
    uint32_t disp;
    uint8_t imm_len;
    uint32_t imm;      // as encoded, little-endian
    uint8_t size;      // of the r/m operand in bytes: 1, 2 or 4 (8: CMPXCHG8B)
    uint8_t reg_size;  // of the reg operand: 1 or 4
    bool reads_reg, writes_reg;  // the reg operand
    bool flags_in;     // reads the status flags (or keeps some of them)
    t_flags_out flags_out;
    t_access access;   // of a memory r/m operand
    bool uses_ecx, uses_eax_edx;  // implicit operands: CL, EDX:EAX
    bool divides;      // DIV/IDIV: the host must not fault
};

// Decodes the instruction at code (avail bytes may be read); false when
// blocks do not cover it.
bool translator_decode(const uint8_t *code, unsigned avail, t_insn *out);

// Whether the instruction ends a block (a transfer of control).
inline bool t_ends_block(const t_insn &i)
{
    switch (i.form) {
    case t_form::jcc: case t_form::jmp: case t_form::call: case t_form::ret:
    case t_form::jmp_rm: case t_form::call_rm: case t_form::rep_movs: case t_form::rep_stos:
    case t_form::rep_compare:
        return true;
    default:
        return false;
    }
}

}  // namespace platform::cpu
