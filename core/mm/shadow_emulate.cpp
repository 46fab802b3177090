// Emulation of guest page-table writes: the emulator's callbacks read
// through the guest's translation, write the guest frames directly under
// the shadow lock and re-validate the shadows of what was written; pages
// written too often stop being shadowed.
#include "core/mm/shadow_emulate.h"

#include "core/arch/flushtlb.h"
#include "core/hvm/emulate.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/pending_ops.h"
#include "core/perfc.h"
#include "core/smp.h"

namespace vyr {

namespace {

// Carries out guest instructions that write to shadowed page tables, so that guest memory and its
// shadows change together. The emulator calls back for reads, fetches, writes and
// compare-exchanges; the write kinds go through the paging mode's hooks to the functions templated
// on guest depth. Those map the target, take the shadow lock, store, then re-validate the shadows
// and release the mapping before unlocking. shadow_init_emulation must prepare the context first,
// because the segment cache and prefetched instruction bytes kept there serve the later callbacks.
constexpr unsigned long BAD_GVA_TO_GFN = ~0ul;
// These values at the top of the range travel in place of a frame number. They must fail
// mfn_valid, because that test is what sends them to map_failure.
constexpr unsigned long BAD_GFN_TO_MFN = ~0ul - 1;
constexpr unsigned long READONLY_GFN = ~0ul - 2;
constexpr int TRAP_gp_fault = 13;
constexpr int TRAP_page_fault = 14;

sh_emulate_ctxt *sh_of(x86_emulate_ctxt *c)
{
    // The cast holds only while ctxt is the first member of sh_emulate_ctxt.
    return reinterpret_cast<sh_emulate_ctxt *>(c);
}

void inject(int trap, int error_code, unsigned long cr2)
{
    hvm_inject_exception(static_cast<unsigned int>(trap), error_code, cr2);
}

// Reads a segment register from the current virtual CPU on first use and then serves it from the
// context. The bit per segment in valid_seg_regs marks the filled slots, so clearing that word
// empties the cache.
segment_register *hvm_get_seg_reg(x86_segment seg, sh_emulate_ctxt *sh)
{
    unsigned int bit = 1u << seg;
    if (!(sh->valid_seg_regs & bit)) {
        hvm_get_segment_register(current, seg, &sh->seg_reg[seg]);
        sh->valid_seg_regs |= bit;
    }
    return &sh->seg_reg[seg];
}

int hvm_translate_linear_addr(x86_segment seg, unsigned long offset, unsigned int bytes,
                              hvm_access_type access, sh_emulate_ctxt *sh, unsigned long *paddr)
{
    segment_register *reg = hvm_get_seg_reg(seg, sh);
    // The #GP is injected here, so callers only pass the return code on and must not inject again.
    if (!hvm_virtual_to_linear_addr(seg, reg, offset, bytes, access, sh->ctxt.addr_size, paddr)) {
        inject(TRAP_gp_fault, 0, 0);
        return X86EMUL_RC_FAULT;
    }
    return X86EMUL_RC_OK;
}

int hvm_read(x86_segment seg, unsigned long offset, void *val, unsigned int bytes,
             hvm_access_type access, sh_emulate_ctxt *sh)
{
    unsigned long addr;
    int rc = hvm_translate_linear_addr(seg, offset, bytes, access, sh, &addr);
    if (rc)
        return rc;
    // Page-fault code bits: 0x1 for present, and 0x4 for a user access when the stack segment's
    // privilege level is 3.
    u32 pfec = 0x1 | (hvm_get_seg_reg(x86_seg_ss, sh)->attr.fields.dpl == 3 ? 0x4 : 0);
    hvm_copy_result r = access == hvm_access_insn_fetch
                            ? hvm_fetch_from_guest_virt(val, addr, static_cast<int>(bytes), pfec)
                            : hvm_copy_from_guest_virt(val, addr, static_cast<int>(bytes), pfec);
    switch (r) {
    case HVMCOPY_okay:
        return X86EMUL_RC_OK;
    case HVMCOPY_bad_gva_to_gfn:
        return X86EMUL_RC_FAULT;
    default:
        return X86EMUL_RC_CANNOT;
    }
}

// Loads a full buffer of instruction bytes at the current eip. If that fails the byte count is 0,
// and hvm_emulate_insn_fetch then reads from the guest for each request.
void prefetch_insn(sh_emulate_ctxt *sh, cpu_user_regs *regs)
{
    unsigned long addr;
    sh->insn_buf_eip = regs->eip;
    sh->insn_buf_bytes =
        (!hvm_translate_linear_addr(x86_seg_cs, regs->eip, sizeof(sh->insn_buf), hvm_access_insn_fetch, sh,
                                    &addr) &&
         !hvm_fetch_from_guest_virt_nofault(sh->insn_buf, addr, sizeof(sh->insn_buf), 0))
            ? sizeof(sh->insn_buf)
            : 0;
}

int hvm_emulate_read(x86_segment seg, unsigned long offset, void *val, unsigned int bytes,
                     x86_emulate_ctxt *ctxt)
{
    if (seg > x86_seg_gs)
        return X86EMUL_RC_CANNOT;
    return hvm_read(seg, offset, val, bytes, hvm_access_read, sh_of(ctxt));
}

int hvm_emulate_insn_fetch(x86_segment seg, unsigned long offset, void *val, unsigned int bytes,
                           x86_emulate_ctxt *ctxt)
{
    sh_emulate_ctxt *sh = sh_of(ctxt);
    ASSERT(seg == x86_seg_cs);
    unsigned long off = offset - sh->insn_buf_eip;
    // off is unsigned, so an offset below the buffer wraps to a huge value. Both tests are needed:
    // with the buffer at 0x1000, a 4-byte fetch at 0xffe gives off + bytes = 2, which passes the
    // first test, and only the second rejects it.
    if (off + bytes <= sh->insn_buf_bytes && off < sh->insn_buf_bytes) {
        memcpy(val, sh->insn_buf + off, bytes);
        return X86EMUL_RC_OK;
    }
    return hvm_read(seg, offset, val, bytes, hvm_access_insn_fetch, sh);
}

int hvm_emulate_write(x86_segment seg, unsigned long offset, void *val, unsigned int bytes,
                      x86_emulate_ctxt *ctxt)
{
    sh_emulate_ctxt *sh = sh_of(ctxt);
    if (seg > x86_seg_gs)
        return X86EMUL_RC_CANNOT;
    if (seg == x86_seg_ss)
        perfc_incr(shadow_fault_emulate_stack);
    unsigned long addr;
    int rc = hvm_translate_linear_addr(seg, offset, bytes, hvm_access_write, sh, &addr);
    if (rc)
        return rc;
    vcpu *v = current;
    // The hook comes from the paging mode because the size of the guest's entries depends on its
    // paging depth.
    return v->arch.paging.mode->shadow.x86_emulate_write(v, addr, val, bytes, sh);
}

int hvm_emulate_cmpxchg(x86_segment seg, unsigned long offset, void *p_old, void *p_new, unsigned int bytes,
                        x86_emulate_ctxt *ctxt)
{
    sh_emulate_ctxt *sh = sh_of(ctxt);
    if (seg > x86_seg_gs)
        return X86EMUL_RC_CANNOT;
    unsigned long addr;
    int rc = hvm_translate_linear_addr(seg, offset, bytes, hvm_access_write, sh, &addr);
    if (rc)
        return rc;
    // Must come before the copies below, which write into 8-byte variables.
    if (bytes > 8)
        return X86EMUL_RC_CANNOT;
    // Starting from zero leaves the unused high bytes clear, which the narrow compare-exchange
    // relies on when it compares whole words.
    u64 old = 0, nw = 0;
    memcpy(&old, p_old, bytes);
    memcpy(&nw, p_new, bytes);
    vcpu *v = current;
    if (bytes <= 4)
        return v->arch.paging.mode->shadow.x86_emulate_cmpxchg(v, addr, static_cast<unsigned long>(old),
                                                               static_cast<unsigned long>(nw), bytes, sh);
    // Eight bytes travel as low and high halves and are joined again in sh_x86_emulate_cmpxchg8b.
    // Sizes 5 to 7 fall through to the refusal below.
    if (bytes == 8)
        return v->arch.paging.mode->shadow.x86_emulate_cmpxchg8b(
            v, addr, static_cast<unsigned long>(old), static_cast<unsigned long>(old >> 32),
            static_cast<unsigned long>(nw), static_cast<unsigned long>(nw >> 32), sh);
    return X86EMUL_RC_CANNOT;
}

// Only memory accesses reach the guest; every other slot is empty.
constexpr x86_emulate_ops make_shadow_emulator_ops()
{
    x86_emulate_ops ops{};
    ops.read = hvm_emulate_read;
    ops.insn_fetch = hvm_emulate_insn_fetch;
    ops.write = hvm_emulate_write;
    ops.cmpxchg = hvm_emulate_cmpxchg;
    return ops;
}
constexpr x86_emulate_ops hvm_shadow_emulator_ops = make_shadow_emulator_ops();

// Translates a guest address for writing, giving either a frame or one of the failure values
// above. A failed translation has already injected its page fault on return.
mfn_t emulate_gva_to_mfn(vcpu *v, unsigned long vaddr)
{
    // Present and write, without the user bit: the access is checked as a supervisor write.
    u32 pfec = 0x3;
    unsigned long gfn = v->arch.paging.mode->gva_to_gfn(v, vaddr, &pfec);
    if (gfn == mfn_x(INVALID_MFN)) {
        inject(TRAP_page_fault, static_cast<int>(pfec), vaddr);
        return _mfn(BAD_GVA_TO_GFN);
    }
    p2m_type_t t;
    mfn_t mfn = gfn_to_mfn(v->domain, gfn, &t);
    if (t == p2m_ram_ro)
        return _mfn(READONLY_GFN);
    if (!p2m_is_ram(t))
        return _mfn(BAD_GFN_TO_MFN);
    // Recorded only when a RAM frame was found; the failure paths leave the old value in place.
    v->arch.paging.last_write_was_pt = mfn_is_page_table(mfn);
    return mfn;
}

// A pointer, or one of the small failure values: 0 drop the write, 1
// unhandleable, 2 exception injected.
void *map_failure(mfn_t m)
{
    if (mfn_x(m) == BAD_GVA_TO_GFN)
        return reinterpret_cast<void *>(X86EMUL_RC_FAULT);
    // Reporting success for read-only RAM lets the instruction complete while nothing is stored.
    if (mfn_x(m) == READONLY_GFN)
        return reinterpret_cast<void *>(X86EMUL_RC_OK);
    return reinterpret_cast<void *>(X86EMUL_RC_CANNOT);
}
bool map_failed(const void *p)
{
    // The codes are small integers and a real mapping lies far above them, so one comparison tells
    // them apart. Null counts as a failure too, being the code for a dropped write.
    return reinterpret_cast<uintptr_t>(p) <= X86EMUL_RC_AGAIN;
}

// Finds and maps the bytes to be written, returning a pointer or a code for map_failed. A
// successful call must be followed by emulate_unmap_dest, which uses the frames, map2 and
// low_bit_was_clear left in the context.
void *emulate_map_dest(vcpu *v, unsigned long vaddr, u32 bytes, sh_emulate_ctxt *sh)
{
    sh->map2 = nullptr;
    sh->mfn1 = emulate_gva_to_mfn(v, vaddr);
    if (!mfn_valid(mfn_x(sh->mfn1)))
        return map_failure(sh->mfn1);
    if (hvm_get_seg_reg(x86_seg_ss, sh)->attr.fields.dpl == 3) {
        guest_printk(GLOG_DEBUG, v->domain->domain_id,
                     "User-mode write to pagetable reached emulate_map_dest(). This should never happen!\n");
        return reinterpret_cast<void *>(X86EMUL_RC_CANNOT);
    }
    // A misaligned write says the page is no longer a page table.
    if (vaddr & (bytes - 1))
        sh_remove_shadows(v, sh->mfn1, 0, 0);
    u8 *map;
    // Compares the pages of the first and last byte. A 4-byte write at 0x1ffe ends at 0x2001 and
    // so takes the two-page path.
    if (((vaddr + bytes - 1) & PAGE_MASK) == (vaddr & PAGE_MASK)) {
        sh->mfn2 = INVALID_MFN;
        map = static_cast<u8 *>(zalt_mfn_to_virt(mfn_x(sh->mfn1))) + (vaddr & ~PAGE_MASK);
    } else {
        sh->mfn2 = emulate_gva_to_mfn(v, (vaddr + bytes - 1) & PAGE_MASK);
        if (!mfn_valid(mfn_x(sh->mfn2)))
            return map_failure(sh->mfn2);
        sh_remove_shadows(v, sh->mfn2, 0, 0);
        u32 mfns[2] = {static_cast<u32>(mfn_x(sh->mfn1)), static_cast<u32>(mfn_x(sh->mfn2))};
        // The two frames need not be adjacent, so they are mapped side by side to let the store
        // run straight across the boundary.
        sh->map2 = zalt_info.zi_map_pages(2, mfns);
        // Without a contiguous mapping the instruction cannot complete; the
        // fault handler unshadows and the guest retries natively.
        if (!sh->map2)
            return reinterpret_cast<void *>(X86EMUL_RC_CANNOT);
        // Drops any stale local translation for the addresses just mapped, before the first access
        // through them.
        flush_area_local(nullptr, FLUSH_TLB);
        map = static_cast<u8 *>(sh->map2) + (vaddr & ~PAGE_MASK);
    }
    // Must be read before the store; emulate_unmap_dest compares it with the bit afterwards.
    sh->low_bit_was_clear = !(*map & 1);
    return map;
}

// Two zero writes in a row to the same frame suggest that the guest is tearing the table down, so
// its shadows are dropped instead of emulating the rest. The first write only records the frame.
// Once process_dying_op is set, repetition no longer counts and only the virtual CPU's
// process_dying flag triggers this.
void check_for_early_unshadow(vcpu *v, mfn_t gmfn)
{
    domain *d = v->domain;
    if (v->arch.paging.shadow.process_dying ||
        (!d->arch.paging.shadow.process_dying_op && v->arch.paging.shadow.last_emulated_mfn_for_unshadow == gmfn)) {
        page_info *pg = mfn_to_page(mfn_x(gmfn));
        u32 top = (1u << SHT_l2_32) | (1u << SHT_l2_pae) | (1u << SHT_l2h_pae) | (1u << SHT_l4_64);
        // Frames with a top-level shadow are left alone.
        if ((pg->count_info & PGC_page_table) && !(pg->shadow_flags & top)) {
            perfc_incr(shadow_early_unshadow);
            sh_remove_shadows(v, gmfn, 1, 0);
        }
    }
    v->arch.paging.shadow.last_emulated_mfn_for_unshadow = gmfn;
}

// Finishes a write with the shadow lock held: updates the teardown heuristic, re-validates the
// shadows, marks the frames dirty and drops a two-page mapping.
template <unsigned int GL>
void emulate_unmap_dest(vcpu *v, void *addr, u32 bytes, sh_emulate_ctxt *sh)
{
    constexpr unsigned int ge = GL == 2 ? 4 : 8;
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    // Only a zero stored at the start of a guest entry counts as clearing it. Anything else breaks
    // the run.
    if (bytes >= 4 && !(a & (ge - 1)) && *static_cast<u32 *>(addr) == 0)
        check_for_early_unshadow(v, sh->mfn1);
    else
        reset_early_unshadow(v);

    // Read after the early unshadow, which may just have cleared some of these bits.
    u32 flags = mfn_to_page(mfn_x(sh->mfn1))->shadow_flags;
    // An entry that was not present before and is not present now needs no shadow update, provided
    // that the byte examined holds its present bit and no other entry was touched. 0xe covers the
    // shadow types with 4-byte guest entries, 0x3ff0 those with 8-byte entries. A 4-byte write at
    // offset 4 of a PAE table hits an entry's upper half, fails both alignment cases and is
    // validated.
    bool skip = sh->low_bit_was_clear && !(*static_cast<u8 *>(addr) & 1) &&
                ((!(flags & 0xe) && !(a & 7) && bytes <= 8) || (!(flags & 0x3ff0) && !(a & 3) && bytes <= 4));
    if (!skip) {
        if (sh->mfn2 == INVALID_MFN) {
            sh_validate_guest_pt_write(v, sh->mfn1, addr, bytes);
        } else {
            // Each frame is validated for its own share: 4 bytes at page offset 0xffe split into 2
            // and 2, the second part starting at the base of mfn2.
            u32 first = PAGE_SIZE - (a & ~PAGE_MASK);
            sh_validate_guest_pt_write(v, sh->mfn1, addr, first);
            sh_validate_guest_pt_write(v, sh->mfn2, zalt_mfn_to_virt(mfn_x(sh->mfn2)), bytes - first);
        }
    }
    // Done even when validation was skipped, since the guest's memory may have changed all the
    // same.
    paging_mark_dirty(v->domain, mfn_x(sh->mfn1));
    if (sh->map2) {
        paging_mark_dirty(v->domain, mfn_x(sh->mfn2));
        zalt_info.zi_unmap_pages(2, sh->map2);
        // Comes after the unmap, so that no online CPU keeps a translation for the removed
        // addresses.
        flush_area_mask(cpu_online_map, nullptr, FLUSH_TLB);
        sh->map2 = nullptr;
    }
    __atomic_add_fetch(&v->domain->arch.paging.shadow.gtable_dirty_version, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

void reset_early_unshadow(vcpu *v)
{
    // INVALID_MFN equals no mapped frame, so the next zero write starts a new run.
    v->arch.paging.shadow.last_emulated_mfn_for_unshadow = INVALID_MFN;
}

// The order matters: the segment cache is emptied before the first register is read, and addr_size
// is set before prefetch_insn, whose address translation uses it.
const x86_emulate_ops *shadow_init_emulation(sh_emulate_ctxt *sh, cpu_user_regs *regs)
{
    sh->ctxt.regs = regs;
    sh->ctxt.force_writeback = 0;
    sh->ctxt.direct = nullptr;
    sh->valid_seg_regs = 0;
    sh->map2 = nullptr;
    sh->ctxt.addr_size = hvm_get_seg_reg(x86_seg_cs, sh)->attr.fields.db ? 32 : 16;
    sh->ctxt.sp_size = hvm_get_seg_reg(x86_seg_ss, sh)->attr.fields.db ? 32 : 16;
    prefetch_insn(sh, regs);
    return &hvm_shadow_emulator_ops;
}

void shadow_continue_emulation(sh_emulate_ctxt *sh, cpu_user_regs *regs)
{
    // The unsigned difference also catches a jump backwards, which wraps to a large value. An eip
    // exactly at the buffer's end does not reload; the fetch callback then reads from the guest.
    if (regs->eip - sh->insn_buf_eip > sh->insn_buf_bytes)
        prefetch_insn(sh, regs);
}

template <unsigned int GL>
int sh_x86_emulate_write(vcpu *v, unsigned long va, void *src, u32 bytes, sh_emulate_ctxt *sh)
{
    void *addr = emulate_map_dest(v, va, bytes, sh);
    // Failure returns before the lock is taken, and the pointer itself carries the return code.
    if (map_failed(addr))
        return static_cast<int>(reinterpret_cast<uintptr_t>(addr));
    shadow_lock(v->domain);
    memcpy(addr, src, bytes);
    emulate_unmap_dest<GL>(v, addr, bytes, sh);
    shadow_unlock(v->domain);
    return X86EMUL_RC_OK;
}
template int sh_x86_emulate_write<2>(vcpu *, unsigned long, void *, u32, sh_emulate_ctxt *);
template int sh_x86_emulate_write<3>(vcpu *, unsigned long, void *, u32, sh_emulate_ctxt *);

template <unsigned int GL>
int sh_x86_emulate_cmpxchg(vcpu *v, unsigned long va, unsigned long old, unsigned long nw, unsigned int bytes,
                           sh_emulate_ctxt *sh)
{
    void *addr = emulate_map_dest(v, va, bytes, sh);
    if (map_failed(addr))
        return static_cast<int>(reinterpret_cast<uintptr_t>(addr));
    shadow_lock(v->domain);
    // Differs from old in every bit, so a size with no case below stores nothing and reports
    // AGAIN.
    unsigned long prev = ~old;
    switch (bytes) {
    case 1: {
        u8 e = static_cast<u8>(old);
        // On a mismatch the builtin puts the value found into e; on success e keeps the old value.
        // With old 0x27 and 0x67 in memory, prev becomes 0x67 and the result is AGAIN.
        __atomic_compare_exchange_n(static_cast<u8 *>(addr), &e, static_cast<u8>(nw), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        prev = e;
        break;
    }
    case 2: {
        u16 e = static_cast<u16>(old);
        __atomic_compare_exchange_n(static_cast<u16 *>(addr), &e, static_cast<u16>(nw), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        prev = e;
        break;
    }
    case 4: {
        u32 e = static_cast<u32>(old);
        __atomic_compare_exchange_n(static_cast<u32 *>(addr), &e, static_cast<u32>(nw), false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        prev = e;
        break;
    }
    default:
        break;
    }
    int rc = prev == old ? X86EMUL_RC_OK : X86EMUL_RC_AGAIN;
    // Needed after a failed exchange as well, because it also releases a two-page mapping.
    emulate_unmap_dest<GL>(v, addr, bytes, sh);
    shadow_unlock(v->domain);
    return rc;
}
template int sh_x86_emulate_cmpxchg<2>(vcpu *, unsigned long, unsigned long, unsigned long, unsigned int,
                                       sh_emulate_ctxt *);
template int sh_x86_emulate_cmpxchg<3>(vcpu *, unsigned long, unsigned long, unsigned long, unsigned int,
                                       sh_emulate_ctxt *);

template <unsigned int GL>
int sh_x86_emulate_cmpxchg8b(vcpu *v, unsigned long va, unsigned long old_lo, unsigned long old_hi,
                             unsigned long new_lo, unsigned long new_hi, sh_emulate_ctxt *sh)
{
    void *addr = emulate_map_dest(v, va, 8, sh);
    if (map_failed(addr))
        return static_cast<int>(reinterpret_cast<uintptr_t>(addr));
    // The high half is widened before the shift: old_hi 0x1 and old_lo 0x23 make 0x100000023.
    u64 old = (static_cast<u64>(old_hi) << 32) | old_lo, nw = (static_cast<u64>(new_hi) << 32) | new_lo;
    shadow_lock(v->domain);
    u64 e = old;
    bool ok = pte_cmpxchg(static_cast<u64 *>(addr), &e, nw);
    emulate_unmap_dest<GL>(v, addr, 8, sh);
    shadow_unlock(v->domain);
    return ok ? X86EMUL_RC_OK : X86EMUL_RC_AGAIN;
}
template int sh_x86_emulate_cmpxchg8b<2>(vcpu *, unsigned long, unsigned long, unsigned long, unsigned long,
                                         unsigned long, sh_emulate_ctxt *);
template int sh_x86_emulate_cmpxchg8b<3>(vcpu *, unsigned long, unsigned long, unsigned long, unsigned long,
                                         unsigned long, sh_emulate_ctxt *);

}  // namespace vyr
