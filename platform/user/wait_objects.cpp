#include "platform/user/wait_objects.h"

#include "platform/user/handle_table.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

using platform::user::host_object;

// A waitable object is a descriptor and the poll events that mean signalled.
class waitable : public host_object {
public:
    virtual int fd() const = 0;
    virtual short interest() const = 0;
    virtual void reset() {}
};

// An event: a state word, and an eventfd that wakes waiters blocked in
// poll. The descriptor is made readable only while some waiter is counted
// as blocking, so that a set nobody sleeps through costs no system call; a
// waiter counts itself before its last look at the state.
class manual_event final : public waitable {
public:
    explicit manual_event(int fd) : fd_(fd) {}
    ~manual_event() override { close(fd_); }
    int fd() const override { return fd_; }
    short interest() const override { return POLLIN; }
    bool is_set() const { return state_.load(); }
    void set()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_.load())
            return;
        state_.store(true);
        if (blockers_.load() && !rung_) {
            uint64_t one = 1;
            (void)!write(fd_, &one, sizeof one);
            rung_ = true;
        }
    }
    void reset() override
    {
        std::lock_guard<std::mutex> g(lock_);
        state_.store(false);
        if (rung_) {
            uint64_t count;
            (void)!read(fd_, &count, sizeof count);
            rung_ = false;
        }
    }
    void block_begin() { blockers_.fetch_add(1); }
    void block_end() { blockers_.fetch_sub(1); }

private:
    int fd_;
    std::mutex lock_;
    std::atomic<bool> state_{false};
    std::atomic<int> blockers_{0};
    bool rung_ = false;   // the descriptor is readable; under lock_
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

// How long a wait looks at its events before it blocks. A thread woken
// from poll costs far more than the look (40 to 100 us on a virtual host,
// milliseconds on a busy one), and a request handed to another thread is
// often answered within it.
constexpr int64_t kSpinNs = 50000;
// A thread that has just handed a turn over (set an event) or taken one (a
// wait ended by an event) is in an exchange that goes on: the runner
// waiting for the answer to its request, the device model's main loop
// waiting for the guest's next request after a stretch of guest code (often
// a few hundred microseconds). It looks this long; a thread whose last
// exchange is older (woken by time-outs, or after a long sleep) looks for
// the short time.
constexpr int64_t kExchangeSpinNs = 400000;
thread_local int64_t t_exchanged_at = INT64_MIN / 2;

// Looking pays only while the thread that is to answer can run on another
// processor meanwhile. Taken at start, before a program narrows its own
// threads' processors: a process given one processor never looks for long.
const bool spin_pays = [] {
    cpu_set_t usable;
    return sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 1;
}();

// A thread bound to one processor shares it with the process's other
// threads bound there (a program pinned to one processor: all of them), which
// cannot run while it looks: it gives the processor up at each turn instead
// of pausing, or the thread that is to answer waits for the look to end.
// Taken at the thread's first look, as its processors are set when it starts.
bool alone_on_one_processor()
{
    static thread_local const bool one = [] {
        cpu_set_t mine;
        return sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_COUNT(&mine) == 1;
    }();
    return one;
}

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The objects of one wait, held while it runs.
struct wait_set {
    DWORD count = 0;
    std::shared_ptr<waitable> held[MAXIMUM_WAIT_OBJECTS];
    manual_event *events[MAXIMUM_WAIT_OBJECTS] = {};   // null for sockets
    int first_socket = MAXIMUM_WAIT_OBJECTS;            // index, or above count

    // The lowest index of a set event, or -1.
    int first_set() const
    {
        for (DWORD i = 0; i < count; ++i)
            if (events[i] && events[i]->is_set())
                return int(i);
        return -1;
    }
    void count_blocking(bool begin) const
    {
        for (DWORD i = 0; i < count; ++i)
            if (events[i])
                begin ? events[i]->block_begin() : events[i]->block_end();
    }
};

// One poll over the set's descriptors: the lowest signalled index, -1 when
// none is, -2 on failure. An event is signalled by its state, whatever its
// descriptor says.
int poll_set(const wait_set &set, int timeout)
{
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < set.count; ++i)
        fds[i] = {set.held[i]->fd(), set.held[i]->interest(), 0};
    int ready;
    do
        ready = poll(fds, set.count, timeout);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -2;
    for (DWORD i = 0; i < set.count; ++i) {
        bool on = set.events[i] ? set.events[i]->is_set()
                                : signalled(fds[i].revents, fds[i].events);
        if (on)
            return int(i);
    }
    return -1;
}

// Looks at the objects for a while without blocking: the events at every
// turn; the sockets before the first set event (a system call) when an
// event is seen, and now and then.
int spin(const wait_set &set, int64_t limit_ns)
{
    constexpr int64_t kSocketLookNs = 10000;
    const bool yield = alone_on_one_processor();
    int64_t now = now_ns(), end = now + limit_ns, next_socket_look = now;
    for (;;) {
        int event = set.first_set();
        bool sockets_before = set.first_socket < (event >= 0 ? event : int(set.count));
        if (event >= 0 && !sockets_before)
            return event;
        if (sockets_before && (event >= 0 || now >= next_socket_look)) {
            int i = poll_set(set, 0);
            if (i != -1)
                return i;
            next_socket_look = now + kSocketLookNs;
        }
        if (now >= end)
            return -1;
        // A pause lasts tens of nanoseconds on some hosts: a few between
        // looks keep the hand-over's delay well under a microsecond.
        if (yield)
            sched_yield();
        else
            for (int k = 0; k < 8; ++k)
                __builtin_ia32_pause();
        now = now_ns();
    }
}

// Blocks in poll until an object is signalled or the time is up (a
// negative deadline: no limit), as poll_set.
int block(const wait_set &set, int64_t deadline_ns)
{
    for (;;) {
        int timeout = -1;
        if (deadline_ns >= 0) {
            int64_t left = deadline_ns - now_ns();
            timeout = left <= 0 ? 0 : int((left + 999999) / 1000000);
        }
        // An event set before this wait counted itself rings no one: look
        // at the sockets without sleeping.
        if (set.first_set() >= 0)
            timeout = 0;
        int i = poll_set(set, timeout);
        if (i != -1 || (deadline_ns >= 0 && now_ns() >= deadline_ns))
            return i;
    }
}

DWORD wait_any(DWORD count, const HANDLE *objects, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    wait_set set;
    set.count = count;
    for (DWORD i = 0; i < count; ++i) {
        set.held[i] = platform::user::lookup_handle_as<waitable>(objects[i]);
        if (!set.held[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        set.events[i] = dynamic_cast<manual_event *>(set.held[i].get());
        if (!set.events[i] && set.first_socket > int(i))
            set.first_socket = int(i);
    }
    const int64_t start = now_ns();
    int64_t deadline = milliseconds == INFINITE ? -1 : start + int64_t(milliseconds) * 1000000;
    int64_t longest = !spin_pays                                  ? 0
                      : start - t_exchanged_at <= kExchangeSpinNs ? kExchangeSpinNs
                                                                  : kSpinNs;
    int64_t spin_ns = milliseconds == INFINITE ? longest : deadline - start;
    int first = spin(set, spin_ns < longest ? spin_ns : longest);
    if (first == -1 && milliseconds != 0) {
        set.count_blocking(true);
        first = block(set, deadline);
        set.count_blocking(false);
    }
    if (first >= 0)
        t_exchanged_at = now_ns();
    if (first == -2) {
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
    return first < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + DWORD(first);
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
    t_exchanged_at = now_ns();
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
