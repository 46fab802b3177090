/*
 * Serves registered callbacks, one pass per main_loop_wait call. Polling callbacks run first; then
 * each socket handler's current interest is turned into an event in the shared wait-object table,
 * the host wait runs the callbacks of signalled entries, and asynchronous I/O, timers, DMA and
 * bottom halves follow. Sockets have no wait of their own: ioh_object_signalled is the table
 * callback that leads to their handlers. Removing a socket handler only marks its record, and the
 * pass frees it once the wait is over.
 */
#include "dm/event_loop.h"

#include "dm/console_exit.h"
#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/ioreq_service.h"
#include "dm/run_state.h"
#include "dm/timers.h"
#include "platform/user/wait_objects.h"

#include <stdio.h>

WaitObjects wait_objects;

namespace {

struct PollingEntry {
    PollingFunc *func;
    void *opaque;
    PollingEntry *next;
};

// object_events doubles as a flag: nonzero means the record's event is in the wait table. The
// event in handle outlives that registration and is closed when the record is freed.
struct IOHandlerRecord {
    int fd;
    IOCanRWHandler *fd_read_poll;
    IOHandler *fd_read;
    IOHandler *fd_write;
    int deleted;
    void *opaque;
    void *ufd;
    IOHandlerRecord *next;
    int object_events;
    HANDLE handle;
};

constexpr int read_interest = FD_READ | FD_ACCEPT | FD_CLOSE;  // 0x29
constexpr int write_interest = FD_WRITE | FD_CLOSE;            // 0x22

PollingEntry *first_polling_entry;
IOHandlerRecord *first_io_handler;

void ioh_object_signalled(void *opaque)
{
    IOHandlerRecord *ioh = static_cast<IOHandlerRecord *>(opaque);
    // An earlier callback of this pass may have removed the handler while its event was still in
    // the table.
    if (ioh->deleted)
        return;
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(ioh->fd, ioh->handle, &events) != 0) {
        fprintf(stderr, "WSAEnumNetworkEvents fd %d events 0x%x error %ld\n", ioh->fd,
                ioh->object_events, long(GetLastError()));
        return;
    }
    if (!events.lNetworkEvents)
        return;
    if (ioh->fd_read && (events.lNetworkEvents & (FD_READ | FD_ACCEPT | FD_CLOSE)))
        ioh->fd_read(ioh->opaque);
    if (ioh->fd_write && (ioh->object_events & (FD_WRITE | FD_CLOSE)))
        ioh->fd_write(ioh->opaque);
}

void unregister_socket(IOHandlerRecord *ioh)
{
    if (ioh->object_events) {
        gorf_del_wait_object(ioh->handle, ioh_object_signalled, ioh);
        // Clearing the mask makes a repeated call do nothing, as when select_sockets and then
        // free_deleted_sockets meet the same record.
        ioh->object_events = 0;
    }
}

void select_sockets()
{
    for (IOHandlerRecord *ioh = first_io_handler; ioh; ioh = ioh->next) {
        if (ioh->deleted) {
            unregister_socket(ioh);
            continue;
        }
        if (ioh->fd == -1)
            continue;
        int mask = 0;
        // Asked anew on each pass, so a reader that cannot take data drops its read interest until
        // the function agrees again.
        if (ioh->fd_read && (!ioh->fd_read_poll || ioh->fd_read_poll(ioh->opaque)))
            mask |= read_interest;
        if (ioh->fd_write)
            mask |= write_interest;
        if (!mask) {
            unregister_socket(ioh);
            continue;
        }
        if (!ioh->handle)
            ioh->handle = WSACreateEvent();
        WSAEventSelect(ioh->fd, ioh->handle, mask);
        // If the table is full, object_events stays 0 and the next pass tries again.
        if (!ioh->object_events &&
            gorf_add_wait_object(ioh->handle, ioh_object_signalled, ioh) != 0)
            continue;
        ioh->object_events = mask;
    }
}

void free_deleted_sockets()
{
    for (IOHandlerRecord **link = &first_io_handler; *link;) {
        IOHandlerRecord *ioh = *link;
        if (!ioh->deleted) {
            link = &ioh->next;
            continue;
        }
        // Must precede the close and the free, since the table holds both the handle and a pointer
        // to the record.
        unregister_socket(ioh);
        if (ioh->handle)
            WSACloseEvent(ioh->handle);
        *link = ioh->next;
        gorf_free(ioh);
    }
}

void call_object(int i)
{
    // Reset first: a signal raised while the callback runs then survives to the next pass, where a
    // reset afterwards would erase it.
    ResetEvent(wait_objects.events[i]);
    if (wait_objects.func[i])
        wait_objects.func[i](wait_objects.opaque[i]);
}

void report_wait_failure(DWORD result)
{
    fprintf(stderr, "WaitForMultipleObjects error %d %d\n", int(result), int(GetLastError()));
    // The monitor would show these; until one is attached they go to the log.
    for (int i = 0; i < wait_objects.num; ++i)
        fprintf(logfile, "object %d: handle %p cb %p\n", i, wait_objects.events[i],
                reinterpret_cast<void *>(wait_objects.func[i]));
    fprintf(logfile, "funcs: ioh_object_signalled %p aio %p ioreq %p\n",
            reinterpret_cast<void *>(ioh_object_signalled),
            reinterpret_cast<void *>(gorf_aio_poll), reinterpret_cast<void *>(cpu_handle_ioreq));
}

void wait_for_objects(int timeout)
{
    DWORD result = WaitForMultipleObjectsEx(DWORD(wait_objects.num), wait_objects.events, FALSE,
                                            DWORD(timeout), TRUE);
    if (result == WAIT_TIMEOUT)
        return;
    // WAIT_OBJECT_0 is 0, so a good result is the table index itself; WAIT_FAILED is 0xFFFFFFFF
    // and lands here.
    if (result >= DWORD(wait_objects.num)) {
        report_wait_failure(result);
        return;
    }
    int first = int(result);
    call_object(first);
    // Later objects may be signalled too; callbacks may change the table,
    // so its size is read again at every step.
    for (int i = first + 1; i < wait_objects.num; ++i) {
        DWORD one = WaitForSingleObject(wait_objects.events[i], 0);
        if (one == WAIT_OBJECT_0)
            call_object(i);
        else if (one != WAIT_TIMEOUT)
            fprintf(stderr, "WaitForSingleObject error %d %d\n", i, int(GetLastError()));
    }
}

}  // namespace

int gorf_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque)
{
    WaitObjects *w = &wait_objects;
    if (w->num >= MAX_WAIT_OBJECTS)
        return -1;
    w->events[w->num] = handle;
    w->func[w->num] = func;
    w->opaque[w->num] = opaque;
    w->num++;
    return 0;
}

void gorf_del_wait_object(HANDLE handle, WaitObjectFunc *, void *)
{
    WaitObjects *w = &wait_objects;
    for (int i = 0; i < w->num; ++i) {
        if (w->events[i] != handle)
            continue;
        // The last entry fills the gap, which keeps the array dense for the host wait but changes
        // its order. The entry was found by its handle alone.
        int last = --w->num;
        w->events[i] = w->events[last];
        w->func[i] = w->func[last];
        w->opaque[i] = w->opaque[last];
        w->events[last] = nullptr;
        w->func[last] = nullptr;
        w->opaque[last] = nullptr;
        return;
    }
}

int gorf_add_polling_cb(PollingFunc *func, void *opaque)
{
    PollingEntry *pe = static_cast<PollingEntry *>(gorf_mallocz(sizeof *pe));
    if (!pe)
        return -1;
    pe->func = func;
    pe->opaque = opaque;
    // Appended at the tail, so callbacks run in the order they were added.
    PollingEntry **link = &first_polling_entry;
    while (*link)
        link = &(*link)->next;
    *link = pe;
    return 0;
}

void gorf_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **link = &first_polling_entry; *link; link = &(*link)->next) {
        PollingEntry *pe = *link;
        if (pe->func == func && pe->opaque == opaque) {
            *link = pe->next;
            gorf_free(pe);
            return;
        }
    }
}

int gorf_set_fd_handler2(int fd, IOCanRWHandler *fd_read_poll, IOHandler *fd_read,
                         IOHandler *fd_write, void *opaque)
{
    IOHandlerRecord *ioh = first_io_handler;
    while (ioh && ioh->fd != fd)
        ioh = ioh->next;
    if (!fd_read && !fd_write) {
        // The record is only marked, because this call may come from the record's own handler.
        if (ioh)
            ioh->deleted = 1;
        return 0;
    }
    if (!ioh) {
        ioh = static_cast<IOHandlerRecord *>(gorf_mallocz(sizeof *ioh));
        if (!ioh)
            return -1;
        ioh->next = first_io_handler;
        first_io_handler = ioh;
    }
    ioh->fd = fd;
    ioh->fd_read_poll = fd_read_poll;
    ioh->fd_read = fd_read;
    ioh->fd_write = fd_write;
    ioh->opaque = opaque;
    // A record marked earlier in the same pass is revived here, with its event kept.
    ioh->deleted = 0;
    return 0;
}

int gorf_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque)
{
    return gorf_set_fd_handler2(fd, nullptr, fd_read, fd_write, opaque);
}

void main_loop_prepare(void)
{
    cur_cpu = first_cpu;
}

void main_loop_wait(int timeout)
{
    console_exit_take();
    int worked = 0;
    // The |= calls every callback, even after one has reported work.
    for (PollingEntry *pe = first_polling_entry; pe; pe = pe->next)
        worked |= pe->func(pe->opaque);
    select_sockets();
    // The wait is skipped with an empty table, as the host call rejects a count of 0.
    if (!worked && wait_objects.num > 0)
        wait_for_objects(timeout);
    free_deleted_sockets();
    gorf_aio_poll();
    if (vm_running) {
        gorf_run_timers(gorf_active_timers(vm_clock), gorf_get_clock(vm_clock));
        DMA_run();
    }
    gorf_run_timers(gorf_active_timers(rt_clock), gorf_get_clock(rt_clock));
    // Last, so bottom halves scheduled by the timers above run in this same pass.
    gorf_bh_poll();
}
