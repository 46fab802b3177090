// Talking to the monitor of a gorf-dm run: the run in a process group of
// its own, a connection to a monitor channel on a loopback port or a
// Unix-domain socket ("pipe:"), and the text up to the next prompt.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>

#include <string>

namespace test_support {

// Runs a shell command in a process group of its own, so a test can end the
// whole group; -1 when it cannot start.
inline pid_t start_in_own_group(const std::string &command)
{
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

// A connection to the address, tried for up to 30 s while gorf-dm starts;
// -1 when none comes.
inline int connect_for_30s(int family, const sockaddr *addr, socklen_t len)
{
    for (int i = 0; i < 300; i++) {
        int fd = socket(family, SOCK_STREAM, 0);
        if (connect(fd, addr, len) == 0)
            return fd;
        close(fd);
        usleep(100000);
    }
    return -1;
}

// A monitor listening on the loopback port.
inline int connect_to_monitor(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_for_30s(AF_INET, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
}

// A monitor on the Unix-domain socket at path (a "pipe:" channel).
inline int connect_to_monitor(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return connect_for_30s(AF_UNIX, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
}

// Text from a socket until it ends with the prompt (or the peer goes).
inline std::string until_prompt(int fd)
{
    std::string got;
    char buf[4096];
    while (got.size() < 7 || got.compare(got.size() - 7, 7, "(gorf) ") != 0) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

}  // namespace test_support
