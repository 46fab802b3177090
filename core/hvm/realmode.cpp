// Real-mode guest code that cannot run in virtual-8086 mode is emulated
// here, instruction by instruction, with events delivered through the
// guest's interrupt vector table.
#include "core/hvm/realmode.h"

#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/emulate.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_ops.h"
#include "core/mm.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/softirq.h"

namespace vyr {

namespace {

// Runs guest code through the instruction emulator and delivers its interrupts and exceptions by
// hand through the vector table. vmx_realmode takes over an event queued for VM entry, finishes an
// instruction that waited for I/O, delivers the event, then emulates in a loop until the guest can
// be entered or something else needs the CPU. Segment changes are made in the emulation context
// and marked dirty for hvm_emulate_writeback at the end.
constexpr u32 VM86_EFLAGS = 0x23000;  // VM, IOPL 3

void realmode_deliver_exception(unsigned int vector, unsigned int insn_len,
                                hvm_emulate_ctxt *h)
{
    segment_register *idtr = hvmemul_get_seg_reg(x86_seg_idtr, h);
    segment_register *csr = hvmemul_get_seg_reg(x86_seg_cs, h);
    cpu_user_regs *regs = h->ctxt.regs;
    h->seg_reg_dirty |= 1ul << x86_seg_cs;

    // A vector beyond the table escalates as the processor's would.
    while (idtr->limit < vector * 4 + 3) {
        // A software interrupt beyond the table becomes a general protection fault at the
        // instruction itself, so its length is dropped. With limit 0x2F, INT 0x21 needs byte 0x87
        // and vector 13 needs 0x37, but vector 8 needs 0x23 and is delivered.
        if (insn_len != 0) {
            insn_len = 0;
            vector = TRAP_gp_fault;
        } else if (vector == TRAP_gp_fault) {
            vector = TRAP_double_fault;
        } else if (vector == TRAP_double_fault) {
            hvm_triple_fault();
            return;
        } else {
            vector = TRAP_gp_fault;
        }
    }

    u32 cs_eip = 0;
    (void)hvm_copy_from_guest_phys(&cs_eip, idtr->base + vector * 4, 4);

    // Lowest address first, in the order IRET pops them. The length moves IP past a software
    // interrupt; with length 0 the handler returns to the same instruction.
    u16 frame[3] = {static_cast<u16>(regs->eip + insn_len), csr->sel,
                    static_cast<u16>(regs->eflags & ~EF_RF)};
    segment_register *ss = hvmemul_get_seg_reg(x86_seg_ss, h);
    u32 sp;
    if (ss->attr.fields.db) {
        regs->esp -= 6;
        sp = regs->esp;
    } else {
        // On a 16-bit stack only SP moves, and it wraps: ESP 0x00010004 becomes 0x0001FFFE.
        sp = static_cast<u16>(regs->esp - 6);
        regs->esp = (regs->esp & ~0xFFFFu) | sp;
    }
    (void)hvm_copy_to_guest_phys(ss->base + sp, frame, sizeof(frame));

    // A table entry has the offset low and the segment high: 0xF0001234 gives CS 0xF000, base
    // 0xF0000 and IP 0x1234.
    csr->sel = static_cast<u16>(cs_eip >> 16);
    csr->base = static_cast<u32>(csr->sel) << 4;
    regs->eip = static_cast<u16>(cs_eip);
    regs->eflags &= ~(EF_TF | EF_IE | EF_RF);

    // Delivery ends the one-instruction hold on interrupts that follows STI or MOV SS.
    if (h->intr_shadow & (VMX_INTR_SHADOW_STI | VMX_INTR_SHADOW_MOV_SS)) {
        h->intr_shadow &= ~(VMX_INTR_SHADOW_STI | VMX_INTR_SHADOW_MOV_SS);
        hvm_funcs.set_interrupt_shadow(current, h->intr_shadow);
    }
}

void realmode_emulate_one(hvm_emulate_ctxt *h)
{
    vcpu *curr = current;
    int domid = curr->domain->domain_id;
    perfc_incr(realmode_emulations);

    int rc = hvm_emulate_one(h);
    if (rc == X86EMUL_RC_CANNOT) {
        guest_printk(GLOG_ERR, domid, "Failed to emulate insn.\n");
        goto fail;
    }
    if (rc == X86EMUL_RC_FAULT) {
        // The fault was queued in the VM entry field, not in the context. It is taken out there,
        // or the next entry would inject it a second time.
        if (!h->exn_pending) {
            unsigned long intr_info = __vmread(VM_ENTRY_INTR_INFO);
            __vmwrite(VM_ENTRY_INTR_INFO, 0);
            if (!(intr_info & INTR_INFO_VALID_MASK)) {
                guest_printk(GLOG_ERR, domid, "Exception pending but no info.\n");
                goto fail;
            }
            h->exn_vector = intr_info & INTR_INFO_VECTOR_MASK;
            h->exn_insn_len = 0;
        }
        if (curr->arch.hvm_vcpu.guest_cr[0] & X86_CR0_PE) {
            guest_printk(GLOG_ERR, domid, "Exception %02x in protected mode.\n", h->exn_vector);
            goto fail;
        }
        realmode_deliver_exception(h->exn_vector, h->exn_insn_len, h);
    }
    return;

fail:
    guest_printk(GLOG_ERR, domid,
                 "Real-mode emulation failed @ %04x:%08lx: %02x %02x %02x %02x %02x %02x\n",
                 hvmemul_get_seg_reg(x86_seg_cs, h)->sel, h->insn_buf_eip, h->insn_buf[0],
                 h->insn_buf[1], h->insn_buf[2], h->insn_buf[3], h->insn_buf[4], h->insn_buf[5]);
    domain_crash(curr->domain);
}

}  // namespace

// Instructions emulated before the entry path runs again.
constexpr unsigned int REALMODE_BATCH = 4096;

void vmx_realmode(cpu_user_regs *regs)
{
    vcpu *curr = current;
    hvm_vcpu &hv = curr->arch.hvm_vcpu;
    arch_vmx_struct &vmx = hv.u.vmx;

    // An event queued for the guest is delivered by the emulator.
    unsigned long intr_info = __vmread(VM_ENTRY_INTR_INFO);
    if (intr_info & INTR_INFO_VALID_MASK)
        __vmwrite(VM_ENTRY_INTR_INFO, 0);
    else
        intr_info = 0;

    hvm_emulate_ctxt h;
    hvm_emulate_prepare(&h, regs);

    // Finished before the event is delivered, which must fall between instructions. This
    // instruction may set CR0.PE, hence the check below; the event then goes back to the VM entry
    // field at the end.
    if (hv.io_state == HVMIO_completed)
        realmode_emulate_one(&h);

    if (intr_info != 0 && !(hv.guest_cr[0] & X86_CR0_PE)) {
        realmode_deliver_exception(intr_info & INTR_INFO_VECTOR_MASK, 0, &h);
        intr_info = 0;
    }

    // A batch at a time, as guest execution runs until the next exit: the
    // entry path between batches serves host interrupts and timers, and
    // the run loop sees the host ending the run.
    vmx.vmx_emulate = 1;
    unsigned int count = 0;
    while (vmx.vmx_emulate && count < REALMODE_BATCH && softirq_pending(smp_processor_id()) == 0 &&
           hv.io_state == HVMIO_none && !curr->domain->is_shutting_down &&
           zalt_info.zi_running != 0) {
        // Checked on every 16th pass, before the instruction; vmx_emulate stays 1 on this break.
        if ((++count & 15) == 0 && vmx.vmx_realmode && hvm_local_events_need_delivery(curr))
            break;
        realmode_emulate_one(&h);
        // In real mode, emulation goes on while the mask marks some segment. In protected mode it
        // goes on until CS and SS both have RPL 0: a leftover CS of 0x1003 keeps it going, 0x0008
        // does not.
        if (vmx.vmx_realmode)
            vmx.vmx_emulate = vmx.vm86_segment_mask != 0;
        else
            vmx.vmx_emulate = ((hvmemul_get_seg_reg(x86_seg_cs, &h)->sel & 3) |
                               (hvmemul_get_seg_reg(x86_seg_ss, &h)->sel & 3)) != 0;
    }

    // The waiting instruction still has to be finished by the emulator.
    if (hv.io_state != HVMIO_none)
        vmx.vmx_emulate = 1;

    // Entering protected mode natively: the data segments' DPL is what the
    // selectors say.
    if (!vmx.vmx_emulate && !vmx.vmx_realmode) {
        static constexpr x86_segment data_segs[] = {x86_seg_ds, x86_seg_es, x86_seg_fs,
                                                    x86_seg_gs};
        // VM entry checks a data segment's DPL against its selector's RPL, and a leftover
        // real-mode selector such as 0x2003 has RPL 3.
        for (x86_segment s : data_segs) {
            segment_register *reg = hvmemul_get_seg_reg(s, &h);
            reg->attr.fields.dpl = reg->sel & 3;
            h.seg_reg_dirty |= 1ul << s;
        }
    }

    hvm_emulate_writeback(&h);
    if (intr_info != 0)
        __vmwrite(VM_ENTRY_INTR_INFO, intr_info);
}

void vmx_enter_realmode(cpu_user_regs *regs)
{
    arch_vmx_struct &vmx = current->arch.hvm_vcpu.u.vmx;
    // Saved first, as the OR below overwrites the guest's own IOPL.
    vmx.vm86_saved_eflags = regs->eflags;
    regs->eflags |= VM86_EFLAGS;
}

}  // namespace vyr
