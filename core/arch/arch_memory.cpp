// memory_op's x86 commands: adding a frame to a guest's physical map and
// removing one from it.
#include "core/bug.h"
#include "core/hvm/vmx.h"
#include "core/memory.h"
#include "core/page_alloc.h"
#include "include/shared/memory.h"

namespace vyr {

namespace {

constexpr long EPERM = 1, EFAULT = 14, EINVAL = 22, ENOSYS = 38;

unsigned long vyr_heap_mfn(const void *va)
{
    return heap_index_to_mfn(va_to_heap_index(reinterpret_cast<unsigned long>(va)));
}

// Removes a guest page from the map; the owner keeps its allocation.
void guest_remove_page(domain *d, unsigned long gmfn)
{
    unsigned long mfn = gmfn_to_mfn(d, gmfn);
    if (!mfn_valid(mfn)) {
        guest_printk(GLOG_INFO, current->domain->domain_id, "Domain %u page number %lx invalid\n",
                     d->domain_id, gmfn);
        return;
    }
    page_info *page = mfn_to_page(mfn);
    if (!get_page(page, d)) {
        guest_printk(GLOG_INFO, current->domain->domain_id, "Bad page free for domain %u\n",
                     d->domain_id);
        return;
    }
    if (page->u.inuse.type_info & PGT_pinned) {
        __atomic_fetch_and(&page->u.inuse.type_info, ~PGT_pinned, __ATOMIC_SEQ_CST);
        put_page_and_type(page);
    }
    guest_physmap_remove_page(d, gmfn, mfn, 0);
    put_page(page);
}

// A guest maps only its own RAM: the core's pages (shared information, the
// local APIC's registers) and frames named by machine number are for the
// control side.
bool space_open_to_guest(u32 space)
{
    return space == VYRMAPSPACE_own_gpfn;
}

// The request pages the core and the device model share stay where they
// are: neither moved nor covered.
bool is_ioreq_frame(domain *d, unsigned long mfn)
{
    if (!is_hvm_domain(d) || !mfn_valid(mfn))
        return false;
    page_info *page = mfn_to_page(mfn);
    const hvm_domain &hd = d->arch.hvm_domain;
    return page == hd.ioreq.page || page == hd.buf_ioreq.page;
}

// The frame that space and idx name for the target, or 0. A space 2 frame
// comes with a reference (*referenced).
unsigned long physmap_frame(domain *d, const vyr_add_to_physmap &xatp, bool *referenced)
{
    *referenced = false;
    switch (xatp.space) {
    case VYRMAPSPACE_shared_info:
    case VYRMAPSPACE_shared_info_alt:
        if (xatp.idx == 0 && d->shared_info != nullptr)
            return vyr_heap_mfn(d->shared_info);
        return 0;
    case VYRMAPSPACE_mfn:
        if (!get_page_from_pagenr(xatp.idx, d))
            return 0;
        *referenced = true;
        return xatp.idx;
    case VYRMAPSPACE_vlapic:
    case VYRMAPSPACE_vlapic_alt: {
        if (!is_hvm_domain(d) || xatp.idx >= MAX_VIRT_CPUS || d->vcpu[xatp.idx] == nullptr ||
            (hvm_vlapic_mapfail & 1))
            return 0;
        page_info *page = vlapic_regs_page(d->vcpu[xatp.idx]);
        return page != nullptr ? page_to_mfn(page) : 0;
    }
    case VYRMAPSPACE_own_gpfn: {
        if (!is_hvm_domain(d))
            return 0;
        p2m_type_t t;
        mfn_t mfn = gfn_to_mfn(current->domain, xatp.idx, &t);
        return t == p2m_ram_rw && mfn_valid(mfn_x(mfn)) ? mfn_x(mfn) : 0;
    }
    default:
        // Grant-table frames (space 1) do not exist in this core.
        return 0;
    }
}

long add_to_physmap(void *arg)
{
    vyr_add_to_physmap xatp;
    if (copy_from_caller(&xatp, arg, sizeof(xatp)))
        return -EFAULT;
    if (is_hvm_vcpu(current) && !space_open_to_guest(xatp.space))
        return -EPERM;
    domain *d;
    int rc = rcu_lock_target_domain_by_id(xatp.domid, &d);
    if (rc != 0)
        return rc;

    bool referenced;
    unsigned long mfn = physmap_frame(d, xatp, &referenced);
    // A heap frame that is not shared with a guest has no place in a map.
    if (!paging_mode_translate(d) || mfn == 0 ||
        (get_gpfn_from_mfn(mfn) >= M2P_HEAP_BASE && get_gpfn_from_mfn(mfn) != INVALID_M2P_ENTRY) ||
        is_ioreq_frame(d, mfn) || is_ioreq_frame(d, gmfn_to_mfn(d, xatp.gpfn))) {
        if (referenced)
            put_page(mfn_to_page(mfn));
        rcu_unlock_domain(d);
        return -EINVAL;
    }

    spin_lock(&d->domain_lock);

    // Whatever the guest frame holds now goes first.
    unsigned long prev_mfn = gmfn_to_mfn(d, xatp.gpfn);
    if (mfn_valid(prev_mfn)) {
        if (is_heap_mfn(prev_mfn))
            guest_physmap_remove_page(d, xatp.gpfn, prev_mfn, 0);
        else
            guest_remove_page(d, xatp.gpfn);
    }

    // The new frame leaves the guest frame it is mapped at, if any.
    u32 gpfn = get_gpfn_from_mfn(mfn);
    if (gpfn != INVALID_M2P_ENTRY)
        guest_physmap_remove_page(d, gpfn, mfn, 0);

    rc = guest_physmap_add_page(d, xatp.gpfn, mfn, 0);

    spin_unlock(&d->domain_lock);
    if (referenced)
        put_page(mfn_to_page(mfn));
    rcu_unlock_domain(d);
    return rc;
}

long remove_from_physmap(void *arg)
{
    vyr_remove_from_physmap xrfp;
    if (copy_from_caller(&xrfp, arg, sizeof(xrfp)))
        return -EFAULT;
    domain *d;
    int rc = rcu_lock_target_domain_by_id(xrfp.domid, &d);
    if (rc != 0)
        return rc;

    spin_lock(&d->domain_lock);
    // A domain without a physical map has nothing to remove.
    if (paging_mode_translate(d)) {
        unsigned long mfn = gmfn_to_mfn(d, xrfp.gpfn);
        if (mfn_valid(mfn) && !is_ioreq_frame(d, mfn))
            guest_physmap_remove_page(d, xrfp.gpfn, mfn, 0);
    }
    spin_unlock(&d->domain_lock);
    rcu_unlock_domain(d);
    return 0;
}

}  // namespace

long arch_memory_op(unsigned long cmd, void *arg)
{
    switch (cmd) {
    case VYRMEM_add_to_physmap:
        return add_to_physmap(arg);
    case VYRMEM_remove_from_physmap:
        return remove_from_physmap(arg);
    default:
        return -ENOSYS;
    }
}

}  // namespace vyr
