#include "platform/user/wait_objects.h"

#include "platform/user/handle_table.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

using platform::user::host_object;

// A waitable object is a descriptor and the poll events that mean signalled.
class waitable : public host_object {
public:
    virtual int fd() const = 0;
    virtual short interest() const = 0;
    virtual void reset() {}
};

// An event: an eventfd whose counter is nonzero while signalled.
class manual_event final : public waitable {
public:
    explicit manual_event(int fd) : fd_(fd) {}
    ~manual_event() override { close(fd_); }
    int fd() const override { return fd_; }
    short interest() const override { return POLLIN; }
    void set()
    {
        uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    // One read takes the whole count: the event is then not signalled.
    void reset() override
    {
        uint64_t count;
        (void)!read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// A socket's event object: signalled while the socket is ready for the
// selected events (the socket's state is the signal; nothing to reset).
class socket_event final : public waitable {
public:
    int fd() const override { return socket_.load(); }
    short interest() const override { return short(interest_.load()); }
    void select(int socket, long events)
    {
        short mask = 0;
        if (events & (FD_READ | FD_ACCEPT | FD_CLOSE))
            mask |= POLLIN;
        if (events & FD_WRITE)
            mask |= POLLOUT;
        socket_ = socket;
        interest_ = mask;
        selected_ = events;
    }
    long selected() const { return selected_; }

private:
    std::atomic<int> socket_{-1};
    std::atomic<short> interest_{0};
    std::atomic<long> selected_{0};
};

// Poll results that make an object signalled: hang-up and error count for
// every interest, as a closed socket is readable.
bool signalled(short revents, short interest)
{
    return (revents & interest) || (interest && (revents & (POLLHUP | POLLERR)));
}

DWORD wait_any(DWORD count, const HANDLE *objects, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<waitable> held[MAXIMUM_WAIT_OBJECTS];
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        held[i] = platform::user::lookup_handle_as<waitable>(objects[i]);
        if (!held[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = {held[i]->fd(), held[i]->interest(), 0};
    }
    int timeout = milliseconds == INFINITE ? -1 : int(milliseconds);
    for (;;) {
        int ready = poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < count; ++i)
            if (signalled(fds[i].revents, fds[i].events))
                return WAIT_OBJECT_0 + i;
        if (ready == 0)
            return WAIT_TIMEOUT;
    }
}

}  // namespace

HANDLE CreateEventA(SECURITY_ATTRIBUTES *, BOOL manual_reset, BOOL initial_state, LPCSTR)
{
    if (!manual_reset) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    auto event = std::make_shared<manual_event>(fd);
    if (initial_state)
        event->set();
    return platform::user::insert_handle(event);
}

BOOL SetEvent(HANDLE handle)
{
    auto event = platform::user::lookup_handle_as<manual_event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    auto object = platform::user::lookup_handle_as<waitable>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    return wait_any(1, &object, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE *objects, BOOL wait_all,
                               DWORD milliseconds, BOOL)
{
    if (wait_all) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return wait_any(count, objects, milliseconds);
}

HANDLE WSACreateEvent(void)
{
    return platform::user::insert_handle(std::make_shared<socket_event>());
}

BOOL WSACloseEvent(HANDLE event)
{
    return CloseHandle(event);
}

int WSAEventSelect(int socket, HANDLE handle, long events)
{
    auto event = platform::user::lookup_handle_as<socket_event>(handle);
    if (!event || socket < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    event->select(socket, events);
    return 0;
}

int WSAEnumNetworkEvents(int socket, HANDLE handle, WSANETWORKEVENTS *events)
{
    auto event = platform::user::lookup_handle_as<socket_event>(handle);
    if (!event || socket < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    pollfd fd = {socket, short(POLLIN | POLLOUT), 0};
    while (poll(&fd, 1, 0) < 0) {
        if (errno != EINTR) {
            SetLastError(ERROR_GEN_FAILURE);
            return -1;
        }
    }
    long selected = event->selected(), pending = 0;
    if (fd.revents & POLLIN)
        pending |= selected & (FD_READ | FD_ACCEPT);
    if (fd.revents & POLLOUT)
        pending |= selected & FD_WRITE;
    if (fd.revents & (POLLHUP | POLLERR))
        pending |= selected & FD_CLOSE;
    *events = {};
    events->lNetworkEvents = pending;
    return 0;
}
