// Control transfer and segment loading: descriptor checks in protected
// mode, real-mode segments, near and far transfers, IRET and software
// interrupts.
#include <gtest/gtest.h>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

constexpr int OK = X86EMUL_RC_OK, FAULT = X86EMUL_RC_FAULT, CANNOT = X86EMUL_RC_CANNOT;
// Linear addresses of the two tables, far enough apart that entries placed just past the GDT limit
// do not reach the LDT.
constexpr unsigned long GDT = 0x10000, LDT = 0x11000;

// flags: the G (8), D/B (4), L (2) and AVL (1) nibble.
u64 descriptor(u32 base, u32 limit, u8 access, u8 flags = 0)
{
    // The low word takes limit bits 0-15 and base bits 0-15; the remaining pieces are spread over
    // the high word. Base 0x12345678, limit 0xabcde, access 0x92 and flags 0xc give the words
    // 0x5678bcde and 0x12ca9234.
    u32 a = (limit & 0xffff) | (base << 16);
    u32 b = ((base >> 16) & 0xff) | ((u32)access << 8) | (limit & 0xf0000) | ((u32)flags << 20) |
            (base & 0xff000000u);
    return ((u64)b << 32) | a;
}

// Access bytes.
constexpr u8 DATA_RW = 0x93, DATA_RO = 0x91, CODE_XR = 0x9b, CODE_X = 0x99, CODE_CONF = 0x9f;
// Bit 4 of the access byte is clear, which marks a system descriptor and not code or data.
constexpr u8 LDT_DESC = 0x82;
// Replaces bits 5-6 of the access byte, so dpl(0x93, 3) is 0xf3.
constexpr u8 dpl(u8 access, unsigned int n) { return (u8)((access & ~0x60) | (n << 5)); }
constexpr u8 not_accessed(u8 access) { return access & ~1; }
constexpr u8 not_present(u8 access) { return access & ~0x80; }

// Protected mode with a GDT of 16 entries and an LDT of 4.
struct pm_env : env {
    pm_env()
    {
        use_system(true);
        segs[x86_seg_gdtr].base = GDT;
        // A limit is the offset of the last valid byte: 16 entries of 8 bytes end at 0x7f, so
        // selector 0x78 is the last that fits.
        segs[x86_seg_gdtr].limit = 0x7f;
        segs[x86_seg_ldtr].base = LDT;
        segs[x86_seg_ldtr].limit = 0x1f;
        // A recognisable old value, so that a test can tell a refused load from one that went
        // through.
        segs[x86_seg_ds].sel = 0x1234;
        segs[x86_seg_ss].sel = 0x10;
        segs[x86_seg_cs].sel = 0x08;
    }
    // Bit 2 of the selector picks the table, and dropping the low three bits leaves the index
    // times 8. Selector 0x1b maps to GDT + 0x18, and 0x0c to LDT + 8.
    unsigned long desc_addr(u16 sel) const { return ((sel & 4) ? LDT : GDT) + (sel & 0xfff8); }
    // Does not check the table limit, so a well-formed descriptor can sit past the end; such a
    // case then fails because of the limit alone.
    void put(u16 sel, u64 d) { poke(x86_seg_none, desc_addr(sel), d, 8); }
};

// MOV Sreg, AX with the segment's number in the ModRM reg field.
std::vector<u8> mov_sreg_ax(unsigned int sreg) { return {0x8e, (u8)(0xc0 | (sreg << 3))}; }
constexpr unsigned int ES = 0, CS = 1, SS = 2, DS = 3;
// Indexed by the ModRM segment numbers above, so the order must match them.
const x86_segment seg_of[] = {x86_seg_es, x86_seg_cs, x86_seg_ss, x86_seg_ds};

// One load of a segment register from AX. A non-zero vector also implies an error code, derived
// from sel by the test body.
struct load_case {
    const char *what;
    unsigned int sreg;
    u16 sel;
    u64 desc;  // placed at the selector's slot
    unsigned int cpl;
    int vector;  // 0: the load succeeds
};

TEST(EmulateSegments, ProtectedModeDescriptorChecks)
{
    // The rows pair cases that differ in one property. For data the DPL must be at least both CPL
    // and RPL, so DPL 2 with RPL 3 fails even at CPL 0, while conforming code is exempt. SS needs
    // writable data whose DPL equals both RPL and CPL.
    const load_case cases[] = {
        {"data into DS", DS, 0x18, descriptor(0, 0xfffff, DATA_RW, 0xc), 0, 0},
        {"null into DS", DS, 0x00, 0, 0, 0},
        {"null with RPL 3 into ES", ES, 0x03, 0, 3, 0},
        {"null into SS", SS, 0x00, 0, 0, 10},
        {"null with RPL 3 into SS", SS, 0x03, 0, 3, 10},
        {"null into CS", CS, 0x00, 0, 0, 10},
        {"not present data", DS, 0x18, descriptor(0, 0xffff, not_present(DATA_RW)), 0, 11},
        {"not present SS", SS, 0x18, descriptor(0, 0xffff, not_present(DATA_RW)), 0, 11},
        {"last entry within the limit", DS, 0x78, descriptor(0, 0xffff, DATA_RW), 0, 0},
        {"entry past the GDT limit", DS, 0x80, descriptor(0, 0xffff, DATA_RW), 0, 10},
        {"system descriptor into DS", DS, 0x18, descriptor(0, 0xffff, LDT_DESC), 0, 10},
        {"execute-only code into DS", DS, 0x18, descriptor(0, 0xffff, CODE_X), 0, 10},
        {"readable code into DS", DS, 0x18, descriptor(0, 0xffff, CODE_XR), 0, 0},
        {"DPL 0 data at CPL 3", DS, 0x1b, descriptor(0, 0xffff, DATA_RW), 3, 10},
        {"DPL 3 data, RPL 3, CPL 0", DS, 0x1b, descriptor(0, 0xffff, dpl(DATA_RW, 3)), 0, 0},
        {"DPL 2 data with RPL 3", DS, 0x1b, descriptor(0, 0xffff, dpl(DATA_RW, 2)), 0, 10},
        {"DPL 3 data at CPL 3", ES, 0x1b, descriptor(0, 0xffff, dpl(DATA_RW, 3)), 3, 0},
        {"conforming code into DS at CPL 3", DS, 0x1b, descriptor(0, 0xffff, CODE_CONF), 3, 0},
        {"writable SS", SS, 0x18, descriptor(0, 0xffff, DATA_RW), 0, 0},
        {"read-only SS", SS, 0x18, descriptor(0, 0xffff, DATA_RO), 0, 10},
        {"code into SS", SS, 0x18, descriptor(0, 0xffff, CODE_XR), 0, 10},
        {"SS with RPL 1 != DPL", SS, 0x19, descriptor(0, 0xffff, DATA_RW), 0, 10},
        {"SS DPL 3 at CPL 0", SS, 0x1b, descriptor(0, 0xffff, dpl(DATA_RW, 3)), 0, 10},
        {"SS DPL 3 at CPL 3", SS, 0x1b, descriptor(0, 0xffff, dpl(DATA_RW, 3)), 3, 0},
        {"CS with RPL 3 != DPL 0 at CPL 0", CS, 0x1b, descriptor(0, 0xffff, CODE_XR), 0, 10},
        {"CS with RPL = DPL", CS, 0x18, descriptor(0, 0xffff, CODE_XR), 0, 0},
        {"data into CS", CS, 0x18, descriptor(0, 0xffff, DATA_RW), 0, 10},
        {"conforming CS with RPL 3", CS, 0x1b, descriptor(0, 0xffff, CODE_CONF), 0, 0},
        {"LDT entry into DS", DS, 0x0c, descriptor(0, 0xffff, DATA_RW), 0, 0},
        {"LDT entry past its limit", DS, 0x24, descriptor(0, 0xffff, DATA_RW), 0, 10},
    };
    for (const load_case &c : cases) {
        // A fresh environment for each row, so no selector or descriptor carries over from the one
        // before.
        pm_env e;
        e.set_cpl(c.cpl);
        e.put(c.sel, c.desc);
        // The upper half of EAX is filled to show that only the low 16 bits act as the selector.
        e.regs.eax = 0xabcd0000u | c.sel;
        e.code(mov_sreg_ax(c.sreg));
        const x86_segment seg = seg_of[c.sreg];
        // Copied by value before the run, since the reference into segs would show the new
        // contents.
        const segment_register before = e.segs[seg];
        if (!c.vector) {
            ASSERT_EQ(e.run(), OK) << c.what;
            EXPECT_TRUE(e.exceptions.empty()) << c.what;
            // Selectors 0 to 3 are all null. The row that loads 0x03 must therefore read back as
            // 0, with the RPL dropped too.
            if ((c.sel & 0xfffc) == 0) {
                const segment_register &r = e.segs[seg];
                EXPECT_TRUE(r.sel == 0 && r.attr.bytes == 0 && r.limit == 0 && r.base == 0)
                    << c.what << ": a null load is an all-zero register";
            } else {
                EXPECT_EQ(e.segs[seg].sel, c.sel) << c.what;
            }
            EXPECT_EQ(e.regs.eip, 0x1002u) << c.what;
            // Only a load of SS holds off interrupts for the next instruction; the flag must stay
            // clear for the other registers.
            EXPECT_EQ(e.ctxt.retire.flags.mov_ss, c.sreg == SS) << c.what;
            continue;
        }
        ASSERT_EQ(e.run(), FAULT) << c.what;
        ASSERT_EQ(e.exceptions.size(), 1u) << c.what;
        // The error code is the selector without its RPL bits, so 0x1b reports 0x18 while the LDT
        // selector 0x24 stays 0x24.
        EXPECT_EQ(e.exceptions[0], std::make_pair(c.vector, c.sel & 0xfffc)) << c.what;
        EXPECT_EQ(e.segs[seg].sel, before.sel) << c.what << ": nothing loaded";
        // A fault leaves EIP at the instruction, which code() places at 0x1000 by default.
        EXPECT_EQ(e.regs.eip, 0x1000u) << c.what;
    }
}

TEST(EmulateSegments, DescriptorFieldsAndAccessedBit)
{
    pm_env e;
    // Base 0x12345678, limit 0xABCDE in 4 KB pages, D/B and G, accessed clear.
    e.put(0x28, descriptor(0x12345678, 0xabcde, not_accessed(dpl(DATA_RW, 0)), 0xc));
    e.regs.eax = 0x28;
    e.code(mov_sreg_ax(ES));
    ASSERT_EQ(e.run(), OK);
    const segment_register &r = e.segs[x86_seg_es];
    EXPECT_EQ(r.base, 0x12345678u);
    // With G set the limit counts 4 KB pages: 0xabcde becomes 0xabcde000 plus 0xfff.
    EXPECT_EQ(r.limit, 0xabcdefffu);
    // The descriptor was stored with access byte 0x92, so the 0x93 shows that the loaded register
    // gets the accessed bit as well as the table in memory. The flags nibble sits directly above
    // the access byte.
    EXPECT_EQ(r.attr.bytes, 0xc93) << "access byte with the accessed bit, then G and D/B";
    // The access byte occupies bits 8-15 of the high word, 4 bytes into the entry, so its accessed
    // bit is 0x100 there.
    const unsigned long b_addr = GDT + 0x28 + 4;
    EXPECT_EQ(e.peek(x86_seg_none, b_addr, 4) & 0x100, 0x100u);
    ASSERT_EQ(e.calls[ACC_CMPXCHG], 1);
    // The update is the last access logged, covers just the high word, and carries the same value
    // that memory holds afterwards.
    EXPECT_EQ(e.log.back(), (mem_access{ACC_CMPXCHG, x86_seg_none, b_addr, 4,
                                        e.peek(x86_seg_none, b_addr, 4)}));

    // Already accessed: no cmpxchg; byte-granular limit.
    pm_env f;
    // DATA_RO has the accessed bit set already, so there is nothing to write back. G is clear, so
    // the limit stays 0xffff bytes.
    f.put(0x30, descriptor(0x00010000, 0x0ffff, DATA_RO));
    f.regs.eax = 0x30;
    f.code(mov_sreg_ax(DS));
    ASSERT_EQ(f.run(), OK);
    EXPECT_EQ(f.calls[ACC_CMPXCHG], 0);
    EXPECT_EQ(f.segs[x86_seg_ds].limit, 0xffffu);
    EXPECT_EQ(f.segs[x86_seg_ds].base, 0x10000u);
}

TEST(EmulateSegments, AccessedBitRaceRereadsTheDescriptor)
{
    pm_env e;
    e.put(0x18, descriptor(0, 0xffff, not_accessed(DATA_RW)));
    // The first cmpxchg reports a lost race, and the second is allowed to succeed.
    e.fail_kind = ACC_CMPXCHG;
    e.fail_nth = 1;
    e.fail_rc = X86EMUL_RC_AGAIN;
    e.regs.eax = 0x18;
    e.code(mov_sreg_ax(DS));
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.calls[ACC_CMPXCHG], 2);
    int desc_reads = 0;
    // Descriptor reads are recognised by x86_seg_none, as the tables are addressed linearly. Two
    // passes over two 4-byte words make four.
    for (const mem_access &a : e.log)
        desc_reads += a.kind == ACC_READ && a.seg == x86_seg_none;
    EXPECT_EQ(desc_reads, 4) << "both words read again after the race";

    // A descriptor made not present meanwhile is caught on the second read.
    pm_env f;
    f.put(0x18, descriptor(0, 0xffff, not_accessed(DATA_RW)));
    // Stands in for another CPU that changes the entry between the read and the update. It clears
    // bit 15 of the high word, the present bit, and asks for a retry. The lambda captures nothing
    // and reaches the environment through current().
    f.ops.cmpxchg = [](x86_segment, unsigned long off, void *, void *, unsigned int,
                       x86_emulate_ctxt *) -> int {
        current()->poke(x86_seg_none, off, current()->peek(x86_seg_none, off, 4) & ~0x8000u, 4);
        return X86EMUL_RC_AGAIN;
    };
    f.regs.eax = 0x18;
    f.code(mov_sreg_ax(DS));
    EXPECT_EQ(f.run(), FAULT);
    // The retry must judge the new contents: reusing the words from the first read would load a
    // segment that is no longer present.
    EXPECT_EQ(f.exceptions[0], std::make_pair(11, 0x18));

    pm_env g;
    g.put(0x18, descriptor(0, 0xffff, not_accessed(DATA_RW)));
    g.fail_kind = ACC_CMPXCHG;
    g.fail_nth = 1;
    // Only RC_AGAIN leads to a retry. Another failure code ends the instruction and is returned as
    // it is, with DS unchanged.
    g.fail_rc = X86EMUL_RC_CANNOT;
    g.regs.eax = 0x18;
    g.code(mov_sreg_ax(DS));
    EXPECT_EQ(g.run(), CANNOT);
    EXPECT_EQ(g.segs[x86_seg_ds].sel, 0x1234);
}

TEST(EmulateSegments, RealAndVirtual8086ModeSegments)
{
    // Both modes must form the base from the selector alone, though they are reached by different
    // routes: a system setup without protection, or the VM flag.
    for (bool vm86 : {false, true}) {
        env e;
        if (vm86)
            e.regs.eflags |= EF_VM;  // no read_cr: protected mode unless VM
        else
            e.use_system(false);
        e.segs[x86_seg_ds].limit = 0xffff;
        e.segs[x86_seg_ds].attr.bytes = 0x93;
        e.regs.eax = 0x1234;
        e.code({0x8e, 0xd8});  // mov ds, ax
        ASSERT_EQ(e.run(), OK);
        EXPECT_EQ(e.segs[x86_seg_ds].sel, 0x1234);
        // The base is the selector times 16: 0x1234 becomes 0x12340.
        EXPECT_EQ(e.segs[x86_seg_ds].base, 0x12340u);
        EXPECT_EQ(e.segs[x86_seg_ds].limit, 0xffffu) << "limit and attributes kept";
        EXPECT_EQ(e.segs[x86_seg_ds].attr.bytes, 0x93);
        EXPECT_EQ(e.calls[ACC_READ], 0) << "no descriptor is read";
    }
}

TEST(EmulateSegments, SegmentRegisterInstructions)
{
    // MOV r/m, Sreg: 2 bytes to memory, the operand size to a register.
    env e;
    e.segs[x86_seg_fs].sel = 0x2b;
    // All ones beforehand, so the result 0x2b proves that the upper half of the register is
    // cleared.
    e.regs.eax = 0xffffffff;
    e.regs.ebx = 0x2000;
    // The filler shows that the store to memory is 2 bytes wide even with a 32-bit operand size:
    // the upper 0xaaaa survives.
    e.poke(x86_seg_ds, 0x2000, 0xaaaaaaaa, 4);
    e.code({0x8c, 0xe0});  // mov eax, fs
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eax, 0x2bu);
    e.code({0x8c, 0x23});  // mov [ebx], fs
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.peek(x86_seg_ds, 0x2000, 4), 0xaaaa002bu);
    e.code({0x8c, 0xf0});  // reg field 6: no such segment register
    EXPECT_EQ(e.run(), FAULT);
    // Vector 6 is the invalid-opcode fault, which has no error code; the log records that as -1.
    // The last entry is checked because the list grows over the runs of one environment.
    EXPECT_EQ(e.exceptions.back(), std::make_pair(6, -1));
    // Reg field 7, in the direction that loads a segment register.
    e.code({0x8e, 0xf8});
    EXPECT_EQ(e.run(), FAULT);
    EXPECT_EQ(e.exceptions.back(), std::make_pair(6, -1));

    // PUSH Sreg: a 4-byte item holds the attribute word above the selector.
    env p;
    p.regs.esp = 0x3000;
    p.segs[x86_seg_gs].sel = 0x33;
    p.segs[x86_seg_gs].attr.bytes = 0xcf3;
    p.code({0x0f, 0xa8});  // push gs
    ASSERT_EQ(p.run(), OK);
    EXPECT_EQ(p.regs.esp, 0x2ffcu);
    // The attributes 0xcf3 land in the upper half and the selector 0x33 in the lower.
    EXPECT_EQ(p.peek(x86_seg_ss, 0x2ffc, 4), 0x0cf30033u);
    p.code({0x66, 0x0e});  // push cs, 16-bit
    ASSERT_EQ(p.run(), OK);
    // The prefix makes the item 2 bytes, so ESP drops from 0x2ffc to 0x2ffa.
    EXPECT_EQ(p.regs.esp, 0x2ffau);

    // POP SS in real mode sets the interrupt shadow; POP DS does not.
    env r;
    r.use_system(false);
    r.regs.esp = 0x3000;
    r.poke(x86_seg_ss, 0x3000, 0x5678, 4);
    r.code({0x17});
    ASSERT_EQ(r.run(), OK);
    EXPECT_EQ(r.segs[x86_seg_ss].base, 0x56780u);
    // A 4-byte item is taken off the stack although only its low 16 bits serve as the selector.
    EXPECT_EQ(r.regs.esp, 0x3004u);
    EXPECT_TRUE(r.ctxt.retire.flags.mov_ss);
    r.regs.esp = 0x3000;
    r.code({0x1f});
    ASSERT_EQ(r.run(), OK);
    // The earlier POP SS left the flag set in the same context, so this also shows that each run
    // starts with it clear.
    EXPECT_FALSE(r.ctxt.retire.flags.mov_ss);

    env n;
    // Without the hook a segment cannot be loaded, and both POP and MOV must refuse.
    n.ops.write_segment = nullptr;
    n.code({0x1f});
    EXPECT_EQ(n.run(), CANNOT);
    n.code({0x8e, 0xd8});
    EXPECT_EQ(n.run(), CANNOT);
}

TEST(EmulateSegments, LoadFarPointer)
{
    struct { const char *what; std::vector<u8> insn; x86_segment seg; bool op16; } cases[] = {
        {"les", {0xc4, 0x03}, x86_seg_es, false},
        {"lds 16-bit", {0x66, 0xc5, 0x03}, x86_seg_ds, true},
        {"lss", {0x0f, 0xb2, 0x03}, x86_seg_ss, false},
        {"lfs", {0x0f, 0xb4, 0x03}, x86_seg_fs, false},
        {"lgs", {0x0f, 0xb5, 0x03}, x86_seg_gs, false},
    };
    for (auto &c : cases) {
        env e;
        e.use_system(false);
        e.regs.ebx = 0x2000;
        e.regs.eax = 0xeeeeeeee;
        e.poke(x86_seg_ds, 0x2000, 0x9abcdef0, 4);
        e.poke(x86_seg_ds, 0x2004, 0x4321, 2);
        // Overwrites the upper half of the first value, so the order of the pokes matters. Memory
        // then reads as offset 0x1234def0 with selector 0x4321 in the 32-bit form, and as offset
        // 0xdef0 with selector 0x1234 in the 16-bit form.
        e.poke(x86_seg_ds, 0x2002, 0x1234, 2);  // the selector of the 16-bit form
        e.code(c.insn);
        ASSERT_EQ(e.run(), OK) << c.what;
        EXPECT_EQ(e.segs[c.seg].sel, c.op16 ? 0x1234 : 0x4321) << c.what;
        // The 16-bit form replaces only AX, so the 0xeeee filler stays in the upper half.
        EXPECT_EQ(e.regs.eax, c.op16 ? 0xeeeedef0u : 0x1234def0u) << c.what;
    }
    env r;
    // ModRM 0xc3 names a register, which cannot hold a far pointer, so the invalid-opcode fault is
    // expected.
    r.code({0xc4, 0xc3});  // register operand
    EXPECT_EQ(r.run(), FAULT);
    EXPECT_EQ(r.exceptions[0], std::make_pair(6, -1));
}

// ---- Control transfer ----

struct jump_case {
    const char *what;
    std::vector<u8> insn;
    u32 eip;  // where the instruction sits
    u32 ecx, eflags;
    // The code size, 16 or 32. It sets the default operand size as well as whether LOOP and JCXZ
    // count in CX or ECX.
    unsigned int addr_size;
    u32 want_eip, want_ecx;
};

TEST(EmulateControl, RelativeJumpsAndLoops)
{
    // Targets count from the end of the instruction. In the short wrap case 0xfffe + 2 + 0x10 is
    // 0x10010, cut to 0x10; with the 66 prefix 0x11004 + 0x1000 is 0x12004, cut to 0x2004. In the
    // 16-bit LOOP, CX is 0 and wraps to 0xffff without borrowing from the upper half, which gives
    // 0x1ffff and a taken jump.
    const jump_case cases[] = {
        {"jmp short forward", {0xeb, 0x10}, 0x1000, 0, 0, 32, 0x1012, 0},
        {"jmp short back", {0xeb, 0xfe}, 0x1000, 0, 0, 32, 0x1000, 0},
        {"jmp short wraps in 16-bit code", {0xeb, 0x10}, 0xfffe, 0, 0, 16, 0x10, 0},
        {"jmp near 32", {0xe9, 0x00, 0x01, 0x00, 0x00}, 0x1000, 0, 0, 32, 0x1105, 0},
        {"jmp near 16 wraps", {0xe9, 0x00, 0xf0}, 0x2000, 0, 0, 16, 0x1003, 0},
        {"jmp near with 66 in 32-bit code", {0x66, 0xe9, 0x00, 0x10}, 0x11000, 0, 0, 32, 0x2004, 0},
        {"jz taken", {0x74, 0x20}, 0x1000, 0, EF_ZF, 32, 0x1022, 0},
        {"jz not taken", {0x74, 0x20}, 0x1000, 0, 0, 32, 0x1002, 0},
        {"jl near taken (SF != OF)", {0x0f, 0x8c, 0x00, 0x01, 0x00, 0x00}, 0x1000, 0, EF_SF, 32,
         0x1106, 0},
        {"jg near not taken", {0x0f, 0x8f, 0x00, 0x01, 0x00, 0x00}, 0x1000, 0, EF_SF, 32, 0x1006, 0},
        {"loop 16-bit address: only CX counts", {0xe2, 0x10}, 0x1000, 0x10000, 0, 16, 0x1012,
         0x1ffff},
        {"loop to zero falls through", {0xe2, 0x10}, 0x1000, 1, 0, 32, 0x1002, 0},
        {"loop 32-bit", {0xe2, 0x10}, 0x1000, 0x10000, 0, 32, 0x1012, 0xffff},
        {"loope with ZF clear", {0xe1, 0x10}, 0x1000, 5, 0, 32, 0x1002, 4},
        {"loope with ZF set", {0xe1, 0x10}, 0x1000, 5, EF_ZF, 32, 0x1012, 4},
        {"loopne with ZF set", {0xe0, 0x10}, 0x1000, 5, EF_ZF, 32, 0x1002, 4},
        {"loopne with ZF clear", {0xe0, 0x10}, 0x1000, 5, 0, 32, 0x1012, 4},
        {"jecxz taken, ECX kept", {0xe3, 0x10}, 0x1000, 0, 0, 32, 0x1012, 0},
        {"jecxz not taken", {0xe3, 0x10}, 0x1000, 0x10000, 0, 32, 0x1002, 0x10000},
        {"jcxz 16-bit looks at CX only", {0xe3, 0x10}, 0x1000, 0x10000, 0, 16, 0x1012, 0x10000},
    };
    for (const jump_case &c : cases) {
        env e;
        e.ctxt.addr_size = c.addr_size;
        e.regs.ecx = c.ecx;
        // Bit 1 of EFLAGS is fixed at 1, so it is added to the flags of each row.
        e.regs.eflags = c.eflags | 2;
        e.code(c.insn, c.eip);
        ASSERT_EQ(e.run(), OK) << c.what;
        EXPECT_EQ(e.regs.eip, c.want_eip) << c.what;
        EXPECT_EQ(e.regs.ecx, c.want_ecx) << c.what;
    }
}

// Every condition of Jcc agrees with SETcc (checked against the host).
TEST(EmulateControl, JccFollowsTheConditions)
{
    // Single flags plus combinations that matter to the compound conditions, such as SF with OF,
    // where the signed comparisons see the two as equal.
    const u32 flag_sets[] = {0, EF_CF, EF_ZF, EF_SF, EF_OF, EF_PF, EF_SF | EF_OF, EF_ZF | EF_CF,
                             EF_SF | EF_ZF};
    for (unsigned int cc = 0; cc < 16; cc++) {
        for (u32 fl : flag_sets) {
            env s;
            s.regs.eflags = fl | 2;
            // SETcc and Jcc number their conditions alike in the low four bits of the opcode, so
            // one cc value drives both instructions.
            s.code({0x0f, (u8)(0x90 + cc), 0xc0});  // setcc al
            ASSERT_EQ(s.run(), OK);
            const bool taken = s.regs.eax & 1;
            env j;
            j.regs.eflags = fl | 2;
            j.code({(u8)(0x70 + cc), 0x40});
            ASSERT_EQ(j.run(), OK);
            // The jump is 2 bytes long, so it ends at 0x1002, or at 0x1042 with the displacement
            // of 0x40 added.
            EXPECT_EQ(j.regs.eip, taken ? 0x1042u : 0x1002u) << cc << " flags " << fl;
        }
    }
}

TEST(EmulateControl, NearCallsAndReturns)
{
    env e;
    e.regs.esp = 0x3000;
    e.code({0xe8, 0x00, 0x01, 0x00, 0x00});  // call +0x100
    ASSERT_EQ(e.run(), OK);
    // The call is 5 bytes long: 0x1005 is the return address, and 0x100 more is the target.
    EXPECT_EQ(e.regs.eip, 0x1105u);
    EXPECT_EQ(e.regs.esp, 0x2ffcu);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x2ffc, 4), 0x1005u);

    e.code({0xc2, 0x08, 0x00}, 0x1105);  // ret 8
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eip, 0x1005u);
    // The return address takes 4 bytes and the immediate drops 8 more: 0x2ffc + 4 + 8.
    EXPECT_EQ(e.regs.esp, 0x3008u);

    // 16-bit call and return on a 16-bit stack.
    env s;
    s.ctxt.addr_size = 16;
    s.ctxt.sp_size = 16;
    s.regs.esp = 0xabcd0000;  // SP wraps to 0xFFFE
    s.code({0xe8, 0x10, 0x00}, 0x100);
    ASSERT_EQ(s.run(), OK);
    // Only SP moves on a 16-bit stack; the upper half 0xabcd must come through the wrap unchanged,
    // here and again when the return wraps SP back to 0.
    EXPECT_EQ(s.regs.esp, 0xabcdfffeu);
    EXPECT_EQ(s.regs.eip, 0x113u);
    EXPECT_EQ(s.peek(x86_seg_ss, 0xfffe, 2), 0x103u);
    s.code({0xc3}, 0x113);
    ASSERT_EQ(s.run(), OK);
    EXPECT_EQ(s.regs.eip, 0x103u);
    EXPECT_EQ(s.regs.esp, 0xabcd0000u);

    // Indirect call and jump through a register and through memory.
    env i;
    i.regs.esp = 0x3000;
    i.regs.eax = 0x4000;
    i.code({0xff, 0xd0});  // call eax
    ASSERT_EQ(i.run(), OK);
    EXPECT_EQ(i.regs.eip, 0x4000u);
    EXPECT_EQ(i.peek(x86_seg_ss, 0x2ffc, 4), 0x1002u);
    i.regs.ebx = 0x2000;
    i.poke(x86_seg_ds, 0x2000, 0x5000, 4);
    i.code({0xff, 0x23});  // jmp [ebx]
    ASSERT_EQ(i.run(), OK);
    EXPECT_EQ(i.regs.eip, 0x5000u);
    // Still the value left by the call, as a jump pushes nothing.
    EXPECT_EQ(i.regs.esp, 0x2ffcu);

    // These ModRM bytes have reg fields 3 and 5 with a register operand. A far pointer needs
    // memory for its selector, so both are refused as invalid.
    for (u8 modrm : {0xd8, 0xe8}) {  // far call and jump through a register
        env u;
        u.code({0xff, modrm});
        EXPECT_EQ(u.run(), FAULT);
        EXPECT_EQ(u.exceptions[0], std::make_pair(6, -1));
    }
}

TEST(EmulateControl, RealModeFarTransfers)
{
    env e;
    e.use_system(false);
    e.ctxt.addr_size = e.ctxt.sp_size = 16;
    e.regs.esp = 0x2000;
    e.segs[x86_seg_cs].sel = 0x0100;
    // The operand holds the offset before the selector, each little-endian. At 0x10 the 5-byte
    // instruction gives the return offset 0x15.
    e.code({0x9a, 0x34, 0x12, 0x00, 0x20}, 0x10);  // call 2000:1234
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_cs].sel, 0x2000);
    EXPECT_EQ(e.segs[x86_seg_cs].base, 0x20000u);
    EXPECT_EQ(e.regs.eip, 0x1234u);
    EXPECT_EQ(e.regs.esp, 0x1ffcu);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x1ffe, 2), 0x0100u) << "CS pushed first";
    EXPECT_EQ(e.peek(x86_seg_ss, 0x1ffc, 2), 0x0015u) << "then the return offset";

    e.code({0xca, 0x04, 0x00}, 0x1234);  // retf 4
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_cs].sel, 0x0100);
    EXPECT_EQ(e.segs[x86_seg_cs].base, 0x1000u);
    EXPECT_EQ(e.regs.eip, 0x15u);
    // Two 2-byte items and the immediate 4 are released: 0x1ffc + 4 + 4.
    EXPECT_EQ(e.regs.esp, 0x2004u);

    e.code({0xea, 0x00, 0x01, 0x00, 0xf0});  // jmp f000:0100
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_cs].base, 0xf0000u);
    EXPECT_EQ(e.regs.eip, 0x100u);

    // Far call through memory: offset, then selector.
    e.regs.ebx = 0x3000;
    e.regs.esp = 0x2000;
    e.poke(x86_seg_ds, 0x3000, 0x0040, 2);
    e.poke(x86_seg_ds, 0x3002, 0x0070, 2);
    // Uses the CS of 0xf000 left by the jump above, which is the selector expected on the stack.
    // The instruction is 2 bytes long, so the return offset is 0x12.
    e.code({0xff, 0x1f}, 0x10);  // call far [bx]
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.segs[x86_seg_cs].sel, 0x70);
    EXPECT_EQ(e.regs.eip, 0x40u);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x1ffc, 2), 0x12u);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x1ffe, 2), 0xf000u);

    env n;
    // The far call has to read CS in order to push it, so it cannot proceed without this hook.
    n.ops.read_segment = nullptr;
    n.code({0x9a, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(n.run(), CANNOT);
    // The one fetch is the opcode itself.
    EXPECT_EQ(n.calls[ACC_FETCH], 1) << "refused before the operands are fetched";
}

TEST(EmulateControl, ProtectedModeFarCall)
{
    pm_env e;
    e.regs.esp = 0x3000;
    // Attributes are given to CS so that the pushed item shows where they go.
    e.segs[x86_seg_cs].attr.bytes = 0xc9b;
    e.put(0x20, descriptor(0, 0xfffff, CODE_XR, 0xc));
    e.code({0x9a, 0x00, 0x50, 0x00, 0x00, 0x20, 0x00});  // call 0020:00005000
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eip, 0x5000u);
    EXPECT_EQ(e.segs[x86_seg_cs].sel, 0x20);
    EXPECT_EQ(e.peek(x86_seg_ss, 0x2ffc, 4), 0x0c9b0008u) << "attribute word above the selector";
    // The instruction is 7 bytes long: opcode, 4-byte offset and 2-byte selector.
    EXPECT_EQ(e.peek(x86_seg_ss, 0x2ff8, 4), 0x1007u);

    // A failed CS load leaves the pushes in memory, ESP and EIP as they were.
    pm_env f;
    f.regs.esp = 0x3000;
    // A data descriptor, which CS refuses. The refusal comes only after both pushes have been
    // written.
    f.put(0x20, descriptor(0, 0xfffff, DATA_RW, 0xc));
    f.code({0x9a, 0x00, 0x50, 0x00, 0x00, 0x20, 0x00});
    ASSERT_EQ(f.run(), FAULT);
    EXPECT_EQ(f.exceptions[0], std::make_pair(10, 0x20));
    // The pushes moved ESP only in the emulator's working registers, and a fault drops those. The
    // stale items lie below the restored ESP.
    EXPECT_EQ(f.regs.esp, 0x3000u);
    EXPECT_EQ(f.regs.eip, 0x1000u);
    EXPECT_EQ(f.peek(x86_seg_ss, 0x2ff8, 4), 0x1007u);
}

TEST(EmulateControl, RealModeIret)
{
    env e;
    e.use_system(false);
    e.ctxt.addr_size = e.ctxt.sp_size = 16;
    e.regs.esp = 0x2000;
    e.regs.eflags = 0x00240002;  // AC and ID: the upper half stays
    e.poke(x86_seg_ss, 0x2000, 0x0123, 2);  // IP
    e.poke(x86_seg_ss, 0x2002, 0x0456, 2);  // CS
    e.poke(x86_seg_ss, 0x2004, 0xffff, 2);  // FLAGS
    e.code({0xcf});
    ASSERT_EQ(e.run(), OK);
    EXPECT_EQ(e.regs.eip, 0x123u);
    EXPECT_EQ(e.segs[x86_seg_cs].base, 0x4560u);
    EXPECT_EQ(e.regs.esp, 0x2006u);
    // The popped 0xffff joins the kept upper half to make 0x24ffff. Masking with 0x257fd5 leaves
    // 0x247fd5, and bit 1 is then forced on.
    EXPECT_EQ(e.regs.eflags, 0x00247fd7u) << "writable bits only, bit 1 set, IOPL at CPL 0";

    // 32-bit IRET: VM, VIF and VIP are never taken from the stack.
    env d;
    d.use_system(false);
    d.regs.esp = 0x2000;
    d.poke(x86_seg_ss, 0x2000, 0x0123, 4);
    d.poke(x86_seg_ss, 0x2004, 0x0456, 4);
    // Sets VM, VIF and VIP along with RF, so the result shows which of them get through. The masks
    // give 0x257fd7, and dropping RF from that leaves 0x247fd7.
    d.poke(x86_seg_ss, 0x2008, 0x003f7fff, 4);
    d.code({0xcf});
    ASSERT_EQ(d.run(), OK);
    EXPECT_EQ(d.regs.eflags, 0x00247fd7u) << "RF is cleared by the commit";
    // Three 4-byte items are popped, and no stack pointer follows them in real mode.
    EXPECT_EQ(d.regs.esp, 0x200cu);

    // Protected mode: refused before any memory access.
    pm_env p;
    p.code({0xcf});
    EXPECT_EQ(p.run(), CANNOT);
    EXPECT_EQ(p.calls[ACC_READ], 0);
}

TEST(EmulateControl, SoftwareInterrupts)
{
    // For a delivered interrupt, len is the whole instruction length with prefixes, so 3E CD FF
    // counts 3. The row that returns OK reaches no hook, and its vector and len are not looked at.
    struct { const char *what; std::vector<u8> insn; u32 eflags; int rc; int vector, len; } cases[] = {
        {"int3", {0xcc}, 0, FAULT, 3, 1},
        {"int 0x21", {0xcd, 0x21}, 0, FAULT, 0x21, 2},
        {"int 0xff with a prefix", {0x3e, 0xcd, 0xff}, 0, FAULT, 0xff, 3},
        {"into with OF", {0xce}, EF_OF, FAULT, 4, 1},
        {"into without OF", {0xce}, 0, OK, -1, 0},
        {"icebp", {0xf1}, 0, FAULT, 1, 1},
    };
    for (auto &c : cases) {
        env e;
        e.use_system(false);
        e.regs.eflags = c.eflags | 2;
        e.code(c.insn);
        ASSERT_EQ(e.run(), c.rc) << c.what;
        if (c.rc == OK) {
            // INTO with OF clear is a plain one-byte instruction that completes and moves EIP on.
            EXPECT_EQ(e.regs.eip, 0x1001u) << c.what;
            EXPECT_TRUE(e.sys_log.empty()) << c.what;
            continue;
        }
        // EIP stays at the instruction, which is why the hook also needs the length to work out
        // the return address.
        EXPECT_EQ(e.regs.eip, 0x1000u) << c.what << ": frame not committed";
        ASSERT_EQ(e.sys_log.size(), 1u) << c.what;
        EXPECT_EQ(e.sys_log[0], (sys_call{"sw_interrupt", (unsigned long)c.vector, (u64)c.len}))
            << c.what;
    }
    env r;
    r.use_system(false);
    // A non-zero code from the hook is handed back unchanged; the other rows show that a zero
    // becomes FAULT.
    r.sys_rc = X86EMUL_RC_AGAIN;
    r.code({0xcc});
    EXPECT_EQ(r.run(), X86EMUL_RC_AGAIN);
    env n;
    // Here use_system() was not called, and the interrupt is refused.
    n.code({0xcd, 0x10});
    EXPECT_EQ(n.run(), CANNOT);
}

}  // namespace
