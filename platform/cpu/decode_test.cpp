// The decoder: lengths and operands of the trapped forms, and the encodings
// next to them that are other instructions and must not be taken for them.
#include "platform/cpu/decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace pc = platform::cpu;

namespace {

pc::insn_context context()
{
    pc::insn_context c{};
    for (unsigned r = 0; r < 8; r++)
        c.gpr[r] = 0x1000 * (r + 1);  // EAX 0x1000, ECX 0x2000, ... EDI 0x8000
    c.seg_base[pc::SEG_FS] = 0x00F00000;
    return c;
}

struct decode_case {
    std::vector<uint8_t> bytes;
    pc::insn kind;
    unsigned length;
    bool rm_is_reg;
    uint32_t rm;  // register number or address
};

TEST(Decode, TrappedFormsAndTheirOperands)
{
    const decode_case cases[] = {
        {{0xFA}, pc::insn::cli, 1, false, 0},
        {{0x0F, 0x20, 0xE0}, pc::insn::mov_from_cr, 3, true, pc::EAX},
        {{0x0F, 0x22, 0x1F}, pc::insn::mov_to_cr, 3, true, pc::EDI},  // mod ignored
        {{0x0F, 0x01, 0x38}, pc::insn::invlpg, 3, false, 0x1000},
        {{0x0F, 0x01, 0x7D, 0x10}, pc::insn::invlpg, 4, false, 0x6010},  // [ebp+0x10]
        {{0xF3, 0x0F, 0xC7, 0x34, 0x24}, pc::insn::vmxon, 5, false, 0x5000},  // [esp]
        {{0x66, 0x0F, 0xC7, 0x74, 0x24, 0xFC}, pc::insn::vmclear, 6, false, 0x4FFC},
        {{0x0F, 0xC7, 0x35, 0x44, 0x33, 0x22, 0x11}, pc::insn::vmptrld, 7, false, 0x11223344},
        {{0x0F, 0xC7, 0x3C, 0x8D, 0x00, 0x01, 0x00, 0x00}, pc::insn::vmptrst, 8, false,
         0x2000 * 4 + 0x100},  // [ecx*4+0x100]
        {{0x64, 0x0F, 0x78, 0x0D, 0x00, 0x01, 0x00, 0x00}, pc::insn::vmread, 8, false,
         0x00F00100},
        {{0x0F, 0x79, 0x84, 0x9E, 0x00, 0x00, 0x01, 0x00}, pc::insn::vmwrite, 8, false,
         0x7000 + 0x4000 * 4 + 0x10000},  // [esi+ebx*4+0x10000]
        {{0x66, 0x0F, 0x38, 0x81, 0x03}, pc::insn::invvpid, 5, false, 0x4000},
        {{0x0F, 0x01, 0xC2}, pc::insn::vmlaunch, 3, false, 0},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        pc::decoded_insn d;
        ASSERT_TRUE(pc::decode_insn(c.bytes.data(), context(), &d));
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.length, c.length);
        if (c.kind == pc::insn::cli || c.kind == pc::insn::vmlaunch)
            continue;
        EXPECT_EQ(d.rm_is_reg, c.rm_is_reg);
        EXPECT_EQ(c.rm_is_reg ? uint32_t(d.rm_reg) : d.rm_addr, c.rm);
    }
}

TEST(Decode, NeighbouringEncodingsAreNotTaken)
{
    const std::vector<uint8_t> others[] = {
        {0x0F, 0x0B},                    // UD2: a stop, not an instruction to emulate
        {0x0F, 0xC7, 0xF0},              // RDRAND EAX (group 9 /6 with a register)
        {0xF2, 0x0F, 0xC7, 0x30},        // group 9 /6 with F2
        {0x66, 0x0F, 0x78, 0xC8},        // EXTRQ, not VMREAD
        {0xF0, 0x0F, 0x32},              // LOCK RDMSR
        {0x67, 0x0F, 0x01, 0x38},        // 16-bit addressing
        {0x0F, 0x01, 0xF8},              // group 7 with a register, not INVLPG
        {0x0F, 0x38, 0x81, 0x03},        // INVVPID needs 66
        {0x0F, 0xC7, 0x08},              // CMPXCHG8B
        {0x90},
    };
    for (const auto &bytes : others) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        pc::decoded_insn d;
        EXPECT_FALSE(pc::decode_insn(bytes.data(), context(), &d));
        EXPECT_EQ(d.kind, pc::insn::none);
    }
}

}  // namespace
