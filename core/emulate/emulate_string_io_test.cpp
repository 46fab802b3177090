// Repeated string instructions in pieces, faults in the middle of a
// repetition, bulk callbacks, IN/OUT and the I/O permission check.
#include <gtest/gtest.h>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

// A repeat count of zero must finish the instruction in one run: EIP moves past it, and no memory
// or port access, register change or flag change may happen.
TEST(EmulateString, ZeroCountOnlyMovesEip)
{
    // The last row sets ECX to 0x10000, but with 16-bit addressing the count is CX, which is 0, so
    // this row must end like the others.
    struct { const char *what; unsigned int addr_size; u32 ecx; std::vector<u8> insn; } cases[] = {
        {"rep movsb", 32, 0, {0xf3, 0xa4}},
        {"rep insb", 32, 0, {0xf3, 0x6c}},
        {"repne scasb", 32, 0, {0xf2, 0xae}},
        {"rep stosw, CX 0 with ECX 0x10000", 16, 0x10000, {0xf3, 0xab}},
    };
    for (const auto &c : cases) {
        env e;
        e.memory_slots_only();  // no permission check, no single-step trap
        e.ctxt.addr_size = c.addr_size;
        e.regs.ecx = c.ecx;
        e.regs.eflags = 0x2 | EF_TF;
        e.regs.esi = 0x2000;
        e.regs.edi = 0x3000;
        e.code(c.insn);
        // Taken after code() has set up the instruction, so the later memcmp covers the whole
        // register structure, the flags with TF included.
        cpu_user_regs before = e.regs;
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        EXPECT_EQ(e.regs.eip, 0x1000u + c.insn.size()) << c.what;
        // Only EIP may differ. Copying the new value into the snapshot lets one memcmp show that
        // ECX, ESI, EDI and the rest kept their values.
        before.eip = e.regs.eip;
        EXPECT_EQ(std::memcmp(&before, &e.regs, sizeof(before)), 0) << c.what;
        EXPECT_TRUE(e.log.empty()) << c.what;
    }
}

// With no bulk callbacks set up, each run() stores one element and leaves the registers ready for
// the next, so a caller can stop between elements of a long repetition.
TEST(EmulateString, RepStosOneElementPerCall)
{
    env e;
    e.regs.ecx = 3;
    e.regs.edi = 0x3000;
    e.regs.eax = 0x5a;
    e.code({0xf3, 0xaa});
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(e.run(), X86EMUL_RC_OK);
        EXPECT_EQ(e.regs.ecx, 2u - i);
        // While a count is left, EIP stays on the instruction so that the next run() executes it
        // again. ECX goes 3, 2, 1, 0, and the third run alone moves EIP by the two instruction
        // bytes.
        EXPECT_EQ(e.regs.eip, i < 2 ? 0x1000u : 0x1002u);
        EXPECT_EQ(e.log.back(), (mem_access{ACC_WRITE, x86_seg_es, 0x3000u + i, 1, 0x5a}));
    }
    EXPECT_EQ(e.regs.edi, 0x3003u);
}

// For CMPS and SCAS a repetition ends on the count or on ZF. Each part leaves a count of 9, so
// where EIP ends up depends on ZF alone.
TEST(EmulateString, CompareStopsOnZf)
{
    env e;
    e.regs.ecx = 10;
    e.regs.esi = 0x2000;
    e.regs.edi = 0x3000;
    e.poke(x86_seg_ds, 0x2000, 1, 1);
    e.poke(x86_seg_es, 0x3000, 2, 1);
    // The differing element is still consumed: ECX falls from 10 to 9 and ESI steps by one before
    // the repetition ends, and EIP passes the instruction although the count is not used up.
    e.code({0xf3, 0xa6});  // repe cmpsb: the first bytes differ
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_FALSE(e.regs.eflags & EF_ZF);
    EXPECT_TRUE(e.regs.eflags & EF_CF) << "1 - 2 borrows: source minus destination";
    EXPECT_EQ(e.regs.ecx, 9u);
    EXPECT_EQ(e.regs.eip, 0x1002u);
    EXPECT_EQ(e.regs.esi, 0x2001u);

    env f;
    f.regs.ecx = 10;
    f.regs.edi = 0x3000;
    f.regs.eax = 0x41;
    f.poke(x86_seg_es, 0x3000, 0x41, 1);
    // REPNE ends on the opposite condition. AL equals the byte at ES:0x3000, so ZF is set and the
    // scan stops with EDI's match already counted.
    f.code({0xf2, 0xae});  // repne scasb: found at once
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_TRUE(f.regs.eflags & EF_ZF);
    EXPECT_EQ(f.regs.eip, 0x1002u);
    EXPECT_EQ(f.regs.ecx, 9u);

    // Equal: the repetition goes on.
    env g;
    g.regs.ecx = 10;
    g.regs.edi = 0x3000;
    g.regs.eax = 0x41;
    g.poke(x86_seg_es, 0x3000, 0x41, 1);
    g.code({0xf3, 0xae});  // repe scasb
    ASSERT_EQ(g.run(), X86EMUL_RC_OK);
    // The bytes match, ZF is set and nine elements remain, so REPE leaves EIP at the start of the
    // instruction for another run.
    EXPECT_EQ(g.regs.eip, 0x1000u);
}

// One row gives the registers before a single run() and the values expected after it, for an
// instruction handled by a bulk callback.
struct bulk_case {
    const char *what;
    std::vector<u8> insn;
    unsigned int addr_size;
    u32 eflags, ecx, esi, edi;
    // 0 leaves the callback without a limit of its own, as the MOVSD row shows by finishing all
    // eight elements.
    unsigned long limit;  // bulk callback's own limit
    u32 want_ecx, want_esi, want_edi;
    // True when the whole count was used up and EIP must pass the instruction; false when EIP must
    // stay at 0x1000 so that the rest is done by a later run.
    bool done;
};

// A bulk call may cover only elements whose index does not wrap on the way. The emulator cuts the
// count to that room, and the callback may do fewer still; the registers must reflect what was
// really done.
TEST(EmulateString, BulkRepetitionsAreClipped)
{
    // Going up from DI 0xFFF0 there is room for 16 bytes, so 100 becomes 84 and DI wraps to 0.
    // Going down from ESI 4 in words, the elements at 4, 2 and 0 fit, so 50 becomes 47 and ESI
    // ends at 0xfffffffe. For MOVS the tighter index decides: EDI 2 allows three bytes, so ESI
    // also moves by three only. With 16-bit addressing only CX counts, and the upper half of ECX
    // is kept.
    const bulk_case cases[] = {
        {"rep insb, DI 0xFFF0, 16-bit", {0xf3, 0x6c}, 16, 0x2, 100, 0, 0xfff0, 0, 84, 0, 0, false},
        {"rep outsw, DF, ESI 4", {0xf3, 0x66, 0x6f}, 32, 0x2 | EF_DF, 50, 4, 0, 0, 47, 0xfffffffe,
         0, false},
        {"rep movsd within room", {0xf3, 0xa5}, 32, 0x2, 8, 0x2000, 0x3000, 0, 0, 0x2020, 0x3020,
         true},
        {"rep movsb, callback does 5", {0xf3, 0xa4}, 32, 0x2, 8, 0x2000, 0x3000, 5, 3, 0x2005,
         0x3005, false},
        {"rep movsb, DF, EDI 2", {0xf3, 0xa4}, 32, 0x2 | EF_DF, 8, 0x2000, 2, 0, 5, 0x1ffd,
         0xffffffff, false},
        {"rep insd, 16-bit, CX only", {0xf3, 0x66, 0x6d}, 16, 0x2, 0xabcd0004, 0, 0x100, 0,
         0xabcd0000, 0, 0x110, true},
        {"rep stosw, DF, EDI 4", {0xf3, 0x66, 0xab}, 32, 0x2 | EF_DF, 10, 0, 4, 0, 7, 0,
         0xfffffffe, false},
        {"rep stosd, callback does 2", {0xf3, 0xab}, 32, 0x2, 6, 0, 0x3000, 2, 4, 0, 0x3008,
         false},
    };
    for (const auto &c : cases) {
        env e;
        e.use_bulk();
        e.bulk_limit = c.limit;
        e.ctxt.addr_size = c.addr_size;
        e.regs.eflags = c.eflags;
        e.regs.ecx = c.ecx;
        e.regs.esi = c.esi;
        e.regs.edi = c.edi;
        // DX gives the port for the INS and OUTS rows; the other rows do not use it.
        e.regs.edx = 0x3f8;
        e.code(c.insn);
        ASSERT_EQ(e.run(), X86EMUL_RC_OK) << c.what;
        // One run makes one bulk call even when elements remain; the remainder waits for the next
        // run.
        EXPECT_EQ(e.bulk_calls, 1) << c.what;
        EXPECT_EQ(e.regs.ecx, c.want_ecx) << c.what;
        EXPECT_EQ(e.regs.esi, c.want_esi) << c.what;
        EXPECT_EQ(e.regs.edi, c.want_edi) << c.what;
        EXPECT_EQ(e.regs.eip, c.done ? 0x1000u + c.insn.size() : 0x1000u) << c.what;
    }
}

TEST(EmulateString, BulkTransferMovesTheData)
{
    env e;
    e.use_bulk();
    // Every source byte is different, so a wrong order, offset or element size shows up in the
    // copy.
    for (int i = 0; i < 16; i++)
        e.poke(x86_seg_ds, 0x2000 + i, 0x10 + i, 1);
    e.regs.ecx = 4;
    e.regs.esi = 0x2000;
    e.regs.edi = 0x3000;
    e.code({0xf3, 0xa5});
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(e.peek(x86_seg_es, 0x3000 + i, 1), 0x10u + i);

    e.regs.ecx = 3;
    e.regs.eax = 0x12345678;
    // The fill starts two bytes into the block copied above, so old bytes on both sides reveal a
    // store that starts early or runs on too far.
    e.regs.edi = 0x3002;
    e.code({0xf3, 0x66, 0xab});  // rep stosw: the low word of EAX
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    // The bytes 0x10 and 0x11 at 0x3000 survive, and the first word 0x5678 follows them; read as a
    // little-endian dword this is 0x56781110.
    EXPECT_EQ(e.peek(x86_seg_es, 0x3000, 4), 0x56781110u);
    EXPECT_EQ(e.peek(x86_seg_es, 0x3004, 4), 0x56785678u);
    // Three words fill 0x3002 to 0x3007, so 0x3008 still holds 0x18 and 0x19 from the copy.
    EXPECT_EQ(e.peek(x86_seg_es, 0x3008, 2), 0x1918u);
    EXPECT_EQ(e.regs.edi, 0x3008u);

    e.ports[0x60] = 0xab;
    e.regs.ecx = 3;
    e.regs.edx = 0x60;
    e.regs.edi = 0x4000;
    e.code({0xf3, 0x6c});
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.peek(x86_seg_es, 0x4000, 3), 0xababab);
}

// The return code of a bulk callback decides what follows: AGAIN goes back to the caller with the
// registers untouched, while CANNOT makes the emulator do a single element through the ordinary
// callbacks.
TEST(EmulateString, BulkFailuresAndFallback)
{
    // An error from the bulk callback ends the instruction uncommitted.
    env e;
    e.ops.rep_movs = [](x86_segment, unsigned long, x86_segment, unsigned long, unsigned int,
                        unsigned long *, x86_emulate_ctxt *) -> int { return X86EMUL_RC_AGAIN; };
    e.regs.ecx = 4;
    e.regs.esi = 0x2000;
    e.regs.edi = 0x3000;
    e.code({0xf3, 0xa4});
    cpu_user_regs before = e.regs;
    EXPECT_EQ(e.run(), X86EMUL_RC_AGAIN);
    EXPECT_EQ(std::memcmp(&before, &e.regs, sizeof(before)), 0);

    // CANNOT falls back to one repetition done by the emulator.
    env f;
    f.ops.rep_ins = [](u16, x86_segment, unsigned long, unsigned int, unsigned long *,
                       x86_emulate_ctxt *) -> int { return X86EMUL_RC_CANNOT; };
    f.ports[0x71] = 0x99;
    f.regs.ecx = 4;
    f.regs.edx = 0x71;
    f.regs.edi = 0x3000;
    f.code({0xf3, 0x6c});
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    // The port is read before memory is written, and just one element is moved: ECX goes from 4 to
    // 3 and EDI up by one.
    std::vector<mem_access> want = {
        {ACC_IN, x86_seg_none, 0x71, 1, 0x99},
        {ACC_WRITE, x86_seg_es, 0x3000, 1, 0x99},
    };
    EXPECT_EQ(f.log, want);
    EXPECT_EQ(f.regs.ecx, 3u);
    EXPECT_EQ(f.regs.edi, 0x3001u);

    env g;
    g.ops.rep_stos = [](void *, x86_segment, unsigned long, unsigned int, unsigned long *,
                        x86_emulate_ctxt *) -> int { return X86EMUL_RC_CANNOT; };
    g.regs.eax = 0x61;
    g.regs.ecx = 4;
    g.regs.edi = 0x3000;
    g.code({0xf3, 0xaa});
    ASSERT_EQ(g.run(), X86EMUL_RC_OK);
    EXPECT_EQ(g.log, (std::vector<mem_access>{{ACC_WRITE, x86_seg_es, 0x3000, 1, 0x61}}));
    EXPECT_EQ(g.regs.ecx, 3u);
    EXPECT_EQ(g.regs.edi, 0x3001u);
}

TEST(EmulateString, FaultInTheMiddleOfARepetition)
{
    // Without bulk callbacks: the second element's write fails; the
    // registers stay as the first call left them and the call re-runs.
    env e;
    e.regs.ecx = 5;
    e.regs.esi = 0x2000;
    e.regs.edi = 0x3000;
    e.code({0xf3, 0xa4});
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    cpu_user_regs after_first = e.regs;
    e.fail_kind = ACC_WRITE;
    // The count of writes carries on from the earlier run, whose write was number 1, so 2 picks
    // the write for the second element.
    e.fail_nth = 2;
    e.fail_rc = X86EMUL_RC_FAULT;
    EXPECT_EQ(e.run(), X86EMUL_RC_FAULT);
    EXPECT_EQ(std::memcmp(&after_first, &e.regs, sizeof(after_first)), 0);
    // This value matches no kind of access, so the injected failure is off. The repeated run then
    // does the second element, taking ECX from 4 to 3.
    e.fail_kind = ACC_KINDS;
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.ecx, 3u);
    EXPECT_EQ(e.regs.esi, 0x2002u);

    // A failing port read inside OUTS/INS also commits nothing.
    env f;
    f.regs.ecx = 2;
    f.regs.edx = 0x80;
    f.regs.edi = 0x3000;
    f.fail_kind = ACC_IN;
    f.fail_nth = 1;
    f.fail_rc = X86EMUL_RC_AGAIN;
    f.code({0xf3, 0x6c});
    cpu_user_regs before = f.regs;
    EXPECT_EQ(f.run(), X86EMUL_RC_AGAIN);
    EXPECT_EQ(std::memcmp(&before, &f.regs, sizeof(before)), 0);
}

// Covers two rules: index registers wrap in their low 16 bits under 16-bit addressing, and a
// segment prefix affects the source operand only.
TEST(EmulateString, SegmentsAndSixteenBitIndexes)
{
    env e;
    e.ctxt.addr_size = 16;
    // SI is 0xffff, so the step by one wraps to 0 while the upper half 0x1234 stays. The access
    // itself must use offset 0xffff, not the full register.
    e.regs.esi = 0x1234ffff;
    e.regs.edi = 0x5678ffff;
    e.code({0x26, 0xa4});  // movsb with ES as the source segment
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.esi, 0x12340000u);
    EXPECT_EQ(e.regs.edi, 0x56780000u);
    ASSERT_EQ(e.log.size(), 2u);
    EXPECT_EQ(e.log[0].seg, x86_seg_es);
    EXPECT_EQ(e.log[0].off, 0xffffu);
    EXPECT_EQ(e.log[1].seg, x86_seg_es);

    // The destination of INS and STOS is ES whatever the prefix; OUTS and
    // LODS read through the override.
    env f;
    f.regs.edi = 0x3000;
    f.regs.esi = 0x2000;
    f.code({0x64, 0xaa});
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_EQ(f.log[0].seg, x86_seg_es);
    // OUTSB reads memory first and writes the port second, so log[0] shows the FS override and
    // log[1] the port access.
    f.code({0x64, 0x6e});
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_EQ(f.log[0].seg, x86_seg_fs);
    EXPECT_EQ(f.log[1].kind, ACC_OUT);
    f.code({0x65, 0xac});
    ASSERT_EQ(f.run(), X86EMUL_RC_OK);
    EXPECT_EQ(f.log[0].seg, x86_seg_gs);
}

TEST(EmulatePortIo, InAndOut)
{
    env e;
    e.ports[0x60] = 0x1234abcd;
    e.regs.eax = 0xffffffff;
    e.code({0xe4, 0x60});  // in al, 0x60
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    // Only AL is replaced by the low byte 0xcd; the upper 24 bits of EAX keep their ones.
    EXPECT_EQ(e.regs.eax, 0xffffffcdu);
    // The callback hands back more bits than the one byte asked for, so the emulator has to cut
    // the value to the operand width itself.
    EXPECT_EQ(e.log[0], (mem_access{ACC_IN, x86_seg_none, 0x60, 1, 0x1234abcd}));

    e.regs.edx = 0x1f0;
    e.regs.eax = 0xaabbccdd;
    e.code({0x66, 0xef});  // out dx, ax
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    // The value is cut to the operand size before the callback sees it: 0xaabbccdd goes out as
    // 0xccdd.
    EXPECT_EQ(e.log[0], (mem_access{ACC_OUT, x86_seg_none, 0x1f0, 2, 0xccdd}));

    e.ports[0xcfc] = 0x80000001;
    e.regs.edx = 0xcfc;
    e.code({0xed});  // in eax, dx
    ASSERT_EQ(e.run(), X86EMUL_RC_OK);
    EXPECT_EQ(e.regs.eax, 0x80000001u);

    env f;
    f.ops.read_io = nullptr;
    f.ops.write_io = nullptr;
    for (std::vector<u8> insn : {std::vector<u8>{0xe4, 0x60}, {0xe6, 0x60}, {0x6c}, {0x6e}}) {
        f.code(insn);
        EXPECT_EQ(f.run(), X86EMUL_RC_CANNOT);
    }
}

// One port access with its privilege state, its TSS and its piece of the I/O bitmap. The map is
// consulted when CPL is above IOPL or in virtual-8086 mode.
struct perm_case {
    const char *what;
    unsigned int cpl;
    u32 eflags;       // IOPL and VM
    u32 tss_limit;
    u8 tss_type;
    bool present;
    unsigned int port, bytes;
    // Sixteen bits are needed because an access can cross into the next map byte. Port 0x3FF is
    // bit 7 of its byte, so port 0x400 is bit 8 here and 0x0100 refuses a 2-byte access.
    u16 bitmap_at_port;  // 16 bits from the port's byte of the map
    int rc;
};

TEST(EmulatePortIo, PermissionCheck)
{
    constexpr int OK = X86EMUL_RC_OK, GP = X86EMUL_RC_FAULT;
    // The check reads two map bytes, so both must lie within the TSS limit. For port 0x60 they are
    // at 0x1000 + 12 = 0x100c and at 0x100d: limit 0x100d passes, 0x100c faults even with the bits
    // clear. Limit 0x66 cuts off the second byte of the map base field. The V86 rows use CPL 0 and
    // IOPL 3 to show that neither bypasses the map there.
    const perm_case cases[] = {
        {"CPL 0 <= IOPL 0", 0, 0x2, 0, 0, false, 0x60, 1, 0xffff, OK},
        {"CPL 3 <= IOPL 3", 3, 0x3002, 0, 0, false, 0x60, 1, 0xffff, OK},
        {"CPL 3, IOPL 0, bit clear", 3, 0x2, 0x2067, 0xb, true, 0x60, 1, 0x0000, OK},
        {"CPL 3, IOPL 0, bit set", 3, 0x2, 0x2067, 0xb, true, 0x60, 1, 0x0001, GP},
        {"available TSS", 3, 0x2, 0x2067, 0x9, true, 0x61, 1, 0x0000, OK},
        {"bit of another port set", 3, 0x2, 0x2067, 0xb, true, 0x61, 1, 0x0001, OK},
        {"2 bytes at 0x3FF: bit of 0x400", 3, 0x2, 0x2067, 0xb, true, 0x3ff, 2, 0x0100, GP},
        {"2 bytes at 0x3FF: bits clear", 3, 0x2, 0x2067, 0xb, true, 0x3ff, 2, 0xfe7f, OK},
        {"4 bytes at 0x3FE: bit of 0x401", 3, 0x2, 0x2067, 0xb, true, 0x3fe, 4, 0x0200, GP},
        {"TSS limit 0x66", 3, 0x2, 0x66, 0xb, true, 0x60, 1, 0x0000, GP},
        {"TSS not present", 3, 0x2, 0x2067, 0xb, false, 0x60, 1, 0x0000, GP},
        {"an LDT in TR", 3, 0x2, 0x2067, 0x2, true, 0x60, 1, 0x0000, GP},
        {"a 16-bit TSS", 3, 0x2, 0x2067, 0x3, true, 0x60, 1, 0x0000, GP},
        {"map byte beyond the limit", 3, 0x2, 0x100c, 0xb, true, 0x60, 1, 0x0000, GP},
        {"map byte at the limit - 1", 3, 0x2, 0x100d, 0xb, true, 0x60, 1, 0x0000, OK},
        {"V86 with IOPL 3 still reads the map", 0, 0x23002, 0x2067, 0xb, true, 0x60, 1, 0x0001, GP},
        {"V86, bit clear", 0, 0x23002, 0x2067, 0xb, true, 0x60, 1, 0x0000, OK},
    };
    const unsigned long tss = 0x100000;
    const u16 map_base = 0x1000;
    for (const auto &c : cases) {
        env e;
        e.set_cpl(c.cpl);
        e.regs.eflags = c.eflags;
        e.set_tss(tss, c.tss_limit, map_base);
        // The row's type and present bit are written after set_tss(), so they have the last word
        // over the descriptor.
        e.segs[x86_seg_tr].attr.fields.type = c.tss_type;
        e.segs[x86_seg_tr].attr.fields.p = c.present;
        e.poke(x86_seg_none, tss + map_base + c.port / 8, c.bitmap_at_port, 2);
        e.regs.edx = c.port;
        e.code({c.bytes == 1 ? (u8)0xec : (u8)0xed});
        if (c.bytes == 2)
            e.code({0x66, 0xed});
        ASSERT_EQ(e.run(), c.rc) << c.what;
        if (c.rc == GP) {
            ASSERT_EQ(e.exceptions.size(), 1u) << c.what;
            EXPECT_EQ(e.exceptions[0], std::make_pair(13, 0)) << c.what;
            // A refused access must never reach the port, since even a read can have side effects
            // on a device.
            EXPECT_EQ(e.calls[ACC_IN], 0) << c.what;
        } else {
            EXPECT_EQ(e.calls[ACC_IN], 1) << c.what;
        }
    }

    // Without read_segment the privilege level is unknown.
    env u;
    u.ops.read_segment = nullptr;
    u.code({0xec});
    EXPECT_EQ(u.run(), X86EMUL_RC_CANNOT);
}

}  // namespace
