// Emulation of single guest instructions for port and MMIO accesses and for
// real-mode code: the emulator runs with the callbacks of hvm_emulate_ops on
// an hvm_emulate_ctxt.
#pragma once

#include "core/emulate/x86_emulate.h"
#include "core/types.h"

namespace vyr {

enum hvm_access_type {
    hvm_access_insn_fetch = 0,
    hvm_access_none = 1,
    hvm_access_read = 2,
    hvm_access_write = 3,
};

struct hvm_emulate_ctxt {
    x86_emulate_ctxt ctxt;  // first: the callbacks find the record from it

    // The instruction bytes fetched at preparation.
    u8 insn_buf[16];
    unsigned long insn_buf_eip;
    unsigned int insn_buf_bytes;

    // The guest's segments, read on first use, written back when dirty.
    segment_register seg_reg[10];
    unsigned long seg_reg_accessed;
    unsigned long seg_reg_dirty;

    // An exception or software interrupt the instruction raised.
    bool exn_pending;
    u8 exn_vector;
    u8 exn_insn_len;
    s32 exn_error_code;

    u32 intr_shadow;
};

extern const x86_emulate_ops hvm_emulate_ops;

void hvm_emulate_prepare(hvm_emulate_ctxt *hvmemul_ctxt, cpu_user_regs *regs);
[[nodiscard]] int hvm_emulate_one(hvm_emulate_ctxt *hvmemul_ctxt);
void hvm_emulate_writeback(hvm_emulate_ctxt *hvmemul_ctxt);
segment_register *hvmemul_get_seg_reg(x86_segment seg, hvm_emulate_ctxt *hvmemul_ctxt);

// 1 and the linear address, or 0 when the access violates the segment.
int hvm_virtual_to_linear_addr(x86_segment seg, const segment_register *reg,
                               unsigned long offset, unsigned int bytes,
                               hvm_access_type access_type, unsigned int addr_size,
                               unsigned long *linear_addr);

}  // namespace vyr
