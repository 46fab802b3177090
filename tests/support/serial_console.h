// A guest's serial console driven from a test or a benchmark: gorf-dm runs
// in a folder of its own with the first serial port on a Unix-domain socket
// ("pipe:"), and the caller waits for text, types commands and reads what
// they print, then waits for the run's end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

inline double monotonic_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class serial_console {
public:
    serial_console() = default;
    serial_console(const serial_console &) = delete;
    serial_console &operator=(const serial_console &) = delete;
    ~serial_console()
    {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts `gorf_dm` in `dir` with `args` and the console on dir/serial.sock
    // (the first serial port, `later_args` coming after it), its standard
    // output and error in dir/out and dir/err, and connects.
    bool start(const std::filesystem::path &dir, const std::string &gorf_dm,
               const std::string &args, int timeout_seconds, const std::string &later_args = "")
    {
        const std::filesystem::path socket_path = dir / "serial.sock";
        std::string command = "cd '" + dir.string() + "' && ZALT_STATE_DIR='" +
                              (dir / "state").string() + "' ZALT_DEBUG_LOG='" +
                              (dir / "debug.log").string() + "' exec timeout " +
                              std::to_string(timeout_seconds) + " '" + gorf_dm + "' " + args +
                              " -serial pipe:" + socket_path.string() + " " + later_args +
                              " >out 2>err </dev/null";
        const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
        started_ = monotonic_seconds();
        if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ))
            return false;
        // gorf-dm waits for its one client before the guest starts.
        for (double end = started_ + 120; monotonic_seconds() < end; usleep(50000)) {
            if (exited())
                return false;
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                fd_ = fd;
                return true;
            }
            close(fd);
        }
        return false;
    }

    // Seconds since start().
    double elapsed() const { return monotonic_seconds() - started_; }

    // Reads until `text` arrives; returns what came before it (the text
    // itself is consumed too), or sets *found false at the deadline or the
    // end of the stream.
    std::string wait_for(const std::string &text, double seconds, bool *found)
    {
        const double end = monotonic_seconds() + seconds;
        size_t at;
        while ((at = pending_.find(text)) == std::string::npos) {
            double left = end - monotonic_seconds();
            pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left * 1000) + 1) <= 0 || !read_some()) {
                *found = false;
                return pending_;
            }
        }
        *found = true;
        std::string before = pending_.substr(0, at);
        pending_.erase(0, at + text.size());
        return before;
    }

    // Types `line` and a return.
    bool type(const std::string &line)
    {
        std::string all = line + "\n";
        return write(fd_, all.data(), all.size()) == ssize_t(all.size());
    }

    // Runs a shell command at the shell's prompt and returns what it
    // printed, then waits for the next prompt, so that the next command is
    // typed where the shell reads it (a line typed while the shell runs a
    // command is echoed twice). The end marker is made by the shell
    // ("@@" "done" "@@"), so the echo of the typed line does not end the wait.
    std::string run(const std::string &command, const std::string &prompt, double seconds,
                    bool *done)
    {
        if (!type(command + "; echo @@\"do\"ne@@")) {
            *done = false;
            return {};
        }
        std::string text = wait_for("@@done@@", seconds, done);
        if (*done)
            wait_for(prompt, seconds, done);
        // Past the echo of the typed line.
        size_t echo_end = text.find("\"do\"ne@@");
        echo_end = text.find('\n', echo_end == std::string::npos ? 0 : echo_end);
        return echo_end == std::string::npos ? text : text.substr(echo_end + 1);
    }

    // Everything the console printed so far.
    const std::string &transcript() const { return transcript_; }

    // Waits for gorf-dm's end: its exit status, or -1 when it had to be
    // killed or ended by a signal.
    int wait_exit(double seconds)
    {
        for (double end = monotonic_seconds() + seconds; monotonic_seconds() < end;
             usleep(50000)) {
            pollfd p = {fd_, POLLIN, 0};
            if (fd_ >= 0 && poll(&p, 1, 0) > 0 && !read_some()) {
                close(fd_);
                fd_ = -1;
            }
            if (exited())
                return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        }
        return -1;
    }

private:
    bool read_some()
    {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending_.append(buf, size_t(n));
        transcript_.append(buf, size_t(n));
        return true;
    }

    bool exited()
    {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ < 0;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    double started_ = 0;
    std::string pending_, transcript_;
};

}  // namespace test_support
