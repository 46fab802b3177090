// One pass of the main thread's event loop and what it serves: host wait
// objects (manual-reset events, at most 64), polling callbacks, socket
// handlers, the two clocks' timers and bottom halves. Main thread only.
#pragma once

#include "platform/user/win32.h"

typedef void WaitObjectFunc(void *opaque);
typedef int PollingFunc(void *opaque);
typedef int IOCanRWHandler(void *opaque);
typedef void IOHandler(void *opaque);
typedef void GORFBHFunc(void *opaque);

#define MAX_WAIT_OBJECTS 64

struct WaitObjects {
    int num;
    HANDLE events[MAX_WAIT_OBJECTS + 1];
    WaitObjectFunc *func[MAX_WAIT_OBJECTS + 1];
    void *opaque[MAX_WAIT_OBJECTS + 1];
};
extern WaitObjects wait_objects;

// The handle must be a manual-reset event: the loop resets it before it
// calls func. -1 when 64 are registered.
int gorf_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);
void gorf_del_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);

// A polling callback returns nonzero when it did work; the pass then skips
// the host wait.
int gorf_add_polling_cb(PollingFunc *func, void *opaque);
void gorf_del_polling_cb(PollingFunc *func, void *opaque);

int gorf_set_fd_handler2(int fd, IOCanRWHandler *fd_read_poll, IOHandler *fd_read,
                         IOHandler *fd_write, void *opaque);
int gorf_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);

struct GORFBH;
GORFBH *gorf_bh_new(GORFBHFunc *cb, void *opaque);
void gorf_bh_schedule(GORFBH *bh);
void gorf_bh_cancel(GORFBH *bh);
void gorf_bh_delete(GORFBH *bh);
int gorf_bh_poll(void);

void main_loop_prepare(void);
void main_loop_wait(int timeout);

// Services of neighbouring subsystems that a pass calls: the block layer's
// asynchronous-I/O poll and the DMA engine.
void gorf_aio_poll(void);
void DMA_run(void);
