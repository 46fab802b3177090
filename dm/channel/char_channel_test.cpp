// Character channels over real loopback sockets, a pty, a Unix socket and a
// file: opening from device strings, telnet filtering, reconnection, UDP
// pacing and the multiplexer's escape keys.
#include "dm/channel/char_channel.h"
#include "dm/host_socket.h"
#include "dm/test_support/channel_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

// Owns the descriptors and channels a test opens, so that TearDown closes them even when an ASSERT
// leaves the test body early.
class Channel : public ::testing::Test {
protected:
    void SetUp() override { init_loop_clocks(); }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        for (CharDriverState *chr : channels)
            gorf_chr_close(chr);
        main_loop_wait(0);  // lets the loop forget the closed sockets
    }
    CharDriverState *open(const std::string &name)
    {
        CharDriverState *chr = gorf_chr_open(name.c_str());
        // A refused open is not recorded, because gorf_chr_close dereferences its argument.
        if (chr)
            channels.push_back(chr);
        return chr;
    }
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // A client of a channel listening on port, once the channel took it.
    int accepted_client(int port, RecordingFrontEnd &fe)
    {
        // Counted before connecting, so that the reset for this client is told apart from those of
        // earlier ones.
        size_t resets = count_resets(fe);
        int fd = keep(connect_loopback(port));
        EXPECT_TRUE(run_loop_until([&] { return count_resets(fe) > resets; }));
        return fd;
    }
    static size_t count_resets(const RecordingFrontEnd &fe)
    {
        return size_t(std::count(fe.events.begin(), fe.events.end(), CHR_EVENT_RESET));
    }
    static void send_text(int fd, const std::string &text)
    {
        // ASSERT returns only from this helper; the calling test goes on and is marked as failed.
        ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    }
    static size_t bytes_waiting(int fd)
    {
        int n = 0;
        // FIONREAD reports how many bytes can be read without taking them. If the call fails, n
        // stays 0.
        ioctl(fd, FIONREAD, &n);
        return size_t(n);
    }
    static int write_text(CharDriverState *chr, const std::string &text)
    {
        return gorf_chr_write(chr, reinterpret_cast<const uint8_t *>(text.data()),
                              int(text.size()));
    }
    std::vector<int> fds;
    std::vector<CharDriverState *> channels;
};

TEST_F(Channel, DeviceStringsOutsideTheListGiveNoChannel)
{
    // "stdout", "" and "tcp" match no branch of gorf_chr_open. The others do reach a back end's
    // opener, or the nested open for "mon:nosuch", and must be turned down there.
    for (const char *name : {"stdout", "", "tcp", "tcp:nohostport", "udp:", "mon:nosuch",
                             "tcp:127.0.0.1:1,bogus", "COMx", "COM0"})
        EXPECT_EQ(open(name), nullptr) << name;
}

TEST_F(Channel, NullTakesEveryByteAndIoctlIsNotSupported)
{
    CharDriverState *chr = open("null");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(write_text(chr, "hello"), 5);
    // The null back end sets no chr_ioctl, so gorf_chr_ioctl itself supplies this answer.
    EXPECT_EQ(gorf_chr_ioctl(chr, CHR_IOCTL_SERIAL_SET_PARAMS, nullptr), CHR_NOT_SUPPORTED);
    RecordingFrontEnd fe;
    fe.attach(chr);
    run_loop_passes(20);  // "null" schedules no reset
    EXPECT_TRUE(fe.events.empty());
}

TEST_F(Channel, TelnetServerNegotiatesFiltersCommandsAndReportsBreak)
{
    int port = free_loopback_port(SOCK_STREAM);
    CharDriverState *chr = open("telnet:127.0.0.1:" + std::to_string(port) + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    int client = accepted_client(port, fe);
    // Four telnet commands of three bytes each: WILL echo, WILL suppress-go-ahead, WILL binary and
    // DO binary. The s suffix is needed because the text contains a zero byte, at which a plain
    // literal would end.
    EXPECT_EQ(recv_exactly(client, 12), "\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00"s);

    // IAC IAC is data, IAC BREAK a break, IAC WILL x a three-byte command;
    // a command split across segments is still dropped.
    send_text(client, "ab\xff\xff"s + "c\xff\xf3" + "d\xff\xfb");
    // Five bytes of data: a, b, one 0xff for the doubled pair, c and d. The break and the
    // unfinished WILL add none.
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes.size() == 5; }));
    // 0x01 completes the WILL begun in the previous segment and vanishes with it, leaving only "e"
    // as the sixth byte. The literal is split because e would otherwise count as a hex digit of
    // the escape.
    send_text(client, "\x01" "e");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes.size() == 6; }));
    EXPECT_EQ(fe.bytes, "ab\xff" "cde"s);
    EXPECT_EQ(std::count(fe.events.begin(), fe.events.end(), CHR_EVENT_BREAK), 1);

    EXPECT_EQ(write_text(chr, "out"), 3);
    EXPECT_EQ(recv_exactly(client, 3), "out");
}

TEST_F(Channel, TcpServerTakesTheNextClientAndDropsBytesInBetween)
{
    int port = free_loopback_port(SOCK_STREAM);
    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    // The write claims all four bytes although nobody receives them, so a front end does not stall
    // while no client is there.
    EXPECT_EQ(write_text(chr, "lost"), 4);  // no client yet

    int first = accepted_client(port, fe);
    send_text(first, "one");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "one"; }));
    close(first);
    // The descriptor is closed already. Left in the list, TearDown would close its number again,
    // which by then may belong to another descriptor.
    fds.clear();
    // Gives the channel the passes it needs to notice the hang-up before the next write.
    run_loop_passes(20);
    EXPECT_EQ(write_text(chr, "gone"), 4);

    int second = accepted_client(port, fe);
    send_text(second, "two");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "onetwo"; }));
    EXPECT_EQ(write_text(chr, "back"), 4);
    EXPECT_EQ(recv_exactly(second, 4), "back");  // nothing older
    // One reset for each client accepted; the disconnection in between adds none.
    EXPECT_EQ(count_resets(fe), 2u);
}

TEST_F(Channel, TcpServerWithoutNowaitWaitsForItsFirstClient)
{
    int port = free_loopback_port(SOCK_STREAM);
    // The open below blocks until a client arrives, so the connection has to come from a second
    // thread. The socket is made here so that the fixture owns it.
    int client = keep(socket(AF_INET, SOCK_STREAM, 0));
    std::thread connector([&] {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The listener may not exist yet when the thread starts, so the connect is retried, 500
        // times at 10 ms, for about five seconds.
        for (int i = 0; i < 500; ++i) {
            if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                return;
            usleep(10000);
        }
    });
    testing::internal::CaptureStdout();
    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(port) + ",server,nodelay");
    std::string said = testing::internal::GetCapturedStdout();
    // Joined before the ASSERT below: leaving the test with a joinable std::thread would terminate
    // the process.
    connector.join();
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(said, "GORF waiting for connection on: 127.0.0.1:" + std::to_string(port) + "\n");
    RecordingFrontEnd fe;
    fe.attach(chr);
    // The client connected before this front end was attached, yet its reset is still delivered
    // once the loop runs.
    ASSERT_TRUE(run_loop_until([&] { return count_resets(fe) == 1; }));
    send_text(client, "hi");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "hi"; }));
}

TEST_F(Channel, UnknownTcpOptionIsNamed)
{
    testing::internal::CaptureStdout();
    // "server" is recognised and passed over; only the option that is not known is printed,
    // without the rest of the string.
    EXPECT_EQ(open("tcp:127.0.0.1:5,server,fast"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown option: fast\n");
}

TEST_F(Channel, TcpReadsNoMoreThanTheFrontEndCanTake)
{
    int port = free_loopback_port(SOCK_STREAM);
    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    int client = accepted_client(port, fe);
    // The room is a total and not an allowance for each pass: after twenty passes still only "ab"
    // has arrived. Raising it releases the other four bytes, which shows that none were dropped.
    fe.room = 2;
    send_text(client, "abcdef");
    run_loop_passes(20);
    EXPECT_EQ(fe.bytes, "ab");
    fe.room = 100;
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "abcdef"; }));
}

TEST_F(Channel, TcpClientConnectsAndCarriesBothWays)
{
    int listener = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port; getsockname below reads back which
    // one.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);

    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    // The kernel completes the connection from the listen backlog, so accept can return before the
    // event loop has run. The channel itself learns of the connection only in the passes that
    // follow.
    int server = keep(accept(listener, nullptr, nullptr));
    ASSERT_TRUE(run_loop_until([&] { return count_resets(fe) == 1; }));
    EXPECT_EQ(write_text(chr, "ping"), 4);
    EXPECT_EQ(recv_exactly(server, 4), "ping");
    send_text(server, "pong");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "pong"; }));
}

TEST_F(Channel, RefusedTcpClientStaysClosed)
{
    // Nothing listens on this port, so the connection is refused.
    int port = free_loopback_port(SOCK_STREAM);
    CharDriverState *chr = open("tcp:127.0.0.1:" + std::to_string(port));
    // A refused connect fails the open at once or, still under way, leaves
    // a closed channel that never reports a connection.
    if (!chr)
        return;
    RecordingFrontEnd fe;
    fe.attach(chr);
    run_loop_passes(20);
    EXPECT_TRUE(fe.events.empty());
    // As with a server that has no client, the bytes are dropped but reported as written.
    EXPECT_EQ(write_text(chr, "lost"), 4);
}

TEST_F(Channel, UdpSendsFromItsSourcePortAndDeliversAsTheFrontEndTakes)
{
    int dest_port = free_loopback_port(SOCK_DGRAM);
    int src_port = free_loopback_port(SOCK_DGRAM);
    int peer = keep(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(dest_port));
    // The peer is bound before the channel opens, so that the first datagram finds a receiver.
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // No destination host: any address, which reaches this host.
    CharDriverState *chr =
        open("udp::" + std::to_string(dest_port) + "@:" + std::to_string(src_port));
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(write_text(chr, "dgram"), 5);
    char buf[64];
    sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    // recvfrom also stores the sender's address, which is checked against the requested source
    // port and then used to send the reply.
    ASSERT_EQ(recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len),
              5);
    EXPECT_EQ(std::string(buf, 5), "dgram");
    EXPECT_EQ(ntohs(from.sin_port), src_port);

    // The kernel discards whatever part of a datagram a read does not take. For "defg" to arrive
    // later, the channel has to read all seven bytes at once and hold the remainder itself.
    fe.room = 3;
    ASSERT_EQ(sendto(peer, "abcdefg", 7, 0, reinterpret_cast<sockaddr *>(&from), from_len), 7);
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes.size() == 3; }));
    // More passes without more room must deliver nothing further.
    run_loop_passes(20);
    EXPECT_EQ(fe.bytes, "abc");
    fe.room = 10;
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "abcdefg"; }));
}

TEST_F(Channel, SerialPortOnAPtyCarriesBothWays)
{
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    int master = keep(posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // After "COM:" comes a device path, here the slave's name, so no real serial port is needed.
    CharDriverState *chr = open("COM:"s + ptsname(master));
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    ASSERT_TRUE(run_loop_until([&] { return count_resets(fe) == 1; }));
    // The carriage return shows that the line is raw: a terminal with default settings would turn
    // it into a newline and hand over input only by whole lines.
    ASSERT_EQ(write(master, "AT\r", 3), 3);
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "AT\r"; }));
    EXPECT_EQ(write_text(chr, "OK"), 2);
    char buf[8];
    ASSERT_EQ(read(master, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "OK");
}

TEST_F(Channel, PipeWaitsForItsClient)
{
    // The process id keeps test runs in the same directory from sharing a socket path.
    std::string path = testing::TempDir() + "gorf-pipe-" + std::to_string(getpid());
    int client = keep(socket(AF_UNIX, SOCK_STREAM, 0));
    std::thread connector([&] {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Connecting fails until the channel has created its socket at this path, hence the same
        // retry as in the TCP test.
        for (int i = 0; i < 500; ++i) {
            if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                return;
            usleep(10000);
        }
    });
    // Blocks until the thread above has connected.
    CharDriverState *chr = open("pipe:" + path);
    connector.join();
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    send_text(client, "piped");
    ASSERT_TRUE(run_loop_until([&] { return fe.bytes == "piped"; }));
    EXPECT_EQ(write_text(chr, "back"), 4);
    EXPECT_EQ(recv_exactly(client, 4), "back");
    // Output for a client that has gone is dropped; the writer lives on.
    shutdown(client, SHUT_RDWR);
    // Here the write returns 0, whereas the TCP channel reports the full length after its client
    // has gone.
    EXPECT_EQ(write_text(chr, "gone"), 0);
    unlink(path.c_str());
}

TEST_F(Channel, FileIsCreatedAndWrittenFromItsStart)
{
    std::string path = testing::TempDir() + "gorf-chr-file-" + std::to_string(getpid());
    // A file left by an earlier run would hide whether the channel creates one.
    unlink(path.c_str());
    CharDriverState *chr = open("file:" + path);
    ASSERT_NE(chr, nullptr);
    RecordingFrontEnd fe;
    fe.attach(chr);
    ASSERT_TRUE(run_loop_until([&] { return count_resets(fe) == 1; }));
    EXPECT_EQ(write_text(chr, "logged\n"), 7);
    char buf[16] = {};
    // The fixture's own open hides the system call, so the global one has to be named.
    int fd = ::open(path.c_str(), O_RDONLY);
    // The channel is still open, so all seven bytes must have reached the file without waiting for
    // a close. The zeroed buffer keeps the text terminated for the comparison below.
    ASSERT_EQ(read(fd, buf, sizeof buf), 7);
    close(fd);
    EXPECT_STREQ(buf, "logged\n");
    unlink(path.c_str());
}

// One parse and its expected outcome; address and port are compared only when result is 0.
struct HostPortCase {
    const char *text;
    int result;
    const char *address;
    int port;
};

TEST(HostPort, ParsesHostAndPort)
{
    // An empty host means any address, and the port accepts a hexadecimal prefix, so "0x10" gives
    // 16. Refused are an empty or absent port, an octet above 255, and a name under .invalid, a
    // domain reserved so that it does not resolve.
    const HostPortCase cases[] = {
        {"127.0.0.1:4444", 0, "127.0.0.1", 4444},
        {":4555", 0, "0.0.0.0", 4555},
        {"10.1.2.3:0x10", 0, "10.1.2.3", 16},
        {"localhost:7", 0, "127.0.0.1", 7},
        {"127.0.0.1:", -1, nullptr, 0},
        {"127.0.0.1", -1, nullptr, 0},
        {"300.1.1.1:5", -1, nullptr, 0},
        {"no-such-host.invalid:5", -1, nullptr, 0},
    };
    for (const HostPortCase &c : cases) {
        sockaddr_in addr;
        ASSERT_EQ(parse_host_port(&addr, c.text), c.result) << c.text;
        if (c.result == 0) {
            // inet_ntoa returns a static buffer that its next call overwrites, so the text is
            // compared at once.
            EXPECT_STREQ(inet_ntoa(addr.sin_addr), c.address) << c.text;
            EXPECT_EQ(ntohs(addr.sin_port), c.port) << c.text;
        }
    }
    // Longer than the 253 characters a DNS name may have; it must end in an ordinary -1.
    std::string long_host(600, 'a');
    sockaddr_in addr;
    EXPECT_EQ(parse_host_port(&addr, (long_host + ":1").c_str()), -1);
}

TEST(HostPort, SourceDefaultsToAnyPortZero)
{
    sockaddr_in dst, src;
    // Nothing stands between "@" and the comma that starts the options, so the source becomes any
    // address with port 0, which lets the kernel choose a port at bind.
    ASSERT_EQ(parse_host_src_port(&dst, &src, "1.2.3.4:5@,x"), 0);
    EXPECT_EQ(ntohs(dst.sin_port), 5);
    EXPECT_EQ(src.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(src.sin_port, 0);
    // The two halves are independent: an empty destination host does not affect the source given
    // after "@".
    ASSERT_EQ(parse_host_src_port(&dst, &src, ":5@127.0.0.1:6"), 0);
    EXPECT_STREQ(inet_ntoa(src.sin_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(src.sin_port), 6);
}

}  // namespace

namespace {

// A multiplexer on a TCP server channel with a client: front end 0 stands
// for the monitor, 1 for a serial port.
class Mux : public Channel {
protected:
    void SetUp() override
    {
        Channel::SetUp();
        // Both are process-wide settings that other tests of this fixture change, so each test
        // starts by restoring them.
        term_escape_char = 0x01;
        term_timestamps = 0;
        int port = free_loopback_port(SOCK_STREAM);
        chr = open("mon:tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait");
        ASSERT_NE(chr, nullptr);
        // No front end has the focus until the first one attaches.
        EXPECT_EQ(chr->focus, -1);
        // The order of attaching decides the index, and the latest takes the focus: monitor is 0,
        // serial is 1, and input goes to serial first.
        monitor.attach(chr);
        serial.attach(chr);
        client = keep(connect_loopback(port));
        // The reset must have arrived before any test begins, as several compare the complete
        // event list.
        ASSERT_TRUE(run_loop_until([&] { return !serial.events.empty(); }));
    }
    // expect_bytes is the total the front end should hold afterwards, not the number newly typed.
    // The result of the wait is ignored; the caller's comparison then shows what did arrive.
    void type(const std::string &keys, size_t expect_bytes, RecordingFrontEnd &fe)
    {
        send_text(client, keys);
        run_loop_until([&] { return fe.bytes.size() >= expect_bytes; });
    }
    CharDriverState *chr = nullptr;
    RecordingFrontEnd monitor, serial;
    int client = -1;
};

TEST_F(Mux, EscapeKeysSwitchFocusAndPassTheEscapeCharacter)
{
    // Both front ends hear the connection; the last attached has the focus.
    EXPECT_EQ(monitor.events, std::vector<int>{CHR_EVENT_RESET});
    // Index 1 is serial, attached after monitor.
    EXPECT_EQ(chr->focus, 1);
    type("ab", 2, serial);
    EXPECT_EQ(serial.bytes, "ab");
    // Escape then c moves the focus on, wrapping from 1 to 0, so "m" reaches the monitor. The
    // escape stands in a literal of its own because c is a hex digit.
    type("\x01" "c" "m", 1, monitor);
    EXPECT_EQ(monitor.bytes, "m");
    EXPECT_EQ(chr->focus, 0);
    // A doubled escape character delivers one of the two; the total of 2 counts the earlier "m".
    type("\x01\x01", 2, monitor);
    EXPECT_EQ(monitor.bytes, "m\x01");
    // The second switch goes from 0 back to 1, and serial's text continues where it stopped.
    type("\x01" "cz", 3, serial);
    EXPECT_EQ(serial.bytes, "abz");
    type("\x01q" "y", 4, serial);  // an unknown command is dropped
    EXPECT_EQ(serial.bytes, "abzy");
}

TEST_F(Mux, BreakGoesToTheLastAttachedFrontEnd)
{
    // The focus is on the monitor when the break is typed, yet serial, attached last, receives it.
    // Keys are handled in order, so once "k" has arrived the break has been dealt with too.
    type("\x01" "c" "\x01" "b" "k", 1, monitor);
    EXPECT_EQ(serial.events, (std::vector<int>{CHR_EVENT_RESET, CHR_EVENT_BREAK}));
    EXPECT_EQ(monitor.events, std::vector<int>{CHR_EVENT_RESET});
}

TEST_F(Mux, FifthFrontEndIsRefused)
{
    RecordingFrontEnd third, fourth, fifth;
    // SetUp has taken two of the four places; these two fill the rest.
    third.attach(chr);
    fourth.attach(chr);
    EXPECT_EQ(chr->focus, 3);
    testing::internal::CaptureStderr();
    fifth.attach(chr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot add I/O handlers, MUX array is full\n");
    // A refused attach leaves the focus with the fourth front end.
    EXPECT_EQ(chr->focus, 3);
    // "4" goes to the focus and the break to the last front end attached, which are both the
    // fourth here. Waiting for the break therefore covers the byte sent before it.
    send_text(client, "4\x01" "b");
    ASSERT_TRUE(run_loop_until([&] { return !fourth.events.empty(); }));
    EXPECT_EQ(fourth.bytes, "4");
    EXPECT_EQ(fourth.events, std::vector<int>{CHR_EVENT_BREAK});
    EXPECT_TRUE(fifth.events.empty());
}

TEST_F(Mux, FullFrontEndLeavesBytesInTheRingUntilItAcceptsInput)
{
    // With no room the typed bytes have to wait inside the multiplexer.
    serial.room = 0;
    type("queued", 0, serial);
    run_loop_passes(20);
    EXPECT_EQ(serial.bytes, "");
    serial.room = 100;
    // Delivers the waiting bytes within this call; no loop pass comes before the check.
    gorf_chr_accept_input(chr);
    EXPECT_EQ(serial.bytes, "queued");
}

// The expected help for an escape character shown as e. The name opens each command line and
// appears twice more in the last one. Lines end in newline then carriage return, and the
// comparison is byte for byte.
std::string help_text(const std::string &header, const std::string &e)
{
    return header + e + " h    print this help\n\r" + e + " x    exit emulator\n\r" + e +
           " s    save disk data back to file (if -snapshot)\n\r" + e +
           " t    toggle console timestamps\n\r" + e + " b    send break (magic sysrq)\n\r" + e +
           " c    switch between console and monitor\n\r" + e + " " + e + "  sends " + e +
           "\n\r";
}

TEST_F(Mux, HelpNamesTheEscapeCharacter)
{
    // Control codes are named by their letter: 0x14 is 20, and the twentieth letter is t, giving
    // "C-t". 0x80 has no such letter, so the help uses a general name and states the value on an
    // extra line.
    struct HelpCase {
        int escape;
        std::string text;
    } cases[] = {
        {0x01, help_text("\n\r", "C-a")},
        {0x14, help_text("\n\r", "C-t")},
        {0x80, help_text("\n\rEscape-Char set to Ascii: 0x80\n\r\n\r", "Escape-Char")},
    };
    for (const HelpCase &c : cases) {
        // Changed while the channel is open: the multiplexer must use the new value for the very
        // next key.
        term_escape_char = c.escape;
        send_text(client, std::string(1, char(c.escape)) + "h");
        // The loop that sends the help runs in this same thread, so the test only watches the
        // count and reads once the whole text is waiting.
        ASSERT_TRUE(run_loop_until([&] { return bytes_waiting(client) >= c.text.size(); }));
        EXPECT_EQ(recv_exactly(client, c.text.size()), c.text);
    }
    // Nothing is left over, so each request printed its help just once.
    EXPECT_EQ(bytes_waiting(client), 0u);
}

TEST_F(Mux, TimestampsFollowEveryNewline)
{
    send_text(client, "\x01t");
    ASSERT_TRUE(run_loop_until([] { return term_timestamps == 1; }));
    // The result counts the caller's three bytes and leaves out the timestamp added on the way.
    EXPECT_EQ(write_text(chr, "a\nb"), 3);
    // Two bytes for "a" and the newline, fifteen for the timestamp, one for "b".
    std::string got = recv_exactly(client, 2 + 15 + 1);
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(got.substr(0, 2), "a\n");
    // Only the two ends of the timestamp are compared, since its middle depends on the time
    // passed. It fills positions 2 to 16, so its closing "] " starts at 15 and "b" is at 17.
    EXPECT_EQ(got.substr(2, 4), "[00:");
    EXPECT_EQ(got.substr(15), "] b");
}

}  // namespace
