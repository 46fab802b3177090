// Differential tests: every case runs with random registers, flags and
// memory both on the host processor and through the emulator, and the
// registers, the architecturally defined flags and the memory must agree.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

// Register image in PUSHAD order, then EFLAGS and ESP.
struct native_state {
    // The field order is what POPAD reads from ascending addresses and PUSHAD leaves behind, so
    // the struct can serve directly as a stack. POPAD skips the esp_slot word instead of loading
    // it, which is why the real stack pointer has its own field at the end.
    u32 edi, esi, ebp, esp_slot, ebx, edx, ecx, eax;
    // Sits at offset 32, directly above the eight registers, where POPFD finds it after POPAD and
    // where PUSHFD puts it before PUSHAD.
    u32 eflags;
    u32 esp;
};
// The machine code built by load() walks this struct with pushes and pops, so it must be ten
// packed 32-bit words; padding or a new field would shift the flags and ESP.
static_assert(sizeof(native_state) == 40);

constexpr u32 DATA_SIZE = 8192;
// The buffer that the tested memory operands and the stack live in. run_case() fills, saves,
// restores and compares it as a whole, so a stray write anywhere inside it is noticed.
alignas(4096) u8 data[DATA_SIZE];
// The 1024 bytes below leave room for operands at negative offsets, such as the bit strings that
// start up to 300 bits before the operand.
u8 *const mem_ptr = data + 1024;    // EBX points here in memory forms
// The middle of the buffer, so pushes can go down and pops or frames can go up without leaving the
// compared area.
u8 *const stack_ptr = data + 4096;  // ESP

u32 addr_of(const void *p) { return (u32)(uintptr_t)p; }

// Host code: load the state, run the instruction, store the state.
class native_runner {
  public:
    native_runner()
    {
        // The page must be writable and executable at once, because load() rewrites it for each
        // iteration and run() then calls into it.
        code_ = (u8 *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        EXPECT_NE(code_, MAP_FAILED);
    }
    ~native_runner() { munmap(code_, 4096); }

    // Returns the address the instruction sits at.
    u8 *load(const std::vector<u8> &insn)
    {
        // Writing restarts at the beginning of the page each time. The preamble has a fixed length
        // of 2 + 6 + 5 + 3 = 16 bytes, so the instruction lands at code_ + 16 in every load.
        u8 *p = code_;
        auto b = [&](std::initializer_list<u8> v) { for (u8 x : v) *p++ = x; };
        // Appends a 32-bit operand in little-endian order; memcpy is used because p is seldom
        // aligned here.
        auto d = [&](u32 v) { std::memcpy(p, &v, 4); p += 4; };
        b({0x60, 0x9c});               // pushad; pushfd
        // Saves the host stack pointer to a fixed address, mov [host_esp_], esp. It comes after
        // the two pushes, so the saved value points at the host's flags and registers for the
        // restore at the end.
        b({0x89, 0x25}); d(addr_of(&host_esp_));
        // From here the input state is the stack. MOV changes no flags and the operand is an
        // absolute address, so no register is needed for the switch.
        b({0xbc}); d(addr_of(&in));    // mov esp, &in
        // Takes the state in field order: 32 bytes of registers, then EFLAGS at offset 32, then
        // ESP at offset 36. POP ESP has to be last, since after it the stack is the one under
        // test.
        b({0x61, 0x9d, 0x5c});         // popad; popfd; pop esp
        insn_ = p;
        for (u8 x : insn)
            *p++ = x;
        // Both the place where the native code continues and the EIP that the emulator is expected
        // to reach.
        end_ = p;
        // Stores the resulting ESP with a plain MOV before anything else: it changes no flags and
        // does not use the stack, so it works even when the instruction left ESP pointing nowhere,
        // as POP ESP does with random data.
        b({0x89, 0x25}); d(addr_of(&out.esp));
        // ESP starts just past out.eflags, so PUSHFD fills offset 32 and PUSHAD fills offsets 28
        // down to 0. The esp field at offset 36, already stored, is not overwritten.
        b({0xbc}); d(addr_of(&out.eflags) + 4);
        b({0x9c, 0x60});               // pushfd; pushad
        // Back to the host stack, at the position saved by the preamble.
        b({0x8b, 0x25}); d(addr_of(&host_esp_));
        // Undoes the opening PUSHAD and PUSHFD in reverse order. This gives the C++ caller back
        // its preserved registers and its clear direction flag, even after STD or POPF.
        b({0x9d, 0x61, 0xc3});         // popfd; popad; ret
        return insn_;
    }
    // Uses the most recently loaded instruction and the current contents of `in`; load() must have
    // been called first.
    void run() { ((void (*)())code_)(); }
    u8 *insn() const { return insn_; }
    u8 *end() const { return end_; }

    // Their addresses are embedded in the generated code, but their contents are not: `in` may be
    // filled after load() and before run(), while the object must stay where it is.
    native_state in{}, out{};

  private:
    u8 *code_, *insn_ = nullptr, *end_ = nullptr;
    u32 host_esp_ = 0;
};

using rng = std::mt19937;

// A quarter of the draws are boundary values, a quarter are single bytes and half are full 32-bit
// numbers. Uniform numbers alone would rarely reach a carry, a sign change or a zero result at 32
// bits.
u32 rand_value(rng &r)
{
    // Mostly the edges of the signed and unsigned ranges at 8, 16 and 32 bits, where the carry,
    // overflow, sign and zero flags change.
    static const u32 special[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                                  0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 0x100};
    switch (r() % 4) {
    case 0: return special[r() % (sizeof(special) / sizeof(special[0]))];
    case 1: return r() & 0xff;
    default: return r();
    }
}

// Cases are written as positional initialisers, so the order of the fields matters to every table
// below; trailing fields left out take their defaults.
struct diff_case {
    std::string name;
    std::vector<u8> insn;
    // Counts bytes at the end of insn, which must already hold placeholders for them. A
    // displacement in front of the immediate is left alone.
    int imm_len = 0;       // trailing immediate bytes drawn at random
    // Removed from the comparison mask. Flags that an instruction merely leaves unchanged don't
    // belong here, since their preservation is checked too.
    u32 undefined = 0;     // flags the architecture leaves undefined
    // Called after registers and memory are randomised and before they are saved, so it may
    // override either and both sides see the result.
    std::function<void(native_state &, rng &)> setup = nullptr;
    u32 flag_mask = EFLAGS_STATUS_AND_DF;
    // The constant 0x8d5 is CF, PF, AF, ZF, SF and OF, bits 0, 2, 4, 6, 7 and 11; DF is added so
    // that CLD, STD and the string instructions are checked for it.
    static constexpr u32 EFLAGS_STATUS_AND_DF = 0x8d5 | EF_DF;
};

std::string hex(const std::vector<u8> &v)
{
    std::ostringstream o;
    // The cast to int matters: a u8 sent to the stream would print as a character rather than a
    // number.
    for (u8 x : v)
        o << std::hex << (x < 16 ? "0" : "") << (int)x << ' ';
    return o.str();
}

std::string dump(const native_state &s)
{
    std::ostringstream o;
    o << std::hex << "eax=" << s.eax << " ecx=" << s.ecx << " edx=" << s.edx << " ebx=" << s.ebx
      << " esp=" << s.esp << " ebp=" << s.ebp << " esi=" << s.esi << " edi=" << s.edi
      << " efl=" << s.eflags;
    return o.str();
}

// Runs the emulator over the instruction until EIP leaves it (a repeated
// string instruction takes several calls).
int emulate(const native_state &in, u8 *insn, u8 *end, native_state &out)
{
    env e(true);
    // The test process itself runs in ring 3, so privilege-dependent behaviour, such as POPF
    // leaving IOPL alone, has to be emulated at the same level.
    e.set_cpl(3);
    cpu_user_regs &r = e.regs;
    r.eax = in.eax; r.ecx = in.ecx; r.edx = in.edx; r.ebx = in.ebx;
    r.esp = in.esp; r.ebp = in.ebp; r.esi = in.esi; r.edi = in.edi;
    r.eflags = in.eflags;
    // The emulator runs the very bytes that the host ran, at the same address. That makes
    // address-dependent results comparable, for example the return address that CALL pushes.
    r.eip = addr_of(insn);
    int rc = X86EMUL_RC_OK;
    // The bound stops an instruction that succeeds without advancing EIP; the check after the loop
    // then reports it. The repeat counts used here are below 40, far under the limit.
    for (int i = 0; i < 100000 && r.eip == addr_of(insn); i++) {
        rc = e.run();
        // On failure `out` is not filled in; the caller checks the code before it looks at the
        // state.
        if (rc != X86EMUL_RC_OK)
            return rc;
    }
    EXPECT_EQ(r.eip, addr_of(end)) << "EIP after the instruction";
    // Listed in the field order of native_state, with zero for the ESP slot, which is not
    // compared.
    out = {r.edi, r.esi, r.ebp, 0, r.ebx, r.edx, r.ecx, r.eax, r.eflags, r.esp};
    return rc;
}

void run_case(const diff_case &c, int iterations = 300)
{
    // Seeding from the name makes a case repeat the same sequence on each run, whatever other
    // cases run before it. Renaming a case changes its data.
    rng r(std::hash<std::string>{}(c.name));
    native_runner nat;
    // Static to keep 16 KB off the stack; their contents are rewritten in each iteration.
    static u8 before[DATA_SIZE], after_native[DATA_SIZE];

    for (int it = 0; it < iterations; it++) {
        std::vector<u8> insn = c.insn;
        // Fills backwards from the last byte. For add eax,imm32, five bytes with imm_len 4, it
        // replaces indices 4, 3, 2 and 1 and keeps the opcode at 0.
        for (int i = 0; i < c.imm_len; i++)
            insn[insn.size() - 1 - i] = (u8)r();
        // Reloaded each time because the immediate bytes are part of the code.
        nat.load(insn);

        native_state &in = nat.in;
        in.eax = rand_value(r); in.ecx = rand_value(r); in.edx = rand_value(r);
        in.esi = rand_value(r); in.edi = rand_value(r); in.ebp = rand_value(r);
        // EBX and ESP are the two registers that aren't random: memory operands and stack accesses
        // need valid addresses, or the host would fault.
        in.ebx = addr_of(mem_ptr);
        in.esp = addr_of(stack_ptr);
        in.esp_slot = 0;
        // 0x202 is the reserved bit that reads as one plus IF, which is set in user mode. The
        // status flags are random, so instructions that must preserve them are caught if they
        // don't; DF starts clear unless setup sets it.
        in.eflags = 0x202 | (r() & 0x8d5);
        for (u32 i = 0; i < DATA_SIZE; i += 4) {
            u32 v = r();
            std::memcpy(data + i, &v, 4);
        }
        // Must follow the random fill above, which would otherwise wipe out operands that setup
        // places in memory.
        if (c.setup)
            c.setup(in, r);
        const native_state start = in;
        // Saved after setup so that the emulator later starts from exactly the memory the host
        // started from.
        std::memcpy(before, data, DATA_SIZE);

        nat.run();
        const native_state want = nat.out;
        std::memcpy(after_native, data, DATA_SIZE);
        // Both sides work on the same buffer, so the host's result is put aside and the initial
        // contents come back before the emulator runs. Using one buffer keeps all the pointers in
        // registers identical.
        std::memcpy(data, before, DATA_SIZE);

        native_state got{};
        int rc = emulate(start, nat.insn(), nat.end(), got);
        std::string what = c.name + " [" + hex(insn) + "] in: " + dump(start);
        // An ASSERT leaves run_case() at once, since `got` holds nothing meaningful when emulation
        // failed.
        ASSERT_EQ(rc, X86EMUL_RC_OK) << what;
        u32 mask = c.flag_mask & ~c.undefined;
        EXPECT_EQ(got.eflags & mask, want.eflags & mask) << what << "\n want " << dump(want)
                                                         << "\n  got " << dump(got);
        EXPECT_EQ(got.eax, want.eax) << what;
        EXPECT_EQ(got.ecx, want.ecx) << what;
        EXPECT_EQ(got.edx, want.edx) << what;
        EXPECT_EQ(got.ebx, want.ebx) << what;
        EXPECT_EQ(got.esp, want.esp) << what;
        EXPECT_EQ(got.ebp, want.ebp) << what;
        EXPECT_EQ(got.esi, want.esi) << what;
        EXPECT_EQ(got.edi, want.edi) << what;
        // Covers the whole buffer, so it checks pushed values and memory destinations, and also
        // that nothing beside them was touched.
        EXPECT_EQ(std::memcmp(data, after_native, DATA_SIZE), 0) << what << ": memory differs";
        // One failing input is enough; without this return, up to 300 similar reports would
        // follow. run_all() makes the same check to stop the remaining cases.
        if (::testing::Test::HasFailure())
            return;
    }
}

// ModRM bytes: register-register, and [EBX+0x10] with the reg field.
u8 rr(int reg, int rm) { return (u8)(0xc0 | reg << 3 | rm); }
// 0x43 is mod 1 with rm 3, which means EBX plus an 8-bit displacement, so D8 has to follow
// directly in the instruction. mb(4) gives 0x63; the reg field is either a register or an opcode
// extension.
u8 mb(int reg) { return (u8)(0x43 | reg << 3); }
// Setup functions also use it to find the operand at mem_ptr + D8, so both uses must stay equal.
constexpr u8 D8 = 0x10;  // the displacement of mb()

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Placeholder bytes for an immediate or displacement. The imm_len of the case has to match n if
// they are to be randomised; otherwise they stay zero.
std::vector<u8> imm(int n) { return std::vector<u8>(n, 0); }

void run_all(const std::vector<diff_case> &cases)
{
    for (const auto &c : cases) {
        run_case(c);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(EmulateNative, ArithmeticLogicGroup)
{
    std::vector<diff_case> cases;
    static const char *names[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
    // The operation number does double duty: it selects the opcode row and is the reg field of the
    // 80-83 group. SUB is 5, so its row starts at 0x28 and its immediate form is 80 /5.
    for (int op = 0; op < 8; op++) {
        u8 base = (u8)(op * 8);
        // OR, AND and XOR leave AF undefined; the other five operations define all six status
        // flags.
        u32 undef = (op == 1 || op == 4 || op == 6) ? (u32)EF_AF : 0;
        std::string n = names[op];
        auto add = [&](std::string suffix, std::vector<u8> insn, int imm_len = 0) {
            cases.push_back({n + suffix, insn, imm_len, undef});
        };
        add(" r/m8,r8", {base, rr(1, 0)});
        // In byte operations register numbers 4 to 7 mean AH, CH, DH and BH, so reg 4 here tests a
        // high-byte source.
        add(" m8,r8", {base, mb(4), D8});
        add(" r/m32,r32", {(u8)(base + 1), rr(2, 6)});
        // The 66 prefix selects 16-bit operands. Since full 32-bit registers are compared, the
        // case also checks that the upper half of ESI survives.
        add(" r/m16,r16", {0x66, (u8)(base + 1), rr(2, 6)});
        add(" m32,r32", {(u8)(base + 1), mb(0), D8});
        add(" m16,r16", {0x66, (u8)(base + 1), mb(7), D8});
        add(" r8,r/m8", {(u8)(base + 2), rr(6, 2)});
        add(" r8,m8", {(u8)(base + 2), mb(1), D8});
        add(" r32,r/m32", {(u8)(base + 3), rr(0, 1)});
        add(" r32,m32", {(u8)(base + 3), mb(5), D8});
        add(" r16,m16", {0x66, (u8)(base + 3), mb(5), D8});
        add(" al,imm8", {(u8)(base + 4), 0}, 1);
        add(" eax,imm32", cat({(u8)(base + 5)}, imm(4)), 4);
        add(" ax,imm16", cat({0x66, (u8)(base + 5)}, imm(2)), 2);
        add(" 80 r8,imm8", {0x80, rr(op, 2), 0}, 1);
        // Opcode 82 is an alias of 80 that exists outside 64-bit mode; rm 4 makes the destination
        // AH.
        add(" 82 r8,imm8", {0x82, rr(op, 4), 0}, 1);
        add(" 80 m8,imm8", {0x80, mb(op), D8, 0}, 1);
        add(" 81 r32,imm32", cat({0x81, rr(op, 6)}, imm(4)), 4);
        add(" 81 m32,imm32", cat({0x81, mb(op), D8}, imm(4)), 4);
        add(" 81 r16,imm16", cat({0x66, 0x81, rr(op, 6)}, imm(2)), 2);
        // The byte is sign-extended to the operand size, so an immediate of 0x80 acts as
        // 0xffffff80.
        add(" 83 r32,imm8", {0x83, rr(op, 7), 0}, 1);
        add(" 83 m32,imm8", {0x83, mb(op), D8, 0}, 1);
        add(" 83 m16,imm8", {0x66, 0x83, mb(op), D8, 0}, 1);
    }
    run_all(cases);
}

TEST(EmulateNative, TestIncDecNegNot)
{
    // INC and DEC list no undefined flags, so the random incoming CF must come through unchanged.
    // NOT has to preserve all the flags in the mask. TEST, being a logical operation, leaves AF
    // undefined.
    std::vector<diff_case> cases = {
        {"test r/m8,r8", {0x84, rr(0, 6)}, 0, EF_AF},
        {"test m8,r8", {0x84, mb(4), D8}, 0, EF_AF},
        {"test r/m32,r32", {0x85, rr(1, 2)}, 0, EF_AF},
        {"test m16,r16", {0x66, 0x85, mb(1), D8}, 0, EF_AF},
        {"test al,imm8", {0xa8, 0}, 1, EF_AF},
        {"test eax,imm32", cat({0xa9}, imm(4)), 4, EF_AF},
        {"test r8,imm8", {0xf6, rr(0, 1), 0}, 1, EF_AF},
        {"test m8,imm8", {0xf6, mb(1), D8, 0}, 1, EF_AF},
        {"test r32,imm32", cat({0xf7, rr(0, 7)}, imm(4)), 4, EF_AF},
        {"test m16,imm16", cat({0x66, 0xf7, mb(0), D8}, imm(2)), 2, EF_AF},
        {"inc eax", {0x40}},
        {"inc esi", {0x46}},
        {"inc cx", {0x66, 0x41}},
        {"dec edx", {0x4a}},
        {"dec di", {0x66, 0x4f}},
        {"inc r/m8", {0xfe, rr(0, 4)}},
        {"dec m8", {0xfe, mb(1), D8}},
        {"inc m32", {0xff, mb(0), D8}},
        {"dec r/m32", {0xff, rr(1, 6)}},
        {"inc m16", {0x66, 0xff, mb(0), D8}},
        {"not r8", {0xf6, rr(2, 1)}},
        {"neg m8", {0xf6, mb(3), D8}},
        {"not m32", {0xf7, mb(2), D8}},
        {"neg r32", {0xf7, rr(3, 0)}},
        {"neg r16", {0x66, 0xf7, rr(3, 6)}},
    };
    run_all(cases);
}

TEST(EmulateNative, ShiftsAndRotates)
{
    // The index is the reg field of the shift opcodes. Number 6 is an alias of SHL, so "sal" gets
    // its own encoding although it behaves like number 4.
    static const char *names[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
    std::vector<diff_case> cases;
    // CL ranges from 0 to 39 and the rest of ECX stays random. This reaches a zero count, which
    // must leave the flags alone, and counts that the processor reduces to five bits: 33 shifts by
    // 1.
    auto cl_small = [](native_state &s, rng &r) { s.ecx = (s.ecx & ~0xffu) | (r() % 40); };
    for (int op = 0; op < 8; op++) {
        std::string n = names[op];
        // With counts other than 1, OF is undefined; AF is undefined for
        // the shifts.
        u32 any = EF_OF | EF_AF, one = EF_AF;
        cases.push_back({n + " r8,imm8", {0xc0, rr(op, 0), 0}, 1, any});
        cases.push_back({n + " m8,imm8", {0xc0, mb(op), D8, 0}, 1, any});
        cases.push_back({n + " r32,imm8", {0xc1, rr(op, 6), 0}, 1, any});
        cases.push_back({n + " m32,imm8", {0xc1, mb(op), D8, 0}, 1, any});
        cases.push_back({n + " r16,imm8", {0x66, 0xc1, rr(op, 7), 0}, 1, any});
        // The count-of-one opcodes have a defined OF, so these three cases compare it and exclude
        // just AF.
        cases.push_back({n + " r8,1", {0xd0, rr(op, 4)}, 0, one});
        cases.push_back({n + " m32,1", {0xd1, mb(op), D8}, 0, one});
        cases.push_back({n + " r16,1", {0x66, 0xd1, rr(op, 2)}, 0, one});
        // The CL forms shift a register other than ECX, so the count and the operand stay
        // independent.
        cases.push_back({n + " r8,cl", {0xd2, rr(op, 2)}, 0, any, cl_small});
        cases.push_back({n + " m8,cl", {0xd2, mb(op), D8}, 0, any, cl_small});
        cases.push_back({n + " r32,cl", {0xd3, rr(op, 0)}, 0, any, cl_small});
        cases.push_back({n + " m16,cl", {0x66, 0xd3, mb(op), D8}, 0, any, cl_small});
    }
    run_all(cases);
}

TEST(EmulateNative, DoubleShifts)
{
    // A 16-bit double shift by more than 15 has no defined result.
    auto cl16 = [](native_state &s, rng &r) { s.ecx = (s.ecx & ~0xffu) | (r() % 16); };
    // With 32-bit operands the count is reduced to five bits, so 32 to 39 act as 0 to 7 and remain
    // defined.
    auto cl32 = [](native_state &s, rng &r) { s.ecx = (s.ecx & ~0xffu) | (r() % 40); };
    // The 32-bit immediate counts can be any random byte for the same reason. The two cases with a
    // fixed count of 1 keep OF in the comparison, because it is defined there.
    std::vector<diff_case> cases = {
        {"shld r32,r32,imm8", {0x0f, 0xa4, rr(1, 0), 0}, 1, EF_OF | EF_AF},
        {"shld m32,r32,imm8", {0x0f, 0xa4, mb(2), D8, 0}, 1, EF_OF | EF_AF},
        {"shld r32,r32,cl", {0x0f, 0xa5, rr(6, 7)}, 0, EF_OF | EF_AF, cl32},
        {"shld m16,r16,cl", {0x66, 0x0f, 0xa5, mb(0), D8}, 0, EF_OF | EF_AF, cl16},
        {"shrd r32,r32,imm8", {0x0f, 0xac, rr(2, 6), 0}, 1, EF_OF | EF_AF},
        {"shrd m32,r32,imm8", {0x0f, 0xac, mb(7), D8, 0}, 1, EF_OF | EF_AF},
        {"shrd r16,r16,cl", {0x66, 0x0f, 0xad, rr(0, 2)}, 0, EF_OF | EF_AF, cl16},
        {"shrd m32,r32,cl", {0x0f, 0xad, mb(5), D8}, 0, EF_OF | EF_AF, cl32},
        {"shld r32,r32,1", {0x0f, 0xa4, rr(1, 0), 1}, 0, EF_AF},
        {"shrd r16,r16,1", {0x66, 0x0f, 0xac, rr(1, 0), 1}, 0, EF_AF},
    };
    // 16-bit immediate counts: draw below 16.
    for (u8 n : {0, 3, 8, 15})
        cases.push_back({"shld r16,r16," + std::to_string(n), {0x66, 0x0f, 0xa4, rr(2, 1), n}, 0,
                         EF_OF | EF_AF});
    run_all(cases);
}

TEST(EmulateNative, BitTestsAndScans)
{
    // CF receives the tested bit and is compared, and so is ZF, which these instructions leave
    // unchanged.
    u32 bt_undef = EF_OF | EF_SF | EF_AF | EF_PF;
    // A scan defines ZF alone among the status flags.
    u32 bs_undef = EF_CF | EF_OF | EF_SF | EF_AF | EF_PF;
    // Memory bit strings: offsets within +-300 bits of [EBX+0x10].
    auto near_bits = [](native_state &s, rng &r) { s.ecx = (u32)((int)(r() % 601) - 300); };
    // The 16-bit form takes its signed bit offset from CX, so the upper half of ECX is kept random
    // and must be ignored. An offset of -300 selects the word 38 bytes below the operand, still
    // well inside the buffer.
    auto near_bits16 = [](native_state &s, rng &r) {
        s.ecx = (s.ecx & 0xffff0000u) | (u16)((int)(r() % 601) - 300);
    };
    // A scan of zero leaves the destination undefined, so the sources have to be nonzero at the
    // width that is read.
    auto nonzero = [](native_state &s, rng &r) {
        // The right shift spreads the highest set bit over different positions, which BSR needs;
        // it can also shift every set bit out, hence the check that follows.
        s.ecx = (r() | 1u << (r() % 32)) >> (r() % 32);
        // Testing the low half covers both widths: BSR on CX needs a bit among the lowest 16, and
        // such a bit makes ECX nonzero as well.
        if (!(s.ecx & 0xffff))
            s.ecx |= 1u << (r() % 16);
        // Making all four bytes nonzero serves the 16-bit and the 32-bit memory reads alike.
        for (int i = 0; i < 4; i++)
            if (!mem_ptr[D8 + i])
                mem_ptr[D8 + i] = 0x10;
    };
    std::vector<diff_case> cases;
    // The register-offset opcodes in the same order as extensions 4 to 7 of 0F BA, so index i
    // picks the same operation in both encodings.
    const u8 ops[4] = {0xa3, 0xab, 0xb3, 0xbb};
    for (int i = 0; i < 4; i++) {
        std::string n = "bt" + std::to_string(i);
        cases.push_back({n + " r32,r32", {0x0f, ops[i], rr(1, 0)}, 0, bt_undef});
        cases.push_back({n + " r16,r16", {0x66, 0x0f, ops[i], rr(1, 6)}, 0, bt_undef});
        cases.push_back({n + " m32,r32", {0x0f, ops[i], mb(1), D8}, 0, bt_undef, near_bits});
        cases.push_back({n + " m16,r16", {0x66, 0x0f, ops[i], mb(1), D8}, 0, bt_undef,
                         near_bits16});
        // An immediate offset is reduced modulo the operand size, so any random byte is valid and,
        // unlike a register offset, does not move the memory operand.
        cases.push_back({n + " r32,imm8", {0x0f, 0xba, rr(4 + i, 2), 0}, 1, bt_undef});
        cases.push_back({n + " m16,imm8", {0x66, 0x0f, 0xba, mb(4 + i), D8, 0}, 1, bt_undef});
        cases.push_back({n + " m32,imm8", {0x0f, 0xba, mb(4 + i), D8, 0}, 1, bt_undef});
    }
    cases.push_back({"bsf r32,r32", {0x0f, 0xbc, rr(0, 1)}, 0, bs_undef, nonzero});
    cases.push_back({"bsf r16,m16", {0x66, 0x0f, 0xbc, mb(2), D8}, 0, bs_undef, nonzero});
    cases.push_back({"bsr r32,r32", {0x0f, 0xbd, rr(6, 1)}, 0, bs_undef, nonzero});
    cases.push_back({"bsr r32,m32", {0x0f, 0xbd, mb(0), D8}, 0, bs_undef, nonzero});
    cases.push_back({"bsr r16,r16", {0x66, 0x0f, 0xbd, rr(7, 1)}, 0, bs_undef, nonzero});
    run_all(cases);
}

TEST(EmulateNative, ExchangeFamily)
{
    // Half the time the accumulator matches the destination.
    auto match_reg = [](native_state &s, rng &r) { if (r() & 1) s.eax = s.edx; };
    // Copies DI into AX, since the 16-bit register case has DI as its destination. Independent
    // random values would almost never be equal, and the branch that stores the source would go
    // untested.
    auto match_reg16 = [](native_state &s, rng &r) {
        if (r() & 1) s.eax = (s.eax & 0xffff0000u) | (s.edi & 0xffff);
    };
    auto match_mem = [](native_state &s, rng &r) { if (r() & 1) std::memcpy(mem_ptr + D8, &s.eax, 4); };
    // CMPXCHG8B compares EDX:EAX, so EAX goes to the lower four bytes and EDX to the upper four.
    auto match_mem8b = [](native_state &s, rng &r) {
        if (r() & 1) {
            std::memcpy(mem_ptr + D8, &s.eax, 4);
            std::memcpy(mem_ptr + D8 + 4, &s.edx, 4);
        }
    };
    // XADD EAX,EAX uses one register as both operands, so its result depends on the sum being
    // written last. The compare-exchange cases declare no undefined flags: CMPXCHG sets them like
    // CMP, and CMPXCHG8B changes ZF alone.
    std::vector<diff_case> cases = {
        {"xchg r/m8,r8", {0x86, rr(1, 4)}},
        {"xchg m8,r8", {0x86, mb(6), D8}},
        {"xchg r/m32,r32", {0x87, rr(2, 7)}},
        {"xchg m32,r32", {0x87, mb(0), D8}},
        {"xchg m16,r16", {0x66, 0x87, mb(5), D8}},
        {"xchg eax,ecx", {0x91}},
        {"xchg eax,esi", {0x96}},
        {"xchg ax,di", {0x66, 0x97}},
        {"nop", {0x90}},
        {"xadd r/m8,r8", {0x0f, 0xc0, rr(1, 2)}},
        {"xadd m8,r8", {0x0f, 0xc0, mb(4), D8}},
        {"xadd r/m32,r32", {0x0f, 0xc1, rr(0, 0)}},
        {"xadd m32,r32", {0x0f, 0xc1, mb(6), D8}},
        {"xadd m16,r16", {0x66, 0x0f, 0xc1, mb(1), D8}},
        {"cmpxchg r/m8,r8", {0x0f, 0xb0, rr(1, 2)}, 0, 0, match_reg},
        {"cmpxchg m8,r8", {0x0f, 0xb0, mb(6), D8}, 0, 0, match_mem},
        {"cmpxchg r/m32,r32", {0x0f, 0xb1, rr(6, 2)}, 0, 0, match_reg},
        {"cmpxchg r/m16,r16", {0x66, 0x0f, 0xb1, rr(6, 7)}, 0, 0, match_reg16},
        {"cmpxchg m32,r32", {0x0f, 0xb1, mb(6), D8}, 0, 0, match_mem},
        {"cmpxchg m16,r16", {0x66, 0x0f, 0xb1, mb(2), D8}, 0, 0, match_mem},
        {"cmpxchg8b m64", {0x0f, 0xc7, mb(1), D8}, 0, 0, match_mem8b},
    };
    run_all(cases);
}

TEST(EmulateNative, ConditionsCmovSetcc)
{
    // Every condition over every combination of the status flags that the
    // conditions read.
    auto flags = [](native_state &s, rng &r) { s.eflags = 0x202 | (r() & (EF_CF | EF_PF | EF_ZF | EF_SF | EF_OF)); };
    std::vector<diff_case> cases;
    // The condition number is the low four bits of the opcode in both families. When a CMOV
    // condition is false, the comparison checks that the destination kept its value.
    for (int cc = 0; cc < 16; cc++) {
        std::string n = std::to_string(cc);
        cases.push_back({"cmov" + n + " r32,r32", {0x0f, (u8)(0x40 + cc), rr(0, 1)}, 0, 0, flags});
        cases.push_back({"cmov" + n + " r16,m16", {0x66, 0x0f, (u8)(0x40 + cc), mb(2), D8}, 0, 0, flags});
        cases.push_back({"cmov" + n + " r32,m32", {0x0f, (u8)(0x40 + cc), mb(6), D8}, 0, 0, flags});
        cases.push_back({"set" + n + " r8", {0x0f, (u8)(0x90 + cc), rr(0, 4)}, 0, 0, flags});
        cases.push_back({"set" + n + " m8", {0x0f, (u8)(0x90 + cc), mb(0), D8}, 0, 0, flags});
    }
    run_all(cases);
}

// Divisions that do not fault: quotient q, remainder r with |r| < |d| and
// the dividend's sign.
void make_division(native_state &s, rng &rg, unsigned int bytes, bool is_signed, u8 *divisor_mem)
{
    unsigned int bits = bytes * 8;
    u64 mask = bits == 32 ? 0xffffffffull : (1ull << bits) - 1;
    s64 d, q, rem;
    // Redraws until the divisor is nonzero at the operand size; a value such as 0x100 becomes zero
    // as a byte.
    do {
        // For a signed divisor, the value is shifted to the top of 32 bits and back to extend its
        // sign. With one byte, 0x80 becomes 0x80000000 and then -128.
        d = is_signed ? (s64)(s32)(rand_value(rg) << (32 - bits)) >> (32 - bits)
                      : (s64)(rand_value(rg) & mask);
    } while (d == 0);
    if (is_signed) {
        s64 lim = 1ll << (bits - 1);
        // Gives a quotient from -lim to lim - 1, exactly the signed range of the operand size, for
        // example -128 to 127 for bytes. Anything outside it would raise a divide error on the
        // host.
        q = (s64)(rg() % (2 * lim)) - lim;
        s64 ad = d < 0 ? -d : d;
        // The magnitude stays below that of the divisor, otherwise the actual quotient would
        // differ from q.
        rem = (s64)(rg() % ad);
        // Signed division truncates toward zero, so the remainder takes the dividend's sign. With
        // d = -7, q = 3 and a magnitude of 5, the product is -21, the remainder becomes -5 and the
        // dividend -26. With a zero product either sign is valid.
        if (q * d < 0 || (q * d == 0 && (rg() & 1)))
            rem = -rem;
    } else {
        q = (s64)(rg() & mask);
        rem = (s64)(rg() % (u64)d);
    }
    u64 n = (u64)(q * d + rem);
    // The dividend is twice as wide as the divisor: AX for bytes, DX:AX for words and EDX:EAX for
    // doublewords. Register parts outside it keep their random contents.
    switch (bytes) {
    case 1:
        s.eax = (s.eax & 0xffff0000u) | (u16)n;
        break;
    case 2:
        s.eax = (s.eax & 0xffff0000u) | (u16)n;
        s.edx = (s.edx & 0xffff0000u) | (u16)(n >> 16);
        break;
    default:
        s.eax = (u32)n;
        s.edx = (u32)(n >> 32);
        break;
    }
    // Little-endian order lets the copy below take just the low `bytes` of this value, leaving the
    // rest of ECX or of the memory operand random.
    u32 dv = (u32)d;
    if (divisor_mem)
        std::memcpy(divisor_mem, &dv, bytes);
    else
        std::memcpy(&s.ecx, &dv, bytes);  // the divisor register is ECX/CX/CL
}

TEST(EmulateNative, MultiplyAndDivide)
{
    // CF and OF remain compared; they tell whether the product needs the upper half.
    u32 mul_undef = EF_SF | EF_ZF | EF_AF | EF_PF;
    // Division leaves all six status flags undefined, so apart from DF these cases check registers
    // and memory.
    u32 div_undef = 0x8d5;
    // The returned function captures by value because it is stored in the case and runs after this
    // call has ended.
    auto div_case = [](unsigned int bytes, bool sgn, bool mem) {
        return [=](native_state &s, rng &r) { make_division(s, r, bytes, sgn, mem ? mem_ptr + D8 : nullptr); };
    };
    std::vector<diff_case> cases = {
        {"mul r8", {0xf6, rr(4, 1)}, 0, mul_undef},
        {"mul m8", {0xf6, mb(4), D8}, 0, mul_undef},
        {"mul r32", {0xf7, rr(4, 1)}, 0, mul_undef},
        {"mul r16", {0x66, 0xf7, rr(4, 1)}, 0, mul_undef},
        {"mul m32", {0xf7, mb(4), D8}, 0, mul_undef},
        {"imul r8", {0xf6, rr(5, 1)}, 0, mul_undef},
        {"imul m8", {0xf6, mb(5), D8}, 0, mul_undef},
        {"imul r32", {0xf7, rr(5, 6)}, 0, mul_undef},
        {"imul m16", {0x66, 0xf7, mb(5), D8}, 0, mul_undef},
        {"imul r/m32 self", {0xf7, rr(5, 0)}, 0, mul_undef},
        {"imul r32,r/m32", {0x0f, 0xaf, rr(0, 1)}, 0, mul_undef},
        {"imul r32,m32", {0x0f, 0xaf, mb(2), D8}, 0, mul_undef},
        {"imul r16,r/m16", {0x66, 0x0f, 0xaf, rr(6, 7)}, 0, mul_undef},
        {"imul r32,r/m32,imm32", cat({0x69, rr(0, 1)}, imm(4)), 4, mul_undef},
        {"imul r32,m32,imm32", cat({0x69, mb(2), D8}, imm(4)), 4, mul_undef},
        {"imul r16,r/m16,imm16", cat({0x66, 0x69, rr(7, 6)}, imm(2)), 2, mul_undef},
        {"imul r32,r/m32,imm8", {0x6b, rr(5, 2), 0}, 1, mul_undef},
        {"imul r16,m16,imm8", {0x66, 0x6b, mb(0), D8, 0}, 1, mul_undef},
        {"div r8", {0xf6, rr(6, 1)}, 0, div_undef, div_case(1, false, false)},
        {"div m8", {0xf6, mb(6), D8}, 0, div_undef, div_case(1, false, true)},
        {"div r16", {0x66, 0xf7, rr(6, 1)}, 0, div_undef, div_case(2, false, false)},
        {"div r32", {0xf7, rr(6, 1)}, 0, div_undef, div_case(4, false, false)},
        {"div m32", {0xf7, mb(6), D8}, 0, div_undef, div_case(4, false, true)},
        {"idiv r8", {0xf6, rr(7, 1)}, 0, div_undef, div_case(1, true, false)},
        {"idiv m16", {0x66, 0xf7, mb(7), D8}, 0, div_undef, div_case(2, true, true)},
        {"idiv r16", {0x66, 0xf7, rr(7, 1)}, 0, div_undef, div_case(2, true, false)},
        {"idiv r32", {0xf7, rr(7, 1)}, 0, div_undef, div_case(4, true, false)},
        {"idiv m32", {0xf7, mb(7), D8}, 0, div_undef, div_case(4, true, true)},
    };
    run_all(cases);
}

TEST(EmulateNative, DecimalAdjustAndFlagInstructions)
{
    // The AAM bases are fixed and nonzero, as a random byte could be zero and raise a divide
    // error; base 0x90 checks that the byte is taken as unsigned. AAD multiplies instead, so its
    // byte can be random.
    std::vector<diff_case> cases = {
        {"daa", {0x27}, 0, EF_OF},
        {"das", {0x2f}, 0, EF_OF},
        {"aaa", {0x37}, 0, EF_OF | EF_SF | EF_ZF | EF_PF},
        {"aas", {0x3f}, 0, EF_OF | EF_SF | EF_ZF | EF_PF},
        {"aam 10", {0xd4, 0x0a}, 0, EF_OF | EF_AF | EF_CF},
        {"aam 7", {0xd4, 0x07}, 0, EF_OF | EF_AF | EF_CF},
        {"aam 0x90", {0xd4, 0x90}, 0, EF_OF | EF_AF | EF_CF},
        {"aad imm8", {0xd5, 0}, 1, EF_OF | EF_AF | EF_CF},
        {"cbw", {0x66, 0x98}},
        {"cwde", {0x98}},
        {"cwd", {0x66, 0x99}},
        {"cdq", {0x99}},
        {"sahf", {0x9e}},
        {"lahf", {0x9f}},
        {"cmc", {0xf5}},
        {"clc", {0xf8}},
        {"stc", {0xf9}},
        {"cld", {0xfc}},
        {"std", {0xfd}},
        {"salc", {0xd6}},
    };
    run_all(cases);
}

TEST(EmulateNative, Moves)
{
    // The MOV forms with an absolute address carry it inside the instruction. It names the same
    // operand as mb(), and those cases keep imm_len at 0 so that the address isn't randomised.
    u32 moffs = addr_of(mem_ptr + D8);
    std::vector<u8> m(4);
    std::memcpy(m.data(), &moffs, 4);
    // XLAT reads at EBX + AL, which reaches at most 255 bytes past mem_ptr and so stays in the
    // buffer.
    std::vector<diff_case> cases = {
        {"mov r/m8,r8", {0x88, rr(4, 1)}},
        {"mov m8,r8", {0x88, mb(7), D8}},
        {"mov r/m32,r32", {0x89, rr(6, 2)}},
        {"mov m32,r32", {0x89, mb(0), D8}},
        {"mov m16,r16", {0x66, 0x89, mb(5), D8}},
        {"mov r8,m8", {0x8a, mb(4), D8}},
        {"mov r32,m32", {0x8b, mb(1), D8}},
        {"mov r16,r/m16", {0x66, 0x8b, rr(2, 7)}},
        {"mov m8,imm8", {0xc6, mb(0), D8, 0}, 1},
        {"mov r8,imm8 (C6)", {0xc6, rr(0, 5), 0}, 1},
        {"mov m32,imm32", cat({0xc7, mb(0), D8}, imm(4)), 4},
        {"mov m16,imm16", cat({0x66, 0xc7, mb(0), D8}, imm(2)), 2},
        {"mov cl,imm8", {0xb1, 0}, 1},
        {"mov dh,imm8", {0xb6, 0}, 1},
        {"mov esi,imm32", cat({0xbe}, imm(4)), 4},
        {"mov di,imm16", cat({0x66, 0xbf}, imm(2)), 2},
        {"mov al,moffs", cat({0xa0}, m)},
        {"mov eax,moffs", cat({0xa1}, m)},
        {"mov ax,moffs", cat({0x66, 0xa1}, m)},
        {"mov moffs,al", cat({0xa2}, m)},
        {"mov moffs,eax", cat({0xa3}, m)},
        {"movzx r32,r/m8", {0x0f, 0xb6, rr(0, 5)}},
        {"movzx r16,r/m8", {0x66, 0x0f, 0xb6, rr(6, 1)}},
        {"movzx r32,m8", {0x0f, 0xb6, mb(7), D8}},
        {"movzx r32,r/m16", {0x0f, 0xb7, rr(2, 6)}},
        {"movzx r32,m16", {0x0f, 0xb7, mb(2), D8}},
        {"movsx r32,r/m8", {0x0f, 0xbe, rr(1, 4)}},
        {"movsx r16,m8", {0x66, 0x0f, 0xbe, mb(1), D8}},
        {"movsx r32,r/m16", {0x0f, 0xbf, rr(0, 7)}},
        {"movsx r32,m16", {0x0f, 0xbf, mb(6), D8}},
        {"bswap eax", {0x0f, 0xc8}},
        {"bswap ebp", {0x0f, 0xcd}},
        {"bswap edi", {0x0f, 0xcf}},
        {"xlat", {0xd7}},
    };
    run_all(cases);
}

// Every ModRM and SIB form, through LEA (which touches no memory, so the
// 16-bit forms run natively too).
TEST(EmulateNative, EffectiveAddresses)
{
    std::vector<diff_case> cases;
    // Stops before mod 3, which names a register and isn't valid for LEA.
    for (int mod = 0; mod < 3; mod++) {
        for (int rm = 0; rm < 8; rm++) {
            // The reg field is 2, so the result goes to EDX. For mod 1 and rm 3 the byte is 0x53.
            u8 modrm = (u8)(mod << 6 | 2 << 3 | rm);
            std::vector<u8> insn = {0x8d, modrm};
            int extra = 0;
            if (rm == 4) {
                // A SIB byte follows the ModRM byte. The list mixes scales, bases and the no-index
                // encoding (index 4, as in 0x24 and 0x63). Base 5 with mod 0 means a 32-bit
                // displacement and no base register, hence the extra test for the length.
                for (int sib : {0x00, 0x24, 0x4d, 0x88, 0xc5, 0x63, 0xfd, 0x1c})
                    cases.push_back({"lea32 mod" + std::to_string(mod) + " sib" + std::to_string(sib),
                                     cat({0x8d, modrm, (u8)sib},
                                         imm(mod == 1 ? 1 : (mod == 2 || (sib & 7) == 5) ? 4 : 0)),
                                     mod == 1 ? 1 : (mod == 2 || (sib & 7) == 5) ? 4 : 0});
                continue;
            }
            // Displacements are the last bytes of the instruction, so passing their length as
            // imm_len randomises them. Mod 0 with rm 5 is a bare 32-bit address.
            extra = mod == 1 ? 1 : (mod == 2 || rm == 5) ? 4 : 0;
            cases.push_back({"lea32 mod" + std::to_string(mod) + " rm" + std::to_string(rm),
                             cat(insn, imm(extra)), extra});
            // The 16-bit forms have their own rule: mod 2 takes two bytes, and the bare address is
            // mod 0 with rm 6.
            int extra16 = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
            cases.push_back({"lea16 mod" + std::to_string(mod) + " rm" + std::to_string(rm),
                             cat({0x67, 0x8d, modrm}, imm(extra16)), extra16});
            // With both prefixes just DX is written, while the preceding case zero-extends the
            // 16-bit address into all of EDX.
            cases.push_back({"lea16 into r16, mod" + std::to_string(mod) + " rm" + std::to_string(rm),
                             cat({0x66, 0x67, 0x8d, modrm}, imm(extra16)), extra16});
        }
    }
    // ModRM 0x44 asks for a SIB byte and an 8-bit displacement; SIB 0x7e is base ESI plus EDI
    // times 2.
    cases.push_back({"lea r16,[esi+edi*2+disp8]", {0x66, 0x8d, 0x44, 0x7e, 0}, 1});
    run_all(cases);
}

TEST(EmulateNative, StackInstructions)
{
    // LEAVE copies EBP into ESP and pops from there, so a random EBP would make the host fault.
    auto frame = [](native_state &s, rng &) { s.ebp = addr_of(stack_ptr + 256); };
    // ENTER with a nesting depth above 1 reads saved frame pointers below EBP, so EBP must point
    // into the buffer here as well.
    auto enter_frame = [](native_state &s, rng &) { s.ebp = addr_of(stack_ptr + 512); };
    auto flags_on_stack = [](native_state &, rng &r) {
        // Any writable flag but TF and AC, which would trap on the host.
        u32 v = (r() & (0x257fd5 & ~(EF_TF | EF_AC | EF_RF))) | (r() & 0xffc0002a);
        // POPF reads its operand from the top of the stack, where ESP points at the start.
        std::memcpy(stack_ptr, &v, 4);
    };
    // Wider than the default mask, so that POPF is also checked on system flags, including those
    // it must leave unchanged in user mode.
    u32 all_flags = 0x3f7fd5 & ~(EF_TF | EF_AC | EF_RF);
    // The pushed value is checked through the memory comparison, without a flag mask; PUSHF must
    // therefore store the same complete image as the host. POP to [esp+4] and [esp] depends on the
    // address being formed after ESP has been raised.
    std::vector<diff_case> cases = {
        {"push eax", {0x50}},
        {"push esp", {0x54}},
        {"push bx", {0x66, 0x53}},
        {"pop ecx", {0x59}},
        {"pop esp", {0x5c}},
        {"pop si", {0x66, 0x5e}},
        {"push imm32", cat({0x68}, imm(4)), 4},
        {"push imm16", cat({0x66, 0x68}, imm(2)), 2},
        {"push imm8", {0x6a, 0}, 1},
        {"push imm8 (16)", {0x66, 0x6a, 0}, 1},
        {"push m32", {0xff, 0x73, D8}},
        {"push m16", {0x66, 0xff, 0x73, D8}},
        {"push r/m32", {0xff, rr(6, 2)}},
        {"pop m32", {0x8f, mb(0), D8}},
        {"pop m16", {0x66, 0x8f, mb(0), D8}},
        {"pop [esp+4]", {0x8f, 0x44, 0x24, 0x04}},
        {"pop [esp]", {0x8f, 0x04, 0x24}},
        {"pop r/m32", {0x8f, rr(0, 6)}},
        {"pushf", {0x9c}},
        {"pushf16", {0x66, 0x9c}},
        {"popf", {0x9d}, 0, 0, flags_on_stack, all_flags},
        {"popf16", {0x66, 0x9d}, 0, 0, flags_on_stack, all_flags},
        {"pusha", {0x60}},
        {"pusha16", {0x66, 0x60}},
        {"popa", {0x61}},
        {"popa16", {0x66, 0x61}},
        {"leave", {0xc9}, 0, 0, frame},
        {"leave16", {0x66, 0xc9}, 0, 0, frame},
    };
    // The bytes after the opcode are a 16-bit local size of 16 and the depth. Depth 5 copies four
    // older frame pointers, down to EBP - 16. Depth 2 lowers ESP by 12 for three pushes and by 16
    // for the locals, 28 in total.
    for (u8 depth : {0, 1, 2, 5})
        cases.push_back({"enter depth " + std::to_string(depth), {0xc8, 0x10, 0x00, depth}, 0, 0,
                         enter_frame});
    cases.push_back({"enter16 depth 3", {0x66, 0xc8, 0x08, 0x00, 0x03}, 0, 0, enter_frame});
    run_all(cases);
}

// Transfers whose target is the next instruction either way (the
// harness needs EIP to leave at the end): the counts, the pushes and the
// stack pointer are what is compared. ARPL is allowed in user mode.
TEST(EmulateNative, ControlTransferAndArpl)
{
    // Bit 16 tells the CX and ECX counts apart. Starting from 0x10000, LOOP on ECX leaves 0xffff,
    // whereas LOOP on CX wraps the low half and leaves 0x1ffff. Counts 0 to 2 cover the wrap and
    // the last pass.
    auto small_count = [](native_state &s, rng &r) { s.ecx = r() % 3 | (r() & 0x10000); };
    // The displacements stay zero because imm_len is 0; a random one would send the host to an
    // arbitrary address.
    std::vector<diff_case> cases = {
        {"loop", {0xe2, 0x00}, 0, 0, small_count},
        {"loope", {0xe1, 0x00}, 0, 0, small_count},
        {"loopne", {0xe0, 0x00}, 0, 0, small_count},
        {"loop, CX count", {0x67, 0xe2, 0x00}, 0, 0, small_count},
        {"jecxz", {0xe3, 0x00}, 0, 0, small_count},
        {"jcxz", {0x67, 0xe3, 0x00}, 0, 0, small_count},
        {"call rel32", {0xe8, 0, 0, 0, 0}},
        {"jmp rel8", {0xeb, 0x00}},
        {"jmp rel32", {0xe9, 0, 0, 0, 0}},
        {"arpl r/m16, r16", {0x63, rr(2, 0)}},
        {"arpl m16, r16", {0x63, mb(5), D8}},
    };
    // Short and near forms share the condition number in the low four bits of the opcode; the near
    // form has a 32-bit displacement.
    for (u8 cc = 0; cc < 16; cc++) {
        cases.push_back({"jcc short " + std::to_string(cc), {(u8)(0x70 + cc), 0x00}});
        cases.push_back({"jcc near " + std::to_string(cc), {0x0f, (u8)(0x80 + cc), 0, 0, 0, 0}});
    }
    run_all(cases);
}

TEST(EmulateNative, StringInstructions)
{
    // ESI and EDI inside the buffer with room both ways; small counts;
    // random direction; for the comparisons, mostly equal strings.
    auto strings = [](native_state &s, rng &r) {
        s.esi = addr_of(data + 1024 + r() % 64);
        s.edi = addr_of(data + 2560 + r() % 64);
        // A count of zero is made frequent because a repeated instruction must then do nothing.
        // The maximum of 39 doublewords moves a pointer by 156 bytes, less than the gap between
        // the two strings and less than the 200 bytes prepared on either side.
        s.ecx = r() % 4 == 0 ? 0 : r() % 40;
        if (r() & 1)
            s.eflags |= EF_DF;
        // Three times in four the destination area becomes a copy of the source with one bit
        // changed, within 100 bytes of EDI. A repeated comparison can then run for a while and
        // stop partway, instead of ending at the first element.
        if (r() % 4) {
            u8 *src = (u8 *)(uintptr_t)s.esi - 200, *dst = (u8 *)(uintptr_t)s.edi - 200;
            std::memcpy(dst, src, 400);
            dst[200 + (int)(r() % 200) - 100] ^= 1;
        }
        // Takes the accumulator from near EDI, after the bytes above are final, so that a scan has
        // a real chance of a match.
        if (r() & 1)
            s.eax = *(u32 *)(uintptr_t)(s.edi + (r() % 16));
    };
    std::vector<diff_case> cases;
    const std::vector<std::pair<std::string, std::vector<u8>>> forms = {
        {"movsb", {0xa4}}, {"movsd", {0xa5}}, {"movsw", {0x66, 0xa5}},
        {"cmpsb", {0xa6}}, {"cmpsd", {0xa7}}, {"cmpsw", {0x66, 0xa7}},
        {"stosb", {0xaa}}, {"stosd", {0xab}}, {"stosw", {0x66, 0xab}},
        {"lodsb", {0xac}}, {"lodsd", {0xad}}, {"lodsw", {0x66, 0xad}},
        {"scasb", {0xae}}, {"scasd", {0xaf}}, {"scasw", {0x66, 0xaf}},
    };
    // Each form runs once, with F3 and with F2. For the compares and scans the prefixes differ: F3
    // repeats while elements are equal, F2 while they are unequal.
    for (const auto &[n, bytes] : forms) {
        cases.push_back({n, bytes, 0, 0, strings});
        cases.push_back({"rep " + n, cat({0xf3}, bytes), 0, 0, strings});
        cases.push_back({"repne " + n, cat({0xf2}, bytes), 0, 0, strings});
    }
    // A segment override applies to the source of MOVS; the destination stays in ES. The case also
    // checks decoding with two prefixes in front of the opcode.
    cases.push_back({"rep movsb es:", {0xf3, 0x26, 0xa4}, 0, 0, strings});
    run_all(cases);
}

}  // namespace
