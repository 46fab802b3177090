// x87 and MMX instructions: results compared with the same instruction run
// directly on the host, and the fault path (#MF through the handler that
// get_fpu registers, with the host's SIGFPE standing in for the host fault
// path).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <sstream>

#include "core/emulate/emulate_test_env.h"

namespace {

using namespace vyr;
using namespace emu_test;

// Each test starts from an FNSAVE image, usually built by make_state, and sends one instruction
// through the emulator with fpu_env::run_insn. While that runs, the get_fpu and put_fpu callbacks
// swap the image in the global g with the host's own FPU state, so the guest state is live only
// between the two calls. The comparison tests give the same image to run_native, which executes
// the instruction directly, and then compare FPU state, memory and registers. Constructing an
// fpu_env resets the counters and get_rc in g but keeps g.state, so a test sets get_rc after
// construction and can carry FPU state from one environment to the next.
constexpr int OK = X86EMUL_RC_OK, FAULT = X86EMUL_RC_FAULT, CANNOT = X86EMUL_RC_CANNOT;

// FNSAVE image (32-bit protected-mode form).
struct fpu_image {
    // 28 bytes of environment, with the control word at byte 0, the status word at 4 and the tag
    // word at 8, then eight 10-byte registers in stack order, ST0 first: 28 + 80 = 108.
    u8 b[108];
};
// Control, status and tag words come first; the instruction and operand
// pointers (bytes 12-27) name where the instruction ran, which differs.
bool same_state(const fpu_image &x, const fpu_image &y)
{
    return std::memcmp(x.b, y.b, 12) == 0 && std::memcmp(x.b + 28, y.b + 28, 80) == 0;
}

std::string dump(const fpu_image &x)
{
    std::ostringstream o;
    o << std::hex;
    // The bars after bytes 11 and 27 fence off the pointer bytes that same_state skips, so a
    // mismatch is to be looked for outside them.
    for (int i = 0; i < 108; i++)
        o << (x.b[i] < 16 ? "0" : "") << (int)x.b[i] << ((i == 11 || i == 27) ? " | " : "");
    return o.str();
}

// The guest's FPU as the caller keeps it, and the host's while the guest's
// is live.
struct guest_fpu {
    fpu_image state, host;
    // Non-null only while the guest's FPU is loaded; on_sigfpe relies on this to tell an expected
    // fault from a stray one.
    void (*handler)(void *, cpu_user_regs *) = nullptr;
    void *arg = nullptr;
    int get_calls = 0, put_calls = 0, faults = 0;
    x86_emulate_fpu_type type = X86EMUL_FPU_fpu;
    // When nonzero, get_fpu returns this value and leaves the FPU and the handler alone.
    int get_rc = 0;
} g;

int get_fpu(void (*handler)(void *, cpu_user_regs *), void *arg, x86_emulate_fpu_type type,
            x86_emulate_ctxt *)
{
    // Counted before the refusal check, so a refused request still shows up in get_calls.
    g.get_calls++;
    if (g.get_rc)
        return g.get_rc;
    g.handler = handler;
    g.arg = arg;
    g.type = type;
    // FNSAVE reinitialises the FPU after storing it, so no host exception is pending when FRSTOR
    // loads the guest image. An unmasked exception pending in that image is not raised by FRSTOR
    // itself but by the next waiting instruction.
    asm volatile("fnsave %0\n\tfrstor %1" : "=m"(g.host) : "m"(g.state));
    return X86EMUL_RC_OK;
}

void put_fpu(x86_emulate_ctxt *)
{
    g.put_calls++;
    // The mirror of get_fpu. The no-wait FNSAVE matters here: the guest may have an unmasked
    // exception pending, and a waiting save would raise SIGFPE instead of storing the state.
    asm volatile("fnsave %0\n\tfrstor %1" : "=m"(g.state) : "m"(g.host));
    g.handler = nullptr;
}

void on_sigfpe(int, siginfo_t *, void *p)
{
    ucontext_t *uc = (ucontext_t *)p;
    // With no handler registered the signal came from outside a get_fpu/put_fpu pair. Returning
    // would resume at the faulting instruction, so the test program stops.
    if (!g.handler)
        abort();
    cpu_user_regs r{};
    // Only EIP is passed in; the other registers are zero. Whatever EIP the handler leaves in r is
    // written back to the signal context, which is where execution resumes after the signal.
    r.eip = uc->uc_mcontext.gregs[REG_EIP];
    g.handler(g.arg, &r);
    uc->uc_mcontext.gregs[REG_EIP] = r.eip;
    g.faults++;
}

// ST0 = b, ST1 = a, with the given control word.
fpu_image make_state(double a, double b, u16 cw = 0x37f)
{
    fpu_image img;
    // Loading a first and b second leaves b on top. The closing FNSAVE captures the image and also
    // resets the host FPU, so an unmasking control word does not stay in force after this call.
    // Registers that are empty still have their old bits saved in the image.
    asm volatile("fninit\n\tfldcw %3\n\tfldl %1\n\tfldl %2\n\tfnsave %0"
                 : "=m"(img)
                 : "m"(a), "m"(b), "m"(cw));
    return img;
}

// Runs the instruction on the host with EBX at `mem`: frstor, the
// instruction, fnsave, and EAX and EFLAGS after it.
struct native_result {
    fpu_image state;
    u32 eax, eflags;
};

// Assembles a small function at run time and calls it. The encodings hold absolute 32-bit
// addresses, so this works only in a 32-bit process. The caller must pass input that raises no
// unmasked exception, since no handler is registered in g for this run.
native_result run_native(const std::vector<u8> &insn, const fpu_image &in, u8 *mem, u32 eax,
                         u32 eflags)
{
    // Mapped once and rewritten by each call, like the static images and register slots below, so
    // calls must not overlap.
    static u8 *code = (u8 *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    static fpu_image img_in, img_out;
    static u32 regs_in[2], regs_out[2];  // eax, eflags
    img_in = in;
    regs_in[0] = eax;
    regs_in[1] = eflags;
    u8 *p = code;
    auto b = [&](std::initializer_list<u8> v) { for (u8 x : v) *p++ = x; };
    auto d = [&](const void *a) { u32 v = (u32)(uintptr_t)a; std::memcpy(p, &v, 4); p += 4; };
    // EBX is callee-saved in the 32-bit calling convention, so it is pushed here and popped before
    // the return.
    b({0x53, 0xbb}); d(mem);                      // push ebx; mov ebx, mem
    b({0xdd, 0x25}); d(&img_in);                  // frstor
    b({0xff, 0x35}); d(&regs_in[1]); b({0x9d});   // push [eflags]; popfd
    // Loaded after POPFD; MOV changes no flags, so the instruction under test sees exactly the
    // requested EFLAGS.
    b({0xa1}); d(&regs_in[0]);                    // mov eax, [eax_in]
    for (u8 x : insn)
        *p++ = x;
    // EAX and then EFLAGS are captured by instructions that do not alter the flags. FNSAVE comes
    // last because it resets the FPU, which also leaves the host's FPU clear of the test values.
    b({0xa3}); d(&regs_out[0]);                   // mov [eax_out], eax
    b({0x9c, 0x8f, 0x05}); d(&regs_out[1]);       // pushfd; pop [eflags_out]
    b({0xdd, 0x35}); d(&img_out);                 // fnsave
    b({0x5b, 0xc3});                              // pop ebx; ret
    ((void (*)())code)();
    return {img_out, regs_out[0], regs_out[1]};
}

struct fpu_env : env {
    fpu_env() : env(true)
    {
        ops.get_fpu = get_fpu;
        ops.put_fpu = put_fpu;
        // g.state is deliberately absent from this reset: tests that build a second fpu_env
        // continue from the FPU state the first one left.
        g.get_calls = g.put_calls = g.faults = 0;
        g.get_rc = 0;
        struct sigaction sa {};
        sa.sa_sigaction = on_sigfpe;
        // SA_SIGINFO selects the three-argument handler, which on_sigfpe needs to reach the saved
        // EIP.
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGFPE, &sa, nullptr);
    }
    // The instruction in a host buffer, EBX at the memory operand.
    int run_insn(const std::vector<u8> &insn, u8 *mem)
    {
        std::memcpy(text, insn.data(), insn.size());
        regs.eip = (u32)(uintptr_t)text;
        regs.ebx = (u32)(uintptr_t)mem;
        return run();
    }
    // The instruction length after a completed run, and 0 when the instruction faulted or must be
    // restarted.
    u32 eip_offset() const { return regs.eip - (u32)(uintptr_t)text; }
    u8 text[32] = {};
};

struct diff_case {
    const char *what;
    std::vector<u8> insn;
    // Listed in push order, so the value for ST0 is the second: the fadd case {1.5, 2.25} has ST1
    // = 1.5 and ST0 = 2.25 and gives 3.75.
    double a, b;     // ST1, ST0
    u64 mem_lo = 0;  // memory operand bytes 0-7, then 8-9
    u16 mem_hi = 0;
    u16 cw = 0x37f;
    // 0x8d7 is CF, PF, AF, ZF, SF and OF plus the reserved bit 1. A case for a condition that must
    // not hold clears flags, such as 0x8d6 for CF = 0.
    u32 eflags = 0x8d7;  // every status flag set
};

u64 bits(double v) { u64 x; std::memcpy(&x, &v, 8); return x; }
// The 32-bit pattern lands in the low half, so copying mem_lo to memory puts a float operand in
// the first four bytes. The f suffix on a literal picks this overload.
u64 bits(float v) { u32 x; std::memcpy(&x, &v, 4); return x; }

TEST(EmulateFpu, MatchesTheHost)
{
    // Store cases fill memory with 0xaa so that a store of the wrong width shows in the bytes
    // around it. Integer operands are chosen for sign and width: 0x8001 as a word is -32767, so
    // fiadd with 0.5 gives -32766.5, and 0xfffffff0 as a dword is -16, so fisub gives 16.5.
    const diff_case cases[] = {
        {"fadd st0, st1", {0xd8, 0xc1}, 1.5, 2.25},
        {"fsub st1, st0 (dc e9)", {0xdc, 0xe9}, 10.0, 3.0},
        {"fdivrp", {0xde, 0xf1}, 3.0, 1.0},
        {"fmulp", {0xde, 0xc9}, -2.0, 7.0},
        {"fsqrt", {0xd9, 0xfa}, 0, 2.0},
        {"fsin", {0xd9, 0xfe}, 0, 1.0},
        {"fprem", {0xd9, 0xf8}, 3.0, 10.0},
        {"fchs", {0xd9, 0xe0}, 0, 5.0},
        {"fxam", {0xd9, 0xe5}, 0, -0.0},
        {"fldpi", {0xd9, 0xeb}, 1, 2},
        {"fld st1", {0xd9, 0xc1}, 1, 2},
        {"fxch", {0xd9, 0xc9}, 1, 2},
        {"fnop", {0xd9, 0xd0}, 1, 2},
        {"fstp st1", {0xdd, 0xd9}, 1, 2},
        {"ffree st1", {0xdd, 0xc1}, 1, 2},
        {"fucompp", {0xda, 0xe9}, 1, 2},
        {"fcompp", {0xde, 0xd9}, 2, 2},
        {"fcmovb with CF", {0xda, 0xc1}, 1, 2},
        {"fcmovb without CF", {0xda, 0xc1}, 1, 2, 0, 0, 0x37f, 0x8d6},
        {"fcmovne with ZF", {0xdb, 0xc9}, 1, 2},
        {"fcmovne without ZF", {0xdb, 0xc9}, 1, 2, 0, 0, 0x37f, 0x2},
        {"fcomi st1 from clear flags", {0xdb, 0xf1}, 1, 2, 0, 0, 0x37f, 0x2},
        {"fcom st1", {0xd8, 0xd1}, 3, 2},
        {"fcomi st1: flags", {0xdb, 0xf1}, 3, 2},
        {"fcomi equal", {0xdb, 0xf1}, 2, 2},
        {"fucomi", {0xdb, 0xe9}, 1, 2},
        {"fcomip", {0xdf, 0xf1}, 1, 2},
        {"fnstsw ax", {0xdf, 0xe0}, 3, 2},
        {"fnclex", {0xdb, 0xe2}, 1, 2},
        {"fninit", {0xdb, 0xe3}, 1, 2},
        {"fadd dword", {0xd8, 0x03}, 1, 2.5, bits(1.25f)},
        {"fdivr dword", {0xd8, 0x3b}, 1, 4, bits(1.0f)},
        {"fmul qword", {0xdc, 0x0b}, 1, 3, bits(1.0 / 3)},
        {"fcomp qword", {0xdc, 0x1b}, 1, 3, bits(3.0)},
        {"fimul dword: the full 32-bit integer", {0xda, 0x0b}, 1, 0.5, 0x12345678},
        {"fisub dword", {0xda, 0x23}, 1, 0.5, 0xfffffff0},
        {"fiadd word", {0xde, 0x03}, 1, 0.5, 0x8001},
        {"fidiv word", {0xde, 0x33}, 1, 100, 7},
        {"fld dword", {0xd9, 0x03}, 1, 2, bits(-0.5f)},
        {"fst dword", {0xd9, 0x13}, 1, 1.0 / 3, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fstp dword", {0xd9, 0x1b}, 1, 1e300, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fldcw", {0xd9, 0x2b}, 1, 2, 0x0c7f},
        {"fnstcw", {0xd9, 0x3b}, 1, 2, 0xaaaaaaaaaaaaaaaa, 0xaaaa, 0x0b7f},
        {"fild dword", {0xdb, 0x03}, 1, 2, 0x80000000},
        {"fisttp dword", {0xdb, 0x0b}, 1, -2.75, 0xaaaaaaaaaaaaaaaa},
        {"fist dword", {0xdb, 0x13}, 1, -2.5, 0xaaaaaaaaaaaaaaaa},
        {"fistp dword, too large", {0xdb, 0x1b}, 1, 1e12, 0xaaaaaaaaaaaaaaaa},
        {"fld tword", {0xdb, 0x2b}, 1, 2, 0xc000000000000000ull, 0x4000},
        {"fstp tword", {0xdb, 0x3b}, 1, 1.0 / 7, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fld qword", {0xdd, 0x03}, 1, 2, bits(-1e-300)},
        {"fisttp qword", {0xdd, 0x0b}, 1, -1e15, 0xaaaaaaaaaaaaaaaa},
        {"fst qword", {0xdd, 0x13}, 1, 1.0 / 3, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fstp qword", {0xdd, 0x1b}, 1, 1.0 / 3, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fnstsw word", {0xdd, 0x3b}, 1, 2, 0xaaaaaaaaaaaaaaaa},
        {"fild word", {0xdf, 0x03}, 1, 2, 0xffff},
        {"fisttp word", {0xdf, 0x0b}, 1, 7.9, 0xaaaaaaaaaaaaaaaa},
        {"fist word", {0xdf, 0x13}, 1, -300.5, 0xaaaaaaaaaaaaaaaa},
        {"fistp word", {0xdf, 0x1b}, 1, 40000, 0xaaaaaaaaaaaaaaaa},
        {"fbld", {0xdf, 0x23}, 1, 2, 0x0000001234567890ull, 0x8000},
        {"fild qword", {0xdf, 0x2b}, 1, 2, 0x8000000000000001ull},
        {"fbstp", {0xdf, 0x33}, 1, -9876543210.0, 0xaaaaaaaaaaaaaaaa, 0xaaaa},
        {"fistp qword", {0xdf, 0x3b}, 1, -1e18, 0xaaaaaaaaaaaaaaaa},
        {"fadd dword with a displacement", {0xd8, 0x43, 0x00}, 1, 2.5, bits(8.0f)},
    };
    for (const diff_case &c : cases) {
        const fpu_image in = make_state(c.a, c.b, c.cw);
        // Two copies of the operand, because a store changes its buffer and the emulated run must
        // start from the same bytes as the native one.
        alignas(16) u8 host_mem[16] = {}, emu_mem[16] = {};
        std::memcpy(host_mem, &c.mem_lo, 8);
        std::memcpy(host_mem + 8, &c.mem_hi, 2);
        std::memcpy(emu_mem, host_mem, 16);
        const u32 eax = 0x12345678, eflags = c.eflags;
        native_result want = run_native(c.insn, in, host_mem, eax, eflags);

        fpu_env e;
        g.state = in;
        e.regs.eax = eax;
        e.regs.eflags = eflags;
        ASSERT_EQ(e.run_insn(c.insn, emu_mem), OK) << c.what;
        EXPECT_EQ(e.eip_offset(), c.insn.size()) << c.what;
        EXPECT_TRUE(same_state(g.state, want.state))
            << c.what << "\n emulated " << dump(g.state) << "\n host     " << dump(want.state);
        EXPECT_EQ(std::memcmp(emu_mem, host_mem, 16), 0) << c.what;
        // EAX starts as 0x12345678, so for fnstsw ax this also checks that the upper half is kept.
        EXPECT_EQ(e.regs.eax, want.eax) << c.what;
        // 0x8d5 selects the six status flags and leaves out the reserved bit and the system flags.
        EXPECT_EQ(e.regs.eflags & 0x8d5, want.eflags & 0x8d5) << c.what;
        // One get and one put for each case, including those that only read or reset FPU state.
        EXPECT_EQ(g.get_calls, 1) << c.what;
        EXPECT_EQ(g.put_calls, 1) << c.what;
        EXPECT_EQ(g.type, X86EMUL_FPU_fpu) << c.what;
        EXPECT_EQ(g.faults, 0) << c.what;
    }
}

TEST(EmulateFpu, MmxMovesMatchTheHost)
{
    struct { const char *what; std::vector<u8> insn; } cases[] = {
        {"movq mm0, [ebx]", {0x0f, 0x6f, 0x03}},
        {"movq mm5, [ebx+8]", {0x0f, 0x6f, 0x6b, 0x08}},
        {"movq mm0, mm1", {0x0f, 0x6f, 0xc1}},
        {"movq [ebx], mm1", {0x0f, 0x7f, 0x0b}},
        {"movq mm7, mm0", {0x0f, 0x7f, 0xc7}},
    };
    for (auto &c : cases) {
        const fpu_image in = make_state(-3.5, 1e10);  // MMX registers alias ST
        alignas(16) u8 host_mem[16], emu_mem[16];
        // Sixteen distinct bytes, so a wrong offset or a swapped half shows: byte 0 is 0x03 and
        // byte 8, where the displacement case reads, is 0x8b.
        for (int i = 0; i < 16; i++)
            host_mem[i] = (u8)(0x11 * i + 3);
        std::memcpy(emu_mem, host_mem, 16);
        native_result want = run_native(c.insn, in, host_mem, 0, 2);

        fpu_env e;
        g.state = in;
        ASSERT_EQ(e.run_insn(c.insn, emu_mem), OK) << c.what;
        // An MMX instruction also sets TOP to 0 and marks the registers valid, so the status and
        // tag words are compared along with the register bytes.
        EXPECT_TRUE(same_state(g.state, want.state))
            << c.what << "\n emulated " << dump(g.state) << "\n host     " << dump(want.state);
        EXPECT_EQ(std::memcmp(emu_mem, host_mem, 16), 0) << c.what;
        EXPECT_EQ(g.type, X86EMUL_FPU_mmx) << c.what;
        EXPECT_EQ(e.eip_offset(), c.insn.size()) << c.what;
    }

    // Two 4-byte accesses each way.
    fpu_env e;
    alignas(8) u8 mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    g.state = make_state(1, 2);
    ASSERT_EQ(e.run_insn({0x0f, 0x6f, 0x13}, mem), OK);  // movq mm2, [ebx]
    const unsigned long m = (unsigned long)(uintptr_t)mem;
    // The low half comes first, and little-endian bytes 1, 2, 3, 4 read as 0x04030201.
    EXPECT_EQ(e.log, (std::vector<mem_access>{{ACC_READ, x86_seg_ds, m, 4, 0x04030201},
                                              {ACC_READ, x86_seg_ds, m + 4, 4, 0x08070605}}));
    // MM2 still holds the value loaded by the previous run, because put_fpu saved it in g.state.
    // The expected log has the two writes alone, without the earlier reads.
    ASSERT_EQ(e.run_insn({0x0f, 0x7f, 0x13}, mem), OK);
    EXPECT_EQ(e.log, (std::vector<mem_access>{{ACC_WRITE, x86_seg_ds, m, 4, 0x04030201},
                                              {ACC_WRITE, x86_seg_ds, m + 4, 4, 0x08070605}}));

    // The SSE forms of these opcodes are not MMX moves.
    for (u8 prefix : {0x66, 0xf3, 0xf2}) {
        fpu_env p;
        EXPECT_EQ(p.run_insn({prefix, 0x0f, 0x6f, 0xc1}, mem), CANNOT) << (int)prefix;
        // The refusal comes before the FPU is requested.
        EXPECT_EQ(g.get_calls, 0);
    }
}

// ZE unmasked and pending: the next waiting instruction faults.
fpu_image pending_exception()
{
    // 0x37b is the default 0x37f with bit 2, the zero-divide mask, cleared.
    fpu_image img = make_state(1, 2, 0x37b);
    u16 sw;
    std::memcpy(&sw, img.b + 4, 2);
    // The flags are written into the saved image instead of dividing by zero, so ST0 and ST1 keep
    // their values. ES (0x80) is the summary bit that goes with an unmasked flag; ZE is 0x04.
    sw |= 0x84;  // ZE, ES
    std::memcpy(img.b + 4, &sw, 2);
    return img;
}

// A pending exception the guest unmasks is #MF before a waiting
// instruction runs; the host processor never faults for it.
TEST(EmulateFpu, PendingExceptionBecomesMathFault)
{
    // Covers FWAIT, register arithmetic, MMX register and store forms, an x87 store and an x87
    // load.
    const std::vector<std::vector<u8>> faulting = {
        {0x9b}, {0xd8, 0xc1}, {0x0f, 0x6f, 0xc1}, {0x0f, 0x7f, 0x0b}, {0xdd, 0x1b}, {0xd9, 0x03},
    };
    for (auto &insn : faulting) {
        fpu_env e;
        g.state = pending_exception();
        alignas(8) u8 mem[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        ASSERT_EQ(e.run_insn(insn, mem), FAULT) << (int)insn[0] << " " << (int)insn[1];
        EXPECT_EQ(g.faults, 0) << "the host did not fault";
        ASSERT_EQ(e.exceptions.size(), 1u);
        // Vector 16 is #MF; it carries no error code, which the expected pair gives as -1.
        EXPECT_EQ(e.exceptions[0], std::make_pair(16, -1));
        EXPECT_EQ(e.eip_offset(), 0u) << "EIP not advanced";
        EXPECT_EQ(g.put_calls, 1) << "the FPU is given back after the fault";
        EXPECT_EQ(e.calls[ACC_WRITE], 0) << "a faulting store never reaches memory";
        EXPECT_EQ(mem[0], 0xaa);
        u16 sw;
        std::memcpy(&sw, g.state.b + 4, 2);
        EXPECT_TRUE(sw & 0x80) << "the exception stays pending for the guest";
    }
    {
        // No-wait forms do not fault with an exception pending.
        fpu_env e;
        g.state = pending_exception();
        // The low half starts at zero, so the 0x84 checked below can only have come from the
        // status word.
        e.regs.eax = 0xabcd0000;
        alignas(8) u8 mem[8] = {};
        ASSERT_EQ(e.run_insn({0xdf, 0xe0}, mem), OK) << "fnstsw ax";
        EXPECT_EQ(e.regs.eax & 0xffff0000, 0xabcd0000u) << "only AX written";
        EXPECT_EQ(e.regs.eax & 0x84, 0x84u);
    }
    {
        fpu_env e;
        g.state = pending_exception();
        alignas(8) u8 mem[8] = {};
        ASSERT_EQ(e.run_insn({0xdb, 0xe2}, mem), OK) << "fnclex";
        u16 sw;
        std::memcpy(&sw, g.state.b + 4, 2);
        // FNCLEX clears the exception flags, the stack fault bit and ES, which together are the
        // low byte of the status word.
        EXPECT_EQ(sw & 0xff, 0);
    }
}

// An exception the guest unmasks, raised by an instruction: the
// instruction is undone, stores nothing and completes; the exception stays
// pending and the next waiting instruction takes #MF.
TEST(EmulateFpu, UnmaskedExceptionIsPendingForTheNextWaitingInstruction)
{
    // Each control word clears just the mask for the exception its case raises: 0x37e unmasks
    // invalid operation, since 1e10 does not fit in 16 bits, and 0x37b unmasks zero divide. ST1 is
    // 0 in both cases and serves as the divisor in the second.
    struct {
        const char *what;
        std::vector<u8> insn;
        double st0;
        u16 cw, flag;
    } cases[] = {
        {"fistp word [ebx] of 1e10, IE unmasked", {0xdf, 0x1b}, 1e10, 0x37e, 0x01},
        {"fdiv st0, st1 of 1 by 0, ZE unmasked", {0xd8, 0xf1}, 1, 0x37b, 0x04},
    };
    for (const auto &c : cases) {
        fpu_env e;
        g.state = make_state(0, c.st0, c.cw);
        const fpu_image before = g.state;
        alignas(8) u8 mem[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        ASSERT_EQ(e.run_insn(c.insn, mem), OK) << c.what;
        EXPECT_EQ(g.faults, 0) << c.what;
        EXPECT_EQ(e.calls[ACC_WRITE], 0) << c.what;
        // EIP moves past the instruction even though its result was dropped; only the pending
        // flags record that it raised anything.
        EXPECT_EQ(e.eip_offset(), c.insn.size()) << c.what;
        u16 sw;
        std::memcpy(&sw, g.state.b + 4, 2);
        EXPECT_EQ(sw & (0x80 | c.flag), 0x80 | c.flag) << c.what;
        // The registers are saved in stack order, so a pop would shift these bytes even with no
        // value changed. This is how the fistp case shows that it did not pop.
        EXPECT_EQ(std::memcmp(g.state.b + 28, before.b + 28, 80), 0) << c.what << ": registers kept";

        // g.state is not set again here: FWAIT must find the exception left pending by the
        // previous run.
        fpu_env next;
        ASSERT_EQ(next.run_insn({0x9b}, mem), FAULT) << c.what;
        EXPECT_EQ(next.exceptions, (std::vector<std::pair<int, int>>{{16, -1}})) << c.what;
    }
}

// A store whose memory write fails (a page fault, an MMIO write finished
// later) runs again from its start: the FPU is as it was before it, and the
// second run stores the same value and pops once.
TEST(EmulateFpu, StoreWhoseWriteFailsLeavesTheFpuAsBefore)
{
    struct store_case {
        const char *what;
        std::vector<u8> insn;
        int fail_rc;
    } cases[] = {
        {"fstp qword", {0xdd, 0x1b}, FAULT},
        {"fstp tbyte", {0xdb, 0x3b}, X86EMUL_RC_AGAIN},
        {"fistp qword", {0xdf, 0x3b}, FAULT},
        {"fbstp", {0xdf, 0x33}, X86EMUL_RC_AGAIN},
        {"fst dword", {0xd9, 0x13}, FAULT},
    };
    for (const store_case &c : cases) {
        alignas(16) u8 mem[16] = {};
        fpu_env e;
        // The distinct value in ST1 becomes the top after one pop, so a missing or doubled pop
        // shows in the state comparison.
        g.state = make_state(7.0, 1234.0);
        const fpu_image before = g.state;
        e.fail_kind = ACC_WRITE;
        // Makes the first write fail, after the store has its value but before memory has accepted
        // it. The fst case covers a store that has nothing to pop.
        e.fail_nth = 1;
        e.fail_rc = c.fail_rc;
        EXPECT_EQ(e.run_insn(c.insn, mem), c.fail_rc) << c.what;
        EXPECT_TRUE(same_state(g.state, before)) << c.what << "\n" << dump(g.state) << "\n"
                                                 << dump(before);
        EXPECT_EQ(e.eip_offset(), 0u) << c.what;

        // Run again, the write going through: what a single run does.
        fpu_env again;
        EXPECT_EQ(again.run_insn(c.insn, mem), OK) << c.what;
        u8 expected[16] = {};
        native_result n = run_native(c.insn, before, expected, 0, 0x2);
        EXPECT_EQ(std::memcmp(mem, expected, sizeof mem), 0) << c.what;
        EXPECT_TRUE(same_state(g.state, n.state)) << c.what << "\n" << dump(g.state) << "\n"
                                                  << dump(n.state);
    }
}

TEST(EmulateFpu, RefusedFormsAndCallbacks)
{
    alignas(16) u8 mem[16] = {};
    const std::vector<std::vector<u8>> refused = {
        {0xd9, 0x23},  // fldenv
        {0xd9, 0x33},  // fnstenv
        {0xdd, 0x23},  // frstor
        {0xdd, 0x33},  // fnsave
        {0xd9, 0x0b},  // D9 /1
        {0xdb, 0x23},  // DB /4
        {0xdd, 0x2b},  // DD /5
        {0xd9, 0xd1}, {0xd9, 0xe2}, {0xd9, 0xef}, {0xda, 0xe8}, {0xdb, 0xe0},
        {0xdb, 0xf8}, {0xdc, 0xd0}, {0xdd, 0xc8}, {0xdd, 0xf0}, {0xde, 0xd8},
        {0xdf, 0xc0}, {0xdf, 0xe1},
        {0xdf, 0xf8}, {0xdf, 0xff},  // undefined: #UD on the host
    };
    for (auto &insn : refused) {
        fpu_env e;
        EXPECT_EQ(e.run_insn(insn, mem), CANNOT) << (int)insn[0] << " " << (int)insn[1];
        // Refusal happens at decoding: neither the FPU nor the memory operand has been touched.
        EXPECT_EQ(g.get_calls, 0);
        EXPECT_EQ(e.calls[ACC_READ], 0);
    }

    // fnsetpm completes as a no-op: EIP advances by 2 and the FPU is not requested.
    fpu_env s;
    ASSERT_EQ(s.run_insn({0xdb, 0xe4}, mem), OK) << "fnsetpm";
    EXPECT_EQ(g.get_calls, 0);
    EXPECT_EQ(s.eip_offset(), 2u);

    fpu_env n;
    // Without the callback, x87 arithmetic, FWAIT and MMX moves are all refused instead of running
    // on the host's FPU state.
    n.ops.get_fpu = nullptr;
    EXPECT_EQ(n.run_insn({0xd9, 0xe8}, mem), CANNOT);
    EXPECT_EQ(n.run_insn({0x9b}, mem), CANNOT);
    EXPECT_EQ(n.run_insn({0x0f, 0x6f, 0xc1}, mem), CANNOT);

    fpu_env a;
    // Set after the constructor, which would clear it. The callback's return code is handed back
    // to the caller unchanged, and the next fpu_env resets it.
    g.get_rc = X86EMUL_RC_AGAIN;
    EXPECT_EQ(a.run_insn({0xd9, 0xe8}, mem), X86EMUL_RC_AGAIN);

    // A failing operand read ends the instruction before the FPU is taken.
    fpu_env r;
    r.fail_kind = ACC_READ;
    r.fail_nth = 1;
    r.fail_rc = X86EMUL_RC_AGAIN;
    EXPECT_EQ(r.run_insn({0xdd, 0x03}, mem), X86EMUL_RC_AGAIN);
    EXPECT_EQ(g.get_calls, 0);

    fpu_env l;
    EXPECT_EQ(l.run_insn({0xf0, 0xd8, 0x03}, mem), FAULT) << "LOCK";
    EXPECT_EQ(l.exceptions[0], std::make_pair(13, 0));
}

}  // namespace
