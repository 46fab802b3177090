// Worker threads that perform raw requests on the host with pread and pwrite
// and signal each request's host event when its transfer has ended.
#pragma once

#include "dm/block/aio.h"

// A raw driver's request record: the transfer as the host performs it.
struct RawAIOCB {
    BlockDriverAIOCB common;
    GORFBH *bh;     // completion of a transfer done at submission, made on first use
    HANDLE hEvent;  // the host event, made on first use and kept
    int fd;
    int is_write;
    int64_t offset;
    uint8_t *buf;
    int count;
    int result;  // bytes moved, or -1; valid once the event is signalled
    int state;   // host_io_state, shared with the worker threads
    int done_at_once;  // the host moved the data at submission
    RawAIOCB *queue_next;
    RawAIOCB *pending_prev, *pending_next;
};

enum host_io_state { HOST_IO_IDLE, HOST_IO_QUEUED, HOST_IO_RUNNING, HOST_IO_DONE };

// Performs the transfer at once when the host can do it without blocking
// (data in the page cache); false when the request must be queued.
bool host_io_transfer_now(RawAIOCB *acb);
// Queues the request; its event is signalled once `result` holds the outcome.
void host_io_submit(RawAIOCB *acb);
// Takes a queued request back, or waits until a running one has ended.
void host_io_cancel(RawAIOCB *acb);
// Moves count bytes at offset, retrying short transfers; the bytes moved
// (short only at the end of the file), or -1.
int host_io_transfer(int fd, int is_write, int64_t offset, uint8_t *buf, int count);
