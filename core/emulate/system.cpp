// Instructions on processor state outside the general registers: control
// and debug registers, MSRs, the time-stamp counter, CPUID, cache and TLB
// invalidation, the descriptor-table registers, HLT, CLI/STI, BOUND and
// ARPL. The effects go through the callbacks; the checks are made here.
#include "core/emulate/emulate_priv.h"

namespace vyr {

// An unknown CPL cannot be checked; CPL above 0 raises #GP(0).
static int require_cpl0(emul_state &s)
{
    // get_cpl has three outcomes: negative means the level could not be learned, which ends the
    // emulation as not possible instead of raising an exception the guest may not deserve.
    int cpl = get_cpl(s);
    if (cpl < 0)
        return X86EMUL_RC_CANNOT;
    return cpl == 0 ? X86EMUL_RC_OK : raise_gp0(s);
}

static int require_iopl(emul_state &s)
{
    // Same three-way answer as for the CPL: negative is unknown, zero is refused with #GP(0), and
    // any other value permits the instruction.
    int ok = mode_iopl(s);
    if (ok < 0)
        return X86EMUL_RC_CANNOT;
    return ok ? X86EMUL_RC_OK : raise_gp0(s);
}

// Returns from the enclosing function, so it must stand before any step with an effect. A callback
// that is not supplied makes the instruction impossible to emulate; it is not a guest fault.
#define REQUIRE(callback)          \
    do {                           \
        if (!s.ops->callback)      \
            return X86EMUL_RC_CANNOT; \
    } while (0)

// 0F 20-23. LOCK reaches CR8-CR15 (LOCK MOV CR0 is CR8).
static int mov_cr_dr(emul_state &s)
{
    if (modrm_mod(s) != 3)
        return raise_ud(s);
    EMUL_TRY(require_cpl0(s));
    // The register number is the reg field plus 8 under LOCK: reg 0 with LOCK gives 8, reg 3
    // without it gives 3. execute_as lets LOCK through for 0F 20-23 for this reason.
    const unsigned int n = modrm_reg(s) + (s.lock_prefix ? 8 : 0);
    u32 *reg = (u32 *)gpr(s, modrm_rm(s));
    unsigned long v;
    switch (s.b) {
    case 0x20:
        REQUIRE(read_cr);
        EMUL_TRY(s.ops->read_cr(n, &v, s.ctxt));
        *reg = (u32)v;
        return X86EMUL_RC_OK;
    case 0x22:
        REQUIRE(write_cr);
        return s.ops->write_cr(n, *reg, s.ctxt);
    case 0x21:
        REQUIRE(read_dr);
        EMUL_TRY(s.ops->read_dr(n, &v, s.ctxt));
        *reg = (u32)v;
        return X86EMUL_RC_OK;
    default:
        REQUIRE(write_dr);
        return s.ops->write_dr(n, *reg, s.ctxt);
    }
}

static int clts(emul_state &s)
{
    EMUL_TRY(require_cpl0(s));
    // Both callbacks are demanded before the first is used, since the update is a read followed by
    // a write.
    REQUIRE(read_cr);
    REQUIRE(write_cr);
    unsigned long cr0;
    EMUL_TRY(s.ops->read_cr(0, &cr0, s.ctxt));
    // Bit 3 of CR0 is TS; the other bits go back as read, so 0x8000003b becomes 0x80000033.
    return s.ops->write_cr(0, cr0 & ~8UL, s.ctxt);
}

static void set_edx_eax(emul_state &s, u64 v)
{
    s.regs->eax = (u32)v;
    s.regs->edx = (u32)(v >> 32);
}

static int rdtsc(emul_state &s)
{
    // CR4 decides whether the CPL matters, so without read_cr the instruction cannot be emulated
    // even in ring 0.
    REQUIRE(read_cr);
    unsigned long cr4;
    EMUL_TRY(s.ops->read_cr(4, &cr4, s.ctxt));
    if (cr4 & 4)  // TSD: the counter is for ring 0 only
        EMUL_TRY(require_cpl0(s));
    REQUIRE(read_msr);
    u64 tsc;
    // MSR 0x10 is the time-stamp counter, so no callback of its own is needed.
    EMUL_TRY(s.ops->read_msr(0x10, &tsc, s.ctxt));
    set_edx_eax(s, tsc);
    return X86EMUL_RC_OK;
}

static int msr_access(emul_state &s)
{
    EMUL_TRY(require_cpl0(s));
    if (s.b == 0x30) {
        REQUIRE(write_msr);
        // EDX holds the high half. The cast to u64 comes before the shift, as shifting a 32-bit
        // value by 32 is undefined.
        return s.ops->write_msr(s.regs->ecx, ((u64)s.regs->edx << 32) | s.regs->eax, s.ctxt);
    }
    REQUIRE(read_msr);
    u64 v;
    EMUL_TRY(s.ops->read_msr(s.regs->ecx, &v, s.ctxt));
    set_edx_eax(s, v);
    return X86EMUL_RC_OK;
}

static int cpuid(emul_state &s)
{
    REQUIRE(cpuid);
    // The callback works on locals holding all four registers as input, ECX included because some
    // leaves take a subleaf there. The registers change only once it has succeeded.
    unsigned int a = s.regs->eax, b = s.regs->ebx, c = s.regs->ecx, d = s.regs->edx;
    EMUL_TRY(s.ops->cpuid(&a, &b, &c, &d, s.ctxt));
    s.regs->eax = a;
    s.regs->ebx = b;
    s.regs->ecx = c;
    s.regs->edx = d;
    return X86EMUL_RC_OK;
}

// Serves both INVD (08) and WBINVD (09), which end in the same callback.
static int invalidate_caches(emul_state &s)
{
    EMUL_TRY(require_cpl0(s));
    REQUIRE(wbinvd);
    return s.ops->wbinvd(s.ctxt);
}

// 16-bit operands keep 24 bits of a descriptor-table base.
static unsigned long table_base(const emul_state &s, unsigned long base)
{
    // For example, base 0x12345678 becomes 0x345678 with 16-bit operands and stays whole with
    // 32-bit ones.
    return s.op_bytes == 2 ? (base & 0xffffff) : (u32)base;
}

static int store_table(emul_state &s, x86_segment which)
{
    // SGDT and SIDT need memory for their six bytes: a 2-byte limit, then a 4-byte base at offset
    // 2. There is no CPL check, unlike in load_table.
    if (s.ea.type != OP_MEM)
        return raise_ud(s);
    REQUIRE(read_segment);
    segment_register reg;
    EMUL_TRY(s.ops->read_segment(which, &reg, s.ctxt));
    u16 limit = (u16)reg.limit;
    u32 base = (u32)table_base(s, (unsigned long)reg.base);
    EMUL_TRY(s.ops->write(s.ea.mem.seg, s.ea.mem.off, &limit, 2, s.ctxt));
    return s.ops->write(s.ea.mem.seg, s.ea.mem.off + 2, &base, 4, s.ctxt);
}

static int load_table(emul_state &s, x86_segment which)
{
    if (s.ea.type != OP_MEM)
        return raise_ud(s);
    EMUL_TRY(require_cpl0(s));
    REQUIRE(write_segment);
    unsigned long limit, base;
    // Both parts are read before write_segment runs, so a fault on either read leaves the table
    // register untouched.
    EMUL_TRY(read_mem(s, s.ea.mem.seg, s.ea.mem.off, 2, &limit));
    EMUL_TRY(read_mem(s, s.ea.mem.seg, s.ea.mem.off + 2, 4, &base));
    segment_register reg{};
    reg.limit = (u32)limit;
    reg.base = table_base(s, base);
    return s.ops->write_segment(which, &reg, s.ctxt);
}

static int smsw(emul_state &s)
{
    REQUIRE(read_cr);
    unsigned long cr0;
    EMUL_TRY(s.ops->read_cr(0, &cr0, s.ctxt));
    operand &dst = s.dst;
    if (s.ea.type == OP_MEM) {
        dst.type = OP_MEM;
        dst.mem = s.ea.mem;
        dst.bytes = 2;
        // writeback skips a memory store whose value equals orig_val, but no old value was loaded
        // for this operand. Marking it write-only makes the store unconditional.
        s.d |= OPF_WRITE_ONLY;
    } else {
        dst.type = OP_REG;
        dst.reg = s.ea.reg;
        dst.bytes = s.op_bytes;
    }
    dst.val = cr0;
    return X86EMUL_RC_OK;
}

// PE can be set but not cleared; MP, EM and TS are replaced.
static int lmsw(emul_state &s)
{
    EMUL_TRY(require_cpl0(s));
    REQUIRE(read_cr);
    REQUIRE(write_cr);
    unsigned long msw, cr0;
    EMUL_TRY(read_ea(s, s.ea.type == OP_MEM ? 2 : 4, &msw));
    EMUL_TRY(s.ops->read_cr(0, &cr0, s.ctxt));
    // Bit 0 is missing from the cleared mask, so PE survives whatever the operand holds: CR0
    // 0x8000000b with operand 4 gives 0x80000005.
    cr0 = (cr0 & ~0xeUL) | (msw & 0xf);
    return s.ops->write_cr(0, cr0, s.ctxt);
}

static int invlpg(emul_state &s)
{
    EMUL_TRY(require_cpl0(s));
    if (s.ea.type != OP_MEM)
        return raise_ud(s);
    REQUIRE(invlpg);
    return s.ops->invlpg(s.ea.mem.seg, s.ea.mem.off, s.ctxt);
}

// 0F 01 DF: the page at EAX, as a linear address.
static int invlpga(emul_state &s)
{
    if (!in_protmode(s))
        return raise_ud(s);
    EMUL_TRY(require_cpl0(s));
    REQUIRE(invlpg);
    // x86_seg_none tells the callback that no segment base applies; the address is first cut to
    // the address size.
    return s.ops->invlpg(x86_seg_none, addr_cut(s, s.regs->eax), s.ctxt);
}

static int group7(emul_state &s)
{
    // Must precede the switch: 0xdf has reg field 3 and would otherwise be taken for LIDT with a
    // register operand, which raises #UD.
    if (s.modrm == 0xdf)
        return invlpga(s);
    switch (modrm_reg(s)) {
    case 0: return store_table(s, x86_seg_gdtr);
    case 1: return store_table(s, x86_seg_idtr);
    case 2: return load_table(s, x86_seg_gdtr);
    case 3: return load_table(s, x86_seg_idtr);
    case 4: return smsw(s);
    case 6: return lmsw(s);
    case 7: return invlpg(s);
    default: return X86EMUL_RC_CANNOT;
    }
}

static int cli_sti(emul_state &s)
{
    EMUL_TRY(require_iopl(s));
    if (s.b == 0xfa) {
        s.regs->eflags &= ~EF_IE;
    } else if (!(s.regs->eflags & EF_IE)) {
        // The sti flag is reported only when IF goes from clear to set; STI with IF already set
        // reports nothing.
        s.regs->eflags |= EF_IE;
        s.ctxt->retire.flags.sti = 1;
    }
    return X86EMUL_RC_OK;
}

// Bounds are signed items of the operand size; nothing is written.
static int bound(emul_state &s)
{
    if (s.src.type != OP_MEM)
        return raise_ud(s);
    const unsigned int n = s.op_bytes;
    unsigned long upper;
    // fetch_operands has already loaded the lower bound into src.val; the upper one follows it, n
    // bytes further on.
    EMUL_TRY(read_mem(s, s.src.mem.seg, s.src.mem.off + n, n, &upper));
    const long index = (long)sext(s.dst.val, n);
    // The index was fetched as a destination, so it is dropped here to keep complete from writing
    // it back to its register.
    s.dst.type = OP_NONE;
    // With 16-bit operands, index 0xffff counts as -1 and fails bounds 0 to 9, raising vector 5.
    // Both bounds are inclusive.
    if (index < (long)sext(s.src.val, n) || index > (long)sext(upper, n))
        return raise_exception(s, 5, -1);
    return X86EMUL_RC_OK;
}

// The r/m selector takes the register's RPL when that is higher.
static int arpl(emul_state &s)
{
    // The decoded roles are reversed here: src holds the r/m selector, although it is the one
    // adjusted, and dst the register it is compared with.
    const unsigned long rm = s.src.val, reg = s.dst.val;
    s.regs->eflags &= ~EF_ZF;
    if ((reg & 3) > (rm & 3)) {
        s.regs->eflags |= EF_ZF;
        s.dst.type = s.ea.type;
        if (s.ea.type == OP_MEM)
            s.dst.mem = s.ea.mem;
        else
            s.dst.reg = s.ea.reg;
        s.dst.bytes = 2;
        s.dst.val = (rm & ~3UL) | (reg & 3);
    } else {
        s.dst.type = OP_NONE;
    }
    // Raising #UD after EFLAGS was changed is harmless to the caller's frame: a failed instruction
    // skips writeback, and its register changes are dropped or undone.
    if (!in_protmode(s))
        return raise_ud(s);
    return X86EMUL_RC_OK;
}

// This unit is not in undone_lightly's list, so x86_run_execute keeps the whole frame for it.
// Adding it there would require that its functions change no general register but ESP before they
// may fail.
int emul_system_onebyte(emul_state &s)
{
    switch (s.b) {
    case 0x62: return bound(s);
    case 0x63: return arpl(s);
    case 0xf4: s.ctxt->retire.flags.hlt = 1; return X86EMUL_RC_OK;
    case 0xfa: case 0xfb: return cli_sti(s);
    default: return X86EMUL_RC_CANNOT;
    }
}

// twobyte_exec assigns this unit to every opcode first and then overrides some, so an opcode
// without a unit of its own ends in the default case. CPUID, RDTSC and RDMSR write general
// registers directly, which relies on the full undo.
int emul_system_twobyte(emul_state &s)
{
    switch (s.b) {
    case 0x01: return group7(s);
    case 0x06: return clts(s);
    case 0x08: case 0x09: return invalidate_caches(s);
    case 0x20 ... 0x23: return mov_cr_dr(s);
    case 0x30: case 0x32: return msr_access(s);
    case 0x31: return rdtsc(s);
    case 0xa2: return cpuid(s);
    default: return X86EMUL_RC_CANNOT;
    }
}

}  // namespace vyr
