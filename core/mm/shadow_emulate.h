// Emulation of guest writes to the guest's own page tables.
#pragma once

#include "core/emulate/x86_emulate.h"
#include "core/mm/shadow_internal.h"

namespace vyr {

struct sh_emulate_ctxt {
    x86_emulate_ctxt ctxt;
    u8 insn_buf[31];
    u8 insn_buf_bytes;
    unsigned long insn_buf_eip;
    unsigned int valid_seg_regs;
    segment_register seg_reg[6];
    mfn_t mfn1, mfn2;
    bool low_bit_was_clear;
    void *map2;  // the two-page mapping of a write across a page, if any
};

const x86_emulate_ops *shadow_init_emulation(sh_emulate_ctxt *sh_ctxt, cpu_user_regs *regs);
void shadow_continue_emulation(sh_emulate_ctxt *sh_ctxt, cpu_user_regs *regs);
void reset_early_unshadow(vcpu *v);

template <unsigned int GL>
int sh_x86_emulate_write(vcpu *v, unsigned long va, void *src, u32 bytes, sh_emulate_ctxt *ctxt);
template <unsigned int GL>
int sh_x86_emulate_cmpxchg(vcpu *v, unsigned long va, unsigned long old, unsigned long nw,
                           unsigned int bytes, sh_emulate_ctxt *ctxt);
template <unsigned int GL>
int sh_x86_emulate_cmpxchg8b(vcpu *v, unsigned long va, unsigned long old_lo, unsigned long old_hi,
                             unsigned long new_lo, unsigned long new_hi, sh_emulate_ctxt *ctxt);

}  // namespace vyr
