/*
 * Keeps the time base of the device model and the timers that hang on it. Host time comes from the
 * monotonic clock; guest time and guest ticks are host counters plus offsets, adjusted whenever
 * the machine starts or stops so that the pause doesn't show. Each clock type has a linked list of
 * armed timers sorted by expiry, which the event loop passes to the run function with the current
 * time. The clocks must be initialised before timers are made or time is read. The save and date
 * functions at the end use the same offsets.
 */
#include "dm/timers.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/savevm.h"

#include <time.h>
#include <x86intrin.h>

GORFClock *rt_clock;
GORFClock *vm_clock;
int64_t ticks_per_sec = 1000000000;
int64_t clock_freq;
int rtc_utc = 1;
int rtc_date_offset = -1;

namespace {

GORFTimer *active_timers[2];

// While ticks are enabled this is added to the host clock; while they are disabled it is the
// frozen guest time itself. cpu_ticks_offset works the same way for ticks.
int64_t cpu_clock_offset;
int cpu_ticks_enabled;
int64_t cpu_ticks_offset;
int64_t cpu_ticks_prev;

uint64_t host_counter()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

}  // namespace

// Computes a * b / c through a 96-bit product, by long division in two 32-bit steps. For a = 2^32,
// b = 3, c = 2: high is 3, result_high is 1 with remainder 1, result_low is 2^31, giving 1.5 *
// 2^32. c must not be zero, and the quotient must fit in 64 bits.
uint64_t muldiv64(uint64_t a, uint32_t b, uint32_t c)
{
    uint64_t low = uint64_t(uint32_t(a)) * b;
    uint64_t high = (a >> 32) * b + (low >> 32);
    uint64_t result_high = high / c;
    uint64_t result_low = (((high % c) << 32) + uint32_t(low)) / c;
    return (result_high << 32) | uint32_t(result_low);
}

int init_get_clock(void)
{
    // The monotonic clock counts nanoseconds, so the conversion is exact.
    clock_freq = 1000000000;
    return 1;
}

int64_t get_clock(void)
{
    // clock_freq is the divisor and starts at zero, so init_get_clock() has to run first.
    return int64_t(muldiv64(host_counter(), 1000000000, uint32_t(clock_freq)));
}

void init_timers(void)
{
    ticks_per_sec = 1000000000;
    rt_clock = gorf_new_clock(GORF_TIMER_REALTIME);
    vm_clock = gorf_new_clock(GORF_TIMER_VIRTUAL);
}

GORFClock *gorf_new_clock(int type)
{
    GORFClock *clock = static_cast<GORFClock *>(gorf_mallocz(sizeof *clock));
    if (clock)
        clock->type = type;
    return clock;
}

GORFTimer *gorf_new_timer(GORFClock *clock, GORFTimerCB *cb, void *opaque)
{
    // Callers use the timer without a test: running out here is fatal.
    GORFTimer *timer = static_cast<GORFTimer *>(gorf_mallocz(sizeof *timer));
    if (!timer)
        hw_error("gorf_new_timer: out of memory");
    timer->clock = clock;
    timer->cb = cb;
    timer->opaque = opaque;
    return timer;
}

GORFTimer *gorf_new_rt_timer(GORFTimerCB *cb, void *opaque)
{
    return gorf_new_timer(rt_clock, cb, opaque);
}

void gorf_free_timer(GORFTimer *timer)
{
    gorf_free(timer);
}

GORFTimer **gorf_active_timers(GORFClock *clock)
{
    return &active_timers[clock->type];
}

void gorf_del_timer(GORFTimer *timer)
{
    // Walking the links rather than the timers lets the head be removed like any other entry. A
    // timer that isn't armed is not found, and nothing changes.
    for (GORFTimer **link = gorf_active_timers(timer->clock); *link; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            return;
        }
    }
}

void gorf_mod_timer(GORFTimer *timer, int64_t expire_time)
{
    // Unlinking first keeps an armed timer from being linked twice.
    gorf_del_timer(timer);
    GORFTimer **link = gorf_active_timers(timer->clock);
    // Passing equal expiries places a new timer behind them, so timers due at the same time run in
    // the order they were armed.
    while (*link && (*link)->expire_time <= expire_time)
        link = &(*link)->next;
    timer->expire_time = expire_time;
    timer->next = *link;
    *link = timer;
}

int gorf_timer_pending(GORFTimer *timer)
{
    for (GORFTimer *t = *gorf_active_timers(timer->clock); t; t = t->next)
        if (t == timer)
            return 1;
    return 0;
}

void gorf_advance_timer(GORFTimer *timer, int64_t expire_time)
{
    if (gorf_timer_pending(timer) && timer->expire_time <= expire_time)
        return;
    gorf_mod_timer(timer, expire_time);
}

int gorf_set_timer(GORFTimer *timer, int64_t expire_time)
{
    gorf_advance_timer(timer, expire_time);
    return 0;
}

void gorf_run_timers(GORFTimer **list, int64_t current_time)
{
    while (*list && (*list)->expire_time <= current_time) {
        GORFTimer *timer = *list;
        *list = timer->next;
        // The timer is off the list before its callback runs, so the callback may arm it again.
        // The loop rereads the head, so a new expiry that is already due runs in this same call.
        timer->next = nullptr;
        timer->cb(timer->opaque);
    }
}

int64_t cpu_get_clock(void)
{
    return cpu_ticks_enabled ? get_clock() + cpu_clock_offset : cpu_clock_offset;
}

int64_t gorf_get_clock(GORFClock *clock)
{
    return clock->type == GORF_TIMER_VIRTUAL ? cpu_get_clock() : get_clock() / 1000000;
}

int64_t gorf_get_rt_clock(void)
{
    return gorf_get_clock(rt_clock);
}

int64_t cpu_get_ticks(void)
{
    if (!cpu_ticks_enabled)
        return cpu_ticks_offset;
    int64_t ticks = int64_t(__rdtsc());
    // A counter that went back (host suspend) must not show to the guest.
    if (ticks < cpu_ticks_prev)
        cpu_ticks_offset += cpu_ticks_prev - ticks;
    // With a previous reading of 1000, a new one of 400 and offset 0, the offset grows to 600 and
    // the guest still sees 1000.
    cpu_ticks_prev = ticks;
    return ticks + cpu_ticks_offset;
}

void cpu_enable_ticks(void)
{
    if (cpu_ticks_enabled)
        return;
    // Subtracting the counter makes ticks resume where they stopped: a frozen 500 at counter 9000
    // becomes -8500, and counter 9100 reads 600.
    cpu_ticks_offset -= int64_t(__rdtsc());
    cpu_clock_offset -= get_clock();
    cpu_ticks_enabled = 1;
}

void cpu_disable_ticks(void)
{
    if (!cpu_ticks_enabled)
        return;
    // Both readings need the enabled flag still set; with it cleared they would return the old
    // offsets instead of the current time.
    cpu_ticks_offset = cpu_get_ticks();
    cpu_clock_offset = cpu_get_clock();
    cpu_ticks_enabled = 0;
}

void gorf_put_timer(GORFFile *f, GORFTimer *timer)
{
    uint64_t expire = gorf_timer_pending(timer) ? uint64_t(timer->expire_time) : ~uint64_t(0);
    gorf_put_be64(f, expire);
}

void gorf_get_timer(GORFFile *f, GORFTimer *timer)
{
    uint64_t expire = gorf_get_be64(f);
    if (expire != ~uint64_t(0))
        gorf_mod_timer(timer, int64_t(expire));
    else
        gorf_del_timer(timer);
}

void timer_save(GORFFile *f, void *)
{
    if (cpu_ticks_enabled)
        hw_error("cannot save state if virtual timers are running");
    // With the clock stopped the offset is the guest time itself, so it means the same in another
    // process.
    gorf_put_be64(f, uint64_t(cpu_clock_offset));
}

int timer_load(GORFFile *f, void *, int version_id)
{
    if ((version_id != 1 && version_id != 2) || cpu_ticks_enabled)
        return -22;
    cpu_clock_offset = int64_t(gorf_get_be64(f));
    return 0;
}

void gorf_get_timedate(struct tm *tm, int offset)
{
    time_t now = time(nullptr) + offset;
    struct tm broken;
    if (rtc_date_offset == -1) {
        if (rtc_utc)
            gmtime_r(&now, &broken);
        else
            localtime_r(&now, &broken);
    } else {
        // rtc_date_offset is how many seconds the host is ahead of the guest's date: host 1000
        // with offset 400 gives 600. This branch uses UTC whatever rtc_utc says.
        now -= rtc_date_offset;
        gmtime_r(&now, &broken);
    }
    *tm = broken;
}

int gorf_timedate_diff(struct tm *tm)
{
    time_t seconds;
    if (rtc_date_offset != -1 || rtc_utc) {
        seconds = mktimegm(tm);
    } else {
        // mktime() may normalise the fields it is given, so it works on a copy.
        struct tm local = *tm;
        seconds = mktime(&local);
    }
    if (rtc_date_offset != -1)
        seconds += rtc_date_offset;
    // The result is the offset that makes gorf_get_timedate() return this date again.
    return int(seconds - time(nullptr));
}
