// The emulator's callbacks for HVM guests: segment:offset to linear to
// guest-physical, guest memory through the copy helpers, and every access
// that misses guest RAM as an I/O request.
#include "core/hvm/emulate.h"

#include "core/arch/cpufeature.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/hvm/vmx_ops.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/pending_ops.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Bounds the work of one string step and the buffers allocated for it: at 4 bytes an element, 4096
// repetitions make 16 kB.
constexpr unsigned long MAX_REPS = 4096;

// The emulator hands back the inner context it was given. The cast to the outer one holds only
// while ctxt is the first member of hvm_emulate_ctxt.
hvm_emulate_ctxt *hvm_ctxt(x86_emulate_ctxt *ctxt)
{
    return reinterpret_cast<hvm_emulate_ctxt *>(ctxt);
}

bool df_set(const x86_emulate_ctxt *ctxt)
{
    return ctxt->regs->eflags & EF_DF;
}

// The privilege level of the guest is the DPL of its stack segment; at 3 the page walk must apply
// user rights.
u32 user_pfec(hvm_emulate_ctxt *h)
{
    return hvmemul_get_seg_reg(x86_seg_ss, h)->attr.fields.dpl == 3 ? PFEC_user_mode : 0;
}

// Read-only and log-dirty memory count as RAM too. The string operations send frames of the types
// not listed here to the device path.
bool is_ram(p2m_type_t t)
{
    return t == p2m_ram_rw || t == p2m_ram_logdirty || t == p2m_ram_ro;
}

// Checks the whole range of a string operation against its segment and returns the linear address
// of the first element, also when the direction flag is set. *reps may come back smaller, and the
// callers go on with that number. With the flag set, offset 0x100 and 4 elements of 4 bytes, the
// span is 12: the range checked is 0xF4 to 0x103, and adding 12 leads back to the first element.
int hvmemul_virtual_to_linear(x86_segment seg, unsigned long offset, unsigned int bytes_per_rep,
                              unsigned long *reps, hvm_access_type access_type,
                              hvm_emulate_ctxt *h, unsigned long *paddr)
{
    // The offset is already a linear address, so there is no segment to check it against.
    if (seg == x86_seg_none) {
        *paddr = offset;
        return X86EMUL_RC_OK;
    }
    if (*reps > MAX_REPS)
        *reps = MAX_REPS;
    segment_register *reg = hvmemul_get_seg_reg(seg, h);
    unsigned int addr_size = h->ctxt.addr_size;
    int okay;
    if (df_set(&h->ctxt) && *reps > 1) {
        // The range runs downwards from the first element.
        unsigned long span = (*reps - 1) * bytes_per_rep;
        okay = hvm_virtual_to_linear_addr(seg, reg, offset - span,
                                          static_cast<unsigned int>(*reps * bytes_per_rep),
                                          access_type, addr_size, paddr);
        *paddr += span;
    } else {
        okay = hvm_virtual_to_linear_addr(seg, reg, offset,
                                          static_cast<unsigned int>(*reps * bytes_per_rep),
                                          access_type, addr_size, paddr);
    }
    if (okay)
        return X86EMUL_RC_OK;
    // Element by element the emulator finds the one that faults.
    if (*reps > 1)
        return X86EMUL_RC_CANNOT;
    // A single element that fails is a real fault, #GP with error code 0. It is only noted in the
    // context here, unlike the page faults of hvmemul_linear_to_phys, which are injected at once.
    h->exn_pending = true;
    h->exn_vector = TRAP_gp_fault;
    h->exn_error_code = 0;
    h->exn_insn_len = 0;
    return X86EMUL_RC_FAULT;
}

// Translates the first element and then follows the range page by page, cutting *reps to the
// elements that lie on consecutive guest frames. A caller may therefore treat the result as one
// physical block that starts, or with the direction flag set ends, at *paddr.
int hvmemul_linear_to_phys(unsigned long addr, u64 *paddr, unsigned int bytes_per_rep,
                           unsigned long *reps, u32 pfec, hvm_emulate_ctxt *h)
{
    vcpu *v = current;
    if (*reps > MAX_REPS)
        *reps = MAX_REPS;
    // Without paging a linear address is the physical one, and the range is contiguous as it
    // stands.
    if (!hvm_paging_enabled(v)) {
        *paddr = addr;
        return X86EMUL_RC_OK;
    }

    unsigned long offset = addr & ~PAGE_MASK;
    bool reverse = df_set(&h->ctxt) && *reps > 1;
    // With one repetition the direction no longer matters, so the inner call takes the forward
    // path and cannot come back here. An element of 4 bytes at page offset 0xFFE is such a case:
    // its last 2 bytes lie in the page above, while the walk below would only go down.
    if (reverse && offset + bytes_per_rep > PAGE_SIZE) {
        // The first element crosses the end of its page: that one alone.
        unsigned long one = 1;
        int rc = hvmemul_linear_to_phys(addr, paddr, bytes_per_rep, &one, pfec, h);
        if (rc == X86EMUL_RC_OK)
            *reps = 1;
        return rc;
    }

    // The walk writes the error code for a fault into its argument, so each page gets a fresh copy
    // of pfec.
    u32 walk = pfec;
    unsigned long pfn = paging_gva_to_gfn(v, addr, &walk);
    if (pfn == INVALID_GFN) {
        hvm_inject_exception(TRAP_page_fault, static_cast<int>(walk), addr);
        return X86EMUL_RC_FAULT;
    }

    unsigned long todo = *reps * bytes_per_rep;
    // Bytes covered by the first page. Forwards from offset 0xFF0 these are 16; backwards from
    // offset 0x10 with 4-byte elements they are 0x14, the five elements at 0x10, 0xC, 8, 4 and 0.
    unsigned long done = reverse ? offset + bytes_per_rep : PAGE_SIZE - offset;
    unsigned long npfn = pfn;
    while (done < todo) {
        npfn = reverse ? npfn - 1 : npfn + 1;
        // The first byte of the next page when going up. Going down it lies in the page below:
        // from 0x2010 with 0x14 bytes done it is 0x1FFC.
        unsigned long next = reverse ? addr - done : addr + done;
        walk = pfec;
        unsigned long got = paging_gva_to_gfn(v, next, &walk);
        if (got == INVALID_GFN || got != npfn) {
            // Only the elements on physically contiguous pages go in one go.
            *reps = done / bytes_per_rep;
            // Whole elements before the break are handed out now, and the one at the break is met
            // again as the first of a later step. Zero means that the first element itself crosses
            // the break, as 4 bytes at offset 0xFFE do: 2 / 4 = 0. That happens only forwards,
            // since going down the first page holds at least one element.
            if (*reps != 0)
                break;
            if (got == INVALID_GFN) {
                // The reported address is the start of the second page, the first byte of the
                // element that cannot be reached.
                hvm_inject_exception(TRAP_page_fault, static_cast<int>(walk), next & PAGE_MASK);
                return X86EMUL_RC_FAULT;
            }
            // Both pages are mapped but not next to each other, so no single physical address
            // describes the element.
            return X86EMUL_RC_CANNOT;
        }
        done += PAGE_SIZE;
    }
    *paddr = (static_cast<u64>(pfn) << PAGE_SHIFT) | offset;
    return X86EMUL_RC_OK;
}

// An access within the page of the last MMIO fault goes straight to MMIO.
bool in_mmio_page(unsigned long addr, unsigned int bytes, u64 *gpa)
{
    // mmio_gva holds the page address of that fault, with 0 for none remembered.
    hvm_vcpu &hv = current->arch.hvm_vcpu;
    if (hv.mmio_gva == 0 || (addr & PAGE_MASK) != hv.mmio_gva)
        return false;
    // Only this one page is known; the rest of the access may lie on any other frame.
    if ((addr & ~PAGE_MASK) + bytes > PAGE_SIZE)
        return false;
    *gpa = (static_cast<u64>(hv.mmio_gpfn) << PAGE_SHIFT) | (addr & ~PAGE_MASK);
    return true;
}

// Reads by the first way that fits: the remembered MMIO page, then a copy from guest memory, and
// last an I/O request if the page is mapped but its frame is not memory. Data reads and
// instruction fetches share this path, but a fetch never becomes an I/O request.
int __hvmemul_read(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                   hvm_access_type access_type, hvm_emulate_ctxt *h)
{
    unsigned long reps = 1, addr;
    int rc = hvmemul_virtual_to_linear(seg, offset, bytes, &reps, access_type, h, &addr);
    if (rc != X86EMUL_RC_OK)
        return rc;

    bool fetch = access_type == hvm_access_insn_fetch;
    u64 gpa;
    vcpu *v = current;
    // Tested here as well as in in_mmio_page, because a fetch from this page is refused even when
    // it runs past the page end. A data read that does so falls through to the copy.
    if (v->arch.hvm_vcpu.mmio_gva != 0 && (addr & PAGE_MASK) == v->arch.hvm_vcpu.mmio_gva) {
        if (fetch)
            return X86EMUL_RC_CANNOT;
        if (in_mmio_page(addr, bytes, &gpa))
            return hvmemul_do_mmio(gpa, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_READ, 0,
                                   p_data);
    }

    u32 pfec = PFEC_page_present | user_pfec(h);
    hvm_copy_result cr = fetch ? hvm_fetch_from_guest_virt(p_data, addr, static_cast<int>(bytes),
                                                           pfec)
                               : hvm_copy_from_guest_virt(p_data, addr, static_cast<int>(bytes),
                                                          pfec);
    if (cr == HVMCOPY_bad_gva_to_gfn)
        return X86EMUL_RC_FAULT;
    if (cr == HVMCOPY_bad_gfn_to_mfn) {
        if (fetch)
            return X86EMUL_RC_CANNOT;
        // The copy reported only that the frame is no memory; the request needs the guest-physical
        // address, so the page tables are walked again for it.
        rc = hvmemul_linear_to_phys(addr, &gpa, bytes, &reps, pfec, h);
        if (rc != X86EMUL_RC_OK)
            return rc;
        return hvmemul_do_mmio(gpa, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_READ, 0, p_data);
    }
    return X86EMUL_RC_OK;
}

int hvmemul_read(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                 x86_emulate_ctxt *ctxt)
{
    return __hvmemul_read(seg, offset, p_data, bytes, hvm_access_read, hvm_ctxt(ctxt));
}

// Serves the fetch from the bytes hvm_emulate_one read in advance, if they hold all of it, and
// otherwise reads guest memory.
int hvmemul_insn_fetch(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                       x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    unsigned long insn_off = offset - h->insn_buf_eip;
    // The difference is unsigned: an offset below insn_buf_eip wraps to a huge value and fails the
    // first test. An empty buffer, with insn_buf_bytes 0, fails it for each offset.
    if (insn_off < h->insn_buf_bytes && insn_off + bytes <= h->insn_buf_bytes) {
        memcpy(p_data, &h->insn_buf[insn_off], bytes);
        return X86EMUL_RC_OK;
    }
    return __hvmemul_read(seg, offset, p_data, bytes, hvm_access_insn_fetch, h);
}

// The counterpart of __hvmemul_read, with the same order: remembered MMIO page, guest memory, I/O
// request.
int hvmemul_write(x86_segment seg, unsigned long offset, void *p_data, unsigned int bytes,
                  x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    unsigned long reps = 1, addr;
    int rc = hvmemul_virtual_to_linear(seg, offset, bytes, &reps, hvm_access_write, h, &addr);
    if (rc != X86EMUL_RC_OK)
        return rc;

    u64 gpa;
    if (in_mmio_page(addr, bytes, &gpa))
        return hvmemul_do_mmio(gpa, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_WRITE, 0, p_data);

    // With the write bit in pfec the walk also checks that the page may be written.
    u32 pfec = PFEC_page_present | PFEC_write_access | user_pfec(h);
    hvm_copy_result cr = hvm_copy_to_guest_virt(addr, p_data, static_cast<int>(bytes), pfec);
    if (cr == HVMCOPY_bad_gva_to_gfn)
        return X86EMUL_RC_FAULT;
    if (cr == HVMCOPY_bad_gfn_to_mfn) {
        rc = hvmemul_linear_to_phys(addr, &gpa, bytes, &reps, pfec, h);
        if (rc != X86EMUL_RC_OK)
            return rc;
        return hvmemul_do_mmio(gpa, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_WRITE, 0, p_data);
    }
    return X86EMUL_RC_OK;
}

// No atomicity: only this virtual CPU runs the guest.
int hvmemul_cmpxchg(x86_segment seg, unsigned long offset, void *, void *p_new,
                    unsigned int bytes, x86_emulate_ctxt *ctxt)
{
    return hvmemul_write(seg, offset, p_new, bytes, ctxt);
}

// A string port access: one request for all repetitions, its data in guest
// memory from the first element on.
int rep_io(u16 port, x86_segment seg, unsigned long offset, unsigned int bytes_per_rep,
           unsigned long *reps, int dir, hvm_emulate_ctxt *h)
{
    // Reading from a port means writing to guest memory, so the direction of the request is the
    // reverse of the access checked on the segment and in the page tables.
    bool to_memory = dir == IOREQ_DIR_READ;
    unsigned long addr;
    int rc = hvmemul_virtual_to_linear(seg, offset, bytes_per_rep, reps,
                                       to_memory ? hvm_access_write : hvm_access_read, h, &addr);
    if (rc != X86EMUL_RC_OK)
        return rc;
    u32 pfec = PFEC_page_present | (to_memory ? PFEC_write_access : 0) | user_pfec(h);
    u64 gpa;
    rc = hvmemul_linear_to_phys(addr, &gpa, bytes_per_rep, reps, pfec, h);
    if (rc != X86EMUL_RC_OK)
        return rc;
    // Each translation may have lowered *reps, and the request covers what is left. The data
    // pointer is null because the device side finds the data at gpa, the first element; the
    // direction flag says which way the others lie.
    return hvmemul_do_pio(port, reps, static_cast<int>(bytes_per_rep), gpa, dir, df_set(&h->ctxt),
                          nullptr);
}

int hvmemul_rep_ins(u16 src_port, x86_segment dst_seg, unsigned long dst_offset,
                    unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt)
{
    return rep_io(src_port, dst_seg, dst_offset, bytes_per_rep, reps, IOREQ_DIR_READ,
                  hvm_ctxt(ctxt));
}

int hvmemul_rep_outs(x86_segment src_seg, unsigned long src_offset, u16 dst_port,
                     unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt)
{
    return rep_io(dst_port, src_seg, src_offset, bytes_per_rep, reps, IOREQ_DIR_WRITE,
                  hvm_ctxt(ctxt));
}

// Passes the same *reps through four translations. Each can only lower it, and each returns the
// address of the first element, so the addresses found earlier stay right after a later cut. The
// kind of memory at either end then decides between an I/O request and a plain copy.
int hvmemul_rep_movs(x86_segment src_seg, unsigned long src_offset, x86_segment dst_seg,
                     unsigned long dst_offset, unsigned int bytes_per_rep, unsigned long *reps,
                     x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    unsigned long saddr, daddr;
    int rc = hvmemul_virtual_to_linear(src_seg, src_offset, bytes_per_rep, reps, hvm_access_read,
                                       h, &saddr);
    if (rc != X86EMUL_RC_OK)
        return rc;
    rc = hvmemul_virtual_to_linear(dst_seg, dst_offset, bytes_per_rep, reps, hvm_access_write, h,
                                   &daddr);
    if (rc != X86EMUL_RC_OK)
        return rc;

    u32 pfec = PFEC_page_present | user_pfec(h);
    u64 sgpa, dgpa;
    rc = hvmemul_linear_to_phys(saddr, &sgpa, bytes_per_rep, reps, pfec, h);
    if (rc != X86EMUL_RC_OK)
        return rc;
    // Only the destination needs write permission; the source was walked without that bit.
    rc = hvmemul_linear_to_phys(daddr, &dgpa, bytes_per_rep, reps, pfec | PFEC_write_access, h);
    if (rc != X86EMUL_RC_OK)
        return rc;

    domain *d = current->domain;
    p2m_type_t st, dt;
    (void)gfn_to_mfn(d, static_cast<unsigned long>(sgpa >> PAGE_SHIFT), &st);
    // A device as source makes this one read request that delivers to dgpa. It is tested before
    // the destination, so a move between two devices takes this way too.
    if (!is_ram(st))
        return hvmemul_do_mmio(sgpa, reps, static_cast<int>(bytes_per_rep), dgpa, IOREQ_DIR_READ,
                               df_set(ctxt), nullptr);
    (void)gfn_to_mfn(d, static_cast<unsigned long>(dgpa >> PAGE_SHIFT), &dt);
    if (!is_ram(dt))
        return hvmemul_do_mmio(dgpa, reps, static_cast<int>(bytes_per_rep), sgpa,
                               IOREQ_DIR_WRITE, df_set(ctxt), nullptr);

    // RAM to RAM: copied through a buffer, so an overlap the copy would
    // get wrong is left to the emulator's single steps.
    unsigned long bytes = *reps * bytes_per_rep;
    // Both addresses are those of the first element, the highest when the direction flag is set.
    // The copy needs the lowest: for 4 elements of 4 bytes that is 12 less.
    if (df_set(ctxt)) {
        sgpa -= bytes - bytes_per_rep;
        dgpa -= bytes - bytes_per_rep;
    }
    // Take a forward move of 16 bytes in 4-byte elements from 0x1000. To 0x1004, single steps
    // would read elements they had just written, which a copy through a buffer would not show, so
    // it is refused. To 0xFFC each element is read before it is overwritten, and the copy gives
    // the same result.
    if (dgpa + bytes_per_rep > sgpa && dgpa < sgpa + bytes)
        return X86EMUL_RC_CANNOT;
    void *buf = _xmalloc(bytes, 4);
    // Nothing has been written yet, so the emulator can still do the instruction in single steps.
    if (buf == nullptr)
        return X86EMUL_RC_CANNOT;
    hvm_copy_result cr = hvm_copy_from_guest_phys(buf, sgpa, static_cast<int>(bytes));
    if (cr == HVMCOPY_okay)
        cr = hvm_copy_to_guest_phys(dgpa, buf, static_cast<int>(bytes));
    xfree(buf);
    if (cr != HVMCOPY_okay) {
        guest_printk(GLOG_WARNING, d->domain_id,
                     "Failed memory-to-memory REP MOVS: sgpa=%016llx dgpa=%016llx reps=%lu "
                     "bytes_per_rep=%u\n",
                     static_cast<unsigned long long>(sgpa), static_cast<unsigned long long>(dgpa),
                     *reps, bytes_per_rep);
        return X86EMUL_RC_CANNOT;
    }
    return X86EMUL_RC_OK;
}

// A string store: one request for all repetitions when it misses RAM, else
// the element repeated in a buffer and copied in.
int hvmemul_rep_stos(void *p_data, x86_segment seg, unsigned long offset,
                     unsigned int bytes_per_rep, unsigned long *reps, x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    unsigned long addr;
    int rc = hvmemul_virtual_to_linear(seg, offset, bytes_per_rep, reps, hvm_access_write, h,
                                       &addr);
    if (rc != X86EMUL_RC_OK)
        return rc;
    u32 pfec = PFEC_page_present | PFEC_write_access | user_pfec(h);
    u64 gpa;
    rc = hvmemul_linear_to_phys(addr, &gpa, bytes_per_rep, reps, pfec, h);
    if (rc != X86EMUL_RC_OK)
        return rc;

    p2m_type_t t;
    (void)gfn_to_mfn(current->domain, static_cast<unsigned long>(gpa >> PAGE_SHIFT), &t);
    // For a device the element goes along by pointer, with 0 in place of a guest address, because
    // the data is not in guest memory.
    if (!is_ram(t))
        return hvmemul_do_mmio(gpa, reps, static_cast<int>(bytes_per_rep), 0, IOREQ_DIR_WRITE,
                               df_set(ctxt), p_data);

    unsigned long bytes = *reps * bytes_per_rep;
    // The fill starts at the lowest address, while gpa is the first and highest element when the
    // direction flag is set.
    if (df_set(ctxt))
        gpa -= bytes - bytes_per_rep;
    auto *buf = static_cast<u8 *>(_xmalloc(bytes, 4));
    if (buf == nullptr)
        return X86EMUL_RC_CANNOT;
    for (unsigned long i = 0; i < bytes; i += bytes_per_rep)
        memcpy(buf + i, p_data, bytes_per_rep);
    hvm_copy_result cr = hvm_copy_to_guest_phys(gpa, buf, static_cast<int>(bytes));
    xfree(buf);
    // Element by element the emulator meets whatever stopped the copy.
    return cr == HVMCOPY_okay ? X86EMUL_RC_OK : X86EMUL_RC_CANNOT;
}

// Goes through the cached copy, so it also sees a segment written earlier during the same
// emulation.
int hvmemul_read_segment(x86_segment seg, segment_register *reg, x86_emulate_ctxt *ctxt)
{
    *reg = *hvmemul_get_seg_reg(seg, hvm_ctxt(ctxt));
    return X86EMUL_RC_OK;
}

// Changes only the copy in the context; the guest's segment is loaded later by
// hvm_emulate_writeback, which looks at the dirty bit.
int hvmemul_write_segment(x86_segment seg, segment_register *reg, x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    // hvm_emulate_writeback goes no further than this segment, so a later one could never reach
    // the guest.
    if (seg > x86_seg_idtr)
        return X86EMUL_RC_CANNOT;
    h->seg_reg[seg] = *reg;
    // Marked as read too, or the next hvmemul_get_seg_reg would fetch the old value over the new
    // one.
    h->seg_reg_accessed |= 1ul << seg;
    h->seg_reg_dirty |= 1ul << seg;
    return X86EMUL_RC_OK;
}

// The value is cleared first, so that the upper part of *val is defined after a read of 1 or 2
// bytes.
int hvmemul_read_io(unsigned int port, unsigned int bytes, unsigned long *val,
                    x86_emulate_ctxt *)
{
    unsigned long reps = 1;
    *val = 0;
    return hvmemul_do_pio(port, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_READ, 0, val);
}

int hvmemul_write_io(unsigned int port, unsigned int bytes, unsigned long val,
                     x86_emulate_ctxt *)
{
    unsigned long reps = 1;
    return hvmemul_do_pio(port, &reps, static_cast<int>(bytes), 0, IOREQ_DIR_WRITE, 0, &val);
}

int hvmemul_read_cr(unsigned int reg, unsigned long *val, x86_emulate_ctxt *)
{
    switch (reg) {
    case 0:
    case 2:
    case 3:
    case 4:
        *val = current->arch.hvm_vcpu.guest_cr[reg];
        return X86EMUL_RC_OK;
    default:
        return X86EMUL_RC_CANNOT;
    }
}

// CR0, CR3 and CR4 go through their setters, whose result becomes the emulator's. CR2 only holds a
// fault address, so storing it is all there is to do.
int hvmemul_write_cr(unsigned int reg, unsigned long val, x86_emulate_ctxt *)
{
    switch (reg) {
    case 0:
        return hvm_set_cr0(val);
    case 2:
        current->arch.hvm_vcpu.guest_cr[2] = val;
        return X86EMUL_RC_OK;
    case 3:
        return hvm_set_cr3(val);
    case 4:
        return hvm_set_cr4(val);
    default:
        return X86EMUL_RC_CANNOT;
    }
}

// The intercept handler works on registers, with the MSR number in ecx and the value in edx:eax. A
// scratch set keeps the guest's own registers untouched, and *val is written only on success.
int hvmemul_read_msr(unsigned long reg, u64 *val, x86_emulate_ctxt *)
{
    cpu_user_regs scratch{};
    scratch.ecx = static_cast<u32>(reg);
    int rc = hvm_msr_read_intercept(&scratch);
    if (rc == X86EMUL_RC_OK)
        *val = scratch.eax | (static_cast<u64>(scratch.edx) << 32);
    return rc;
}

// Splits the value as WRMSR expects it: 0x123456789A goes in as edx 0x12 and eax 0x3456789A.
int hvmemul_write_msr(unsigned long reg, u64 val, x86_emulate_ctxt *)
{
    cpu_user_regs scratch{};
    scratch.ecx = static_cast<u32>(reg);
    scratch.eax = static_cast<u32>(val);
    scratch.edx = static_cast<u32>(val >> 32);
    return hvm_msr_write_intercept(&scratch);
}

int hvmemul_wbinvd(x86_emulate_ctxt *)
{
    hvm_funcs.wbinvd_intercept();
    return X86EMUL_RC_OK;
}

int hvmemul_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx,
                  x86_emulate_ctxt *)
{
    hvm_funcs.cpuid_intercept(eax, ebx, ecx, edx);
    return X86EMUL_RC_OK;
}

// Notes the exception in the context without injecting it. The instruction length is 0, as a
// hardware exception returns to the instruction itself.
int hvmemul_inject_hw_exception(u8 vector, s32 error_code, x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    h->exn_pending = true;
    h->exn_vector = vector;
    h->exn_error_code = error_code;
    h->exn_insn_len = 0;
    return X86EMUL_RC_OK;
}

int hvmemul_inject_sw_interrupt(u8 vector, u8 insn_len, x86_emulate_ctxt *ctxt)
{
    hvm_emulate_ctxt *h = hvm_ctxt(ctxt);
    h->exn_pending = true;
    h->exn_vector = vector;
    // A software interrupt pushes no error code, which -1 stands for. Its length is kept because
    // the guest resumes after the instruction.
    h->exn_error_code = -1;
    h->exn_insn_len = insn_len;
    return X86EMUL_RC_OK;
}

// Makes the guest's FPU state live and registers the callback for exceptions the emulated
// instruction raises. It stays registered until hvmemul_put_fpu.
int hvmemul_get_fpu(void (*exception_callback)(void *, cpu_user_regs *),
                    void *exception_callback_arg, x86_emulate_fpu_type type,
                    x86_emulate_ctxt *)
{
    vcpu *v = current;
    if (type == X86EMUL_FPU_mmx && !boot_cpu_has(X86_FEATURE_MMX))
        return X86EMUL_RC_CANNOT;
    // Only the FPU and MMX kinds are supported; other kinds are left unemulated.
    if (type != X86EMUL_FPU_fpu && type != X86EMUL_FPU_mmx)
        return X86EMUL_RC_CANNOT;
    // If the state is already loaded, loading it again would overwrite what the guest has computed
    // since.
    if (!v->fpu_dirtied) {
        (void)hvm_funcs.fpu_dirty_intercept();
        // The operations slot is a stub: the guest's FPU state is loaded here
        // so that the emulated instruction works on it.
        vmx_fpu_dirty_intercept();
    }
    v->arch.hvm_vcpu.fpu_exception_callback = exception_callback;
    v->arch.hvm_vcpu.fpu_exception_callback_arg = exception_callback_arg;
    return X86EMUL_RC_OK;
}

void hvmemul_put_fpu(x86_emulate_ctxt *)
{
    // The argument may stay: without a callback it has no use.
    current->arch.hvm_vcpu.fpu_exception_callback = nullptr;
}

// Needs only the linear address, so it asks for no access: neither the read nor the write check on
// the segment type applies, but the limit still does.
int hvmemul_invlpg(x86_segment seg, unsigned long offset, x86_emulate_ctxt *ctxt)
{
    unsigned long reps = 1, addr;
    int rc = hvmemul_virtual_to_linear(seg, offset, 1, &reps, hvm_access_none, hvm_ctxt(ctxt),
                                       &addr);
    if (rc == X86EMUL_RC_OK)
        hvm_funcs.invlpg_intercept(addr);
    return rc;
}

}  // namespace

// The entries are matched by position, so their order has to follow the declaration of
// x86_emulate_ops. The two null slots after hvmemul_write_cr are operations not provided here.
const x86_emulate_ops hvm_emulate_ops = {
    hvmemul_read,          hvmemul_insn_fetch,       hvmemul_write,
    hvmemul_cmpxchg,       hvmemul_rep_ins,          hvmemul_rep_outs,
    hvmemul_rep_movs,      hvmemul_read_segment,     hvmemul_write_segment,
    hvmemul_read_io,       hvmemul_write_io,         hvmemul_read_cr,
    hvmemul_write_cr,      nullptr,                  nullptr,
    hvmemul_read_msr,      hvmemul_write_msr,        hvmemul_wbinvd,
    hvmemul_cpuid,         hvmemul_inject_hw_exception, hvmemul_inject_sw_interrupt,
    hvmemul_get_fpu,       hvmemul_put_fpu,          hvmemul_invlpg,
    hvmemul_rep_stos,
};

// Fetches a segment from the guest on first use and from then on returns the copy in h, including
// changes made by hvmemul_write_segment. The pointer leads into h, so a write through it changes
// the cached segment.
segment_register *hvmemul_get_seg_reg(x86_segment seg, hvm_emulate_ctxt *h)
{
    if (!(h->seg_reg_accessed & (1ul << seg))) {
        hvm_get_segment_register(current, seg, &h->seg_reg[seg]);
        h->seg_reg_accessed |= 1ul << seg;
    }
    return &h->seg_reg[seg];
}

int hvm_virtual_to_linear_addr(x86_segment seg, const segment_register *reg,
                               unsigned long offset, unsigned int bytes,
                               hvm_access_type access_type, unsigned int addr_size,
                               unsigned long *linear_addr)
{
    (void)seg;
    // In real mode the address is just base plus offset, with neither type nor limit checked.
    if (!(current->arch.hvm_vcpu.guest_cr[0] & X86_CR0_PE)) {
        *linear_addr = static_cast<u32>(offset + reg->base);
        return 1;
    }
    // No long mode on this core, so addr_size is 16 or 32.
    (void)addr_size;
    // Bit 3 of the type marks code. Bit 1 means readable for code and writable for data, and bit 2
    // means expand-down for data.
    unsigned int type = reg->attr.fields.type;
    if (access_type == hvm_access_read && (type & 0xA) == 0x8)
        return 0;  // execute-only code
    if (access_type == hvm_access_write && (type & 0xA) != 0x2)
        return 0;  // not a writable data segment

    // The sum is cut to 32 bits, so a range past the top wraps: 4 bytes at 0xFFFFFFFE end at 1.
    // The test last_byte < offset in both branches catches this.
    u32 last_byte = static_cast<u32>(offset + bytes - 1);
    if ((type & 0xC) == 0x4) {
        // Expand-down data: valid offsets lie above the limit.
        if (!reg->attr.fields.db)
            last_byte = static_cast<u16>(last_byte);
        if (offset <= reg->limit || last_byte < offset)
            return 0;
    } else if (last_byte > reg->limit || last_byte < offset) {
        return 0;
    }
    *linear_addr = static_cast<u32>(offset + reg->base);
    return 1;
}

// Must run before hvm_emulate_one, which uses the cached code segment and the interrupt shadow
// stored here.
void hvm_emulate_prepare(hvm_emulate_ctxt *h, cpu_user_regs *regs)
{
    h->intr_shadow = hvm_funcs.get_interrupt_shadow(current);
    h->ctxt.regs = regs;
    h->ctxt.force_writeback = 1;
    h->ctxt.direct = nullptr;
    // Cleared before the two fetches below: with old bits set they would return the segments of an
    // earlier use, and an old dirty bit would write one back to the guest.
    h->seg_reg_accessed = 0;
    h->seg_reg_dirty = 0;
    h->exn_pending = false;
    (void)hvmemul_get_seg_reg(x86_seg_cs, h);
    (void)hvmemul_get_seg_reg(x86_seg_ss, h);
}

// Emulates the instruction at eip: sets the default sizes from the segments, reads the instruction
// bytes in advance, runs the emulator with hvm_emulate_ops and then applies the side effects of a
// completed instruction. Segment changes stay in h until hvm_emulate_writeback.
int hvm_emulate_one(hvm_emulate_ctxt *h)
{
    cpu_user_regs *regs = h->ctxt.regs;
    vcpu *v = current;
    u32 pfec = PFEC_page_present;

    h->ctxt.addr_size = hvmemul_get_seg_reg(x86_seg_cs, h)->attr.fields.db ? 32 : 16;
    h->ctxt.sp_size = hvmemul_get_seg_reg(x86_seg_ss, h)->attr.fields.db ? 32 : 16;
    if (hvmemul_get_seg_reg(x86_seg_ss, h)->attr.fields.dpl == 3)
        pfec |= PFEC_user_mode;

    h->insn_buf_eip = regs->eip;
    unsigned long addr;
    // The advance read may reach past the segment or into an unmapped page although the
    // instruction is shorter. It therefore raises no fault and leaves the buffer empty;
    // hvmemul_insn_fetch then reads just the bytes needed and meets a fault only if one of those
    // is missing.
    h->insn_buf_bytes =
        (hvm_virtual_to_linear_addr(x86_seg_cs, &h->seg_reg[x86_seg_cs], regs->eip,
                                    sizeof(h->insn_buf), hvm_access_insn_fetch,
                                    h->ctxt.addr_size, &addr) &&
         hvm_fetch_from_guest_virt_nofault(h->insn_buf, addr, sizeof(h->insn_buf), pfec) ==
             HVMCOPY_okay)
            ? sizeof(h->insn_buf)
            : 0;

    h->exn_pending = false;
    h->ctxt.retire.byte = 0;
    int rc = x86_emulate(&h->ctxt, &hvm_emulate_ops);

    // X86EMUL_RC_AGAIN means the same instruction will run once more and still needs its record of
    // MMIO done so far. After another result the record would be taken for part of the next
    // instruction.
    if (rc != X86EMUL_RC_AGAIN) {
        v->arch.hvm_vcpu.mmio_read_count = 0;
        v->arch.hvm_vcpu.mmio_large_write_bytes = 0;
    }
    if (rc != X86EMUL_RC_OK)
        return rc;

    // Both shadows end with the instruction unless it opened one itself. The XOR keeps a shadow
    // from being prolonged: a MOV SS run under a MOV SS shadow gives 1 ^ 1 = 0, so a row of them
    // cannot hold off interrupts for ever.
    u32 new_shadow = h->intr_shadow & ~(VMX_INTR_SHADOW_MOV_SS | VMX_INTR_SHADOW_STI);
    if (h->ctxt.retire.flags.mov_ss)
        new_shadow |= (h->intr_shadow ^ VMX_INTR_SHADOW_MOV_SS) & VMX_INTR_SHADOW_MOV_SS;
    if (h->ctxt.retire.flags.sti)
        new_shadow |= (h->intr_shadow ^ VMX_INTR_SHADOW_STI) & VMX_INTR_SHADOW_STI;
    if (new_shadow != h->intr_shadow) {
        h->intr_shadow = new_shadow;
        hvm_funcs.set_interrupt_shadow(v, new_shadow);
    }
    // With an event waiting the guest would have to wake at once, so it does not halt at all.
    if (h->ctxt.retire.flags.hlt && !hvm_local_events_need_delivery(v))
        hvm_hlt(regs->eflags);
    return X86EMUL_RC_OK;
}

void hvm_emulate_writeback(hvm_emulate_ctxt *h)
{
    vcpu *v = current;
    // Only segments the emulation wrote are loaded; those merely read are still the same in the
    // guest.
    for (unsigned int seg = 0; seg <= x86_seg_idtr; seg++)
        if (h->seg_reg_dirty & (1ul << seg))
            hvm_set_segment_register(v, static_cast<x86_segment>(seg), &h->seg_reg[seg]);
}

}  // namespace vyr
