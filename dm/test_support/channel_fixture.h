// A front end that records what a channel hands it, a loopback port picker
// and event-loop passes until a condition holds: the pieces the channel and
// network tests share.
#pragma once

#include "dm/channel/char_channel.h"
#include "dm/event_loop.h"
#include "dm/timers.h"

#include <functional>
#include <string>
#include <vector>

struct RecordingFrontEnd {
    std::string bytes;
    std::vector<int> events;
    int room = 1 << 20;  // bytes it takes before it is full

    void attach(CharDriverState *chr);
    static int can_read(void *opaque);
    static void read(void *opaque, const uint8_t *buf, int size);
    static void event(void *opaque, int event);
};

// Sets up the clocks once per process.
void init_loop_clocks();
// Runs passes of 10 ms until done() or about five seconds have passed.
bool run_loop_until(const std::function<bool()> &done);
// Runs n passes of up to 10 ms each.
void run_loop_passes(int n);
// A loopback port nothing listens on just now (type SOCK_STREAM or SOCK_DGRAM).
int free_loopback_port(int type);
// Reads from a blocking socket until n bytes arrived or it closes.
std::string recv_exactly(int fd, size_t n);
int connect_loopback(int port);

struct sockaddr_in;
// A multicast socket of the socket back end, also joined and sending on the
// loopback interface so that test traffic stays on this host.
int mcast_on_loopback(struct sockaddr_in *group);
