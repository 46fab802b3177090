/*
 * Emulates a real-time clock with 128 bytes of CMOS, reached through an index and a data register
 * on ports or in memory. The time is held twice: broken down in current_tm, which the timers
 * advance, and encoded in cmos_data, which the guest reads and writes. Two timers take turns: the
 * first advances the time and flags an update, the second copies it to the registers, checks the
 * alarm and re-arms the first. A third makes periodic interrupts. Interrupt causes gather in
 * register C until the guest reads it, which also lowers the line.
 */
#include "dm/hw/pc/mc146818rtc.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/savevm.h"
#include "dm/timers.h"

#include <initializer_list>

namespace {

enum {
    RTC_SECONDS = 0,
    RTC_SECONDS_ALARM = 1,
    RTC_MINUTES = 2,
    RTC_MINUTES_ALARM = 3,
    RTC_HOURS = 4,
    RTC_HOURS_ALARM = 5,
    RTC_DAY_OF_WEEK = 6,
    RTC_DAY_OF_MONTH = 7,
    RTC_MONTH = 8,
    RTC_YEAR = 9,
};

// Register A's update-in-progress flag, then register B's bits: hold updates, enable periodic,
// alarm and update-ended interrupts, binary instead of BCD, and 24-hour format.
constexpr uint8_t REG_A_UIP = 0x80;
constexpr uint8_t REG_B_SET = 0x80;
constexpr uint8_t REG_B_PIE = 0x40;
constexpr uint8_t REG_B_AIE = 0x20;
constexpr uint8_t REG_B_UIE = 0x10;
constexpr uint8_t REG_B_DM = 0x04;
constexpr uint8_t REG_B_24H = 0x02;

// Encodes by register B's current format: 45 stays 45 in binary mode and becomes 0x45 in BCD. The
// value must be below 100 to fit two digits.
int to_bcd(RTCState *s, int a)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_DM)
        return a;
    return ((a / 10) << 4) | (a % 10);
}

int from_bcd(RTCState *s, int a)
{
    if (s->cmos_data[RTC_REG_B] & REG_B_DM)
        return a;
    return ((a >> 4) * 10) + (a & 0x0F);
}

// Arms or stops the periodic timer from the rate in register A and the enable in register B, so it
// has to run after either register changes.
void rtc_timer_update(RTCState *s, int64_t current_time)
{
    int period_code = s->cmos_data[RTC_REG_A] & 0x0F;
    if (period_code == 0 || !(s->cmos_data[RTC_REG_B] & REG_B_PIE)) {
        gorf_del_timer(s->periodic_timer);
        return;
    }
    // Rates 1 and 2 act as 8 and 9, periods of 128 and 256 clocks at 32768 Hz. Rate 6 is 32
    // clocks, or 1024 interrupts a second.
    if (period_code <= 2)
        period_code += 7;
    int64_t period = int64_t(1) << (period_code - 1);
    int64_t cur_clock = int64_t(muldiv64(uint64_t(current_time), 32768, uint32_t(ticks_per_sec)));
    // Rounds up to the next multiple of the period, a power of two, so interrupts keep to a fixed
    // grid however often the registers are written: clock 100 with period 32 gives 128.
    int64_t next_irq_clock = (cur_clock & ~(period - 1)) + period;
    // The added unit makes up for rounding, so that at expiry the clock has reached this edge and
    // the next calculation moves on to the following one.
    s->next_periodic_time =
        int64_t(muldiv64(uint64_t(next_irq_clock), uint32_t(ticks_per_sec), 32768)) + 1;
    gorf_mod_timer(s->periodic_timer, s->next_periodic_time);
}

void rtc_periodic_timer(void *opaque)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    // Continues from the planned time, so a late callback does not shift the grid.
    rtc_timer_update(s, s->next_periodic_time);
    // Sets the interrupt request flag together with the periodic flag.
    s->cmos_data[RTC_REG_C] |= 0xC0;
    gorf_set_irq(s->irq, 1);
}

// Decodes the clock registers into current_tm, the inverse of rtc_copy_date; both follow the
// format bits register B holds at the time of the call.
void rtc_set_time(RTCState *s)
{
    struct tm *tm = &s->current_tm;
    tm->tm_sec = from_bcd(s, s->cmos_data[RTC_SECONDS]);
    tm->tm_min = from_bcd(s, s->cmos_data[RTC_MINUTES]);
    tm->tm_hour = from_bcd(s, s->cmos_data[RTC_HOURS] & 0x7F);
    // In 12-hour format bit 7 marks the afternoon: BCD 0x83 is 3 + 12 = 15 hours.
    if (!(s->cmos_data[RTC_REG_B] & REG_B_24H) && (s->cmos_data[RTC_HOURS] & 0x80))
        tm->tm_hour += 12;
    tm->tm_wday = from_bcd(s, s->cmos_data[RTC_DAY_OF_WEEK]);
    tm->tm_mday = from_bcd(s, s->cmos_data[RTC_DAY_OF_MONTH]);
    // struct tm counts months from 0 and years from 1900, and the two-digit year is taken as 20xx:
    // BCD 0x24 becomes 124.
    tm->tm_mon = from_bcd(s, s->cmos_data[RTC_MONTH]) - 1;
    tm->tm_year = from_bcd(s, s->cmos_data[RTC_YEAR]) + 100;
}

void rtc_copy_date(RTCState *s)
{
    const struct tm *tm = &s->current_tm;
    s->cmos_data[RTC_SECONDS] = uint8_t(to_bcd(s, tm->tm_sec));
    s->cmos_data[RTC_MINUTES] = uint8_t(to_bcd(s, tm->tm_min));
    if (s->cmos_data[RTC_REG_B] & REG_B_24H) {
        s->cmos_data[RTC_HOURS] = uint8_t(to_bcd(s, tm->tm_hour));
    } else {
        s->cmos_data[RTC_HOURS] = uint8_t(to_bcd(s, tm->tm_hour % 12));
        if (tm->tm_hour >= 12)
            s->cmos_data[RTC_HOURS] |= 0x80;
    }
    s->cmos_data[RTC_DAY_OF_WEEK] = uint8_t(to_bcd(s, tm->tm_wday));
    s->cmos_data[RTC_DAY_OF_MONTH] = uint8_t(to_bcd(s, tm->tm_mday));
    s->cmos_data[RTC_MONTH] = uint8_t(to_bcd(s, tm->tm_mon + 1));
    s->cmos_data[RTC_YEAR] = uint8_t(to_bcd(s, tm->tm_year % 100));
}

int days_in_month(int month, int year)
{
    static const int days_tab[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month can come from a guest's register write, so values outside the table are possible
    // and get 31 days.
    if (month < 0 || month > 11)
        return 31;
    int d = days_tab[month];
    if (month == 1 && (year % 4) == 0 && ((year % 100) != 0 || (year % 400) == 0))
        d++;
    return d;
}

// Carries into the next field only when one overflows. Out-of-range values also wrap: 75 seconds
// become 0 with a carry into the minutes.
void rtc_next_second(struct tm *tm)
{
    if (++tm->tm_sec < 60)
        return;
    tm->tm_sec = 0;
    if (++tm->tm_min < 60)
        return;
    tm->tm_min = 0;
    if (++tm->tm_hour < 24)
        return;
    tm->tm_hour = 0;
    if (++tm->tm_wday >= 7)
        tm->tm_wday = 0;
    // Days count from 1, and the length is looked up for the month before it advances.
    if (++tm->tm_mday <= days_in_month(tm->tm_mon, tm->tm_year + 1900))
        return;
    tm->tm_mday = 1;
    if (++tm->tm_mon < 12)
        return;
    tm->tm_mon = 0;
    tm->tm_year++;
}

void rtc_update_second(void *opaque)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    // Bits 6-4 must hold the running setting, as in the 0x26 set at creation. Otherwise the timer
    // just moves on by a second.
    if ((s->cmos_data[RTC_REG_A] & 0x70) != 0x20) {
        // The divider is stopped: the clock does not count.
        s->next_second_time += ticks_per_sec;
        gorf_mod_timer(s->second_timer, s->next_second_time);
        return;
    }
    rtc_next_second(&s->current_tm);
    // While SET is on the registers belong to the guest, so no update is announced, though
    // current_tm still advances.
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
        s->cmos_data[RTC_REG_A] |= REG_A_UIP;
    // The flag stays up for a hundredth of a second so that a polling guest can see it. The
    // minimum of one unit keeps the second step later than the first.
    int64_t delay = ticks_per_sec / 100;
    if (delay < 1)
        delay = 1;
    gorf_mod_timer(s->second_timer2, s->next_second_time + delay);
}

// An alarm register matches when it says "don't care" or holds the clock's
// value in the register's own encoding.
bool alarm_matches(RTCState *s, int reg, int value)
{
    int alarm = s->cmos_data[reg];
    return (alarm & 0xC0) == 0xC0 || from_bcd(s, alarm) == value;
}

void rtc_update_second2(void *opaque)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
        rtc_copy_date(s);
    // The alarm compares with current_tm rather than the registers, so it works even while SET
    // keeps them from being refreshed.
    if (s->cmos_data[RTC_REG_B] & REG_B_AIE) {
        if (alarm_matches(s, RTC_SECONDS_ALARM, s->current_tm.tm_sec) &&
            alarm_matches(s, RTC_MINUTES_ALARM, s->current_tm.tm_min) &&
            alarm_matches(s, RTC_HOURS_ALARM, s->current_tm.tm_hour)) {
            // Request flag plus alarm flag; the update-ended case below uses 0x90 in the same way.
            s->cmos_data[RTC_REG_C] |= 0xA0;
            gorf_set_irq(s->irq, 1);
        }
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_UIE) {
        s->cmos_data[RTC_REG_C] |= 0x90;
        gorf_set_irq(s->irq, 1);
    }
    // Cleared after the registers have been refreshed, so a guest that finds the flag low reads a
    // finished update.
    s->cmos_data[RTC_REG_A] &= uint8_t(~REG_A_UIP);
    // Adds to the planned time, not the present, so delays do not build up.
    s->next_second_time += ticks_per_sec;
    gorf_mod_timer(s->second_timer, s->next_second_time);
}

void cmos_ioport_write(void *opaque, uint32_t addr, uint32_t data)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    if ((addr & 1) == 0) {
        // Seven bits keep the index within the 128 bytes of cmos_data.
        s->cmos_index = uint8_t(data & 0x7F);
        return;
    }
    switch (s->cmos_index) {
    case RTC_SECONDS_ALARM:
    case RTC_MINUTES_ALARM:
    case RTC_HOURS_ALARM:
        s->cmos_data[s->cmos_index] = uint8_t(data);
        break;
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        s->cmos_data[s->cmos_index] = uint8_t(data);
        // With SET on, the guest's values wait in the registers until SET is cleared; with it off,
        // a write takes effect at once.
        if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
            rtc_set_time(s);
        break;
    case RTC_REG_A:
        // The guest cannot change the update-in-progress bit; its old value is kept.
        s->cmos_data[RTC_REG_A] = uint8_t((data & ~0x80u) | (s->cmos_data[RTC_REG_A] & 0x80));
        rtc_timer_update(s, gorf_get_clock(vm_clock));
        break;
    case RTC_REG_B:
        // Holding the clock ends an update in progress and turns off the update-ended interrupt.
        if (data & REG_B_SET) {
            s->cmos_data[RTC_REG_A] &= uint8_t(~REG_A_UIP);
            data &= ~uint32_t(REG_B_UIE);
        } else if (s->cmos_data[RTC_REG_B] & REG_B_SET) {
            // The waiting time is decoded in the old register B's format, since the new value is
            // stored afterwards.
            rtc_set_time(s);
        }
        s->cmos_data[RTC_REG_B] = uint8_t(data);
        rtc_timer_update(s, gorf_get_clock(vm_clock));
        break;
    case RTC_REG_C:
    case RTC_REG_D:
        break;
    default:
        s->cmos_data[s->cmos_index] = uint8_t(data);
        break;
    }
}

uint32_t cmos_ioport_read(void *opaque, uint32_t addr)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    if ((addr & 1) == 0)
        return 0xFF;
    uint32_t ret = s->cmos_data[s->cmos_index];
    // Reading register C acknowledges the interrupt: it lowers the line and clears the causes. The
    // value was taken first, so the guest still sees them.
    if (s->cmos_index == RTC_REG_C) {
        gorf_set_irq(s->irq, 0);
        s->cmos_data[RTC_REG_C] = 0x00;
    }
    return ret;
}

// rtc_load reads these fields in the same order. The line, base and shift are not saved; they come
// from the board's set-up.
void rtc_save(GORFFile *f, void *opaque)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    gorf_put_buffer(f, s->cmos_data, 128);
    gorf_put_byte(f, s->cmos_index);
    const struct tm &tm = s->current_tm;
    for (int v : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_wday, tm.tm_mday, tm.tm_mon, tm.tm_year})
        gorf_put_be32(f, unsigned(v));
    gorf_put_timer(f, s->periodic_timer);
    gorf_put_be64(f, uint64_t(s->next_periodic_time));
    gorf_put_be64(f, uint64_t(s->next_second_time));
    gorf_put_timer(f, s->second_timer);
    gorf_put_timer(f, s->second_timer2);
}

int rtc_load(GORFFile *f, void *opaque, int version_id)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    if (version_id != 1)
        return -22;
    gorf_get_buffer(f, s->cmos_data, 128);
    // The index selects one of 128 bytes, whatever the file says.
    s->cmos_index = uint8_t(gorf_get_byte(f) & 0x7F);
    struct tm &tm = s->current_tm;
    for (int *v : {&tm.tm_sec, &tm.tm_min, &tm.tm_hour, &tm.tm_wday, &tm.tm_mday, &tm.tm_mon,
                   &tm.tm_year})
        *v = int(gorf_get_be32(f));
    gorf_get_timer(f, s->periodic_timer);
    s->next_periodic_time = int64_t(gorf_get_be64(f));
    s->next_second_time = int64_t(gorf_get_be64(f));
    gorf_get_timer(f, s->second_timer);
    gorf_get_timer(f, s->second_timer2);
    return 0;
}

// Common part of both variants; returns null when memory runs out, before any timer exists.
RTCState *rtc_create(gorf_irq irq)
{
    RTCState *s = static_cast<RTCState *>(gorf_mallocz(sizeof *s));
    if (!s)
        return nullptr;
    s->irq = irq;
    s->cmos_data[RTC_REG_A] = 0x26;
    // 24-hour BCD. It must be set before the date is stored, because the encoding depends on it.
    s->cmos_data[RTC_REG_B] = 0x02;
    s->cmos_data[RTC_REG_C] = 0x00;
    s->cmos_data[RTC_REG_D] = 0x80;
    rtc_set_date_from_host(s);
    s->periodic_timer = gorf_new_timer(vm_clock, rtc_periodic_timer, s);
    s->second_timer = gorf_new_timer(vm_clock, rtc_update_second, s);
    s->second_timer2 = gorf_new_timer(vm_clock, rtc_update_second2, s);
    // The chain starts with the second step, 0.99 seconds from now; that step arms second_timer
    // for one second later.
    s->next_second_time = gorf_get_clock(vm_clock) + (ticks_per_sec * 99) / 100;
    gorf_mod_timer(s->second_timer2, s->next_second_time);
    return s;
}

// The memory-mapped variant: register (address - base) >> shift is the port.
uint32_t mm_read(void *opaque, uint64_t addr, uint32_t mask)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    // With a shift of 2, offset 4 is register 1, the data register. The mask cuts the value to the
    // access width.
    return cmos_ioport_read(s, uint32_t((addr - s->base) >> s->it_shift)) & mask;
}

void mm_write(void *opaque, uint64_t addr, uint32_t value, uint32_t mask)
{
    RTCState *s = static_cast<RTCState *>(opaque);
    cmos_ioport_write(s, uint32_t((addr - s->base) >> s->it_shift), value & mask);
}

uint32_t cmos_mm_readb(void *o, uint64_t a) { return mm_read(o, a, 0xFF); }
uint32_t cmos_mm_readw(void *o, uint64_t a) { return mm_read(o, a, 0xFFFF); }
uint32_t cmos_mm_readl(void *o, uint64_t a) { return mm_read(o, a, 0xFFFFFFFFu); }
void cmos_mm_writeb(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFF); }
void cmos_mm_writew(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFF); }
void cmos_mm_writel(void *o, uint64_t a, uint32_t v) { mm_write(o, a, v, 0xFFFFFFFFu); }

CPUReadMemoryFunc *rtc_mm_read[3] = {cmos_mm_readb, cmos_mm_readw, cmos_mm_readl};
CPUWriteMemoryFunc *rtc_mm_write[3] = {cmos_mm_writeb, cmos_mm_writew, cmos_mm_writel};

}  // namespace

// Stores the byte without the side effects of a port write: current_tm and the timers are
// untouched, and an address outside 0 to 127 is ignored.
void rtc_set_memory(RTCState *s, int addr, int val)
{
    if (addr >= 0 && addr <= 127)
        s->cmos_data[addr] = uint8_t(val);
}

void rtc_set_date(RTCState *s, const struct tm *tm)
{
    s->current_tm = *tm;
    rtc_copy_date(s);
}

void rtc_set_date_from_host(RTCState *s)
{
    struct tm tm;
    gorf_get_timedate(&tm, 0);
    rtc_set_date(s, &tm);
    // tm_year counts from 1900, so 124 gives 1 + 19 = 20, stored as 0x20 in BCD at both addresses.
    int century = to_bcd(s, tm.tm_year / 100 + 19);
    rtc_set_memory(s, 0x32, century);
    rtc_set_memory(s, 0x37, century);
}

RTCState *rtc_init(int base, gorf_irq irq)
{
    RTCState *s = rtc_create(irq);
    if (!s)
        return nullptr;
    // The handlers tell index from data by the lowest address bit, so base must be even.
    register_ioport_write(base, 2, 1, cmos_ioport_write, s);
    register_ioport_read(base, 2, 1, cmos_ioport_read, s);
    register_savevm("mc146818rtc", base, 1, rtc_save, rtc_load, s);
    return s;
}

RTCState *rtc_mm_init(uint64_t base, int it_shift, gorf_irq irq)
{
    RTCState *s = rtc_create(irq);
    if (!s)
        return nullptr;
    // Base and shift must be set before the window is mapped, as its handlers use them to find the
    // register.
    s->base = base;
    s->it_shift = it_shift;
    int io_memory = cpu_register_io_memory(0, rtc_mm_read, rtc_mm_write, s);
    // Two registers spaced 1 << it_shift bytes apart: a shift of 2 makes an 8-byte window.
    cpu_register_physical_memory(base, 2u << it_shift, uint32_t(io_memory));
    register_savevm("mc146818rtc", int(uint32_t(base)), 1, rtc_save, rtc_load, s);
    return s;
}
