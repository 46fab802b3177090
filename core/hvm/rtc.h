// The clock of the MC146818 real-time clock at ports 0x70-0x71: registers
// 0x00-0x0D, the once-a-second update cycle, the alarm, update-ended and
// periodic interrupts on ISA line 8. CMOS bytes from 0x0E up are the device
// model's.
#pragma once

#include "core/hvm/periodic_time.h"
#include "core/spinlock.h"
#include "core/time.h"
#include "core/timer.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr unsigned int RTC_CMOS_SIZE = 14;
constexpr u8 RTC_REG_A = 0x0A;
constexpr u8 RTC_REG_B = 0x0B;
constexpr u8 RTC_REG_C = 0x0C;
constexpr u8 RTC_REG_D = 0x0D;

struct hvm_hw_rtc {
    u8 cmos_data[RTC_CMOS_SIZE];
    u8 cmos_index;
    u8 pad0;
};
static_assert(sizeof(hvm_hw_rtc) == 16);

struct RTCState {
    hvm_hw_rtc hw;
    tm current_tm;
    s64 next_second_time;
    timer second_timer;   // start of the update cycle
    timer second_timer2;  // its end
    periodic_time pt;
    spinlock_t lock;
};

void rtc_init(domain *d);
void rtc_deinit(domain *d);
void rtc_reset(domain *d);
void rtc_migrate_timers(vcpu *v);
int handle_rtc_io(int dir, u32 port, u32 bytes, u32 *val);

}  // namespace vyr
