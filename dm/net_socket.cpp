// The socket back end of a hub: frames over a TCP stream (each behind its
// big-endian length), one frame per UDP datagram on a multicast group, or
// either kind on a socket that was opened before start-up.
#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/host_socket.h"
#include "dm/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A longer datagram is cut to this size, since recv discards what doesn't fit.
constexpr int DGRAM_MAX = 4096;

// Writes the length in front of the frame, high byte first: 1500 bytes go out behind 00 00 05 dc.
// The receiver finds frame borders by this length alone, so the length and the frame must follow
// each other with nothing between them.
void net_socket_receive(void *opaque, const uint8_t *buf, int size)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    uint8_t len[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                      uint8_t(size)};
    send_all(s->fd, len, 4);
    send_all(s->fd, buf, size);
}

// Needs no length in front, because a datagram keeps its own borders. The destination must have
// been set by whoever made the socket state.
void net_socket_receive_dgram(void *opaque, const uint8_t *buf, int size)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    sendto(s->fd, buf, size_t(size), 0, reinterpret_cast<const sockaddr *>(&s->dgram_dst),
           sizeof s->dgram_dst);
}

void net_socket_close(NetSocketState *s)
{
    // The handler goes before the descriptor is closed: the system may give the same number to the
    // next socket, which would then inherit it.
    gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    s->fd = -1;
}

// Consumes one received chunk, which may end, hold or begin several frames.
void net_socket_consume(NetSocketState *s, const uint8_t *buf, int size)
{
    // State 0 gathers the four length bytes and state 1 the frame, both in s->buf and both counted
    // by s->index, so a frame can be split anywhere. For a 1500-byte frame, a first chunk of 1000
    // bytes gives 4 of length and 996 of data; the next chunk supplies the remaining 504, and
    // bytes after those begin a new length.
    while (size > 0) {
        if (s->state == 0) {
            int take = 4 - s->index;
            if (take > size)
                take = size;
            memcpy(s->buf + s->index, buf, size_t(take));
            s->index += take;
            buf += take;
            size -= take;
            if (s->index == 4) {
                s->packet_len = int(uint32_t(s->buf[0]) << 24 | uint32_t(s->buf[1]) << 16 |
                                    uint32_t(s->buf[2]) << 8 | s->buf[3]);
                // A length that does not fit is read through and dropped.
                if (uint32_t(s->packet_len) > NET_SOCKET_FRAME_MAX) {
                    fprintf(stderr, "gorf: warning: dropping a frame of %u bytes from fd=%d\n",
                            uint32_t(s->packet_len), s->fd);
                }
                // The frame now overwrites the length in the buffer, so the count starts again;
                // the length lives on in packet_len.
                s->index = 0;
                s->state = 1;
            }
            continue;
        }
        // Compared as unsigned, because a length above 0x7fffffff is negative as an int and would
        // otherwise pass for a small one.
        uint32_t left = uint32_t(s->packet_len) - uint32_t(s->index);
        int take = uint32_t(size) < left ? size : int(left);
        // A frame that is too long is still counted byte by byte, without being stored, so that
        // the next length is read from the right place.
        if (uint32_t(s->packet_len) <= NET_SOCKET_FRAME_MAX)
            memcpy(s->buf + s->index, buf, size_t(take));
        s->index += take;
        buf += take;
        size -= take;
        if (uint32_t(s->index) == uint32_t(s->packet_len)) {
            if (uint32_t(s->packet_len) <= NET_SOCKET_FRAME_MAX)
                gorf_send_packet(s->vc, s->buf, s->packet_len);
            s->index = 0;
            s->state = 0;
        }
    }
}

void net_socket_send(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    // This size only limits one read. The chunk has no relation to frame borders, which
    // net_socket_consume works out.
    uint8_t buf[NET_SOCKET_FRAME_MAX];
    ssize_t size = recv(s->fd, buf, sizeof buf, 0);
    // Nothing to read yet; the handler stays registered and runs again when data comes.
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero means that the peer has closed the stream, which ends it just as a real error does.
    if (size <= 0) {
        net_socket_close(s);
        return;
    }
    net_socket_consume(s, buf, int(size));
}

void net_socket_send_dgram(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    uint8_t buf[DGRAM_MAX];
    ssize_t size = recv(s->fd, buf, sizeof buf, 0);
    if (size < 0)
        return;
    if (size == 0) {
        gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        return;
    }
    gorf_send_packet(s->vc, buf, int(size));
}

// Runs when a pending connection becomes writable, or directly for a connected socket. It replaces
// the write handler by the read handler; a connected socket is nearly always writable, so the
// write handler would keep firing.
void net_socket_connect(void *opaque)
{
    NetSocketState *s = static_cast<NetSocketState *>(opaque);
    gorf_set_fd_handler(s->fd, net_socket_send, nullptr, s);
}

NetSocketState *new_socket_state(VLANState *vlan, int fd, IOReadHandler *receive)
{
    // The memory has to come zeroed: net_socket_consume starts from state 0 and index 0, and
    // nothing here sets them.
    NetSocketState *s = static_cast<NetSocketState *>(gorf_mallocz(sizeof *s));
    if (!s)
        return nullptr;
    s->fd = fd;
    s->vc = gorf_new_vlan_client(vlan, receive, nullptr, s);
    if (!s->vc) {
        // The descriptor is left open on failure, since it came from the caller.
        gorf_free(s);
        return nullptr;
    }
    return s;
}

NetSocketState *net_socket_fd_init_stream(VLANState *vlan, int fd, int is_connected)
{
    NetSocketState *s = new_socket_state(vlan, fd, net_socket_receive);
    if (!s)
        return nullptr;
    snprintf(s->vc->info_str, sizeof s->vc->info_str, "socket: fd=%d", fd);
    if (is_connected)
        net_socket_connect(s);
    else
        gorf_set_fd_handler(fd, nullptr, net_socket_connect, s);
    return s;
}

NetSocketState *net_socket_fd_init_dgram(VLANState *vlan, int fd, int is_connected)
{
    // Stays zero for a socket that isn't connected; net_socket_mcast_init then fills in the
    // destination and the description itself.
    struct sockaddr_in saddr = {};
    if (is_connected) {
        // A socket handed over already bound to a group: a fresh multicast
        // socket on the same group takes its place.
        socklen_t len = sizeof saddr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&saddr), &len) < 0) {
            fprintf(stderr, "gorf: error: init_dgram: fd=%d failed getsockname(): %s\n", fd,
                    strerror(errno));
            return nullptr;
        }
        // A socket bound to no address names no group, so there would be nowhere to send frames.
        if (saddr.sin_addr.s_addr == 0) {
            fprintf(stderr,
                    "gorf: error: init_dgram: fd=%d unbound, cannot setup multicast dst addr\n",
                    fd);
            return nullptr;
        }
        int newfd = net_socket_mcast_create(&saddr);
        if (newfd < 0) {
            close(fd);
            return nullptr;
        }
        // From here on the back end uses a descriptor other than the one handed in, and the
        // description shows the new number.
        close(fd);
        fd = newfd;
    }
    NetSocketState *s = new_socket_state(vlan, fd, net_socket_receive_dgram);
    if (!s)
        return nullptr;
    gorf_set_fd_handler(fd, net_socket_send_dgram, nullptr, s);
    if (is_connected)
        s->dgram_dst = saddr;
    snprintf(s->vc->info_str, sizeof s->vc->info_str, "socket: fd=%d (%s mcast=%s:%d)", fd,
             is_connected ? "cloned" : "", inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return s;
}

void net_socket_accept(void *opaque)
{
    NetSocketListenState *s = static_cast<NetSocketListenState *>(opaque);
    struct sockaddr_in saddr;
    socklen_t len;
    int fd;
    do {
        // accept overwrites the length with the size of the peer's address, so it is set again for
        // each try.
        len = sizeof saddr;
        fd = accept(s->fd, reinterpret_cast<sockaddr *>(&saddr), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    // The listening socket keeps its handler, so every accepted connection becomes a further
    // client of the same hub.
    NetSocketState *s1 = net_socket_fd_init(s->vlan, fd, 1);
    if (!s1) {
        close(fd);
        return;
    }
    // Replaces the "fd=" text that the stream set-up has just written.
    snprintf(s1->vc->info_str, sizeof s1->vc->info_str, "socket: connection from %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
}

int net_socket_listen_init(VLANState *vlan, const char *host_str)
{
    struct sockaddr_in saddr;
    if (parse_host_port(&saddr, host_str) < 0)
        return -1;
    NetSocketListenState *s =
        static_cast<NetSocketListenState *>(gorf_mallocz(sizeof *s));
    if (!s)
        return -1;
    int fd = socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        gorf_free(s);
        return -1;
    }
    // A waiting connection can vanish between the wake-up and accept, which on a blocking socket
    // would then hold up the main loop.
    socket_set_nonblock(fd);
    int on = 1;
    // Lets a restarted process bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const char *failed = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&saddr), sizeof saddr) < 0)
        failed = "bind";
    else if (listen(fd, 0) < 0)
        failed = "listen";
    if (failed) {
        perror(failed);
        close(fd);
        gorf_free(s);
        return -1;
    }
    s->vlan = vlan;
    s->fd = fd;
    gorf_set_fd_handler(fd, net_socket_accept, nullptr, s);
    return 0;
}

int net_socket_connect_init(VLANState *vlan, const char *host_str)
{
    struct sockaddr_in saddr;
    if (parse_host_port(&saddr, host_str) < 0)
        return -1;
    int fd = socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    // Set before connect, so that an unreachable host doesn't stall start-up.
    socket_set_nonblock(fd);
    int connected = 0;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&saddr), sizeof saddr) == 0) {
            connected = 1;
            break;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        // The usual result on a non-blocking socket. connected stays 0, and the stream set-up then
        // waits for the socket to become writable.
        if (errno == EINPROGRESS || errno == EALREADY)
            break;
        perror("connect");
        close(fd);
        return -1;
    }
    NetSocketState *s = net_socket_fd_init(vlan, fd, connected);
    if (!s)
        return -1;
    snprintf(s->vc->info_str, sizeof s->vc->info_str, "socket: connect to %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int net_socket_mcast_init(VLANState *vlan, const char *host_str)
{
    struct sockaddr_in saddr;
    if (parse_host_port(&saddr, host_str) < 0)
        return -1;
    int fd = net_socket_mcast_create(&saddr);
    if (fd < 0)
        return -1;
    NetSocketState *s = net_socket_fd_init(vlan, fd, 0);
    if (!s)
        return -1;
    // The datagram set-up leaves the destination empty for a new socket. It is filled in here,
    // before control returns to the main loop.
    s->dgram_dst = saddr;
    snprintf(s->vc->info_str, sizeof s->vc->info_str, "socket: mcast=%s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int fail_mcast(int fd, const char *what)
{
    // Reported before the close, which could change errno.
    perror(what);
    close(fd);
    return -1;
}

}  // namespace

int net_socket_mcast_create(struct sockaddr_in *mcastaddr)
{
    uint32_t group = ntohl(mcastaddr->sin_addr.s_addr);
    if (group < 0xe0000000u || group > 0xefffffffu) {
        fprintf(stderr,
                "gorf: error: specified mcastaddr \"%s\" (0x%08x) does not contain a multicast "
                "address\n",
                inet_ntoa(mcastaddr->sin_addr), group);
        return -1;
    }
    int fd = socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket(PF_INET, SOCK_DGRAM)");
        return -1;
    }
    int on = 1;
    // Several processes on one host can share the group and port only if each sets this before its
    // bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail_mcast(fd, "setsockopt(SOL_SOCKET, SO_REUSEADDR)");
    if (bind(fd, reinterpret_cast<sockaddr *>(mcastaddr), sizeof *mcastaddr) < 0)
        return fail_mcast(fd, "bind");
    struct ip_mreq imr = {};
    imr.imr_multiaddr = mcastaddr->sin_addr;
    imr.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof imr) < 0)
        return fail_mcast(fd, "setsockopt(IP_ADD_MEMBERSHIP)");
    // Frames must also reach members of the group on this same host, not just those across the
    // network.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) < 0)
        return fail_mcast(fd, "setsockopt(SOL_IP, IP_MULTICAST_LOOP)");
    socket_set_nonblock(fd);
    return fd;
}

NetSocketState *net_socket_fd_init(VLANState *vlan, int fd, int is_connected)
{
    // The kernel is asked for the type, because a descriptor opened before start-up says nothing
    // about itself. Datagram sockets take the datagram path; types other than the two known ones
    // get a warning and are treated as streams.
    int so_type = -1;
    socklen_t optlen = sizeof so_type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &so_type, &optlen) < 0) {
        fprintf(stderr, "gorf: error: getsockopt(SO_TYPE) for fd=%d failed\n", fd);
        return nullptr;
    }
    if (so_type == SOCK_DGRAM)
        return net_socket_fd_init_dgram(vlan, fd, is_connected);
    if (so_type != SOCK_STREAM)
        fprintf(stderr, "gorf: warning: socket type=%d for fd=%d is not SOCK_DGRAM or SOCK_STREAM\n",
                so_type, fd);
    return net_socket_fd_init_stream(vlan, fd, is_connected);
}

int net_socket_init(VLANState *vlan, const char *options)
{
    char buf[1024];
    // Counted before the options are read, for the check that looks for hubs with back-ends but no
    // adapter.
    vlan->nb_host_devs++;
    // The first key found decides, in the order fd, listen, connect, mcast; the others are then
    // ignored. Base 0 lets the number be written in hex too, so fd=0x10 is descriptor 16.
    if (get_param_value(buf, sizeof buf, "fd", options) > 0) {
        int fd = int(strtol(buf, nullptr, 0));
        return net_socket_fd_init(vlan, fd, 1) ? 0 : -1;
    }
    if (get_param_value(buf, sizeof buf, "listen", options) > 0)
        return net_socket_listen_init(vlan, buf);
    if (get_param_value(buf, sizeof buf, "connect", options) > 0)
        return net_socket_connect_init(vlan, buf);
    if (get_param_value(buf, sizeof buf, "mcast", options) > 0)
        return net_socket_mcast_init(vlan, buf);
    fprintf(stderr, "Unknown socket options: %s\n", options);
    exit(1);
}
