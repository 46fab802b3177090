// The MC146818 real-time clock and its 128 bytes of CMOS. The core serves
// the clock registers 0x00-0x0D itself; the guest reaches this model for the
// CMOS bytes, which the board fills with the firmware's configuration.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>
#include <time.h>

struct GORFTimer;

struct RTCState {
    uint8_t cmos_data[128];
    uint8_t cmos_index;
    struct tm current_tm;
    gorf_irq irq;
    uint64_t base;
    int it_shift;
    GORFTimer *periodic_timer;
    int64_t next_periodic_time;
    int64_t next_second_time;
    GORFTimer *second_timer;
    GORFTimer *second_timer2;
};

#define RTC_REG_A 10
#define RTC_REG_B 11
#define RTC_REG_C 12
#define RTC_REG_D 13

RTCState *rtc_init(int base, gorf_irq irq);
RTCState *rtc_mm_init(uint64_t base, int it_shift, gorf_irq irq);
void rtc_set_memory(RTCState *s, int addr, int val);
void rtc_set_date(RTCState *s, const struct tm *tm);
void rtc_set_date_from_host(RTCState *s);
