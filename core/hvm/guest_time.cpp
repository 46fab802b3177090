// Guest time of HVM domains and their virtual CPUs.
#include "core/domain.h"
#include "core/hvm/guest_time.h"
#include "core/time.h"

namespace vyr {

void hvm_init_guest_time(domain *d)
{
    pl_time &pl = d->arch.hvm_domain.pl_time;
    spin_lock_init(&pl.pl_time_lock);
    pl.stime_offset = -NOW();
    pl.last_guest_time = 0;
}

u64 hvm_get_guest_time(vcpu *v)
{
    pl_time &pl = v->domain->arch.hvm_domain.pl_time;
    spin_lock(&pl.pl_time_lock);
    u64 now = static_cast<u64>(NOW() + pl.stime_offset);
    // Host CPUs may disagree slightly: platform time never goes backwards.
    if (static_cast<s64>(now - pl.last_guest_time) >= 0)
        pl.last_guest_time = now;
    else
        now = pl.last_guest_time;
    spin_unlock(&pl.pl_time_lock);
    return now + static_cast<u64>(v->arch.hvm_vcpu.stime_offset);
}

void hvm_set_guest_time(vcpu *v, u64 gtime)
{
    v->arch.hvm_vcpu.stime_offset += static_cast<s64>(gtime - hvm_get_guest_time(v));
}

}  // namespace vyr
