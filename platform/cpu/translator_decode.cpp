/*
 * Turns the bytes of one 32-bit x86 instruction into a t_insn: its form, operands, widths, flag
 * use and memory access. translator_decode takes the prefixes, then hands the opcode to one_byte
 * or two_byte, which fill the record through helpers for the opcode groups. One reader runs
 * through them all, so fields must be read in encoding order: ModRM, SIB, displacement, immediate.
 * Running out of bytes is only noted in the reader and checked once at the end, together with
 * whether the prefixes suit the form found. False means the instruction is not covered, and the
 * caller's record is then untouched.
 */
#include "platform/cpu/translator_decode.h"

#include <string.h>

#include "core/emulate/x86_emulate.h"

namespace platform::cpu {
namespace {

// A bounded cursor over the instruction's bytes. Reading past avail yields 0 and clears ok for
// good, so decoders need not test each read; what they made of the zeros is thrown away by the
// final check of ok. `at` never passes avail and ends as the instruction's length.
struct reader {
    const uint8_t *code;
    unsigned avail, at = 0;
    bool ok = true;

    uint8_t byte()
    {
        if (at >= avail) {
            ok = false;
            return 0;
        }
        return code[at++];
    }
    uint32_t bytes(unsigned n)
    {
        // Little-endian: 78 56 34 12 gives 0x12345678. n must be at most 4, or the shift would
        // leave the 32-bit value.
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

uint32_t sign_extend8(uint32_t v) { return uint32_t(int32_t(int8_t(v))); }

// ModRM, SIB and displacement in 32-bit addressing.
void read_modrm(reader &r, t_insn &i)
{
    const uint8_t modrm = r.byte();
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    i.reg = (modrm >> 3) & 7;
    if (mod == 3) {
        i.mem = false;
        i.rm = static_cast<uint8_t>(rm);
        return;
    }
    i.mem = true;
    // Right unless rm is 4 (a SIB byte follows and names the base) or 5 with mod 0 (no base); both
    // are put right below.
    i.base = static_cast<int8_t>(rm);
    i.index = -1;
    if (rm == 4) {
        const uint8_t sib = r.byte();
        i.scale = sib >> 6;
        // An index field of 4 means no index, which is how [esp + 8] is encoded: 44 24 08 has mod
        // 1 and rm 4, SIB 24 gives index -1 and base 4, and the displacement is 8.
        const unsigned index = (sib >> 3) & 7, base = sib & 7;
        i.index = index == 4 ? -1 : static_cast<int8_t>(index);
        i.base = static_cast<int8_t>(base);
        if (base == 5 && mod == 0)
            i.base = -1;
    } else if (rm == 5 && mod == 0) {
        i.base = -1;
    }
    // The displacement comes after the SIB byte, so this has to wait until the base is settled:
    // with mod 0, a base of -1 is what tells that four bytes follow.
    if (mod == 1)
        i.disp = sign_extend8(r.byte());
    else if (mod == 2 || i.base == -1)
        i.disp = r.bytes(4);
}

void immediate(reader &r, t_insn &i, unsigned n)
{
    // The value is stored zero-extended, with its encoded width beside it. Where the full signed
    // value is wanted in imm (6A, EB, short Jcc), the caller extends it; the imm8 of 83 and 6B
    // stays a raw byte.
    i.imm_len = static_cast<uint8_t>(n);
    i.imm = r.bytes(n);
}

// The size of a full operand: a word with the operand-size prefix.
uint8_t full(const t_insn &i) { return i.o16 ? 2 : 4; }

// Shared by the plain register and r/m moves, tests and exchanges. It leaves flags_out alone, so a
// caller may set that before or after, and returns true so that callers can return its result
// directly.
bool reg_and_rm(reader &r, t_insn &i, bool byte_sized, bool reads, bool writes, t_access a)
{
    i.form = t_form::reg_and_rm;
    read_modrm(r, i);
    i.size = i.reg_size = byte_sized ? 1 : full(i);
    i.reads_reg = reads;
    i.writes_reg = writes;
    i.access = a;
    return true;
}

// The eight arithmetic rows (00-3D) and their group forms (80-83).
void alu_flags(t_insn &i, unsigned digit)
{
    i.flags_in = digit == 2 || digit == 3;  // ADC, SBB
    i.flags_out = t_flags_out::all;
    // Digit 7 is CMP, which stores nothing; the other seven write their destination back.
    i.access = digit == 7 ? t_access::read : t_access::write;
}

// The row of the opcode is the operation and its low three bits the operand shape: 2B is digit 5
// (SUB), kind 3, so reg -= r/m at full size. The caller passes only kinds 0 to 5.
bool one_byte_alu(reader &r, t_insn &i, uint8_t op)
{
    const unsigned digit = op >> 3, kind = op & 7;
    const bool byte = !(op & 1);
    alu_flags(i, digit);
    i.size = i.reg_size = byte ? 1 : full(i);
    switch (kind) {
    case 0: case 1:
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        i.reads_reg = true;
        return true;
    case 2: case 3:
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        i.reads_reg = true;
        i.writes_reg = digit != 7;
        // Here r/m is the source, so this must follow alu_flags, which set the access as if r/m
        // were the destination.
        i.access = t_access::read;
        return true;
    case 4: case 5:
        i.form = t_form::acc_imm;
        immediate(r, i, i.size);
        i.writes_reg = digit != 7;
        return true;
    default:
        return false;
    }
}

bool shift_group(reader &r, t_insn &i, uint8_t op)
{
    i.form = t_form::rm_digit;
    read_modrm(r, i);
    // Digit 6 has no documented shift or rotate, so it is not covered.
    if (i.reg == 6)
        return false;
    i.size = (op & 1) ? full(i) : 1;
    if (op == 0xC0 || op == 0xC1)
        immediate(r, i, 1);
    i.uses_ecx = op == 0xD2 || op == 0xD3;
    i.flags_in = true;  // a count of 0 keeps them all; rotates keep most
    i.flags_out = t_flags_out::all;
    i.access = t_access::write;
    return true;
}

// The ModRM digit decides the length too: only TEST carries an immediate, so F7 /0 is four bytes
// longer than F7 /2 with the same operand (two with the operand-size prefix).
bool group3(reader &r, t_insn &i, uint8_t op)
{
    i.form = t_form::rm_digit;
    read_modrm(r, i);
    i.size = op == 0xF7 ? full(i) : 1;
    switch (i.reg) {
    case 0:  // TEST
        immediate(r, i, i.size);
        i.flags_out = t_flags_out::all;
        i.access = t_access::read;
        return true;
    case 2:  // NOT
        i.access = t_access::write;
        return true;
    case 3:  // NEG
        i.flags_out = t_flags_out::all;
        i.access = t_access::write;
        return true;
    case 4: case 5:  // MUL, IMUL
        i.uses_eax_edx = true;
        i.flags_out = t_flags_out::carry_overflow;
        i.access = t_access::read;
        return true;
    case 6: case 7:  // DIV, IDIV: guarded against #DE
        if (i.size != 4)
            return false;
        i.uses_eax_edx = i.divides = true;
        i.access = t_access::read;
        return true;
    default:
        return false;
    }
}

// FE has only INC and DEC. The other digits are filled in as for FF and then refused by the test
// of op, which is harmless as a refused record is never handed out.
bool group5(reader &r, t_insn &i, uint8_t op)
{
    read_modrm(r, i);
    i.size = op == 0xFF ? full(i) : 1;
    switch (i.reg) {
    case 0: case 1:  // INC, DEC
        i.form = t_form::rm_digit;
        i.flags_in = true;  // CF stays
        i.flags_out = t_flags_out::all;
        i.access = t_access::write;
        return true;
    case 2:
        i.form = t_form::call_rm;
        i.access = t_access::read;
        return op == 0xFF;
    case 4:
        i.form = t_form::jmp_rm;
        i.access = t_access::read;
        return op == 0xFF;
    case 6:  // PUSH r/m
        // A register operand becomes the short form's record: FF F3 has digit 6 and rm 3, and
        // comes out as push_reg of register 3, like 53. The digit in i.reg has to be replaced for
        // that.
        if (!i.mem) {
            i.form = t_form::push_reg;
            i.reg = i.rm;
        } else {
            i.form = t_form::push_rm;
            i.access = t_access::read;
        }
        return op == 0xFF;
    default:
        return false;
    }
}

// Opcodes after 0F. i.op gets the second byte alone, so twobyte must be looked at with it: AB is
// STOS in one map and BTS in the other.
bool two_byte(reader &r, t_insn &i)
{
    const uint8_t op = r.byte();
    i.twobyte = true;
    i.op = op;
    i.size = i.reg_size = full(i);
    if (op >= 0x80 && op <= 0x8F) {
        i.form = t_form::jcc;
        immediate(r, i, 4);
        i.flags_in = true;
        return true;
    }
    if (op >= 0x40 && op <= 0x4F) {  // CMOVcc: always reads its source
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        i.reads_reg = i.writes_reg = i.flags_in = true;
        i.access = t_access::read;
        return true;
    }
    if (op >= 0x90 && op <= 0x9F) {  // SETcc
        i.form = t_form::rm_digit;
        read_modrm(r, i);
        // The processor ignores SETcc's reg field; clearing it gives one record whatever the
        // encoding held.
        i.reg = 0;
        i.size = 1;
        i.flags_in = true;
        i.access = t_access::write;
        return true;
    }
    if (op >= 0xC8 && op <= 0xCF) {
        i.form = t_form::bswap;
        i.reg = op & 7;
        return true;
    }
    switch (op) {
    case 0xA3: case 0xAB: case 0xB3: case 0xBB:  // BT r/m, reg
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        i.reads_reg = i.flags_in = true;
        i.flags_out = t_flags_out::all;
        // A3 only tests the bit; AB, B3 and BB also set, reset or complement it.
        i.access = op == 0xA3 ? t_access::read : t_access::write;
        return true;
    case 0xB0: case 0xB1:  // CMPXCHG r/m, reg: memory only
        i.form = t_form::cmpxchg;
        read_modrm(r, i);
        i.size = i.reg_size = op == 0xB0 ? 1 : full(i);
        i.reads_reg = true;
        i.flags_out = t_flags_out::all;
        i.access = t_access::write;
        return i.mem;
    case 0xC7:  // CMPXCHG8B m64 (the other forms are the interpreter's)
        i.form = t_form::cmpxchg8b;
        read_modrm(r, i);
        i.size = 8;
        i.flags_in = true;  // all but ZF stay
        i.access = t_access::write;
        return i.mem && i.reg == 1;
    case 0xC0: case 0xC1:  // XADD r/m, reg: not a register with itself
        reg_and_rm(r, i, op == 0xC0, true, true, t_access::write);
        i.flags_out = t_flags_out::all;
        return i.mem || i.rm != i.reg;
    case 0xBC: case 0xBD:  // BSF, BSR
        i.form = t_form::bit_scan;
        read_modrm(r, i);
        i.flags_in = true;  // all but ZF stay
        i.access = t_access::read;
        return true;
    case 0xBA:  // BT r/m, imm
        i.form = t_form::rm_digit;
        read_modrm(r, i);
        immediate(r, i, 1);
        i.flags_in = true;
        i.flags_out = t_flags_out::all;
        // Digit 4 is BT, which only reads; 5 to 7 write the bit back, and lower digits are no
        // instructions.
        i.access = i.reg == 4 ? t_access::read : t_access::write;
        return i.reg >= 4;
    case 0xA4: case 0xA5: case 0xAC: case 0xAD:  // SHLD, SHRD by imm8 or CL
        i.form = t_form::double_shift;
        read_modrm(r, i);
        if (!(op & 1))
            immediate(r, i, 1);
        i.uses_ecx = op & 1;
        i.reads_reg = i.flags_in = true;  // a count of 0 keeps them all
        i.flags_out = t_flags_out::all;
        i.access = t_access::write;
        // The processor takes the count modulo 32, so an immediate of 32 is refused here as well.
        return (op & 1) || (i.imm & 31) != 0;  // an immediate 0 is a rare no-op
    case 0xAF:  // IMUL reg, r/m
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        i.reads_reg = i.writes_reg = true;
        i.flags_out = t_flags_out::carry_overflow;
        i.access = t_access::read;
        return true;
    case 0xB6: case 0xB7: case 0xBE: case 0xBF:  // MOVZX, MOVSX
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        // size is the width of the source and reg_size stays that of the destination: 0F B7 reads
        // 2 bytes and writes a register of 4.
        i.size = (op & 1) ? 2 : 1;
        i.writes_reg = true;
        i.access = t_access::read;
        return true;
    default:
        return false;
    }
}

// The ranges that keep a register or condition in their low bits are tested first, the rest goes
// through the switch. size and reg_size start as the full operand, and byte forms narrow them.
bool one_byte(reader &r, t_insn &i, uint8_t op)
{
    i.op = op;
    i.size = i.reg_size = full(i);
    if (op < 0x40 && (op & 7) < 6)
        return one_byte_alu(r, i, op);
    if (op >= 0x40 && op <= 0x4F) {
        i.form = t_form::inc_dec_reg;
        i.reg = op & 7;
        i.flags_in = true;
        i.flags_out = t_flags_out::all;
        return true;
    }
    if (op >= 0x50 && op <= 0x5F) {
        i.form = op < 0x58 ? t_form::push_reg : t_form::pop_reg;
        i.reg = op & 7;
        return true;
    }
    if (op >= 0x70 && op <= 0x7F) {
        i.form = t_form::jcc;
        immediate(r, i, 1);
        i.flags_in = true;
        return true;
    }
    if (op >= 0x91 && op <= 0x97) {
        i.form = t_form::xchg_acc;
        i.reg = op & 7;
        return true;
    }
    if (op >= 0xB0 && op <= 0xBF) {
        i.form = t_form::mov_reg_imm;
        i.reg = op & 7;
        // B0 to B7 load byte registers; the immediate is as wide as the register, so B8 to BF take
        // four bytes, or two with the operand-size prefix.
        i.reg_size = op < 0xB8 ? 1 : full(i);
        immediate(r, i, i.reg_size);
        return true;
    }
    switch (op) {
    case 0x68: case 0x6A:
        i.form = t_form::push_imm;
        // The fixed 4 holds because word_form refuses push_imm with the operand-size prefix, which
        // would shorten the immediate. The same goes for the rel32 of CALL, JMP and the long Jcc.
        immediate(r, i, op == 0x68 ? 4 : 1);
        if (op == 0x6A)
            i.imm = sign_extend8(i.imm);
        return true;
    case 0x69: case 0x6B:  // IMUL reg, r/m, imm
        i.form = t_form::reg_and_rm;
        read_modrm(r, i);
        immediate(r, i, op == 0x69 ? i.size : 1);
        // reads_reg is left out, unlike in the two-operand IMUL: the product is of r/m and the
        // immediate, and reg is only overwritten.
        i.writes_reg = true;
        i.flags_out = t_flags_out::carry_overflow;
        i.access = t_access::read;
        return true;
    case 0x80: case 0x81: case 0x83:
        i.form = t_form::rm_digit;
        read_modrm(r, i);
        i.size = op == 0x80 ? 1 : full(i);
        immediate(r, i, op == 0x81 ? i.size : 1);
        // The operation is known only from ModRM: 83 F8 05 has digit 7, so it is CMP EAX, 5, with
        // access read.
        alu_flags(i, i.reg);
        return true;
    case 0x84: case 0x85:  // TEST r/m, reg
        i.flags_out = t_flags_out::all;
        return reg_and_rm(r, i, op == 0x84, true, false, t_access::read);
    case 0x86: case 0x87:  // XCHG r/m, reg (locked by itself, as on the host)
        return reg_and_rm(r, i, op == 0x86, true, true, t_access::write);
    case 0x88: case 0x89:
        return reg_and_rm(r, i, op == 0x88, true, false, t_access::write);
    case 0x8A: case 0x8B:
        return reg_and_rm(r, i, op == 0x8A, false, true, t_access::read);
    case 0x8D:
        i.form = t_form::lea;
        read_modrm(r, i);
        return i.mem;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: {  // MOV with a memory offset
        const bool load = op < 0xA2, byte_sized = !(op & 1);
        i.form = t_form::reg_and_rm;
        // Recast as the ModRM move with EAX or AL and a bare displacement: A1 becomes 8B and A2
        // becomes 88. base and index are still -1 from translator_decode, so disp is the whole
        // address.
        i.op = static_cast<uint8_t>((load ? 0x8A : 0x88) | (op & 1));
        i.mem = true;
        i.reg = 0;
        i.disp = r.bytes(4);
        i.size = i.reg_size = byte_sized ? 1 : full(i);
        i.reads_reg = !load;
        i.writes_reg = load;
        i.access = load ? t_access::read : t_access::write;
        return true;
    }
    case 0x90: i.form = t_form::nop; return true;
    case 0x9C: i.form = t_form::push_flags; i.flags_in = true; return true;
    case 0xC9: i.form = t_form::leave; return true;
    case 0x98: i.form = t_form::cwde; return true;
    case 0x99: i.form = t_form::cdq; return true;
    case 0xA4: case 0xA5: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        i.form = t_form::string_step;
        i.size = (op & 1) ? full(i) : 1;
        i.flags_out = op >= 0xAE ? t_flags_out::all : t_flags_out::none;  // SCAS compares
        // A4 to AB (MOVS, STOS) store to memory; LODS and SCAS only load. MOVS loads as well, but
        // counts as a write.
        i.access = op <= 0xAB ? t_access::write : t_access::read;
        return true;
    case 0xA8: case 0xA9:
        i.form = t_form::acc_imm;
        i.size = op == 0xA8 ? 1 : full(i);
        immediate(r, i, i.size);
        i.flags_out = t_flags_out::all;
        return true;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
        return shift_group(r, i, op);
    case 0xC2:
        i.form = t_form::ret;
        immediate(r, i, 2);
        return true;
    case 0xC3: i.form = t_form::ret; return true;
    case 0xC6: case 0xC7:
        i.form = t_form::rm_digit;
        read_modrm(r, i);
        i.size = op == 0xC6 ? 1 : full(i);
        immediate(r, i, i.size);
        i.access = t_access::write;
        return i.reg == 0;
    case 0xE8: i.form = t_form::call; immediate(r, i, 4); return true;
    case 0xE9: i.form = t_form::jmp; immediate(r, i, 4); return true;
    case 0xEB: i.form = t_form::jmp; immediate(r, i, 1); i.imm = sign_extend8(i.imm); return true;
    case 0xF2: case 0xF3: {  // REP MOVS, STOS, CMPSB, SCASB; PAUSE; BSF and BSR, which REP leaves
        // The repeat prefix is treated as an opcode, so it must be the last prefix: in F3 66 A5
        // the 66 lands here and is refused.
        const uint8_t string_op = r.byte();
        if (string_op == 0xA6 || string_op == 0xAE) {
            i.form = t_form::rep_compare;
            i.op = string_op;
            i.size = 1;
            i.repne = op == 0xF2;
            i.flags_in = true;  // a count of 0 keeps them
            i.flags_out = t_flags_out::all;
            return true;
        }
        if (op == 0xF2)
            return false;
        if (string_op == 0x90) {
            i.form = t_form::pause;
            return true;
        }
        // two_byte replaces i.op and reads on from the same reader; anything but a bit scan after
        // F3 0F is refused.
        if (string_op == 0x0F)
            return two_byte(r, i) && i.form == t_form::bit_scan;
        if ((string_op & 0xFE) != 0xA4 && (string_op & 0xFE) != 0xAA)
            return false;
        i.form = (string_op & 0xFE) == 0xA4 ? t_form::rep_movs : t_form::rep_stos;
        i.op = string_op;
        // No need for full(i): word_form refuses both repeated forms with the operand-size prefix.
        i.size = (string_op & 1) ? 4 : 1;
        return true;
    }
    case 0xF6: case 0xF7: return group3(r, i, op);
    case 0xFC: i.form = t_form::cld; return true;
    case 0xFD: i.form = t_form::std; return true;
    case 0xFE: case 0xFF: return group5(r, i, op);
    default: return false;
    }
}

// What the operand-size prefix leaves to the interpreter: forms whose
// host code is not the guest's with the prefix (stack and control
// transfers, implicit registers, bit offsets, extensions) or that it
// makes rare.
bool word_form(const t_insn &i)
{
    switch (i.form) {
    case t_form::reg_and_rm:
        // Refused are the bit tests with a register offset and MOVZX and MOVSX; CMOVcc, XADD and
        // two-operand IMUL pass.
        return !(i.twobyte && (i.op == 0xA3 || i.op == 0xAB || i.op == 0xB3 || i.op == 0xBB ||
                               (i.op >= 0xB6 && i.op <= 0xBF)));
    case t_form::rm_digit:
        return !i.divides && !(i.twobyte && i.op == 0xBA);
    case t_form::acc_imm: case t_form::mov_reg_imm: case t_form::inc_dec_reg:
    case t_form::nop: case t_form::cwde: case t_form::cmpxchg: case t_form::bit_scan:
    case t_form::string_step:
        return true;
    default:
        return false;
    }
}

// Whether LOCK may stand before the instruction: a read-modify-write of
// memory (the interpreter's business otherwise).
bool lockable(const t_insn &i)
{
    if (!i.mem)
        return false;
    switch (i.form) {
    case t_form::cmpxchg: case t_form::cmpxchg8b:
        return true;
    case t_form::reg_and_rm:
        if (i.twobyte)
            return i.op == 0xAB || i.op == 0xB3 || i.op == 0xBB || i.op == 0xC0 || i.op == 0xC1;
        // Rows 00 to 30 with r/m as destination (low bits 0 or 1), and XCHG. Stopping below 38
        // leaves out CMP, which writes nothing.
        return (i.op < 0x38 && (i.op & 7) < 2) || i.op == 0x86 || i.op == 0x87;
    case t_form::rm_digit:
        if (i.twobyte)
            return i.op == 0xBA && i.reg >= 5;
        // Each group allows just the digits that read and write back: not CMP, not TEST, MUL or
        // DIV, only INC and DEC in the last. Shifts and MOV fall to the default.
        switch (i.op) {
        case 0x80: case 0x81: case 0x83: return i.reg != 7;
        case 0xF6: case 0xF7: return i.reg == 2 || i.reg == 3;
        case 0xFE: case 0xFF: return i.reg <= 1;
        default: return false;
        }
    default:
        return false;
    }
}

}  // namespace

// Decodes the instruction at code, reading at most avail bytes. An avail of 0, or an instruction
// cut short such as E8 with two bytes after it, gives false through r.ok.
bool translator_decode(const uint8_t *code, unsigned avail, t_insn *out)
{
    t_insn i{};
    // -1 stands for none, since 0 is a real register number (EAX).
    i.base = i.index = i.seg = -1;
    reader r{code, avail};
    uint8_t op = r.byte();
    // Prefixes: the operand size, the segments that are flat here, FS and
    // GS, whose base blocks add, and LOCK; one of each kind.
    bool seg_prefix = false;
    // Four rounds are enough: there are three kinds, so a fourth prefix repeats one and is refused
    // below.
    for (unsigned n = 0; n < 4; n++) {
        const bool seg = op == 0x26 || op == 0x36 || op == 0x3E || op == 0x64 || op == 0x65;
        if (op != 0x66 && op != 0xF0 && !seg)
            break;
        // Any two segment prefixes count as a repeat, even different ones.
        if (op == 0x66 ? i.o16 : op == 0xF0 ? i.lock : seg_prefix)
            return false;
        if (op == 0x66)
            i.o16 = true;
        else if (op == 0xF0)
            i.lock = true;
        else
            seg_prefix = true;
        // For 26, 36 and 3E seg stays -1, so they are accepted and have no effect. 2E is not in
        // the list above: it ends up in one_byte as an opcode no case takes.
        if (op == 0x64 || op == 0x65)
            i.seg = op == 0x64 ? vyr::x86_seg_fs : vyr::x86_seg_gs;
        op = r.byte();
    }
    const bool known = op == 0x0F ? two_byte(r, i) : one_byte(r, i, op);
    // word_form and lockable judge the finished record, so they have to come after the opcode's
    // decoder; prefixes alone do not tell whether they are allowed.
    if (!known || !r.ok || (i.o16 && !word_form(i)) || (i.lock && !lockable(i)))
        return false;
    const bool data_operand = i.form == t_form::reg_and_rm || i.form == t_form::rm_digit ||
                              i.form == t_form::double_shift || i.form == t_form::cmpxchg ||
                              i.form == t_form::bit_scan || i.form == t_form::push_rm ||
                              i.form == t_form::cmpxchg8b;
    // FS and GS are kept only where a plain memory operand can have the base added. LEA, indirect
    // jumps and calls, and string forms are refused with them. 64 A1 18 00 00 00 passes: a load
    // into EAX with seg FS, disp 0x18 and length 6.
    if (i.seg >= 0 && !(data_operand && i.mem))
        return false;
    // A short Jcc has one displacement byte: 75 FE gives 0xFFFFFFFE, that is -2. The two-byte form
    // already read all 32 bits.
    if (i.form == t_form::jcc && !i.twobyte)
        i.imm = sign_extend8(i.imm);
    // Counts the prefixes too, as the reader started at the first of them.
    i.length = static_cast<uint8_t>(r.at);
    *out = i;
    return true;
}

}  // namespace platform::cpu
