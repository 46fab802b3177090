// The monitor's disassembler against hand-assembled instructions of 16- and
// 32-bit code: text and length, jump targets from the instruction's offset,
// bytes that end inside an instruction, bytes that are none.
#include "dm/monitor/disassembler.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs hand-assembled bytes through disassemble() and compares the text and the returned length
// exactly. The first test walks the table, and the second passes buffers that are cut short. No
// row states a length: it follows from the number of bytes, or is 1 where the expected text begins
// with .byte.
struct insn_case {
    bool code32;
    uint32_t ip;
    std::vector<uint8_t> bytes;
    const char *text;
};

// Relative targets count from the end of the instruction: 75 FE at 0x2000 is two bytes long, so it
// jumps to 0x2002 - 2 = 0x2000. In 16-bit code the sum wraps at 64 KB: the three-byte call at
// 0xFFFE reaches 0x10001, which becomes 0x1. A byte displacement prints with its sign (FC as
// -0x4), a sign-extended immediate as its full unsigned value (F0 as 0xfffffff0).
const insn_case cases[] = {
    {true, 0, {0x55}, "push ebp"},
    {true, 0, {0x89, 0xE5}, "mov ebp, esp"},
    {true, 0, {0x8B, 0x45, 0x08}, "mov eax, dword ptr [ebp+0x8]"},
    {true, 0, {0x8B, 0x45, 0xFC}, "mov eax, dword ptr [ebp-0x4]"},
    {true, 0, {0x8D, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00}, "lea eax, [ecx*4+0x1000]"},
    {true, 0, {0x8B, 0x04, 0x24}, "mov eax, dword ptr [esp]"},
    {true, 0, {0xC7, 0x05, 0x00, 0x00, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12},
     "mov dword ptr [0x100000], 0x12345678"},
    {true, 0, {0x66, 0xB8, 0x34, 0x12}, "mov ax, 0x1234"},
    {true, 0, {0x83, 0xC4, 0xF0}, "add esp, 0xfffffff0"},
    {true, 0, {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, "mov eax, dword ptr fs:[0x0]"},
    {true, 0x1000, {0xE8, 0x00, 0x00, 0x00, 0x00}, "call 0x1005"},
    {true, 0x2000, {0x75, 0xFE}, "jne 0x2000"},
    {true, 0x2000, {0x0F, 0x84, 0x10, 0x00, 0x00, 0x00}, "je 0x2016"},
    {true, 0, {0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, "call dword ptr [0x1000]"},
    {true, 0, {0xF3, 0xA5}, "rep movsd"},
    {true, 0, {0xF6, 0xC3, 0x01}, "test bl, 0x1"},
    {true, 0, {0xC1, 0xE0, 0x04}, "shl eax, 0x4"},
    {true, 0, {0x0F, 0xB6, 0xC0}, "movzx eax, al"},
    {true, 0, {0x0F, 0x22, 0xC0}, "mov cr0, eax"},
    {true, 0, {0x0F, 0x01, 0xC2}, "vmlaunch"},
    {true, 0, {0x0F, 0x01, 0x15, 0x00, 0x20, 0x00, 0x00}, "lgdt [0x2000]"},
    {true, 0, {0x66, 0x0F, 0xC7, 0x34, 0x24}, "vmclear qword ptr [esp]"},
    {true, 0, {0xDD, 0x05, 0x00, 0x20, 0x00, 0x00}, "fld qword ptr [0x2000]"},
    {true, 0, {0xDF, 0x35, 0x00, 0x20, 0x00, 0x00}, "fbstp tbyte ptr [0x2000]"},
    {true, 0, {0xD9, 0xC9}, "fxch st(1)"},
    {true, 0, {0xDE, 0xC1}, "faddp st(1), st"},
    {true, 0, {0xF0, 0x0F, 0xB1, 0x0A}, "lock cmpxchg dword ptr [edx], ecx"},
    {false, 0, {0x8B, 0x46, 0x04}, "mov ax, word ptr [bp+0x4]"},
    {false, 0, {0x8A, 0x07}, "mov al, byte ptr [bx]"},
    {false, 0, {0xC6, 0x06, 0x00, 0x04, 0x12}, "mov byte ptr [0x400], 0x12"},
    {false, 0, {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}, "mov eax, 0x12345678"},
    {false, 0x7C00, {0xEB, 0xFE}, "jmp 0x7c00"},
    {false, 0xFFF0, {0xEA, 0x5B, 0xE0, 0x00, 0xF0}, "jmp far 0xf000:0xe05b"},
    {false, 0xFFFE, {0xE8, 0x00, 0x00}, "call 0x1"},  // within the segment
    {false, 0, {0xCD, 0x13}, "int 0x13"},
    {false, 0, {0x67, 0x8B, 0x04, 0x24}, "mov ax, word ptr [esp]"},
    {false, 0, {0x0F, 0x20, 0xC0}, "mov eax, cr0"},
    {true, 0, {0x0F, 0xFF}, ".byte 0xf"},  // none it knows: one byte
    {true, 0, {0x8D, 0xC0}, ".byte 0x8d"},  // LEA of a register
};

TEST(Disassembler, TextAndLengthOfEachInstruction)
{
    for (const insn_case &c : cases) {
        std::vector<uint8_t> code = c.bytes;
        // An x86 instruction has at most 15 bytes. A decoder that took padding for part of the
        // instruction would return too great a length.
        code.resize(15, 0x90);  // what follows never belongs to it
        std::string text;
        unsigned n = disassembler::disassemble(code.data(), 15, c.code32, c.ip, &text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text, c.text);
        // rfind from position 0 is a prefix test. The row 0F FF holds two bytes yet must give 1.
        EXPECT_EQ(n, std::string(c.text).rfind(".byte", 0) == 0 ? 1u : c.bytes.size());
    }
}

TEST(Disassembler, BytesEndingInsideAnInstructionGiveNone)
{
    const uint8_t call[] = {0xE8, 0x00, 0x00, 0x00, 0x00};
    const uint8_t prefixes[] = {0x66, 0x66};
    std::string text = "unchanged";
    EXPECT_EQ(disassembler::disassemble(call, 4, true, 0, &text), 0u);
    EXPECT_EQ(disassembler::disassemble(call, 3, false, 0, &text), 3u);  // 16-bit: whole
    // Prefixes with no opcode after them count as a cut instruction, not an unknown one, so the
    // result is 0 and not 1.
    EXPECT_EQ(disassembler::disassemble(prefixes, 2, true, 0, &text), 0u);
}

}  // namespace
