// Domain control from the control side: creating domains, their virtual-CPU
// count and (through the x86 part) their CPUID overrides. The record is the
// caller's; it is copied in whole and every field checked here.
#include "core/domctl.h"

#include "core/arch/usercopy.h"
#include "core/bitops.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/pending_ops.h"
#include "core/spinlock.h"

namespace vyr {

namespace {

constexpr long EPERM = 1, ESRCH = 3, ENOMEM = 12, EACCES = 13, EFAULT = 14, EINVAL = 22,
               ENOSYS = 38;

// Ids from here up are not handed out.
constexpr domid_t DOMID_FIRST_RESERVED = 0x7FF0;

// Commands whose caller may also be the target's controller.
constexpr u32 VYR_DOMCTL_pausedomain = 5, VYR_DOMCTL_setdebugging = 24;

DEFINE_SPINLOCK(domctl_lock);
domid_t domid_rover;

bool is_free_domid(domid_t dom)
{
    return rcu_lock_domain_by_id(dom) == nullptr;
}

// Lowest-loaded online CPU, away from the boot CPU. This core keeps no
// thread-sibling map, so each CPU is its own core.
unsigned int default_vcpu0_location()
{
    unsigned int cnt[NR_CPUS] = {};
    for_each_domain(d)
        for_each_vcpu(d, v)
            if (!test_bit(PAUSEF_down, &v->pause_flags))
                cnt[v->processor]++;

    auto siblings = [](unsigned int cpu) { return cpumask_of(cpu); };
    unsigned int cpu = first_cpu(siblings(0));
    cpumask_t excluded = siblings(0);
    for_each_online_cpu(i) {
        if (cpu_isset(i, excluded))
            continue;
        if (i == first_cpu(siblings(i)) && cpus_weight(siblings(i)) > 1)
            continue;
        excluded |= siblings(i);
        if (cnt[i] <= cnt[cpu])
            cpu = i;
    }
    return cpu;
}

bool domctl_permitted(const vyr_domctl_t &op)
{
    domain *cur = current->domain;
    if (cur->is_privileged)
        return true;
    if (op.cmd == VYR_DOMCTL_pausedomain || op.cmd == VYR_DOMCTL_setdebugging) {
        domain *d = rcu_lock_domain_by_id(op.domain);
        return d != nullptr && cur->target == d;
    }
    return false;
}

long createdomain(vyr_domctl_t &op, void *u_domctl)
{
    if (op.u.createdomain.flags & ~(VYR_DOMCTL_CDF_hvm_guest | VYR_DOMCTL_CDF_hap))
        return -EINVAL;

    domid_t dom = op.domain;
    if (dom > 0 && dom < DOMID_FIRST_RESERVED) {
        if (!is_free_domid(dom))
            return -EINVAL;
    } else {
        // The next free id after the last one handed out; the search visits
        // each other id once.
        dom = domid_rover;
        for (;;) {
            dom = static_cast<domid_t>(dom + 1 == DOMID_FIRST_RESERVED ? 0 : dom + 1);
            if (dom == domid_rover)
                return -ENOMEM;
            if (is_free_domid(dom))
                break;
        }
        domid_rover = dom;
    }

    unsigned int flags = 0;
    if (op.u.createdomain.flags & VYR_DOMCTL_CDF_hvm_guest)
        flags |= DOMCRF_hvm;
    if (op.u.createdomain.flags & VYR_DOMCTL_CDF_hap)
        flags |= DOMCRF_hap;
    domain *d = domain_create(dom, flags, op.u.createdomain.ssidref);
    if (d == nullptr)
        return -ENOMEM;

    memcpy(d->handle, op.u.createdomain.handle, sizeof(d->handle));
    op.domain = d->domain_id;
    return copy_to_user(u_domctl, &op, sizeof(op)) ? -EFAULT : 0;
}

long max_vcpus(const vyr_domctl_t &op)
{
    domain *d = rcu_lock_domain_by_id(op.domain);
    if (d == nullptr)
        return -ESRCH;
    unsigned int max = op.u.max_vcpus.max;
    if (d == current->domain || max > MAX_VIRT_CPUS)
        return -EINVAL;

    long ret = 0;
    domain_pause(d);
    if (max < MAX_VIRT_CPUS && d->vcpu[max] != nullptr) {
        ret = -EINVAL;  // the count cannot be reduced
    } else {
        unsigned int online = cpus_weight(cpu_online_map);
        for (unsigned int i = 0; i < max; i++) {
            if (d->vcpu[i] != nullptr)
                continue;
            unsigned int cpu = i == 0 ? default_vcpu0_location()
                                      : (d->vcpu[i - 1]->processor + 1) % online;
            if (alloc_vcpu(d, i, cpu) == nullptr) {
                ret = -ENOMEM;
                break;
            }
        }
    }
    domain_unpause(d);
    return ret;
}

}  // namespace

long do_domctl(void *u_domctl)
{
    vyr_domctl_t op;
    unsigned long left = is_hvm_vcpu(current) ? copy_from_user_hvm(&op, u_domctl, sizeof(op))
                                              : copy_from_user(&op, u_domctl, sizeof(op));
    if (left != 0)
        return -EFAULT;

    if (!domctl_permitted(op))
        return -EPERM;
    if (op.interface_version != VYR_DOMCTL_INTERFACE_VERSION)
        return -EACCES;

    long ret;
    spin_lock(&domctl_lock);
    switch (op.cmd) {
    case VYR_DOMCTL_createdomain:
        ret = createdomain(op, u_domctl);
        break;
    case VYR_DOMCTL_max_vcpus:
        ret = max_vcpus(op);
        break;
    case VYR_DOMCTL_destroydomain:
        // A kill cannot complete in this core (pages are never scrubbed and
        // domain records never freed), so the request is refused before it
        // pauses and tears down a domain it could not finish.
        ret = rcu_lock_domain_by_id(op.domain) == nullptr ? -ESRCH : -ENOSYS;
        break;
    default:
        ret = arch_do_domctl(&op, u_domctl);
        break;
    }
    spin_unlock(&domctl_lock);
    return ret;
}

}  // namespace vyr
