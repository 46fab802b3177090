// The request record shared by the emulated asynchronous operations and the
// raw driver's host requests.
#pragma once

#include "dm/block/block.h"

struct BlockDriverAIOCBSync {
    BlockDriverAIOCB common;
    GORFBH *bh;  // the emulation's bottom half, made on first use and kept
    int ret;     // result of the emulated operation
    HANDLE hEvent;  // a raw request's host event, made on first use and kept
    // The raw request as the host performs it.
    int fd;
    int is_write;
    int64_t offset;
    uint8_t *buf;
    int count;
    int result;  // bytes moved, or -1; valid once the event is signalled
    int state;   // host_io_state, shared with the worker threads
    int done_at_once;  // the host moved the data at submission
    BlockDriverAIOCBSync *queue_next;
    BlockDriverAIOCBSync *pending_prev, *pending_next;
};
typedef BlockDriverAIOCBSync RawAIOCB;

// The emulations that registration fills in.
BlockDriverAIOCB *bdrv_aio_read_em(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                   int nb_sectors, BlockDriverCompletionFunc *cb,
                                   void *opaque);
BlockDriverAIOCB *bdrv_aio_write_em(BlockDriverState *bs, int64_t sector_num,
                                    const uint8_t *buf, int nb_sectors,
                                    BlockDriverCompletionFunc *cb, void *opaque);
BlockDriverAIOCB *bdrv_aio_flush_em(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                    void *opaque);
void bdrv_aio_cancel_em(BlockDriverAIOCB *blockacb);
int bdrv_read_em(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
int bdrv_write_em(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                  int nb_sectors);

// Waits until at least one outstanding raw request has finished and runs the
// completion of every finished one; nothing when none is outstanding.
void raw_aio_wait_any(void);
