// The real-time clock's clock part.
#include "core/hvm/rtc.h"

#include "core/arch/div64.h"
#include "core/arch/current.h"
#include "core/bug.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/io.h"
#include "core/hvm/irq.h"
#include "core/lib.h"
#include "include/shared/ioreq.h"

namespace vyr {

namespace {

// Emulates the clock behind ports 0x70 and 0x71, with its periodic, alarm and update interrupts.
// The time is held twice: current_tm advances, and the CMOS bytes are what the guest reads. Two
// timers take turns: update_second advances current_tm and marks an update in progress, then
// update_second2 copies it to the bytes and raises interrupts. Guest writes go the other way,
// through set_time. Helpers such as timer_update, set_time and copy_date expect the lock in
// RTCState to be held.
constexpr unsigned int RTC_IRQ = 8;
constexpr s64 SECOND_NS = 1000000000;
constexpr s64 UPDATE_CYCLE_NS = 244000;
// Up to a day late, missed seconds are counted one by one; beyond that update_second skips them.
constexpr s64 MAX_BEHIND_NS = 86400 * SECOND_NS;

enum : u8 {
    RTC_SECONDS = 0x00,
    RTC_SECONDS_ALARM = 0x01,
    RTC_MINUTES = 0x02,
    RTC_MINUTES_ALARM = 0x03,
    RTC_HOURS = 0x04,
    RTC_HOURS_ALARM = 0x05,
    RTC_DAY_OF_WEEK = 0x06,
    RTC_DAY_OF_MONTH = 0x07,
    RTC_MONTH = 0x08,
    RTC_YEAR = 0x09,
};

// Register A.
constexpr u8 RTC_UIP = 0x80;
constexpr u8 RTC_DIV_MASK = 0x70;
constexpr u8 RTC_DIV_RUNNING = 0x20;
constexpr u8 RTC_RATE_MASK = 0x0F;
// Register B.
constexpr u8 RTC_SET = 0x80;
constexpr u8 RTC_PIE = 0x40;
constexpr u8 RTC_AIE = 0x20;
constexpr u8 RTC_UIE = 0x10;
constexpr u8 RTC_DM_BINARY = 0x04;
constexpr u8 RTC_24H = 0x02;
// Register C.
constexpr u8 RTC_IRQF = 0x80;
constexpr u8 RTC_PF = 0x40;
constexpr u8 RTC_AF = 0x20;
constexpr u8 RTC_UF = 0x10;

// An alarm byte with both top bits set matches any value.
constexpr u8 ALARM_DONT_CARE = 0xC0;

RTCState *vrtc(domain *d)
{
    return &d->arch.hvm_domain.pl_time.vrtc;
}

// The clock's seconds run on the domain's platform time, as its other
// clocks do; a timer is armed at the host time when that time comes.
s_time_t rtc_now(domain *d)
{
    return static_cast<s_time_t>(hvm_get_platform_time(d));
}

void set_rtc_timer(domain *d, timer *t, s_time_t expires)
{
    // Only the distance is carried over: 0.5 s ahead in platform time becomes NOW() plus 0.5 s.
    set_timer(t, NOW() + (expires - rtc_now(d)));
}

// There is no range check here; handle_rtc_io refuses an index above RTC_REG_D first.
u8 &cmos(RTCState *s, u8 index)
{
    return s->hw.cmos_data[index];
}

bool binary(RTCState *s)
{
    return cmos(s, RTC_REG_B) & RTC_DM_BINARY;
}

int from_bcd(RTCState *s, u8 a)
{
    // In BCD, 0x59 is 5 * 10 + 9 = 59.
    return binary(s) ? a : (a >> 4) * 10 + (a & 0x0F);
}

u8 to_bcd(RTCState *s, int a)
{
    return static_cast<u8>(binary(s) ? a : ((a / 10) << 4) | (a % 10));
}

// A new edge on line 8.
void pulse_irq(domain *d)
{
    // Lowered first, as a line still high from an unread register C would show no edge.
    hvm_isa_irq_deassert(d, RTC_IRQ);
    hvm_isa_irq_assert(d, RTC_IRQ);
}

void periodic_tick(vcpu *v, void *)
{
    RTCState *s = vrtc(v->domain);
    spin_lock(&s->lock);
    cmos(s, RTC_REG_C) |= RTC_IRQF | RTC_PF;
    spin_unlock(&s->lock);
}

void timer_update(domain *d)
{
    RTCState *s = vrtc(d);
    unsigned int rate = cmos(s, RTC_REG_A) & RTC_RATE_MASK;
    if (rate == 0 || !(cmos(s, RTC_REG_B) & RTC_PIE)) {
        destroy_periodic_time(&s->pt);
        return;
    }
    // Rates 1 and 2 give the same periods as 8 and 9.
    if (rate <= 2)
        rate += 7;
    // The period is 2^(rate - 1) cycles of 32768 Hz, and adding 16384 rounds it to the nearest
    // nanosecond: rate 6 is 32 cycles, or 976563 ns.
    u64 period = ((1ull << (rate - 1)) * 1000000000ull + 16384) >> 15;
    create_periodic_time(d->vcpu[0], &s->pt, period, period, RTC_IRQ, periodic_tick, nullptr);
}

unsigned long tm_seconds(const tm &t)
{
    return mktime(static_cast<unsigned int>(t.tm_year), static_cast<unsigned int>(t.tm_mon),
                  static_cast<unsigned int>(t.tm_mday), static_cast<unsigned int>(t.tm_hour),
                  static_cast<unsigned int>(t.tm_min), static_cast<unsigned int>(t.tm_sec));
}

void set_time(RTCState *s)
{
    // Kept because the change in seconds is reported, not the new time.
    tm old = s->current_tm;
    tm &t = s->current_tm;
    t.tm_sec = from_bcd(s, cmos(s, RTC_SECONDS));
    t.tm_min = from_bcd(s, cmos(s, RTC_MINUTES));
    t.tm_hour = from_bcd(s, cmos(s, RTC_HOURS) & 0x7F);
    if (!(cmos(s, RTC_REG_B) & RTC_24H) && (cmos(s, RTC_HOURS) & 0x80))
        t.tm_hour += 12;
    t.tm_wday = from_bcd(s, cmos(s, RTC_DAY_OF_WEEK));
    t.tm_mday = from_bcd(s, cmos(s, RTC_DAY_OF_MONTH));
    t.tm_mon = from_bcd(s, cmos(s, RTC_MONTH)) - 1;
    // Two digits are taken as 20xx: 24 gives 124, counted from 1900.
    t.tm_year = from_bcd(s, cmos(s, RTC_YEAR)) + 100;
    send_timeoffset_req(tm_seconds(t) - tm_seconds(old));
}

// Register B must be set before this runs, since it picks BCD or binary and 12 or 24 hours. At
// 15:00 in 12-hour BCD the hour byte is 0x83.
void copy_date(RTCState *s)
{
    const tm &t = s->current_tm;
    cmos(s, RTC_SECONDS) = to_bcd(s, t.tm_sec);
    cmos(s, RTC_MINUTES) = to_bcd(s, t.tm_min);
    if (cmos(s, RTC_REG_B) & RTC_24H) {
        cmos(s, RTC_HOURS) = to_bcd(s, t.tm_hour);
    } else {
        u8 h = to_bcd(s, t.tm_hour % 12);
        cmos(s, RTC_HOURS) = t.tm_hour >= 12 ? h | 0x80 : h;
    }
    cmos(s, RTC_DAY_OF_WEEK) = to_bcd(s, t.tm_wday);
    cmos(s, RTC_DAY_OF_MONTH) = to_bcd(s, t.tm_mday);
    cmos(s, RTC_MONTH) = to_bcd(s, t.tm_mon + 1);
    cmos(s, RTC_YEAR) = to_bcd(s, t.tm_year % 100);
}

int days_in_month(int month, int year)
{
    static const u8 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return days[month];
}

// Comparing with < also brings back a value the guest set out of range: 75 seconds becomes 0, with
// a carry, at the next step.
void next_second(tm &t)
{
    if (++t.tm_sec < 60)
        return;
    t.tm_sec = 0;
    if (++t.tm_min < 60)
        return;
    t.tm_min = 0;
    if (++t.tm_hour < 24)
        return;
    t.tm_hour = 0;
    if (++t.tm_wday > 6)
        t.tm_wday = 0;
    // The month is checked before it indexes the day table. A month byte of 0 from the guest gives
    // tm_mon -1, which moves on to January here.
    int mday = t.tm_mday + 1;
    if (mday < 1) {
        mday = 1;
    } else if (t.tm_mon < 0 || t.tm_mon > 11 || mday > days_in_month(t.tm_mon, t.tm_year + 1900)) {
        mday = 1;
        if (++t.tm_mon > 11) {
            t.tm_mon = 0;
            t.tm_year++;
        }
    }
    t.tm_mday = mday;
}

void update_second(void *opaque)
{
    domain *d = static_cast<domain *>(opaque);
    RTCState *s = vrtc(d);
    spin_lock(&s->lock);
    s_time_t now = rtc_now(d);
    if (now - s->next_second_time > MAX_BEHIND_NS) {
        u64 behind = static_cast<u64>(now - s->next_second_time);
        (void)do_div(behind, static_cast<u32>(SECOND_NS));
        printk("<1>%s:%d: HVM RTC: dom %u skipping %llu seconds\n", __FILE__, __LINE__,
               d->domain_id, static_cast<unsigned long long>(behind));
        s->next_second_time = now;
    }
    // With the divider not running the time stands still, but the schedule moves on, so starting
    // it again meets no backlog of seconds.
    if ((cmos(s, RTC_REG_A) & RTC_DIV_MASK) != RTC_DIV_RUNNING) {
        s->next_second_time += SECOND_NS;
        set_rtc_timer(d, &s->second_timer, s->next_second_time);
    } else {
        // SET holds back the flag and the copy to the bytes, not current_tm.
        next_second(s->current_tm);
        if (!(cmos(s, RTC_REG_B) & RTC_SET))
            cmos(s, RTC_REG_A) |= RTC_UIP;
        // next_second_time still names this second; update_second2 moves it on.
        set_rtc_timer(d, &s->second_timer2, s->next_second_time + UPDATE_CYCLE_NS);
    }
    spin_unlock(&s->lock);
}

bool alarm_field_matches(RTCState *s, u8 alarm, int now)
{
    return (alarm & ALARM_DONT_CARE) == ALARM_DONT_CARE || from_bcd(s, alarm) == now;
}

void update_second2(void *opaque)
{
    domain *d = static_cast<domain *>(opaque);
    RTCState *s = vrtc(d);
    spin_lock(&s->lock);
    u8 b = cmos(s, RTC_REG_B);
    if (!(b & RTC_SET))
        copy_date(s);
    const tm &t = s->current_tm;
    if ((b & RTC_AIE) && alarm_field_matches(s, cmos(s, RTC_SECONDS_ALARM), t.tm_sec) &&
        alarm_field_matches(s, cmos(s, RTC_MINUTES_ALARM), t.tm_min) &&
        alarm_field_matches(s, cmos(s, RTC_HOURS_ALARM), t.tm_hour)) {
        cmos(s, RTC_REG_C) |= RTC_IRQF | RTC_AF;
        pulse_irq(d);
    }
    if ((b & RTC_UIE) && !(b & RTC_SET)) {
        cmos(s, RTC_REG_C) |= RTC_IRQF | RTC_UF;
        pulse_irq(d);
    }
    // Cleared after the copy, so a guest that sees it clear reads a finished date.
    cmos(s, RTC_REG_A) &= static_cast<u8>(~RTC_UIP);
    // Counted from the planned time, not from now, so late callbacks do not add up to drift.
    s->next_second_time += SECOND_NS;
    set_rtc_timer(d, &s->second_timer, s->next_second_time);
    spin_unlock(&s->lock);
}

void write_register(domain *d, u8 index, u8 value)
{
    RTCState *s = vrtc(d);
    spin_lock(&s->lock);
    switch (index) {
    case RTC_SECONDS_ALARM:
    case RTC_MINUTES_ALARM:
    case RTC_HOURS_ALARM:
        cmos(s, index) = value;
        break;
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        cmos(s, index) = value;
        // With SET clear a byte takes effect at once; with SET on, bytes gather until a write to
        // register B clears it.
        if (!(cmos(s, RTC_REG_B) & RTC_SET))
            set_time(s);
        break;
    case RTC_REG_A:
        // The guest cannot change UIP: writing 0xA6 over 0x26 leaves 0x26.
        cmos(s, RTC_REG_A) = static_cast<u8>((value & ~RTC_UIP) | (cmos(s, RTC_REG_A) & RTC_UIP));
        timer_update(d);
        break;
    case RTC_REG_B:
        // Turning SET on ends an update in progress. Turning it off loads the gathered bytes,
        // before the new B is stored, so they are read in the old B's format.
        if (value & RTC_SET)
            cmos(s, RTC_REG_A) &= static_cast<u8>(~RTC_UIP);
        else if (cmos(s, RTC_REG_B) & RTC_SET)
            set_time(s);
        cmos(s, RTC_REG_B) = value;
        timer_update(d);
        break;
    default:  // C and D are read-only
        break;
    }
    spin_unlock(&s->lock);
}

u8 read_register(domain *d, u8 index)
{
    RTCState *s = vrtc(d);
    spin_lock(&s->lock);
    // Reading register C acknowledges the interrupt, so the value is taken before the flags are
    // cleared.
    u8 value = cmos(s, index);
    if (index == RTC_REG_C) {
        hvm_isa_irq_deassert(d, RTC_IRQ);
        cmos(s, RTC_REG_C) = 0;
    }
    spin_unlock(&s->lock);
    return value;
}

}  // namespace

int handle_rtc_io(int dir, u32 port, u32 bytes, u32 *val)
{
    domain *d = current->domain;
    RTCState *s = vrtc(d);
    if (bytes != 1) {
        guest_printk(GLOG_WARNING, d->domain_id, "HVM_RTC bas access\n");
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    if (dir == IOREQ_DIR_WRITE && port == 0x70) {
        // Bit 7 is not part of the index. The index is kept even when it is refused, so that the
        // data access after it is refused too.
        s->hw.cmos_index = static_cast<u8>(*val & 0x7F);
        return s->hw.cmos_index <= RTC_REG_D ? X86EMUL_RC_OK : X86EMUL_RC_CANNOT;
    }
    u8 index = s->hw.cmos_index;
    if (index > RTC_REG_D)
        return X86EMUL_RC_CANNOT;
    if (dir == IOREQ_DIR_WRITE) {
        write_register(d, index, static_cast<u8>(*val));
        return X86EMUL_RC_OK;
    }
    *val = port == 0x70 ? 0xFF : read_register(d, index);
    return X86EMUL_RC_OK;
}

// Stops the periodic interrupt; the registers and the running clock keep their values.
void rtc_reset(domain *d)
{
    RTCState *s = vrtc(d);
    destroy_periodic_time(&s->pt);
    s->pt.source = pt_source_isa;
}

void rtc_init(domain *d)
{
    RTCState *s = vrtc(d);
    spin_lock_init(&s->lock);
    unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
    init_timer(&s->second_timer, update_second, d, cpu);
    init_timer(&s->second_timer2, update_second2, d, cpu);
    register_portio_handler(d, 0x70, 2, handle_rtc_io);
    rtc_reset(d);

    spin_lock(&s->lock);
    // The divider runs and the rate is 6, but with PIE clear in register B no periodic interrupt
    // is set up.
    cmos(s, RTC_REG_A) = 0x26;
    cmos(s, RTC_REG_B) = RTC_24H;
    cmos(s, RTC_REG_C) = 0;
    cmos(s, RTC_REG_D) = 0x80;
    // The clock starts at the host's time, its next second when the host's.
    u64 local = get_localtime_ns(d);
    // do_div leaves whole seconds in local and returns the remainder: 0.3 s into a second, the
    // next one is 0.7 s away.
    s_time_t into_second = static_cast<s_time_t>(do_div(local, static_cast<u32>(SECOND_NS)));
    s->current_tm = gmtime(static_cast<unsigned long>(local));
    copy_date(s);
    s_time_t now = rtc_now(d);
    s->next_second_time = now + SECOND_NS - into_second;
    zalt_printk("rtc_init NOW 0x%08X%08X expires 0x%08X%08X\n", static_cast<u32>(now >> 32),
                static_cast<u32>(now), static_cast<u32>(s->next_second_time >> 32),
                static_cast<u32>(s->next_second_time));
    stop_timer(&s->second_timer);
    set_rtc_timer(d, &s->second_timer2, s->next_second_time);
    spin_unlock(&s->lock);
}

void rtc_deinit(domain *d)
{
    RTCState *s = vrtc(d);
    spin_lock(&s->lock);  // a timer of it running elsewhere ends first
    spin_unlock(&s->lock);
    destroy_periodic_time(&s->pt);
    // The callback of one timer arms the other, so both must be killed.
    kill_timer(&s->second_timer);
    kill_timer(&s->second_timer2);
}

void rtc_migrate_timers(vcpu *v)
{
    // The timers follow vCPU 0, for which the periodic timer is created too; a move of another
    // vCPU must not take them along.
    if (v->vcpu_id != 0)
        return;
    RTCState *s = vrtc(v->domain);
    migrate_timer(&s->second_timer, static_cast<unsigned int>(v->processor));
    migrate_timer(&s->second_timer2, static_cast<unsigned int>(v->processor));
}

}  // namespace vyr
