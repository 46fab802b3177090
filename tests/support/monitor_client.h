// Talking to the monitor of a gorf-dm run: the run in a process group of
// its own, a connection to a monitor channel on a loopback port or a
// Unix-domain socket ("pipe:"), and the text up to the next prompt. Every
// wait is bounded and ends as soon as the run has.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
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

// Whether the child has ended, without taking its status: that stays for
// the test's own wait.
inline bool has_ended(pid_t child)
{
    siginfo_t info{};
    return child > 0 && waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// The child's wait status once it ends within `seconds`; -1 when it does
// not (its process group is then killed).
inline int status_within(pid_t child, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(10000);
    }
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// A connection to the address, tried for up to 30 s while gorf-dm starts;
// -1 when none comes or the child (when one is given) has ended.
inline int connect_for_30s(int family, const sockaddr *addr, socklen_t len, pid_t child)
{
    for (int i = 0; i < 300 && !has_ended(child); i++) {
        int fd = socket(family, SOCK_STREAM, 0);
        if (connect(fd, addr, len) == 0)
            return fd;
        close(fd);
        usleep(100000);
    }
    return -1;
}

// A monitor listening on the loopback port.
inline int connect_to_monitor(int port, pid_t child = -1)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_for_30s(AF_INET, reinterpret_cast<sockaddr *>(&addr), sizeof(addr), child);
}

// A monitor on the Unix-domain socket at path (a "pipe:" channel).
inline int connect_to_monitor(const std::string &path, pid_t child = -1)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return connect_for_30s(AF_UNIX, reinterpret_cast<sockaddr *>(&addr), sizeof(addr), child);
}

// Text from a socket until it ends with the prompt (or the peer goes).
inline std::string until_prompt(int fd)
{
    std::string got;
    char buf[4096];
    while (got.size() < 7 || got.compare(got.size() - 7, 7, "(gorf) ") != 0) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

}  // namespace test_support
