/*
 * Turns textual endpoints into IPv4 socket addresses, and sends on or sets up sockets for the code
 * that uses them. parse_host_src_port splits its text and leaves both halves to parse_host_port.
 * Parsing failures come back as -1.
 */
#include "dm/host_socket.h"

#include "dm/cutils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int parse_host(struct sockaddr_in *saddr, const char *buf)
{
    // A name lookup is tried first, then dotted notation. Only the address is filled in; family
    // and port stay as they were.
    struct hostent *he = gethostbyname(buf);
    if (he && he->h_addrtype == AF_INET && he->h_length == 4) {
        memcpy(&saddr->sin_addr, he->h_addr_list[0], 4);
        return 0;
    }
    return inet_aton(buf, &saddr->sin_addr) ? 0 : -1;
}

int parse_host_port(struct sockaddr_in *saddr, const char *str)
{
    const char *colon = strchr(str, ':');
    // At most 511 characters, leaving room for the terminator in host.
    if (!colon || colon - str > 511)
        return -1;
    char host[512];
    memcpy(host, str, size_t(colon - str));
    host[colon - str] = '\0';
    memset(saddr, 0, sizeof *saddr);
    saddr->sin_family = AF_INET;
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host[0] >= '0' && host[0] <= '9') {
        // A leading digit means a numeric address, with no name lookup.
        if (!inet_aton(host, &saddr->sin_addr))
            return -1;
    } else {
        struct hostent *he = gethostbyname(host);
        if (!he || he->h_addrtype != AF_INET || he->h_length != 4)
            return -1;
        memcpy(&saddr->sin_addr, he->h_addr_list[0], 4);
    }
    char *end;
    // Base 0 also accepts hexadecimal, so "0x50" is port 80.
    long port = strtol(colon + 1, &end, 0);
    if (end == colon + 1)
        return -1;
    saddr->sin_port = htons(uint16_t(port));
    return 0;
}

int parse_host_src_port(struct sockaddr_in *haddr, struct sockaddr_in *saddr, const char *str)
{
    char spec[1024];
    pstrcpy(spec, sizeof spec, str);
    if (char *comma = strchr(spec, ','))
        *comma = '\0';
    // Without a source part, any local address and a port picked by the system.
    const char *src = ":0";
    if (char *at = strchr(spec, '@')) {
        *at = '\0';
        if (at[1])
            src = at + 1;
    }
    if (parse_host_port(haddr, spec) < 0)
        return -1;
    return parse_host_port(saddr, src);
}

int send_all(int fd, const uint8_t *buf, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t sent = send(fd, buf + done, size_t(len - done), MSG_NOSIGNAL);
        if (sent > 0) {
            done += int(sent);
        } else if (sent == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // Waits without a time limit until the socket can take more, so a nonblocking socket
            // does not spin here.
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            return -1;
        }
    }
    return done;
}

void socket_set_nonblock(int fd)
{
    // Keeps the other status flags.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void socket_set_nodelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
