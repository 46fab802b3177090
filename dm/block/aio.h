// Emulated asynchronous operations over synchronous drivers and the wait of
// synchronous calls over asynchronous ones.
#pragma once

#include "dm/block/block.h"

// The record of an emulated asynchronous operation. These records form a
// pool of their own: a driver's free list holds only records of the
// driver's own kind, whose bottom half and host event a later use relies on.
struct BlockDriverAIOCBSync {
    BlockDriverAIOCB common;
    GORFBH *bh;  // the emulation's bottom half, made on first use and kept
    int ret;     // result of the emulated operation
};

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
