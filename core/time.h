// System time: signed nanoseconds since the core's time was initialised.
#pragma once

#include "core/types.h"

namespace vyr {

using s_time_t = s64;

constexpr s_time_t MILLISECS(s64 ms)
{
    return ms * 1000000LL;
}
constexpr s_time_t SECONDS(s64 s)
{
    return s * 1000000000LL;
}

s_time_t get_s_time();
#define NOW() (::vyr::get_s_time())

struct domain;
struct vcpu;

void update_vcpu_system_time(vcpu *v);
void update_domain_wallclock_time(domain *d);
void do_settime(unsigned long secs, unsigned long nsecs, u64 system_time_base);
unsigned long get_localtime(domain *d);
// The domain's local time in nanoseconds since 1970.
u64 get_localtime_ns(domain *d);

struct tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                     unsigned int min, unsigned int sec);
tm gmtime(unsigned long t);

// TSC kilohertz (the virtual PIT reads it).
extern unsigned long cpu_khz;

// Start-up steps.
void early_time_init();
void init_vyr_time();
void init_percpu_time();

// Debug key 't': "display multi-cpu clock info".
void read_clocks(unsigned char key);

}  // namespace vyr
