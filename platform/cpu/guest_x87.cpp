// The x87 and MMX instructions the emulator does not run, as the processor
// runs them: the environment and state saves and loads (FNSTENV, FLDENV,
// FNSAVE, FRSTOR, FXSAVE, FXRSTOR), FUCOMIP, and EMMS. Each runs on the host
// FPU, which holds the guest's state while it executes, with its memory
// operand copied through a buffer here.
#include "platform/cpu/guest_insns.h"
#include "platform/cpu/guest_memory.h"

#include <string.h>

namespace platform::cpu {
namespace {

struct alignas(16) fpu_area {
    uint8_t bytes[512];
};

bool code32(const guest_cpu &g) { return g.seg[vyr::x86_seg_cs].attr.fields.db; }

int operand_address(guest_cpu &g, const modrm_operand &o, unsigned n, guest_access a,
                    uint32_t *la)
{
    return guest_segment_address(g, o.seg, o.off, n, a, la);
}

// The instruction and data pointers of a save are the host's: the guest
// gets none.
void clear_pointers(uint8_t *env, bool op16)
{
    if (op16)
        memset(env + 6, 0, 8);
    else
        memset(env + 12, 0, 16);
}

void host_store(fpu_area &a, bool whole, bool op16)
{
    if (whole && op16)
        asm volatile(".byte 0x66\n\tfnsave %0" : "=m"(a));
    else if (whole)
        asm volatile("fnsave %0" : "=m"(a));
    else if (op16)
        asm volatile(".byte 0x66\n\tfnstenv %0" : "=m"(a));
    else
        asm volatile("fnstenv %0" : "=m"(a));
}

void host_load(const fpu_area &a, bool whole, bool op16)
{
    if (whole && op16)
        asm volatile(".byte 0x66\n\tfrstor %0" : : "m"(a));
    else if (whole)
        asm volatile("frstor %0" : : "m"(a));
    else if (op16)
        asm volatile(".byte 0x66\n\tfldenv %0" : : "m"(a));
    else
        asm volatile("fldenv %0" : : "m"(a));
}

// A waiting instruction first takes a pending unmasked exception as #MF
// (the status word's error summary).
bool exception_pending()
{
    uint16_t sw;
    asm volatile("fnstsw %0" : "=m"(sw));
    return sw & 0x80;
}

// FNSTENV/FLDENV (whole = false) and FNSAVE/FRSTOR (whole = true).
int env_or_state(guest_cpu &g, const insn_peek &p, const modrm_operand &o, bool whole,
                 bool store)
{
    const bool op16 = code32(g) == p.opsize;
    const unsigned n = whole ? (op16 ? 94 : 108) : (op16 ? 14 : 28);
    uint32_t la;
    if (int rc = operand_address(g, o, n, store ? ACC_WRITE : ACC_READ, &la))
        return rc;
    const bool user = guest_cpl(g) == 3;
    fpu_area a{};
    if (!store) {
        if (int rc = guest_read_linear(g, la, a.bytes, n, ACC_READ, user))
            return rc;
        if (exception_pending())  // FLDENV and FRSTOR wait
            return guest_raise(g, 16, false, 0);
        host_load(a, whole, op16);
        return 0;
    }
    host_store(a, whole, op16);
    fpu_area guest_copy = a;
    clear_pointers(guest_copy.bytes, op16);
    if (int rc = guest_write_linear(g, la, guest_copy.bytes, n, user)) {
        host_load(a, whole, op16);  // the store did not happen: nor did its reset
        return rc;
    }
    return 0;
}

int fxsave_or_fxrstor(guest_cpu &g, const modrm_operand &o, bool store)
{
    uint32_t la;
    if (int rc = operand_address(g, o, 512, store ? ACC_WRITE : ACC_READ, &la))
        return rc;
    if (la & 15)
        return guest_raise(g, 13, true, 0);
    const bool user = guest_cpl(g) == 3;
    fpu_area a{};
    if (store) {
        asm volatile("fxsave %0" : "=m"(a));
        memset(a.bytes + 8, 0, 8);   // FIP, FCS
        memset(a.bytes + 16, 0, 8);  // FDP, FDS
        return guest_write_linear(g, la, a.bytes, 512, user);
    }
    if (int rc = guest_read_linear(g, la, a.bytes, 512, ACC_READ, user))
        return rc;
    fpu_area host{};
    asm volatile("fxsave %0" : "=m"(host));
    uint32_t mask, mxcsr;
    memcpy(&mask, host.bytes + 28, 4);
    memcpy(&mxcsr, a.bytes + 24, 4);
    if (mask == 0)
        mask = 0xFFBF;
    if (mxcsr & ~mask)
        return guest_raise(g, 13, true, 0);
    asm volatile("fxrstor %0" : : "m"(a));
    return 0;
}

// FUCOMIP ST(i): the comparison in ZF, PF and CF; OF, SF and AF clear.
uint32_t host_fucomip(unsigned i)
{
    uint32_t fl = 0;
    switch (i & 7) {
#define FUCOMIP_CASE(n)                                                                \
    case n:                                                                            \
        asm volatile("fucomip %%st(" #n "), %%st\n\tpushfl\n\tpopl %0" : "=r"(fl) : : "cc"); \
        break;
        FUCOMIP_CASE(0)
        FUCOMIP_CASE(1)
        FUCOMIP_CASE(2)
        FUCOMIP_CASE(3)
        FUCOMIP_CASE(4)
        FUCOMIP_CASE(5)
        FUCOMIP_CASE(6)
        FUCOMIP_CASE(7)
#undef FUCOMIP_CASE
    }
    return fl;
}

}  // namespace

int guest_x87_insn(guest_cpu &g, const insn_peek &p, int *rc)
{
    const bool twobyte = p.op == 0x0F;
    const unsigned at = p.prefixes + (twobyte ? 2 : 1);
    if (twobyte && p.op2 == 0x77) {  // EMMS
        if (g.cr0 & kCr0Em)
            *rc = guest_raise(g, 6, false, 0);
        else if (g.cr0 & kCr0Ts)
            *rc = guest_raise(g, 7, false, 0);
        else if (exception_pending())
            *rc = guest_raise(g, 16, false, 0);
        else {
            asm volatile("emms");
            g.regs.eip += at;
            *rc = 0;
        }
        return 1;
    }
    modrm_operand o;
    if (!decode_operand(g, p, at, &o))
        return 0;
    enum { none, env, state, fx, ucomip } kind = none;
    bool store = false;
    if (twobyte) {
        if (p.op2 == 0xAE && !o.is_reg && o.reg <= 1) {
            kind = fx;
            store = o.reg == 0;
        }
    } else if (p.op == 0xDF) {
        if (o.is_reg && o.reg == 5)
            kind = ucomip;
    } else if (!o.is_reg && (o.reg == 4 || o.reg == 6)) {
        kind = p.op == 0xD9 ? env : state;
        store = o.reg == 6;
    }
    if (kind == none)
        return 0;
    if (g.cr0 & (kCr0Ts | kCr0Em)) {
        *rc = guest_raise(g, 7, false, 0);
        return 1;
    }
    switch (kind) {
    case env:
    case state: *rc = env_or_state(g, p, o, kind == state, store); break;
    case fx: *rc = fxsave_or_fxrstor(g, o, store); break;
    default: {
        if (exception_pending()) {
            *rc = guest_raise(g, 16, false, 0);
            break;
        }
        constexpr uint32_t kStatus = vyr::EF_CF | vyr::EF_PF | vyr::EF_AF | vyr::EF_ZF |
                                     vyr::EF_SF | vyr::EF_OF;
        uint32_t fl = host_fucomip(o.rm);
        g.regs.eflags = (g.regs.eflags & ~kStatus) | (fl & (vyr::EF_ZF | vyr::EF_PF | vyr::EF_CF));
        *rc = 0;
        break;
    }
    }
    if (*rc == 0)
        g.regs.eip += at + o.length;
    return 1;
}

}  // namespace platform::cpu
