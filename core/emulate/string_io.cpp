// String instructions with and without repeat prefixes, and IN/OUT. A
// repeated instruction runs some repetitions per call and leaves EIP on
// itself while the count is not exhausted.
#include "core/emulate/emulate_priv.h"
#include "core/emulate/host_flags.h"

namespace vyr {

// Emulates the string instructions and port input and output, taking the element size from bit 0
// of the opcode. A string handler asks get_rep_prefix for the count, does the work, advances the
// index registers and ends with put_rep_prefix, which lowers eCX and sets EIP back while
// repetitions remain. INS, OUTS, MOVS and STOS offer several repetitions to a bulk hook and fall
// back to a single element; the others do one element per call. Results for memory or the
// accumulator are left in s.dst, not stored here.
static unsigned int element_size(const emul_state &s)
{
    return (s.b & 1) ? s.op_bytes : 1;
}

// The number of repetitions allowed now; false when a repeat count of 0
// finishes the instruction at once.
static bool get_rep_prefix(emul_state &s, unsigned long *reps)
{
    if (!s.rep_prefix) {
        *reps = 1;
        return true;
    }
    // Only the address-size part of ECX counts: with 16-bit addressing 0x10000 is a count of 0.
    unsigned long count = addr_cut(s, s.regs->ecx);
    if (count == 0) {
        // A zero count does no access and changes no index register or flag; only EIP moves on.
        // The caller must return without using reps.
        s.eip_only = true;
        return false;
    }
    *reps = count;
    return true;
}

// Must follow the element work, since a nonzero remaining count puts EIP back on the instruction
// and the next call starts from the updated registers.
static void put_rep_prefix(emul_state &s, unsigned long reps_done)
{
    if (!s.rep_prefix)
        return;
    add_within(s.regs->ecx, s.ad_bytes, -(long)reps_done);
    if (addr_cut(s, s.regs->ecx) != 0)
        s.regs->eip = s.frame_eip;
}

// Keeps one call from wrapping the index register around the end (or the
// start) of the address space.
static unsigned long clip_reps(const emul_state &s, unsigned long reps, u32 index,
                               unsigned int bytes)
{
    if (reps == 1)
        return reps;
    unsigned long a = addr_cut(s, index);
    // Room is the distance to the last byte going up, or to 0 going down. With DF clear, 4-byte
    // elements at 0xfffffff8 have room 7, so fit is 1 and at most 2 repetitions stay; with DF set
    // at 8, fit is 2 and 3 stay, at 8, 4 and 0.
    unsigned long room = addr_cut(s, (s.regs->eflags & EF_DF) ? a : ~a);
    unsigned long fit = room >> (bytes >> 1);  // room / bytes, for 1, 2 and 4
    if (fit < reps)
        reps = fit + 1;
    return reps;
}

// DF chooses the direction: 3 elements of 4 bytes move the index by +12, or by -12 when DF is set.
static void advance(emul_state &s, u32 &index, unsigned long reps, unsigned int bytes)
{
    unsigned long delta = reps * bytes;
    add_within(index, s.ad_bytes, (s.regs->eflags & EF_DF) ? -(long)delta : (long)delta);
}

static void dst_memory(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                       unsigned long val)
{
    s.dst.type = OP_MEM;
    s.dst.mem.seg = seg;
    s.dst.mem.off = off;
    s.dst.bytes = bytes;
    s.dst.val = val;
    // The element is replaced whole, so the old memory contents play no part.
    s.d |= OPF_WRITE_ONLY;
}

static int read_elem(emul_state &s, x86_segment seg, unsigned long off, unsigned int bytes,
                     unsigned long *val)
{
    return read_mem(s, seg, off, bytes, val);
}

static int ins(emul_state &s)
{
    unsigned long reps, v;
    if (!get_rep_prefix(s, &reps))
        return X86EMUL_RC_OK;
    const unsigned int bytes = element_size(s);
    const u16 port = (u16)s.regs->edx;
    reps = clip_reps(s, reps, s.regs->edi, bytes);
    const unsigned long off = addr_cut(s, s.regs->edi);
    // Checked before any port access, and once for the whole batch since the port does not change
    // between repetitions.
    EMUL_TRY(ioport_access_check(s, port, bytes));

    int rc = X86EMUL_RC_CANNOT;
    // The hook gets reps by address and may lower it to what it completed; the register updates
    // below use that number.
    if (reps > 1 && s.ops->rep_ins) {
        rc = s.ops->rep_ins(port, x86_seg_es, off, bytes, &reps, s.ctxt);
        if (rc != X86EMUL_RC_OK && rc != X86EMUL_RC_CANNOT)
            return rc;
    }
    // Reached without a bulk hook, for a single repetition, or when the hook declines with
    // X86EMUL_RC_CANNOT. Other failures have already returned with the registers not advanced.
    if (rc == X86EMUL_RC_CANNOT) {
        if (!s.ops->read_io)
            return X86EMUL_RC_CANNOT;
        v = 0;
        EMUL_TRY(s.ops->read_io(port, bytes, &v, s.ctxt));
        dst_memory(s, x86_seg_es, off, bytes, v);
        reps = 1;
    }
    advance(s, s.regs->edi, reps, bytes);
    put_rep_prefix(s, reps);
    return X86EMUL_RC_OK;
}

static int outs(emul_state &s)
{
    unsigned long reps, v;
    if (!get_rep_prefix(s, &reps))
        return X86EMUL_RC_OK;
    const unsigned int bytes = element_size(s);
    const u16 port = (u16)s.regs->edx;
    const x86_segment seg = data_seg(s);
    reps = clip_reps(s, reps, s.regs->esi, bytes);
    const unsigned long off = addr_cut(s, s.regs->esi);
    EMUL_TRY(ioport_access_check(s, port, bytes));

    int rc = X86EMUL_RC_CANNOT;
    if (reps > 1 && s.ops->rep_outs) {
        rc = s.ops->rep_outs(seg, off, port, bytes, &reps, s.ctxt);
        if (rc != X86EMUL_RC_OK && rc != X86EMUL_RC_CANNOT)
            return rc;
    }
    if (rc == X86EMUL_RC_CANNOT) {
        if (!s.ops->write_io)
            return X86EMUL_RC_CANNOT;
        // Memory is read before the port is written, so a fault on the source causes no output.
        EMUL_TRY(read_elem(s, seg, off, bytes, &v));
        EMUL_TRY(s.ops->write_io(port, bytes, v, s.ctxt));
        reps = 1;
    }
    advance(s, s.regs->esi, reps, bytes);
    put_rep_prefix(s, reps);
    return X86EMUL_RC_OK;
}

static int movs(emul_state &s)
{
    unsigned long reps, v;
    if (!get_rep_prefix(s, &reps))
        return X86EMUL_RC_OK;
    const unsigned int bytes = element_size(s);
    const x86_segment seg = data_seg(s);
    reps = clip_reps(s, reps, s.regs->edi, bytes);
    const unsigned long src = addr_cut(s, s.regs->esi), dst = addr_cut(s, s.regs->edi);

    int rc = X86EMUL_RC_CANNOT;
    if (reps > 1 && s.ops->rep_movs) {
        rc = s.ops->rep_movs(seg, src, x86_seg_es, dst, bytes, &reps, s.ctxt);
        if (rc != X86EMUL_RC_OK && rc != X86EMUL_RC_CANNOT)
            return rc;
    }
    if (rc == X86EMUL_RC_CANNOT) {
        EMUL_TRY(read_elem(s, seg, src, bytes, &v));
        dst_memory(s, x86_seg_es, dst, bytes, v);
        reps = 1;
    }
    // Both indexes move by the same number of repetitions, the one the hook reported or 1.
    advance(s, s.regs->esi, reps, bytes);
    advance(s, s.regs->edi, reps, bytes);
    put_rep_prefix(s, reps);
    return X86EMUL_RC_OK;
}

static int stos(emul_state &s)
{
    unsigned long reps;
    if (!get_rep_prefix(s, &reps))
        return X86EMUL_RC_OK;
    const unsigned int bytes = element_size(s);
    reps = clip_reps(s, reps, s.regs->edi, bytes);
    const unsigned long dst = addr_cut(s, s.regs->edi);

    int rc = X86EMUL_RC_CANNOT;
    if (reps > 1 && s.ops->rep_stos) {
        // The hook gets a copy cut to the element size; in the fallback s.dst.bytes limits the
        // store instead.
        unsigned long v = s.regs->eax & size_mask(bytes);
        rc = s.ops->rep_stos(&v, x86_seg_es, dst, bytes, &reps, s.ctxt);
        if (rc != X86EMUL_RC_OK && rc != X86EMUL_RC_CANNOT)
            return rc;
    }
    if (rc == X86EMUL_RC_CANNOT) {
        dst_memory(s, x86_seg_es, dst, bytes, s.regs->eax);
        reps = 1;
    }
    advance(s, s.regs->edi, reps, bytes);
    put_rep_prefix(s, reps);
    return X86EMUL_RC_OK;
}

// CMPS and SCAS: REPE stops on ZF clear, REPNE on ZF set.
static void end_on_zf(emul_state &s, u32 next_eip)
{
    bool zf = s.regs->eflags & EF_ZF;
    // Puts back the EIP after the instruction, ending a repeat even though eCX is not yet 0. A
    // rep_prefix of 1 is REPE, 2 is REPNE.
    if ((s.rep_prefix == 1 && !zf) || (s.rep_prefix == 2 && zf))
        s.regs->eip = next_eip;
}

static int one_rep(emul_state &s)
{
    unsigned long reps, v, w;
    if (!get_rep_prefix(s, &reps))
        return X86EMUL_RC_OK;
    const unsigned int bytes = element_size(s);
    // Saved now because put_rep_prefix may move EIP back to the start of the instruction.
    const u32 next_eip = s.regs->eip;
    const unsigned long si = addr_cut(s, s.regs->esi), di = addr_cut(s, s.regs->edi);

    switch (s.b) {
    case 0xac: case 0xad:  // LODS
        EMUL_TRY(read_elem(s, data_seg(s), si, bytes, &v));
        s.dst.type = OP_REG;
        s.dst.reg = reg_ptr(s.regs, 0, bytes == 1);
        s.dst.bytes = bytes;
        s.dst.val = v;
        advance(s, s.regs->esi, 1, bytes);
        put_rep_prefix(s, 1);
        // LODS returns here because ZF has no say in its repetition; only the count ends it.
        return X86EMUL_RC_OK;
    case 0xa6: case 0xa7:  // CMPS: source element minus ES element
        EMUL_TRY(read_elem(s, data_seg(s), si, bytes, &v));
        // Both elements are read before either index moves, so a fault on the second leaves ESI
        // and EDI as they were.
        EMUL_TRY(read_elem(s, x86_seg_es, di, bytes, &w));
        advance(s, s.regs->esi, 1, bytes);
        advance(s, s.regs->edi, 1, bytes);
        s.regs->eflags = native_alu(ALU_CMP, bytes, &v, w, s.regs->eflags);
        break;
    default:  // SCAS: accumulator minus ES element
        EMUL_TRY(read_elem(s, x86_seg_es, di, bytes, &w));
        advance(s, s.regs->edi, 1, bytes);
        // The whole EAX is copied, and the width passed to native_alu confines the comparison to
        // the element.
        v = s.regs->eax;
        s.regs->eflags = native_alu(ALU_CMP, bytes, &v, w, s.regs->eflags);
        break;
    }
    // The order matters: put_rep_prefix may set EIP back, and end_on_zf must then be able to
    // override it.
    put_rep_prefix(s, 1);
    end_on_zf(s, next_eip);
    return X86EMUL_RC_OK;
}

int emul_string(emul_state &s)
{
    switch (s.b) {
    case 0x6c: case 0x6d: return ins(s);
    case 0x6e: case 0x6f: return outs(s);
    case 0xa4: case 0xa5: return movs(s);
    case 0xaa: case 0xab: return stos(s);
    default: return one_rep(s);
    }
}

int emul_port_io(emul_state &s)
{
    const unsigned int bytes = element_size(s);
    unsigned long port, v;
    // Opcodes 0xe4 to 0xe7 carry the port as an immediate byte, so they reach ports 0 to 255; 0xec
    // to 0xef take all 16 bits from DX.
    if (s.b < 0xe8)
        EMUL_TRY(fetch_insn(s, 1, &port));
    else
        port = s.regs->edx & 0xffff;
    EMUL_TRY(ioport_access_check(s, port, bytes));

    // Bit 1 separates the directions in both groups: 0xe4 and 0xec are IN, 0xe6 and 0xee are OUT.
    if (s.b & 2) {  // OUT
        if (!s.ops->write_io)
            return X86EMUL_RC_CANNOT;
        return s.ops->write_io(port, bytes, s.regs->eax & size_mask(bytes), s.ctxt);
    }
    if (!s.ops->read_io)
        return X86EMUL_RC_CANNOT;
    // Cleared first so that bits the hook does not fill have a defined value.
    v = 0;
    EMUL_TRY(s.ops->read_io(port, bytes, &v, s.ctxt));
    s.dst.type = OP_REG;
    s.dst.reg = reg_ptr(s.regs, 0, bytes == 1);
    s.dst.bytes = bytes;
    s.dst.val = v;
    return X86EMUL_RC_OK;
}

}  // namespace vyr
