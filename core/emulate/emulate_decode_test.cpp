// The calling contract and the decoder: result codes, commit rules,
// prefixes, ModRM/SIB and 16-bit addressing, segment overrides, LOCK, the
// writeback rules and the 15-byte limit.
#include <gtest/gtest.h>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

// Register numbers follow the ModRM encoding. With the byte flag set, 0 to 3 give the low byte at
// the register's own address, and 4 to 7 give byte 1 of register n - 4: number 5 is CH, one byte
// into ECX, and has nothing to do with EBP.
TEST(EmulateInterface, DecodeRegisterAndSegment)
{
    cpu_user_regs r{};
    u32 *full[8] = {&r.eax, &r.ecx, &r.edx, &r.ebx, &r.esp, &r.ebp, &r.esi, &r.edi};
    for (u8 n = 0; n < 8; n++) {
        EXPECT_EQ(decode_register(n, &r, 0), full[n]) << (int)n;
        void *want = n < 4 ? (void *)full[n] : (void *)((u8 *)full[n - 4] + 1);
        EXPECT_EQ(decode_register(n, &r, 1), want) << (int)n;
    }
    EXPECT_EQ(decode_register(8, &r, 0), nullptr);
    EXPECT_EQ(decode_register(255, &r, 1), nullptr);

    // Encodings 6 and 7 name no segment register and are expected to come back as x86_seg_tr.
    const x86_segment segs[8] = {x86_seg_es, x86_seg_cs, x86_seg_ss, x86_seg_ds,
                                 x86_seg_fs, x86_seg_gs, x86_seg_tr, x86_seg_tr};
    for (u8 n = 0; n < 8; n++)
        EXPECT_EQ(decode_segment(n), segs[n]) << (int)n;
}

TEST(EmulateInterface, RefusesOtherWidthsBeforeFetching)
{
    // Each width gets a fresh environment, so the fetch count of 0 belongs to this run alone and
    // shows that the width is checked before a byte of code is read.
    for (unsigned int a : {64u, 8u, 0u}) {
        env e;
        e.code({0x90});
        e.ctxt.addr_size = a;
        // Set to non-zero first, or the check that a refused call clears it would prove nothing.
        e.ctxt.retire.byte = 0xff;
        EXPECT_EQ(e.run(), X86EMUL_RC_CANNOT);
        EXPECT_EQ(e.calls[ACC_FETCH], 0);
        EXPECT_EQ(e.ctxt.retire.byte, 0) << "retire is cleared by every call";
    }
    env e;
    e.code({0x90});
    e.ctxt.sp_size = 64;
    EXPECT_EQ(e.run(), X86EMUL_RC_CANNOT);
}

TEST(EmulateInterface, CommitsOnlyCompletedInstructions)
{
    env e;
    e.regs.ebx = 0x2000;
    e.regs.eax = 5;
    e.regs.eflags = 0x2 | EF_RF;
    e.regs.cs = 0x1234;
    e.regs.error_code = 0x55;
    e.poke(x86_seg_ds, 0x2000, 7, 4);
    e.code({0x03, 0x03});  // add eax, [ebx]
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 12u);
    EXPECT_EQ(e.regs.eip, 0x1002u);
    EXPECT_EQ(e.regs.eflags & EF_RF, 0u) << "RF is cleared on commit";
    EXPECT_EQ(e.regs.cs, 0x1234) << "other members pass through";
    EXPECT_EQ(e.regs.error_code, 0x55);

    // A read that must be retried: nothing is committed.
    for (int rc : {(int)X86EMUL_RC_AGAIN, (int)X86EMUL_RC_FAULT, 77}) {
        // The callback's result comes back as it is, so a number such as 77 reaches the caller
        // too. The frame is compared as a whole because EAX, EIP and the flags must all stay for
        // the instruction to be run again.
        env f;
        f.regs.ebx = 0x2000;
        f.regs.eax = 5;
        f.code({0x03, 0x03});
        f.fail_kind = ACC_READ;
        f.fail_nth = 1;
        f.fail_rc = rc;
        cpu_user_regs before = f.regs;
        EXPECT_EQ(f.run(), rc);
        EXPECT_EQ(std::memcmp(&before, &f.regs, sizeof(before)), 0);
    }
}

TEST(EmulateInterface, FailureAfterAWriteKeepsTheWrite)
{
    // PUSHA stores EAX, ECX, EDX, EBX and then ESP, so four stores are done when the fifth fails.
    // ESP stays 0x3000 because registers are committed at the end, but memory is not rolled back:
    // EAX is still found at 0x2ffc. A second run stores the same values at the same places.
    env e;
    e.regs.esp = 0x3000;
    e.fail_kind = ACC_WRITE;
    e.fail_nth = 5;  // PUSHA's fifth item
    e.fail_rc = X86EMUL_RC_AGAIN;
    e.regs.eax = 0x11111111;
    e.code({0x60});
    EXPECT_EQ(e.run(), X86EMUL_RC_AGAIN);
    EXPECT_EQ(e.regs.esp, 0x3000u);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x3000 - 4, 4), 0x11111111u);
}

TEST(EmulateInterface, SingleStepTrapFollowsTheCommit)
{
    // The trap is vector 1 with -1 for no error code, raised after EAX and EIP are committed. The
    // result is FAULT although the instruction completed, so FAULT alone does not mean that the
    // frame is unchanged.
    env e;
    e.regs.eflags = 0x2 | EF_TF;
    e.regs.eax = 1;
    e.code({0x40});  // inc eax
    EXPECT_EQ(e.run(), X86EMUL_RC_FAULT);
    EXPECT_EQ(e.regs.eax, 2u);
    EXPECT_EQ(e.regs.eip, 0x1001u);
    ASSERT_EQ(e.exceptions.size(), 1u);
    EXPECT_EQ(e.exceptions[0], std::make_pair(1, -1));

    // Another exception first: no #DB.
    env f;
    // ModRM 0xd0 has 2 in its reg field, which opcode FE does not define. The instruction does not
    // complete, so EIP stays and the single step adds no second exception.
    f.regs.eflags = 0x2 | EF_TF;
    f.code({0xfe, 0xd0});  // FE /2: #UD
    EXPECT_EQ(f.run(), X86EMUL_RC_FAULT);
    ASSERT_EQ(f.exceptions.size(), 1u);
    EXPECT_EQ(f.exceptions[0], std::make_pair(6, -1));
    EXPECT_EQ(f.regs.eip, 0x1000u);

    // A non-zero result of the injection is the result.
    env g;
    g.regs.eflags = 0x2 | EF_TF;
    g.inject_rc = 9;
    g.code({0x90});
    EXPECT_EQ(g.run(), 9);
    EXPECT_EQ(g.regs.eip, 0x1001u);
}

TEST(EmulateInterface, MemorySlotsOnlyTable)
{
    env e;
    e.memory_slots_only();
    e.regs.ebx = 0x2000;
    e.regs.eax = 3;
    e.poke(x86_seg_ds, 0x2000, 4, 4);
    e.code({0x01, 0x03});  // add [ebx], eax
    EXPECT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.peek(x86_seg_ds, 0x2000, 4), 7u);

    // Each of these needs a callback that the reduced table lacks. The answer is CANNOT with EIP
    // unmoved, even where an exception would be due, so the caller still has the whole instruction
    // to deal with.
    struct { const char *what; std::vector<u8> insn; } cannot[] = {
        {"in al, 0x60", {0xe4, 0x60}},
        {"out dx, al", {0xee}},
        {"popf (CPL unknown)", {0x9d}},
        {"#UD without inject_hw_exception", {0xfe, 0xd8}},
        {"#DE without inject_hw_exception", {0xf6, 0xf1}},
        {"#GP (LOCK on a register) without inject_hw_exception", {0xf0, 0x01, 0xd8}},
    };
    for (auto &c : cannot) {
        env f;
        f.memory_slots_only();
        f.code(c.insn);
        EXPECT_EQ(f.run(), X86EMUL_RC_CANNOT) << c.what;
        EXPECT_EQ(f.regs.eip, 0x1000u) << c.what;
    }
}

TEST(EmulateDecode, InstructionLengthLimit)
{
    // Fourteen prefixes and the NOP make exactly 15 bytes, the longest instruction accepted. A
    // repeated prefix is allowed and counts each time.
    std::vector<u8> ok(14, 0x66);
    ok.push_back(0x90);
    env e;
    e.code(ok);
    EXPECT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eip, 0x1000u + 15);

    std::vector<u8> too_long(15, 0x3e);
    too_long.push_back(0x90);
    env f;
    f.code(too_long);
    EXPECT_EQ(f.run(), X86EMUL_RC_FAULT);
    ASSERT_EQ(f.exceptions.size(), 1u);
    EXPECT_EQ(f.exceptions[0], std::make_pair(13, 0));
    EXPECT_EQ(f.calls[ACC_FETCH], 15) << "the sixteenth byte is never fetched";

    // The limit counts from the frame's EIP modulo 256; an immediate that
    // crosses it faults too.
    std::vector<u8> imm(12, 0x26);
    // After twelve prefixes the opcode is byte 13 and the immediate is bytes 14 to 17, so the
    // limit falls inside the operand and not among the prefixes.
    for (u8 x : {0xb8, 1, 2, 3, 4})  // 17 bytes
        imm.push_back(x);
    env g;
    g.code(imm);
    EXPECT_EQ(g.run(), X86EMUL_RC_FAULT);
}

TEST(EmulateDecode, UnknownOpcodesAreRefused)
{
    // An opcode the decoder does not know gives CANNOT, which differs from an undefined reg field
    // under a known opcode, such as FE /2, where #UD is raised.
    for (std::vector<u8> insn : {std::vector<u8>{0x0f, 0x0b}, {0x0f, 0xff}, {0x0f, 0x38, 0x00}}) {
        env e;
        e.code(insn);
        EXPECT_EQ(e.run(), X86EMUL_RC_CANNOT);
    }
}

// One memory read through `mov eax, <ea>`: the segment and offset seen.
struct ea_case {
    const char *what;
    unsigned int addr_size;
    std::vector<u8> insn;
    x86_segment seg;
    u32 off;
};

TEST(EmulateDecode, EffectiveAddressForms)
{
    // The sums can be followed by hand: [ebp+ecx*8+disp8] is 0x600 + 0x200 * 8 + 0x10 = 0x1610.
    // The base register picks the default segment, SS for ESP, EBP and BP and DS otherwise; the
    // index has no say. ModRM mod 0 with SIB base 5 means disp32 without a base, hence 0x200 * 2 +
    // 0x10 = 0x410 in DS. An 8-bit displacement is signed: 0xfe gives 0x600 - 2.
    const ea_case cases[] = {
        // 32-bit forms (EAX=0x100 ECX=0x200 EDX=0x300 EBX=0x400 ESP=0x500
        // EBP=0x600 ESI=0x700 EDI=0x800).
        {"[eax]", 32, {0x8b, 0x00}, x86_seg_ds, 0x100},
        {"[ecx+disp8]", 32, {0x8b, 0x41, 0x10}, x86_seg_ds, 0x210},
        {"[edx-disp8]", 32, {0x8b, 0x42, 0xf0}, x86_seg_ds, 0x2f0},
        {"[ebx+disp32]", 32, {0x8b, 0x83, 0x00, 0x10, 0x00, 0x00}, x86_seg_ds, 0x1400},
        {"disp32", 32, {0x8b, 0x05, 0x34, 0x12, 0x00, 0x00}, x86_seg_ds, 0x1234},
        {"[ebp+disp8] uses SS", 32, {0x8b, 0x45, 0x08}, x86_seg_ss, 0x608},
        {"[ebp+disp32] uses SS", 32, {0x8b, 0x85, 0x00, 0x01, 0, 0}, x86_seg_ss, 0x700},
        {"[esi]", 32, {0x8b, 0x06}, x86_seg_ds, 0x700},
        {"[eax+ecx*4]", 32, {0x8b, 0x04, 0x88}, x86_seg_ds, 0x900},
        {"[esp] uses SS", 32, {0x8b, 0x04, 0x24}, x86_seg_ss, 0x500},
        {"[esp+4]", 32, {0x8b, 0x44, 0x24, 0x04}, x86_seg_ss, 0x504},
        {"[ecx*2+disp32], no base", 32, {0x8b, 0x04, 0x4d, 0x10, 0, 0, 0}, x86_seg_ds, 0x410},
        {"[ebp+ecx*8+disp8] uses SS", 32, {0x8b, 0x44, 0xcd, 0x10}, x86_seg_ss, 0x1610},
        {"[ebx], index 4 is none", 32, {0x8b, 0x04, 0x23}, x86_seg_ds, 0x400},
        {"[edi+esi*1]", 32, {0x8b, 0x04, 0x37}, x86_seg_ds, 0xf00},
        {"[ebp+ebp*1+disp8]", 32, {0x8b, 0x44, 0x2d, 0x00}, x86_seg_ss, 0xc00},
        // 16-bit forms (the registers' low words as above).
        {"[bx+si]", 16, {0x8b, 0x00}, x86_seg_ds, 0xb00},
        {"[bx+di]", 16, {0x8b, 0x01}, x86_seg_ds, 0xc00},
        {"[bp+si] uses SS", 16, {0x8b, 0x02}, x86_seg_ss, 0xd00},
        {"[bp+di] uses SS", 16, {0x8b, 0x03}, x86_seg_ss, 0xe00},
        {"[si]", 16, {0x8b, 0x04}, x86_seg_ds, 0x700},
        {"[di]", 16, {0x8b, 0x05}, x86_seg_ds, 0x800},
        {"disp16", 16, {0x8b, 0x06, 0x34, 0x12}, x86_seg_ds, 0x1234},
        {"disp16 is sign-extended then cut", 16, {0x8b, 0x06, 0x00, 0x90}, x86_seg_ds, 0x9000},
        {"[bp+disp8] uses SS", 16, {0x8b, 0x46, 0xfe}, x86_seg_ss, 0x5fe},
        {"[bx+disp16]", 16, {0x8b, 0x87, 0x00, 0x01}, x86_seg_ds, 0x500},
        {"[bx+si+disp8]", 16, {0x8b, 0x40, 0x10}, x86_seg_ds, 0xb10},
        {"67 in 32-bit code: [bx+si]", 32, {0x67, 0x8b, 0x00}, x86_seg_ds, 0xb00},
        {"67 in 16-bit code: [eax]", 16, {0x67, 0x8b, 0x00}, x86_seg_ds, 0x100},
        // Overrides.
        {"ES override", 32, {0x26, 0x8b, 0x00}, x86_seg_es, 0x100},
        {"FS override replaces SS", 32, {0x64, 0x8b, 0x45, 0x08}, x86_seg_fs, 0x608},
        {"last override wins", 32, {0x26, 0x65, 0x8b, 0x00}, x86_seg_gs, 0x100},
        {"CS override on [bp+si]", 16, {0x2e, 0x8b, 0x02}, x86_seg_cs, 0xd00},
        {"moffs", 32, {0xa1, 0x78, 0x56, 0x00, 0x00}, x86_seg_ds, 0x5678},
        {"moffs with 67: 2-byte offset", 32, {0x67, 0xa1, 0x78, 0xf6}, x86_seg_ds, 0xf678},
        {"moffs with SS override", 32, {0x36, 0xa1, 0x00, 0x01, 0x00, 0x00}, x86_seg_ss, 0x100},
    };
    for (const auto &c : cases) {
        env e;
        e.ctxt.addr_size = c.addr_size;
        cpu_user_regs &r = e.regs;
        r.eax = 0x100; r.ecx = 0x200; r.edx = 0x300; r.ebx = 0x400;
        r.esp = 0x500; r.ebp = 0x600; r.esi = 0x700; r.edi = 0x800;
        e.code(c.insn);
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        // Code fetches are not logged, so the one entry is the operand read.
        ASSERT_EQ(e.log.size(), 1u) << c.what;
        EXPECT_EQ(e.log[0].kind, ACC_READ) << c.what;
        EXPECT_EQ(e.log[0].seg, c.seg) << c.what;
        EXPECT_EQ(e.log[0].off, c.off) << c.what;
        EXPECT_EQ(e.regs.eip, 0x1000u + c.insn.size()) << c.what;
    }
}

TEST(EmulateDecode, SixteenBitAddressesWrap)
{
    // 0xffff + 2 + 3 is 0x10004 and is cut to 4; the 0x1234 in the upper half of EBX plays no
    // part. LEA returns the offset itself, so the wrap shows without a memory access.
    env e;
    e.ctxt.addr_size = 16;
    e.regs.ebx = 0x1234ffff;
    e.regs.esi = 0x2;
    e.code({0x8d, 0x40, 0x03});  // lea ax, [bx+si+3]
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax & 0xffff, 0x4u);
}

TEST(EmulateDecode, OperandSizePrefix)
{
    // The prefix selects the size that is not the default. At 16 bits 0xffff + 1 wraps to 0 and
    // carries out, and the 0x1234 above it is left alone.
    env e;
    e.regs.eax = 0x1234ffff;
    e.regs.ebx = 1;
    e.code({0x66, 0x01, 0xd8});  // add ax, bx
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 0x12340000u) << "the upper half stays";
    EXPECT_TRUE(e.regs.eflags & EF_CF);

    env f;
    // The default operand size follows addr_size, so here the same bytes add 32 bits: 0xffff + 1
    // is 0x10000, with no carry.
    f.ctxt.addr_size = 16;
    f.ctxt.sp_size = 16;
    f.regs.eax = 0x0000ffff;
    f.regs.ebx = 1;
    f.code({0x66, 0x01, 0xd8});  // add eax, ebx in 16-bit code
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_EQ(f.regs.eax, 0x10000u);
    EXPECT_FALSE(f.regs.eflags & EF_CF);
}

TEST(EmulateDecode, SegmentPrefixOnRegistersHasNoEffect)
{
    env e;
    e.regs.eax = 1;
    e.regs.ebx = 2;
    e.code({0x26, 0x64, 0x01, 0xd8});
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 3u);
    EXPECT_TRUE(e.log.empty());
}

TEST(EmulateDecode, PopAddressUsesEspAfterThePop)
{
    // The pop moves ESP to 0x3004 before the destination is worked out, so the write goes to
    // 0x3004 + 4 = 0x3008. Comparing the whole log also fixes the order, stack read first.
    env e;
    e.regs.esp = 0x3000;
    e.poke(x86_seg_ss, 0x3000, 0xabcd1234, 4);
    e.code({0x8f, 0x44, 0x24, 0x04});  // pop dword [esp+4]
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esp, 0x3004u);
    std::vector<mem_access> want = {
        {ACC_READ, x86_seg_ss, 0x3000, 4, 0xabcd1234},
        {ACC_WRITE, x86_seg_ss, 0x3008, 4, 0xabcd1234},
    };
    EXPECT_EQ(e.log, want);
}

struct lock_case {
    const char *what;
    std::vector<u8> insn;
    int rc;
    access_kind write_kind;  // ACC_KINDS: no write
};

// LOCK is accepted only where the destination is memory that is both read and written; otherwise
// #GP(0) is raised before anything is written. An accepted write goes through the
// compare-and-exchange callback, and XCHG with memory does so without the prefix as well.
TEST(EmulateDecode, LockRules)
{
    const lock_case cases[] = {
        {"lock add [ebx], eax", {0xf0, 0x01, 0x03}, X86EMUL_RC_OK, ACC_CMPXCHG},
        {"add [ebx], eax", {0x01, 0x03}, X86EMUL_RC_OK, ACC_WRITE},
        {"lock add eax, ebx: #GP", {0xf0, 0x01, 0xd8}, X86EMUL_RC_FAULT, ACC_KINDS},
        {"lock add eax, [ebx]: #GP", {0xf0, 0x03, 0x03}, X86EMUL_RC_FAULT, ACC_KINDS},
        {"lock mov [ebx], eax: #GP (write-only)", {0xf0, 0x89, 0x03}, X86EMUL_RC_FAULT, ACC_KINDS},
        {"lock nop: #GP (implicit)", {0xf0, 0x90}, X86EMUL_RC_FAULT, ACC_KINDS},
        {"lock stosb: #GP", {0xf0, 0xaa}, X86EMUL_RC_FAULT, ACC_KINDS},
        {"lock xchg [ebx], ecx", {0xf0, 0x87, 0x0b}, X86EMUL_RC_OK, ACC_CMPXCHG},
        {"xchg [ebx], ecx is locked too", {0x87, 0x0b}, X86EMUL_RC_OK, ACC_CMPXCHG},
        {"lock bts [ebx], eax", {0xf0, 0x0f, 0xab, 0x03}, X86EMUL_RC_OK, ACC_CMPXCHG},
        {"lock cmpxchg8b [ebx]", {0xf0, 0x0f, 0xc7, 0x0b}, X86EMUL_RC_OK, ACC_CMPXCHG},
    };
    for (const auto &c : cases) {
        env e;
        e.regs.ebx = 0x2000;
        // The values make the accepted cases change memory, since an unchanged operand may not be
        // written: 5 + 5 is 10, and BTS sets bit 5, which is clear in 5. For CMPXCHG8B, EDX:EAX
        // equals the 8 bytes in memory, so it takes the branch that stores.
        e.regs.eax = 0x5;
        e.regs.ecx = 0x7;
        e.regs.edx = 0;
        e.poke(x86_seg_ds, 0x2000, 0x5, 8);  // equal for CMPXCHG8B
        e.code(c.insn);
        EXPECT_EQ(e.run(), c.rc) << c.what;
        if (c.rc == X86EMUL_RC_FAULT) {
            ASSERT_EQ(e.exceptions.size(), 1u) << c.what;
            EXPECT_EQ(e.exceptions[0], std::make_pair(13, 0)) << c.what;
        }
        int writes = 0;
        for (auto &a : e.log)
            if (a.kind == ACC_WRITE || a.kind == ACC_CMPXCHG) {
                writes++;
                EXPECT_EQ(a.kind, c.write_kind) << c.what;
            }
        EXPECT_EQ(writes, c.write_kind == ACC_KINDS ? 0 : 1) << c.what;
    }
}

TEST(EmulateDecode, LockedWriteUsesTheValueReadAsOld)
{
    env e;
    e.regs.ebx = 0x2000;
    e.regs.eax = 1;
    e.poke(x86_seg_ds, 0x2000, 41, 4);
    // Another processor changes the memory between the read and the write.
    e.ops.cmpxchg = [](x86_segment seg, unsigned long off, void *old, void *nw, unsigned int bytes,
                       x86_emulate_ctxt *) -> int {
        env &en = *current();
        EXPECT_EQ(seg, x86_seg_ds);
        EXPECT_EQ(off, 0x2000u);
        EXPECT_EQ(bytes, 4u);
        EXPECT_EQ(*(u32 *)old, 41u);
        EXPECT_EQ(*(u32 *)nw, 42u);
        en.calls[ACC_CMPXCHG]++;
        return X86EMUL_RC_AGAIN;
    };
    e.code({0xf0, 0x01, 0x03});
    // AGAIN from the callback ends the instruction after one call with nothing committed. The
    // caller's next run reads memory afresh, so the addition starts from the other processor's
    // value.
    EXPECT_EQ(e.run(), X86EMUL_RC_AGAIN);
    EXPECT_EQ(e.calls[ACC_CMPXCHG], 1);
    EXPECT_EQ(e.regs.eip, 0x1000u);
}

TEST(EmulateDecode, UnchangedMemoryIsNotWritten)
{
    // Memory holds 1. A read-modify-write whose result equals what was read skips the write unless
    // force_writeback is set. A destination that is not read first is written regardless, and
    // instructions that only test do not write even when it is set.
    struct { const char *what; std::vector<u8> insn; u8 force; bool written; } cases[] = {
        {"add [ebx], 0", {0x83, 0x03, 0x00}, 0, false},
        {"add [ebx], 0 with force_writeback", {0x83, 0x03, 0x00}, 1, true},
        {"or [ebx], 0 (byte)", {0x80, 0x0b, 0x00}, 0, false},
        {"mov [ebx], eax with the same value", {0x89, 0x03}, 0, true},
        {"setz [ebx] to the same value", {0x0f, 0x94, 0x03}, 0, true},
        {"cmp [ebx], eax never writes", {0x39, 0x03}, 1, false},
        {"bt [ebx], eax never writes", {0x0f, 0xa3, 0x03}, 1, false},
    };
    for (const auto &c : cases) {
        env e;
        e.regs.ebx = 0x2000;
        e.regs.eax = 0x1;
        e.poke(x86_seg_ds, 0x2000, 0x1, 4);
        e.ctxt.force_writeback = c.force;
        e.code(c.insn);
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        bool written = false;
        for (auto &a : e.log)
            written |= a.kind == ACC_WRITE || a.kind == ACC_CMPXCHG;
        EXPECT_EQ(written, c.written) << c.what;
    }
}

TEST(EmulateDecode, BitStringAddressing)
{
    // A register bit number is signed and first moves the address by whole operands: 100 >> 5 is
    // 3, so the dword at +12, and 100 & 31 is bit 4; -33 gives -2 dwords and bit 31. The word form
    // takes 16 bits of the register, so 0xffff is -1. An immediate only selects a bit within the
    // operand.
    struct { const char *what; std::vector<u8> insn; u32 bit; u32 off; unsigned int bytes; bool cf; } cases[] = {
        {"bt dword, -1: bit 31 of the dword below", {0x0f, 0xa3, 0x0b}, 0xffffffffu, 0x1ffc, 4, true},
        {"bt word, -1: bit 15 of the word below", {0x66, 0x0f, 0xa3, 0x0b}, 0xffff, 0x1ffe, 2, true},
        {"bt dword, 100: dword +12 bit 4", {0x0f, 0xa3, 0x0b}, 100, 0x200c, 4, true},
        {"bt dword, -33: dword -8 bit 31", {0x0f, 0xa3, 0x0b}, (u32)-33, 0x1ff8, 4, false},
        {"bt dword, imm 36: reduced to bit 4", {0x0f, 0xba, 0x23, 36}, 0, 0x2000, 4, true},
    };
    for (const auto &c : cases) {
        env e;
        e.regs.ebx = 0x2000;
        e.regs.ecx = c.bit;
        // The dword at 0x1ff8 is clear and the other three have just the expected bit set, so CF
        // tells whether the right bit of the right operand was tested.
        e.poke(x86_seg_ds, 0x1ff8, 0x00000000, 4);
        e.poke(x86_seg_ds, 0x1ffc, 0x80000000, 4);
        e.poke(x86_seg_ds, 0x2000, 0x00000010, 4);
        e.poke(x86_seg_ds, 0x200c, 0x00000010, 4);
        e.code(c.insn);
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        ASSERT_EQ(e.log.size(), 1u) << c.what;
        EXPECT_EQ(e.log[0].off, c.off) << c.what;
        EXPECT_EQ(e.log[0].bytes, c.bytes) << c.what;
        EXPECT_EQ(!!(e.regs.eflags & EF_CF), c.cf) << c.what;
    }
}

TEST(EmulateDecode, HintsDecodeTheirAddressAndDoNothing)
{
    // The address bytes must still be consumed for EIP to come out right: the last form is 2
    // opcode bytes, ModRM, SIB and a 4-byte displacement, 8 in all.
    for (std::vector<u8> insn : {std::vector<u8>{0x0f, 0x18, 0x43, 0x10}, {0x0f, 0x0d, 0x08},
                                 {0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0}}) {
        env e;
        e.regs.eax = 0x12345678;
        e.code(insn);
        ASSERT_EQ(e.run(), X86EMUL_RC_OK);
        EXPECT_EQ(e.regs.eip, 0x1000u + insn.size());
        EXPECT_TRUE(e.log.empty());
    }
}

}  // namespace
