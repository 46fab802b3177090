// The UART and the parallel port with real channels as their far end: a
// pty opened as a host serial port, loopback TCP and telnet sockets and a
// file. The guest side is played through the port dispatch.
#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/parallel.h"
#include "dm/hw/pc/serial.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/test_support/channel_fixture.h"
#include "tests/support/scratch_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr uint32_t com1 = 0x3F8;
constexpr uint32_t lpt1 = 0x378;

class ChannelDevice : public harness::device_test {
protected:
    void SetUp() override
    {
        init_loop_clocks();
        harness::device_test::SetUp();
        isa = i8259_init(nullptr);
    }
    void TearDown() override
    {
        for (CharDriverState *chr : channels)
            gorf_chr_close(chr);
        for (int fd : fds)
            close(fd);
        main_loop_wait(0);  // lets the loop forget the closed descriptors
        harness::device_test::TearDown();
    }
    CharDriverState *open(const std::string &name)
    {
        CharDriverState *chr = gorf_chr_open(name.c_str());
        if (chr)
            channels.push_back(chr);
        return chr;
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    SerialState *uart_on(CharDriverState *chr)
    {
        SerialState *s = serial_init(int(com1), isa[4], 115200, chr);
        harness::clear_core();
        return s;
    }
    static uint32_t reg(int r) { return harness::in(com1 + uint32_t(r)); }
    static void set(int r, uint32_t v) { harness::out(com1 + uint32_t(r), v); }
    static void send_text(int fd, const std::string &text)
    {
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    }
    static size_t bytes_waiting(int fd)
    {
        int n = 0;
        ioctl(fd, FIONREAD, &n);
        return size_t(n);
    }
    // What the far end got: n bytes, waiting at most five seconds.
    static std::string read_exactly(int fd, size_t n)
    {
        std::string got;
        char buf[256];
        while (got.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    // The guest drains the receive buffer while the loop delivers, until
    // n bytes came or five seconds passed.
    static std::string guest_reads(size_t n)
    {
        std::string got;
        run_loop_until([&] {
            while (got.size() < n && (reg(5) & 0x01))
                got += char(reg(0));
            return got.size() >= n;
        });
        return got;
    }
    gorf_irq *isa = nullptr;
    std::vector<int> fds;
    std::vector<CharDriverState *> channels;
};

class UartOnPty : public ChannelDevice {
protected:
    void SetUp() override
    {
        ChannelDevice::SetUp();
        master = keep(posix_openpt(O_RDWR | O_NOCTTY));
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        CharDriverState *chr = open("COM:"s + ptsname(master));
        ASSERT_NE(chr, nullptr);
        s = uart_on(chr);
        ASSERT_NE(s, nullptr);
    }
    int master = -1;
    SerialState *s = nullptr;
};

TEST_F(UartOnPty, GuestTextLeavesTheTtyAndLoopbackSendsNothing)
{
    for (char c : "AT\r"s)
        set(0, uint32_t(uint8_t(c)));
    EXPECT_EQ(read_exactly(master, 3), "AT\r");

    // Loopback: the byte comes back to the guest only; the next byte sent
    // after leaving loopback is the first the tty sees.
    set(4, 0x18);
    set(0, 'X');
    EXPECT_EQ(reg(5), 0x61u);
    EXPECT_EQ(reg(0), uint32_t('X'));
    set(4, 0x08);
    set(0, 'Y');
    EXPECT_EQ(read_exactly(master, 1), "Y");
}

// Input comes in bursts the size of the trigger level; the guest is
// interrupted at the level, or by the character timeout for a short tail.
TEST_F(UartOnPty, ReceivedBytesRaiseTheInterruptAtTheTriggerLevelOrTimeout)
{
    set(2, 0x47);  // FIFO on, cleared, trigger 4
    set(1, 0x01);  // received-data interrupt
    send_text(master, "abcdef");
    ASSERT_TRUE(run_loop_until([&] { return s->recv_fifo.count == 4; }));
    EXPECT_EQ(reg(2), 0xC4u);
    EXPECT_EQ(harness::isa_line(4), 1);
    std::string got;
    for (int i = 0; i < 4; ++i)
        got += char(reg(0));
    EXPECT_EQ(got, "abcd");

    // The last two bytes stay under the level: only the timeout reports them.
    ASSERT_TRUE(run_loop_until([&] { return s->recv_fifo.count == 2; }));
    EXPECT_EQ(reg(2), 0xC1u);
    EXPECT_EQ(harness::isa_line(4), 0);
    harness::advance_vm_time(int64_t(s->char_transmit_time) * 4);
    EXPECT_EQ(reg(2), 0xCCu);
    EXPECT_EQ(harness::isa_line(4), 1);
    got = char(reg(0));
    got += char(reg(0));
    EXPECT_EQ(got, "ef");
    EXPECT_EQ(reg(5), 0x60u);
    EXPECT_EQ(harness::isa_line(4), 0);
}

// A guest that does not read holds the sender back instead of losing bytes:
// the channel takes only what the UART has room for, so no overrun shows.
TEST_F(UartOnPty, UnreadInputWaitsInTheChannelWithoutOverrun)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += char('A' + i % 26);
    for (uint32_t fcr : {0x00u, 0xC7u}) {  // FIFO off, then on with trigger 14
        SCOPED_TRACE(fcr);
        set(2, fcr);
        send_text(master, text);
        size_t held = fcr ? 14 : 1;
        ASSERT_TRUE(run_loop_until(
            [&] { return fcr ? s->recv_fifo.count == held : (reg(5) & 0x01) != 0; }));
        run_loop_passes(3);
        if (fcr) {
            EXPECT_EQ(s->recv_fifo.count, held);
        }
        EXPECT_EQ(reg(5) & 0x1E, 0u);
        EXPECT_EQ(guest_reads(text.size()), text);
        EXPECT_EQ(reg(5), 0x60u);
    }
}

// The channel has no control requests: the line speed and parity the guest
// programs stay inside the UART and the tty keeps the raw set-up of its open.
TEST_F(UartOnPty, LineParametersLeaveTheTtyAsOpened)
{
    termios before;
    ASSERT_EQ(tcgetattr(master, &before), 0);
    EXPECT_EQ(before.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(before.c_cflag & CSIZE, tcflag_t(CS8));
    set(3, 0x80);
    set(0, 0x0C);
    set(1, 0x00);
    set(3, 0x5A);  // 7 data bits, even parity, break on
    EXPECT_EQ(s->char_transmit_time, uint64_t(1000000000 / 9600) * 9);
    EXPECT_EQ(gorf_chr_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, nullptr), CHR_NOT_SUPPORTED);
    termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    set(3, 0x03);
    set(0, 'k');
    EXPECT_EQ(read_exactly(master, 1), "k");
}

TEST_F(ChannelDevice, UartOverTcpClientCarriesBothWays)
{
    int listener = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ASSERT_NE(chr, nullptr);
    SerialState *s = uart_on(chr);
    ASSERT_NE(s, nullptr);
    int peer = keep(accept(listener, nullptr, nullptr));
    ASSERT_GE(peer, 0);

    // The connect completes in the loop; input arriving shows it has.
    set(2, 0x87);  // FIFO on, trigger 8
    send_text(peer, "root\n");
    EXPECT_EQ(guest_reads(5), "root\n");
    for (char c : "login: "s)
        set(0, uint32_t(uint8_t(c)));
    EXPECT_EQ(read_exactly(peer, 7), "login: ");
}

// Ctrl-C in a telnet client arrives as a break: BI and DR once, with the
// line-status interrupt while it is pending.
TEST_F(ChannelDevice, TelnetBreakShowsAsLineStatusBreak)
{
    int port = free_loopback_port(SOCK_STREAM);
    CharDriverState *chr = open("telnet:127.0.0.1:" + std::to_string(port) + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    SerialState *s = uart_on(chr);
    ASSERT_NE(s, nullptr);
    int client = keep(connect_loopback(port));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(run_loop_until([&] { return bytes_waiting(client) >= 12; }));
    read_exactly(client, 12);  // the channel's option negotiation

    set(1, 0x05);  // line-status and received-data interrupts
    send_text(client, "\xff\xf3"s);
    ASSERT_TRUE(run_loop_until([&] { return (s->lsr & 0x10) != 0; }));
    EXPECT_EQ(reg(2), 0x06u);
    EXPECT_EQ(harness::isa_line(4), 1);
    EXPECT_EQ(reg(5), 0x71u);
    EXPECT_EQ(reg(5), 0x61u);
    EXPECT_EQ(reg(0), 0u);
    EXPECT_EQ(reg(5), 0x60u);
    EXPECT_EQ(harness::isa_line(4), 0);
    send_text(client, "z");
    EXPECT_EQ(guest_reads(1), "z");
}

// Each strobe edge prints one byte into the file; a repeated strobe with no
// release in between prints nothing.
TEST_F(ChannelDevice, ParallelStrobesPrintIntoAFile)
{
    test_support::scratch_dir scratch("parallel-file");
    ASSERT_FALSE(scratch.path().empty());
    std::string path = (scratch.path() / "lpt").string();
    CharDriverState *chr = open("file:" + path);
    ASSERT_NE(chr, nullptr);
    ASSERT_NE(parallel_init(int(lpt1), isa[7], chr), nullptr);
    for (char c : "OK\n"s) {
        harness::out(lpt1, uint32_t(uint8_t(c)));
        harness::out(lpt1 + 2, 0x0D);
        harness::out(lpt1 + 2, 0x0D);
        harness::out(lpt1 + 2, 0x0C);
    }
    EXPECT_EQ(test_support::read_file(scratch.path() / "lpt"), "OK\n");
}

}  // namespace
