// Copies between the core and guest memory, by guest-physical or guest-virtual
// address, page by page through the guest's map.
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/support.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Funnels the copy helpers into __hvm_copy, which works on the current virtual CPU and splits a
// request at page boundaries. The flags choose the direction, whether the address is virtual, and
// whether a failed page walk raises a page fault in the guest. Pages copied before a failure stay
// copied, so an error means an incomplete transfer and not an untouched target.
constexpr unsigned int HVMCOPY_to_guest = 1;
constexpr unsigned int HVMCOPY_fault = 2;
constexpr unsigned int HVMCOPY_virt = 4;

// The last read-only frame a guest write hit, so each is reported once.
unsigned long last_ro_write_gfn = ~0ul;

hvm_copy_result __hvm_copy(void *buf, u64 addr, int size, unsigned int flags, u32 pfec)
{
    vcpu *curr = current;
    char *p = static_cast<char *>(buf);

    while (size > 0) {
        unsigned long off = static_cast<unsigned long>(addr) & ~PAGE_MASK;
        // Each round stops at the page end, because neighbouring guest pages may lie in unrelated
        // machine frames. For address 0x1FF0 and size 0x30, the first round copies 0x10 bytes and
        // the second 0x20 from 0x2000.
        int count = static_cast<int>(PAGE_SIZE - off);
        if (count > size)
            count = size;

        unsigned long gfn;
        if (flags & HVMCOPY_virt) {
            // The walk gets its own copy through a pointer, so what it writes there becomes the
            // error code of the fault while pfec stays intact for the next page.
            u32 walk_pfec = pfec;
            gfn = paging_gva_to_gfn(curr, static_cast<unsigned long>(addr), &walk_pfec);
            if (gfn == INVALID_GFN) {
                if (flags & HVMCOPY_fault)
                    hvm_inject_exception(TRAP_page_fault, static_cast<int>(walk_pfec),
                                         static_cast<unsigned long>(addr));
                return HVMCOPY_bad_gva_to_gfn;
            }
        } else {
            gfn = static_cast<unsigned long>(addr >> PAGE_SHIFT);
        }

        p2m_type_t t;
        unsigned long mfn = mfn_x(gfn_to_mfn(curr->domain, gfn, &t));
        // Frames of other types, such as emulated MMIO, end the copy without a guest fault, even
        // with HVMCOPY_fault set.
        if (t != p2m_ram_rw && t != p2m_ram_logdirty && t != p2m_ram_ro)
            return HVMCOPY_bad_gfn_to_mfn;
        if (!mfn_valid(mfn) || zalt_mfn_to_virt(mfn) == nullptr)
            return HVMCOPY_bad_gfn_to_mfn;
        char *page = static_cast<char *>(zalt_mfn_to_virt(mfn));

        if (flags & HVMCOPY_to_guest) {
            // A write to read-only memory is dropped, yet the loop goes on and the copy can still
            // return HVMCOPY_okay, as a write to ROM passes silently on a PC.
            if (t == p2m_ram_ro) {
                // The exchange stores the new frame and returns the previous one in a single step,
                // as virtual CPUs get here without a lock. Hits on frames 5, 5 and 6 print two
                // messages.
                if (__atomic_exchange_n(&last_ro_write_gfn, gfn, __ATOMIC_SEQ_CST) != gfn)
                    guest_printk(GLOG_DEBUG, curr->domain->domain_id,
                                 "guest attempted write to read-only memory page. gfn=%#lx, "
                                 "mfn=%#lx\n",
                                 gfn, mfn);
            } else {
                memcpy(page + off, p, static_cast<unsigned long>(count));
                // Marked after the data is written: if it came first, a dirty-page scan in between
                // could take the old contents and clear the mark.
                paging_mark_dirty(curr->domain, mfn);
            }
        } else {
            memcpy(p, page + off, static_cast<unsigned long>(count));
        }

        addr += static_cast<u64>(count);
        p += count;
        size -= count;
    }
    return HVMCOPY_okay;
}

}  // namespace

hvm_copy_result hvm_copy_to_guest_phys(u64 paddr, const void *buf, int size)
{
    return __hvm_copy(const_cast<void *>(buf), paddr, size, HVMCOPY_to_guest | HVMCOPY_fault, 0);
}

hvm_copy_result hvm_copy_from_guest_phys(void *buf, u64 paddr, int size)
{
    // Physical copies do no page walk, so HVMCOPY_fault has no effect on them and failures show in
    // the result alone.
    return __hvm_copy(buf, paddr, size, HVMCOPY_fault, 0);
}

hvm_copy_result hvm_copy_to_guest_virt(unsigned long vaddr, const void *buf, int size, u32 pfec)
{
    return __hvm_copy(const_cast<void *>(buf), vaddr, size,
                      HVMCOPY_to_guest | HVMCOPY_fault | HVMCOPY_virt,
                      pfec | PFEC_page_present | PFEC_write_access);
}

hvm_copy_result hvm_copy_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec)
{
    return __hvm_copy(buf, vaddr, size, HVMCOPY_fault | HVMCOPY_virt, pfec | PFEC_page_present);
}

namespace {

u32 fetch_pfec(u32 pfec)
{
    // x86 reports an instruction fetch in the page-fault error code when no-execute is enabled, so
    // the bit follows the guest's EFER.
    if (current->arch.hvm_vcpu.guest_efer & EFER_NX)
        pfec |= PFEC_insn_fetch;
    return pfec | PFEC_page_present;
}

}  // namespace

hvm_copy_result hvm_fetch_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec)
{
    return __hvm_copy(buf, vaddr, size, HVMCOPY_fault | HVMCOPY_virt, fetch_pfec(pfec));
}

hvm_copy_result hvm_copy_to_guest_virt_nofault(unsigned long vaddr, const void *buf, int size,
                                               u32 pfec)
{
    return __hvm_copy(const_cast<void *>(buf), vaddr, size, HVMCOPY_to_guest | HVMCOPY_virt,
                      pfec | PFEC_page_present | PFEC_write_access);
}

hvm_copy_result hvm_copy_from_guest_virt_nofault(void *buf, unsigned long vaddr, int size,
                                                 u32 pfec)
{
    return __hvm_copy(buf, vaddr, size, HVMCOPY_virt, pfec | PFEC_page_present);
}

hvm_copy_result hvm_fetch_from_guest_virt_nofault(void *buf, unsigned long vaddr, int size,
                                                  u32 pfec)
{
    return __hvm_copy(buf, vaddr, size, HVMCOPY_virt, fetch_pfec(pfec));
}

// The control operations' copies when the caller is an HVM virtual CPU: its
// guest-virtual addresses, no fault for the guest.
unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len)
{
    hvm_copy_result rc = hvm_copy_to_guest_virt_nofault(reinterpret_cast<unsigned long>(to),
                                                        from, static_cast<int>(len), 0);
    // The result is all or nothing: len comes back even if some pages were already written.
    return rc == HVMCOPY_okay ? 0 : len;
}

unsigned long copy_from_user_hvm(void *to, const void *from, unsigned int len)
{
    hvm_copy_result rc = hvm_copy_from_guest_virt_nofault(
        to, reinterpret_cast<unsigned long>(from), static_cast<int>(len), 0);
    return rc == HVMCOPY_okay ? 0 : len;
}

}  // namespace vyr
