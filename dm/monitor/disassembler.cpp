// The monitor's x86 disassembler. One table of the one-byte opcodes and one
// of the two-byte opcodes name each instruction and its operands by the
// usual letter codes (E r/m, G ModRM.reg, I immediate, J relative target,
// and so on); group opcodes take their name from ModRM.reg.
#include "dm/monitor/disassembler.h"

#include <stdio.h>
#include <string.h>

namespace disassembler {
namespace {

// The processor's limit for one instruction, prefixes included. take() refuses to read past it.
constexpr unsigned kMaxLength = 15;

// An entry of the one-byte table. A name that starts with '*' stands for a group, and the
// character after it is the key for group_form(). Null names stand only at 0F and the prefix
// bytes, which disassemble() consumes itself; one_byte_insn() reads name[0] without a check, so no
// other entry may be null.
struct opcode {
    const char *name;  // "a/b": a with 16-bit operands, b with 32-bit
    const char *args;  // comma-separated operand codes
};

// Operand codes: Eb Ev Ew Ed E (r/m of the operand size), Gb Gv Gw Gd, Ib Iw
// Iz (16 or 32 bits) Is (8 bits sign-extended), Jb Jz, M (memory, no size),
// Mp (far pointer), Mq, Ob Ov (offset), Ap (far address), Sw (segment
// register), Zb Zv Zd (register in the opcode), Cd Dd (control, debug), Rd,
// Pq Qq (MMX), AL rA (accumulator), CL DX 1, and literal segment names.
const opcode one_byte[256] = {
    {"add", "Eb,Gb"}, {"add", "Ev,Gv"}, {"add", "Gb,Eb"}, {"add", "Gv,Ev"},
    {"add", "AL,Ib"}, {"add", "rA,Iz"}, {"push", "es"}, {"pop", "es"},
    {"or", "Eb,Gb"}, {"or", "Ev,Gv"}, {"or", "Gb,Eb"}, {"or", "Gv,Ev"},
    {"or", "AL,Ib"}, {"or", "rA,Iz"}, {"push", "cs"}, {nullptr, ""},
    {"adc", "Eb,Gb"}, {"adc", "Ev,Gv"}, {"adc", "Gb,Eb"}, {"adc", "Gv,Ev"},
    {"adc", "AL,Ib"}, {"adc", "rA,Iz"}, {"push", "ss"}, {"pop", "ss"},
    {"sbb", "Eb,Gb"}, {"sbb", "Ev,Gv"}, {"sbb", "Gb,Eb"}, {"sbb", "Gv,Ev"},
    {"sbb", "AL,Ib"}, {"sbb", "rA,Iz"}, {"push", "ds"}, {"pop", "ds"},
    {"and", "Eb,Gb"}, {"and", "Ev,Gv"}, {"and", "Gb,Eb"}, {"and", "Gv,Ev"},
    {"and", "AL,Ib"}, {"and", "rA,Iz"}, {nullptr, ""}, {"daa", ""},
    {"sub", "Eb,Gb"}, {"sub", "Ev,Gv"}, {"sub", "Gb,Eb"}, {"sub", "Gv,Ev"},
    {"sub", "AL,Ib"}, {"sub", "rA,Iz"}, {nullptr, ""}, {"das", ""},
    {"xor", "Eb,Gb"}, {"xor", "Ev,Gv"}, {"xor", "Gb,Eb"}, {"xor", "Gv,Ev"},
    {"xor", "AL,Ib"}, {"xor", "rA,Iz"}, {nullptr, ""}, {"aaa", ""},
    {"cmp", "Eb,Gb"}, {"cmp", "Ev,Gv"}, {"cmp", "Gb,Eb"}, {"cmp", "Gv,Ev"},
    {"cmp", "AL,Ib"}, {"cmp", "rA,Iz"}, {nullptr, ""}, {"aas", ""},
    {"inc", "Zv"}, {"inc", "Zv"}, {"inc", "Zv"}, {"inc", "Zv"},
    {"inc", "Zv"}, {"inc", "Zv"}, {"inc", "Zv"}, {"inc", "Zv"},
    {"dec", "Zv"}, {"dec", "Zv"}, {"dec", "Zv"}, {"dec", "Zv"},
    {"dec", "Zv"}, {"dec", "Zv"}, {"dec", "Zv"}, {"dec", "Zv"},
    {"push", "Zv"}, {"push", "Zv"}, {"push", "Zv"}, {"push", "Zv"},
    {"push", "Zv"}, {"push", "Zv"}, {"push", "Zv"}, {"push", "Zv"},
    {"pop", "Zv"}, {"pop", "Zv"}, {"pop", "Zv"}, {"pop", "Zv"},
    {"pop", "Zv"}, {"pop", "Zv"}, {"pop", "Zv"}, {"pop", "Zv"},
    {"pusha/pushad", ""}, {"popa/popad", ""}, {"bound", "Gv,M"}, {"arpl", "Ew,Gw"},
    {nullptr, ""}, {nullptr, ""}, {nullptr, ""}, {nullptr, ""},
    {"push", "Iz"}, {"imul", "Gv,Ev,Iz"}, {"push", "Is"}, {"imul", "Gv,Ev,Is"},
    {"insb", ""}, {"insw/insd", ""}, {"outsb", ""}, {"outsw/outsd", ""},
    {"jo", "Jb"}, {"jno", "Jb"}, {"jb", "Jb"}, {"jae", "Jb"},
    {"je", "Jb"}, {"jne", "Jb"}, {"jbe", "Jb"}, {"ja", "Jb"},
    {"js", "Jb"}, {"jns", "Jb"}, {"jp", "Jb"}, {"jnp", "Jb"},
    {"jl", "Jb"}, {"jge", "Jb"}, {"jle", "Jb"}, {"jg", "Jb"},
    {"*1", "Eb,Ib"}, {"*1", "Ev,Iz"}, {"*1", "Eb,Ib"}, {"*1", "Ev,Is"},
    {"test", "Eb,Gb"}, {"test", "Ev,Gv"}, {"xchg", "Eb,Gb"}, {"xchg", "Ev,Gv"},
    {"mov", "Eb,Gb"}, {"mov", "Ev,Gv"}, {"mov", "Gb,Eb"}, {"mov", "Gv,Ev"},
    {"mov", "Ew,Sw"}, {"lea", "Gv,M"}, {"mov", "Sw,Ew"}, {"*p", "Ev"},
    {"nop", ""}, {"xchg", "rA,Zv"}, {"xchg", "rA,Zv"}, {"xchg", "rA,Zv"},
    {"xchg", "rA,Zv"}, {"xchg", "rA,Zv"}, {"xchg", "rA,Zv"}, {"xchg", "rA,Zv"},
    {"cbw/cwde", ""}, {"cwd/cdq", ""}, {"call far", "Ap"}, {"fwait", ""},
    {"pushf/pushfd", ""}, {"popf/popfd", ""}, {"sahf", ""}, {"lahf", ""},
    {"mov", "AL,Ob"}, {"mov", "rA,Ov"}, {"mov", "Ob,AL"}, {"mov", "Ov,rA"},
    {"movsb", ""}, {"movsw/movsd", ""}, {"cmpsb", ""}, {"cmpsw/cmpsd", ""},
    {"test", "AL,Ib"}, {"test", "rA,Iz"}, {"stosb", ""}, {"stosw/stosd", ""},
    {"lodsb", ""}, {"lodsw/lodsd", ""}, {"scasb", ""}, {"scasw/scasd", ""},
    {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"},
    {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"}, {"mov", "Zb,Ib"},
    {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"},
    {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"}, {"mov", "Zv,Iz"},
    {"*2", "Eb,Ib"}, {"*2", "Ev,Ib"}, {"ret", "Iw"}, {"ret", ""},
    {"les", "Gv,Mp"}, {"lds", "Gv,Mp"}, {"*m", "Eb,Ib"}, {"*m", "Ev,Iz"},
    {"enter", "Iw,Ib"}, {"leave", ""}, {"retf", "Iw"}, {"retf", ""},
    {"int3", ""}, {"int", "Ib"}, {"into", ""}, {"iret/iretd", ""},
    {"*2", "Eb,1"}, {"*2", "Ev,1"}, {"*2", "Eb,CL"}, {"*2", "Ev,CL"},
    {"aam", "Ib"}, {"aad", "Ib"}, {"salc", ""}, {"xlat", ""},
    {"*f", ""}, {"*f", ""}, {"*f", ""}, {"*f", ""},
    {"*f", ""}, {"*f", ""}, {"*f", ""}, {"*f", ""},
    {"loopne", "Jb"}, {"loope", "Jb"}, {"loop", "Jb"}, {"jcxz/jecxz", "Jb"},
    {"in", "AL,Ib"}, {"in", "rA,Ib"}, {"out", "Ib,AL"}, {"out", "Ib,rA"},
    {"call", "Jz"}, {"jmp", "Jz"}, {"jmp far", "Ap"}, {"jmp", "Jb"},
    {"in", "AL,DX"}, {"in", "rA,DX"}, {"out", "DX,AL"}, {"out", "DX,rA"},
    {nullptr, ""}, {"int1", ""}, {nullptr, ""}, {nullptr, ""},
    {"hlt", ""}, {"cmc", ""}, {"*3", "Eb"}, {"*3", "Ev"},
    {"clc", ""}, {"stc", ""}, {"cli", ""}, {"sti", ""},
    {"cld", ""}, {"std", ""}, {"*4", "Eb"}, {"*5", "Ev"},
};

// Groups by ModRM.reg; a null name is no instruction.
struct group {
    // Compared with the character after '*' in an opcode's name. Case counts: 'F' is the group of
    // 0F AE, while the 'f' of the x87 escapes has no group.
    char key;
    const char *names[8];
    const char *args[8];  // null: the opcode's own
};
// Names not listed are null, so FE, whose group has only inc and dec, is no instruction with a reg
// field of 2 or more. In group 5 the far forms replace the opcode's Ev by Mp, since they take
// their pointer from memory.
const group groups[] = {
    {'1', {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"}, {}},
    {'2', {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"}, {}},
    {'3', {"test", "test", "not", "neg", "mul", "imul", "div", "idiv"}, {}},
    {'4', {"inc", "dec"}, {}},
    {'5', {"inc", "dec", "call", "call far", "jmp", "jmp far", "push"},
     {nullptr, nullptr, nullptr, "Mp", nullptr, "Mp"}},
    {'p', {"pop"}, {}},
    {'m', {"mov"}, {}},
    {'6', {"sldt", "str", "lldt", "ltr", "verr", "verw"}, {}},
    {'7', {"sgdt", "sidt", "lgdt", "lidt", "smsw", nullptr, "lmsw", "invlpg"},
     {"M", "M", "M", "M", "Ew", nullptr, "Ew", "M"}},
    {'8', {nullptr, nullptr, nullptr, nullptr, "bt", "bts", "btr", "btc"}, {}},
    {'9', {nullptr, "cmpxchg8b", nullptr, nullptr, nullptr, nullptr, "vmptrld", "vmptrst"}, {}},
    {'F', {"fxsave", "fxrstor", "ldmxcsr", "stmxcsr", nullptr, nullptr, nullptr, "clflush"}, {}},
};

// A sparse list, searched from the start. The conditional ranges and bswap are not in it, because
// two_byte_insn() decodes them before it searches; an opcode found in neither place is no
// instruction.
struct twobyte {
    uint8_t op;
    const char *name;
    const char *args;
};
const twobyte two_byte[] = {
    {0x00, "*6", "Ew"}, {0x01, "*7", ""}, {0x02, "lar", "Gv,Ew"}, {0x03, "lsl", "Gv,Ew"},
    {0x05, "syscall", ""}, {0x06, "clts", ""}, {0x07, "sysret", ""}, {0x08, "invd", ""},
    {0x09, "wbinvd", ""}, {0x0B, "ud2", ""}, {0x1F, "nop", "Ev"},
    {0x20, "mov", "Rd,Cd"}, {0x21, "mov", "Rd,Dd"}, {0x22, "mov", "Cd,Rd"}, {0x23, "mov", "Dd,Rd"},
    {0x30, "wrmsr", ""}, {0x31, "rdtsc", ""}, {0x32, "rdmsr", ""}, {0x33, "rdpmc", ""},
    {0x34, "sysenter", ""}, {0x35, "sysexit", ""},
    {0x6E, "movd", "Pq,Ed"}, {0x6F, "movq", "Pq,Qq"}, {0x77, "emms", ""},
    {0x78, "vmread", "Ed,Gd"}, {0x79, "vmwrite", "Gd,Ed"},
    {0x7E, "movd", "Ed,Pq"}, {0x7F, "movq", "Qq,Pq"},
    {0xA0, "push", "fs"}, {0xA1, "pop", "fs"}, {0xA2, "cpuid", ""}, {0xA3, "bt", "Ev,Gv"},
    {0xA4, "shld", "Ev,Gv,Ib"}, {0xA5, "shld", "Ev,Gv,CL"}, {0xA8, "push", "gs"},
    {0xA9, "pop", "gs"}, {0xAA, "rsm", ""}, {0xAB, "bts", "Ev,Gv"}, {0xAC, "shrd", "Ev,Gv,Ib"},
    {0xAD, "shrd", "Ev,Gv,CL"}, {0xAE, "*F", "M"}, {0xAF, "imul", "Gv,Ev"},
    {0xB0, "cmpxchg", "Eb,Gb"}, {0xB1, "cmpxchg", "Ev,Gv"}, {0xB2, "lss", "Gv,Mp"},
    {0xB3, "btr", "Ev,Gv"}, {0xB4, "lfs", "Gv,Mp"}, {0xB5, "lgs", "Gv,Mp"},
    {0xB6, "movzx", "Gv,Eb"}, {0xB7, "movzx", "Gv,Ew"}, {0xBA, "*8", "Ev,Ib"},
    {0xBB, "btc", "Ev,Gv"}, {0xBC, "bsf", "Gv,Ev"}, {0xBD, "bsr", "Gv,Ev"},
    {0xBE, "movsx", "Gv,Eb"}, {0xBF, "movsx", "Gv,Ew"}, {0xC0, "xadd", "Eb,Gb"},
    {0xC1, "xadd", "Ev,Gv"}, {0xC7, "*9", "Mq"},
};

// Indexed by the low four bits of the opcode, which mean the same in the cmov, jump and set
// ranges: 0F 44, 0F 84 and 0F 94 all take "e".
const char *const conditions[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                    "s", "ns", "p", "np", "l", "ge", "le", "g"};

// The 0F 01 forms without memory.
struct fixed_form {
    // The whole byte is compared, as rm is part of the opcode here: C1 and C2 both have a reg
    // field of 0 and differ only in rm.
    uint8_t modrm;
    const char *name;
};
const fixed_form group7_registers[] = {
    {0xC1, "vmcall"}, {0xC2, "vmlaunch"}, {0xC3, "vmresume"}, {0xC4, "vmxoff"},
    {0xC8, "monitor"}, {0xC9, "mwait"}, {0xD0, "xgetbv"}, {0xF8, "swapgs"}, {0xF9, "rdtscp"},
};

// x87 memory forms by escape and ModRM.reg, with their operand size.
struct x87_form {
    // Null where the escape and reg field make no instruction.
    const char *name;
    // Empty where no operand size is printed; memory_operand() then leaves out the "ptr" text.
    const char *size;
};
const x87_form x87_memory[8][8] = {
    {{"fadd", "dword"}, {"fmul", "dword"}, {"fcom", "dword"}, {"fcomp", "dword"},
     {"fsub", "dword"}, {"fsubr", "dword"}, {"fdiv", "dword"}, {"fdivr", "dword"}},
    {{"fld", "dword"}, {}, {"fst", "dword"}, {"fstp", "dword"},
     {"fldenv", ""}, {"fldcw", "word"}, {"fnstenv", ""}, {"fnstcw", "word"}},
    {{"fiadd", "dword"}, {"fimul", "dword"}, {"ficom", "dword"}, {"ficomp", "dword"},
     {"fisub", "dword"}, {"fisubr", "dword"}, {"fidiv", "dword"}, {"fidivr", "dword"}},
    {{"fild", "dword"}, {"fisttp", "dword"}, {"fist", "dword"}, {"fistp", "dword"},
     {}, {"fld", "tbyte"}, {}, {"fstp", "tbyte"}},
    {{"fadd", "qword"}, {"fmul", "qword"}, {"fcom", "qword"}, {"fcomp", "qword"},
     {"fsub", "qword"}, {"fsubr", "qword"}, {"fdiv", "qword"}, {"fdivr", "qword"}},
    {{"fld", "qword"}, {"fisttp", "qword"}, {"fst", "qword"}, {"fstp", "qword"},
     {"frstor", ""}, {}, {"fnsave", ""}, {"fnstsw", "word"}},
    {{"fiadd", "word"}, {"fimul", "word"}, {"ficom", "word"}, {"ficomp", "word"},
     {"fisub", "word"}, {"fisubr", "word"}, {"fidiv", "word"}, {"fidivr", "word"}},
    {{"fild", "word"}, {"fisttp", "word"}, {"fist", "word"}, {"fistp", "word"},
     {"fbld", "tbyte"}, {"fild", "qword"}, {"fbstp", "tbyte"}, {"fistp", "qword"}},
};

// x87 register forms: a row of eight ModRM values from `first` with one
// name and operand form ("i" st(i), "0i" st, st(i), "i0" st(i), st), or one
// value with no operand.
struct x87_register_form {
    // With `row` set, `first` stands for itself and the next seven values, and the low three bits
    // pick the stack register.
    uint8_t esc, first;
    bool row;
    const char *name, *operands;
};
const x87_register_form x87_registers[] = {
    {0xD8, 0xC0, true, "fadd", "0i"}, {0xD8, 0xC8, true, "fmul", "0i"},
    {0xD8, 0xD0, true, "fcom", "i"}, {0xD8, 0xD8, true, "fcomp", "i"},
    {0xD8, 0xE0, true, "fsub", "0i"}, {0xD8, 0xE8, true, "fsubr", "0i"},
    {0xD8, 0xF0, true, "fdiv", "0i"}, {0xD8, 0xF8, true, "fdivr", "0i"},
    {0xD9, 0xC0, true, "fld", "i"}, {0xD9, 0xC8, true, "fxch", "i"},
    {0xD9, 0xD0, false, "fnop", ""}, {0xD9, 0xE0, false, "fchs", ""},
    {0xD9, 0xE1, false, "fabs", ""}, {0xD9, 0xE4, false, "ftst", ""},
    {0xD9, 0xE5, false, "fxam", ""}, {0xD9, 0xE8, false, "fld1", ""},
    {0xD9, 0xE9, false, "fldl2t", ""}, {0xD9, 0xEA, false, "fldl2e", ""},
    {0xD9, 0xEB, false, "fldpi", ""}, {0xD9, 0xEC, false, "fldlg2", ""},
    {0xD9, 0xED, false, "fldln2", ""}, {0xD9, 0xEE, false, "fldz", ""},
    {0xD9, 0xF0, false, "f2xm1", ""}, {0xD9, 0xF1, false, "fyl2x", ""},
    {0xD9, 0xF2, false, "fptan", ""}, {0xD9, 0xF3, false, "fpatan", ""},
    {0xD9, 0xF4, false, "fxtract", ""}, {0xD9, 0xF5, false, "fprem1", ""},
    {0xD9, 0xF6, false, "fdecstp", ""}, {0xD9, 0xF7, false, "fincstp", ""},
    {0xD9, 0xF8, false, "fprem", ""}, {0xD9, 0xF9, false, "fyl2xp1", ""},
    {0xD9, 0xFA, false, "fsqrt", ""}, {0xD9, 0xFB, false, "fsincos", ""},
    {0xD9, 0xFC, false, "frndint", ""}, {0xD9, 0xFD, false, "fscale", ""},
    {0xD9, 0xFE, false, "fsin", ""}, {0xD9, 0xFF, false, "fcos", ""},
    {0xDA, 0xC0, true, "fcmovb", "0i"}, {0xDA, 0xC8, true, "fcmove", "0i"},
    {0xDA, 0xD0, true, "fcmovbe", "0i"}, {0xDA, 0xD8, true, "fcmovu", "0i"},
    {0xDA, 0xE9, false, "fucompp", ""},
    {0xDB, 0xC0, true, "fcmovnb", "0i"}, {0xDB, 0xC8, true, "fcmovne", "0i"},
    {0xDB, 0xD0, true, "fcmovnbe", "0i"}, {0xDB, 0xD8, true, "fcmovnu", "0i"},
    {0xDB, 0xE2, false, "fnclex", ""}, {0xDB, 0xE3, false, "fninit", ""},
    {0xDB, 0xE4, false, "fnsetpm", ""},
    {0xDB, 0xE8, true, "fucomi", "0i"}, {0xDB, 0xF0, true, "fcomi", "0i"},
    {0xDC, 0xC0, true, "fadd", "i0"}, {0xDC, 0xC8, true, "fmul", "i0"},
    {0xDC, 0xE0, true, "fsubr", "i0"}, {0xDC, 0xE8, true, "fsub", "i0"},
    {0xDC, 0xF0, true, "fdivr", "i0"}, {0xDC, 0xF8, true, "fdiv", "i0"},
    {0xDD, 0xC0, true, "ffree", "i"}, {0xDD, 0xD0, true, "fst", "i"},
    {0xDD, 0xD8, true, "fstp", "i"}, {0xDD, 0xE0, true, "fucom", "i"},
    {0xDD, 0xE8, true, "fucomp", "i"},
    {0xDE, 0xC0, true, "faddp", "i0"}, {0xDE, 0xC8, true, "fmulp", "i0"},
    {0xDE, 0xD9, false, "fcompp", ""}, {0xDE, 0xE0, true, "fsubrp", "i0"},
    {0xDE, 0xE8, true, "fsubp", "i0"}, {0xDE, 0xF0, true, "fdivrp", "i0"},
    {0xDE, 0xF8, true, "fdivp", "i0"},
    {0xDF, 0xE0, false, "fnstsw", "ax"}, {0xDF, 0xE8, true, "fucomip", "0i"},
    {0xDF, 0xF0, true, "fcomip", "0i"},
};

// The order is that of the three-bit register fields, so they index these tables directly. In the
// byte table 4 to 7 are the high halves, not sp to di.
const char *const regs8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char *const regs16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char *const regs32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// The reg field can hold 6 and 7 but there are only six segment registers; those two print as "?".
// Override prefixes use 0 to 5 only.
const char *const segments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
// Indexed by rm for 16-bit addressing. Plain "bp" is used only with a displacement, because mod 0
// with rm 6 means a bare address.
const char *const memory16[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

// The state of one instruction while it is decoded. disassemble() sets `code` and `avail` by
// position, so they have to stay the first two members. Failure is sticky: after a failed read the
// helpers go on with zeros, and disassemble() looks at the flags at the end and drops the text
// they built.
struct decoder {
    const uint8_t *code;
    // `n` counts the bytes consumed, prefixes included. It becomes the returned length and the
    // base of relative targets.
    unsigned avail, n = 0;
    bool code32, op32, addr32;
    bool ok = true;          // false: no instruction this decoder knows
    bool truncated = false;  // the bytes ended inside the instruction
    // Index into `segments`, or -1 without an override prefix.
    int seg = -1;
    const char *rep = nullptr;
    uint32_t ip;
    bool have_modrm = false;
    uint8_t modrm = 0;

    // Reads a little-endian value, lowest byte first: 34 12 gives 0x1234. At the end of the buffer
    // or after 15 bytes it clears `ok` and returns 0.
    uint32_t take(unsigned bytes)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; i++) {
            if (n >= avail || n >= kMaxLength) {
                ok = false;
                // Set only if more bytes could help. With 3 bytes given of a 5-byte instruction it
                // is true; with 15 or more given, the length limit was reached and the bytes are
                // simply no instruction.
                truncated = n >= avail && avail < kMaxLength;
                return 0;
            }
            v |= uint32_t(code[n++]) << (8 * i);
        }
        return v;
    }
    // Reads the byte on first use and keeps it, as two operands often share it. The first use has
    // to come before any displacement or immediate is read, for the byte is taken from the current
    // position.
    uint8_t get_modrm()
    {
        if (!have_modrm) {
            modrm = uint8_t(take(1));
            have_modrm = true;
        }
        return modrm;
    }
    unsigned reg() { return (get_modrm() >> 3) & 7; }
    // mod 3 names a register; the other three values are memory forms.
    bool rm_is_register() { return get_modrm() >> 6 == 3; }
};

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Formats a displacement for use after a register: 8 gives "+0x8" and -8 gives "-0x8". Negating in
// 64 bits also covers the lowest value, which gives "-0x80000000".
std::string signed_hex(int32_t v)
{
    return v < 0 ? "-" + hex(uint32_t(-int64_t(v))) : "+" + hex(uint32_t(v));
}

// Builds the text and at the same time consumes the SIB byte and displacement that follow ModRM,
// so it must run exactly once per operand. In 32-bit code 8B 44 88 10 gives "dword ptr
// [eax+ecx*4+0x10]": mod 1, rm 4, then SIB 88 with scale 2, index 1 and base 0.
std::string memory_operand(decoder &d, const char *size)
{
    uint8_t m = d.get_modrm();
    unsigned mod = m >> 6, rm = m & 7;
    std::string inside;
    int32_t disp = 0;
    bool absolute = false;
    if (!d.addr32) {
        // The slot that would be [bp] holds a bare 16-bit address instead; [bp] itself is encoded
        // with a displacement of 0.
        absolute = mod == 0 && rm == 6;
        if (!absolute)
            inside = memory16[rm];
        if (absolute || mod == 2)
            disp = int16_t(d.take(2));
        else if (mod == 1)
            disp = int8_t(d.take(1));
    } else {
        if (rm == 4) {
            uint8_t sib = uint8_t(d.take(1));
            unsigned scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
            // Base 5 with mod 0 means no base register and a 32-bit displacement. If there is no
            // index either, the displacement is the whole address.
            if (base == 5 && mod == 0)
                absolute = index == 4;
            else
                inside = regs32[base];
            // Index 4, where esp would be, means no index.
            if (index != 4) {
                if (!inside.empty())
                    inside += "+";
                // The scale field 0 to 3 gives a factor of 1, 2, 4 or 8, so one digit is enough.
                inside += std::string(regs32[index]) + "*" + char('0' + (1 << scale));
            }
            // The displacement follows the SIB byte, so it is read only now. As mod is 0, the
            // tests below do not read a second one.
            if (base == 5 && mod == 0)
                disp = int32_t(d.take(4));
        } else if (rm == 5 && mod == 0) {
            absolute = true;
            disp = int32_t(d.take(4));
        } else {
            inside = regs32[rm];
        }
        if (mod == 1)
            disp = int8_t(d.take(1));
        else if (mod == 2)
            disp = int32_t(d.take(4));
    }
    // A bare address is printed unsigned and cut to the address size: the 16-bit bytes F0 FF were
    // read as -16 and come out as 0xfff0. Beside a register the same value prints as "-0x10".
    if (absolute || inside.empty())
        inside = hex(d.addr32 ? uint32_t(disp) : uint16_t(disp));
    else if (disp != 0)
        inside += signed_hex(disp);
    std::string text = *size ? std::string(size) + " ptr " : "";
    if (d.seg >= 0)
        text += std::string(segments[d.seg]) + ":";
    return text + "[" + inside + "]";
}

const char *size_name(char size, bool op32)
{
    switch (size) {
    case 'b': return "byte";
    case 'w': return "word";
    case 'd': return "dword";
    case 'q': return "qword";
    case 'v': return op32 ? "dword" : "word";
    default: return "";
    }
}

// Codes other than b, w and d follow the operand size, which a 66 prefix may have switched.
const char *const *registers_of(char size, bool op32)
{
    if (size == 'b')
        return regs8;
    if (size == 'w')
        return regs16;
    if (size == 'd')
        return regs32;
    return op32 ? regs32 : regs16;
}

// Register or memory form by mod. Size q means an MMX register here, since this decoder has no
// 64-bit general registers.
std::string rm_operand(decoder &d, char size)
{
    if (d.rm_is_register()) {
        unsigned rm = d.get_modrm() & 7;
        if (size == 'q')
            return "mm" + std::to_string(rm);
        return registers_of(size, d.op32)[rm];
    }
    return memory_operand(d, size_name(size, d.op32));
}

// The width read and the width printed can differ. For 's' one byte is sign-extended to the
// operand size: 83 C0 FF is "add eax, 0xffffffff" with 32-bit operands and "add ax, 0xffff" with
// 16-bit ones.
std::string immediate(decoder &d, char size)
{
    switch (size) {
    case 'b': return hex(d.take(1));
    case 'w': return hex(d.take(2));
    case 's': {
        int32_t v = int8_t(d.take(1));
        return hex(d.op32 ? uint32_t(v) : uint16_t(v));
    }
    default: return hex(d.take(d.op32 ? 4 : 2));
    }
}

// The offset counts from the end of the instruction. It is read first, and no byte follows it in a
// jump, so ip + n is already the next instruction: EB FE at 0x1000 gives 0x1000 + 2 - 2 = 0x1000.
// With 16-bit operands the target wraps at 64 KB: EB 02 at 0xFFFE gives 0x2.
std::string target(decoder &d, char size)
{
    int32_t rel = size == 'b' ? int8_t(d.take(1)) : d.op32 ? int32_t(d.take(4))
                                                             : int16_t(d.take(2));
    uint32_t next = d.ip + d.n + rel;
    return hex(d.op32 ? next : uint16_t(next));
}

// The bytes hold the offset first and the selector last, the reverse of the printed order: in
// 32-bit code 9A 78 56 34 12 08 00 is "call far 0x8:0x12345678".
std::string far_address(decoder &d)
{
    uint32_t offset = d.take(d.op32 ? 4 : 2);
    uint32_t selector = d.take(2);
    return hex(selector) + ":" + hex(offset);
}

// Turns one operand code into text and consumes its bytes. The literal codes are tested before the
// switch because AL, CL and DX would otherwise be taken for a far address, a control register and
// a debug register. Segment names are lower case and so never clash with the upper-case kinds.
std::string operand(decoder &d, const std::string &code, uint8_t op)
{
    char kind = code[0], size = code.size() > 1 ? code[1] : 0;
    if (code == "AL")
        return "al";
    if (code == "rA")
        return d.op32 ? "eax" : "ax";
    if (code == "CL")
        return "cl";
    if (code == "DX")
        return "dx";
    if (code == "1")
        return "1";
    if (code.size() == 2 && (kind == 'e' || kind == 'c' || kind == 's' || kind == 'd' ||
                             kind == 'f' || kind == 'g'))
        return code;  // a segment register named in the table
    switch (kind) {
    case 'E': return rm_operand(d, size ? size : 'v');
    case 'G': return registers_of(size, d.op32)[d.reg()];
    case 'I': return immediate(d, size);
    case 'J': return target(d, size);
    // A register form is refused here, and the text still built is dropped later. A far pointer is
    // 6 bytes ("fword") with a 32-bit offset and 4 bytes ("dword") with a 16-bit one.
    case 'M':
        if (d.rm_is_register())
            d.ok = false;
        return memory_operand(d, size == 'q' ? "qword" : size == 'p' ? (d.op32 ? "fword" : "dword") : "");
    // The address size sets how many offset bytes follow, while the operand size sets the name: 67
    // A1 34 12 in 32-bit code is "mov eax, dword ptr [0x1234]".
    case 'O': {
        std::string text = std::string(size_name(size, d.op32)) + " ptr ";
        if (d.seg >= 0)
            text += std::string(segments[d.seg]) + ":";
        return text + "[" + hex(d.take(d.addr32 ? 4 : 2)) + "]";
    }
    case 'A': return far_address(d);
    case 'S': return segments[d.reg()];
    // The register is in the low three bits of the opcode itself: B9 with 32-bit operands is ecx.
    case 'Z': return registers_of(size, d.op32)[op & 7];
    case 'C': return "cr" + std::to_string(d.reg());
    case 'D': return "dr" + std::to_string(d.reg());
    case 'R': return regs32[d.get_modrm() & 7];
    case 'P': return "mm" + std::to_string(d.reg());
    case 'Q': return rm_operand(d, 'q');
    default: d.ok = false; return "";
    }
}

// Decodes from left to right, and each operand takes its bytes as it goes. The tables therefore
// have to list operands in the order of their bytes: in "Ev,Iz" the displacement of the first
// comes before the immediate.
std::string operands(decoder &d, const char *args, uint8_t op)
{
    std::string out, list = args;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        if (!out.empty())
            out += ", ";
        out += operand(d, list.substr(at, comma - at), op);
        at = comma + 1;
    }
    return out;
}

// "a/b" picks by operand size; jcxz picks by address size.
std::string name_of(const decoder &d, const char *name)
{
    const char *slash = strchr(name, '/');
    if (!slash)
        return name;
    // In 32-bit code 66 99 is "cwd" and plain 99 is "cdq", but E3 turns from "jecxz" into "jcxz"
    // with a 67 prefix.
    bool second = strncmp(name, "jcxz", 4) == 0 ? d.addr32 : d.op32;
    return second ? std::string(slash + 1) : std::string(name, size_t(slash - name));
}

const group *find_group(char key)
{
    for (const group &g : groups)
        if (g.key == key)
            return &g;
    return nullptr;
}

// A group opcode: the name from ModRM.reg, 0F 01's register forms, F6/F7's
// TEST immediate, the fences of 0F AE, the VMX forms of 0F C7 by prefix.
bool group_form(decoder &d, char key, const char **name, const char **args, bool opsize_prefix,
                bool rep_prefix)
{
    // Reading the reg field first consumes ModRM for every group, so forms that print no operand
    // still count the byte in their length.
    unsigned reg = d.reg();
    if (key == '7' && d.rm_is_register()) {
        for (const fixed_form &f : group7_registers)
            if (f.modrm == d.modrm) {
                *name = f.name;
                *args = "";
                return true;
            }
        // Of the remaining forms only smsw and lmsw accept a register; the others need memory.
        if (reg != 4 && reg != 6)
            return false;
    }
    // Register forms of 0F AE never reach the group table: a reg field of 5, 6 or 7 is a fence,
    // and 0 to 4 are refused by the null name.
    if (key == 'F' && d.rm_is_register()) {
        static const char *const fences[8] = {nullptr, nullptr, nullptr, nullptr,
                                              nullptr, "lfence", "mfence", "sfence"};
        *name = fences[reg];
        *args = "";
        return *name != nullptr;
    }
    // The prefix changes only the name; the opcode's Mq stays, so a register form still fails
    // later. 66 wins if both prefixes are present, and with neither the table gives vmptrld.
    if (key == '9' && reg == 6 && (opsize_prefix || rep_prefix)) {
        *name = opsize_prefix ? "vmclear" : "vmxon";
        return true;
    }
    const group *g = find_group(key);
    if (!g || !g->names[reg])
        return false;
    *name = g->names[reg];
    // Only test carries an immediate in this group, so the opcode's own operands lack it. F6 C1 05
    // becomes "test cl, 0x5"; without the change the 05 would be decoded as the next instruction.
    if (key == '3' && reg <= 1)
        *args = strcmp(*args, "Eb") == 0 ? "Eb,Ib" : "Ev,Iz";
    else if (g->args[reg])
        *args = g->args[reg];
    return true;
}

// Needs an escape byte from D8 to DF, which indexes the memory table. Memory forms are found by
// escape and reg field, register forms by a search on the whole ModRM byte.
std::string x87(decoder &d, uint8_t esc)
{
    uint8_t m = d.get_modrm();
    if (!d.rm_is_register()) {
        const x87_form &f = x87_memory[esc - 0xD8][(m >> 3) & 7];
        if (!f.name) {
            d.ok = false;
            return "";
        }
        return std::string(f.name) + " " + memory_operand(d, f.size);
    }
    for (const x87_register_form &f : x87_registers) {
        // A row covers eight ModRM values and a single form just one. D8 C1 falls in the row from
        // C0 and gives "fadd st, st(1)"; DC C1 gives "fadd st(1), st".
        if (f.esc != esc || m < f.first || m >= f.first + (f.row ? 8 : 1))
            continue;
        std::string i = "st(" + std::to_string(m & 7) + ")";
        // Text other than the three operand forms passes unchanged, such as the "ax" of fnstsw.
        std::string ops = f.operands;
        if (ops == "i")
            ops = i;
        else if (ops == "0i")
            ops = "st, " + i;
        else if (ops == "i0")
            ops = i + ", st";
        return ops.empty() ? f.name : std::string(f.name) + " " + ops;
    }
    d.ok = false;
    return "";
}

// Decodes what follows 0F. The regular ranges come first, then the table; an unknown opcode clears
// `ok`.
std::string two_byte_insn(decoder &d, bool opsize_prefix, bool rep_prefix)
{
    uint8_t op = uint8_t(d.take(1));
    if (!d.ok)
        return "";
    std::string cond = conditions[op & 15];
    if (op >= 0x40 && op <= 0x4F)
        return "cmov" + cond + " " + operands(d, "Gv,Ev", op);
    if (op >= 0x80 && op <= 0x8F)
        return "j" + cond + " " + operands(d, "Jz", op);
    if (op >= 0x90 && op <= 0x9F)
        return "set" + cond + " " + operands(d, "Eb", op);
    if (op >= 0xC8 && op <= 0xCF)
        return "bswap " + std::string(regs32[op & 7]);
    for (const twobyte &t : two_byte) {
        if (t.op != op)
            continue;
        const char *name = t.name, *args = t.args;
        // A refused group form leaves the loop and ends like an opcode that is not listed.
        if (name[0] == '*' && !group_form(d, name[1], &name, &args, opsize_prefix, rep_prefix))
            break;
        if (op == 0x78 || op == 0x79 || (op >= 0x20 && op <= 0x23))
            d.op32 = true;  // always 32-bit operands outside 64-bit mode
        std::string ops = operands(d, args, op);
        return ops.empty() ? name : std::string(name) + " " + ops;
    }
    d.ok = false;
    return "";
}

std::string one_byte_insn(decoder &d, uint8_t op, bool opsize_prefix, bool rep_prefix)
{
    const opcode &o = one_byte[op];
    // Has to come before the group test: the table marks these bytes "*f", for which there is no
    // group, so they would all be refused.
    if (op >= 0xD8 && op <= 0xDF)
        return x87(d, op);
    // F3 90 has a name of its own; 90 without the prefix comes from the table as nop.
    if (op == 0x90 && rep_prefix)
        return "pause";
    const char *name = o.name, *args = o.args;
    if (name[0] == '*' && !group_form(d, name[1], &name, &args, opsize_prefix, rep_prefix)) {
        d.ok = false;
        return "";
    }
    std::string ops = operands(d, args, op);
    std::string text = name_of(d, name);
    return ops.empty() ? text : text + " " + ops;
}

// The instructions before which a rep prefix is printed: ins and outs, movs and cmps, then stos,
// lods and scas. A8 and A9 lie between them but are test.
bool string_insn(uint8_t op)
{
    return (op >= 0x6C && op <= 0x6F) || (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF);
}

}  // namespace

// Decodes the instruction at code[0], whose address is `ip`, and returns its length. Returns 0 and
// leaves *text alone if the bytes end inside the instruction, also when `avail` is 0. Bytes that
// are no known instruction give ".byte" with the first one and a length of 1, so a caller can go
// on at the next byte.
unsigned disassemble(const uint8_t *code, unsigned avail, bool code32, uint32_t ip,
                     std::string *text)
{
    decoder d{code, avail};
    d.code32 = d.op32 = d.addr32 = code32;
    d.ip = ip;
    bool opsize_prefix = false, rep_prefix = false, lock = false;
    uint8_t op = 0;
    // Takes prefixes in any order until another byte ends the loop. Sizes are set from code32 and
    // not toggled, so a repeated 66 or 67 changes nothing more; of several segment or rep prefixes
    // the last one counts.
    for (;;) {
        op = uint8_t(d.take(1));
        if (d.truncated)
            return 0;
        // Reached by a run of prefixes: after fifteen 66 bytes, with more available, the length
        // limit stops the read.
        if (!d.ok) {
            *text = ".byte " + hex(code[0]);
            return 1;
        }
        switch (op) {
        case 0x66: d.op32 = !code32; opsize_prefix = true; continue;
        case 0x67: d.addr32 = !code32; continue;
        case 0xF0: lock = true; continue;
        case 0xF2: d.rep = "repne "; continue;
        case 0xF3: d.rep = "rep "; rep_prefix = true; continue;
        case 0x26: d.seg = 0; continue;
        case 0x2E: d.seg = 1; continue;
        case 0x36: d.seg = 2; continue;
        case 0x3E: d.seg = 3; continue;
        case 0x64: d.seg = 4; continue;
        case 0x65: d.seg = 5; continue;
        default: break;
        }
        break;
    }
    std::string body = op == 0x0F ? two_byte_insn(d, opsize_prefix, rep_prefix)
                                  : one_byte_insn(d, op, opsize_prefix, rep_prefix);
    // Tested before `ok`, since take() clears `ok` in both cases and only this flag tells missing
    // bytes from bad ones.
    if (d.truncated)
        return 0;
    if (!d.ok) {
        *text = ".byte " + hex(code[0]);
        return 1;
    }
    std::string prefix = lock ? "lock " : "";
    // Elsewhere F2 and F3 are either already part of the name, as in pause and vmxon, or left out
    // of the text. Their bytes still count in the length.
    if (d.rep && op != 0x0F && string_insn(op))
        prefix += d.rep;
    *text = prefix + body;
    return d.n;
}

}  // namespace disassembler
