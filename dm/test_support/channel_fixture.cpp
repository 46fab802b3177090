/*
 * Lets tests drive character devices and sockets through the real main loop. RecordingFrontEnd
 * attaches to a device and keeps the bytes and events that arrive while a test runs the loop, by
 * condition or by number of passes. The socket helpers stay on the loopback address. The clocks
 * must be set up before the loop is run.
 */
#include "dm/test_support/channel_fixture.h"

#include "dm/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

void RecordingFrontEnd::attach(CharDriverState *chr)
{
    gorf_chr_add_handlers(chr, can_read, read, event, this);
}

int RecordingFrontEnd::can_read(void *opaque)
{
    return static_cast<RecordingFrontEnd *>(opaque)->room;
}

void RecordingFrontEnd::read(void *opaque, const uint8_t *buf, int size)
{
    RecordingFrontEnd *f = static_cast<RecordingFrontEnd *>(opaque);
    f->bytes.append(reinterpret_cast<const char *>(buf), size_t(size));
    // Each delivery uses up room, so can_read offers less next time and a test can hold the device
    // back by setting room.
    f->room -= size;
}

void RecordingFrontEnd::event(void *opaque, int event)
{
    static_cast<RecordingFrontEnd *>(opaque)->events.push_back(event);
}

void init_loop_clocks()
{
    if (!rt_clock) {
        init_get_clock();
        init_timers();
    }
}

// Bounded by time, not by passes: with a polling callback registered a pass
// does not wait, and a pty hands its bytes over a moment later.
bool run_loop_until(const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        main_loop_wait(10);
    }
    // The last pass may have met the condition just as the time ran out.
    return done();
}

void run_loop_passes(int n)
{
    for (int i = 0; i < n; ++i)
        main_loop_wait(10);
}

int free_loopback_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and getsockname tells which.
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string recv_exactly(int fd, size_t n)
{
    timeval timeout = {5, 0};
    // A peer that sends too little makes the test fail after 5 seconds without data instead of
    // hanging.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        // Never asks for more than is still missing, so later bytes stay in the socket.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
    }
    return got;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int mcast_on_loopback(struct sockaddr_in *group)
{
    int fd = net_socket_mcast_create(group);
    if (fd < 0)
        return -1;
    // Joining and sending both name the loopback interface; otherwise the routing table would
    // choose one.
    ip_mreq imr = {};
    imr.imr_multiaddr = group->sin_addr;
    imr.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    in_addr loopback = {htonl(INADDR_LOOPBACK)};
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof imr) < 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}
