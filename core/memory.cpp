// memory_op's common commands: the machine frame count and the translation
// of guest frame lists; the rest goes to the x86 part.
#include "core/memory.h"

#include "include/shared/memory.h"

namespace vyr {

namespace {

constexpr long EPERM = 1, EFAULT = 14, EINVAL = 22;

// Element counts the caller may name.
constexpr u32 MAX_TRANSLATE_GPFNS = 0x0FFFFFFF;
constexpr unsigned long MAX_CHECKED_ELEMENTS = 0x3FFFFFFE;

// The caller's array from element `first` on, count elements of 4 bytes.
bool list_okay(u32 list, unsigned long first, unsigned long count)
{
    if (count > MAX_CHECKED_ELEMENTS)
        return false;
    unsigned long start = list + first * 4;
    if (start < list)
        return false;
    return access_ok(reinterpret_cast<const void *>(start), count * 4);
}

}  // namespace

long translate_gpfn_list(void *arg, unsigned long progress)
{
    // Machine frame numbers are the control side's to know, never a guest's.
    if (is_hvm_vcpu(current))
        return -EPERM;
    vyr_translate_gpfn_list op;
    if (copy_from_caller(&op, arg, sizeof(op)))
        return -EFAULT;
    if (op.nr_gpfns > MAX_TRANSLATE_GPFNS)
        return -EINVAL;

    // Restarting past the end leaves nothing to do.
    unsigned long count = progress < op.nr_gpfns ? op.nr_gpfns - progress : 0;
    domain *cur = current->domain;
    if (!(cur->arch.paging.mode & PG_external) &&
        (!list_okay(op.gpfn_list, progress, count) || !list_okay(op.mfn_list, progress, count)))
        return -EFAULT;

    domain *d;
    int rc = rcu_lock_target_domain_by_id(op.domid, &d);
    if (rc != 0)
        return rc;
    if (!paging_mode_translate(d)) {
        rcu_unlock_domain(d);
        return -EINVAL;
    }

    for (unsigned long i = progress; i < op.nr_gpfns; i++) {
        u32 gpfn;
        auto *from = reinterpret_cast<const u32 *>(op.gpfn_list) + i;
        auto *to = reinterpret_cast<u32 *>(op.mfn_list) + i;
        if (copy_from_caller(&gpfn, from, sizeof(gpfn))) {
            rcu_unlock_domain(d);
            return -EFAULT;
        }
        u32 mfn = static_cast<u32>(gmfn_to_mfn(d, gpfn));
        if (copy_to_caller(to, &mfn, sizeof(mfn))) {
            rcu_unlock_domain(d);
            return -EFAULT;
        }
    }
    rcu_unlock_domain(d);
    return 0;
}

long do_memory_op(unsigned long op, void *arg)
{
    unsigned long cmd = op & VYRMEMOP_CMD_MASK;
    switch (cmd) {
    case VYRMEM_maximum_ram_page:
        return static_cast<long>(max_page);
    case VYRMEM_translate_gpfn_list:
        // The whole list is done in one call: there is nothing to restart.
        return translate_gpfn_list(arg, op >> VYRMEMOP_EXTENT_SHIFT);
    default:
        return arch_memory_op(cmd, arg);
    }
}

}  // namespace vyr
