/*
 * Models a power management chip with a real-time clock, three general-purpose lines and a power
 * button, as an I2C slave. The first byte written selects a register, and later bytes written or
 * read move through consecutive registers. Clock ticks, the alarm, the button and rejected time
 * updates set status bits, and the interrupt line follows the bits that aren't masked. The
 * calendar is not counted up by the ticks: it is fetched from the timer layer with an offset in
 * seconds, and setting the clock changes that offset. The one-second timer serves the tick, alarm
 * and compensation.
 */
#include "dm/hw/bus/twl92230.h"

#include "dm/savevm.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

// These four bits lie in the upper status byte, so they are read at 0x1A, acknowledged at 0x1C and
// masked at 0x18.
enum {
    IRQ_RTC_TICK = 1 << 8,
    IRQ_RTC_ALARM = 1 << 9,
    IRQ_RTC_BAD_UPDATE = 1 << 10,
    IRQ_POWER_BUTTON = 1 << 11,
};
enum { CTRL_RUN = 1, CTRL_ALARM = 2, CTRL_12H = 4 };
constexpr int YEARS_FROM_2000 = 100;  // calendar years count from 1900

int instances;

// The cast relies on the I2C slave record standing at the start of menelaus_s.
menelaus_s *chip_of(i2c_slave *i2c)
{
    return reinterpret_cast<menelaus_s *>(i2c);
}

// Holds two digits, so it is good for 0 to 99: 59 becomes 0x59.
int to_bcd(int value)
{
    return ((value / 10) << 4) | (value % 10);
}

// Digits aren't checked: 0x1F gives 10 + 15 = 25.
int from_bcd(int bcd)
{
    return (bcd >> 4) * 10 + (bcd & 0x0F);
}

int min_of(int a, int b)
{
    return a < b ? a : b;
}

// Has to follow a change of `status` or `mask`, or the line goes on showing the old state. The
// level is the set of pending bits, such as 0x800, and not just 0 or 1.
void menelaus_update(menelaus_s *s)
{
    gorf_set_irq(s->irq, s->status & ~s->mask);
}

// The first tick is due at once; later ones are counted from this moment in steps of 1000.
void rtc_start(menelaus_s *s)
{
    s->rtc.next = gorf_get_clock(rt_clock);
    gorf_mod_timer(s->rtc.hz, s->rtc.next);
}

void rtc_stop(menelaus_s *s)
{
    gorf_del_timer(s->rtc.hz);
    s->rtc.next = 1;
}

void rtc_update(menelaus_s *s)
{
    gorf_get_timedate(&s->rtc.tm, s->rtc.sec_offset);
}

// Turns the alarm date into a count of ticks. The clock's own offset is taken off: an alarm 90
// seconds ahead of the base time is 60 ticks away for a clock set 30 seconds ahead. With the clock
// stopped or the alarm disabled the old count stays.
void alm_update(menelaus_s *s)
{
    if ((s->rtc.ctrl & (CTRL_RUN | CTRL_ALARM)) == (CTRL_RUN | CTRL_ALARM))
        s->rtc.alm_sec = gorf_timedate_diff(&s->rtc.alm) - s->rtc.sec_offset;
}

void tick_status(menelaus_s *s)
{
    // Control bits 3 and 4 choose the period. With 0 a tick sets the status bit without looking at
    // the calendar; with 1, as in control value 0x09, it needs the seconds to be 0.
    int period = (s->rtc.ctrl >> 3) & 3;
    if (period == 0) {
        s->status |= IRQ_RTC_TICK;
        return;
    }
    rtc_update(s);
    if ((period == 1 && !s->rtc.tm.tm_sec) || (period == 2 && !s->rtc.tm.tm_min) ||
        (period == 3 && !s->rtc.tm.tm_hour))
        s->status |= IRQ_RTC_TICK;
}

// The timer callback, run once a second while the clock runs. It rearms itself, so a stop has to
// delete the timer.
void menelaus_rtc_hz(void *opaque)
{
    menelaus_s *s = static_cast<menelaus_s *>(opaque);
    s->rtc.next_comp--;
    s->rtc.alm_sec--;
    // Counting from the previous due time, and not from now, keeps a late callback from delaying
    // the ticks after it.
    s->rtc.next += 1000;
    gorf_mod_timer(s->rtc.hz, s->rtc.next);
    tick_status(s);
    // The count is tested for exactly 0, so the alarm is raised on one tick; an alarm date already
    // past gives a negative count and raises nothing.
    if ((s->rtc.ctrl & CTRL_ALARM) && !s->rtc.alm_sec)
        s->status |= IRQ_RTC_ALARM;
    if (s->rtc.next_comp <= 0) {
        // The compensation is signed, in 1/32768 second, and applied once in 3600 ticks: 0x4000
        // takes off 500 ms. The timer was already rearmed above, so the shift shows from the tick
        // after the next.
        s->rtc.next -= int64_t(int16_t(s->rtc.comp)) * 1000 / 32768;
        s->rtc.next_comp = 3600;
    }
    menelaus_update(s);
}

// Serves both initialisation and a write to register 0x14. The levels on the input lines and the
// button's last level are left alone, as they are set from outside.
void menelaus_reset(menelaus_s *s)
{
    static const uint8_t vcore[5] = {0x0C, 0x05, 0x02, 0x0C, 0x03};
    static const uint8_t dcdc[3] = {0x33, 0x03, 0x00};
    static const uint8_t ldo[8] = {0x95, 0x7E, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    static const uint8_t mmc_ctrl[3] = {0x03, 0xC0, 0x00};
    s->reg = 0x00;
    memcpy(s->vcore, vcore, sizeof vcore);
    memcpy(s->dcdc, dcdc, sizeof dcdc);
    memcpy(s->ldo, ldo, sizeof ldo);
    memset(s->sleep, 0, sizeof s->sleep);
    s->osc = 0x01;
    s->detect = 0x09;
    // The twelve low status bits start masked, so software has to unmask a source before it can
    // raise the line.
    s->mask = 0x0FFF;
    s->status = 0;
    s->dir = 0x07;
    s->outputs = 0x00;
    s->bbsms = 0x00;
    memset(s->pull, 0, sizeof s->pull);
    memcpy(s->mmc_ctrl, mmc_ctrl, sizeof mmc_ctrl);
    s->mmc_debounce = 0x05;
    // The old control value tells whether the timer is armed, so this test has to come before the
    // register is cleared.
    if (s->rtc.ctrl & CTRL_RUN)
        rtc_stop(s);
    s->rtc.ctrl = 0x00;
    s->rtc.sec_offset = 0;
    memset(&s->rtc.alm, 0, sizeof s->rtc.alm);
    s->rtc.alm.tm_mday = 1;
    s->rtc.alm.tm_year = 2004 - 1900;
    s->rtc.alm_sec = 1800;
    s->rtc.comp = 0x0000;
    s->rtc.next = 1000;
    s->rtc.next_comp = 1800;
    menelaus_update(s);
}

void menelaus_gpio_set(void *opaque, int line, int level)
{
    menelaus_s *s = static_cast<menelaus_s *>(opaque);
    // The line's bit is cleared and then set from the level, so any non-zero level counts as 1. An
    // input change raises no interrupt.
    s->inputs = uint8_t((s->inputs & ~(1 << line)) | ((level ? 1 : 0) << line));
}

void menelaus_pwrbtn_set(void *opaque, int, int level)
{
    menelaus_s *s = static_cast<menelaus_s *>(opaque);
    // The press sets the status bit, not the held level: once acknowledged, it stays clear until
    // the button is released and pressed again.
    if (!s->pwrbtn_state && level) {
        s->status |= IRQ_POWER_BUTTON;
        menelaus_update(s);
    }
    s->pwrbtn_state = level;
}

// Hour registers: 24-hour values, or 1-12 with bit 7 for the afternoon.
int hour_from_register(const menelaus_s *s, int value)
{
    if (!(s->rtc.ctrl & CTRL_12H))
        return from_bcd(value & 0x3F);
    // The register counts 1 to 12 for hours 0 to 11 of each half day: 0x01 is hour 0, 0x81 is hour
    // 12 and 0x92 is hour 23. Values above 12 are cut to 12.
    int hour = min_of(from_bcd(value & 0x3F), 12);
    return (value & 0x80) ? hour + 11 : hour - 1;
}

int hour_to_register(const menelaus_s *s, int hour)
{
    if (!(s->rtc.ctrl & CTRL_12H))
        return to_bcd(hour);
    // The inverse of hour_from_register(), so the two have to change together: 23 gives 0x12 with
    // bit 7, 0x92. Hours are stored in 24-hour form, so switching the mode changes just how they
    // are shown.
    return to_bcd(hour % 12 + 1) | (hour > 11 ? 0x80 : 0);
}

// Seconds, minutes, hour, day, month and year of a calendar record.
void write_date_field(menelaus_s *s, struct tm *t, int field, int value)
{
    // `field` is the register's offset in its block, for both the new time and the alarm. Bit 7 of
    // seconds and minutes is dropped.
    switch (field) {
    case 0:
        t->tm_sec = from_bcd(value & 0x7F);
        break;
    case 1:
        t->tm_min = from_bcd(value & 0x7F);
        break;
    case 2:
        t->tm_hour = hour_from_register(s, value);
        break;
    case 3:
        t->tm_mday = from_bcd(value);
        break;
    case 4:
        // Registers count months from 1 and struct tm from 0; a month of 0 is taken as January.
        t->tm_mon = (from_bcd(value) > 1 ? from_bcd(value) : 1) - 1;
        break;
    case 5:
        // Two digits count from 2000: 0x24 is stored as 124.
        t->tm_year = from_bcd(value) + YEARS_FROM_2000;
        break;
    case 6:
        t->tm_wday = from_bcd(value);
        break;
    }
}

int read_date_field(const menelaus_s *s, const struct tm *t, int field)
{
    switch (field) {
    case 0:
        return to_bcd(t->tm_sec);
    case 1:
        return to_bcd(t->tm_min);
    case 2:
        return hour_to_register(s, t->tm_hour);
    case 3:
        return to_bcd(t->tm_mday);
    case 4:
        return to_bcd(t->tm_mon + 1);
    case 5:
        return to_bcd(t->tm_year - YEARS_FROM_2000);
    default:
        return to_bcd(t->tm_wday);
    }
}

void bad_rtc_update(menelaus_s *s, int value)
{
    fprintf(stderr, "%s: bad RTC_UPDATE value %02x\n", "menelaus_write", value);
    s->status |= IRQ_RTC_BAD_UPDATE;
    menelaus_update(s);
}

// Applies the time collected in `new_time` to the running clock. The low four bits of the value
// pick one field, or with 8 the whole date and time without the weekday. Work starts from the
// current time, so fields not picked keep their values.
void rtc_set(menelaus_s *s, int value)
{
    rtc_update(s);
    struct tm t = s->rtc.tm;
    const struct tm &n = s->rtc.new_time;
    bool hour_ok = n.tm_hour <= 23, day_ok = n.tm_mday > 0;
    bool month_ok = n.tm_mon >= 0 && n.tm_mon <= 11;
    bool ok = true;
    switch (value & 0x0F) {
    case 0:
        break;
    case 1:
        t.tm_sec = n.tm_sec;
        break;
    case 2:
        t.tm_min = n.tm_min;
        break;
    case 3:
        ok = hour_ok;
        if (ok)
            t.tm_hour = n.tm_hour;
        break;
    case 4:
        ok = day_ok;
        if (ok)
            t.tm_mday = n.tm_mday;
        break;
    case 5:
        ok = month_ok;
        if (ok)
            t.tm_mon = n.tm_mon;
        break;
    case 6:
        t.tm_year = n.tm_year;
        break;
    case 7:
        t.tm_wday = n.tm_wday;
        break;
    case 8:
        ok = hour_ok && day_ok && month_ok;
        if (ok) {
            t.tm_sec = n.tm_sec;
            t.tm_min = n.tm_min;
            t.tm_hour = n.tm_hour;
            t.tm_mday = n.tm_mday;
            t.tm_mon = n.tm_mon;
            t.tm_year = n.tm_year;
        }
        break;
    default:
        ok = false;
        break;
    }
    // A refused field was not copied, so `t` is still the current time and the offset below comes
    // out as before.
    if (!ok)
        bad_rtc_update(s, value);
    s->rtc.sec_offset = gorf_timedate_diff(&t);
}

void write_direction(menelaus_s *s, uint8_t value)
{
    uint8_t changed = s->dir ^ value;
    for (int line = 0; line < 3; line++)
        if ((changed >> line) & 1)
            gorf_set_irq(s->handler[line], (s->outputs & ~s->dir) >> line & 1);
    s->dir = value & 0x67;
}

void write_outputs(menelaus_s *s, uint8_t value)
{
    uint8_t changed = s->outputs ^ value;
    for (int line = 0; line < 3; line++)
        if (!((s->dir >> line) & 1) && ((changed >> line) & 1))
            gorf_set_irq(s->handler[line], (value >> line) & 1);
    s->outputs = value & 7;
}

void write_clock_control(menelaus_s *s, uint8_t value)
{
    // Just a change of the run bit touches the timer, so writing the same value again doesn't
    // shift the ticks.
    if ((value ^ s->rtc.ctrl) & CTRL_RUN) {
        if (value & CTRL_RUN)
            rtc_start(s);
        else
            rtc_stop(s);
    }
    // Stored before alm_update(), which looks at the run and alarm bits in it.
    s->rtc.ctrl = value & 0x1F;
    alm_update(s);
}

void menelaus_write(menelaus_s *s, int addr, uint8_t value)
{
    // These writes are collected in `new_time` and leave the clock alone until register 0x22 is
    // written.
    if (addr >= 0x23 && addr <= 0x29) {
        write_date_field(s, &s->rtc.new_time, addr - 0x23, value);
        return;
    }
    // Alarm fields take effect at once: the countdown is worked out again after each byte.
    if (addr >= 0x2A && addr <= 0x2F) {
        write_date_field(s, &s->rtc.alm, addr - 0x2A, value);
        alm_update(s);
        return;
    }
    if (addr >= 0x0C && addr <= 0x11) {
        s->ldo[addr - 0x0A] = value & 3;
        return;
    }
    switch (addr) {
    case 0x02:
        s->vcore[0] = uint8_t((value & 0x0E) | min_of(value & 0x1F, 0x12));
        break;
    case 0x03:
        s->vcore[1] = value;
        break;
    case 0x04:
    case 0x05:
        // Five bits are kept and then limited: 0x1F is stored as 0x12.
        s->vcore[addr - 0x02] = uint8_t(min_of(value & 0x1F, 0x12));
        break;
    case 0x06:
        s->vcore[4] = value & 3;
        break;
    case 0x07:
        s->dcdc[0] = value & 0x3F;
        break;
    case 0x08:
    case 0x09:
        s->dcdc[addr - 0x07] = value & 7;
        break;
    case 0x0A:
        s->ldo[0] = value;
        break;
    case 0x0B:
        s->ldo[1] = value & 0x7F;
        break;
    case 0x12:
    case 0x13:
        s->sleep[addr - 0x12] = value;
        break;
    case 0x14:
        // The reset sets the register pointer to 0 after menelaus_tx() has already advanced it, so
        // further bytes of the same transfer start at register 0.
        if (value & 1)
            menelaus_reset(s);
        break;
    case 0x15:
        s->osc = value & 7;
        break;
    case 0x16:
        s->detect = value & 0x7F;
        break;
    case 0x17:
        s->mask = uint16_t((s->mask & 0x0F00) | value);
        menelaus_update(s);
        break;
    case 0x18:
        s->mask = uint16_t((value << 8) | (s->mask & 0xFF));
        menelaus_update(s);
        break;
    case 0x1B:
        // Writing a 1 clears the bit and a 0 leaves it. With status 0x0900, writing 0x01 to
        // register 0x1C leaves 0x0800, and the line is worked out again.
        s->status &= uint16_t(~value);
        menelaus_update(s);
        break;
    case 0x1C:
        s->status &= uint16_t(~(value << 8));
        menelaus_update(s);
        break;
    case 0x1D:
        write_direction(s, value);
        break;
    case 0x1F:
        write_outputs(s, value);
        break;
    case 0x20:
        s->bbsms = 0x0D;
        break;
    case 0x21:
        write_clock_control(s, value);
        break;
    case 0x22:
        rtc_set(s, value);
        break;
    case 0x30:
        s->rtc.comp = uint16_t((value << 8) | (s->rtc.comp & 0xFF));
        break;
    case 0x31:
        s->rtc.comp = uint16_t((s->rtc.comp & 0xFF00) | value);
        break;
    case 0x32:
    case 0x34:
        s->pull[addr - 0x32] = value;
        break;
    case 0x33:
    case 0x35:
        s->pull[addr - 0x32] = value & 0x1F;
        break;
    case 0x36:
        s->mmc_ctrl[0] = value & 0x7F;
        break;
    case 0x37:
        s->mmc_ctrl[1] = value;
        break;
    case 0x38:
        s->mmc_ctrl[2] = value & 0x0F;
        break;
    case 0x3A:
        s->mmc_debounce = value & 0x3F;
        break;
    default:
        printf("%s: unknown register %02x\n", "menelaus_write", addr);
        break;
    }
}

int menelaus_read(menelaus_s *s, int addr)
{
    if (addr >= 0x02 && addr <= 0x13) {
        const uint8_t *regs[4] = {s->vcore, s->dcdc, s->ldo, s->sleep};
        static const int first[4] = {0x02, 0x07, 0x0A, 0x12};
        // Picks the array by the highest start address not above `addr`: 0x0B falls in the block
        // from 0x0A and reads ldo[1]. The arrays cover 0x02 to 0x13 without gaps, so a change of
        // size has to be matched in `first`.
        int i = addr >= 0x12 ? 3 : addr >= 0x0A ? 2 : addr >= 0x07 ? 1 : 0;
        return regs[i][addr - first[i]];
    }
    if (addr >= 0x23 && addr <= 0x29) {
        // The calendar is fetched again for the read, as ticks don't keep it up to date.
        rtc_update(s);
        return read_date_field(s, &s->rtc.tm, addr - 0x23);
    }
    if (addr >= 0x2A && addr <= 0x2F)
        return read_date_field(s, &s->rtc.alm, addr - 0x2A);
    if (addr >= 0x32 && addr <= 0x35)
        return s->pull[addr - 0x32];
    if (addr >= 0x36 && addr <= 0x38)
        return s->mmc_ctrl[addr - 0x36];
    switch (addr) {
    case 0x01:
        return 0x22;
    case 0x15:
        return s->osc | (1 << 7);
    case 0x16:
        return s->detect;
    case 0x17:
        return s->mask & 0xFF;
    case 0x18:
        return s->mask >> 8;
    case 0x19:
        // Reading the status doesn't clear it; that takes a write to 0x1B or 0x1C.
        return s->status & 0xFF;
    case 0x1A:
        return s->status >> 8;
    case 0x1D:
        return s->dir;
    case 0x1E:
        // Combines the stored outputs of lines whose direction bit is clear with the levels from
        // outside.
        return (s->outputs & ~s->dir) | s->inputs;
    case 0x1F:
        return s->outputs;
    case 0x20:
        return s->bbsms;
    case 0x21:
        return s->rtc.ctrl;
    case 0x30:
        return s->rtc.comp >> 8;
    case 0x31:
        return s->rtc.comp & 0xFF;
    case 0x3A:
        return s->mmc_debounce;
    // These addresses read as 0 without the unknown-register message.
    case 0x14:
    case 0x1B:
    case 0x1C:
    case 0x22:
    case 0x39:
        return 0;
    default:
        printf("%s: unknown register %02x\n", "menelaus_read", addr);
        return 0;
    }
}

void menelaus_event(i2c_slave *i2c, i2c_event event)
{
    // A start for reading leaves the pointer alone, so a master can write a register number and
    // then read from it.
    if (event == I2C_START_SEND)
        chip_of(i2c)->firstbyte = 1;
}

int menelaus_tx(i2c_slave *i2c, uint8_t data)
{
    menelaus_s *s = chip_of(i2c);
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = 0;
    } else {
        // The pointer advances after each byte, so one transfer can fill a run of registers.
        menelaus_write(s, s->reg++, data);
    }
    return 0;
}

int menelaus_rx(i2c_slave *i2c)
{
    menelaus_s *s = chip_of(i2c);
    return menelaus_read(s, s->reg++);
}

// Stores six 16-bit fields; the weekday is not among them. tm_get() reads them in the same order
// and restores the sign.
void tm_put(GORFFile *f, const struct tm *t)
{
    for (int v : {t->tm_sec, t->tm_min, t->tm_hour, t->tm_mday, t->tm_mon, t->tm_year})
        gorf_put_be16(f, uint16_t(v));
}

void tm_get(GORFFile *f, struct tm *t)
{
    for (int *v : {&t->tm_sec, &t->tm_min, &t->tm_hour, &t->tm_mday, &t->tm_mon, &t->tm_year})
        *v = int16_t(gorf_get_be16(f));
}

// The tick field holds the time to the next tick, which a running clock
// keeps below a few seconds; a stopped clock's far-off value is cut to fit.
uint16_t ticks_ahead(const menelaus_s *s)
{
    int64_t ahead = s->rtc.next - gorf_get_clock(rt_clock);
    // The cut value keeps its sign through 16 bits: a tick 5 ms overdue is saved as 0xFFFB and
    // loaded as -5.
    return uint16_t(int16_t(ahead < -32768 ? -32768 : ahead > 32767 ? 32767 : ahead));
}

// The section has no field names or lengths, so menelaus_load() has to read in exactly this order
// and with these widths.
void menelaus_save(GORFFile *f, void *opaque)
{
    menelaus_s *s = static_cast<menelaus_s *>(opaque);
    gorf_put_be32(f, uint32_t(s->firstbyte));
    gorf_put_byte(f, s->reg);
    gorf_put_buffer(f, s->vcore, sizeof s->vcore);
    gorf_put_buffer(f, s->dcdc, sizeof s->dcdc);
    gorf_put_buffer(f, s->ldo, sizeof s->ldo);
    gorf_put_buffer(f, s->sleep, sizeof s->sleep);
    gorf_put_byte(f, s->osc);
    gorf_put_byte(f, s->detect);
    gorf_put_be16(f, s->mask);
    gorf_put_be16(f, s->status);
    for (uint8_t v : {s->dir, s->inputs, s->outputs, s->bbsms})
        gorf_put_byte(f, v);
    gorf_put_buffer(f, s->pull, sizeof s->pull);
    gorf_put_buffer(f, s->mmc_ctrl, sizeof s->mmc_ctrl);
    gorf_put_byte(f, s->mmc_debounce);
    gorf_put_byte(f, s->rtc.ctrl);
    gorf_put_be16(f, s->rtc.comp);
    gorf_put_be16(f, ticks_ahead(s));
    tm_put(f, &s->rtc.new_time);
    tm_put(f, &s->rtc.alm);
    gorf_put_byte(f, s->pwrbtn_state);
    i2c_slave_save(f, &s->i2c);
}

int menelaus_load(GORFFile *f, void *opaque, int version_id)
{
    menelaus_s *s = static_cast<menelaus_s *>(opaque);
    // Another version is refused before the chip's state is touched.
    if (version_id != 0)
        return -22;
    // The control value from before the load decides this, so the timer is stopped before that
    // value is overwritten.
    if (s->rtc.ctrl & CTRL_RUN)
        rtc_stop(s);
    s->firstbyte = int(gorf_get_be32(f));
    s->reg = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->vcore, sizeof s->vcore);
    gorf_get_buffer(f, s->dcdc, sizeof s->dcdc);
    gorf_get_buffer(f, s->ldo, sizeof s->ldo);
    gorf_get_buffer(f, s->sleep, sizeof s->sleep);
    s->osc = uint8_t(gorf_get_byte(f));
    s->detect = uint8_t(gorf_get_byte(f));
    s->mask = uint16_t(gorf_get_be16(f));
    s->status = uint16_t(gorf_get_be16(f));
    for (uint8_t *v : {&s->dir, &s->inputs, &s->outputs, &s->bbsms})
        *v = uint8_t(gorf_get_byte(f));
    gorf_get_buffer(f, s->pull, sizeof s->pull);
    gorf_get_buffer(f, s->mmc_ctrl, sizeof s->mmc_ctrl);
    s->mmc_debounce = uint8_t(gorf_get_byte(f));
    s->rtc.ctrl = uint8_t(gorf_get_byte(f));
    s->rtc.comp = uint16_t(gorf_get_be16(f));
    // Back from the time to the next tick to the tick's own time.
    s->rtc.next = gorf_get_clock(rt_clock) + int16_t(gorf_get_be16(f));
    tm_get(f, &s->rtc.new_time);
    tm_get(f, &s->rtc.alm);
    s->pwrbtn_state = gorf_get_byte(f);
    i2c_slave_load(f, &s->i2c);
    // The alarm count is not in the section; it is derived again from the loaded alarm date and
    // control bits.
    alm_update(s);
    menelaus_update(s);
    // The clock goes on where it stood, its next tick where it was due.
    if (s->rtc.ctrl & CTRL_RUN)
        gorf_mod_timer(s->rtc.hz, s->rtc.next);
    return 0;
}

const i2c_slave_ops menelaus_ops = {menelaus_event, menelaus_rx, menelaus_tx};

}  // namespace

i2c_slave *twl92230_init(i2c_bus *bus, gorf_irq irq)
{
    menelaus_s *s = chip_of(i2c_slave_init_ops(bus, 0, sizeof(menelaus_s), menelaus_ops));
    // The reset below drives the interrupt line, so the line has to be set before it.
    s->irq = irq;
    s->rtc.hz = gorf_new_timer(rt_clock, menelaus_rtc_hz, s);
    s->in = gorf_allocate_irqs(menelaus_gpio_set, s, 3);
    s->pwrbtn = gorf_allocate_irqs(menelaus_pwrbtn_set, s, 1)[0];
    menelaus_reset(s);
    register_savevm("menelaus", instances++, 0, menelaus_save, menelaus_load, s);
    return &s->i2c;
}

// Gives the start of an array of three lines, where the index is the input's bit number.
gorf_irq *twl92230_gpio_in_get(i2c_slave *i2c)
{
    return chip_of(i2c)->in;
}

// A line outside 0 to 2 ends the process. The new handler isn't told the present level; it hears
// of the line at the next change that drives it.
void twl92230_gpio_out_set(i2c_slave *i2c, int line, gorf_irq handler)
{
    if (line < 0 || line > 2) {
        fprintf(stderr, "%s: No GPO line %i\n", "twl92230_gpio_out_set", line);
        exit(-1);
    }
    chip_of(i2c)->handler[line] = handler;
}
