// Clocks and timers: order of expiry, re-arming, the frozen virtual clock,
// the 96-bit scaling and the guest's date.
#include "dm/cutils.h"
#include "dm/run_state.h"
#include "dm/timers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

// Names in the order the callbacks ran; SetUp() empties it before each test.
std::vector<std::string> fired;

struct named {
    const char *name;
    GORFTimer *timer;
    GORFTimer *rearm = nullptr;  // armed again from the callback at `at`
    int64_t at = 0;
};

void record(void *opaque)
{
    named *n = static_cast<named *>(opaque);
    fired.push_back(n->name);
    if (n->rearm) {
        GORFTimer *t = n->rearm;
        // Cleared before arming, so a callback re-arms just once and the run ends.
        n->rearm = nullptr;
        gorf_mod_timer(t, n->at);
    }
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clocks are made once and shared by later tests, because timers keep a pointer to
        // their clock.
        if (!rt_clock) {
            init_get_clock();
            init_timers();
        }
        fired.clear();
    }
    // The timer keeps n as its callback argument, so n must live for as long as the timer can
    // still run.
    GORFTimer *arm(named *n, int64_t expire, GORFClock *clock)
    {
        n->timer = gorf_new_timer(clock, record, n);
        gorf_mod_timer(n->timer, expire);
        return n->timer;
    }
    void TearDown() override
    {
        // Each deletion brings up a new head, so the loop needs no step. The callback arguments
        // were locals of the finished test; unlinking touches just the timers, and a later test
        // can't run one with a dead argument.
        for (GORFTimer **list = gorf_active_timers(rt_clock); *list;)
            gorf_del_timer(*list);
    }
};

TEST_F(Timers, DueTimersRunInExpiryThenArmingOrder)
{
    named a{"a", nullptr}, b{"b", nullptr}, c{"c", nullptr}, d{"d", nullptr};
    arm(&a, 30, rt_clock);
    arm(&b, 10, rt_clock);
    arm(&c, 10, rt_clock);
    arm(&d, 1000000000000ll, rt_clock);
    // The tests pass a made-up current time, so no real waiting is involved. It equals a's expiry,
    // which shows that the limit is inclusive.
    gorf_run_timers(gorf_active_timers(rt_clock), 30);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_TRUE(gorf_timer_pending(d.timer));
    EXPECT_FALSE(gorf_timer_pending(a.timer));
    gorf_del_timer(d.timer);
    EXPECT_FALSE(gorf_timer_pending(d.timer));
}

TEST_F(Timers, RearmedDueTimerRunsAgainInTheSameCall)
{
    named a{"a", nullptr}, b{"b", nullptr};
    arm(&a, 5, rt_clock);
    arm(&b, 50, rt_clock);
    a.rearm = a.timer;
    a.at = 20;  // still due at 20
    gorf_run_timers(gorf_active_timers(rt_clock), 20);
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "a"}));
}

TEST_F(Timers, AdvanceMovesOnlyEarlier)
{
    named a{"a", nullptr}, b{"b", nullptr};
    arm(&a, 100, rt_clock);
    arm(&b, 200, rt_clock);
    gorf_advance_timer(b.timer, 300);  // later: left alone
    EXPECT_EQ(b.timer->expire_time, 200);
    gorf_advance_timer(b.timer, 50);   // earlier: moves ahead of a
    EXPECT_EQ(gorf_set_timer(a.timer, 400), 0);
    EXPECT_EQ(a.timer->expire_time, 100);
    // The list was b at 50, then a at 100; a now sits at 300, still behind b.
    gorf_mod_timer(a.timer, 300);      // re-arming an armed timer moves it
    gorf_run_timers(gorf_active_timers(rt_clock), 1000);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    GORFTimer unarmed{rt_clock, 0, record, &a, nullptr};
    gorf_advance_timer(&unarmed, 7);   // an unarmed timer is armed
    EXPECT_TRUE(gorf_timer_pending(&unarmed));
    // This timer lives on the stack and must leave the list before the test returns, or TearDown()
    // would follow a dead link.
    gorf_del_timer(&unarmed);
}

TEST_F(Timers, VirtualClockFreezesWhileStopped)
{
    vm_stop(0);
    int64_t frozen = gorf_get_clock(vm_clock);
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(gorf_get_clock(vm_clock), frozen);
    vm_start();
    int64_t resumed = gorf_get_clock(vm_clock);
    EXPECT_GE(resumed, frozen);
    EXPECT_LT(resumed - frozen, 1000000000);  // continues, no jump by the pause
    nanosleep(&pause, nullptr);
    // The pause of 2 ms lets the running clock pass the earlier reading, so a strict comparison
    // holds.
    EXPECT_GT(gorf_get_clock(vm_clock), resumed);
    vm_stop(0);
    int64_t ticks = cpu_get_ticks();
    EXPECT_EQ(cpu_get_ticks(), ticks);
}

TEST(Muldiv, WideIntermediateDoesNotOverflow)
{
    // In the third row the product needs 80 bits while the quotient still fits in 64. The second
    // multiplies and divides by the same number and must return the largest value unchanged.
    struct {
        uint64_t a;
        uint32_t b, c;
        uint64_t expect;
    } cases[] = {
        {1000, 3, 2, 1500},
        {0xFFFFFFFFFFFFFFFFull, 1000000000, 1000000000, 0xFFFFFFFFFFFFFFFFull},
        {0xFFFFFFFFFFFFull, 0xFFFFFFFF, 0x10000, 0xfffffffeffff0000ull},
        {10000000000000ull, 1000000000, 3579545, 2793651148400145ull},
    };
    for (auto &c : cases)
        EXPECT_EQ(muldiv64(c.a, c.b, c.c), c.expect) << c.a;
}

TEST(TimeDate, StartDateIsUtcWhateverLocaltimeSays)
{
    int saved_utc = rtc_utc, saved_offset = rtc_date_offset;
    struct tm start = {};
    // Years count from 1900 and months from 0, so this is 17 June 2006 at midnight.
    start.tm_year = 106;
    start.tm_mon = 5;
    start.tm_mday = 17;
    rtc_utc = 0;
    // rtc_utc = 0 would select local time, but an offset other than -1 takes precedence, which is
    // what this test checks.
    rtc_date_offset = int(time(nullptr) - mktimegm(&start));
    struct tm now;
    gorf_get_timedate(&now, 0);
    EXPECT_EQ(now.tm_year, 106);
    EXPECT_EQ(now.tm_mon, 5);
    EXPECT_EQ(now.tm_mday, 17);
    // The guest's day starts at midnight, so just the seconds spent since the offset was computed
    // may show.
    EXPECT_LT(now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec, 5);
    // Converting the date back should give an offset near 0; the margin covers a second changing
    // between the calls.
    EXPECT_LE(std::abs(gorf_timedate_diff(&now)), 2);
    // These are process-wide settings, put back for the tests that follow.
    rtc_utc = saved_utc;
    rtc_date_offset = saved_offset;
}

}  // namespace
