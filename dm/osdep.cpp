#include "dm/osdep.h"

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace {

// The host hands pages back by length; remember each block's.
std::mutex block_lock;
std::map<void *, size_t> &block_sizes()
{
    static std::map<void *, size_t> sizes;
    return sizes;
}

template <typename Buffer, typename Op>
ssize_t whole(int fd, Buffer *buffer, size_t size, Op op)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = op(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done ? ssize_t(done) : -1;
        }
        if (n == 0) {
            errno = 0;
            break;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t gorf_read(int fd, void *buffer, size_t size)
{
    return whole(fd, static_cast<char *>(buffer), size, ::read);
}

int gorf_read_ok(int fd, void *buffer, size_t size)
{
    return gorf_read(fd, buffer, size) == ssize_t(size) ? 1 : -1;
}

ssize_t gorf_write(int fd, const void *buffer, size_t size)
{
    return whole(fd, static_cast<const char *>(buffer), size, ::write);
}

int gorf_write_ok(int fd, const void *buffer, size_t size)
{
    return gorf_write(fd, buffer, size) == ssize_t(size) ? 1 : -1;
}

void *gorf_memalign(size_t, size_t size)
{
    return gorf_vmalloc(size);
}

void *gorf_vmalloc(size_t size)
{
    void *block = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    std::lock_guard<std::mutex> hold(block_lock);
    block_sizes()[block] = size ? size : 1;
    return block;
}

void gorf_vfree(void *block)
{
    std::lock_guard<std::mutex> hold(block_lock);
    auto it = block_sizes().find(block);
    if (it == block_sizes().end())
        return;
    munmap(block, it->second);
    block_sizes().erase(it);
}

int gorf_create_pidfile(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The lock and the text both sit at the start of the file; the
    // descriptor stays open so the lock lasts as long as the process. The
    // lock belongs to this open file, so closing another descriptor of the
    // same file elsewhere in the process does not drop it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", long(getpid()));
    if (fcntl(fd, F_OFD_SETLK, &lock) < 0 || ftruncate(fd, 0) < 0 ||
        pwrite(fd, text, size_t(length), 0) != length) {
        close(fd);
        return -1;
    }
    return 0;
}

int gorf_gettimeofday(struct timeval *tv)
{
    if (!tv)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}
