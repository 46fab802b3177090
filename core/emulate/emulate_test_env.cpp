/*
 * Supplies the emulator with callbacks that act on a test's own memory, ports and registers
 * instead of a guest's. The constructor publishes the environment in a file-wide pointer and fills
 * the callback table; the callbacks are plain functions and find their state through that pointer,
 * so one environment should be alive at a time. A test places code, adjusts state or the table,
 * calls run(), then inspects memory and the logs. Memory and port callbacks count the call and
 * apply an injected failure before they touch anything.
 */
#include "core/emulate/emulate_test_env.h"

#include <gtest/gtest.h>

namespace emu_test {

static env *g_env;

env *current() { return g_env; }

// Counts the call even when no failure is set. With fail_kind ACC_WRITE and fail_nth 2, the first
// write succeeds, the second returns fail_rc, and the third succeeds again. The default kind,
// ACC_KINDS, matches no callback.
static bool fail_now(env &e, access_kind kind)
{
    e.calls[kind]++;
    return e.fail_kind == kind && e.calls[kind] == e.fail_nth;
}

u8 *env::addr(x86_segment seg, unsigned long off, unsigned int bytes)
{
    // A host address is used as it stands: the segment is ignored and no bounds are checked.
    if (direct)
        return (u8 *)off;
    // The sum wraps at 4 GiB like a 32-bit linear address: base 0xfffff000 plus offset 0x2000
    // gives 0x1000.
    unsigned long a = (u32)(seg_base[seg] + off);
    if (a + bytes > mem.size()) {
        ADD_FAILURE() << "access outside test memory at " << std::hex << a;
        return nullptr;
    }
    return &mem[a];
}

// Stores the low bytes of val, little-endian, so bytes may be at most 8. Neither this nor peek()
// is counted, logged or subject to injected failures.
void env::poke(x86_segment seg, unsigned long off, u64 val, unsigned int bytes)
{
    std::memcpy(addr(seg, off, bytes), &val, bytes);
}

u64 env::peek(x86_segment seg, unsigned long off, unsigned int bytes)
{
    u64 v = 0;
    std::memcpy(&v, addr(seg, off, bytes), bytes);
    return v;
}

static u64 value_of(const void *p, unsigned int bytes)
{
    u64 v = 0;
    // A log entry holds 64 bits, so a wider operand is logged by its low 8 bytes only.
    std::memcpy(&v, p, bytes > 8 ? 8 : bytes);
    return v;
}

static int mem_read(x86_segment seg, unsigned long off, void *p, unsigned int bytes,
                    x86_emulate_ctxt *)
{
    env &e = *g_env;
    // An injected failure returns before the copy and the log entry, so a failed access leaves no
    // trace except in calls.
    if (fail_now(e, ACC_READ))
        return e.fail_rc;
    u8 *a = e.addr(seg, off, bytes);
    if (!a)
        return X86EMUL_RC_FAULT;
    std::memcpy(p, a, bytes);
    e.log.push_back({ACC_READ, seg, off, bytes, value_of(p, bytes)});
    return X86EMUL_RC_OK;
}

// Fetches are counted and can be made to fail, but are not logged, which keeps the log to data and
// port accesses.
static int mem_fetch(x86_segment seg, unsigned long off, void *p, unsigned int bytes,
                     x86_emulate_ctxt *)
{
    env &e = *g_env;
    EXPECT_EQ(seg, x86_seg_cs);
    if (fail_now(e, ACC_FETCH))
        return e.fail_rc;
    u8 *a = e.addr(seg, off, bytes);
    if (!a)
        return X86EMUL_RC_FAULT;
    std::memcpy(p, a, bytes);
    return X86EMUL_RC_OK;
}

static int mem_write(x86_segment seg, unsigned long off, void *p, unsigned int bytes,
                     x86_emulate_ctxt *)
{
    env &e = *g_env;
    if (fail_now(e, ACC_WRITE))
        return e.fail_rc;
    u8 *a = e.addr(seg, off, bytes);
    if (!a)
        return X86EMUL_RC_FAULT;
    std::memcpy(a, p, bytes);
    e.log.push_back({ACC_WRITE, seg, off, bytes, value_of(p, bytes)});
    return X86EMUL_RC_OK;
}

static int mem_cmpxchg(x86_segment seg, unsigned long off, void *old, void *nw, unsigned int bytes,
                       x86_emulate_ctxt *)
{
    env &e = *g_env;
    if (fail_now(e, ACC_CMPXCHG))
        return e.fail_rc;
    u8 *a = e.addr(seg, off, bytes);
    if (!a)
        return X86EMUL_RC_FAULT;
    // Logged before the comparison, so an attempt that finds other contents is recorded too, with
    // the value it wanted to store. On a mismatch memory and *old stay unchanged.
    e.log.push_back({ACC_CMPXCHG, seg, off, bytes, value_of(nw, bytes)});
    if (std::memcmp(a, old, bytes) != 0)
        return X86EMUL_RC_AGAIN;
    std::memcpy(a, nw, bytes);
    return X86EMUL_RC_OK;
}

static int seg_read(x86_segment seg, segment_register *reg, x86_emulate_ctxt *)
{
    *reg = g_env->segs[seg];
    return X86EMUL_RC_OK;
}

static int seg_write(x86_segment seg, segment_register *reg, x86_emulate_ctxt *)
{
    // Changes the register only. addr() works from seg_base, so loading a new base here does not
    // move the segment's memory.
    g_env->segs[seg] = *reg;
    return X86EMUL_RC_OK;
}

static int io_read(unsigned int port, unsigned int bytes, unsigned long *val, x86_emulate_ctxt *)
{
    env &e = *g_env;
    if (fail_now(e, ACC_IN))
        return e.fail_rc;
    *val = e.ports.count(port) ? e.ports[port] : 0;
    e.log.push_back({ACC_IN, x86_seg_none, port, bytes, *val});
    return X86EMUL_RC_OK;
}

static int io_write(unsigned int port, unsigned int bytes, unsigned long val, x86_emulate_ctxt *)
{
    env &e = *g_env;
    if (fail_now(e, ACC_OUT))
        return e.fail_rc;
    // The value goes to the log alone; ports keeps what later reads will return.
    e.log.push_back({ACC_OUT, x86_seg_none, port, bytes, val});
    return X86EMUL_RC_OK;
}

static int inject(u8 vector, s32 error_code, x86_emulate_ctxt *)
{
    g_env->exceptions.push_back({vector, error_code});
    return g_env->inject_rc;
}

// Lowers *reps in place, which is how the caller learns how many repetitions were done: 10 asked
// with a limit of 4 leaves 4.
static unsigned long bulk_count(env &e, unsigned long *reps)
{
    e.bulk_calls++;
    if (e.bulk_limit && *reps > e.bulk_limit)
        *reps = e.bulk_limit;
    return *reps;
}

static int bulk_ins(u16 port, x86_segment seg, unsigned long off, unsigned int bytes,
                    unsigned long *reps, x86_emulate_ctxt *ctxt)
{
    env &e = *g_env;
    unsigned long n = bulk_count(e, reps);
    bool down = e.regs.eflags & EF_DF;
    for (unsigned long i = 0; i < n; i++) {
        unsigned long v;
        io_read(port, bytes, &v, ctxt);
        // off addresses the first element, and EF_DF makes later ones go down: from 0x2000 with 4
        // bytes they are 0x2000, 0x1ffc, 0x1ff8. The port reads are logged, the memory stores are
        // not.
        e.poke(seg, down ? off - i * bytes : off + i * bytes, v, bytes);
    }
    return X86EMUL_RC_OK;
}

static int bulk_outs(x86_segment seg, unsigned long off, u16 port, unsigned int bytes,
                     unsigned long *reps, x86_emulate_ctxt *ctxt)
{
    env &e = *g_env;
    unsigned long n = bulk_count(e, reps);
    bool down = e.regs.eflags & EF_DF;
    for (unsigned long i = 0; i < n; i++)
        io_write(port, bytes, e.peek(seg, down ? off - i * bytes : off + i * bytes, bytes), ctxt);
    return X86EMUL_RC_OK;
}

static int bulk_movs(x86_segment sseg, unsigned long soff, x86_segment dseg, unsigned long doff,
                     unsigned int bytes, unsigned long *reps, x86_emulate_ctxt *)
{
    env &e = *g_env;
    unsigned long n = bulk_count(e, reps);
    bool down = e.regs.eflags & EF_DF;
    for (unsigned long i = 0; i < n; i++) {
        long d = down ? -(long)(i * bytes) : (long)(i * bytes);
        // Each element is stored before the next is read, so overlapping moves behave as on the
        // processor: bytes moved upward from 0x100 to 0x101 repeat the first byte.
        e.poke(dseg, doff + d, e.peek(sseg, soff + d, bytes), bytes);
    }
    return X86EMUL_RC_OK;
}

static int bulk_stos(void *value, x86_segment seg, unsigned long off, unsigned int bytes,
                     unsigned long *reps, x86_emulate_ctxt *)
{
    env &e = *g_env;
    unsigned long n = bulk_count(e, reps);
    bool down = e.regs.eflags & EF_DF;
    unsigned long v = 0;
    std::memcpy(&v, value, bytes);
    for (unsigned long i = 0; i < n; i++)
        e.poke(seg, down ? off - i * bytes : off + i * bytes, v, bytes);
    return X86EMUL_RC_OK;
}

// The call is recorded whether or not sys_rc makes it fail.
static int sys_record(const char *what, unsigned long n, u64 val)
{
    g_env->sys_log.push_back({what, n, val});
    return g_env->sys_rc;
}

static int cr_read(unsigned int n, unsigned long *val, x86_emulate_ctxt *)
{
    *val = g_env->cr[n & 15];
    return sys_record("read_cr", n, *val);
}

static int cr_write(unsigned int n, unsigned long val, x86_emulate_ctxt *)
{
    // A failing write leaves the register as it was but is still logged. The mask keeps the index
    // within the 16 entries, while the log keeps the full number.
    if (!g_env->sys_rc)
        g_env->cr[n & 15] = val;
    return sys_record("write_cr", n, val);
}

static int dr_read(unsigned int n, unsigned long *val, x86_emulate_ctxt *)
{
    *val = g_env->dr[n & 15];
    return sys_record("read_dr", n, *val);
}

static int dr_write(unsigned int n, unsigned long val, x86_emulate_ctxt *)
{
    if (!g_env->sys_rc)
        g_env->dr[n & 15] = val;
    return sys_record("write_dr", n, val);
}

static int msr_read(unsigned long n, u64 *val, x86_emulate_ctxt *)
{
    *val = g_env->msr[n];
    return sys_record("read_msr", n, *val);
}

static int msr_write(unsigned long n, u64 val, x86_emulate_ctxt *)
{
    if (!g_env->sys_rc)
        g_env->msr[n] = val;
    return sys_record("write_msr", n, val);
}

static int cache_flush(x86_emulate_ctxt *) { return sys_record("wbinvd", 0, 0); }

// Leaf n answers n+1, 'Genu', subleaf + 2, 'ineI'.
static int cpuid_op(unsigned int *a, unsigned int *b, unsigned int *c, unsigned int *d,
                    x86_emulate_ctxt *)
{
    // Recorded first, because the leaf and subleaf are overwritten by the answer: leaf 1, subleaf
    // 0 logs (1, 0) and returns 2 in both *a and *c.
    int rc = sys_record("cpuid", *a, *c);
    *a += 1;
    *b = 0x756e6547;
    *c += 2;
    *d = 0x49656e69;
    return rc;
}

static int sw_interrupt(u8 vector, u8 len, x86_emulate_ctxt *)
{
    return sys_record("sw_interrupt", vector, len);
}

static int invlpg_op(x86_segment seg, unsigned long off, x86_emulate_ctxt *)
{
    return sys_record("invlpg", seg, off);
}

void env::use_system(bool protected_mode)
{
    // Bit 0 is PE; bit 4, ET, is set in both modes.
    cr[0] = protected_mode ? 0x11 : 0x10;
    ops.read_cr = cr_read;
    ops.write_cr = cr_write;
    ops.read_dr = dr_read;
    ops.write_dr = dr_write;
    ops.read_msr = msr_read;
    ops.write_msr = msr_write;
    ops.wbinvd = cache_flush;
    ops.cpuid = cpuid_op;
    ops.inject_sw_interrupt = sw_interrupt;
    ops.invlpg = invlpg_op;
}

env::env(bool host_memory) : direct(host_memory)
{
    // Zero-filled memory of 1 MiB plus 128 KiB; host-memory mode leaves mem empty.
    if (!direct)
        mem.resize(0x120000);
    g_env = this;
    // This pointer and g_env refer to this very object, so an env must not be copied or moved once
    // built.
    ctxt.regs = &regs;
    ctxt.addr_size = 32;
    ctxt.sp_size = 32;
    // Bit 1 of EFLAGS always reads as one on x86.
    regs.eflags = 0x2;
    regs.eip = 0x1000;
    ops.read = mem_read;
    ops.insn_fetch = mem_fetch;
    ops.write = mem_write;
    ops.cmpxchg = mem_cmpxchg;
    ops.read_segment = seg_read;
    ops.write_segment = seg_write;
    ops.read_io = io_read;
    ops.write_io = io_write;
    ops.inject_hw_exception = inject;
    // Every segment starts as present, writable data with a 4 GiB limit, CS included. DPL stays 0,
    // so tests begin at CPL 0 until set_cpl().
    for (auto &s : segs) {
        s.attr.fields.p = 1;
        s.attr.fields.s = 1;
        s.attr.fields.type = 3;
        s.limit = 0xffffffff;
    }
}

env::~env() { g_env = nullptr; }

void env::code(const std::vector<u8> &bytes, u32 eip)
{
    regs.eip = eip;
    std::memcpy(addr(x86_seg_cs, eip, bytes.size()), bytes.data(), bytes.size());
}

void env::code(std::initializer_list<u8> bytes, u32 eip)
{
    // The explicit vector selects the other overload; passing the list itself would call this
    // function again.
    code(std::vector<u8>(bytes), eip);
}

int env::run()
{
    // Only the access log starts afresh. calls, exceptions, sys_log and bulk_calls carry over, so
    // fail_nth also counts calls from earlier runs.
    log.clear();
    return x86_emulate(&ctxt, &ops);
}

void env::set_tss(unsigned long base, u32 limit, u16 map_base)
{
    segment_register &tr = segs[x86_seg_tr];
    // Clears the code-or-data bit the constructor set, since a TSS descriptor is a system one.
    tr = {};
    tr.attr.fields.type = 0xb;  // busy 32-bit TSS
    tr.attr.fields.p = 1;
    tr.base = base;
    tr.limit = limit;
    // Offset 0x66 of a 32-bit TSS holds the 16-bit I/O map base.
    poke(x86_seg_none, base + 0x66, map_base, 2);
}

void env::use_bulk()
{
    ops.rep_ins = bulk_ins;
    ops.rep_outs = bulk_outs;
    ops.rep_movs = bulk_movs;
    ops.rep_stos = bulk_stos;
}

void env::memory_slots_only()
{
    // Starting from an empty table drops the segment, port, exception, bulk and system callbacks,
    // so use_bulk() or use_system() must come after this call to have effect.
    x86_emulate_ops o{};
    o.read = ops.read;
    o.insn_fetch = ops.insn_fetch;
    o.write = ops.write;
    o.cmpxchg = ops.cmpxchg;
    ops = o;
}

}  // namespace emu_test
