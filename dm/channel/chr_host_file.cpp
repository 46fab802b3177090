// Channels on host files: a serial port (a tty through termios), a "pipe"
// (a Unix-domain socket server taking one client), standard input and
// output, standard output alone and a plain file. Ports, pipes and standard
// input are read from a polling callback of the event loop; standard output
// and files are only written.
#include "dm/channel/char_channel.h"
#include "dm/cutils.h"
#include "dm/event_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int read_buf_size = 1024;

struct WinCharState {
    int max_size;
    int hcom;       // the port, pipe client, standard output or file
    int hread;      // what is read: hcom, or standard input beside standard output
    int listen_fd;  // a pipe's listening socket, -1 otherwise
    int fpipe;
    unsigned len;   // bytes waiting
};

// A pipe's client that has gone makes the write fail; it must not end the
// process with SIGPIPE.
ssize_t write_some(WinCharState *s, const uint8_t *buf, size_t len)
{
    if (s->fpipe)
        return send(s->hcom, buf, len, MSG_NOSIGNAL);
    return write(s->hcom, buf, len);
}

int win_chr_write(CharDriverState *chr, const uint8_t *buf, int len)
{
    WinCharState *s = static_cast<WinCharState *>(chr->opaque);
    if (s->hcom < 0)
        return len;  // a pipe between clients drops what is written
    int done = 0;
    while (done < len) {
        ssize_t n = write_some(s, buf + done, size_t(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += int(n);
    }
    return done;
}

void win_chr_read(CharDriverState *chr)
{
    WinCharState *s = static_cast<WinCharState *>(chr->opaque);
    uint8_t buf[read_buf_size];
    int want = int(s->len);
    if (want > s->max_size)
        want = s->max_size;
    if (want > read_buf_size)
        want = read_buf_size;
    ssize_t got = read(s->hread, buf, size_t(want));
    if (got > 0)
        gorf_chr_read(chr, buf, int(got));
}

// A pipe's client that has gone leaves the pipe to the next one, which
// the channel takes without waiting; the front end hears of it as of the
// first (a reset event: the monitor greets it).
bool client_gone(WinCharState *s)
{
    uint8_t byte;
    return recv(s->hcom, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void take_next_client(CharDriverState *chr, WinCharState *s)
{
    struct pollfd pending = {s->listen_fd, POLLIN, 0};
    if (poll(&pending, 1, 0) != 1)
        return;
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    s->hcom = s->hread = fd;
    gorf_chr_reset(chr);
}

bool pipe_has_client(CharDriverState *chr, WinCharState *s)
{
    if (s->hcom >= 0 && client_gone(s)) {
        close(s->hcom);
        s->hcom = s->hread = -1;
    }
    if (s->hcom < 0)
        take_next_client(chr, s);
    return s->hcom >= 0;
}

// Serves both ports and pipes: the byte count waiting comes from the same
// query on either.
int win_chr_poll(void *opaque)
{
    CharDriverState *chr = static_cast<CharDriverState *>(opaque);
    WinCharState *s = static_cast<WinCharState *>(chr->opaque);
    if (s->fpipe && !pipe_has_client(chr, s))
        return 0;
    int waiting = 0;
    if (ioctl(s->hread, FIONREAD, &waiting) < 0 || waiting <= 0)
        return 0;
    s->len = unsigned(waiting);
    s->max_size = gorf_chr_can_read(chr);
    // A front end that takes nothing now must not keep the loop from waiting.
    if (s->max_size <= 0)
        return 0;
    win_chr_read(chr);
    return 1;
}

void win_chr_close(CharDriverState *chr)
{
    WinCharState *s = static_cast<WinCharState *>(chr->opaque);
    gorf_del_polling_cb(win_chr_poll, chr);
    if (s->hcom >= 0)
        close(s->hcom);
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    gorf_free(s);
}

CharDriverState *open_host_fd(int fd, int listen_fd, int fpipe, int polled)
{
    WinCharState *s = static_cast<WinCharState *>(gorf_mallocz(sizeof *s));
    CharDriverState *chr = s ? gorf_chr_alloc(s) : nullptr;
    if (!chr || (polled && gorf_add_polling_cb(win_chr_poll, chr) < 0)) {
        gorf_free(chr);
        gorf_free(s);
        close(fd);
        if (listen_fd >= 0)
            close(listen_fd);
        return nullptr;
    }
    s->hcom = fd;
    s->hread = fd;
    s->listen_fd = listen_fd;
    s->fpipe = fpipe;
    chr->chr_write = win_chr_write;
    chr->chr_close = win_chr_close;
    gorf_chr_reset(chr);
    return chr;
}

// "COMn" is /dev/ttyS(n-1); "COM:" + path names any other tty.
int serial_device_path(const char *filename, char *path, int size)
{
    const char *rest;
    if (strstart(filename, "COM:", &rest)) {
        pstrcpy(path, size, rest);
        return 0;
    }
    char *end;
    long n = strtol(filename + 3, &end, 10);
    if (end == filename + 3 || *end || n < 1)
        return -1;
    snprintf(path, size_t(size), "/dev/ttyS%ld", n - 1);
    return 0;
}

int make_raw(int fd)
{
    struct termios tty;
    if (tcgetattr(fd, &tty) < 0)
        return -1;
    cfmakeraw(&tty);
    tty.c_cc[VMIN] = 0;  // reads return at once
    tty.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tty);
}

int setup_serial(int fd)
{
    if (make_raw(fd) < 0) {
        fprintf(stderr, "Failed SetCommState\n");
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
}

// The terminal's own settings, given back when the process ends.
struct termios stdin_settings;

void restore_stdin(void)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &stdin_settings);
}

// A terminal on standard input passes every key to the guest, Ctrl-C
// included; the way out is the multiplexer's escape keys.
void make_stdin_raw(void)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &stdin_settings) < 0)
        return;
    if (make_raw(STDIN_FILENO) == 0)
        atexit(restore_stdin);
}

}  // namespace

CharDriverState *gorf_chr_open_win(const char *filename)
{
    char path[1024];
    if (serial_device_path(filename, path, sizeof path) < 0) {
        fprintf(stderr, "Failed CreateFile (%lu)\n", (unsigned long)ENOENT);
        return nullptr;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed CreateFile (%lu)\n", (unsigned long)errno);
        return nullptr;
    }
    if (ioctl(fd, TIOCEXCL) < 0 || setup_serial(fd) < 0) {
        close(fd);
        return nullptr;
    }
    return open_host_fd(fd, -1, 0, 1);
}

CharDriverState *gorf_chr_open_win_pipe(const char *filename)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(filename) >= sizeof addr.sun_path) {
        fprintf(stderr, "Failed CreateNamedPipe (%lu)\n", (unsigned long)ENAMETOOLONG);
        return nullptr;
    }
    pstrcpy(addr.sun_path, sizeof addr.sun_path, filename);
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(filename);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(listen_fd, 1) < 0) {
        fprintf(stderr, "Failed CreateNamedPipe (%lu)\n", (unsigned long)errno);
        if (listen_fd >= 0)
            close(listen_fd);
        return nullptr;
    }
    int fd;
    do
        fd = accept(listen_fd, nullptr, nullptr);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fprintf(stderr, "Failed ConnectNamedPipe\n");
        close(listen_fd);
        return nullptr;
    }
    return open_host_fd(fd, listen_fd, 1, 1);
}

CharDriverState *gorf_chr_open_win_file(int fd_out)
{
    return open_host_fd(fd_out, -1, 0, 0);
}

CharDriverState *gorf_chr_open_stdio(void)
{
    int fd = dup(STDOUT_FILENO);
    CharDriverState *chr = fd < 0 ? nullptr : open_host_fd(fd, -1, 0, 1);
    if (!chr)
        return nullptr;
    static_cast<WinCharState *>(chr->opaque)->hread = STDIN_FILENO;
    make_stdin_raw();
    return chr;
}

CharDriverState *gorf_chr_open_win_con(const char *)
{
    int fd = dup(STDOUT_FILENO);
    return fd < 0 ? nullptr : gorf_chr_open_win_file(fd);
}

CharDriverState *gorf_chr_open_win_file_out(const char *file_out)
{
    int fd = open(file_out, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : gorf_chr_open_win_file(fd);
}
