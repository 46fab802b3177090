// The 16550A as the guest drives it at COM1, with a recording channel as
// the far end.
#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/serial.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/run_state.h"

#include <vector>

namespace {

using harness::io;
using bytes = std::vector<uint8_t>;

constexpr uint32_t com1 = 0x3F8;

class Uart : public harness::device_test {
protected:
    void SetUp() override
    {
        harness::device_test::SetUp();
        s = serial_init(int(com1), i8259_init(nullptr)[4], 115200, &chan.chr);
        ASSERT_NE(s, nullptr);
        harness::clear_core();
    }
    uint32_t reg(int r) { return harness::in(com1 + uint32_t(r)); }
    void set(int r, uint32_t v) { harness::out(com1 + uint32_t(r), v); }
    // 8N1 at 115200 baud.
    void fast_line()
    {
        set(3, 0x83);
        set(0, 0x01);
        set(1, 0x00);
        set(3, 0x03);
    }
    harness::test_channel chan;
    SerialState *s = nullptr;
};

// The IIR value 0x01 means no interrupt, and 0x60 in LSR means the transmitter is empty. The last
// reads go to the divider because bit 7 of LCR was set just before.
TEST_F(Uart, RegistersAfterReset)
{
    EXPECT_EQ(harness::play({
                  {io::in, com1 + 0, 1, 0, 0x00}, {io::in, com1 + 1, 1, 0, 0x00},
                  {io::in, com1 + 2, 1, 0, 0x01}, {io::in, com1 + 3, 1, 0, 0x00},
                  {io::in, com1 + 4, 1, 0, 0x08}, {io::in, com1 + 5, 1, 0, 0x60},
                  {io::in, com1 + 6, 1, 0, 0xB0}, {io::in, com1 + 7, 1, 0, 0x00},
                  {io::out, com1 + 7, 1, 0x5A, 0}, {io::in, com1 + 7, 1, 0, 0x5A},
                  {io::out, com1 + 3, 1, 0x80, 0},  // DLAB: the divider, 12
                  {io::in, com1 + 0, 1, 0, 0x0C}, {io::in, com1 + 1, 1, 0, 0x00},
              }),
              "");
}

TEST_F(Uart, LineParametersReachTheChannel)
{
    fast_line();
    ASSERT_FALSE(chan.params.empty());
    GORFSerialSetParams p = chan.params.back();
    EXPECT_EQ(p.speed, 115200);
    EXPECT_EQ(p.parity, 'N');
    EXPECT_EQ(p.data_bits, 8);
    EXPECT_EQ(p.stop_bits, 1);
    // 8 data bits and 1 stop bit make a factor of 9: 8680 * 9 = 78120 ns.
    EXPECT_EQ(s->char_transmit_time, uint64_t(1000000000 / 115200) * 9);
    set(3, 0x1F);  // 8 bits, 2 stop bits, even parity
    EXPECT_EQ(chan.params.back().parity, 'E');
    EXPECT_EQ(chan.params.back().stop_bits, 2);
    // Parity and the second stop bit raise the factor to 8 + 2 + 1 = 11, or 95480 ns.
    EXPECT_EQ(s->char_transmit_time, uint64_t(1000000000 / 115200) * 11);
    set(3, 0x4B);  // odd parity, break on
    EXPECT_EQ(chan.params.back().parity, 'O');
    // The LCR write sends the parameters first and the break second, so the break request is the
    // last one recorded.
    EXPECT_EQ(chan.ioctls.back(), CHR_IOCTL_SERIAL_SET_BREAK);
}

TEST_F(Uart, TransmitAndTransmitterEmptyInterrupt)
{
    set(0, 'h');
    set(0, 'i');
    EXPECT_EQ(chan.written, (bytes{'h', 'i'}));
    // Sending finishes inside the port write, so the transmitter already reads as empty.
    EXPECT_EQ(reg(5), 0x60u);
    set(1, 0x02);  // THRE enabled while empty: interrupt at once
    EXPECT_EQ(harness::isa_line(4), 1);
    EXPECT_EQ(reg(2), 0x02u);
    // The IIR read above acknowledged the interrupt, which is why the line has dropped and the
    // next read gives 0x01.
    EXPECT_EQ(harness::isa_line(4), 0);
    EXPECT_EQ(reg(2), 0x01u);
    set(0, '!');  // the byte leaves and the interrupt comes back
    EXPECT_EQ(harness::isa_line(4), 1);
    EXPECT_EQ(reg(2), 0x02u);
    chan.accept = 0;  // a refusing channel loses the byte, the UART goes on
    set(0, '?');
    // Still the three bytes h, i and !; the refused one was not recorded.
    EXPECT_EQ(chan.written.size(), 3u);
    EXPECT_EQ(reg(5), 0x60u);
}

TEST_F(Uart, FifoControl)
{
    set(2, 0xC7);
    EXPECT_EQ(s->recv_fifo.itl, 14);
    // 0xC0 marks the FIFOs as on and 0x01 says that nothing is pending.
    EXPECT_EQ(reg(2), 0xC1u);
    set(2, 0xC7);
    EXPECT_EQ(reg(2), 0xC1u);
    set(2, 0x00);
    EXPECT_EQ(reg(2), 0x01u);
}

TEST_F(Uart, ReceiveBelowTriggerWaitsForTheTimeout)
{
    fast_line();
    set(2, 0x47);  // FIFO on, trigger 4
    set(1, 0x01);
    EXPECT_EQ(chan.deliver({'a', 'b', 'c'}), 3);
    EXPECT_EQ(harness::isa_line(4), 0);
    EXPECT_EQ(reg(2), 0xC1u);
    int64_t four_chars = int64_t(s->char_transmit_time) * 4;
    // Stops one tick short of the deadline to pin down the exact moment; the next tick must raise
    // the interrupt.
    harness::advance_vm_time(four_chars - 1);
    EXPECT_EQ(harness::isa_line(4), 0);
    harness::advance_vm_time(1);
    EXPECT_EQ(harness::isa_line(4), 1);
    EXPECT_EQ(reg(2), 0xCCu);
    EXPECT_EQ(reg(0), uint32_t('a'));  // reading ends the timeout interrupt
    EXPECT_EQ(reg(2), 0xC1u);
    // Two bytes are left after the read, and the level is 4, so there is room for d and e while f
    // is refused.
    EXPECT_EQ(chan.deliver({'d', 'e', 'f'}), 2);  // up to the trigger level
    // Four bytes reach the level, so this is the ordinary received-data code 0x04 with the FIFO
    // bits, not the timeout code 0x0C.
    EXPECT_EQ(reg(2), 0xC4u);
    EXPECT_EQ(harness::isa_line(4), 1);
    bytes got;
    while (reg(5) & 0x01)
        got.push_back(uint8_t(reg(0)));
    EXPECT_EQ(got, (bytes{'b', 'c', 'd', 'e'}));
    EXPECT_EQ(harness::isa_line(4), 0);
    // Five data reads outside loopback, a to e, each invite the channel to send more.
    EXPECT_GE(chan.accepted_input, 5);
}

TEST_F(Uart, ReceiveWithoutFifoTakesOneByteAtATime)
{
    set(1, 0x01);
    // Without the FIFO a single byte is accepted until the guest reads it, so y has to be offered
    // again below.
    EXPECT_EQ(chan.deliver({'x', 'y'}), 1);
    EXPECT_EQ(reg(2), 0x04u);
    EXPECT_EQ(reg(5), 0x61u);
    EXPECT_EQ(reg(0), uint32_t('x'));
    EXPECT_EQ(reg(5), 0x60u);
    EXPECT_EQ(chan.deliver({'y'}), 1);
}

TEST_F(Uart, Loopback)
{
    set(4, 0x1F);
    set(0, 'L');
    EXPECT_TRUE(chan.written.empty());
    EXPECT_EQ(reg(5), 0x61u);
    EXPECT_EQ(reg(0), uint32_t('L'));
    // MCR 0x1F has its four low bits set, and each maps to one of the upper four MSR bits.
    EXPECT_EQ(reg(6), 0xF0u);  // the modem outputs read back as inputs
    set(4, 0x11);
    // Output bit 0 alone comes back as bit 5.
    EXPECT_EQ(reg(6), 0x20u);
    set(4, 0x08);
    // Out of loopback the stored modem status shows again, unchanged since reset.
    EXPECT_EQ(reg(6), 0xB0u);
}

TEST_F(Uart, LoopbackFloodStaysInTheFifo)
{
    set(2, 0x01);
    set(4, 0x10);
    // Twenty bytes, A to T, go into a receive FIFO of sixteen that the guest does not read
    // meanwhile; Q to T are dropped.
    for (int i = 0; i < 20; ++i)
        set(0, uint32_t('A' + i));
    bytes got;
    while (reg(5) & 0x01)
        got.push_back(uint8_t(reg(0)));
    EXPECT_EQ(got.size(), 16u);
    EXPECT_EQ(got.front(), 'A');
    EXPECT_EQ(got.back(), 'P');
}

TEST_F(Uart, BreakAndLineStatusInterrupt)
{
    set(1, 0x04);
    gorf_chr_event(&chan.chr, CHR_EVENT_BREAK);
    EXPECT_EQ(reg(2), 0x06u);
    EXPECT_EQ(harness::isa_line(4), 1);
    EXPECT_EQ(reg(5), 0x71u);
    EXPECT_EQ(reg(5), 0x61u);
    // Reading LSR removed the break bit. Data ready is still set, but its interrupt is not
    // enabled, so the line falls.
    EXPECT_EQ(harness::isa_line(4), 0);
    gorf_chr_event(&chan.chr, CHR_EVENT_RESET);  // other events do nothing
    EXPECT_EQ(reg(5), 0x61u);
}

TEST_F(Uart, ResetKeepsTheFifoSetting)
{
    set(2, 0x81);
    set(3, 0x03);
    set(7, 0x11);
    gorf_system_reset();
    EXPECT_EQ(reg(3), 0x00u);
    EXPECT_EQ(reg(7), 0x00u);
    // Reset does not write fcr or the trigger level; 0x81 selects entry 2 of the level table,
    // which is 8.
    EXPECT_EQ(s->fcr, 0x81);
    EXPECT_EQ(s->recv_fifo.itl, 8);
}

TEST_F(Uart, SavedState)
{
    set(3, 0x83);
    set(0, 0x01);
    set(3, 0x03);
    set(7, 0x42);
    bytes saved;
    EXPECT_EQ(harness::save_and_load("serial", int(com1), &saved), 0);
    // In order: divider 0x0001, then rbr, ier, iir, lcr, mcr, lsr, msr, scr and fcr.
    EXPECT_EQ(saved, (bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x03, 0x08, 0x60, 0xB0, 0x42, 0x00}));
    EXPECT_EQ(harness::load_section("serial", int(com1), 3, saved), -22);
    // Version 1: a one-byte divider and no FIFO control.
    EXPECT_EQ(harness::load_section("serial", int(com1), 1,
                                    bytes{0x06, 0, 0, 0x01, 0x07, 0x08, 0x60, 0xB0, 0x99}),
              0);
    // The single byte 0x06 is the whole divider here; the eight registers follow directly, with
    // 0x07 landing in LCR and 0x99 in the scratch register.
    EXPECT_EQ(s->divider, 6);
    EXPECT_EQ(reg(3), 0x07u);
    EXPECT_EQ(reg(7), 0x99u);
}

}  // namespace
