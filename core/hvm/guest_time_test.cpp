// The guest's clocks (PM timer, PIT, TSC) count on one guest clock, the
// host's TSC at its measured rate: a step of the system time, as its
// calibration against the host's clock makes, moves none of them, and they
// advance together with the TSC.
#include <gtest/gtest.h>

#include "core/arch/tsc.h"
#include "core/arch/current.h"
#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/pmtimer.h"
#include "core/time.h"
#include "tests/support/fake_cpus.h"

using namespace vyr;

namespace {

class GuestClocks : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        hd().pl_time.vpmt = PMTState{};
        pmtimer_init(v0);
        out(0x43, 0x34);  // channel 0, mode 2, the longest count
        out(0x40, 0);
        out(0x40, 0);
    }
    void TearDown() override
    {
        pmtimer_deinit(d);
        Devices::TearDown();
    }
    struct Reading {
        u32 pm;
        unsigned int pit;  // ticks counted down since the count was loaded
        u64 tsc;  // the guest's, less its offset
    };
    Reading read()
    {
        out(0x43, 0x00);
        unsigned int count = in(0x40, 1) | in(0x40, 1) << 8;
        return {in(0x1F48, 4), (0x10000 - count) & 0xFFFF, rdtsc()};
    }
};

TEST_F(GuestClocks, FollowTheTscWhateverTheSystemTimeDoes)
{
    // On the second host CPU, whose time record may start again.
    fake_cpus::set_host_cpu(1);
    vcpu *saved = current;
    set_current(v0);
    Reading start = read();
    // The system time steps 20 ms forward, then 20 ms back, with no TSC tick.
    for (s64 step : {200000, -200000}) {
        fake_cpus::set_hostime(zalt_info.zi_get_hostime() + static_cast<u64>(step));
        init_percpu_time();
        Reading r = read();
        EXPECT_EQ(r.pm, start.pm) << step;
        EXPECT_EQ(r.pit, start.pit) << step;
        EXPECT_EQ(r.tsc, start.tsc) << step;
    }
    // 10 ms of TSC ticks: 35795 PM ticks and 11931 PIT ticks.
    fake_cpus::set_tsc(rdtsc() + static_cast<u64>(cpu_khz) * 10);
    Reading r = read();
    EXPECT_NEAR(double(r.pm - start.pm), 35795.0, 1.0);
    EXPECT_NEAR(double(r.pit - start.pit), 11931.0, 1.0);
    EXPECT_EQ(r.tsc - start.tsc, static_cast<u64>(cpu_khz) * 10);
    set_current(saved);
    fake_cpus::set_host_cpu(0);
}

}  // namespace
