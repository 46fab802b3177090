// The 8254 through its ports over guest time: counting modes 0-5, latches,
// read-back, access modes, channel 0's interrupt source and port 0x61.
#include <string>

#include "core/hvm/hvm_domain.h"
#include "core/hvm/platform_fixture.h"

using namespace vyr;

namespace {

class Pit : public platform_test::Platform {
protected:
    PITState &pit() { return hd().pl_time.vpit; }
    hvm_hw_pit_channel &channel(int i) { return pit().hw.channels[i]; }
    // Word access, mode m, binary; then the count.
    void program(unsigned int ch, unsigned int mode, unsigned int count)
    {
        out(0x43, (ch << 6) | 0x30 | (mode << 1));
        out(0x40 + ch, count & 0xFF);
        out(0x40 + ch, (count >> 8) & 0xFF);
    }
    unsigned int read_word(unsigned int ch)
    {
        unsigned int low = in(0x40 + ch);
        return low | (in(0x40 + ch) << 8);
    }
    unsigned int latched_count(unsigned int ch)
    {
        out(0x43, ch << 6);  // counter latch
        return read_word(ch);
    }
    unsigned int status(unsigned int ch)
    {
        out(0x43, 0xE0 | (2u << ch));  // read-back of the status only
        return in(0x40 + ch);
    }
    bool printed(const char *text) { return fake_host::printed().find(text) != std::string::npos; }
};

TEST_F(Pit, ResetState)
{
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(channel(i).mode, 0xFF) << i;
        EXPECT_EQ(channel(i).count, 0x10000u) << i;
        EXPECT_EQ(channel(i).gate, i == 2 ? 0 : 1) << i;
    }
    EXPECT_FALSE(pit_channel0_enabled(d));
    bool served;
    in(0x61, 1, &served);
    EXPECT_TRUE(served);
    in(0x44, 1, &served);
    EXPECT_FALSE(served);
}

struct count_case {
    unsigned int mode;
    unsigned long long elapsed_ns;
    unsigned int count, out;
};

class PitCount : public Pit, public ::testing::WithParamInterface<count_case> {};

// Count 1000 on channel 1; 596, 1000 and 1193 input ticks have passed.
TEST_P(PitCount, CountAndOutputFromGuestTime)
{
    const count_case &c = GetParam();
    program(1, c.mode, 1000);
    advance_guest_ns(c.elapsed_ns);
    EXPECT_EQ(latched_count(1), c.count);
    EXPECT_EQ(status(1), (c.out << 7) | 0x30 | (c.mode << 1));
    EXPECT_FALSE(pit_channel0_enabled(d));  // only channel 0 interrupts
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PitCount,
    ::testing::Values(count_case{0, 500000, 404, 0}, count_case{0, 838200, 0, 1},
                      count_case{0, 1000000, 65343, 1}, count_case{1, 500000, 404, 1},
                      count_case{1, 1000000, 65343, 0}, count_case{2, 500000, 404, 0},
                      count_case{2, 838200, 1000, 1}, count_case{2, 1000000, 807, 0},
                      count_case{3, 500000, 808, 0}, count_case{3, 1000000, 614, 1},
                      count_case{4, 500000, 404, 0}, count_case{4, 838200, 0, 1},
                      count_case{4, 1000000, 65343, 0}, count_case{5, 838200, 0, 1},
                      count_case{5, 1000000, 65343, 0}));

TEST_F(Pit, ModeFieldsSixAndSevenAreTwoAndThree)
{
    out(0x43, 0x40 | 0x30 | (7 << 1) | 1);  // channel 1, mode 7, BCD
    EXPECT_EQ(channel(1).mode, 3);
    EXPECT_EQ(channel(1).bcd, 1);
    out(0x43, 0x40 | 0x30 | (6 << 1));
    EXPECT_EQ(channel(1).mode, 2);
}

TEST_F(Pit, LatchHoldsTheValueUntilRead)
{
    program(2, 2, 5000);
    advance_guest_ns(500000);  // 596 ticks
    out(0x43, 0x80);
    advance_guest_ns(500000);
    out(0x43, 0x80);  // ignored: a count is latched
    EXPECT_EQ(read_word(2), 5000u - 596);
    EXPECT_EQ(channel(2).count_latched, 0);
    EXPECT_EQ(latched_count(2), 5000u - 1193);
}

TEST_F(Pit, ReadBackLatchesStatusThenCount)
{
    program(0, 2, 11932);
    advance_guest_ns(1000000);  // 1193 ticks
    out(0x43, 0xC2);            // count and status of channel 0
    EXPECT_EQ(in(0x40), 0x34u);  // output low, word, mode 2
    EXPECT_EQ(read_word(0), 11932u - 1193);

    out(0x43, 0xD2);  // count only
    EXPECT_EQ(channel(0).status_latched, 0);
    EXPECT_EQ(read_word(0), 11932u - 1193);
    out(0x43, 0xE2);  // status only
    EXPECT_EQ(channel(0).count_latched, 0);
    EXPECT_EQ(in(0x40), 0x34u);
    EXPECT_EQ(channel(0).status_latched, 0);
}

TEST_F(Pit, AccessModes)
{
    out(0x43, 0x40 | 0x10 | (2 << 1));  // channel 1, low byte only
    out(0x41, 0x34);
    EXPECT_EQ(channel(1).count, 0x34u);
    EXPECT_EQ(in(0x41), 0x34u);
    EXPECT_EQ(in(0x41), 0x34u);

    out(0x43, 0x40 | 0x20 | (2 << 1));  // high byte only
    out(0x41, 0x12);
    EXPECT_EQ(channel(1).count, 0x1200u);
    EXPECT_EQ(in(0x41), 0x12u);
    out(0x43, 0x40);  // latch in high-byte mode: one read
    EXPECT_EQ(in(0x41), 0x12u);
    EXPECT_EQ(channel(1).count_latched, 0);

    program(1, 2, 0x0102);
    EXPECT_EQ(in(0x41), 0x02u);  // the live counter, low then high
    EXPECT_EQ(in(0x41), 0x01u);
    EXPECT_EQ(in(0x41), 0x02u);
}

TEST_F(Pit, ChannelZeroSourcePerMode)
{
    program(0, 2, 11932);
    ASSERT_TRUE(pit_channel0_enabled(d));
    periodic_time &pt = pit().pt0;
    EXPECT_EQ(pt.period, 10000151u);
    EXPECT_FALSE(pt.one_shot);
    EXPECT_EQ(pt.irq, 0);
    EXPECT_EQ(pt.source, pt_source_isa);
    EXPECT_EQ(pt.scheduled, NOW() + 10000151);

    program(0, 3, 0);  // 65536
    EXPECT_EQ(pt.period, 54925401u);

    out(0x43, 0x30);  // mode 0: the source runs on until the next count
    EXPECT_TRUE(pit_channel0_enabled(d));
    out(0x40, 0x10);
    out(0x40, 0x00);
    EXPECT_FALSE(pit_channel0_enabled(d));

    program(0, 4, 1193);
    ASSERT_TRUE(pit_channel0_enabled(d));
    EXPECT_TRUE(pt.one_shot);
    EXPECT_EQ(pt.scheduled, NOW() + 999847);
    program(0, 5, 1193);
    EXPECT_FALSE(pit_channel0_enabled(d));
}

TEST_F(Pit, SpeakerPortAndChannelTwoGate)
{
    program(2, 2, 1000);
    advance_guest_ns(500000);
    EXPECT_EQ(in(0x61) & 0x23, 0x00u);  // gate low, speaker off, output low
    out(0x61, 0x03);  // rising gate: the count restarts
    EXPECT_EQ(latched_count(2), 1000u);
    EXPECT_EQ(in(0x61) & 0x03, 0x03u);
    advance_guest_ns(500000);
    EXPECT_EQ(latched_count(2), 404u);
    out(0x61, 0x01);  // gate stays high: no restart
    EXPECT_EQ(latched_count(2), 404u);
    EXPECT_EQ(pit().hw.speaker_data_on, 0u);
    advance_guest_ns(338200);  // 1000 ticks since the gate rose
    EXPECT_EQ(in(0x61) & 0x20, 0x20u);

    program(2, 0, 1000);  // mode 0 ignores the gate
    advance_guest_ns(500000);
    out(0x61, 0x00);
    out(0x61, 0x01);
    EXPECT_EQ(latched_count(2), 404u);
}

TEST_F(Pit, BadAccesses)
{
    program(0, 2, 1000);
    EXPECT_EQ(in(0x40, 2), 0u);
    EXPECT_TRUE(printed("PIT bad access"));
    EXPECT_EQ(in(0x43), 0u);
    EXPECT_TRUE(printed("PIT: read A1:A0=3!"));
    EXPECT_TRUE(out(0x42, 0x1234, 2));
    EXPECT_EQ(channel(2).count, 0x10000u);
    bool served;
    in(0x61, 2, &served);
    EXPECT_FALSE(served);  // one port: a word does not fit
}

}  // namespace
