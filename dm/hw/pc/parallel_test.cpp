// The parallel port at LPT1 as a printer driver sees it: strobes, the
// acknowledge handshake and its interrupt; and the pass-through choice.
#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/parallel.h"
#include "dm/hw/testing/device_harness.h"

#include <vector>

namespace {

using harness::io;
using bytes = std::vector<uint8_t>;

constexpr uint32_t lpt1 = 0x378;

// The port is created by make() and not in SetUp, so that a test can first set how the channel
// answers the probe.
class Parallel : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        isa = i8259_init(nullptr);
    }
    ParallelState *make()
    {
        ParallelState *s = parallel_init(int(lpt1), isa[7], &chan.chr);
        harness::clear_core();
        return s;
    }
    gorf_irq *isa = nullptr;
    harness::test_channel chan;
};

TEST_F(Parallel, PrintingOneByteAndTheAcknowledgeCycle)
{
    make();
    // Status starts at 0xD9. The strobe clears BUSY, giving 0x59; that read clears ACK, giving
    // 0x19; that read restores both, and 0xD9 then stays. The second 0x0D for 'B' finds strobe
    // already high and sends nothing.
    EXPECT_EQ(harness::play({
                  {io::in, lpt1 + 1, 1, 0, 0xD9},
                  {io::in, lpt1 + 2, 1, 0, 0xCC},
                  {io::in, lpt1 + 0, 1, 0, 0xFF},
                  {io::out, lpt1 + 0, 1, 'A', 0},
                  {io::out, lpt1 + 2, 1, 0x0D, 0},  // strobe
                  {io::out, lpt1 + 2, 1, 0x0C, 0},
                  {io::in, lpt1 + 1, 1, 0, 0x59},
                  {io::in, lpt1 + 1, 1, 0, 0x19},
                  {io::in, lpt1 + 1, 1, 0, 0xD9},
                  {io::in, lpt1 + 1, 1, 0, 0xD9},
                  {io::out, lpt1 + 0, 1, 'B', 0},
                  {io::out, lpt1 + 2, 1, 0x0D, 0},
                  {io::out, lpt1 + 2, 1, 0x0D, 0},  // no edge: nothing sent
                  {io::in, lpt1 + 0, 1, 0, 'B'},
              }),
              "");
    EXPECT_EQ(chan.written, (bytes{'A', 'B'}));
}

TEST_F(Parallel, InitLineAndUnusedRegisters)
{
    make();
    // 0x08 leaves INIT low, which resets the status to 0xD8, without the timeout bit. 0x2C sets
    // the direction bit, so the data register shows datar, still 0xFF from reset.
    EXPECT_EQ(harness::play({
                  {io::out, lpt1 + 2, 1, 0x08, 0},
                  {io::in, lpt1 + 1, 1, 0, 0xD8},
                  {io::in, lpt1 + 2, 1, 0, 0xC8},
                  {io::out, lpt1 + 3, 1, 0x12, 0},
                  {io::out, lpt1 + 7, 1, 0x34, 0},
                  {io::in, lpt1 + 3, 1, 0, 0xFF},
                  {io::in, lpt1 + 4, 1, 0, 0xFF},
                  {io::in, lpt1 + 5, 1, 0, 0xFF},
                  {io::in, lpt1 + 6, 1, 0, 0xFF},
                  {io::in, lpt1 + 7, 1, 0, 0xFF},
                  {io::out, lpt1 + 2, 1, 0x2C, 0},  // read direction: datar
                  {io::in, lpt1 + 0, 1, 0, 0xFF},
              }),
              "");
    EXPECT_TRUE(chan.written.empty());
}

// The third board port's base is not a multiple of eight: its registers
// count from the base, not from the port number's low bits.
TEST_F(Parallel, PortAt3BCDecodesFromItsBase)
{
    constexpr uint32_t lpt3 = 0x3BC;
    // Created directly because make() is tied to LPT1. The low three bits of 0x3BC are 4, so
    // decoding by them would take the data register for EPP data.
    ASSERT_NE(parallel_init(int(lpt3), isa[7], &chan.chr), nullptr);
    EXPECT_EQ(harness::play({
                  {io::in, lpt3 + 1, 1, 0, 0xD9},
                  {io::in, lpt3 + 2, 1, 0, 0xCC},
                  {io::out, lpt3 + 0, 1, 'Z', 0},
                  {io::out, lpt3 + 2, 1, 0x0D, 0},
                  {io::out, lpt3 + 2, 1, 0x0C, 0},
                  {io::in, lpt3 + 1, 1, 0, 0x59},
                  {io::in, lpt3 + 0, 1, 0, 'Z'},
                  {io::in, lpt3 + 4, 1, 0, 0xFF},
              }),
              "");
    EXPECT_EQ(chan.written, (bytes{'Z'}));
}

TEST_F(Parallel, AcknowledgeInterrupt)
{
    make();
    // 0x1C is INTEN, SELECT and INIT with strobe low. The old control, 0xCC, has no INTEN, so this
    // write drives the line to 0; the repeat below finds INTEN set and raises it.
    harness::out(lpt1 + 2, 0x1C);
    EXPECT_EQ(harness::isa_levels(), (std::vector<harness::isa_level>{{7, 0}}));
    harness::out(lpt1 + 2, 0x1C);
    EXPECT_EQ(harness::isa_line(7), 1);
    // The status read clears the pending interrupt.
    harness::in(lpt1 + 1);
    EXPECT_EQ(harness::isa_line(7), 0);
}

TEST_F(Parallel, PassThroughWhenTheChannelAnswers)
{
    // Must come before make(): a zero answer to the status request is what selects pass-through.
    chan.ioctl_result = 0;
    ParallelState *s = make();
    EXPECT_EQ(s->hw_driver, 1);
    // Drops the probe's own request from the record.
    chan.ioctls.clear();
    harness::out(lpt1, 0x55);
    harness::out(lpt1, 0x55);  // unchanged data is not sent again
    // Besides testing the forwarding, this leaves INIT as the only line set, which the EPP write
    // below requires.
    harness::out(lpt1 + 2, 0x04);
    EXPECT_EQ(chan.ioctls, (std::vector<int>{CHR_IOCTL_PP_WRITE_DATA,
                                             CHR_IOCTL_PP_WRITE_CONTROL}));
    harness::out(lpt1 + 4, 0xAA);  // EPP data write in the write direction
    EXPECT_EQ(chan.ioctls.back(), CHR_IOCTL_PP_EPP_WRITE);
    EXPECT_EQ(harness::in(lpt1 + 0x400), 0xFFu);
    // In pass-through the data travels by control requests, so the channel's byte stream stays
    // empty.
    EXPECT_TRUE(chan.written.empty());
}

}  // namespace
