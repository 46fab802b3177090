// The unattached 8254 as a board that attaches it would drive it: counts,
// latches, read-back, gates and its output on the interrupt line.
#include "dm/hw/pc/i8254.h"
#include "dm/hw/pc/irq.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/timers.h"

#include <vector>

namespace {

using harness::io;

// Virtual time of a number of input-clock ticks.
int64_t ticks(int64_t n)
{
    return int64_t(muldiv64(uint64_t(n), uint32_t(ticks_per_sec), 1193182));
}

class Pit : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        // The reset inside pit_init loads the counts at the current virtual time, so start is tick
        // 0 for the queries in the tests.
        pit = pit_init(0x40, i8259_init(nullptr)[0]);
        start = harness::vm_time();
    }
    PITState *pit = nullptr;
    int64_t start = 0;
};

TEST_F(Pit, SquareWaveAfterReset)
{
    EXPECT_EQ(pit_get_mode(pit, 0), 3);
    EXPECT_EQ(pit_get_initial_count(pit, 0), 0x10000);
    EXPECT_EQ(pit_get_gate(pit, 0), 1);
    EXPECT_EQ(pit_get_gate(pit, 2), 0);
    // The full count changes level at tick 32768 and repeats at 65536, so 66000 is 464 ticks into
    // the second period and high again.
    struct {
        int64_t tick;
        int out;
    } cases[] = {{100, 1}, {32000, 1}, {33000, 0}, {65000, 0}, {66000, 1}};
    for (auto &c : cases)
        EXPECT_EQ(pit_get_out(pit, 0, start + ticks(c.tick)), c.out) << c.tick;
    EXPECT_EQ(harness::isa_line(0), 1);
    // Five ticks of margin keep the checks clear of the change itself, whatever the conversion
    // rounds off.
    harness::advance_vm_time(ticks(32768) + ticks(5));
    EXPECT_EQ(harness::isa_line(0), 0);
    harness::advance_vm_time(ticks(32768));
    EXPECT_EQ(harness::isa_line(0), 1);
}

TEST_F(Pit, WordCountsLatchesAndReadBack)
{
    // Virtual time stands still here, so live reads return the loaded count. The latched status
    // comes out ahead of it: 0x34 is output low, word access, mode 2.
    EXPECT_EQ(harness::play({
                  {io::out, 0x43, 1, 0x34, 0},  // channel 0, word, mode 2
                  {io::out, 0x40, 1, 0x9C, 0},
                  {io::out, 0x40, 1, 0x2E, 0},
                  {io::in, 0x40, 1, 0, 0x9C},
                  {io::in, 0x40, 1, 0, 0x2E},
                  {io::out, 0x43, 1, 0xE2, 0},  // read-back: status of channel 0
                  {io::in, 0x40, 1, 0, 0x34},
                  {io::in, 0x40, 1, 0, 0x9C},
                  {io::in, 0x40, 1, 0, 0x2E},
                  {io::in, 0x43, 1, 0, 0xFF},  // the control port is write-only
              }),
              "");
    EXPECT_EQ(pit_get_initial_count(pit, 0), 0x2E9C);
    harness::out(0x43, 0x00);  // latch channel 0
    // The latched value must survive these 100 ticks; once it is read out, the live count shows
    // them. The extra time unit covers rounding in the conversion.
    harness::advance_vm_time(ticks(100) + 1);
    EXPECT_EQ(harness::in(0x40) | harness::in(0x40) << 8, 0x2E9Cu);
    EXPECT_EQ(harness::in(0x40) | harness::in(0x40) << 8, 0x2E9Cu - 100);
}

TEST_F(Pit, ByteAccessModesAndOneShot)
{
    harness::out(0x43, 0x90);  // channel 2, low byte only, mode 0
    harness::out(0x42, 0x50);
    EXPECT_EQ(pit_get_initial_count(pit, 2), 0x50);
    EXPECT_EQ(pit_get_out(pit, 2, start), 0);
    // Mode 0 goes high after 0x50 ticks; one more tick leaves room for rounding.
    EXPECT_EQ(pit_get_out(pit, 2, start + ticks(0x51)), 1);
    harness::out(0x43, 0xA0);  // high byte only
    harness::out(0x42, 0x12);
    EXPECT_EQ(pit_get_initial_count(pit, 2), 0x1200);
    EXPECT_EQ(harness::in(0x42), 0x12u);
}

TEST_F(Pit, RisingGateRestartsOnlyInGatedModes)
{
    harness::advance_vm_time(ticks(1000));
    pit_set_gate(pit, 2, 1);  // mode 3: restarts now
    EXPECT_EQ(pit_get_gate(pit, 2), 1);
    // Restarted at tick 1000, the channel is 32000 ticks into its period and high. Without the
    // restart it would be at 33000 and low.
    EXPECT_EQ(pit_get_out(pit, 2, harness::vm_time() + ticks(32000)), 1);
    harness::out(0x43, 0xB0);  // channel 2 mode 0: the gate is only kept
    harness::out(0x42, 0x00);
    harness::out(0x42, 0x10);
    int64_t loaded = harness::vm_time();
    harness::advance_vm_time(ticks(10));
    pit_set_gate(pit, 2, 0);
    pit_set_gate(pit, 2, 1);
    // Counted from the load, 0x1001 ticks exceed the count of 0x1000. A restart ten ticks later
    // would leave 0xFF7 ticks, and the output still low.
    EXPECT_EQ(pit_get_out(pit, 2, loaded + ticks(0x1001)), 1);
}

TEST_F(Pit, SavedStateKeepsCountsDivisible)
{
    std::vector<uint8_t> saved;
    EXPECT_EQ(harness::save_and_load("i8254", 0x40, &saved), 0);
    // A channel takes 24 bytes: count, latched count, ten single bytes and load time. Channel 0
    // adds its next transition and its timer, 8 bytes each, for 88 in all.
    EXPECT_EQ(saved.size(), 3u * (4 + 2 + 10 + 8) + 8 + 8);
    EXPECT_EQ(harness::load_section("i8254", 0x40, 2, saved), -22);
    // The section opens with channel 0's four-byte count, which loading must turn from 0 into
    // 0x10000.
    for (int i = 0; i < 4; ++i)
        saved[size_t(i)] = 0;  // channel 0 count 0
    EXPECT_EQ(harness::load_section("i8254", 0x40, 1, saved), 0);
    EXPECT_EQ(pit_get_initial_count(pit, 0), 0x10000);
    EXPECT_EQ(harness::in(0x40), harness::in(0x40));  // reads without dividing by zero
}

}  // namespace
