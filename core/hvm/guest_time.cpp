// Guest time of HVM domains and their virtual CPUs.
//
// Guest time counts the host's time-stamp counter at the rate measured at
// start-up. The guest reads that counter itself, so its TSC and every clock
// the core gives it (PIT, PM timer, local APIC timer, HPET, RTC) advance
// together: the system time's corrections against the host's clock, which
// come late when the host is loaded, never reach the guest's clocks.
#include "core/arch/tsc.h"
#include "core/domain.h"
#include "core/hvm/guest_time.h"
#include "core/time.h"

namespace vyr {

void hvm_init_guest_time(domain *d)
{
    pl_time &pl = d->arch.hvm_domain.pl_time;
    spin_lock_init(&pl.pl_time_lock);
    pl.stime_offset = 0;
    pl.tsc_base = rdtsc();
    set_time_scale(&pl.tsc_scale, static_cast<u64>(cpu_khz) * 1000);
    pl.last_guest_time = 0;
}

u64 hvm_get_platform_time(domain *d)
{
    pl_time &pl = d->arch.hvm_domain.pl_time;
    spin_lock(&pl.pl_time_lock);
    u64 now = scale_delta(rdtsc() - pl.tsc_base, &pl.tsc_scale) + static_cast<u64>(pl.stime_offset);
    // Host CPUs may disagree slightly: platform time never goes backwards.
    if (static_cast<s64>(now - pl.last_guest_time) >= 0)
        pl.last_guest_time = now;
    else
        now = pl.last_guest_time;
    spin_unlock(&pl.pl_time_lock);
    return now;
}

u64 hvm_get_guest_time(vcpu *v)
{
    return hvm_get_platform_time(v->domain) + static_cast<u64>(v->arch.hvm_vcpu.stime_offset);
}

void hvm_set_guest_time(vcpu *v, u64 gtime)
{
    v->arch.hvm_vcpu.stime_offset += static_cast<s64>(gtime - hvm_get_guest_time(v));
}

}  // namespace vyr
