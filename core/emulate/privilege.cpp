// Current privilege level, IOPL and the I/O permission bitmap of the TSS.
#include "core/emulate/emulate_priv.h"

namespace vyr {

int get_cpl(emul_state &s)
{
    if (s.regs->eflags & EF_VM)
        return 3;
    segment_register ss;
    if (!s.ops->read_segment || s.ops->read_segment(x86_seg_ss, &ss, s.ctxt))
        return -1;
    return ss.attr.fields.dpl;
}

int mode_iopl(emul_state &s)
{
    int cpl = get_cpl(s);
    if (cpl < 0)
        return -1;
    return cpl <= (int)((s.regs->eflags & EF_IOPL) >> 12);
}

int ioport_access_check(emul_state &s, unsigned int first_port, unsigned int bytes)
{
    // Virtual-8086 mode always consults the bitmap.
    if (!(s.regs->eflags & EF_VM)) {
        int iopl_ok = mode_iopl(s);
        if (iopl_ok < 0)
            return X86EMUL_RC_CANNOT;
        if (iopl_ok)
            return X86EMUL_RC_OK;
    }

    if (!s.ops->read_segment)
        return X86EMUL_RC_CANNOT;
    segment_register tr;
    EMUL_TRY(s.ops->read_segment(x86_seg_tr, &tr, s.ctxt));
    // A present 32-bit TSS (available or busy) that holds the map base.
    if (!tr.attr.fields.p || (tr.attr.fields.type & 0xd) != 9 || tr.limit <= 0x66)
        return raise_gp0(s);

    u16 map_base = 0;
    EMUL_TRY(s.ops->read(x86_seg_none, (unsigned long)(tr.base + 0x66), &map_base, 2, s.ctxt));
    unsigned long index = map_base + first_port / 8;
    if (tr.limit <= index)
        return raise_gp0(s);

    // Two bytes: an access may straddle a byte of the bitmap.
    u16 bits = 0;
    EMUL_TRY(s.ops->read(x86_seg_none, (unsigned long)(tr.base + index), &bits, 2, s.ctxt));
    if (bits & (((1u << bytes) - 1) << (first_port & 7)))
        return raise_gp0(s);
    return X86EMUL_RC_OK;
}

}  // namespace vyr
