// UDP channels: one datagram per write; a received datagram is handed to
// the front end a byte at a time as it can take them.
#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/host_socket.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// State of one UDP channel, reached through chr->opaque. The bytes from bufptr up to bufcnt are
// the part of the last datagram not yet handed over, and max_size is the room the front end last
// reported.
struct NetCharDriver {
    int fd;
    struct sockaddr_in daddr;
    uint8_t buf[1024];
    int bufcnt;
    int bufptr;
    int max_size;
};

// The socket is not connected, so the destination goes with each datagram; a failed send comes
// back as -1.
int udp_chr_write(CharDriverState *chr, const uint8_t *buf, int len)
{
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    return int(sendto(s->fd, buf, size_t(len), 0, reinterpret_cast<const sockaddr *>(&s->daddr),
                      sizeof s->daddr));
}

// Hands over what is left of the last datagram while the front end takes it.
void udp_chr_deliver(CharDriverState *chr)
{
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        gorf_chr_read(chr, &s->buf[s->bufptr], 1);
        s->bufptr++;
        // Asked again after each byte, since taking one can change the room. If a 5-byte datagram
        // meets room for 3, the loop stops with bufptr at 3 and the other 2 bytes wait for the
        // next poll.
        s->max_size = gorf_chr_can_read(chr);
    }
}

// A positive result means the buffer is drained, because delivery stops when either the room or
// the bytes run out. udp_chr_read may then overwrite it.
int udp_chr_read_poll(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    s->max_size = gorf_chr_can_read(chr);
    udp_chr_deliver(chr);
    return s->max_size;
}

void udp_chr_read(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    // With no room, buf may still hold undelivered bytes that a new datagram would overwrite.
    if (s->max_size == 0)
        return;
    ssize_t got = recv(s->fd, s->buf, sizeof s->buf, 0);
    if (got < 0)
        return;
    s->bufcnt = int(got);
    s->bufptr = 0;
    udp_chr_deliver(chr);
}

void udp_chr_update_read_handler(CharDriverState *chr)
{
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    if (s->fd >= 0)
        gorf_set_fd_handler2(s->fd, udp_chr_read_poll, udp_chr_read, nullptr, chr);
}

void udp_chr_close(CharDriverState *chr)
{
    NetCharDriver *s = static_cast<NetCharDriver *>(chr->opaque);
    if (s->fd >= 0) {
        // Unregistered before the descriptor is closed and s is freed, so that the event loop
        // keeps no handler for either.
        gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
    }
    gorf_free(s);
}

}  // namespace

CharDriverState *gorf_chr_open_udp(const char *def)
{
    NetCharDriver *s = static_cast<NetCharDriver *>(gorf_mallocz(sizeof *s));
    CharDriverState *chr = s ? gorf_chr_alloc(s) : nullptr;
    if (!chr) {
        gorf_free(s);
        return nullptr;
    }
    struct sockaddr_in saddr;
    int fd = socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket(PF_INET, SOCK_DGRAM)");
    } else if (parse_host_src_port(&s->daddr, &saddr, def) < 0) {
        printf("Could not parse: %s\n", def);
    } else if (bind(fd, reinterpret_cast<const sockaddr *>(&saddr), sizeof saddr) < 0) {
        perror("bind");
    } else {
        s->fd = fd;
        chr->chr_write = udp_chr_write;
        chr->chr_update_read_handler = udp_chr_update_read_handler;
        chr->chr_close = udp_chr_close;
        return chr;
    }
    // The socket is opened before def is parsed, so a parse or bind failure has to close it too.
    if (fd >= 0)
        close(fd);
    gorf_free(chr);
    gorf_free(s);
    return nullptr;
}
