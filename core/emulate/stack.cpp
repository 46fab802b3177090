// Pushes and pops: SS-relative, at ESP cut to the stack width; with a
// 16-bit stack only SP moves.
#include "core/emulate/emulate_priv.h"

namespace vyr {

static unsigned long lower_esp(emul_state &s, unsigned int bytes)
{
    add_within(s.regs.esp, stack_width(s), -(long)bytes);
    return stack_top(s);
}

// The ordinary push: the item becomes a write-only destination that the
// writeback always writes.
void push_operand(emul_state &s, unsigned int bytes, unsigned long val)
{
    operand &dst = s.dst;
    dst.mem.off = lower_esp(s, bytes);
    dst.mem.seg = x86_seg_ss;
    dst.type = OP_MEM;
    dst.bytes = bytes;
    dst.val = val;
    dst.orig_val = val;
    s.d |= OPF_WRITE_ONLY;
}

int push_direct(emul_state &s, unsigned int bytes, unsigned long val)
{
    unsigned long off = lower_esp(s, bytes);
    return s.ops->write(x86_seg_ss, off, &val, bytes, s.ctxt);
}

int pop_value(emul_state &s, unsigned int bytes, unsigned long *val)
{
    EMUL_TRY(read_mem(s, x86_seg_ss, stack_top(s), bytes, val));
    add_within(s.regs.esp, stack_width(s), bytes);
    return X86EMUL_RC_OK;
}

}  // namespace vyr
