// The periodic-timer core: guest time, creating sources, host timer
// expiries with missed ticks per timer mode, raising and booking ticks,
// masking, and the save, restore, migrate and reset operations.
#include <string>

#include "core/hvm/hvm_domain.h"
#include "core/hvm/irq.h"
#include "core/hvm/platform_fixture.h"
#include "core/hvm/support.h"
#include "core/bitops.h"
#include "core/pending_ops.h"

using namespace vyr;
using platform_test::lapic;

namespace {

// Ten milliseconds, well above the 0.1 ms floor, so these sources run at the period they ask for.
constexpr u64 kPeriod = MILLISECS(10);

// Drives up to three sources on vCPU 0 by hand: the test expires the host timer, lets
// pt_update_irq raise the line and books the tick with deliver, taking the place of the VM entry
// path.
class PeriodicTime : public platform_test::Platform {
protected:
    void SetUp() override
    {
        Platform::SetUp();
        // create_periodic_time first destroys the record, which returns early only if its vcpu
        // pointer is null; zeroing also clears the flag of the one-time warning.
        for (periodic_time &pt : pts)
            pt = periodic_time{};
    }
    void TearDown() override
    {
        // The host timers and the vCPU's list point into pts, so the records must be taken off
        // before the platform and the fixture go away.
        for (periodic_time &pt : pts)
            destroy_periodic_time(&pt);
        Platform::TearDown();
    }
    // Not due until the test expires it.
    periodic_time &isa_source(int i, u8 line, u64 period, u64 delta = MILLISECS(100))
    {
        // Set first: creation asserts that the source is known and uses it to work out the first
        // deadline.
        pts[i].source = pt_source_isa;
        create_periodic_time(v0, &pts[i], delta, period, line, count_cb, &cb_calls);
        return pts[i];
    }
    // The host timer expires late_ns after the record's scheduled time.
    void expire(periodic_time &pt, s_time_t late_ns = 0)
    {
        // Lateness is measured from the record's deadline, not from the host timer's, so the
        // deadline is moved into the past while the timer itself is due now.
        pt.scheduled = NOW() - late_ns;
        set_timer(&pt.timer, NOW());
        run_timers();
    }
    // The level held by the routing, which stays high until it is deasserted, whether or not the
    // guest has taken the interrupt.
    bool line_high(unsigned int isa) { return (hd().irq.isa_irq >> isa) & 1; }
    // The interrupt assist's part after an injection of ISA line `line`
    // through the PIC (no ICW2 written: the vector is the line).
    void deliver(u8 line) { pt_intr_post(v0, {hvm_intsrc_pic, line}); }
    void set_mode(u64 mode) { hd().params[HVM_PARAM_TIMER_MODE] = mode; }
    bool printed(const char *text) { return fake_host::printed().find(text) != std::string::npos; }

    static void count_cb(vcpu *, void *p) { ++*static_cast<int *>(p); }

    periodic_time pts[3];
    int cb_calls = 0;
};

TEST_F(PeriodicTime, GuestTimeStartsAtZeroAndNeverGoesBack)
{
    EXPECT_EQ(hvm_get_guest_time(v0), 0u);
    hvm_set_guest_time(v1, 5000);
    EXPECT_EQ(hvm_get_guest_time(v1), 5000u);
    EXPECT_EQ(hvm_get_guest_time(v0), 0u);  // per-vCPU offsets
    advance_guest_ns(1000);
    EXPECT_EQ(hvm_get_guest_time(v0), 1000u);
    // The unsigned value wraps, so adding it takes 400 away. The raw time falls to 600 and the
    // guest still sees 1000; 500 more makes 1100, which is later than anything seen and is shown.
    advance_guest_ns(-400ull);  // another CPU's system time lags
    EXPECT_EQ(hvm_get_guest_time(v0), 1000u);
    advance_guest_ns(500);
    EXPECT_EQ(hvm_get_guest_time(v0), 1100u);
}

TEST_F(PeriodicTime, CreationSchedulesTheFirstExpiry)
{
    periodic_time &isa = isa_source(0, 3, kPeriod, MILLISECS(10));
    EXPECT_EQ(isa.scheduled, NOW() + MILLISECS(10));
    EXPECT_TRUE(isa.on_list);
    EXPECT_EQ(isa.timer.expires, isa.scheduled);

    pts[1].source = pt_source_lapic;
    // Half of the delta is added for a periodic LAPIC source: 10 + 5 = 15 ms.
    create_periodic_time(v0, &pts[1], MILLISECS(10), kPeriod, 0xEF, nullptr, nullptr);
    EXPECT_EQ(pts[1].scheduled, NOW() + MILLISECS(15));  // between the other ticks
    // Uses a record that is still on the list, which creation removes before starting again.
    create_periodic_time(v0, &pts[1], MILLISECS(10), 0, 0xEF, nullptr, nullptr);
    EXPECT_EQ(pts[1].scheduled, NOW() + MILLISECS(10));  // one-shot: not pushed back
    EXPECT_TRUE(pts[1].one_shot);
}

TEST_F(PeriodicTime, ShortPeriodsRunAtTheFloorWithOneWarningPerRecord)
{
    EXPECT_EQ(isa_source(0, 3, 1).period, 100000u);
    EXPECT_TRUE(printed("HVM_PlatformTime: program too small period 1"));
    // Cleared so that the absence of a second warning can be seen; the first one would still be
    // found otherwise.
    fake_host::printed().clear();
    EXPECT_EQ(isa_source(0, 3, 99999).period_cycles, 100000u);
    EXPECT_FALSE(printed("too small"));  // warned once for this record
    // Exactly the floor is accepted without a warning, as the check is for less than it.
    EXPECT_EQ(isa_source(1, 4, 100000).period, 100000u);
    EXPECT_FALSE(printed("too small"));
    // The flag belongs to the record, so another record warns for itself.
    EXPECT_EQ(isa_source(2, 5, 99999).period, 100000u);
    EXPECT_TRUE(printed("period 99999"));
}

// The number of ticks that must be pending in a timer mode after one late expiry.
struct missed_case {
    const char *name;
    u64 mode;
    u32 pending;
};

class MissedTicks : public PeriodicTime, public ::testing::WithParamInterface<missed_case> {};

// The expiry is 35 ms late with a 10 ms period. It counts one tick and moves the deadline on by 10
// ms, which leaves 25 ms missed: 2 + 1 = 3 more ticks, and a deadline at -35 + 10 + 30 = 5 ms from
// now, half a period.
TEST_P(MissedTicks, ExpiryThreeAndAHalfPeriodsLate)
{
    set_mode(GetParam().mode);
    periodic_time &pt = isa_source(0, 3, kPeriod, MILLISECS(1));
    expire(pt, 3 * kPeriod + kPeriod / 2);
    EXPECT_EQ(pt.pending_intr_nr, GetParam().pending);
    EXPECT_EQ(pt.scheduled, NOW() + static_cast<s_time_t>(kPeriod / 2));
    EXPECT_EQ(pt.timer.expires, pt.scheduled);  // re-armed
}

// Only drop_missed ignores the three missed ticks. single_catchup counts them all here, since it
// merges them only when the interrupt is booked.
INSTANTIATE_TEST_SUITE_P(Modes, MissedTicks,
                         ::testing::Values(missed_case{"hold_guest_time", 0, 4},
                                           missed_case{"replay_missed", 1, 4},
                                           missed_case{"drop_missed", 2, 1},
                                           missed_case{"single_catchup", 3, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PeriodicTime, OneShotDeliversOnceAndLeavesTheList)
{
    periodic_time &pt = isa_source(0, 3, 0);
    expire(pt);
    EXPECT_EQ(pt.pending_intr_nr, 1u);
    EXPECT_FALSE(active_timer(&pt.timer));  // not re-armed
    pt_update_irq(v0);
    EXPECT_TRUE(line_high(3));
    EXPECT_TRUE(pt.irq_issued);
    deliver(3);
    EXPECT_FALSE(pt.on_list);
    EXPECT_EQ(cb_calls, 1);
    // Lowered by hand, as booking leaves the line high; only then does a low line show that the
    // second pt_update_irq raised nothing.
    hvm_isa_irq_deassert(d, 3);
    pt_update_irq(v0);
    EXPECT_FALSE(line_high(3));
}

// Both sources start at the same guest time with the same period. The newer one stands at the head
// of the list, and an equal due time doesn't displace it.
TEST_F(PeriodicTime, EqualDueTimesGoToTheNewestSource)
{
    periodic_time &a = isa_source(0, 3, kPeriod);
    periodic_time &b = isa_source(1, 4, kPeriod);
    expire(a);
    expire(b);
    pt_update_irq(v0);
    EXPECT_TRUE(line_high(4));
    EXPECT_FALSE(line_high(3));
    deliver(4);
    EXPECT_EQ(b.pending_intr_nr, 0u);
    pt_update_irq(v0);  // b is now due a period later
    EXPECT_TRUE(line_high(3));
}

// Takes a single interrupt with several ticks outstanding and checks what each mode leaves
// pending, where the next due time counts from and whether the guest's clock moves.
TEST_F(PeriodicTime, BookingPerTimerMode)
{
    struct {
        u64 mode;
        u32 pending;
        u64 last, guest;
    } cases[] = {
        {tmode_hold_guest_time, 3, kPeriod, kPeriod},  // guest time pulled forward
        {tmode_replay_missed, 3, kPeriod, 0},
        {tmode_drop_missed, 0, 0, 0},
        {tmode_single_catchup, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The first mode moves the guest's clock, so both the domain's time and the vCPU's offset
        // go back to 0 before each case.
        hvm_init_guest_time(d);
        v0->arch.hvm_vcpu.stime_offset = 0;
        set_mode(c.mode);
        periodic_time &pt = isa_source(0, 3, kPeriod);
        // 30 ms late: one tick for the expiry, then 20 ms missed gives 2 + 1 = 3 more. The
        // catch-up modes book one of the four and keep three; the other two end at zero.
        expire(pt, 3 * kPeriod);  // four ticks due (drop_missed: one)
        pt_update_irq(v0);
        deliver(3);
        EXPECT_EQ(pt.pending_intr_nr, c.pending);
        EXPECT_EQ(pt.last_plt_gtime, c.last);
        EXPECT_EQ(hvm_get_guest_time(v0), c.guest);
        EXPECT_FALSE(pt.irq_issued);
        hvm_isa_irq_deassert(d, 3);
    }
    // One call for each booked interrupt, not for each tick it stood for.
    EXPECT_EQ(cb_calls, 4);
}

// Booking requires both an issued source and a matching vector; each delivery here fails one of
// the two and must leave the tick pending.
TEST_F(PeriodicTime, AcknowledgementOfAnotherVectorBooksNothing)
{
    periodic_time &pt = isa_source(0, 3, kPeriod);
    expire(pt);
    deliver(3);  // not raised yet: not issued
    EXPECT_EQ(pt.pending_intr_nr, 1u);
    pt_update_irq(v0);
    deliver(4);
    pt_intr_post(v0, {hvm_intsrc_lapic, 3});  // the IOAPIC entry's vector is 0
    EXPECT_EQ(pt.pending_intr_nr, 1u);
    EXPECT_EQ(cb_calls, 0);
}

TEST_F(PeriodicTime, IsaSourceMaskedOnlyWhenBothControllersMaskIt)
{
    periodic_time &pt = isa_source(0, 0, kPeriod);
    expire(pt);
    hd().vpic[0].imr = 0x01;  // PIC line 0 masked, IOAPIC pin 2 unmasked
    hd().vioapic->hw.redirtbl[2].fields.mask = 0;
    pt_update_irq(v0);
    EXPECT_TRUE(pt.irq_issued);

    // Reset by hand, as no interrupt was booked; otherwise the checks below would see the mark of
    // the first raise.
    pt.irq_issued = false;
    hvm_isa_irq_deassert(d, 0);
    hd().vioapic->hw.redirtbl[2].fields.mask = 1;
    pt_update_irq(v0);
    EXPECT_FALSE(pt.irq_issued);
    EXPECT_FALSE(line_high(0));

    // The PIC line is open again but doesn't reach the vCPU, so the decision falls to the IOAPIC
    // pin, which is still masked.
    hd().vpic[0].imr = 0;
    lapic().accept_pic = false;  // the PIC does not reach the vCPU
    pt_update_irq(v0);
    EXPECT_FALSE(pt.irq_issued);
}

TEST_F(PeriodicTime, LapicSourceRaisesItsVectorUnlessMasked)
{
    pts[0].source = pt_source_lapic;
    create_periodic_time(v0, &pts[0], 0, kPeriod, 0xEF, nullptr, nullptr);
    expire(pts[0]);
    // Tries the two ways of blocking the source one after the other. The tick stays pending
    // through both, so the third call can still raise it.
    lapic().lvtt = APIC_LVT_MASKED;
    pt_update_irq(v0);
    lapic().lvtt = 0;
    lapic().hw_disabled = true;
    pt_update_irq(v0);
    EXPECT_TRUE(lapic().irqs.empty());
    lapic().hw_disabled = false;
    pt_update_irq(v0);
    ASSERT_EQ(lapic().irqs.size(), 1u);
    EXPECT_EQ(lapic().irqs[0].vector, 0xEFu);
    EXPECT_EQ(lapic().irqs[0].trig, 0u);
    // A LAPIC source is matched by its own vector, without looking at either interrupt controller.
    pt_intr_post(v0, {hvm_intsrc_lapic, 0xEF});
    EXPECT_EQ(pts[0].pending_intr_nr, 0u);
}

TEST_F(PeriodicTime, ResetRestartsEverySourceAPeriodFromNow)
{
    periodic_time &pt = isa_source(0, 3, kPeriod);
    expire(pt, 2 * kPeriod);
    // An odd amount of guest time tells a due time restarted from now apart from one that was
    // merely zeroed.
    advance_guest_ns(777);
    pt_reset(v0);
    EXPECT_EQ(pt.pending_intr_nr, 0u);
    EXPECT_EQ(pt.last_plt_gtime, 777u);
    EXPECT_EQ(pt.scheduled, NOW() + static_cast<s_time_t>(kPeriod));
    EXPECT_EQ(pt.timer.expires, pt.scheduled);
}

TEST_F(PeriodicTime, SaveFreezesAndRestoreThaws)
{
    set_mode(tmode_hold_guest_time);
    periodic_time &pt = isa_source(0, 3, kPeriod, kPeriod);
    advance_guest_ns(1234);
    pt_save_timer(v0);
    EXPECT_FALSE(active_timer(&pt.timer));
    EXPECT_EQ(v0->arch.hvm_vcpu.guest_time, 1234u);
    // Time that passes between save and restore; restoring the saved 1234 hides it from the guest.
    advance_guest_ns(5000);
    pt_restore_timer(v0);
    EXPECT_TRUE(active_timer(&pt.timer));
    EXPECT_EQ(hvm_get_guest_time(v0), 1234u);  // the time away is not seen
    EXPECT_EQ(v0->arch.hvm_vcpu.guest_time, 0u);

    // With the blocked flag set, saving must return before it stops the timer that restore has
    // just armed.
    set_bit(PAUSEF_blocked, &v0->pause_flags);  // blocked: timers must wake it
    pt_save_timer(v0);
    clear_bit(PAUSEF_blocked, &v0->pause_flags);
    EXPECT_TRUE(active_timer(&pt.timer));
}

TEST_F(PeriodicTime, MigrateMovesTheHostTimers)
{
    periodic_time &pt = isa_source(0, 3, kPeriod, kPeriod);
    v0->processor = 1;
    pt_migrate(v0);
    // The vCPU's processor is put back before the check: the host timer stays on CPU 1 until
    // pt_migrate is called again.
    v0->processor = 0;
    EXPECT_EQ(pt.timer.cpu, 1);
    pt_migrate(v0);
    EXPECT_EQ(pt.timer.cpu, 0);
}

// A zeroed record has no vCPU, so the call must return before it looks for a lock.
TEST_F(PeriodicTime, DestroyingANeverCreatedRecordIsHarmless)
{
    periodic_time pt{};
    destroy_periodic_time(&pt);
    EXPECT_FALSE(pt.on_list);
}

// PIT channel 0 through the periodic timers, the routing, the PIC and the
// acknowledgement, as the interrupt assist drives them tick after tick.
TEST_F(PeriodicTime, PitTicksReachTheGuestThroughThePic)
{
    out(0x20, 0x11);
    out(0x21, 0x08);
    out(0x21, 0x04);
    out(0x21, 0x01);
    // Channel 0, low byte then high byte, mode 2. The count 0x2E9C is 11932, which at the PIT's
    // 1193182 Hz lasts about 10000151 ns, the step used in the loop.
    out(0x43, 0x34);
    out(0x40, 0x9C);
    out(0x40, 0x2E);
    PITState &pit = hd().pl_time.vpit;
    for (int tick = 1; tick <= 5; tick++) {
        SCOPED_TRACE(tick);
        expire(pit.pt0);
        // Exactly one period of guest time per tick, so the due time and the guest's clock stay
        // equal and the expected values are plain multiples.
        advance_guest_ns(10000151);
        pt_update_irq(v0);
        hvm_intack a = hvm_vcpu_has_pending_irq(v0);
        ASSERT_EQ(a.source, hvm_intsrc_pic);
        a = hvm_vcpu_ack_pending_irq(v0, a);
        ASSERT_EQ(a.vector, 0x08);
        pt_intr_post(v0, a);
        out(0x20, 0x20);
        EXPECT_EQ(pit.pt0.pending_intr_nr, 0u);
        EXPECT_EQ(pit.pt0.last_plt_gtime, tick * 10000151ull);
        // The counter restarts from its count at each tick the guest takes.
        EXPECT_EQ(pit.count_load_time[0], static_cast<s64>(hvm_get_guest_time(v0)));
        EXPECT_EQ(hvm_vcpu_has_pending_irq(v0).source, hvm_intsrc_none);
    }
}

// In mode 4 the channel must run as a one-shot source, so a single count gives a single interrupt.
TEST_F(PeriodicTime, PitModeFourGivesExactlyOneInterrupt)
{
    out(0x43, 0x38);  // channel 0, word, mode 4
    out(0x40, 0xA9);
    out(0x40, 0x04);  // 1193: about 1 ms
    PITState &pit = hd().pl_time.vpit;
    ASSERT_TRUE(pit.pt0.one_shot);
    expire(pit.pt0);
    pt_update_irq(v0);
    hvm_intack a = hvm_vcpu_ack_pending_irq(v0, hvm_vcpu_has_pending_irq(v0));
    ASSERT_EQ(a.source, hvm_intsrc_pic);
    // Booking takes the source off the list, and the expiry didn't arm its timer again, so the
    // second round below finds nothing to raise.
    pt_intr_post(v0, a);
    out(0x20, 0x20);
    EXPECT_FALSE(pit_channel0_enabled(d));
    EXPECT_FALSE(active_timer(&pit.pt0.timer));
    run_timers();
    pt_update_irq(v0);
    EXPECT_EQ(hvm_vcpu_has_pending_irq(v0).source, hvm_intsrc_none);
}

}  // namespace
