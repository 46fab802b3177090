// The hardware task switch, carried out in software on the 32-bit TSS: the
// outgoing state saved, the new one loaded with every segment checked, and
// the busy bits and NT kept as the processor keeps them.
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/emulate.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Moves the current vCPU from one 32-bit TSS to another. hvm_task_switch finds both TSS
// descriptors in the GDT, stores the running state in the old TSS, reads the new TSS into the same
// buffer and loads CR3, the general registers and the segments from it. Each selector goes through
// hvm_load_segment_selector, which reaches the descriptor with hvm_map_entry, checks it and
// unpacks it with decode_descriptor. A failure up to the CR3 load leaves the general registers as
// they were; after that the switch is carried through to its end.
struct tss32 {
    u16 back_link, _0;
    u32 esp0;
    u16 ss0, _1;
    u32 esp1;
    u16 ss1, _2;
    u32 esp2;
    u16 ss2, _3;
    u32 cr3, eip, eflags, eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u16 es, _4, cs, _5, ss, _6, ds, _7, fs, _8, gs, _9, ldt, _10;
    u16 trace, iomap;
};
static_assert(sizeof(tss32) == 104);
static_assert(__builtin_offsetof(tss32, cr3) == 28);
static_assert(__builtin_offsetof(tss32, eax) == 40);
static_assert(__builtin_offsetof(tss32, es) == 72);
static_assert(__builtin_offsetof(tss32, ldt) == 96);
static_assert(__builtin_offsetof(tss32, trace) == 100);

// The selectors a task switch saves and loads, in load order.
struct tss_segment {
    x86_segment seg;
    u16 tss32::*sel;
};
// CS comes before SS, DS, FS and GS because hvm_load_segment_selector takes the CPL from the CS in
// force, which by then is the new task's.
constexpr tss_segment tss_segments[] = {
    {x86_seg_es, &tss32::es}, {x86_seg_cs, &tss32::cs}, {x86_seg_ss, &tss32::ss},
    {x86_seg_ds, &tss32::ds}, {x86_seg_fs, &tss32::fs}, {x86_seg_gs, &tss32::gs},
    {x86_seg_ldtr, &tss32::ldt},
};

struct desc_struct {
    u32 a, b;
};

constexpr u32 DESC_P = 1u << 15;
constexpr u32 DESC_S = 1u << 12;
constexpr u32 DESC_CODE = 1u << 11;
constexpr u32 DESC_WRITABLE = 1u << 9;
constexpr u32 DESC_ACCESSED = 1u << 8;
constexpr u32 DESC_G = 1u << 23;
constexpr u32 TSS_BUSY = 1u << 9;

// For a = 0x5678FFFF and b = 0x12CF9A34 the base is 0x12345678, the raw limit 0xFFFFF grows to
// 0xFFFFFFFF because G is set, and the attributes are 0xC9A: the access byte in bits 0-7 and the
// flag nibble in bits 8-11.
void decode_descriptor(const desc_struct &d, segment_register *reg)
{
    reg->base = (d.b & 0xFF000000) | ((d.b << 16) & 0x00FF0000) | (d.a >> 16);
    u32 limit = (d.b & 0x000F0000) | (d.a & 0xFFFF);
    if (d.b & DESC_G)
        limit = (limit << 12) | 0xFFF;
    reg->limit = limit;
    reg->attr.bytes = static_cast<u16>(((d.b >> 8) & 0xFF) | ((d.b >> 12) & 0xF00));
}

desc_struct *hvm_map_entry(unsigned long va)
{
    vcpu *v = current;
    domain *d = v->domain;
    // Only the page holding va is translated, so all 8 bytes must lie in it: with 4 KiB pages
    // offset 0xFF8 just fits and 0xFFC does not.
    if ((va & ~PAGE_MASK) + 8 > PAGE_SIZE) {
        guest_printk(GLOG_ERR, d->domain_id, "Descriptor table entry straddles page boundary\n");
        domain_crash(d);
        return nullptr;
    }
    // A walk for presence only: descriptor tables need no access rights.
    u32 pfec = 0;
    unsigned long gfn = paging_gva_to_gfn(v, va, &pfec);
    p2m_type_t t = p2m_invalid;
    unsigned long mfn = gfn == INVALID_GFN ? mfn_x(INVALID_MFN) : mfn_x(gfn_to_mfn(d, gfn, &t));
    if ((t != p2m_ram_rw && t != p2m_ram_logdirty && t != p2m_ram_ro) || !mfn_valid(mfn) ||
        zalt_mfn_to_virt(mfn) == nullptr) {
        guest_printk(GLOG_ERR, d->domain_id, "Failed to look up descriptor table entry\n");
        domain_crash(d);
        return nullptr;
    }
    paging_mark_dirty(d, mfn);
    return reinterpret_cast<desc_struct *>(static_cast<char *>(zalt_mfn_to_virt(mfn)) +
                                           (va & ~PAGE_MASK));
}

void hvm_unmap_entry(desc_struct *)
{
}

// 0, or 1 when an exception was injected or the descriptor not reachable.
int hvm_load_segment_selector(vcpu *v, x86_segment seg, u16 sel)
{
    u32 fault_type = TRAP_invalid_tss;
    segment_register segr{}, desctab, cs;

    // Selectors 0 to 3 are null. CS and SS may not be null; the other registers are loaded with an
    // all-zero segment, which is not present.
    if ((sel & 0xFFFC) == 0) {
        if (seg == x86_seg_cs || seg == x86_seg_ss)
            goto fail;
        hvm_set_segment_register(v, seg, &segr);
        return 0;
    }
    if (seg == x86_seg_ldtr && (sel & 4))
        goto fail;

    hvm_get_segment_register(v, (sel & 4) ? x86_seg_ldtr : x86_seg_gdtr, &desctab);
    // The last byte of the entry must lie inside the table: selector 0x2B gives offset 0x28, so
    // the limit has to be at least 0x2F.
    if (static_cast<u32>((sel & 0xFFF8) + 7) > desctab.limit)
        goto fail;

    {
        desc_struct *pdesc = hvm_map_entry(static_cast<unsigned long>(desctab.base) + (sel & 0xFFF8));
        if (pdesc == nullptr)
            return 1;
        hvm_get_segment_register(v, x86_seg_cs, &cs);
        unsigned int rpl = sel & 3, cpl = cs.sel & 3;
        desc_struct desc;
        for (;;) {
            desc = *pdesc;
            unsigned int dpl = (desc.b >> 13) & 3;
            bool bad;
            if (!(desc.b & DESC_P)) {
                fault_type = TRAP_no_segment;
                bad = true;
            } else if ((seg == x86_seg_ldtr) == static_cast<bool>(desc.b & DESC_S)) {
                bad = true;  // LDTR needs a system descriptor, the others code or data
            } else {
                switch (seg) {
                case x86_seg_cs:
                    bad = !(desc.b & DESC_CODE) || dpl != rpl;
                    break;
                case x86_seg_ss:
                    bad = (desc.b & (DESC_CODE | DESC_WRITABLE)) != DESC_WRITABLE || dpl != cpl ||
                          dpl != rpl;
                    break;
                case x86_seg_ldtr:
                    bad = (desc.b & 0xF00) != 0x200;
                    break;
                default:
                    // For code, bit 9 means readable, so execute-only code is refused while data
                    // passes either way. A DPL 0 data segment named with RPL 3 fails because 0 <
                    // 3.
                    bad = (desc.b & (DESC_CODE | DESC_WRITABLE)) == DESC_CODE || dpl < cpl ||
                          dpl < rpl;
                    break;
                }
            }
            if (bad) {
                hvm_unmap_entry(pdesc);
                goto fail;
            }
            if (seg == x86_seg_ldtr || (desc.b & DESC_ACCESSED))
                break;
            u32 expected = desc.b;
            if (__atomic_compare_exchange_n(&pdesc->b, &expected, desc.b | DESC_ACCESSED, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                desc.b |= DESC_ACCESSED;
                break;
            }
            // The guest changed the descriptor meanwhile: check it again.
        }
        hvm_unmap_entry(pdesc);
        decode_descriptor(desc, &segr);
        segr.sel = sel;
        hvm_set_segment_register(v, seg, &segr);
        return 0;
    }

fail:
    // The error code keeps the index and the table bit and drops the RPL: selector 0x2B is
    // reported as 0x28.
    hvm_inject_exception(fault_type, sel & 0xFFFC, 0);
    return 1;
}

}  // namespace

void hvm_task_switch(u16 tss_sel, hvm_task_switch_reason taskswitch_reason, s32 errcode)
{
    vcpu *v = current;
    cpu_user_regs *regs = guest_cpu_user_regs();
    segment_register gdt, tr, prev_tr, segr;
    desc_struct *optss_desc = nullptr, *nptss_desc = nullptr;
    tss32 tss;
    bool iret = taskswitch_reason == TSW_iret;
    int err_sel = tss_sel & 0xFFF8;
    bool exn_raised = false;

    hvm_get_segment_register(v, x86_seg_gdtr, &gdt);
    hvm_get_segment_register(v, x86_seg_tr, &prev_tr);

    if (static_cast<u32>((tss_sel & 0xFFF8) + 7) > gdt.limit) {
        hvm_inject_exception(iret ? TRAP_invalid_tss : TRAP_gp_fault, err_sel, 0);
        return;
    }

    optss_desc = hvm_map_entry(static_cast<unsigned long>(gdt.base) + (prev_tr.sel & 0xFFF8));
    if (optss_desc == nullptr)
        return;
    nptss_desc = hvm_map_entry(static_cast<unsigned long>(gdt.base) + (tss_sel & 0xFFF8));
    if (nptss_desc == nullptr)
        goto out;

    tr = segment_register{};
    decode_descriptor(*nptss_desc, &tr);
    tr.sel = tss_sel;
    if (!tr.attr.fields.p) {
        hvm_inject_exception(TRAP_no_segment, err_sel, 0);
        goto out;
    }
    // IRET goes back to a task that stayed busy when a call left it, so it needs type 0xB. A jump,
    // call or interrupt needs an available TSS, type 0x9, which keeps a task from being entered
    // twice.
    if (tr.attr.fields.type != (iret ? 0xB : 0x9)) {
        hvm_inject_exception(iret ? TRAP_invalid_tss : TRAP_gp_fault, err_sel, 0);
        goto out;
    }
    if (tr.limit < sizeof(tss) - 1) {
        hvm_inject_exception(TRAP_invalid_tss, err_sel, 0);
        goto out;
    }

    memset(&tss, 0, sizeof(tss));
    // The old TSS is read first so that the fields not saved below, such as the ring stacks and
    // the I/O map base, are written back unchanged.
    if (hvm_copy_from_guest_virt(&tss, static_cast<unsigned long>(prev_tr.base), sizeof(tss),
                                 PFEC_page_present) == HVMCOPY_bad_gva_to_gfn)
        goto out;

    tss.cr3 = v->arch.hvm_vcpu.guest_cr[3];
    tss.eip = regs->eip;
    tss.eflags = iret ? regs->eflags & ~EF_NT : regs->eflags;
    tss.eax = regs->eax;
    tss.ecx = regs->ecx;
    tss.edx = regs->edx;
    tss.ebx = regs->ebx;
    tss.esp = regs->esp;
    tss.ebp = regs->ebp;
    tss.esi = regs->esi;
    tss.edi = regs->edi;
    for (const tss_segment &t : tss_segments) {
        hvm_get_segment_register(v, t.seg, &segr);
        tss.*t.sel = segr.sel;
    }
    if (hvm_copy_to_guest_virt(static_cast<unsigned long>(prev_tr.base), &tss, sizeof(tss),
                               PFEC_page_present) == HVMCOPY_bad_gva_to_gfn)
        goto out;

    if (hvm_copy_from_guest_virt(&tss, static_cast<unsigned long>(tr.base), sizeof(tss),
                                 PFEC_page_present) == HVMCOPY_bad_gva_to_gfn)
        goto out;

    // Done before the general registers change, so a refused CR3 leaves the old task's values in
    // place. It also precedes the segment loads, whose descriptor lookups must go through the new
    // task's page tables.
    if (hvm_set_cr3(tss.cr3) != X86EMUL_RC_OK)
        goto out;

    regs->eip = tss.eip;
    regs->eflags = tss.eflags | 2;
    regs->eax = tss.eax;
    regs->ecx = tss.ecx;
    regs->edx = tss.edx;
    regs->ebx = tss.ebx;
    regs->esp = tss.esp;
    regs->ebp = tss.ebp;
    regs->esi = tss.esi;
    regs->edi = tss.edi;

    // Links the two tasks: with NT set, a later IRET in the new task returns through back_link,
    // which reaches guest memory with the TSS write further down.
    if (taskswitch_reason == TSW_call_or_int) {
        regs->eflags |= EF_NT;
        tss.back_link = prev_tr.sel;
    }

    // In this order, up to the first that fails.
    for (const tss_segment &t : tss_segments) {
        if (hvm_load_segment_selector(v, t.seg, tss.*t.sel)) {
            exn_raised = true;
            break;
        }
    }

    if (hvm_copy_to_guest_virt(static_cast<unsigned long>(tr.base), &tss, sizeof(tss),
                               PFEC_page_present) == HVMCOPY_bad_gva_to_gfn)
        exn_raised = true;

    // The TSS can ask for a debug trap on entry to its task. It is skipped after a failed load so
    // that it does not displace the earlier fault.
    if ((tss.trace & 1) && !exn_raised)
        hvm_inject_exception(TRAP_debug, HVM_DELIVER_NO_ERROR_CODE, 0);

    // tr was decoded before the switch and has type 0x9 unless this is an IRET, but a loaded task
    // register must show a busy TSS.
    tr.attr.fields.type = 0xB;
    hvm_set_segment_register(v, x86_seg_tr, &tr);
    // With TS set, the new task's first FPU instruction traps, which lets the guest swap FPU state
    // lazily. update_guest_cr passes the changed CR0 on to the hardware layer.
    v->arch.hvm_vcpu.guest_cr[0] |= X86_CR0_TS;
    hvm_funcs.update_guest_cr(v, 0);

    // If task A calls B, A stays busy and B becomes busy; when B returns by IRET, B is cleared and
    // A needs no change. A jump clears the old task and marks the new one. The updates are atomic
    // because other vCPUs may use the same GDT.
    if (iret || taskswitch_reason == TSW_jmp)
        __atomic_fetch_and(&optss_desc->b, ~TSS_BUSY, __ATOMIC_SEQ_CST);
    if (!iret)
        __atomic_fetch_or(&nptss_desc->b, TSS_BUSY, __ATOMIC_SEQ_CST);

    // Zero is a real error code and is pushed; HVM_DELIVER_NO_ERROR_CODE, -1, is not. ESP and SS
    // already belong to the new task, so the push goes to its stack.
    if (errcode >= 0) {
        segment_register ss;
        unsigned long linear;
        regs->esp -= 4;
        hvm_get_segment_register(v, x86_seg_ss, &ss);
        if (hvm_virtual_to_linear_addr(x86_seg_ss, &ss, regs->esp, 4, hvm_access_write, 32,
                                       &linear))
            (void)hvm_copy_to_guest_virt_nofault(linear, &errcode, 4, 0);
    }

out:
    if (nptss_desc != nullptr)
        hvm_unmap_entry(nptss_desc);
    hvm_unmap_entry(optss_desc);
}

}  // namespace vyr
