// Execution cases the host comparison cannot reach: exceptions, the
// flags this emulator defines where the processor leaves them open,
// 16-bit stacks and the privilege rules of POPF.
#include <gtest/gtest.h>

#include "core/emulate/emulate_priv.h"
#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

// One register-only instruction with its inputs and outcome. The want_ fields are read only when
// rc is OK, so faulting cases leave them out. want_eflags must lie within want_eflags_mask,
// because the masked flags are compared with it whole.
struct reg_case {
    const char *what;
    std::vector<u8> insn;
    u32 eax, ecx, edx, eflags;
    int rc;          // result; FAULT cases name the vector
    int vector;
    u32 want_eax = 0, want_edx = 0, want_eflags_mask = 0, want_eflags = 0;
};

// Returns void because the ASSERT_ macros leave the function they stand in; a failed one therefore
// drops the remaining cases of the table.
void run_reg_cases(const reg_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const reg_case &c = cases[i];
        env e;
        e.regs.eax = c.eax;
        e.regs.ecx = c.ecx;
        e.regs.edx = c.edx;
        e.regs.eflags = c.eflags | 0x2;
        e.code(c.insn);
        ASSERT_EQ(e.run(), c.rc) << c.what;
        if (c.rc == X86EMUL_RC_FAULT) {
            // A fault must leave the inputs in place so that the instruction can be restarted,
            // hence the checks of EAX, EDX and EIP against their values before the run. -1 stands
            // for an exception without an error code.
            ASSERT_EQ(e.exceptions.size(), 1u) << c.what;
            EXPECT_EQ(e.exceptions[0].first, c.vector) << c.what;
            EXPECT_EQ(e.exceptions[0].second, -1) << c.what;
            EXPECT_EQ(e.regs.eax, c.eax) << c.what << ": nothing committed";
            EXPECT_EQ(e.regs.edx, c.edx) << c.what;
            EXPECT_EQ(e.regs.eip, 0x1000u) << c.what;
            continue;
        }
        EXPECT_EQ(e.regs.eax, c.want_eax) << c.what;
        EXPECT_EQ(e.regs.edx, c.want_edx) << c.what;
        EXPECT_EQ(e.regs.eflags & c.want_eflags_mask, c.want_eflags) << c.what;
    }
}

constexpr int OK = X86EMUL_RC_OK, FAULT = X86EMUL_RC_FAULT;
constexpr u32 OFCF = EF_OF | EF_CF;

// A quotient that does not fit its register raises #DE, vector 0, just as a zero divisor does.
// Flags that a multiplication leaves undefined on the processor are kept here, which is why ZF and
// SF appear in the inputs.
TEST(EmulateExec, MultiplyDivideAndAdjust)
{
    // Some traces. 0x100 / 1 is 256, too big for AL. The 16-bit zero case has 0x10000 in ECX, so
    // CX is 0 although ECX is not. 0xff80 / 1 is -128, leaving 0x80 in AL and remainder 0 in AH.
    // AAM splits 0x3b, which is 59, into 5 and 9; AAD returns 5 * 10 + 9. AAS takes 0x0200 - 6 -
    // 0x100 = 0xfa and keeps the low digit, 0x0a. DAA adds 6 and 0x60 to 0x9a, which wraps to 0.
    const reg_case cases[] = {
        {"div r/m8: 0x100 / 1 does not fit", {0xf6, 0xf1}, 0x100, 1, 0, 0, FAULT, 0},
        {"div r/m8 by 0", {0xf6, 0xf1}, 0x10, 0, 0, 0, FAULT, 0},
        {"div r/m16 by 0", {0x66, 0xf7, 0xf1}, 0x10, 0x10000, 0, 0, FAULT, 0},
        {"div r/m32: EDX >= divisor", {0xf7, 0xf1}, 0, 5, 5, 0, FAULT, 0},
        {"div r/m16: 0x1FFFF / 2 = 0xFFFF r 1", {0x66, 0xf7, 0xf1}, 0xffff, 2, 1, 0, OK, 0,
         0xffff, 1, 0, 0},
        {"idiv r/m32: -2^31 / 1 fits", {0xf7, 0xf9}, 0x80000000, 1, 0xffffffff, 0, OK, 0,
         0x80000000, 0, 0, 0},
        {"idiv r/m32: -2^31 / -1 does not", {0xf7, 0xf9}, 0x80000000, 0xffffffff, 0xffffffff, 0,
         FAULT, 0},
        {"idiv r/m32: -7 / 2 = -3 r -1", {0xf7, 0xf9}, (u32)-7, 2, 0xffffffff, 0, OK, 0, (u32)-3,
         (u32)-1, 0, 0},
        {"idiv r/m8: 128 / 1 does not fit", {0xf6, 0xf9}, 0x80, 1, 0, 0, FAULT, 0},
        {"idiv r/m8: -128 / 1 fits", {0xf6, 0xf9}, 0xff80, 1, 0, 0, OK, 0, 0x0080, 0, 0, 0},
        {"idiv r/m16: 32768 / 1 does not fit", {0x66, 0xf7, 0xf9}, 0x8000, 1, 0, 0, FAULT, 0},
        {"mul r/m8: 16 * 16, ZF kept", {0xf6, 0xe1}, 16, 16, 0, EF_ZF, OK, 0, 0x100, 0,
         OFCF | EF_ZF, OFCF | EF_ZF},
        {"mul r/m8: 15 * 17 fits, SF kept", {0xf6, 0xe1}, 15, 17, 0, EF_SF | OFCF, OK, 0, 0xff, 0,
         OFCF | EF_SF, EF_SF},
        {"imul r/m16: 0x100 * 0x80 overflows", {0x66, 0xf7, 0xe9}, 0x100, 0x80, 0, 0, OK, 0,
         0x8000, 0, OFCF, OFCF},
        {"imul r/m32 of -1 * -1", {0xf7, 0xe9}, 0xffffffff, 0xffffffff, 7, 0, OK, 0, 1, 0, OFCF, 0},
        {"aam 0", {0xd4, 0x00}, 0x3b, 0, 0, 0, FAULT, 0},
        {"aam 10 of 0x3B", {0xd4, 0x0a}, 0x3b, 0, 0, 0, OK, 0, 0x0509, 0, 0, 0},
        {"aad 10 of 0x0509", {0xd5, 0x0a}, 0x0509, 0, 0, EF_ZF, OK, 0, 59, 0, EF_ZF, 0},
        {"aaa of 0x15, AF clear", {0x37}, 0x15, 0, 0, EF_CF, OK, 0, 0x05, 0, EF_CF | EF_AF, 0},
        {"aaa of 0x0F", {0x37}, 0x010f, 0, 0, 0, OK, 0, 0x0205, 0, EF_CF | EF_AF, EF_CF | EF_AF},
        {"aas of 0x0100 with AF: AX - 6 - 0x100", {0x3f}, 0x0200, 0, 0, EF_AF, OK, 0, 0x000a, 0,
         EF_CF | EF_AF, EF_CF | EF_AF},
        {"daa of 0x9A", {0x27}, 0x9a, 0, 0, 0, OK, 0, 0x00, 0, EF_CF | EF_AF | EF_ZF,
         EF_CF | EF_AF | EF_ZF},
        {"das of 0x00 with CF", {0x2f}, 0x00, 0, 0, EF_CF, OK, 0, 0xa0, 0, EF_CF | EF_AF, EF_CF},
    };
    run_reg_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Flags set in the input tell a flag that is kept from one that is computed: BSR starts with ZF
// and PF set and must clear the first and keep the second. 0x8d5 masks CF, PF, AF, ZF, SF and OF
// together, for shifts that must leave them all alone.
TEST(EmulateExec, FlagsDefinedHere)
{
    // Some traces. SHLD by 4 turns 0x08000000 into 0x80000000 and brings in the top four bits of
    // ECX, 0xf; the sign changes, so OF is set, while the last bit shifted out is 0 and CF is
    // clear. SAHF of 0xff loads it without 0x28, which is 0xd7. LAHF puts CF, bit 1 and ZF in AH:
    // 1 + 2 + 0x40 = 0x43.
    const reg_case cases[] = {
        // BSF/BSR of 0 set ZF and leave the register and other flags alone.
        {"bsf eax, ecx of 0", {0x0f, 0xbc, 0xc1}, 0x1234, 0, 0, EF_CF | EF_SF, OK, 0, 0x1234, 0,
         EF_ZF | EF_CF | EF_SF, EF_ZF | EF_CF | EF_SF},
        {"bsr eax, ecx of 0x8000", {0x0f, 0xbd, 0xc1}, 0, 0x8000, 0, EF_ZF | EF_PF, OK, 0, 15, 0,
         EF_ZF | EF_PF, EF_PF},
        // SHLD/SHRD: a count that masks to 0 changes nothing.
        {"shld eax, ecx, 32", {0x0f, 0xa4, 0xc8, 32}, 0x80000001, 0xffffffff, 0, EF_ZF | EF_OF, OK,
         0, 0x80000001, 0, 0x8d5, EF_ZF | EF_OF},
        {"shld ax, cx, 16 (masked by the width)", {0x66, 0x0f, 0xa4, 0xc8, 16}, 0x1234, 0xffff, 0,
         0, OK, 0, 0x1234, 0, 0x8d5, 0},
        {"shrd ax, cx, 1 of 0x0001 and 0", {0x66, 0x0f, 0xac, 0xc8, 1}, 0x0001, 0, 0, EF_AF, OK, 0,
         0, 0, EF_CF | EF_ZF | EF_AF | EF_SF, EF_CF | EF_ZF | EF_AF},
        {"shld eax, ecx, 4: OF from the sign change", {0x0f, 0xa4, 0xc8, 4}, 0x08000000,
         0xf0000000, 0, 0, OK, 0, 0x8000000f, 0, EF_OF | EF_SF | EF_CF, EF_OF | EF_SF},
        // INC keeps CF.
        {"inc al of 0xFF", {0xfe, 0xc0}, 0xff, 0, 0, EF_CF, OK, 0, 0, 0, EF_CF | EF_ZF | EF_AF,
         EF_CF | EF_ZF | EF_AF},
        {"adc eax, ecx with CF", {0x11, 0xc8}, 1, 1, 0, EF_CF, OK, 0, 3, 0, 0, 0},
        {"sbb eax, ecx with CF", {0x19, 0xc8}, 5, 1, 0, EF_CF, OK, 0, 3, 0, 0, 0},
        {"shl eax, 32 leaves the flags", {0xc1, 0xe0, 32}, 5, 0, 0, EF_ZF | EF_CF, OK, 0, 5, 0,
         0x8d5, EF_ZF | EF_CF},
        {"sahf keeps bit 1, drops bits 3 and 5", {0x9e}, 0xff00, 0, 0, 0, OK, 0, 0xff00, 0, 0xff,
         0xd7},
        {"lahf", {0x9f}, 0, 0, 0, EF_CF | EF_ZF, OK, 0, 0x4300, 0, 0, 0},
    };
    run_reg_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(EmulateExec, CompareExchange)
{
    // The flags are those of CMP accumulator, destination.
    env e;
    e.regs.eax = 5;
    e.regs.ecx = 9;
    e.regs.ebx = 0x2000;
    e.poke(x86_seg_ds, 0x2000, 3, 4);
    e.code({0x0f, 0xb1, 0x0b});  // cmpxchg [ebx], ecx
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 3u);
    EXPECT_FALSE(e.regs.eflags & EF_ZF);
    EXPECT_FALSE(e.regs.eflags & EF_CF) << "5 - 3 does not borrow";
    EXPECT_TRUE(e.log.size() == 1 && e.log[0].kind == ACC_READ) << "memory is not written";

    env f;
    f.regs.eax = 3;
    f.regs.ecx = 9;
    f.regs.ebx = 0x2000;
    f.poke(x86_seg_ds, 0x2000, 3, 4);
    f.code({0xf0, 0x0f, 0xb1, 0x0b});
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_TRUE(f.regs.eflags & EF_ZF);
    EXPECT_EQ(f.peek(x86_seg_ds, 0x2000, 4), 9u);
    EXPECT_EQ(f.log.back().kind, ACC_CMPXCHG);

    // CMPXCHG8B is 8 bytes with a 66 prefix too; two 4-byte reads.
    for (bool equal : {false, true}) {
        env g;
        // EBX is both the address and the low half of the new value, which explains the 0x00002000
        // in the stored 8 bytes. EDX alone decides the comparison, as EAX matches in both passes.
        g.regs.ebx = 0x2000;
        g.regs.eax = 0x11111111;
        g.regs.edx = equal ? 0x22222222 : 0;
        g.regs.ecx = 0x44444444;
        g.regs.ebx = 0x2000;
        g.poke(x86_seg_ds, 0x2000, 0x2222222211111111ull, 8);
        g.code({0x66, 0x0f, 0xc7, 0x0b});
        ASSERT_EQ(g.run(), X86EMUL_RC_OK);
        ASSERT_GE(g.log.size(), 2u);
        EXPECT_EQ(g.log[0], (mem_access{ACC_READ, x86_seg_ds, 0x2000, 4, 0x11111111}));
        EXPECT_EQ(g.log[1], (mem_access{ACC_READ, x86_seg_ds, 0x2004, 4, 0x22222222}));
        EXPECT_EQ(!!(g.regs.eflags & EF_ZF), equal);
        if (equal) {
            EXPECT_EQ(g.peek(x86_seg_ds, 0x2000, 8), 0x4444444400002000ull);
        } else {
            EXPECT_EQ(g.regs.edx, 0x22222222u);
            EXPECT_EQ(g.log.size(), 2u);
        }
    }
}

TEST(EmulateExec, UndefinedForms)
{
    // Apart from the C7 /0 entry, these are known opcodes with an undefined reg field or with a
    // register where only memory is allowed, and they raise #UD. The reg field is bits 3 to 5 of
    // ModRM: 0xd0 holds 2 and 0xf8 holds 7.
    const std::vector<u8> cases[] = {
        {0xfe, 0xd0},              // FE /2
        {0xfe, 0xf8},              // FE /7
        {0xff, 0xf8},              // FF /7
        {0x0f, 0xba, 0xe0 - 0x20, 1},  // 0F BA /0
        {0x0f, 0xba, 0xd8, 1},     // 0F BA /3
        {0x0f, 0xc7, 0x03},        // 0F C7 /0
        {0x0f, 0xc7, 0xc8},        // CMPXCHG8B with a register
        {0xc6, 0xc8, 1},           // C6 /1
        {0xc7, 0x03, 1, 0, 0, 0}, // C7 /0 is fine: checked below
        {0x8f, 0xc8},              // 8F /1
        {0x8d, 0xc0},              // LEA of a register
    };
    for (const auto &insn : cases) {
        env e;
        e.regs.ebx = 0x2000;
        e.code(insn);
        int rc = e.run();
        // The one defined form in the table shows that the reg field is what gets refused, not the
        // opcode group.
        if (insn[0] == 0xc7 && insn[1] == 0x03) {
            EXPECT_EQ(rc, X86EMUL_RC_OK);
            continue;
        }
        EXPECT_EQ(rc, X86EMUL_RC_FAULT) << std::hex << (int)insn[0] << " " << (int)insn[1];
        ASSERT_EQ(e.exceptions.size(), 1u);
        EXPECT_EQ(e.exceptions[0], std::make_pair(6, -1));
    }
}

TEST(EmulateExec, SixteenBitStack)
{
    // With a 16-bit stack only SP moves, and the offset passed to the callback is SP alone: 0 - 2
    // wraps to 0xfffe while 0x1234 stays above it.
    env e;
    e.ctxt.sp_size = 16;
    e.regs.esp = 0x12340000;
    e.regs.eax = 0xaabbccdd;
    e.code({0x66, 0x50});  // push ax
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x1234fffeu);
    EXPECT_EQ(e.log.back(), (mem_access{ACC_WRITE, x86_seg_ss, 0xfffe, 2, 0xccdd}));

    e.regs.esp = 0x12340000;
    e.code({0x50});  // push eax
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x1234fffcu);
    EXPECT_EQ(e.log.back(), (mem_access{ACC_WRITE, x86_seg_ss, 0xfffc, 4, 0xaabbccdd}));

    e.regs.esp = 0x1234fffe;
    e.poke(x86_seg_ss, 0xfffe, 0x5678, 2);
    e.code({0x66, 0x5b});  // pop bx
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x12340000u) << "SP wraps, the upper half stays";
    EXPECT_EQ(e.regs.ebx & 0xffff, 0x5678u);

    // PUSHA stores the SP of before the instruction.
    e.regs.esp = 0x00010010;
    // Eight words take 16 bytes, so SP goes from 0x10 to 0. The SP item is the fifth, at 0x10 - 10
    // = 6.
    e.code({0x66, 0x60});
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x00010000u);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x0006, 2), 0x0010u);

    // ENTER with a 16-bit stack reads the frame items below BP.
    env f;
    f.ctxt.sp_size = 16;
    // ENTER 16, 2 saves EBP at 0x100 - 4 = 0xfc, and that offset under ESP's upper half,
    // 0x000200fc, becomes the new frame pointer. Level 2 copies one item from BP - 4 = 0x1fc to
    // 0xf8, then stores the new frame pointer at 0xf4. The 16 bytes of locals bring SP to 0xe4.
    f.regs.esp = 0x00020100;
    f.regs.ebp = 0x00030200;
    f.poke(x86_seg_ss, 0x01fc, 0xdeadbeef, 4);
    f.code({0xc8, 0x10, 0x00, 0x02});  // enter 16, 2
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    std::vector<mem_access> want = {
        {ACC_WRITE, x86_seg_ss, 0x00fc, 4, 0x00030200},
        {ACC_READ, x86_seg_ss, 0x01fc, 4, 0xdeadbeef},
        {ACC_WRITE, x86_seg_ss, 0x00f8, 4, 0xdeadbeef},
        {ACC_WRITE, x86_seg_ss, 0x00f4, 4, 0x000200fc},
    };
    EXPECT_EQ(f.log, want);
    EXPECT_EQ(f.regs.ebp, 0x000200fcu);
    EXPECT_EQ(f.regs.esp, 0x000200e4u);

    // A 16-bit LEAVE moves only SP.
    env g;
    // addr_size 16 also makes the operand 16-bit. SP takes BP, 0x100, and the 2-byte pop leaves
    // 0x102; the upper halves of ESP and EBP are kept.
    g.ctxt.addr_size = 16;
    g.ctxt.sp_size = 16;
    g.regs.esp = 0xffff0000;
    g.regs.ebp = 0x00050100;
    g.poke(x86_seg_ss, 0x0100, 0x4321, 2);
    g.code({0xc9});
    ASSERT_EQ(g.run(), X86EMUL_RC_OK);
    EXPECT_EQ(g.regs.esp, 0xffff0102u);
    EXPECT_EQ(g.regs.ebp, 0x00054321u);
}

TEST(EmulateExec, Popf)
{
    // POPF replaces IOPL only at CPL 0, and IF only when CPL is not above IOPL; a bit it may not
    // change is kept without an exception. From 0x3ed7 at CPL 3 and IOPL 0, taking away IOPL
    // (0x3000) and IF (0x200) leaves 0xcd7.
    struct {
        const char *what;
        unsigned int cpl;
        u32 eflags, popped;
        bool op16;
        u32 want;
    } cases[] = {
        {"CPL 3, IOPL 0: IF and IOPL kept", 3, 0x2, 0x3ed7, false, 0xcd7},
        {"CPL 0: IF and IOPL change", 0, 0x2, 0x3ed7, false, 0x3ed7},
        {"CPL 3, IOPL 3: IF changes, IOPL kept", 3, 0x3002, 0x0200, false, 0x3202},
        {"VM, VIF, VIP never change", 0, 0x1a0002, 0x0, false, 0x1a0002},
        {"bit 1 always set, reserved bits dropped", 0, 0x2, 0xffc08028, false, 0x2},
        {"16-bit keeps the upper half", 0, 0x240002, 0xffff0001, true, 0x240003},
        {"RF, AC and ID can be popped", 0, 0x2, 0x250000, false, 0x250002},
    };
    for (const auto &c : cases) {
        env e;
        e.set_cpl(c.cpl);
        e.regs.eflags = c.eflags;
        e.regs.esp = 0x3000;
        // Four bytes are stored even for the 16-bit case, whose upper half 0xffff must then be
        // ignored: 0x0001 with bit 1 gives 3 below the old 0x24.
        e.poke(x86_seg_ss, 0x3000, c.popped, 4);
        if (c.op16)
            e.code({0x66, 0x9d});
        else
            e.code({0x9d});
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        // RF is left out of the comparison, since completing an instruction clears it; the RF of
        // the last case is therefore not checked.
        EXPECT_EQ(e.regs.eflags & ~EF_RF, c.want & ~EF_RF) << c.what;
        EXPECT_TRUE(e.exceptions.empty()) << c.what;
    }

    // Virtual-8086 mode is CPL 3 without asking for SS.
    env v;
    // With VM set the privilege is known without the callback. IOPL is 0, so of 0x3201 only CF is
    // taken.
    v.ops.read_segment = nullptr;
    v.regs.eflags = 0x20002;
    v.regs.esp = 0x3000;
    v.poke(x86_seg_ss, 0x3000, 0x3201, 4);
    v.code({0x9d});
    ASSERT_EQ(v.run(), X86EMUL_RC_OK);
    EXPECT_EQ(v.regs.eflags, 0x20003u);

    env u;
    // Outside virtual-8086 mode the CPL has to come from SS. Without the callback POPF cannot tell
    // which bits may change and is refused.
    u.ops.read_segment = nullptr;
    u.code({0x9d});
    EXPECT_EQ(u.run(), X86EMUL_RC_CANNOT);
}

TEST(EmulateExec, MovesWithPrefixes)
{
    env e;
    e.regs.ecx = 0x12345678;
    e.code({0x66, 0x0f, 0xc9});  // bswap cx
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.ecx, 0x12340000u);

    env f;
    f.ctxt.addr_size = 16;
    // XLAT adds AL to BX: 0xffff + 1 wraps to 0, and the 1 in EBX's upper half is ignored.
    f.regs.ebx = 0x0001ffff;
    f.regs.eax = 0x01;
    f.poke(x86_seg_es, 0x0000, 0x77, 1);
    f.code({0x26, 0xd7});  // xlat es: the address wraps at 64 KB
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_EQ(f.regs.eax, 0x77u);
    EXPECT_EQ(f.log[0].off, 0u);
    EXPECT_EQ(f.log[0].seg, x86_seg_es);

    env g;
    g.regs.eax = 0xffffffff;
    g.code({0x0f, 0xb6, 0xc4});  // movzx eax, ah
    ASSERT_EQ(g.run(), X86EMUL_RC_OK);
    EXPECT_EQ(g.regs.eax, 0xffu);
}

// A run works on the caller's frame instruction after instruction; one that
// does not complete leaves the frame as it found it, and a repeated string
// instruction with a zero count moves only EIP.
TEST(EmulateRun, InstructionsWorkOnTheFrameAndOneThatFailsLeavesIt)
{
    env e;
    e.code({0x50,          // push eax
            0x5a,          // pop edx
            0xf3, 0xa4,    // rep movsb, ECX = 0
            0x60});        // pusha: its third store fails
    e.regs.eax = 0x1234;
    e.regs.esp = 0x8000;
    e.regs.esi = 0x3000;
    e.regs.edi = 0x4000;
    // Stores are counted across the whole sequence: the push makes the first, so number 4 is
    // PUSHA's third.
    e.fail_kind = ACC_WRITE;
    e.fail_nth = 4;
    e.fail_rc = X86EMUL_RC_FAULT;
    emul_state s;
    x86_insn_bytes bytes{};
    // The run is begun once and is given the address of bytes, which is why next() refills that
    // same object instead of making a new one.
    x86_run_begin(s, &e.ctxt, &e.ops, &bytes);
    auto next = [&] {
        // No bytes are offered, so the code is read through the fetch callback.
        bytes = {nullptr, 0, 0};
        x86_insn insn;
        int rc = x86_decode(&e.ctxt, &e.ops, &bytes, &insn);
        return rc ? rc : x86_run_execute(s, insn);
    };

    ASSERT_EQ(next(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x7ffcu);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x7ffc, 4), 0x1234u);
    ASSERT_EQ(next(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.edx, 0x1234u);
    EXPECT_EQ(e.regs.esp, 0x8000u);
    EXPECT_EQ(e.regs.eip, 0x1002u);
    ASSERT_EQ(next(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eip, 0x1004u);
    EXPECT_EQ(e.regs.esi, 0x3000u);
    EXPECT_EQ(e.regs.edi, 0x4000u);

    // Taken in the middle of the run: the failing PUSHA must undo its own changes but not those of
    // the instructions before it.
    const cpu_user_regs before = e.regs;
    ASSERT_EQ(next(), X86EMUL_RC_FAULT);
    EXPECT_EQ(e.calls[ACC_WRITE], 4);
    EXPECT_EQ(0, memcmp(&e.regs, &before, sizeof before));
}

// The context's sizes count for each instruction of a run as it starts: a
// stack that becomes 16-bit moves only SP, and a width the emulator does
// not handle is refused before anything changes.
TEST(EmulateRun, EachInstructionTakesTheSizesOfTheContext)
{
    env e;
    e.code({0x50, 0x50, 0x50});  // push eax, three times
    e.regs.eax = 0x1234;
    e.regs.esp = 0x18000;
    emul_state s;
    x86_insn_bytes bytes{};
    x86_run_begin(s, &e.ctxt, &e.ops, &bytes);
    auto decode = [&](x86_insn *insn) {
        bytes = {nullptr, 0, 0};
        return x86_decode(&e.ctxt, &e.ops, &bytes, insn);
    };
    x86_insn insn;

    ASSERT_EQ(decode(&insn), X86EMUL_RC_OK);
    ASSERT_EQ(x86_run_execute(s, insn), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x17ffcu);

    e.ctxt.sp_size = 16;
    ASSERT_EQ(decode(&insn), X86EMUL_RC_OK);
    ASSERT_EQ(x86_run_execute(s, insn), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x17ff8u);
    // ESP would read 0x17ff8 with a 32-bit stack as well. The address makes the difference, as
    // only the low 16 bits, 0x7ff8, are used.
    EXPECT_EQ(e.peek(x86_seg_ss, 0x7ff8, 4), 0x1234u);

    ASSERT_EQ(decode(&insn), X86EMUL_RC_OK);
    // Changed after the decode, so it is the execution itself that has to refuse the width.
    e.ctxt.sp_size = 64;
    const cpu_user_regs before = e.regs;
    EXPECT_EQ(x86_run_execute(s, insn), X86EMUL_RC_CANNOT);
    EXPECT_EQ(0, memcmp(&e.regs, &before, sizeof before));
    // The refusal does not use up the decoded instruction: with the width restored, the same insn
    // runs and moves ESP by 4.
    e.ctxt.sp_size = 32;
    ASSERT_EQ(x86_run_execute(s, insn), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x17ff4u);
}

// An instruction whose nth access of a kind fails.
struct fail_case {
    const char *what;
    std::vector<u8> code;
    access_kind kind;
    // Counted from 1, over the decode as well: LOOP's opcode is fetch 1 and its displacement fetch
    // 2.
    int nth;
};

// Whatever an instruction of a run changed before the access that fails
// (flags, the stack pointer, the count and index registers, the register
// it exchanges), the frame is back as the instruction found it.
TEST(EmulateRun, AnInstructionThatFailsPartWayLeavesTheFrame)
{
    // The failing access is placed where the instruction already has something to undo. POP has
    // read the stack and moved ESP before its store fails, ENTER has saved EBP before its second
    // store, and POPA has read two items when its third read fails.
    const fail_case cases[] = {
        {"add [ebx], eax: its flags", {0x01, 0x03}, ACC_WRITE, 1},
        {"rol dword [ebx], 5: its flags", {0xc1, 0x03, 0x05}, ACC_WRITE, 1},
        {"push eax: ESP", {0x50}, ACC_WRITE, 1},
        {"call: ESP and EIP", {0xe8, 0x10, 0, 0, 0}, ACC_WRITE, 1},
        {"pop dword [ebx]: ESP", {0x8f, 0x03}, ACC_WRITE, 1},
        {"leave: ESP", {0xc9}, ACC_READ, 1},
        {"enter 8, 2: ESP", {0xc8, 0x08, 0x00, 0x02}, ACC_WRITE, 2},
        {"popa: the registers of the items read", {0x61}, ACC_READ, 3},
        {"loop: ECX, its displacement fetched", {0xe2, 0x10}, ACC_FETCH, 2},
        {"xchg [ebx], eax: EAX", {0x87, 0x03}, ACC_CMPXCHG, 1},
        {"xadd [ebx], eax: EAX and the flags", {0x0f, 0xc1, 0x03}, ACC_WRITE, 1},
        {"rep movsb: ESI, EDI, ECX", {0xf3, 0xa4}, ACC_WRITE, 1},
    };
    for (const fail_case &c : cases) {
        env e;
        e.code(c.code);
        e.regs.ebx = 0x2000;
        e.regs.ecx = 5;
        e.regs.edx = 0x33333333;
        e.regs.esi = 0x3000;
        e.regs.edi = 0x4000;
        e.regs.ebp = 0x7000;
        e.regs.eax = 0x11111111;
        // All six arithmetic flags start set so that a leftover change shows: ROL of 0x80000001 by
        // 5 gives 0x30 with CF clear, and the ADD does not carry.
        e.regs.eflags = 0x2 | EF_CF | EF_PF | EF_AF | EF_ZF | EF_SF | EF_OF;
        e.regs.esp = 0x8000;
        e.poke(x86_seg_ds, 0x2000, 0x80000001, 4);
        e.poke(x86_seg_ss, 0x6ffc, 0x6ff0, 4);
        e.fail_kind = c.kind;
        e.fail_nth = c.nth;
        e.fail_rc = X86EMUL_RC_FAULT;
        const cpu_user_regs before = e.regs;
        emul_state s;
        x86_insn_bytes bytes{nullptr, 0, 0};
        x86_insn insn;
        x86_run_begin(s, &e.ctxt, &e.ops, &bytes);
        ASSERT_EQ(x86_decode(&e.ctxt, &e.ops, &bytes, &insn), X86EMUL_RC_OK) << c.what;
        ASSERT_EQ(x86_run_execute(s, insn), X86EMUL_RC_FAULT) << c.what;
        // Shows that the failing access was reached and that no other of its kind followed.
        EXPECT_EQ(e.calls[c.kind], c.nth) << c.what;
        EXPECT_EQ(0, memcmp(&e.regs, &before, sizeof before)) << c.what;
    }
}

// The decoder decodes the ModRM form only from bytes the caller offers;
// the execution then uses it as decoded and counts its bytes as fetched.
TEST(EmulateRun, ModrmFormComesFromTheDecodeOfOfferedBytes)
{
    env e;
    e.code({0x8b, 0x44, 0x8e, 0x10});  // mov eax, [esi + ecx*4 + 0x10]
    e.regs.esi = 0x3000;
    e.regs.ecx = 2;
    // The address is 0x3000 + 2 * 4 + 0x10 = 0x3018. The value at 0x3028 would be loaded if the
    // displacement were read again after its change to 0x20.
    e.poke(x86_seg_ds, 0x3018, 0x11111111, 4);
    e.poke(x86_seg_ds, 0x3028, 0x22222222, 4);
    x86_insn insn;

    x86_insn_bytes none{nullptr, 0, 0};
    ASSERT_EQ(x86_decode(&e.ctxt, &e.ops, &none, &insn), X86EMUL_RC_OK);
    EXPECT_EQ(insn.form_bytes, 0u);

    u8 window[15] = {0x8b, 0x44, 0x8e, 0x10};
    x86_insn_bytes bytes{window, 15, 0};
    ASSERT_EQ(x86_decode(&e.ctxt, &e.ops, &bytes, &insn), X86EMUL_RC_OK);
    // The length covers the opcode alone; the ModRM, SIB and displacement bytes are counted in
    // form_bytes.
    EXPECT_EQ(insn.length, 1u);
    ASSERT_EQ(insn.form_bytes, 3u);
    EXPECT_EQ(insn.modrm, 0x44);
    // Registers are kept as offsets into the frame and scale as a shift count: SIB 0x8e has scale
    // 2, index ECX and base ESI, so ECX is shifted left by 2.
    EXPECT_EQ(insn.base_at, offsetof(cpu_user_regs, esi));
    EXPECT_EQ(insn.index_at, offsetof(cpu_user_regs, ecx));
    EXPECT_EQ(insn.scale, 2u);
    EXPECT_EQ(insn.disp, 0x10u);
    EXPECT_EQ(insn.seg, x86_seg_ds);

    window[3] = 0x20;  // what the execution would read, had it fetched again
    // Fetching resumes after the opcode. The 3 form bytes are added to the 1 already counted,
    // which gives the 4 checked at the end.
    bytes = {window, 15, insn.length};
    emul_state s;
    x86_run_begin(s, &e.ctxt, &e.ops, &bytes);
    ASSERT_EQ(x86_run_execute(s, insn), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 0x11111111u);
    EXPECT_EQ(e.regs.eip, 0x1004u);
    EXPECT_EQ(bytes.fetched, 4u);
}

// With the caller's direct memory, a data access through a segment marked
// flat, within one page whose entry matches, reaches the host page without
// the callbacks; every other access goes through them. Either way the
// instructions see the same memory.
TEST(EmulateDirectMemory, ServesOnlyFlatAccessesWithinAMatchingPage)
{
    struct direct_case {
        const char *name;
        std::vector<u8> code;
        unsigned insns;
        bool user;
        int reads, writes;  // through the callbacks
        void (*check)(env &);
    };
    // Zero in both counts means that the data went straight to or from the page. The read at
    // 0x3ffe runs 2 bytes into the next page and so becomes one callback read. ES reaches the same
    // memory as DS but is not marked flat. The call's target is the RET at 0x1005, which returns
    // to its own address.
    const direct_case cases[] = {
        {"a read", {0xa1, 0x10, 0x30, 0, 0}, 1, false, 0, 0,
         [](env &e) { EXPECT_EQ(e.regs.eax, 0x11223344u); }},
        {"a read-modify-write", {0x01, 0x1d, 0x10, 0x30, 0, 0}, 1, false, 0, 0,
         [](env &e) { EXPECT_EQ(e.peek(x86_seg_ds, 0x3010, 4), 0x11223344u + 0x55667788u); }},
        {"a push and a pop", {0x53, 0x5a}, 2, false, 0, 0,
         [](env &e) { EXPECT_EQ(e.regs.edx, 0x55667788u); }},
        {"a call and a return", {0xe8, 0, 0, 0, 0, 0xc3}, 2, false, 0, 0,
         [](env &e) { EXPECT_EQ(e.regs.eip, 0x1005u); }},
        {"a read across the page end", {0xa1, 0xfe, 0x3f, 0, 0}, 1, false, 1, 0,
         [](env &e) { EXPECT_EQ(e.regs.eax, 0x99aabbccu); }},
        {"a read through a segment not marked flat", {0x26, 0xa1, 0x10, 0x30, 0, 0}, 1, false, 1,
         0, [](env &e) { EXPECT_EQ(e.regs.eax, 0x11223344u); }},
        {"a read of a page without an entry", {0xa1, 0x10, 0x50, 0, 0}, 1, false, 1, 0,
         [](env &e) { EXPECT_EQ(e.regs.eax, 0x5a5a5a5au); }},
        {"a write to a page with a read entry only", {0x89, 0x1d, 0x10, 0x40, 0, 0}, 1, false, 0,
         1, [](env &e) { EXPECT_EQ(e.peek(x86_seg_ds, 0x4010, 4), 0x55667788u); }},
        {"a user's read of a supervisor's entry", {0xa1, 0x10, 0x30, 0, 0}, 1, true, 1, 0,
         [](env &e) { EXPECT_EQ(e.regs.eax, 0x11223344u); }},
    };
    static x86_direct_page pages[2][X86_DIRECT_PAGES];
    for (const direct_case &c : cases) {
        SCOPED_TRACE(c.name);
        env e;
        // The table is static and outlives a case, so entries that point into the previous
        // environment have to go.
        memset(pages, 0, sizeof pages);
        auto enter = [&](x86_direct_access a, u32 la) {
            // The slot is the page number modulo the table size. The tag is the page address with
            // bit 0 set, so a zeroed entry differs even from the tag of page 0. The pointer leads
            // to the same memory that the callbacks use.
            pages[a][(la >> 12) % X86_DIRECT_PAGES] = {la | 1, e.addr(x86_seg_none, la, 4096)};
        };
        enter(x86_direct_read, 0x3000);
        enter(x86_direct_write, 0x3000);
        enter(x86_direct_read, 0x4000);
        // The stack page: ESP starts at 0x8000, so the first push lands at 0x7ffc.
        enter(x86_direct_read, 0x7000);
        enter(x86_direct_write, 0x7000);
        const u8 flat = 1 << x86_seg_ss | 1 << x86_seg_ds;
        const x86_direct_memory m{pages, flat, flat, c.user};
        e.ctxt.direct = &m;
        e.code(c.code);
        e.regs.esp = 0x8000;
        e.regs.ebx = 0x55667788;
        e.poke(x86_seg_ds, 0x3010, 0x11223344, 4);
        e.poke(x86_seg_ds, 0x3ffe, 0x99aabbcc, 4);
        e.poke(x86_seg_ds, 0x5010, 0x5a5a5a5a, 4);
        for (unsigned i = 0; i < c.insns; i++)
            ASSERT_EQ(e.run(), X86EMUL_RC_OK);
        EXPECT_EQ(e.calls[ACC_READ], c.reads);
        EXPECT_EQ(e.calls[ACC_WRITE], c.writes);
        EXPECT_EQ(e.regs.esp, 0x8000u);
        c.check(e);
    }
}

}  // namespace
