// Hubs and the socket back end: delivery order on a hub, stream framing
// from a raw peer (split lengths, several frames at once, oversized frames),
// and two hubs in two processes linked over TCP and over multicast.
#include "dm/cutils.h"
#include "dm/host_socket.h"
#include "dm/net.h"
#include "dm/test_support/channel_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace std::string_literals;

// A hub client that stores each frame it is handed. The hub gets this object's address as its
// opaque pointer, so a Recorder must stay where it is while frames can still arrive, and join must
// come before send, which needs vc.
struct Recorder {
    std::vector<std::string> frames;
    VLANClientState *vc = nullptr;
    static void read(void *opaque, const uint8_t *buf, int size)
    {
        static_cast<Recorder *>(opaque)->frames.emplace_back(reinterpret_cast<const char *>(buf),
                                                             size_t(size));
    }
    static int can_read(void *) { return 1; }
    // Passes no can-read callback, so a joined Recorder never makes gorf_can_send_packet answer 1
    // for the other clients.
    void join(VLANState *vlan) { vc = gorf_new_vlan_client(vlan, read, nullptr, this); }
    void send(const std::string &frame)
    {
        gorf_send_packet(vc, reinterpret_cast<const uint8_t *>(frame.data()), int(frame.size()));
    }
};

// Puts the stream's header before a frame: its length in four bytes, highest first, not counting
// the header itself. "two" becomes 00 00 00 03 and then the three letters, seven bytes in all.
std::string framed(const std::string &frame)
{
    uint32_t n = uint32_t(frame.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + frame;
}

// Gives each test a hub of its own and closes the descriptors listed in fds at the end. A test
// that closes one of them itself must also take it off the list.
class Net : public ::testing::Test {
protected:
    void SetUp() override { init_loop_clocks(); }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
    }
    // A hub id of the test's own: hubs live for the process.
    static VLANState *fresh_vlan()
    {
        // The counter is static, so it runs on from test to test in one process: 100, then 101.
        // Clients left on an earlier test's hub therefore never see a later test's frames.
        static int next_id = 100;
        return gorf_find_vlan(next_id++);
    }
    std::vector<int> fds;
};

TEST_F(Net, HubDeliversToEveryOtherClientInOrder)
{
    VLANState *vlan = fresh_vlan();
    // Asking again for an id in use must return the same hub, not make a second one.
    EXPECT_EQ(gorf_find_vlan(vlan->id), vlan);
    std::vector<std::string> order;
    struct Tagged {
        std::vector<std::string> *order;
        const char *name;
    } one{&order, "1"}, two{&order, "2"}, three{&order, "3"};
    // The callback has to be a plain function pointer, so the lambda captures nothing and finds
    // its list and its name through opaque.
    auto read = [](void *opaque, const uint8_t *buf, int size) {
        Tagged *t = static_cast<Tagged *>(opaque);
        t->order->push_back(t->name + std::string(reinterpret_cast<const char *>(buf),
                                                  size_t(size)));
    };
    gorf_new_vlan_client(vlan, read, nullptr, &one);
    VLANClientState *c2 = gorf_new_vlan_client(vlan, read, Recorder::can_read, &two);
    gorf_new_vlan_client(vlan, read, nullptr, &three);
    // The second of three clients sends, so the result shows both that the sender does not hear
    // itself and that the others are served in the order they joined.
    gorf_send_packet(c2, reinterpret_cast<const uint8_t *>("f"), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"1f", "3f"}));
    EXPECT_EQ(gorf_can_send_packet(c2), 0);  // only c2 has a can-read
    Recorder r;
    r.join(vlan);
    // The same question from the new client gives 1, because c2 is now one of the others and its
    // can_read returns 1.
    EXPECT_EQ(gorf_can_send_packet(r.vc), 1);
}

TEST_F(Net, InfoNetworkListsHubsAndClients)
{
    VLANState *vlan = fresh_vlan();
    Recorder r;
    r.join(vlan);
    pstrcpy(r.vc->info_str, sizeof r.vc->info_str, "model=test");
    fflush(stdout);
    testing::internal::CaptureStdout();
    do_info_network();
    std::string out = testing::internal::GetCapturedStdout();
    std::string expect = "VLAN " + std::to_string(vlan->id) + " devices:\n  model=test\n";
    // Looks for this hub's lines within the output, since hubs made by earlier tests in the
    // process may be listed too.
    EXPECT_NE(out.find(expect), std::string::npos) << out;
}

// A hub listening for peers, and a raw TCP peer of it.
class StreamPeer : public Net {
protected:
    // The recorder joins first, so the client made for the accepted connection is found at
    // hub.vc->next. The tests built on this rely on that order.
    void SetUp() override
    {
        Net::SetUp();
        vlan = fresh_vlan();
        hub.join(vlan);
        port = free_loopback_port(SOCK_STREAM);
        ASSERT_EQ(net_socket_init(vlan, ("listen=127.0.0.1:" + std::to_string(port)).c_str()), 0);
        // The listening socket already counts as a host device, before any peer has connected.
        EXPECT_EQ(vlan->nb_host_devs, 1u);
        peer = connect_loopback(port);
        ASSERT_GE(peer, 0);
        fds.push_back(peer);
        // The kernel completes the connection on its own, but the client appears only once the
        // main loop has accepted it.
        ASSERT_TRUE(run_loop_until([&] { return hub.vc->next != nullptr; }));
        // rfind with position 0 tests for a prefix. What follows it, the peer's own port, is
        // picked by the system and not known here.
        EXPECT_EQ(std::string(hub.vc->next->info_str).rfind("socket: connection from 127.0.0.1:", 0),
                  0u);
    }
    void put(const std::string &bytes)
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    VLANState *vlan = nullptr;
    Recorder hub;
    int port = 0;
    int peer = -1;
};

TEST_F(StreamPeer, FramesArriveWholeHoweverTheStreamIsCut)
{
    std::string a = framed("first frame");
    // The framed text is 4 + 11 = 15 bytes. This piece ends inside the length, and the next brings
    // the length's last two bytes and the "f". The loop runs in between, so that the pieces are
    // read apart instead of merging in the socket buffer.
    put(a.substr(0, 2));
    run_loop_passes(3);
    put(a.substr(2, 3));
    run_loop_passes(3);
    EXPECT_TRUE(hub.frames.empty());
    // One write holds the last ten bytes of the first frame, three whole frames, one of them
    // empty, and a fifth that lacks its final byte. Four frames must come out, and the "i" then
    // releases the fifth.
    put(a.substr(5) + framed("two") + framed("") + framed("four") + framed("fi").substr(0, 5));
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() == 4; }));
    put("i");
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() == 5; }));
    EXPECT_EQ(hub.frames, (std::vector<std::string>{"first frame", "two", "", "four", "fi"}));
}

TEST_F(StreamPeer, OversizedFrameIsDroppedAndTheStreamStaysInStep)
{
    testing::internal::CaptureStderr();
    // The 5000-byte frame must be skipped to its exact end, or "after" would be read from the
    // middle of the x bytes. The 4096-byte frame shows that this size still passes.
    put(framed(std::string(5000, 'x')) + framed("after"));
    put(framed(std::string(4096, 'm')));
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() == 2; }));
    // The position found must equal the prefix's length, 15, so the message follows the prefix
    // directly and nothing was printed before it.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dropping a frame of 5000 bytes"),
              std::string("gorf: warning: ").size());
    EXPECT_EQ(hub.frames[0], "after");
    EXPECT_EQ(hub.frames[1], std::string(4096, 'm'));
    // A length near 4 GB is read through, not stored.
    testing::internal::CaptureStderr();
    // The length is 0xffffffff, so the 100 bytes sent leave the frame unfinished. This comes last
    // because anything sent later on this stream would count as part of it.
    put("\xff\xff\xff\xff" + std::string(100, 'y'));
    run_loop_passes(5);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(hub.frames.size(), 2u);
}

TEST_F(StreamPeer, FramesFromTheHubAreFramedOnTheStream)
{
    hub.send("to peer");
    // Eleven bytes are the four of the length and the seven of "to peer".
    EXPECT_EQ(recv_exactly(peer, 11), framed("to peer"));
    close(peer);
    // Keeps TearDown from closing the same number again, which by then could belong to another
    // descriptor.
    fds.clear();
    run_loop_passes(5);
    hub.send("after close");  // the closed client stays and drops it, quietly
    EXPECT_EQ(hub.vc->next->next, nullptr);
}

TEST_F(Net, OpenSocketsByType)
{
    VLANState *vlan = fresh_vlan();
    Recorder hub;
    hub.join(vlan);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fds.push_back(pair[1]);
    // The hub's side takes over pair[0], so only the other end is listed in fds.
    ASSERT_EQ(net_socket_init(vlan, ("fd=" + std::to_string(pair[0])).c_str()), 0);
    EXPECT_EQ(std::string(hub.vc->next->info_str), "socket: fd=" + std::to_string(pair[0]));
    std::string f = framed("over fd");
    ASSERT_EQ(write(pair[1], f.data(), f.size()), ssize_t(f.size()));
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() == 1; }));
    EXPECT_EQ(hub.frames[0], "over fd");

    int seq[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, seq), 0);
    fds.push_back(seq[1]);
    testing::internal::CaptureStderr();
    // A socket that is neither stream nor datagram brings a warning, yet still yields a state.
    EXPECT_NE(net_socket_fd_init(vlan, seq[0], 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gorf: warning: socket type=5 for fd=" + std::to_string(seq[0]) +
                  " is not SOCK_DGRAM or SOCK_STREAM\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(net_socket_fd_init(vlan, 9999, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gorf: error: getsockopt(SO_TYPE) for fd=9999 failed\n");

    // The socket was never bound, so it has no local address from which a multicast destination
    // could be taken.
    int unbound = socket(AF_INET, SOCK_DGRAM, 0);
    fds.push_back(unbound);
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_socket_fd_init(vlan, unbound, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gorf: error: init_dgram: fd=" + std::to_string(unbound) +
                  " unbound, cannot setup multicast dst addr\n");
}

TEST_F(Net, BadOptionsAreRefused)
{
    VLANState *vlan = fresh_vlan();
    testing::internal::CaptureStderr();
    // The hex in the message is the address with its first byte highest: 192 is c0, 168 is a8,
    // then 00 and 01.
    EXPECT_EQ(net_socket_init(vlan, "mcast=192.168.0.1:1234"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gorf: error: specified mcastaddr \"192.168.0.1\" (0xc0a80001) does not contain a "
              "multicast address\n");
    EXPECT_EQ(net_socket_init(vlan, "connect=nohostport"), -1);
    // An unknown option ends the process, so the call runs in a child whose exit code and error
    // output are checked.
    EXPECT_EXIT(net_socket_init(vlan, "foo=1"), testing::ExitedWithCode(1),
                "Unknown socket options: foo=1\n");
}

// The peer process: started, and waited for with a deadline.
class Peer {
public:
    // Starts the peer program with its standard output on a pipe, from which ready() reads.
    explicit Peer(const std::vector<std::string> &args)
    {
        int out[2];
        pipe(out);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char *> argv{const_cast<char *>(HUB_PEER_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn(&pid, HUB_PEER_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, a peer that died early would never give an end of
        // file, and recv_line would block.
        close(out[1]);
        ready_fd = out[0];
    }
    ~Peer()
    {
        // Stops a peer left behind by a failed test. A pid already reaped may belong to another
        // process, and pid starts at -1, which kill takes to mean every process it may signal.
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(ready_fd);
    }
    // Waits for its "ready" line.
    bool ready() { return recv_line() == "ready"; }
    // Polls without blocking and runs the main loop between polls, so this end of the link keeps
    // working while the peer finishes. Gives the exit code, or -1 for death by signal or after
    // 1000 tries.
    int status()
    {
        int st = -1;
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                reaped = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            main_loop_wait(10);
        }
        return -1;
    }

private:
    std::string recv_line()
    {
        // Reads byte by byte so as to take nothing beyond the newline. End of file or an error
        // returns what has come so far, which makes ready() false.
        std::string line;
        char c;
        while (read(ready_fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    pid_t pid = -1;
    int ready_fd = -1;
    bool reaped = false;
};

TEST_F(Net, TwoProcessesLinkedOverTcp)
{
    VLANState *vlan = fresh_vlan();
    Recorder hub;
    hub.join(vlan);
    int port = free_loopback_port(SOCK_STREAM);
    ASSERT_EQ(net_socket_init(vlan, ("listen=127.0.0.1:" + std::to_string(port)).c_str()), 0);
    Peer peer({"connect=127.0.0.1:" + std::to_string(port), "3"});
    ASSERT_TRUE(peer.ready());
    // A frame sent before the connection has become a client of the hub would not reach the peer.
    ASSERT_TRUE(run_loop_until([&] { return hub.vc->next != nullptr; }));
    hub.send("ping one");
    hub.send("ping " + std::string(3000, 'b'));
    hub.send("ping three");
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() == 3; }));
    EXPECT_EQ(hub.frames[0], "pong one");
    EXPECT_EQ(hub.frames[1], "pong " + std::string(3000, 'b'));
    EXPECT_EQ(hub.frames[2], "pong three");
    EXPECT_EQ(peer.status(), 0);
}

TEST_F(Net, TwoProcessesOnOneMulticastGroup)
{
    VLANState *vlan = fresh_vlan();
    Recorder hub;
    hub.join(vlan);
    // A group and port of this run's own, so parallel runs do not meet.
    int port = free_loopback_port(SOCK_DGRAM);
    // The last part runs from 1 to 250: process 1234 gives 1234 % 250 + 1 = 235.
    std::string group = "239.255.77." + std::to_string(getpid() % 250 + 1) + ":" +
                        std::to_string(port);
    struct sockaddr_in addr;
    ASSERT_EQ(parse_host_port(&addr, group.c_str()), 0);
    int fd = mcast_on_loopback(&addr);
    ASSERT_GE(fd, 0);
    NetSocketState *s = net_socket_fd_init(vlan, fd, 0);
    ASSERT_NE(s, nullptr);
    // Set by hand before the first send, so that the hub's frames go out to the group.
    s->dgram_dst = addr;

    Peer peer({"mcast-lo=" + group, "2"});
    ASSERT_TRUE(peer.ready());
    hub.send("ping a");
    hub.send("ping b");
    // Loop-back on: this process reads its own datagrams back as well.
    ASSERT_TRUE(run_loop_until([&] { return hub.frames.size() >= 4; }));
    // Echoes and replies can mix in any order, so they are sorted first. Comparing the whole list
    // also catches a fifth frame.
    std::sort(hub.frames.begin(), hub.frames.end());
    EXPECT_EQ(hub.frames, (std::vector<std::string>{"ping a", "ping b", "pong a", "pong b"}));
    EXPECT_EQ(peer.status(), 0);
}

TEST_F(Net, MulticastOptionJoinsTheGroup)
{
    VLANState *vlan = fresh_vlan();
    Recorder hub;
    hub.join(vlan);
    int port = free_loopback_port(SOCK_DGRAM);
    std::string group = "239.255.78.1:" + std::to_string(port);
    // Only the setup and the client's description are checked here; no frame is sent.
    ASSERT_EQ(net_socket_init(vlan, ("mcast=" + group).c_str()), 0);
    EXPECT_EQ(std::string(hub.vc->next->info_str), "socket: mcast=" + group);
}

}  // namespace
