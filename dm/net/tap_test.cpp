// The TAP back-end against a real TAP interface, in a network namespace the
// test makes for itself (no route leaves it): the adapter look-up over a
// registry of the test's own, the frames a peer on the hub and an NE2000
// exchange with the host's stack, the reader's 32 buffers, and the one-line
// refusals.
#include "dm/net.h"
#include "dm/hw/net/ne2000.h"
#include "dm/hw/net/nic_fixture.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/net/host_adapters.h"
#include "dm/net/tap.h"
#include "dm/test_support/channel_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using nic::bytes;

// A back-end keeps its interface for the life of the process, so each test
// that opens one has its own.
const char TAP_NAME[] = "zt0";
const char SECOND_TAP[] = "zt1";
const char THIRD_TAP[] = "zt2";
const uint8_t peer_mac[6] = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
constexpr uint16_t TEST_TYPE = 0x88B5;  // local experimental

// The namespace and its TAP interface, made once per process.
bool namespace_ready()
{
    static int ready = -1;
    if (ready < 0) {
        ready = getuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
                system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                       "net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 && "
                       "ip tuntap add dev zt0 mode tap && "
                       "ip addr add 10.77.0.1/24 dev zt0 && ip link set zt0 up && "
                       "ip tuntap add dev zt1 mode tap && ip link set zt1 up && "
                       "ip tuntap add dev zt2 mode tap && "
                       "ip addr add 10.78.0.1/24 dev zt2 && ip link set zt2 up") == 0;
    }
    return ready;
}

// A TAP interface carries frames once a back-end holds it and the kernel
// has seen its carrier come up, which it does a little later.
bool wait_running(const char *ifname)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    bool running = false;
    for (int i = 0; i < 500 && !running; ++i) {
        running = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
        if (!running)
            usleep(10000);
    }
    close(fd);
    usleep(50000);
    return running;
}

class Tap : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_loop_clocks();
        set_host_network_adapters(std::nullopt);
        vlan = nic::fresh_vlan();
        other.join(vlan);
    }
    void TearDown() override { set_host_network_adapters(std::nullopt); }
    // The frames the peer got of one Ethernet type.
    std::vector<bytes> of_type(uint16_t type)
    {
        std::vector<bytes> found;
        for (const bytes &f : other.frames)
            if (f.size() >= 14 && (f[12] << 8 | f[13]) == type)
                found.push_back(f);
        return found;
    }
    VLANState *vlan = nullptr;
    nic::peer other;
};

std::string opened_name(std::vector<host_adapter> table, std::string name)
{
    set_host_network_adapters(std::move(table));
    std::optional<host_adapter> a = find_tap_adapter(name);
    return a ? a->guid + " " + name : "none";
}

TEST_F(Tap, AdapterLookUp)
{
    host_adapter first{"{A}", true, "first", true, "t1"};
    host_adapter second{"{B}", true, "second", true, "t2"};
    host_adapter no_connection{"{C}", false, std::nullopt, true, ""};
    host_adapter nameless{"{D}", true, std::nullopt, true, ""};
    host_adapter not_network{"{E}", true, "second", false, ""};
    EXPECT_EQ(opened_name({first, second}, "second"), "{B} second");
    EXPECT_EQ(opened_name({first, second}, ""), "{A} first") << "the first, its name taken";
    EXPECT_EQ(opened_name({first, second}, "third"), "none");
    EXPECT_EQ(opened_name({no_connection, not_network, second}, "second"), "{B} second");
    EXPECT_EQ(opened_name({nameless, second}, "second"), "none")
        << "an entry without a name ends the look-up";
}

TEST_F(Tap, MissingAdapterIsOneLine)
{
    set_host_network_adapters(std::vector<host_adapter>{});
    testing::internal::CaptureStdout();
    EXPECT_EQ(tap_win32_init(vlan, "nosuch"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tap: Could not open 'nosuch'\n");
    EXPECT_EQ(vlan->first_client->next, nullptr);
}

TEST_F(Tap, FramesCrossBetweenTheHubAndTheHost)
{
    if (!namespace_ready())
        GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_EQ(tap_win32_init(vlan, TAP_NAME), 0);
    EXPECT_EQ(std::string(vlan->first_client->next->info_str), "tap: ifname=zt0");
    ASSERT_TRUE(wait_running(TAP_NAME));
    // Who has 10.77.0.1? The host's stack answers through the adapter.
    bytes arp = nic::ethernet(nic::broadcast, peer_mac, 0x0806, 28);
    const uint8_t body[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC,
                              10, 77, 0, 2, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1};
    std::copy(body, body + 28, arp.begin() + 14);
    other.send(arp);
    ASSERT_TRUE(run_loop_until([&] { return !of_type(0x0806).empty(); }));
    bytes reply = of_type(0x0806)[0];
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 6), bytes(peer_mac, peer_mac + 6));
    EXPECT_EQ(reply[21], 2) << "a reply";
    EXPECT_EQ(bytes(reply.begin() + 28, reply.begin() + 32), (bytes{10, 77, 0, 1}));
}

TEST_F(Tap, ReaderHoldsAtMost32FramesAndDeliversThemInOrder)
{
    if (!namespace_ready())
        GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_EQ(tap_win32_init(vlan, SECOND_TAP), 0);
    ASSERT_TRUE(wait_running(SECOND_TAP));
    TAPState *s = static_cast<TAPState *>(vlan->first_client->next->opaque);
    // Frames the host sends out of the interface reach the adapter.
    int out = socket(AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(out, 0);
    struct sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex(SECOND_TAP));
    to.sll_halen = 6;
    memcpy(to.sll_addr, peer_mac, 6);
    for (int i = 0; i < 40; ++i) {
        bytes f = nic::ethernet(peer_mac, peer_mac, TEST_TYPE, 100);
        f[14] = uint8_t(i);
        ASSERT_EQ(sendto(out, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(f.size()));
    }
    close(out);
    int queued = 0;
    for (int i = 0; i < 500 && queued < 32; ++i) {
        usleep(2000);
        sem_getvalue(&s->handle->output_queue_semaphore, &queued);
    }
    usleep(20000);
    sem_getvalue(&s->handle->output_queue_semaphore, &queued);
    EXPECT_EQ(queued, 32) << "the reader waits for a free buffer";
    EXPECT_EQ(s->handle->free_list, nullptr);
    ASSERT_TRUE(run_loop_until([&] { return of_type(TEST_TYPE).size() == 40; }));
    std::vector<bytes> got = of_type(TEST_TYPE);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(got[size_t(i)][14], i);
}

// An NE2000 played by its driver asks the host's stack for its address;
// the answer lands in the card's receive ring.
TEST_F(Tap, AdapterOnTheHubReachesTheHost)
{
    if (!namespace_ready())
        GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_EQ(tap_win32_init(vlan, THIRD_TAP), 0);
    ASSERT_TRUE(wait_running(THIRD_TAP));
    harness::clear_ports();
    NICInfo nd = nic::nic_on(vlan, 0x70);
    isa_ne2000_init(0x300, nullptr, &nd);
    auto out = [](uint32_t port, uint8_t v) { harness::out(0x300 + port, v); };
    out(0, 0x21);
    out(14, 0x48);
    out(1, 0x46), out(2, 0x80), out(3, 0x46);
    out(12, 0x04);
    out(0, 0x61), out(7, 0x47);
    out(0, 0x22);
    bytes arp = nic::ethernet(nic::broadcast, nd.macaddr, 0x0806, 28);
    const uint8_t body[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x70,
                              10, 78, 0, 2, 0, 0, 0, 0, 0, 0, 10, 78, 0, 1};
    std::copy(body, body + 28, arp.begin() + 14);
    // The frame goes into card memory through the data port and out.
    out(8, 0x00), out(9, 0x40), out(10, uint8_t(arp.size())), out(11, 0);
    out(0, 0x12);
    for (uint8_t b : arp)
        harness::out(0x310, b);
    out(4, 0x40), out(5, uint8_t(arp.size())), out(6, 0);
    out(0, 0x26);
    ASSERT_TRUE(run_loop_until([&] { return harness::in(0x307) & 0x01; }));
    // The reply, read back from the ring's first page.
    out(8, 0x04), out(9, 0x47), out(10, 42), out(11, 0);
    out(0, 0x0A);
    bytes reply;
    for (int i = 0; i < 42; ++i)
        reply.push_back(uint8_t(harness::in(0x310)));
    EXPECT_EQ(bytes(reply.begin(), reply.begin() + 6), bytes(nd.macaddr, nd.macaddr + 6));
    EXPECT_EQ(reply[21], 2) << "an ARP reply";
    EXPECT_EQ(bytes(reply.begin() + 28, reply.begin() + 32), (bytes{10, 78, 0, 1}));
}

TEST_F(Tap, NoPermissionIsOneLine)
{
    if (!namespace_ready())
        GTEST_SKIP() << "needs root and network namespaces";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        if (setgid(65534) || setuid(65534))
            _exit(2);
        int rc = tap_win32_init(vlan, TAP_NAME);
        fflush(stdout);
        _exit(rc == -1 ? 0 : 1);
    }
    close(pipefd[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "tap: Could not open 'zt0'\n");
}

}  // namespace
