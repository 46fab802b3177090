/*
 * Wraps a non-blocking eventfd counter in a heap record whose pointer is the handle: setting adds
 * one, resetting reads the counter back to zero, and the descriptor polls readable in between.
 */
#include "dm/block/host_event.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
struct HostEvent {
    int fd;
};
}

HANDLE host_event_create(void)
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto *event = static_cast<HostEvent *>(malloc(sizeof(HostEvent)));
    if (!event) {
        close(fd);
        return nullptr;
    }
    event->fd = fd;
    return event;
}

void host_event_set(HANDLE event)
{
    uint64_t one = 1;
    // Only a full counter refuses, and a full counter is signalled anyway.
    ssize_t n = write(static_cast<HostEvent *>(event)->fd, &one, sizeof(one));
    (void)n;
}

void host_event_reset(HANDLE event)
{
    // On a zero counter the read fails at once, so resetting an unsignalled event changes nothing.
    uint64_t value;
    ssize_t n = read(static_cast<HostEvent *>(event)->fd, &value, sizeof(value));
    (void)n;
}

int host_event_fd(HANDLE event)
{
    return static_cast<HostEvent *>(event)->fd;
}
