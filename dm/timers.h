// The device model's two clocks and its one-shot timers: rt_clock counts
// milliseconds and always runs, vm_clock counts nanoseconds and stands still
// while the virtual machine is stopped. Main thread only.
#pragma once

#include <stdint.h>
#include <time.h>

struct GORFClock {
    int type;  // 0 real time, 1 virtual
};

typedef void GORFTimerCB(void *opaque);

struct GORFTimer {
    GORFClock *clock;
    int64_t expire_time;
    GORFTimerCB *cb;
    void *opaque;
    GORFTimer *next;
};

enum { GORF_TIMER_REALTIME = 0, GORF_TIMER_VIRTUAL = 1 };

extern GORFClock *rt_clock;
extern GORFClock *vm_clock;
extern int64_t ticks_per_sec;
extern int64_t clock_freq;
extern int rtc_utc;           // -localtime clears it
extern int rtc_date_offset;   // -startdate; -1 follows the host's time

uint64_t muldiv64(uint64_t a, uint32_t b, uint32_t c);
int64_t get_clock(void);
// Reads the host counter's frequency; 0 when the host has no counter.
int init_get_clock(void);
void init_timers(void);

GORFClock *gorf_new_clock(int type);
GORFTimer *gorf_new_timer(GORFClock *clock, GORFTimerCB *cb, void *opaque);
GORFTimer *gorf_new_rt_timer(GORFTimerCB *cb, void *opaque);
void gorf_free_timer(GORFTimer *timer);
void gorf_del_timer(GORFTimer *timer);
void gorf_mod_timer(GORFTimer *timer, int64_t expire_time);
int gorf_timer_pending(GORFTimer *timer);
void gorf_advance_timer(GORFTimer *timer, int64_t expire_time);
int gorf_set_timer(GORFTimer *timer, int64_t expire_time);
void gorf_run_timers(GORFTimer **list, int64_t current_time);
// The list head of a clock's armed timers, for the event loop.
GORFTimer **gorf_active_timers(GORFClock *clock);

int64_t gorf_get_clock(GORFClock *clock);
int64_t gorf_get_rt_clock(void);
int64_t cpu_get_clock(void);
int64_t cpu_get_ticks(void);
void cpu_enable_ticks(void);
void cpu_disable_ticks(void);

struct GORFFile;
// A timer's expiry in a save stream; all ones stands for not armed.
void gorf_put_timer(GORFFile *f, GORFTimer *timer);
void gorf_get_timer(GORFFile *f, GORFTimer *timer);
// The "timer" section: the virtual time base.
void timer_save(GORFFile *f, void *opaque);
int timer_load(GORFFile *f, void *opaque, int version_id);

void gorf_get_timedate(struct tm *tm, int offset);
int gorf_timedate_diff(struct tm *tm);
