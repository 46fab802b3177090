// A hub in a process of its own for the network tests: it links hub 0 to
// the test through the socket back end and answers every frame that begins
// with "ping" with the same frame beginning "pong". It ends after answering
// the number of frames asked for, or after ten seconds.
//   hub_peer <socket options> <frames>
//   hub_peer mcast-lo=<group>:<port> <frames>   (multicast kept on loopback)
#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/host_socket.h"
#include "dm/net.h"
#include "dm/test_support/channel_fixture.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

namespace {

VLANClientState *echo_vc;
int answered;

void echo(void *, const uint8_t *buf, int size)
{
    if (size < 4 || memcmp(buf, "ping", 4) != 0)
        return;
    std::string reply(reinterpret_cast<const char *>(buf), size_t(size));
    reply.replace(0, 4, "pong");
    gorf_send_packet(echo_vc, reinterpret_cast<const uint8_t *>(reply.data()), size);
    answered++;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    init_loop_clocks();
    VLANState *vlan = gorf_find_vlan(0);
    echo_vc = gorf_new_vlan_client(vlan, echo, nullptr, nullptr);
    const char *group;
    if (strstart(argv[1], "mcast-lo=", &group)) {
        struct sockaddr_in addr;
        if (parse_host_port(&addr, group) < 0)
            return 2;
        int fd = mcast_on_loopback(&addr);
        NetSocketState *s = fd < 0 ? nullptr : net_socket_fd_init(vlan, fd, 0);
        if (!s)
            return 3;
        s->dgram_dst = addr;
    } else if (net_socket_init(vlan, argv[1]) < 0) {
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    int frames = atoi(argv[2]);
    for (int i = 0; i < 1000 && answered < frames; i++)
        main_loop_wait(10);
    run_loop_passes(10);  // lets the last answer leave
    return answered == frames ? 0 : 1;
}
