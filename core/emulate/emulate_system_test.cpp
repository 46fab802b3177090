// System instructions through recording callbacks: which callback is
// called with what, the privilege checks made before, and what the guest
// registers receive.
#include <gtest/gtest.h>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

constexpr int OK = X86EMUL_RC_OK, FAULT = X86EMUL_RC_FAULT, CANNOT = X86EMUL_RC_CANNOT;
// Vector and error code as the environment records them; -1 stands for an exception that has no
// error code.
const std::pair<int, int> GP0{13, 0}, UD{6, -1}, BR{5, -1};

// An environment with the system callbacks installed and the CPL set. Passing false for
// protected_mode lets a test check instructions that are invalid outside protected mode.
struct sys_env : env {
    explicit sys_env(unsigned int cpl = 0, bool protected_mode = true)
    {
        use_system(protected_mode);
        set_cpl(cpl);
    }
};

struct sys_case {
    const char *what;
    std::vector<u8> insn;
    unsigned int cpl;
    int rc;
    // An empty list is a check too: it requires that the instruction ended before any system
    // callback was made.
    std::vector<sys_call> calls;  // the system callbacks, in order
    // Compared only when rc is FAULT, so rows with another result can leave the default.
    std::pair<int, int> exception = {-1, 0};
};

// Each row runs in a new environment with the same register values, so its expected callback
// arguments can be read from the setup in the loop.
TEST(EmulateSystem, RegisterMovesAndPrivilege)
{
    // A LOCK prefix turns the CR0 encoding into CR8. CLTS writes CR0 back even when TS is already
    // clear, hence 0x11 twice. INVD goes through the WBINVD callback. WRMSR joins EDX 0xd and EAX
    // 0xaa00 into 0xd0000aa00. RDTSC at CPL 3 has to read CR4 for TSD before it reads the counter.
    const sys_case cases[] = {
        {"mov eax, cr0", {0x0f, 0x20, 0xc0}, 0, OK, {{"read_cr", 0, 0x11}}},
        {"lock mov eax, cr0 reads CR8", {0xf0, 0x0f, 0x20, 0xc0}, 0, OK, {{"read_cr", 8, 0x88}}},
        {"mov cr3, ebx", {0x0f, 0x22, 0xdb}, 0, OK, {{"write_cr", 3, 0xb000}}},
        {"mov cr3, ebx at CPL 3", {0x0f, 0x22, 0xdb}, 3, FAULT, {}, GP0},
        {"mov eax, cr0 with a memory form", {0x0f, 0x20, 0x00}, 0, FAULT, {}, UD},
        {"mov dr7, ecx", {0x0f, 0x23, 0xf9}, 0, OK, {{"write_dr", 7, 0xc000}}},
        {"mov eax, dr6", {0x0f, 0x21, 0xf0}, 0, OK, {{"read_dr", 6, 0x66}}},
        {"mov eax, dr6 at CPL 1", {0x0f, 0x21, 0xf0}, 1, FAULT, {}, GP0},
        {"clts", {0x0f, 0x06}, 0, OK, {{"read_cr", 0, 0x11}, {"write_cr", 0, 0x11}}},
        {"clts at CPL 3", {0x0f, 0x06}, 3, FAULT, {}, GP0},
        {"wbinvd", {0x0f, 0x09}, 0, OK, {{"wbinvd", 0, 0}}},
        {"invd", {0x0f, 0x08}, 0, OK, {{"wbinvd", 0, 0}}},
        {"invd at CPL 3", {0x0f, 0x08}, 3, FAULT, {}, GP0},
        {"wrmsr", {0x0f, 0x30}, 0, OK, {{"write_msr", 0x174, 0xd0000aa00ull}}},
        {"wrmsr at CPL 3", {0x0f, 0x30}, 3, FAULT, {}, GP0},
        {"rdmsr", {0x0f, 0x32}, 0, OK, {{"read_msr", 0x174, 0x1122334455667788ull}}},
        {"rdtsc at CPL 3, TSD clear", {0x0f, 0x31}, 3, OK,
         {{"read_cr", 4, 0}, {"read_msr", 0x10, 0x1122334455667788ull}}},
        {"cpuid", {0x0f, 0xa2}, 3, OK, {{"cpuid", 0xaa00, 0x174}}},
        {"invlpg [ebx]", {0x0f, 0x01, 0x3b}, 0, OK, {{"invlpg", x86_seg_ds, 0xb000}}},
        {"invlpg at CPL 3", {0x0f, 0x01, 0x3b}, 3, FAULT, {}, GP0},
        {"invlpg with a register", {0x0f, 0x01, 0xfb}, 0, FAULT, {}, UD},
        {"invlpga form: the page at EAX", {0x0f, 0x01, 0xdf}, 0, OK,
         {{"read_cr", 0, 0x11}, {"invlpg", x86_seg_none, 0xaa00}}},
        {"group 7 /5", {0x0f, 0x01, 0x2b}, 0, CANNOT, {}},
    };
    for (const sys_case &c : cases) {
        sys_env e(c.cpl);
        e.cr[8] = 0x88;
        e.dr[6] = 0x66;
        e.msr[0x174] = 0x1122334455667788ull;
        e.msr[0x10] = 0x1122334455667788ull;
        e.regs.eax = 0xaa00;
        e.regs.ebx = 0xb000;
        e.regs.ecx = 0x174;
        e.regs.edx = 0xd;
        // ECX is the MSR index in most rows but the source operand in the DR7 row, so that row
        // alone needs another value.
        if (c.insn == std::vector<u8>{0x0f, 0x23, 0xf9})
            e.regs.ecx = 0xc000;
        e.code(c.insn);
        ASSERT_EQ(e.run(), c.rc) << c.what;
        // The whole log is compared, so an extra callback or a different order fails as well as a
        // wrong argument.
        EXPECT_EQ(e.sys_log, c.calls) << c.what;
        if (c.rc == FAULT) {
            ASSERT_EQ(e.exceptions.size(), 1u) << c.what;
            EXPECT_EQ(e.exceptions[0], c.exception) << c.what;
            // A fault must leave EIP on the instruction so that the guest can restart it after
            // handling the exception.
            EXPECT_EQ(e.regs.eip, 0x1000u) << c.what;
        } else if (c.rc == OK) {
            EXPECT_EQ(e.regs.eip, 0x1000u + c.insn.size()) << c.what;
        }
    }
}

TEST(EmulateSystem, ResultsReachTheRegisters)
{
    sys_env e;
    // 0x8000003b includes TS, bit 3, so CLTS has something to clear: 0x3b becomes 0x33 and the
    // other bits stay.
    e.cr[0] = 0x8000003b;
    e.code({0x0f, 0x20, 0xc6});  // mov esi, cr0
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.esi, 0x8000003bu);
    e.code({0x0f, 0x06});  // clts
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.cr[0], 0x80000033u) << "only TS cleared";

    // RDMSR splits the 64-bit value: the low half 0xd01 goes to EAX and the high half 1 to EDX.
    e.msr[0xc0000080] = 0x0000000100000d01ull;
    e.regs.ecx = 0xc0000080;
    e.code({0x0f, 0x32});
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eax, 0xd01u);
    EXPECT_EQ(e.regs.edx, 1u);

    // The environment's callback answers leaf 7 with EAX 8 and subleaf 1 with ECX 3, so stale
    // inputs cannot pass for results.
    e.regs.eax = 7;
    e.regs.ecx = 1;
    e.code({0x0f, 0xa2});
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eax, 8u);
    EXPECT_EQ(e.regs.ebx, 0x756e6547u);
    EXPECT_EQ(e.regs.ecx, 3u);
    EXPECT_EQ(e.regs.edx, 0x49656e69u);

    // A failing callback: its code, nothing committed.
    sys_env f;
    f.sys_rc = X86EMUL_RC_AGAIN;
    f.regs.ecx = 0x10;
    f.code({0x0f, 0x32});
    EXPECT_EQ(f.run(), X86EMUL_RC_AGAIN);
    EXPECT_EQ(f.regs.eip, 0x1000u);
}

// TSD limits RDTSC to CPL 0: the same CR4 value gives #GP(0) at CPL 3 and a normal read at CPL 0.
TEST(EmulateSystem, TimeStampDisable)
{
    sys_env e(3);
    e.cr[4] = 4;  // TSD
    e.code({0x0f, 0x31});
    EXPECT_EQ(e.run(), FAULT);
    EXPECT_EQ(e.exceptions[0], GP0);
    sys_env z(0);
    z.cr[4] = 4;
    // The counter is split like any MSR: the upper half 5 goes to EDX and the lower half 7 to EAX.
    z.msr[0x10] = 0x500000007ull;
    z.code({0x0f, 0x31});
    ASSERT_EQ(z.run(), OK);
    EXPECT_EQ(z.regs.eax, 7u);
    EXPECT_EQ(z.regs.edx, 5u);
}

TEST(EmulateSystem, MissingCallbacksAndUnknownCpl)
{
    const std::vector<std::vector<u8>> need_cpl = {
        {0x0f, 0x20, 0xc0}, {0x0f, 0x30}, {0x0f, 0x09}, {0x0f, 0x01, 0x3b}, {0xfa}};
    for (auto &insn : need_cpl) {
        sys_env e;
        // The CPL comes from this callback. Without it the privilege checks cannot be made, so the
        // instruction must end with CANNOT before any system callback is called.
        e.ops.read_segment = nullptr;
        e.code(insn);
        EXPECT_EQ(e.run(), CANNOT) << (int)insn[1];
        EXPECT_TRUE(e.sys_log.empty());
    }
    env n;  // no system callbacks at all
    // CPL 0 passes the privilege checks, so CANNOT here comes from the absent callback and not
    // from a fault.
    n.set_cpl(0);
    for (std::vector<u8> insn : {std::vector<u8>{0x0f, 0x20, 0xc0}, {0x0f, 0x22, 0xc0},
                                 {0x0f, 0x21, 0xc0}, {0x0f, 0x23, 0xc0}, {0x0f, 0x06},
                                 {0x0f, 0x09}, {0x0f, 0x30}, {0x0f, 0x32}, {0x0f, 0x31},
                                 {0x0f, 0xa2}, {0x0f, 0x01, 0x38}, {0x0f, 0x01, 0xe0},
                                 {0x0f, 0x01, 0xf0}}) {
        n.code(insn);
        EXPECT_EQ(n.run(), CANNOT) << (int)insn[1] << " " << (int)insn.back();
    }
}

TEST(EmulateSystem, HaltAndInterruptFlag)
{
    sys_env h;
    h.code({0xf4});
    ASSERT_EQ(h.run(), OK);
    // HLT only completes and sets a retire flag; acting on the halt is left to the caller.
    EXPECT_TRUE(h.ctxt.retire.flags.hlt);
    EXPECT_EQ(h.regs.eip, 0x1001u);

    sys_env s;
    s.code({0xfb});
    ASSERT_EQ(s.run(), OK);
    EXPECT_TRUE(s.regs.eflags & EF_IE);
    // The flag reports that STI has just turned interrupts on, which matters because they stay
    // blocked for one more instruction. The second STI changes nothing and so must not report it.
    EXPECT_TRUE(s.ctxt.retire.flags.sti);
    s.code({0xfb});
    ASSERT_EQ(s.run(), OK);
    EXPECT_FALSE(s.ctxt.retire.flags.sti) << "IF was already set";
    s.code({0xfa});
    ASSERT_EQ(s.run(), OK);
    EXPECT_FALSE(s.regs.eflags & EF_IE);

    // In protected mode CLI needs CPL <= IOPL: CPL 2 passes with IOPL 2 and faults with IOPL 1. In
    // virtual-8086 mode only IOPL 3 will do, so the second row faults although its CPL is 0.
    struct { u32 eflags; unsigned int cpl; int rc; } cli[] = {
        {EF_VM | EF_IOPL, 0, OK},   // virtual-8086 mode with IOPL 3
        {EF_VM | EF_IOPL_RING2, 0, FAULT},
        {EF_IOPL_RING2, 2, OK},
        {EF_IOPL_RING1, 2, FAULT},
    };
    for (auto &c : cli) {
        sys_env e(c.cpl);
        // IF starts set, so finding it clear afterwards proves that CLI did it.
        e.regs.eflags = c.eflags | EF_IE | 2;
        e.code({0xfa});
        ASSERT_EQ(e.run(), c.rc) << std::hex << c.eflags;
        if (c.rc == FAULT)
            EXPECT_EQ(e.exceptions[0], GP0);
        else
            EXPECT_FALSE(e.regs.eflags & EF_IE);
    }
}

// LMSW replaces only the low four bits of CR0 and may set PE but not clear it. SMSW has no
// privilege check here, and its width depends on the kind of destination.
TEST(EmulateSystem, MachineStatusWord)
{
    sys_env e;
    e.cr[0] = 0x80000011;
    // Bit 0 of the source is clear, yet PE stays: 0x11 with bits 1 to 3 set gives 0x1f, and the
    // bits above the low four are untouched.
    e.regs.eax = 0xe;
    e.code({0x0f, 0x01, 0xf0});  // lmsw ax
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.cr[0], 0x8000001fu);
    e.regs.eax = 0;
    e.code({0x0f, 0x01, 0xf0});
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.cr[0], 0x80000011u) << "PE cannot be cleared";
    sys_env p;
    p.cr[0] = 0x10;
    p.regs.ebx = 0x2000;
    p.poke(x86_seg_ds, 0x2000, 0xffff0001, 4);
    p.code({0x0f, 0x01, 0x33});  // lmsw [ebx]: 2 bytes
    ASSERT_EQ(p.run(), OK);
    EXPECT_EQ(p.cr[0], 0x11u);
    sys_env u(3);
    u.code({0x0f, 0x01, 0xf0});
    EXPECT_EQ(u.run(), FAULT);
    EXPECT_EQ(u.exceptions[0], GP0);

    // SMSW: 2 bytes to memory, the operand size to a register, at any CPL.
    sys_env s(3);
    s.cr[0] = 0x8005003b;
    s.regs.ebx = 0x2000;
    // The 0xaa filler shows the store width: only the low word becomes 0x003b.
    s.poke(x86_seg_ds, 0x2000, 0xaaaaaaaa, 4);
    s.code({0x0f, 0x01, 0x23});
    ASSERT_EQ(s.run(), OK);
    EXPECT_EQ(s.peek(x86_seg_ds, 0x2000, 4), 0xaaaa003bu);
    s.code({0x0f, 0x01, 0xe1});  // smsw ecx
    ASSERT_EQ(s.run(), OK);
    EXPECT_EQ(s.regs.ecx, 0x8005003bu);
}

// The memory operand is a 2-byte limit followed by the base at offset 2. With a 16-bit operand
// size only 24 bits of the base are used, both when storing and when loading.
TEST(EmulateSystem, DescriptorTableRegisters)
{
    sys_env e;
    e.segs[x86_seg_gdtr].base = 0x12345678;
    e.segs[x86_seg_gdtr].limit = 0x3ff;
    e.segs[x86_seg_idtr].base = 0x9abcdef0;
    e.segs[x86_seg_idtr].limit = 0x7ff;
    e.regs.ebx = 0x2000;
    e.code({0x0f, 0x01, 0x03});  // sgdt [ebx]
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.log, (std::vector<mem_access>{{ACC_WRITE, x86_seg_ds, 0x2000, 2, 0x3ff},
                                              {ACC_WRITE, x86_seg_ds, 0x2002, 4, 0x12345678}}));
    e.code({0x66, 0x0f, 0x01, 0x0b});  // o16 sidt [ebx]
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.peek(x86_seg_ds, 0x2002, 4), 0x00bcdef0u) << "24 bits of base";

    e.poke(x86_seg_ds, 0x3000, 0x0000ffff, 2);
    e.poke(x86_seg_ds, 0x3002, 0xfedcba98, 4);
    e.regs.ebx = 0x3000;
    e.code({0x0f, 0x01, 0x13});  // lgdt [ebx]
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_gdtr].base, 0xfedcba98u);
    EXPECT_EQ(e.segs[x86_seg_gdtr].limit, 0xffffu);
    EXPECT_EQ(e.segs[x86_seg_gdtr].sel, 0);
    // The same bytes are loaded again with a 16-bit operand size, so the top byte 0xfe of the base
    // is dropped.
    e.code({0x66, 0x0f, 0x01, 0x1b});  // o16 lidt [ebx]
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_idtr].base, 0xdcba98u);

    sys_env u(3);
    u.segs[x86_seg_gdtr].base = 0x1000;
    u.regs.ebx = 0x3000;
    u.code({0x0f, 0x01, 0x13});
    EXPECT_EQ(u.run(), FAULT);
    EXPECT_EQ(u.exceptions[0], GP0);
    // The old base must survive, which shows that the privilege check comes before the register is
    // changed.
    EXPECT_EQ(u.segs[x86_seg_gdtr].base, 0x1000u);

    // These run at CPL 0 in protected mode, so the #UD is due to the register operand and not to
    // privilege.
    for (u8 modrm : {0xc0, 0xc8, 0xd0, 0xd8}) {  // register forms of /0-/3
        sys_env r;
        r.code({0x0f, 0x01, modrm});
        EXPECT_EQ(r.run(), FAULT) << (int)modrm;
        EXPECT_EQ(r.exceptions[0], UD);
    }
    sys_env rm(0, false);  // the 0F 01 DF form needs protected mode
    rm.code({0x0f, 0x01, 0xdf});
    EXPECT_EQ(rm.run(), FAULT);
    EXPECT_EQ(rm.exceptions[0], UD);
}

TEST(EmulateSystem, Bound)
{
    // Both bounds are inclusive and the comparison is signed at the operand size. In the 16-bit
    // row 0x1234fffe counts as 0xfffe, or -2, which lies within -3..3; 0x8000 is -32768 and lies
    // below -1.
    struct { const char *what; bool op16; u32 index, lower, upper; bool in; } cases[] = {
        {"index at the lower bound", false, 10, 10, 20, true},
        {"index at the upper bound", false, 20, 10, 20, true},
        {"index above", false, 21, 10, 20, false},
        {"index below", false, 9, 10, 20, false},
        {"signed: -5 within -10..-1", false, (u32)-5, (u32)-10, (u32)-1, true},
        {"signed: 0x7fffffff above -1", false, 0x7fffffff, 0, (u32)-1, false},
        {"16-bit signed: 0xfffe within -3..3", true, 0x1234fffe, 0xfffd, 3, true},
        {"16-bit: 0x8000 below -1", true, 0x8000, 0xffff, 5, false},
    };
    for (auto &c : cases) {
        sys_env e;
        e.regs.eax = c.index;
        e.regs.ebx = 0x2000;
        const unsigned int n = c.op16 ? 2 : 4;
        e.poke(x86_seg_ds, 0x2000, c.lower, n);
        // The upper bound directly follows the lower one, so its offset is the operand size: 2 or
        // 4.
        e.poke(x86_seg_ds, 0x2000 + n, c.upper, n);
        std::vector<u8> insn = {0x62, 0x03};
        if (c.op16)
            insn.insert(insn.begin(), 0x66);
        e.code(insn);
        ASSERT_EQ(e.run(), c.in ? OK : FAULT) << c.what;
        if (!c.in) {
            EXPECT_EQ(e.exceptions[0], BR) << c.what;
        }
        EXPECT_EQ(e.regs.eax, c.index) << c.what;
        // BOUND only reads its operands, whether the index is in range or not.
        EXPECT_EQ(e.calls[ACC_WRITE], 0) << c.what;
    }
    sys_env r;
    r.code({0x62, 0xc3});
    EXPECT_EQ(r.run(), FAULT);
    EXPECT_EQ(r.exceptions[0], UD);
}

// ARPL raises the low two bits of the destination selector to those of the source when they are
// lower, and sets ZF if it did so.
TEST(EmulateSystem, Arpl)
{
    sys_env e;
    e.regs.ebx = 0x2000;
    // RPL 3 against the 0 in selector 0x0010 gives 0x0013. The upper word 0xabcd is there to catch
    // a store wider than two bytes.
    e.regs.eax = 0x0003;
    e.regs.eflags = 2;
    e.poke(x86_seg_ds, 0x2000, 0xabcd0010, 4);
    e.code({0x63, 0x03});  // arpl [ebx], ax
    ASSERT_EQ(e.run(), OK);
    EXPECT_TRUE(e.regs.eflags & EF_ZF);
    EXPECT_EQ(e.peek(x86_seg_ds, 0x2000, 4), 0xabcd0013u) << "2 bytes written";

    // CF is set beforehand to show that the instruction leaves the flags other than ZF alone.
    e.regs.eflags = 2 | EF_ZF | EF_CF;
    e.poke(x86_seg_ds, 0x2000, 0x0013, 2);
    e.code({0x63, 0x03});
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eflags & (EF_ZF | EF_CF), (u32)EF_CF) << "equal RPLs clear ZF only";
    EXPECT_EQ(e.calls[ACC_WRITE], 1) << "nothing written the second time";

    // For a register destination only CX changes, from 0x0008 to 0x000a with RPL 2; the upper half
    // of ECX is kept.
    e.regs.ecx = 0xffff0008;
    e.regs.eax = 2;
    e.code({0x63, 0xc1});  // arpl cx, ax
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.ecx, 0xffff000au);

    // Outside protected mode the opcode is invalid, so even CPL 0 gets #UD.
    sys_env r(0, false);
    r.code({0x63, 0xc1});
    EXPECT_EQ(r.run(), FAULT);
    EXPECT_EQ(r.exceptions[0], UD);
}

}  // namespace
