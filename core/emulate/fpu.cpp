// x87 and MMX instructions, run on the host processor with the guest's
// FPU state made live by get_fpu. Each runs from a few bytes of code on
// this stack (hence an executable stack); memory operands live in a
// buffer here, so the host instruction never touches guest memory.
#include "core/emulate/emulate_priv.h"
#include "core/emulate/host_flags.h"

namespace vyr {

void fpu_handle_exception(void *arg, cpu_user_regs *regs)
{
    fpu_insn_ctxt *fic = (fpu_insn_ctxt *)arg;
    fic->exn_raised = 1;
    regs->eip += fic->insn_bytes;
}

namespace {

// Register forms C0-FF run on the host, one bit per ModRM byte from C0.
struct regform_table {
    u64 bits[8];
};

constexpr regform_table regforms = [] {
    regform_table t{};
    auto set = [&t](unsigned int esc, unsigned int lo, unsigned int hi) {
        for (unsigned int m = lo; m <= hi; m++)
            t.bits[esc - 0xd8] |= 1ULL << (m - 0xc0);
    };
    set(0xd8, 0xc0, 0xff);
    set(0xd9, 0xc0, 0xd0);
    set(0xd9, 0xe0, 0xe1);
    set(0xd9, 0xe4, 0xe5);
    set(0xd9, 0xe8, 0xee);
    set(0xd9, 0xf0, 0xff);
    set(0xda, 0xc0, 0xdf);
    set(0xda, 0xe9, 0xe9);
    set(0xdb, 0xc0, 0xdf);
    set(0xdb, 0xe2, 0xe3);  // FNCLEX, FNINIT
    set(0xdb, 0xe8, 0xf7);
    set(0xdc, 0xc0, 0xcf);
    set(0xdc, 0xe0, 0xff);
    set(0xdd, 0xc0, 0xc7);
    set(0xdd, 0xd0, 0xef);
    set(0xde, 0xc0, 0xcf);
    set(0xde, 0xd9, 0xd9);
    set(0xde, 0xe0, 0xff);
    set(0xdf, 0xe0, 0xe0);  // FNSTSW AX
    // FCOMIP. DF F8-FF are undefined and raise #UD on the host, which
    // would take the host down: they are refused.
    set(0xdf, 0xf0, 0xf7);
    return t;
}();

// Memory forms by escape and ModRM reg: operand size, FPU_STORE for a
// store; 0 is refused (FLDENV, FNSTENV, FRSTOR, FNSAVE, undefined slots).
enum : u8 { FPU_STORE = 0x80 };
constexpr u8 L(u8 n) { return n; }
constexpr u8 S(u8 n) { return n | FPU_STORE; }
constexpr u8 memforms[8][8] = {
    {L(4), L(4), L(4), L(4), L(4), L(4), L(4), L(4)},    // D8: 32-bit real
    {L(4), 0, S(4), S(4), 0, L(2), 0, S(2)},             // D9
    {L(4), L(4), L(4), L(4), L(4), L(4), L(4), L(4)},    // DA: 32-bit integer
    {L(4), S(4), S(4), S(4), 0, L(10), 0, S(10)},        // DB
    {L(8), L(8), L(8), L(8), L(8), L(8), L(8), L(8)},    // DC: 64-bit real
    {L(8), S(8), S(8), S(8), 0, 0, 0, S(2)},             // DD
    {L(2), L(2), L(2), L(2), L(2), L(2), L(2), L(2)},    // DE: 16-bit integer
    {L(2), S(2), S(2), S(2), L(10), L(8), S(10), S(8)},  // DF
};

struct fpu_run {
    fpu_insn_ctxt fic;
    u8 code[8];
    bool undone;  // an exception the guest unmasks is now pending
    u32 eax;     // in and out: FNSTSW AX result, MOVQ buffer address
    u32 eflags;  // host flags after the instruction
    void *data;  // the memory operand's buffer, which the host instruction uses
    // A store's destination, written while the FPU is held: a write that
    // fails (a page fault, an MMIO write to finish later) leaves the FPU as
    // it was before the instruction, which then runs again from its start.
    const operand *store_to;
    unsigned int store_bytes;
};

// FCOMI, FUCOMI and FCOMIP report in ZF, PF and CF.
bool sets_eflags(u8 esc, u8 modrm)
{
    return (esc == 0xdb && modrm >= 0xe8 && modrm <= 0xf7) ||
           (esc == 0xdf && modrm >= 0xf0 && modrm <= 0xf7);
}

// FNCLEX, FNINIT, FNSTSW and FNSTCW neither wait for a pending exception
// nor raise one.
bool no_wait_form(const emul_state &s)
{
    if (s.b == 0x0f)
        return false;
    if (s.ea.type == OP_REG)
        return (s.b == 0xdb && (s.modrm == 0xe2 || s.modrm == 0xe3)) ||
               (s.b == 0xdf && s.modrm == 0xe0);
    return (s.b == 0xd9 || s.b == 0xdd) && modrm_reg(s) == 7;
}

bool loads_control_word(const emul_state &s)
{
    return s.b == 0xd9 && s.ea.type == OP_MEM && modrm_reg(s) == 5;
}

constexpr u16 X87_EXCEPTIONS = 0x3f, X87_ES = 0x80, X87_BUSY = 0x8000;

// A host processor reports an unmasked x87 exception as a fault of the
// host, which would take the host down: the guest's exceptions are found
// here instead. A pending one is #MF before a waiting instruction runs; the
// instruction runs with every exception masked, and one that the guest's
// control word leaves unmasked undoes it (nothing is stored) and stays
// pending for the next waiting instruction, as on the guest's processor.
struct x87_guard {
    u8 saved[108];
    u16 cw, masked;
    bool active;

    // False when an unmasked exception is pending.
    bool enter(const emul_state &s)
    {
        active = !no_wait_form(s);
        if (!active)
            return true;
        u16 sw;
        asm volatile("fnstcw %0\n\tfnstsw %1" : "=m"(cw), "=m"(sw));
        if (sw & ~cw & X87_EXCEPTIONS)
            return false;
        asm volatile("fnsave %0\n\tfrstor %0" : "=m"(saved) : : "memory");
        masked = cw | X87_EXCEPTIONS;
        asm volatile("fldcw %0" : : "m"(masked));
        return true;
    }

    // Puts back the state from before the instruction.
    void undo() { asm volatile("frstor %0" : : "m"(saved) : "memory"); }

    // False when the instruction raised an exception the guest unmasks: it
    // is undone.
    bool leave(const emul_state &s)
    {
        if (!active)
            return true;
        u16 sw;
        asm volatile("fnstsw %0" : "=m"(sw));
        u16 raised = sw & ~cw & X87_EXCEPTIONS;
        if (raised) {
            u16 before;
            __builtin_memcpy(&before, saved + 4, 2);
            before |= raised | X87_ES | X87_BUSY;
            __builtin_memcpy(saved + 4, &before, 2);
            asm volatile("frstor %0" : : "m"(saved) : "memory");
            return false;
        }
        if (!loads_control_word(s))
            asm volatile("fldcw %0" : : "m"(cw));
        return true;
    }
};

// get_fpu, the host instruction, put_fpu; #MF for a pending exception the
// guest unmasks (the handler given to get_fpu serves a host that faults
// anyway).
int run_on_host(emul_state &s, fpu_run &r, u8 insn_bytes, x86_emulate_fpu_type type)
{
    r.fic.insn_bytes = insn_bytes;
    r.fic.exn_raised = 0;
    r.undone = false;
    if (!s.ops->get_fpu)
        return X86EMUL_RC_CANNOT;
    EMUL_TRY(s.ops->get_fpu(fpu_handle_exception, &r.fic, type, s.ctxt));
    x87_guard guard;
    if (!guard.enter(s)) {
        if (s.ops->put_fpu)
            s.ops->put_fpu(s.ctxt);
        return raise_exception(s, 16, -1);
    }
    // FCMOVcc reads the guest's status flags; FCOMI and its kin write them.
    u32 eax = r.eax, fl;
    asm volatile("pushfl\n\t"
                 "andl $0xfffff72a, (%%esp)\n\t"
                 "orl %[fin], (%%esp)\n\t"
                 "popfl\n\t"
                 "call *%[code]\n\t"
                 "pushfl\n\t"
                 "popl %[fl]"
                 : "+a"(eax), [fl] "=r"(fl)
                 : [code] "r"(r.code), [fin] "r"(s.regs->eflags & EFLAGS_STATUS),
                   [data] "r"(r.data)
                 : "memory", "cc");
    r.eax = eax;
    r.eflags = fl;
    r.undone = !guard.leave(s);
    int rc = X86EMUL_RC_OK;
    if (r.store_to && !r.undone && !r.fic.exn_raised) {
        rc = write_mem(s, r.store_to->mem.seg, r.store_to->mem.off, r.store_bytes,
                       static_cast<unsigned long *>(r.data));
        if (rc != X86EMUL_RC_OK && guard.active)
            guard.undo();
    }
    if (s.ops->put_fpu)
        s.ops->put_fpu(s.ctxt);
    if (r.fic.exn_raised)
        return raise_exception(s, 16, -1);
    return rc;
}

int fpu_register_form(emul_state &s, fpu_run &r)
{
    const u8 esc = s.b, modrm = s.modrm;
    if (esc == 0xdb && modrm == 0xe4)  // FNSETPM: nothing to do
        return X86EMUL_RC_OK;
    if (!(regforms.bits[esc - 0xd8] >> (modrm - 0xc0) & 1))
        return X86EMUL_RC_CANNOT;
    r.code[0] = esc;
    r.code[1] = modrm;
    r.code[2] = 0xc3;
    r.eax = s.regs->eax;
    r.data = nullptr;
    EMUL_TRY(run_on_host(s, r, 2, X86EMUL_FPU_fpu));
    if (r.undone)
        return X86EMUL_RC_OK;
    if (esc == 0xdf && modrm == 0xe0) {
        s.dst.type = OP_REG;
        s.dst.reg = gpr(s, 0);
        s.dst.bytes = 2;
        s.dst.val = r.eax & 0xffff;
    } else if (sets_eflags(esc, modrm)) {
        constexpr u32 ZPC = EF_ZF | EF_PF | EF_CF;
        s.regs->eflags = (s.regs->eflags & ~EFLAGS_STATUS) | (r.eflags & ZPC);
    }
    return X86EMUL_RC_OK;
}

// The host instruction addresses the buffer by a 32-bit displacement:
// escape, ModRM (mod 0, r/m 5), displacement, RET.
int fpu_memory_form(emul_state &s, fpu_run &r)
{
    const u8 form = memforms[s.b - 0xd8][modrm_reg(s)];
    if (!form)
        return X86EMUL_RC_CANNOT;
    const unsigned int bytes = form & ~FPU_STORE;
    u32 buf[4] = {};
    if (!(form & FPU_STORE))
        EMUL_TRY(s.ops->read(s.ea.mem.seg, s.ea.mem.off, buf, bytes, s.ctxt));

    const u32 addr = (u32)(unsigned long)buf;
    r.code[0] = s.b;
    r.code[1] = (u8)((s.modrm & 0x38) | 0x05);
    for (unsigned int i = 0; i < 4; i++)
        r.code[2 + i] = (u8)(addr >> (8 * i));
    r.code[6] = 0xc3;
    r.data = buf;
    if (form & FPU_STORE) {
        r.store_to = &s.ea;
        r.store_bytes = bytes;
    }
    return run_on_host(s, r, 6, X86EMUL_FPU_fpu);
}

}  // namespace

int emul_fpu_escape(emul_state &s)
{
    fpu_run r{};
    return s.ea.type == OP_REG ? fpu_register_form(s, r) : fpu_memory_form(s, r);
}

int emul_fwait(emul_state &s)
{
    fpu_run r{};
    r.code[0] = 0x9b;
    r.code[1] = 0xc3;
    r.eax = 0;
    r.data = nullptr;
    return run_on_host(s, r, 1, X86EMUL_FPU_fpu);
}

// 0F 6F and 0F 7F. Memory operands go through an 8-byte buffer addressed
// by EAX: ModRM AND 0x38 is [EAX] with the same MMX register.
int emul_movq(emul_state &s)
{
    // With 66, F2 or F3 these opcodes are SSE moves, not MMX.
    if (s.op_bytes != default_bytes(s) || s.rep_prefix)
        return X86EMUL_RC_CANNOT;
    const bool mem = s.ea.type == OP_MEM;
    const x86_segment seg = s.ea.mem.seg;
    const unsigned long off = s.ea.mem.off;
    u32 buf[2] = {};
    if (mem && s.b == 0x6f) {
        EMUL_TRY(s.ops->read(seg, off, &buf[0], 4, s.ctxt));
        EMUL_TRY(s.ops->read(seg, off + 4, &buf[1], 4, s.ctxt));
    }
    fpu_run r{};
    r.code[0] = 0x0f;
    r.code[1] = s.b;
    r.code[2] = mem ? (u8)(s.modrm & 0x38) : s.modrm;
    r.code[3] = 0xc3;
    r.eax = (u32)(unsigned long)buf;
    r.data = buf;
    EMUL_TRY(run_on_host(s, r, 3, X86EMUL_FPU_mmx));
    if (mem && s.b == 0x7f) {
        EMUL_TRY(s.ops->write(seg, off, &buf[0], 4, s.ctxt));
        EMUL_TRY(s.ops->write(seg, off + 4, &buf[1], 4, s.ctxt));
    }
    return X86EMUL_RC_OK;
}

}  // namespace vyr
