// TCP and telnet channels: a client, or a server that takes one client at a
// time and listens again when it leaves.
#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/event_loop.h"
#include "dm/host_socket.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int read_buf_size = 1024;

// State of one channel, reached through chr->opaque. A server keeps listen_fd for its whole life
// and fd for the present client; a client has listen_fd at -1. fd is -1 while there is no
// connection, and connected turns 1 only once the connection stands, so a connect under way has a
// valid fd with connected still 0. The listening socket is watched while no client is there:
// accepting one takes its handler away, and the client's leaving puts it back.
struct TCPCharDriver {
    int fd;
    int listen_fd;
    int connected;
    int max_size;
    int do_telnetopt;  // 0 off, else 1 + position inside a telnet command
    int do_nodelay;
    int is_unix;
};

constexpr uint8_t IAC = 255;
constexpr uint8_t IAC_BREAK = 243;

void tcp_chr_accept(void *opaque);

int tcp_chr_write(CharDriverState *chr, const uint8_t *buf, int len)
{
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    // Reporting the full length keeps the caller from seeing a short write while nobody is
    // connected.
    if (!s->connected)
        return len;  // no client: the bytes are lost
    return send_all(s->fd, buf, len);
}

// Asks the front end how much it can take and leaves the answer in max_size, which tcp_chr_read
// uses as its limit. The poll must therefore come before the read.
int tcp_chr_read_poll(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    if (!s->connected)
        return 0;
    s->max_size = gorf_chr_can_read(chr);
    return s->max_size;
}

// Drops telnet commands in place; IAC IAC is one data byte 255 and IAC BREAK
// a break event. Returns the bytes kept.
int tcp_chr_process_iac(CharDriverState *chr, uint8_t *buf, int size)
{
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    int kept = 0;
    for (int i = 0; i < size; ++i) {
        uint8_t c = buf[i];
        // State 1 is plain data, 2 follows an IAC and 3 awaits the option byte. For 'a' 255 253 1
        // 'b' the state goes 1, 2, 3, back to 1, and "ab" is kept. The state is held in the
        // driver, so a command split between two reads is still followed. kept never passes i,
        // which is why the buffer can be rewritten in place.
        if (s->do_telnetopt == 1) {
            if (c == IAC)
                s->do_telnetopt = 2;
            else
                buf[kept++] = c;
            continue;
        }
        if (s->do_telnetopt == 2 && c == IAC) {
            buf[kept++] = c;
            s->do_telnetopt = 1;
            continue;
        }
        if (s->do_telnetopt == 2 && c == IAC_BREAK) {
            gorf_chr_event(chr, CHR_EVENT_BREAK);
            // Break has no option byte: 2 + 2 reaches 4 at once, and the check below returns to
            // plain data.
            s->do_telnetopt += 2;
        } else {
            s->do_telnetopt++;
        }
        if (s->do_telnetopt >= 4)
            s->do_telnetopt = 1;
    }
    return kept;
}

void tcp_chr_read(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    if (!s->connected || s->max_size <= 0)
        return;
    uint8_t buf[read_buf_size];
    int len = s->max_size < read_buf_size ? s->max_size : read_buf_size;
    ssize_t size = recv(s->fd, buf, size_t(len), 0);
    // Zero bytes means that the peer has closed. A server starts watching for its next client; a
    // client channel stays closed.
    if (size == 0) {
        s->connected = 0;
        if (s->listen_fd >= 0)
            gorf_set_fd_handler(s->listen_fd, tcp_chr_accept, nullptr, chr);
        // The handler goes before the descriptor is closed, because the system may give the same
        // number to the next file opened.
        gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
        return;
    }
    if (size < 0)
        return;
    int kept = int(size);
    if (s->do_telnetopt)
        kept = tcp_chr_process_iac(chr, buf, kept);
    // A read that held nothing but telnet commands leaves no data to deliver.
    if (kept > 0)
        gorf_chr_read(chr, buf, kept);
}

// Common end of accepting a client and of connecting to a server. Setting the handlers here also
// replaces the write handler that waited for a pending connect.
void tcp_chr_connect(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    s->connected = 1;
    gorf_set_fd_handler2(s->fd, tcp_chr_read_poll, tcp_chr_read, nullptr, chr);
    // connected is already 1 here, so what a front end writes in answer to the reset goes to the
    // peer instead of being dropped.
    gorf_chr_reset(chr);
}

// Write handler of a client whose connect was under way: a refused or
// failed connect leaves the channel closed instead of "connected" to a dead
// socket whose errors would wake the loop at every pass.
void tcp_chr_connect_done(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    int error = 0;
    socklen_t len = sizeof error;
    // A nonblocking connect that has ended makes the socket writable whether it worked or not;
    // SO_ERROR tells which.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error) {
        gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
        return;
    }
    tcp_chr_connect(chr);
}

void send_telnet_option(int fd, uint8_t command, uint8_t option)
{
    const uint8_t bytes[3] = {IAC, command, option};
    // MSG_NOSIGNAL keeps a client that has already gone from ending the process with SIGPIPE.
    send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
}

void tcp_chr_telnet_init(int fd)
{
    send_telnet_option(fd, 251, 1);  // WILL ECHO
    send_telnet_option(fd, 251, 3);  // WILL SUPPRESS-GO-AHEAD
    send_telnet_option(fd, 251, 0);  // WILL BINARY
    send_telnet_option(fd, 253, 0);  // DO BINARY
}

// Called by the event loop, and directly by gorf_chr_open_tcp when it waits for the first client.
// If accept fails, the listening handler stays, so a later connection can still be taken.
void tcp_chr_accept(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    int fd;
    do
        fd = accept(s->listen_fd, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    if (s->do_telnetopt)
        tcp_chr_telnet_init(fd);
    socket_set_nonblock(fd);
    if (s->do_nodelay)
        socket_set_nodelay(fd);
    s->fd = fd;
    // Further clients are not accepted until tcp_chr_read sees this one leave.
    gorf_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
    tcp_chr_connect(chr);
}

// Takes each handler off the loop before closing its descriptor, since the handlers use the state
// freed at the end. chr itself is not freed here.
void tcp_chr_close(CharDriverState *chr)
{
    TCPCharDriver *s = static_cast<TCPCharDriver *>(chr->opaque);
    if (s->fd >= 0) {
        gorf_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
    }
    if (s->listen_fd >= 0) {
        gorf_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
    }
    gorf_free(s);
}

// The options after the address; -1 after printing an unknown one.
int parse_tcp_options(const char *options, int *is_listen, int *is_waitconnect, int *do_nodelay)
{
    // The search starts at the first comma, which skips the address. "host:23,server,nowait" sets
    // is_listen to 1 and is_waitconnect to 0.
    for (const char *p = strchr(options, ','); p; p = strchr(p, ',')) {
        ++p;
        if (!strncmp(p, "server", 6)) {
            *is_listen = 1;
        } else if (!strncmp(p, "nowait", 6)) {
            *is_waitconnect = 0;
        } else if (!strncmp(p, "nodelay", 6)) {
            *do_nodelay = 1;
        } else {
            printf("Unknown option: %s\n", p);
            return -1;
        }
    }
    return 0;
}

int tcp_listen(int fd, const struct sockaddr_in *addr)
{
    int on = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) < 0)
        return -1;
    return listen(fd, 0);
}

// 0 connected, 1 pending, -1 refused.
int tcp_connect(int fd, const struct sockaddr_in *addr)
{
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) == 0)
            return 0;
        // A connect interrupted by a signal goes on in the background, so the repeated call may
        // report EALREADY or EISCONN, handled below as pending and connected.
        if (errno == EINTR || errno == EAGAIN)
            continue;
        if (errno == EINPROGRESS || errno == EALREADY)
            return 1;
        if (errno == EISCONN)
            return 0;
        return -1;
    }
}

}  // namespace

CharDriverState *gorf_chr_open_tcp(const char *host_str, int is_telnet)
{
    struct sockaddr_in addr;
    if (parse_host_port(&addr, host_str) < 0)
        return nullptr;
    int is_listen = 0, is_waitconnect = 1, do_nodelay = 0;
    if (parse_tcp_options(host_str, &is_listen, &is_waitconnect, &do_nodelay) < 0)
        return nullptr;
    // Waiting for a connection is the server's default and has no meaning for a client.
    if (!is_listen)
        is_waitconnect = 0;

    TCPCharDriver *s = static_cast<TCPCharDriver *>(gorf_mallocz(sizeof *s));
    CharDriverState *chr = s ? gorf_chr_alloc(s) : nullptr;
    // fd stays -1 if either allocation failed, so one check covers all three steps.
    int fd = chr ? socket(PF_INET, SOCK_STREAM, 0) : -1;
    if (fd < 0) {
        gorf_free(chr);
        gorf_free(s);
        return nullptr;
    }
    // A server that waits keeps its listening socket blocking, so that the accept below really
    // waits.
    if (!is_waitconnect)
        socket_set_nonblock(fd);
    // The zeroed memory would otherwise name descriptor 0, which is a valid one, and tcp_chr_close
    // would close it.
    s->fd = -1;
    s->listen_fd = -1;
    s->do_nodelay = do_nodelay;
    chr->chr_write = tcp_chr_write;
    chr->chr_close = tcp_chr_close;

    if (is_listen) {
        if (tcp_listen(fd, &addr) < 0) {
            close(fd);
            gorf_free(chr);
            gorf_free(s);
            return nullptr;
        }
        s->listen_fd = fd;
        gorf_set_fd_handler(fd, tcp_chr_accept, nullptr, chr);
        // Turns on the telnet filter and the opening negotiation, for servers alone.
        if (is_telnet)
            s->do_telnetopt = 1;
        if (is_waitconnect) {
            char text[1024];
            pstrcpy(text, sizeof text, host_str);
            // The message shows the address without its options.
            if (char *comma = strchr(text, ','))
                *comma = '\0';
            printf("GORF waiting for connection on: %s\n", text);
            // The accept that follows may block for long, and buffered output would not appear
            // until after it.
            fflush(stdout);
            tcp_chr_accept(chr);
            // From here on the event loop does the accepting and must not be held up by it.
            socket_set_nonblock(s->listen_fd);
        }
        return chr;
    }

    int result = tcp_connect(fd, &addr);
    if (result < 0) {
        close(fd);
        gorf_free(chr);
        gorf_free(s);
        return nullptr;
    }
    s->fd = fd;
    socket_set_nodelay(fd);
    // A connect still pending leaves connected at 0, so writes are dropped until
    // tcp_chr_connect_done finds it complete.
    if (result == 0)
        tcp_chr_connect(chr);
    else
        gorf_set_fd_handler(fd, nullptr, tcp_chr_connect_done, chr);
    return chr;
}
