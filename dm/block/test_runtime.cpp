// Stands in for the device-model runtime's event loop and monitor while the
// block layer is tested on its own.
#include "dm/block/test_runtime.h"

#include <poll.h>
#include <stdarg.h>
#include <stdio.h>

#include "dm/block/host_event.h"
#include "dm/block/runtime_services.h"

std::string term_output;

namespace {
constexpr int max_wait_objects = 64;
// Parallel arrays: entries 0 to num - 1 are in use, and one index describes the same object in all
// three.
struct {
    int num;
    HANDLE events[max_wait_objects + 1];
    WaitObjectFunc *func[max_wait_objects + 1];
    void *opaque[max_wait_objects + 1];
} wait_objects;
GORFBH *first_bh;
}  // namespace

struct GORFBH {
    GORFBHFunc *cb;
    void *opaque;
    int scheduled;
    GORFBH *next;
};

int gorf_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque)
{
    if (wait_objects.num >= max_wait_objects)
        return -1;
    int i = wait_objects.num++;
    wait_objects.events[i] = handle;
    wait_objects.func[i] = func;
    wait_objects.opaque[i] = opaque;
    return 0;
}

// Looks the object up by handle alone and fills the gap with the last entry, so order is not kept.
// Removing entry 0 of three moves entry 2 into its place. An unknown handle changes nothing.
void gorf_del_wait_object(HANDLE handle, WaitObjectFunc *, void *)
{
    for (int i = 0; i < wait_objects.num; i++) {
        if (wait_objects.events[i] != handle)
            continue;
        int last = --wait_objects.num;
        wait_objects.events[i] = wait_objects.events[last];
        wait_objects.func[i] = wait_objects.func[last];
        wait_objects.opaque[i] = wait_objects.opaque[last];
        return;
    }
}

int test_wait_object_count()
{
    return wait_objects.num;
}

GORFBH *gorf_bh_new(GORFBHFunc *cb, void *opaque)
{
    return new GORFBH{cb, opaque, 0, nullptr};
}

// Pushes onto the head of the list, so the bottom half scheduled last runs first. The scheduled
// flag keeps one from being linked twice, which would corrupt the list.
void gorf_bh_schedule(GORFBH *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->next = first_bh;
    first_bh = bh;
}

void gorf_bh_cancel(GORFBH *bh)
{
    if (!bh->scheduled)
        return;
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (GORFBH **p = &first_bh; *p; p = &(*p)->next) {
        if (*p == bh) {
            *p = bh->next;
            break;
        }
    }
    bh->scheduled = 0;
}

int gorf_bh_poll(void)
{
    int ran = 0;
    while (GORFBH *bh = first_bh) {
        // Unlinked and marked idle before the call, so the callback can schedule itself again; it
        // then runs within this same poll, since the loop goes on until the list is empty.
        first_bh = bh->next;
        bh->scheduled = 0;
        bh->cb(bh->opaque);
        ran = 1;
    }
    return ran;
}

void test_main_loop_wait(int timeout_ms)
{
    int n = wait_objects.num;
    // With no wait objects there is nothing to poll, and the timeout is not waited out.
    if (n > 0) {
        struct pollfd fds[max_wait_objects];
        for (int i = 0; i < n; i++)
            fds[i] = {host_event_fd(wait_objects.events[i]), POLLIN, 0};
        if (poll(fds, n, timeout_ms) > 0) {
            // Dispatch by handle: a callback may move later entries around.
            HANDLE signalled[max_wait_objects];
            int count = 0;
            for (int i = 0; i < n; i++)
                if (fds[i].revents & POLLIN)
                    signalled[count++] = wait_objects.events[i];
            for (int k = 0; k < count; k++) {
                // The handle is looked up afresh for each call, so an object that an earlier
                // callback removed is passed over.
                for (int i = 0; i < wait_objects.num; i++) {
                    if (wait_objects.events[i] != signalled[k])
                        continue;
                    // Resetting first keeps a signal raised during the callback for the next pass.
                    host_event_reset(signalled[k]);
                    wait_objects.func[i](wait_objects.opaque[i]);
                    break;
                }
            }
        }
    }
    gorf_bh_poll();
}

void term_printf(const char *fmt, ...)
{
    // Output beyond 4095 characters from one call is cut off.
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    term_output += buf;
}

void term_print_filename(const char *filename)
{
    for (const char *p = filename; *p; p++) {
        switch (*p) {
        case '\r': term_output += "\\r"; break;
        case '\t': term_output += "\\t"; break;
        case '\n': term_output += "\\n"; break;
        case ' ': case '"': case '\\': term_output += '\\'; term_output += *p; break;
        default: term_output += *p;
        }
    }
}
