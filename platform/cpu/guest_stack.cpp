/*
 * Finds the stack for a change of control, lays a frame on it and switches CS, SS, ESP and EIP. An
 * inner stack comes from the TSS through tss_stack; frame_fits must then approve the frame,
 * because neither write_frame nor enter_code_segment checks the stack's limit. Steps that can fail
 * come before the registers change, so an early return leaves the guest on its old code and stack.
 * Offsets go through stack_moved, which keeps 16-bit stacks within 64 KB.
 */
#include "platform/cpu/guest_stack.h"

#include "platform/cpu/guest_memory.h"
#include "platform/cpu/guest_segments.h"

namespace platform::cpu {

int tss_stack(guest_cpu &g, unsigned dpl, uint32_t ext, stack_target *t)
{
    const vyr::segment_register &tr = g.seg[vyr::x86_seg_tr];
    const bool tss32 = tr.attr.fields.type & 8;
    // Level 1 has its stack pointer at 12 and SS at 16 in a 32-bit TSS, at 6 and 8 in a 16-bit
    // one.
    uint32_t at = tss32 ? 4 + 8 * dpl : 2 + 4 * dpl;
    uint32_t width = tss32 ? 4 : 2;
    if (at + width + 1 >= tr.limit + 1u)
        return guest_raise(g, 10, true, (tr.sel & 0xFFFCu) | ext);
    uint32_t esp = 0;
    uint16_t ss = 0;
    uint32_t base = static_cast<uint32_t>(tr.base);
    if (int rc = guest_read_linear(g, base + at, &esp, width, ACC_READ, false))
        return rc;
    if (int rc = guest_read_linear(g, base + at + width, &ss, 2, ACC_READ, false))
        return rc;
    // Null selectors are 0 to 3; the error code then has no selector part, just ext.
    if ((ss & 0xFFFC) == 0)
        return guest_raise(g, 10, true, ext);
    descriptor d;
    if (int rc = read_descriptor(g, ss, 10, ext, &d))
        return rc;
    if ((ss & 3) != dpl || d.dpl() != dpl || !d.writable_data())
        return guest_raise(g, 10, true, (ss & 0xFFFCu) | ext);
    if (!d.present())
        return guest_raise(g, 12, true, (ss & 0xFFFCu) | ext);
    // Marked only after the checks, so a rejected descriptor stays as it was in memory.
    if (int rc = mark_descriptor(g, d, 0x100))
        return rc;
    t->ss = segment_from(ss, d);
    t->esp = esp;
    return 0;
}

uint32_t stack_moved(const vyr::segment_register &ss, uint32_t esp, int32_t bytes)
{
    const uint32_t moved = esp + static_cast<uint32_t>(bytes);
    // On a 16-bit stack the upper half of ESP is kept: 0x12340002 moved by -4 gives 0x1234FFFE.
    return ss.attr.fields.db ? moved : (esp & 0xFFFF0000u) | (moved & 0xFFFF);
}

int read_stack(guest_cpu &g, uint32_t above, unsigned width, uint32_t *v)
{
    const vyr::segment_register &ss = g.seg[vyr::x86_seg_ss];
    uint32_t sp = stack_moved(ss, g.regs.esp, static_cast<int32_t>(above));
    // stack_moved keeps ESP's upper half, which is no part of an address on a 16-bit stack.
    if (!ss.attr.fields.db)
        sp &= 0xFFFF;
    uint32_t la;
    *v = 0;
    if (int rc = guest_segment_address(g, vyr::x86_seg_ss, sp, width, ACC_READ, &la))
        return rc;
    return guest_read_linear(g, la, v, width, ACC_READ, guest_cpl(g) == 3);
}

namespace {

// The offset of item i of a frame below esp.
uint32_t item_offset(const stack_target &t, unsigned i, unsigned width)
{
    const uint32_t sp = stack_moved(t.ss, t.esp, -static_cast<int32_t>((i + 1) * width));
    return t.ss.attr.fields.db ? sp : sp & 0xFFFF;
}

}  // namespace

bool frame_fits(const stack_target &t, const stack_frame &f, unsigned width)
{
    // Items are checked one by one because a frame on a 16-bit stack can wrap from offset 0 to
    // 0xFFFF. An empty frame fits.
    for (unsigned i = 0; i < f.count; i++) {
        if (!guest_within_limit(t.ss, item_offset(t, i, width), width))
            return false;
    }
    return true;
}

int write_frame(guest_cpu &g, const stack_target &t, const stack_frame &f, unsigned width,
                bool user, uint32_t *esp)
{
    const uint32_t base = static_cast<uint32_t>(t.ss.base);
    for (unsigned i = 0; i < f.count; i++) {
        // A failure here leaves the earlier items written and *esp unset.
        if (int rc = guest_write_linear(g, base + item_offset(t, i, width), &f.items[i], width,
                                        user))
            return rc;
    }
    *esp = stack_moved(t.ss, t.esp, -static_cast<int32_t>(f.count * width));
    return 0;
}

int enter_code_segment(guest_cpu &g, uint16_t sel, descriptor &cs, unsigned cpl, uint32_t eip,
                       const stack_target &t, const stack_frame &f, unsigned width,
                       uint32_t gp_error)
{
    // The limit is taken from segment_from so that it is already scaled to bytes. Testing before
    // write_frame keeps a bad entry point from touching the new stack.
    if (eip > segment_from(sel, cs).limit)
        return guest_raise(g, 13, true, gp_error);
    uint32_t esp;
    if (int rc = write_frame(g, t, f, width, cpl == 3, &esp))
        return rc;
    if (int rc = mark_descriptor(g, cs, 0x100))
        return rc;
    // The selector's low two bits become the new privilege level: 0x0B entered at level 0 loads as
    // 0x08. The accessed bit set just above is carried along from cs.
    g.seg[vyr::x86_seg_cs] = segment_from(static_cast<uint16_t>((sel & ~3u) | cpl), cs);
    g.seg[vyr::x86_seg_ss] = t.ss;
    g.regs.esp = esp;
    g.regs.eip = eip;
    refresh_segment_facts(g);
    return 0;
}

}  // namespace platform::cpu
