// Asynchronous block requests: record reuse through per-driver free lists,
// the entry points with their checks and statistics, and the emulation that
// registration fills into a driver (asynchronous over synchronous through
// bottom halves, synchronous over asynchronous through a wait loop).
#include "dm/block/aio.h"

#include <stdlib.h>
#include <string.h>

// Takes the head of the free list or allocates size bytes, so all records of one list must have
// the same size. Only new records are zeroed: a reused one keeps the fields behind the common
// part, which is how em_get finds a bottom half made earlier.
static void *pool_get(BlockDriverAIOCB **free_list, int size, BlockDriverState *bs,
                      BlockDriverCompletionFunc *cb, void *opaque,
                      void (*cancel)(BlockDriverAIOCB *))
{
    BlockDriverAIOCB *acb = *free_list;
    if (acb) {
        *free_list = acb->next;
    } else {
        acb = static_cast<BlockDriverAIOCB *>(calloc(1, size));
        if (!acb)
            return nullptr;
    }
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->cancel = cancel;
    return acb;
}

// The record goes back to the list, not to the heap. Releasing it twice would make the list loop.
static void pool_put(BlockDriverAIOCB **free_list, BlockDriverAIOCB *acb)
{
    acb->next = *free_list;
    *free_list = acb;
}

void *gorf_aio_get(BlockDriverState *bs, BlockDriverCompletionFunc *cb, void *opaque)
{
    BlockDriver *drv = bs->drv;
    return pool_get(&drv->free_aiocb, drv->aiocb_size, bs, cb, opaque, drv->bdrv_aio_cancel);
}

// The pool is found through acb->bs->drv, so a driver has to release its records while bs->drv is
// still set.
void gorf_aio_release(void *p)
{
    auto *acb = static_cast<BlockDriverAIOCB *>(p);
    pool_put(&acb->bs->drv->free_aiocb, acb);
}

// The emulations' own pool; its records outlive the drive they served, so
// a completion that runs after the drive was closed still finds its pool.
static BlockDriverAIOCB *free_em_records;

// Fills in whichever interface the driver lacks. One without asynchronous reads gets the versions
// built on bdrv_read and bdrv_write; one with only asynchronous calls gets the versions built on
// the wait loop. The branches exclude each other, because with both emulations in place each would
// call the other without end.
void bdrv_register(BlockDriver *bdrv)
{
    // Linking a listed driver again would close the list into a loop.
    for (BlockDriver *drv = first_drv; drv; drv = drv->next)
        if (drv == bdrv)
            return;
    if (!bdrv->bdrv_aio_read) {
        bdrv->bdrv_aio_read = bdrv_aio_read_em;
        bdrv->bdrv_aio_write = bdrv_aio_write_em;
        bdrv->bdrv_aio_cancel = bdrv_aio_cancel_em;
        bdrv->aiocb_size = sizeof(BlockDriverAIOCBSync);
    } else if (!bdrv->bdrv_read && !bdrv->bdrv_pread) {
        bdrv->bdrv_read = bdrv_read_em;
        bdrv->bdrv_write = bdrv_write_em;
    }
    if (!bdrv->bdrv_aio_flush)
        bdrv->bdrv_aio_flush = bdrv_aio_flush_em;
    bdrv->next = first_drv;
    first_drv = bdrv;
}

BlockDriverAIOCB *bdrv_aio_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque)
{
    BlockDriver *drv = bs->drv;
    if (!drv || bdrv_bad_request(bs, sector_num, nb_sectors))
        return nullptr;
    // The substitute boot sector covers sector 0 and the driver reads the rest: 8 sectors from 0
    // become a 512-byte copy and 7 sectors from 1. A request for sector 0 alone still goes to the
    // driver with a count of 0, which leaves the completion to it.
    if (sector_num == 0 && bs->boot_sector_enabled && nb_sectors > 0) {
        memcpy(buf, bs->boot_sector_data, 512);
        sector_num++;
        nb_sectors--;
        buf += 512;
    }
    BlockDriverAIOCB *ret = drv->bdrv_aio_read(bs, sector_num, buf, nb_sectors, cb, opaque);
    if (ret) {
        // Counts what was passed to the driver, so a substituted boot sector is not included.
        bs->rd_bytes += (unsigned)nb_sectors * 512;
        bs->rd_ops++;
    }
    return ret;
}

BlockDriverAIOCB *bdrv_aio_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque)
{
    BlockDriver *drv = bs->drv;
    if (!drv || bs->read_only || bdrv_bad_request(bs, sector_num, nb_sectors) ||
        bdrv_write_changes_format(bs, sector_num, buf, nb_sectors))
        return nullptr;
    // Keeps the substitute in step, so that later reads of sector 0 return the new data; the
    // driver still gets the whole request.
    if (sector_num == 0 && bs->boot_sector_enabled && nb_sectors > 0)
        memcpy(bs->boot_sector_data, buf, 512);
    BlockDriverAIOCB *ret = drv->bdrv_aio_write(bs, sector_num, buf, nb_sectors, cb, opaque);
    if (ret) {
        bs->wr_bytes += (unsigned)nb_sectors * 512;
        bs->wr_ops++;
    }
    return ret;
}

// The record, not the driver, names its cancel function: a driver with its own asynchronous reads
// may have an emulated flush, and the two kinds of record are cancelled differently.
void bdrv_aio_cancel(BlockDriverAIOCB *acb)
{
    acb->cancel(acb);
}

BlockDriverAIOCB *bdrv_aio_flush(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                 void *opaque)
{
    if (!bs->drv)
        return nullptr;
    return bs->drv->bdrv_aio_flush(bs, cb, opaque);
}

static void bdrv_aio_bh_cb(void *opaque)
{
    auto *acb = static_cast<BlockDriverAIOCBSync *>(opaque);
    acb->common.cb(acb->common.opaque, acb->ret);
    // Released only after cb has returned, so a request that cb submits cannot take over this
    // record while it is in use.
    pool_put(&free_em_records, &acb->common);
}

// A record with its bottom half, or null; the operation runs at once and its
// completion at the end of the event-loop pass.
static BlockDriverAIOCBSync *em_get(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                    void *opaque)
{
    auto *acb = static_cast<BlockDriverAIOCBSync *>(
        pool_get(&free_em_records, sizeof(BlockDriverAIOCBSync), bs, cb, opaque,
                 bdrv_aio_cancel_em));
    if (!acb)
        return nullptr;
    // Made once per record and kept through reuse; its argument is the record, whose address does
    // not change.
    if (!acb->bh)
        acb->bh = gorf_bh_new(bdrv_aio_bh_cb, acb);
    if (!acb->bh) {
        // The record stays usable: the next em_get that draws it tries again to make the bottom
        // half.
        pool_put(&free_em_records, &acb->common);
        return nullptr;
    }
    return acb;
}

// The read is finished when this returns, but cb waits for the bottom half, so the caller holds
// its record before the completion arrives. A failed read is reported through ret; null means only
// that no record could be had.
BlockDriverAIOCB *bdrv_aio_read_em(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                   int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque)
{
    BlockDriverAIOCBSync *acb = em_get(bs, cb, opaque);
    if (!acb)
        return nullptr;
    acb->ret = bdrv_read(bs, sector_num, buf, nb_sectors);
    gorf_bh_schedule(acb->bh);
    return &acb->common;
}

BlockDriverAIOCB *bdrv_aio_write_em(BlockDriverState *bs, int64_t sector_num,
                                    const uint8_t *buf, int nb_sectors,
                                    BlockDriverCompletionFunc *cb, void *opaque)
{
    BlockDriverAIOCBSync *acb = em_get(bs, cb, opaque);
    if (!acb)
        return nullptr;
    acb->ret = bdrv_write(bs, sector_num, buf, nb_sectors);
    gorf_bh_schedule(acb->bh);
    return &acb->common;
}

BlockDriverAIOCB *bdrv_aio_flush_em(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                    void *opaque)
{
    BlockDriverAIOCBSync *acb = em_get(bs, cb, opaque);
    if (!acb)
        return nullptr;
    acb->ret = bdrv_flush(bs);
    gorf_bh_schedule(acb->bh);
    return &acb->common;
}

// The operation has already run, so cancelling only withholds the callback. It must not be used
// after the completion, which has put the record back itself.
void bdrv_aio_cancel_em(BlockDriverAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<BlockDriverAIOCBSync *>(blockacb);
    gorf_bh_cancel(acb->bh);
    pool_put(&free_em_records, &acb->common);
}

// Marks a pending request, so no completion may deliver this value: rw_em would go on waiting.
enum { NOT_DONE = 0x7FFFFFFF };

static void bdrv_rw_em_cb(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret;
}

// Submits through the entry points (range check and statistics) and makes
// progress until the request has completed.
static int rw_em(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors,
                 bool is_write)
{
    // The callback writes to this local through its address, so once a request is accepted the
    // function has to stay until it completes.
    int async_ret = NOT_DONE;
    gorf_aio_wait_start();
    BlockDriverAIOCB *acb =
        is_write ? bdrv_aio_write(bs, sector_num, buf, nb_sectors, bdrv_rw_em_cb, &async_ret)
                 : bdrv_aio_read(bs, sector_num, buf, nb_sectors, bdrv_rw_em_cb, &async_ret);
    if (!acb) {
        gorf_aio_wait_end();
        return -1;
    }
    // Tested before the first wait, since the request may have completed during submission.
    while (async_ret == NOT_DONE)
        gorf_aio_wait();
    gorf_aio_wait_end();
    return async_ret;
}

int bdrv_read_em(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return rw_em(bs, sector_num, buf, nb_sectors, false);
}

int bdrv_write_em(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    // The cast only serves the shared signature; with is_write true the buffer goes to
    // bdrv_aio_write, which takes it as const.
    return rw_em(bs, sector_num, const_cast<uint8_t *>(buf), nb_sectors, true);
}

// The runtime's hooks: requests complete through wait objects and bottom
// halves, so only the synchronous wait has work to do.
void gorf_aio_init(void) {}
void gorf_aio_poll(void) {}
void gorf_aio_flush(void) {}
void gorf_aio_wait_start(void) {}
void gorf_aio_wait_end(void) {}

// Bottom halves go first, because one of them may complete the very request being waited for;
// blocking on the wait objects after that could wait for an event that never comes. The caller
// checks its own condition after each return.
void gorf_aio_wait(void)
{
    if (gorf_bh_poll())
        return;
    raw_aio_wait_any();
}
