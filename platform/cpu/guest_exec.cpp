// VMX non-root operation: VM entry loads the guest from the VMCS and
// delivers the entry's event, then the guest's instructions run one by one
// on the emulator's execution functions, with callbacks that are this
// processor: its memory, its segments, and the exits of every control.
// Each instruction is decoded once per code address (guest_decode_cache.h)
// and its bytes are read from the host's copy of the page. Exits happen only at instruction boundaries; the guest state is saved
// into the VMCS and the exit fields written.
#include "platform/cpu/guest_exec.h"

#include <string.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>

#include "core/emulate/emulate_priv.h"
#include "platform/cpu/guest_decode_cache.h"
#include "platform/cpu/guest_events.h"
#include "platform/cpu/guest_fpu.h"
#include "platform/cpu/guest_insns.h"
#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_state.h"
#include "platform/cpu/guest_vm86.h"
#include "platform/cpu/host_cpu.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/translator.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

using vyr::x86_emulate_ctxt;
using vyr::x86_segment;

guest_cpu g_guests[kMaxHostCpus];
std::atomic<uint32_t> g_tlb_invalidations[kMaxHostCpus];
guest_decode_cache g_decoded[kMaxHostCpus];

// The emulator's context for a run of the guest: its instructions work on
// the guest's frame (guest_cpu::regs) with the state set up at the start.
struct emu_context {
    x86_emulate_ctxt ctxt;
    guest_cpu *g;
    vyr::emul_state run;
    guest_decode_cache *decoded;  // the CPU's
    decoded_insn *last;           // the decode the last instruction ran from
};

guest_cpu &G(x86_emulate_ctxt *c) { return *reinterpret_cast<emu_context *>(c)->g; }

bool user_access(const guest_cpu &g, x86_segment seg)
{
    return g.facts.user && seg < vyr::x86_seg_tr;
}

// The ModRM byte of a two-byte instruction, and its rm field as the
// general register of a CR or DR access.
unsigned modrm_rm(const guest_cpu &g)
{
    return g.peek->bytes[g.peek->prefixes + 2] & 7;
}

bool is_twobyte(const guest_cpu &g, uint8_t op2)
{
    return g.peek->op == 0x0F && g.peek->op2 == op2;
}

int exit_here(guest_cpu &g, uint32_t reason, uint32_t qual)
{
    return guest_insn_exit(g, reason, qual, g.bytes.fetched);
}

// --- memory ---------------------------------------------------------------

// A run of `bytes` within one page whose translation is cached, through
// a flat segment: the emulator's direct memory.
inline uint8_t *page_hit(guest_cpu &g, x86_segment seg, uint32_t off, unsigned bytes,
                         guest_access a)
{
    const auto kind = static_cast<vyr::x86_direct_access>(a);
    uint8_t *h;
    if (!vyr::x86_direct_find(g.facts, seg, off, bytes, kind, &h))
        return nullptr;
    return h;
}

// Data accesses the emulator's direct memory does not hold.
int cb_read(x86_segment seg, unsigned long off, void *p, unsigned int bytes, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    uint32_t la;
    if (int rc = guest_segment_address(g, seg, off, bytes, ACC_READ, &la))
        return rc;
    return guest_read_linear(g, la, p, bytes, ACC_READ, user_access(g, seg));
}

// Only bytes past the instruction's window (guest_cpu::bytes) come here.
int cb_fetch(x86_segment, unsigned long off, void *p, unsigned int bytes, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    uint32_t la;
    if (int rc = guest_segment_address(g, vyr::x86_seg_cs, off, bytes, ACC_FETCH, &la))
        return rc;
    return guest_read_linear(g, la, p, bytes, ACC_FETCH, guest_cpl(g) == 3);
}

int cb_write(x86_segment seg, unsigned long off, void *p, unsigned int bytes, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    uint32_t la;
    if (int rc = guest_segment_address(g, seg, off, bytes, ACC_WRITE, &la))
        return rc;
    return guest_write_linear(g, la, p, bytes, user_access(g, seg));
}

// The repetitions of a string element at off that stay within its page, at
// most `reps`; EFLAGS.DF runs them downwards.
uint32_t reps_in_page(bool down, uint32_t off, unsigned bytes, unsigned long reps)
{
    const uint32_t in = off & 0xFFF;
    if (in + bytes > 4096)
        return 0;
    const uint32_t room = down ? in / bytes + 1 : (4096 - in) / bytes;
    return reps < room ? static_cast<uint32_t>(reps) : room;
}

// The lowest address n repetitions from off touch.
uint32_t run_start(bool down, uint32_t off, unsigned bytes, uint32_t n)
{
    return down ? off - (n - 1) * bytes : off;
}

// Repeated MOVS as far as both the source and the destination stay within
// pages whose translations are cached; the emulator moves one element at a
// time where this declines.
int cb_rep_movs(x86_segment src_seg, unsigned long src_off, x86_segment dst_seg,
                unsigned long dst_off, unsigned int bytes, unsigned long *reps,
                x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (g.regs.eflags & vyr::EF_TF)
        return vyr::X86EMUL_RC_CANNOT;  // single steps trap after every element
    const bool down = g.regs.eflags & vyr::EF_DF;
    const uint32_t src = static_cast<uint32_t>(src_off), dst = static_cast<uint32_t>(dst_off);
    const uint32_t n = reps_in_page(down, dst, bytes, reps_in_page(down, src, bytes, *reps));
    if (n < 2)
        return vyr::X86EMUL_RC_CANNOT;
    const unsigned span = n * bytes;
    const uint8_t *from = page_hit(g, src_seg, run_start(down, src, bytes, n), span, ACC_READ);
    uint8_t *to = page_hit(g, dst_seg, run_start(down, dst, bytes, n), span, ACC_WRITE);
    if (!from || !to)
        return vyr::X86EMUL_RC_CANNOT;
    // Element by element, in order, where the two overlap: overlapping
    // moves repeat as they do on the processor.
    if (to + span <= from || from + span <= to) {
        memcpy(to, from, span);
    } else if (down) {
        for (unsigned i = span; i != 0; i -= bytes)
            copy_small(to + i - bytes, from + i - bytes, bytes);
    } else {
        for (unsigned i = 0; i < span; i += bytes)
            copy_small(to + i, from + i, bytes);
    }
    *reps = n;
    return 0;
}

// Repeated STOS within a page whose translation is cached.
int cb_rep_stos(void *value, x86_segment seg, unsigned long off, unsigned int bytes,
                unsigned long *reps, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (g.regs.eflags & vyr::EF_TF)
        return vyr::X86EMUL_RC_CANNOT;  // single steps trap after every element
    const bool down = g.regs.eflags & vyr::EF_DF;
    const uint32_t at = static_cast<uint32_t>(off);
    const uint32_t n = reps_in_page(down, at, bytes, *reps);
    if (n < 2)
        return vyr::X86EMUL_RC_CANNOT;
    const unsigned span = n * bytes;
    uint8_t *to = page_hit(g, seg, run_start(down, at, bytes, n), span, ACC_WRITE);
    if (!to)
        return vyr::X86EMUL_RC_CANNOT;
    uint32_t v = 0;
    memcpy(&v, value, bytes);
    const uint32_t word = bytes == 1 ? v * 0x01010101u : bytes == 2 ? v * 0x00010001u : v;
    unsigned i = 0;
    for (; i + 4 <= span; i += 4)
        __builtin_memcpy(to + i, &word, 4);
    for (; i < span; i++)
        to[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
    *reps = n;
    return 0;
}

template <typename T>
bool compare_exchange(uint8_t *h, const void *old_value, const void *new_value)
{
    T expected, desired;
    memcpy(&expected, old_value, sizeof(T));
    memcpy(&desired, new_value, sizeof(T));
    return __atomic_compare_exchange_n(reinterpret_cast<T *>(h), &expected, desired, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// LOCKed read-modify-writes: when memory changed since the read, the
// instruction runs again from the start.
int cb_cmpxchg(x86_segment seg, unsigned long off, void *old_value, void *new_value,
               unsigned int bytes, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    uint32_t la;
    if (int rc = guest_segment_address(g, seg, off, bytes, ACC_WRITE, &la))
        return rc;
    if ((la & 0xFFF) + bytes > 4096)
        return guest_write_linear(g, la, new_value, bytes, user_access(g, seg));
    uint8_t *h;
    if (int rc = guest_translate(g, la, ACC_WRITE, user_access(g, seg), &h))
        return rc;
    bool done;
    switch (bytes) {
    case 1: done = compare_exchange<uint8_t>(h, old_value, new_value); break;
    case 2: done = compare_exchange<uint16_t>(h, old_value, new_value); break;
    case 4: done = compare_exchange<uint32_t>(h, old_value, new_value); break;
    case 8: done = compare_exchange<uint64_t>(h, old_value, new_value); break;
    default: memcpy(h, new_value, bytes); done = true; break;
    }
    return done ? 0 : vyr::X86EMUL_RC_AGAIN;
}

// --- segments -------------------------------------------------------------

int cb_read_segment(x86_segment seg, vyr::segment_register *reg, x86_emulate_ctxt *c)
{
    if (seg > vyr::x86_seg_idtr)
        return vyr::X86EMUL_RC_CANNOT;
    *reg = G(c).seg[seg];
    return 0;
}

int cb_write_segment(x86_segment seg, vyr::segment_register *reg, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (seg > vyr::x86_seg_idtr)
        return vyr::X86EMUL_RC_CANNOT;
    if (seg == vyr::x86_seg_gdtr || seg == vyr::x86_seg_idtr) {
        g.seg[seg].base = reg->base;
        g.seg[seg].limit = reg->limit & 0xFFFF;
        return 0;
    }
    if (seg == vyr::x86_seg_cs && !in_vm86(g)) {
        // A far transfer stays at this privilege level: the emulator loads
        // code segments without call gates or returns to outer levels.
        const unsigned cpl = guest_cpl(g), dpl = reg->attr.fields.dpl;
        const bool conforming = (reg->attr.fields.type & 4) != 0;
        if (conforming ? dpl > cpl : dpl != cpl)
            return guest_raise(g, 13, true, reg->sel & 0xFFFC);
        reg->sel = static_cast<uint16_t>((reg->sel & ~3u) | cpl);
    }
    g.seg[seg] = *reg;
    refresh_segment_facts(g);
    return 0;
}

// --- I/O --------------------------------------------------------------------

bool io_exits(const guest_cpu &g, unsigned port, unsigned bytes)
{
    if (!(g.proc & CPU_USE_IO_BITMAPS))
        return g.proc & CPU_UNCOND_IO_EXITING;
    for (unsigned p = port; p < port + bytes; p++) {
        if (p > 0xFFFF)
            return true;
        uint64_t bitmap = g.io_bitmap[p >> 15];
        auto *byte = static_cast<const uint8_t *>(machine_to_host(bitmap + ((p & 0x7FFF) >> 3), 1));
        if (!byte || (*byte >> (p & 7) & 1))
            return true;
    }
    return false;
}

int io_exit(guest_cpu &g, unsigned port, unsigned bytes, bool in)
{
    const uint8_t op = g.peek->op;
    const bool string = (op >= 0x6C && op <= 0x6F);
    const bool imm = (op >= 0xE4 && op <= 0xE7);
    uint32_t qual = (bytes - 1) | (in ? 8u : 0) | (string ? 16u : 0) |
                    (string && (g.peek->rep || g.peek->repne) ? 32u : 0) | (imm ? 64u : 0) |
                    port << 16;
    return exit_here(g, EXIT_IO, qual);
}

// Ports the bitmaps pass through reach no device: reads float high.
int cb_read_io(unsigned int port, unsigned int bytes, unsigned long *val, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (io_exits(g, port, bytes))
        return io_exit(g, port, bytes, true);
    *val = bytes == 4 ? 0xFFFFFFFFul : (1ul << (8 * bytes)) - 1;
    return 0;
}

int cb_write_io(unsigned int port, unsigned int bytes, unsigned long, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (io_exits(g, port, bytes))
        return io_exit(g, port, bytes, false);
    return 0;
}

// --- control and debug registers -------------------------------------------

uint32_t shadowed(uint32_t value, uint32_t mask, uint32_t shadow)
{
    return (value & ~mask) | (shadow & mask);
}

int cb_read_cr(unsigned int reg, unsigned long *val, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    // MOV from CR and SMSW see the read shadows; the emulator's own looks
    // (the mode, CR4.TSD) see the processor's registers.
    const bool visible = is_twobyte(g, 0x20) ||
                         (is_twobyte(g, 0x01) && ((g.peek->bytes[g.peek->prefixes + 2] >> 3) & 7) == 4);
    switch (reg) {
    case 0: *val = visible ? shadowed(g.cr0, g.cr0_mask, g.cr0_shadow) : g.cr0; return 0;
    case 2: *val = g.host->cr2; return 0;
    case 3:
        if (visible && (g.proc & CPU_CR3_STORE_EXITING))
            return exit_here(g, EXIT_CR_ACCESS, 3 | 1u << 4 | modrm_rm(g) << 8);
        *val = g.cr3;
        return 0;
    case 4: *val = visible ? shadowed(g.cr4, g.cr4_mask, g.cr4_shadow) : g.cr4; return 0;
    default: return guest_raise(g, 6, false, 0);
    }
}

constexpr uint32_t kCr0Fixed = kCr0Pe | kCr0Ne | kCr0Pg;  // VMX operation needs them
constexpr uint32_t kCr0Known = 0xE005003F;
constexpr uint32_t kCr4Known = 0x27FF;

int set_cr0(guest_cpu &g, uint32_t value)
{
    uint32_t next = (g.cr0 & g.cr0_mask) | (value & ~g.cr0_mask);
    if ((next & ~kCr0Known) || (next & kCr0Fixed) != kCr0Fixed || ((next & kCr0Nw) && !(next & kCr0Cd)))
        return guest_raise(g, 13, true, 0);
    if ((next ^ g.cr0) & (kCr0Pg | kCr0Wp | kCr0Pe))
        g.tlb.flush();
    g.cr0 = next;
    return 0;
}

int write_cr0(guest_cpu &g, unsigned long val)
{
    if (is_twobyte(g, 0x06)) {  // CLTS
        if ((g.cr0_mask & kCr0Ts) && (g.cr0_shadow & kCr0Ts))
            return exit_here(g, EXIT_CR_ACCESS, 2u << 4);
        if (!(g.cr0_mask & kCr0Ts))
            g.cr0 &= ~kCr0Ts;
        return 0;
    }
    if (is_twobyte(g, 0x01)) {  // LMSW: the emulator passes the new low bits
        const uint32_t msw = val & 0xF;
        const bool pe_set = (g.cr0_mask & 1) && !(g.cr0_shadow & 1) && (msw & 1);
        if (((msw ^ g.cr0_shadow) & g.cr0_mask & 0xE) || pe_set) {
            bool memory = (g.peek->bytes[g.peek->prefixes + 2] >> 6) != 3;
            return exit_here(g, EXIT_CR_ACCESS, 3u << 4 | (memory ? 64u : 0) | msw << 16);
        }
        uint32_t keep = ~(0xEu & ~g.cr0_mask);
        uint32_t next = (g.cr0 & keep) | (msw & 0xE & ~g.cr0_mask);
        if (!(g.cr0_mask & 1))
            next |= msw & 1;
        g.cr0 = next;
        return 0;
    }
    if ((val ^ g.cr0_shadow) & g.cr0_mask)
        return exit_here(g, EXIT_CR_ACCESS, 0 | modrm_rm(g) << 8);
    return set_cr0(g, static_cast<uint32_t>(val));
}

int cb_write_cr(unsigned int reg, unsigned long val, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    switch (reg) {
    case 0: return write_cr0(g, val);
    case 2: g.host->cr2 = static_cast<uint32_t>(val); return 0;
    case 3:
        if (g.proc & CPU_CR3_LOAD_EXITING)
            return exit_here(g, EXIT_CR_ACCESS, 3 | modrm_rm(g) << 8);
        g.cr3 = static_cast<uint32_t>(val);
        if (g.cr4 & kCr4Pae)
            guest_load_pdptes(g);
        g.tlb.flush();
        return 0;
    case 4: {
        if ((val ^ g.cr4_shadow) & g.cr4_mask)
            return exit_here(g, EXIT_CR_ACCESS, 4 | modrm_rm(g) << 8);
        uint32_t next = (g.cr4 & g.cr4_mask) | (static_cast<uint32_t>(val) & ~g.cr4_mask);
        if ((next & ~kCr4Known) || !(next & kCr4Vmxe))
            return guest_raise(g, 13, true, 0);
        if ((next ^ g.cr4) & kCr4Pae)
            guest_load_pdptes(g);
        g.tlb.flush();
        g.cr4 = next;
        return 0;
    }
    default: return guest_raise(g, 6, false, 0);
    }
}

int dr_access(guest_cpu &g, unsigned reg, unsigned long *val, bool read)
{
    if (g.proc & CPU_MOV_DR_EXITING)
        return exit_here(g, EXIT_DR_ACCESS, reg | (read ? 16u : 0) | modrm_rm(g) << 8);
    if (reg == 4 || reg == 5) {
        if (g.cr4 & kCr4De)
            return guest_raise(g, 6, false, 0);
        reg += 2;
    }
    if (reg > 7)
        return guest_raise(g, 6, false, 0);
    uint32_t &r = reg == 7 ? g.dr7 : g.host->dr[reg];
    if (read)
        *val = r;
    else
        r = static_cast<uint32_t>(*val);
    return 0;
}

int cb_read_dr(unsigned int reg, unsigned long *val, x86_emulate_ctxt *c)
{
    return dr_access(G(c), reg, val, true);
}

int cb_write_dr(unsigned int reg, unsigned long val, x86_emulate_ctxt *c)
{
    return dr_access(G(c), reg, &val, false);
}

// --- MSRs, TSC, CPUID, caches, TLB -------------------------------------------

bool msr_exits(const guest_cpu &g, uint32_t msr, bool write)
{
    if (!(g.proc & CPU_USE_MSR_BITMAPS))
        return true;
    uint32_t offset;
    if (msr <= 0x1FFF)
        offset = 0;
    else if (msr >= 0xC0000000 && msr <= 0xC0001FFF)
        offset = 1024;
    else
        return true;
    offset += (write ? 2048 : 0) + ((msr & 0x1FFF) >> 3);
    auto *byte = static_cast<const uint8_t *>(machine_to_host(g.msr_bitmap + offset, 1));
    return !byte || (*byte >> (msr & 7) & 1);
}

uint64_t *guest_msr(guest_cpu &g, uint32_t msr)
{
    switch (msr) {
    case MSR_IA32_SYSENTER_CS: return &g.sysenter_cs;
    case MSR_IA32_SYSENTER_ESP: return &g.sysenter_esp;
    case MSR_IA32_SYSENTER_EIP: return &g.sysenter_eip;
    case MSR_IA32_DEBUGCTL: return &g.debugctl;
    default: return nullptr;
    }
}

// 0, or the number of the first entry that cannot be loaded.
uint32_t load_entry_msrs(guest_cpu &g, const vmcs_region *v)
{
    const uint32_t count = static_cast<uint32_t>(vmcs_get(v, VM_ENTRY_MSR_LOAD_COUNT));
    for (uint32_t i = 0; i < count; i++) {
        const msr_area_entry *e = msr_area_at(v, VM_ENTRY_MSR_LOAD_ADDR, i);
        uint64_t *m = e && !e->reserved ? guest_msr(g, e->index) : nullptr;
        if (!m)
            return i + 1;
        *m = e->value;
    }
    return 0;
}

void store_exit_msrs(guest_cpu &g, const vmcs_region *v)
{
    const uint32_t count = static_cast<uint32_t>(vmcs_get(v, VM_EXIT_MSR_STORE_COUNT));
    for (uint32_t i = 0; i < count; i++) {
        msr_area_entry *e = msr_area_at(v, VM_EXIT_MSR_STORE_ADDR, i);
        if (!e)
            return;
        const uint64_t *m = guest_msr(g, e->index);
        e->value = m ? *m : 0;
    }
}

int cb_read_msr(unsigned long reg, uint64_t *val, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (is_twobyte(g, 0x31)) {  // RDTSC
        if (g.proc & CPU_RDTSC_EXITING)
            return exit_here(g, EXIT_RDTSC, 0);
        *val = __rdtsc() + g.tsc_offset;
        return 0;
    }
    const uint32_t msr = static_cast<uint32_t>(reg);
    if (msr_exits(g, msr, false))
        return exit_here(g, EXIT_RDMSR, 0);
    if (msr == MSR_IA32_TIME_STAMP_COUNTER) {
        *val = __rdtsc() + g.tsc_offset;
        return 0;
    }
    uint64_t *m = guest_msr(g, msr);
    if (!m)
        return guest_raise(g, 13, true, 0);
    *val = *m;
    return 0;
}

int cb_write_msr(unsigned long reg, uint64_t val, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    const uint32_t msr = static_cast<uint32_t>(reg);
    if (msr_exits(g, msr, true))
        return exit_here(g, EXIT_WRMSR, 0);
    uint64_t *m = guest_msr(g, msr);
    if (!m)
        return guest_raise(g, 13, true, 0);
    *m = val;
    return 0;
}

int cb_wbinvd(x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (is_twobyte(g, 0x08))
        return exit_here(g, EXIT_INVD, 0);
    if ((g.proc2 & SECONDARY_WBINVD_EXITING))
        return exit_here(g, EXIT_WBINVD, 0);
    return 0;
}

int cb_cpuid(unsigned int *, unsigned int *, unsigned int *, unsigned int *, x86_emulate_ctxt *c)
{
    return exit_here(G(c), EXIT_CPUID, 0);
}

int cb_invlpg(x86_segment seg, unsigned long off, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    uint32_t la = static_cast<uint32_t>(off);
    if (seg != vyr::x86_seg_none)
        la += static_cast<uint32_t>(g.seg[seg].base);
    if (g.proc & CPU_INVLPG_EXITING)
        return exit_here(g, EXIT_INVLPG, la);
    g.tlb.flush_page(la);
    return 0;
}

// --- events and the FPU ------------------------------------------------------

// MOV SS, POP SS and LSS.
bool loads_stack_segment(const insn_peek &p)
{
    if (p.op == 0x17)
        return true;
    if (p.op == 0x0F)
        return p.op2 == 0xB2;
    const unsigned at = p.prefixes + 1;
    return p.op == 0x8E && at < p.avail && ((p.code[at] >> 3) & 7) == 2;
}

int cb_inject_hw_exception(uint8_t vector, int32_t error_code, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (vector == 1)
        return kGuestStepped;  // after the committed instruction: retire() traps
    // The emulator reports failed descriptor checks as #TS by its own rule;
    // the processor's segment loads raise #GP, and #SS for an SS that is
    // not present.
    if (vector == 10)
        vector = 13;
    else if (vector == 11 && loads_stack_segment(*g.peek))
        vector = 12;
    return guest_raise(g, vector, error_code >= 0, static_cast<uint32_t>(error_code));
}

int cb_inject_sw_interrupt(uint8_t vector, uint8_t insn_len, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    event_type type = EV_SW_INTERRUPT;
    if (g.peek->op == 0xCC || g.peek->op == 0xCE)
        type = EV_SW_EXCEPTION;
    else if (g.peek->op == 0xF1)
        type = EV_PRIV_SW_EXCEPTION;
    g.pending = {true, vector, type, false, 0, insn_len, 0, 0};
    return kGuestEvent;
}

int cb_get_fpu(void (*handler)(void *, vyr::cpu_user_regs *), void *arg,
               vyr::x86_emulate_fpu_type type, x86_emulate_ctxt *c)
{
    guest_cpu &g = G(c);
    if (type == vyr::X86EMUL_FPU_mmx && (g.cr0 & kCr0Em))
        return guest_raise(g, 6, false, 0);
    if (g.cr0 & (kCr0Ts | kCr0Em))
        return guest_raise(g, 7, false, 0);
    guest_fpu_arm(handler, arg);
    return 0;
}

void cb_put_fpu(x86_emulate_ctxt *)
{
    guest_fpu_disarm();
}

constexpr vyr::x86_emulate_ops kOps = {
    cb_read,        cb_fetch,          cb_write,        cb_cmpxchg,
    nullptr,        nullptr,           cb_rep_movs,     cb_read_segment,
    cb_write_segment, cb_read_io,      cb_write_io,     cb_read_cr,
    cb_write_cr,    cb_read_dr,        cb_write_dr,     cb_read_msr,
    cb_write_msr,   cb_wbinvd,         cb_cpuid,        cb_inject_hw_exception,
    cb_inject_sw_interrupt, cb_get_fpu, cb_put_fpu,     cb_invlpg,
    cb_rep_stos,
};

// --- the run loop -------------------------------------------------------------

// The instruction's first bytes: as many as CS and the page allow. The
// fetch window of their page opens.
int locate_insn_slow(guest_cpu &g, const uint8_t **code, unsigned *avail)
{
    const vyr::segment_register &cs = g.seg[vyr::x86_seg_cs];
    const uint32_t eip = g.regs.eip;
    if (eip > cs.limit)
        return guest_raise(g, 13, true, 0);
    const uint32_t la = static_cast<uint32_t>(cs.base) + eip;
    uint8_t *h;
    if (int rc = guest_translate(g, la, ACC_FETCH, g.facts.user, &h))
        return rc;
    g.tlb.fetch.open(eip, la, h, cs.limit);
    const uint32_t in_limit = cs.limit - eip;  // less one
    const uint32_t in_page = 4096 - (la & 0xFFF);
    *code = h;
    *avail = in_limit < 14 ? in_limit + 1 : 15;
    if (in_page < *avail)
        *avail = in_page;
    return 0;
}

int locate_insn(guest_cpu &g, const uint8_t **code, unsigned *avail)
{
    if (const uint8_t *at = g.tlb.fetch.at(g.regs.eip)) {
        *code = at;
        *avail = 15;
        return 0;
    }
    return locate_insn_slow(g, code, avail);
}

// The #DB of the pending debug traps, which it takes.
guest_event take_debug_traps(guest_cpu &g)
{
    constexpr uint32_t kDr6Conditions = 0x400F;  // B0-B3 and BS
    guest_event ev{true, 1, EV_HW_EXCEPTION, false, 0, 0, 0, g.pending_dbg & kDr6Conditions};
    g.pending_dbg = 0;
    return ev;
}

bool repeated_string(const insn_peek &p)
{
    const uint8_t op = p.op;
    const bool string = (op >= 0x6C && op <= 0x6F) || (op >= 0xA4 && op <= 0xA7) ||
                        (op >= 0xAA && op <= 0xAF);
    return string && (p.rep || p.repne);
}

// The single-step trap of a completed instruction that began with TF set,
// or one that MOV SS held back: after MOV SS and POP SS it waits for the
// next instruction to complete.
int single_step(guest_cpu &g, bool tf, bool mov_ss)
{
    if (tf)
        g.pending_dbg |= kDr6SingleStep;
    if (mov_ss || !g.pending_dbg)
        return 0;
    if (g.regs.eip == g.insn_eip && repeated_string(*g.peek))
        g.regs.eflags |= vyr::EF_RF;  // between iterations: the trap's frame holds RF
    g.pending = take_debug_traps(g);
    return kGuestEvent;
}

// A completed instruction: the shadow it ran in ends, the one it starts
// begins, and a single step traps.
inline int complete(guest_cpu &g, uint32_t shadow, bool tf, bool sti, bool mov_ss)
{
    if (__builtin_expect(shadow | sti | mov_ss, 0)) {
        g.interruptibility &= ~shadow;
        if (sti)
            g.interruptibility |= kBlockSti;
        if (mov_ss)
            g.interruptibility |= kBlockMovSs;
    }
    if (__builtin_expect(!tf && !g.pending_dbg, 1))
        return 0;
    return single_step(g, tf, mov_ss);
}

inline int retire(guest_cpu &g, const x86_emulate_ctxt &c, int rc, uint32_t shadow, bool tf)
{
    if (__builtin_expect(rc == vyr::X86EMUL_RC_OK || rc == kGuestStepped, 1)) {
        if (__builtin_expect((shadow | c.retire.byte | tf | g.pending_dbg) == 0, 1))
            return 0;  // no shadow, no step: most instructions
        return complete(g, shadow, tf, c.retire.flags.sti, c.retire.flags.mov_ss);
    }
    switch (rc) {
    case vyr::X86EMUL_RC_AGAIN:
        return 0;
    case kGuestExit:
        return rc;
    case kGuestEvent:
        if (g.pending.valid)
            return rc;
        [[fallthrough]];
    default:  // what this processor does not execute
        return guest_raise(g, 6, false, 0);
    }
}

// Decodes and runs an instruction not in the cache, and keeps its decode
// when the emulator ran it from bytes all within the page.
int decode_and_run(guest_cpu &g, emu_context &ec, unsigned addr_size, uint32_t shadow, bool tf)
{
    insn_peek p;
    p.code = g.bytes.code;
    p.avail = g.bytes.avail;
    peek_decode(p);
    g.peek = &p;
    int rc = 0;
    if (guest_special_insn(g, p, &rc))
        return rc == 0 ? complete(g, shadow, tf, false, false) : rc;
    vyr::x86_insn insn;
    uint8_t bytes[15];
    memcpy(bytes, p.code, p.avail);
    rc = vyr::x86_decode(&ec.ctxt, &kOps, &g.bytes, &insn);
    if (rc == 0)
        rc = vyr::x86_run_execute(ec.run, insn);
    if ((rc == vyr::X86EMUL_RC_OK || rc == vyr::X86EMUL_RC_AGAIN) &&
        g.bytes.fetched <= p.avail && !guest_special_form(p))
        ec.decoded->insert(p.code, addr_size, bytes, g.bytes.fetched, insn, p);
    return retire(g, ec.ctxt, rc, shadow, tf);
}

// Runs the instruction from its kept decode, up to retire.
inline int execute_decoded(guest_cpu &g, emu_context &ec, const decoded_insn &d,
                           const uint8_t *code, unsigned avail)
{
    // The prefixes and opcode count as fetched: an exit reports them.
    g.bytes = {code, static_cast<uint8_t>(avail), d.insn.length};
    g.peek = &d.peek;
    return vyr::x86_run_execute(ec.run, d.insn);
}

// The careful way through an instruction, whatever its start: a shadow
// ends, RF clears, a single step traps, virtual-8086 mode decodes apart,
// and an instruction outside the fetch window or the cache is located and
// decoded.
__attribute__((noinline)) int step_carefully(guest_cpu &g, emu_context &ec)
{
    const uint32_t shadow = g.interruptibility & (kBlockSti | kBlockMovSs);
    const uint32_t flags = g.regs.eflags;
    const bool tf = flags & vyr::EF_TF;
    // RF ends as the instruction starts (no instruction breakpoints here to
    // suppress): PUSHF and an exit the instruction causes see it clear, a
    // fault's frame sets it again (guest_events.cpp) and IRET may load it.
    if (__builtin_expect(flags & vyr::EF_RF, 0))
        g.regs.eflags = flags & ~vyr::EF_RF;
    const unsigned addr_size = g.facts.addr_size;
    ec.ctxt.addr_size = addr_size;
    ec.ctxt.sp_size = g.facts.sp_size;
    const uint8_t *code = nullptr;
    unsigned avail = 0;
    if (int rc = locate_insn(g, &code, &avail))
        return rc;
    // Virtual-8086 mode runs instructions apart (guest_vm86.h): no decode
    // kept from protected mode serves it.
    decoded_insn *d = (flags & vyr::EF_VM) ? nullptr : ec.decoded->lookup(code, avail, addr_size);
    if (d)
        return retire(g, ec.ctxt, execute_decoded(g, ec, *d, code, avail), shadow, tf);
    g.bytes = {code, static_cast<uint8_t>(avail), 0};
    return decode_and_run(g, ec, addr_size, shadow, tf);
}

// Whether the instruction starts in a state only the careful step handles:
// a shadow to end, RF to clear, a single step (or one held back), or
// virtual-8086 mode.
inline bool unusual_start(const guest_cpu &g)
{
    const uint32_t flags = g.regs.eflags & (vyr::EF_TF | vyr::EF_RF | vyr::EF_VM);
    return (flags | (g.interruptibility & (kBlockSti | kBlockMovSs)) | g.pending_dbg) != 0;
}

// One instruction. Most start in no unusual state, within the fetch
// window, with their decode in the cache.
inline __attribute__((always_inline)) int step(guest_cpu &g, emu_context &ec)
{
    const uint32_t eip = g.regs.eip;
    g.insn_eip = eip;
    const fetch_window &w = g.tlb.fetch;
    if (__builtin_expect(!w.serves(eip) || unusual_start(g), 0))
        return step_carefully(g, ec);
    const uint8_t *code = w.host(eip);
    decoded_insn *d = ec.decoded->lookup_after(*ec.last, code, g.facts.addr_size);
    if (__builtin_expect(!d, 0))
        return step_carefully(g, ec);
    ec.last = d;
    ec.ctxt.addr_size = g.facts.addr_size;
    ec.ctxt.sp_size = g.facts.sp_size;
    const int rc = execute_decoded(g, ec, *d, code, 15);
    // It began with no shadow and no single step: it is done unless it
    // begins a shadow.
    if (__builtin_expect(rc == vyr::X86EMUL_RC_OK && ec.ctxt.retire.byte == 0, 1))
        return 0;
    return retire(g, ec.ctxt, rc, 0, false);
}

// An interrupt between two iterations of a repeated string instruction
// pushes RF set, and the exit it causes saves it so.
void mark_string_in_progress(guest_cpu &g)
{
    const uint8_t *code = nullptr;
    unsigned avail = 0;
    if (g.insn_eip != g.regs.eip)
        return;
    if (locate_insn(g, &code, &avail)) {
        g.pending.valid = false;
        return;
    }
    insn_peek p;
    p.code = code;
    p.avail = avail;
    peek_decode(p);
    if (repeated_string(p))
        g.regs.eflags |= vyr::EF_RF;
}

// A pending host interrupt is looked for every this many instructions (and
// before the first): it arrives at no particular boundary anyway.
constexpr unsigned kInterruptPoll = 32;
// The same for translated code, which gets there without the run loop.
constexpr unsigned kTranslatedPoll = 256;

// The windows before an instruction, and a pending host interrupt when the
// count to the next look has run out.
bool boundary_exit(guest_cpu &g, unsigned &poll)
{
    if (poll == 0) {
        poll = kInterruptPoll;
        if (interrupt_pending(g.cpu)) {
            guest_vm_exit(g, EXIT_EXTERNAL_INTERRUPT, 0);
            mark_string_in_progress(g);
            return true;
        }
    }
    const uint32_t block = g.interruptibility;
    if ((g.proc & CPU_NMI_WINDOW_EXITING) && !(block & (kBlockNmi | kBlockMovSs))) {
        guest_vm_exit(g, EXIT_NMI_WINDOW, 0);
        return true;
    }
    if ((g.proc & CPU_INTR_WINDOW_EXITING) && (g.regs.eflags & vyr::EF_IE) &&
        !(block & (kBlockSti | kBlockMovSs))) {
        guest_vm_exit(g, EXIT_INTERRUPT_WINDOW, 0);
        return true;
    }
    return false;
}

// HLT without HLT exiting: the guest waits for what ends every run.
void idle(unsigned cpu)
{
    while (!interrupt_pending(cpu)) {
        timespec t{0, 100000};
        nanosleep(&t, nullptr);
    }
}

// Delivers the event an instruction raised; false when the delivery exits.
bool take_raised_event(guest_cpu &g)
{
    guest_event ev = g.pending;
    g.pending.valid = false;
    g.interruptibility &= ~(kBlockSti | kBlockMovSs);
    g.pending_dbg = 0;  // a held-back single step gives way to the event
    return guest_take_event(g, ev, true) != kGuestExit;
}

// What the windows depend on besides the controls: IF and the blocking.
inline uint32_t window_key(const guest_cpu &g)
{
    return (g.regs.eflags & vyr::EF_IE) | g.interruptibility << 16;
}

// The instructions of a run up to its exit, with the window exits on or
// off for all of it: the controls stay as VM entry loaded them. A window
// that was closed stays closed until IF or the blocking changes.
template <bool kWindowExits>
void run_instructions(guest_cpu &g, emu_context &ec)
{
    unsigned poll = 1;
    uint32_t looked = ~0u;  // the window key of the last look
    const bool translate = translator_on();
    bool interpret = false;  // the next instruction is the interpreter's
    for (;;) {
        const bool poll_due = --poll == 0;
        if (__builtin_expect(poll_due || (kWindowExits && window_key(g) != looked), 0)) {
            if (boundary_exit(g, poll))
                return;
            looked = window_key(g);
        }
        if (g.halted) {
            idle(g.cpu);
            poll = 1;  // what woke it ends the run now
            continue;
        }
        if (translate && !interpret) {
            const unsigned done = translator_run(g, kTranslatedPoll, &interpret);
            if (done) {
                g.insn_eip = ~g.regs.eip;  // no string instruction is under way
                poll = done >= poll ? 1 : poll - done + 1;
                continue;
            }
        }
        interpret = false;
        const int rc = step(g, ec);
        if (__builtin_expect(rc == 0, 1))
            continue;
        if (rc == kGuestExit || (rc == kGuestEvent && !take_raised_event(g)))
            return;
    }
}

void run(guest_cpu &g)
{
    emu_context ec{};
    ec.g = &g;
    ec.ctxt.regs = &g.regs;
    // The emulator reaches the TLB's read and write tables directly, under
    // the segment facts' marks.
    g.facts.pages = g.tlb.e;
    ec.ctxt.direct = &g.facts;
    vyr::x86_run_begin(ec.run, &ec.ctxt, &kOps, &g.bytes);
    ec.decoded = &g_decoded[g.cpu % kMaxHostCpus];
    ec.last = &ec.decoded->run_start;
    if (g.proc & (CPU_NMI_WINDOW_EXITING | CPU_INTR_WINDOW_EXITING))
        run_instructions<true>(g, ec);
    else
        run_instructions<false>(g, ec);
}

uint32_t get32(const vmcs_region *v, uint32_t f) { return static_cast<uint32_t>(vmcs_get(v, f)); }

// The event VM entry injects.
guest_event entry_event(const guest_cpu &g, const vmcs_region *v)
{
    uint32_t info = get32(v, VM_ENTRY_INTR_INFO);
    guest_event ev{};
    ev.valid = info & INTR_INFO_VALID;
    ev.vector = static_cast<uint8_t>(info);
    ev.type = static_cast<event_type>((info >> 8) & 7);
    ev.has_error = info & INTR_INFO_DELIVER_CODE;
    ev.error = get32(v, VM_ENTRY_EXCEPTION_ERROR_CODE);
    ev.insn_len = static_cast<uint8_t>(get32(v, VM_ENTRY_INSTRUCTION_LEN));
    ev.address = g.host->cr2;  // an injected #PF comes with CR2 set already
    return ev;
}

// Debug traps VM entry finds pending (a single step an exit interrupted)
// are taken at once, unless MOV SS still holds them back.
guest_event entry_debug_trap(guest_cpu &g)
{
    if (!g.pending_dbg || (g.interruptibility & kBlockMovSs))
        return {};
    return take_debug_traps(g);
}

}  // namespace

void run_guest(vm_entry_request &r)
{
    guest_cpu &g = guest_cpu_of(r.cpu);
    load_guest_state(g, r);
    if (in_vm86(g) && (g.cr4 & kCr4Vme)) {
        report_virtual_8086(g, "VM entry with CR4.VME");
        record_vm_exit(r.vmcs, kExitFailedEntry | kExitReasonInvalidGuestState, 0);
        return;
    }
    if (uint32_t bad = load_entry_msrs(g, r.vmcs)) {
        record_vm_exit(r.vmcs, kExitFailedEntry | kExitReasonMsrLoading, bad);
        return;
    }
    guest_fpu_enter(r.fpstate);
    guest_event ev = entry_event(g, r.vmcs);
    const bool injected = ev.valid;
    if (injected)
        g.pending_dbg = 0;  // the injected event takes the pending traps' place
    else
        ev = entry_debug_trap(g);
    bool exited = ev.valid && guest_take_event(g, ev, !injected) == kGuestExit;
    if (!exited)
        run(g);
    guest_fpu_leave(r.fpstate);
    save_guest_state(g, r);
    store_exit_msrs(g, r.vmcs);
}

guest_cpu &guest_cpu_of(unsigned cpu)
{
    return g_guests[cpu % kMaxHostCpus];
}

void guest_tlb_invalidate(unsigned cpu)
{
    g_tlb_invalidations[cpu % kMaxHostCpus].fetch_add(1);
}

uint32_t guest_tlb_invalidations(unsigned cpu)
{
    return g_tlb_invalidations[cpu % kMaxHostCpus].load();
}

int guest_vm_exit(guest_cpu &g, uint32_t reason, uint32_t qualification)
{
    g.exit = {};
    g.exit.reason = reason;
    g.exit.qualification = qualification;
    return kGuestExit;
}

int guest_insn_exit(guest_cpu &g, uint32_t reason, uint32_t qualification, unsigned length)
{
    guest_vm_exit(g, reason, qualification);
    g.exit.insn_len = length;
    return kGuestExit;
}

}  // namespace platform::cpu
