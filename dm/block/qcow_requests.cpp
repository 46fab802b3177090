// The request path of the qcow formats: a request moves cluster by cluster,
// each step mapped through the format, read or written in the image file
// (or the backing image, or the cache of one decompressed cluster), and
// decrypted or encrypted on the way.
#include "dm/block/qcow_common.h"

#include <stdlib.h>
#include <string.h>

static QCowState *state_of(BlockDriverState *bs) { return static_cast<QCowState *>(bs->opaque); }

static void qcow_aio_complete(QCowAIOCB *acb, int ret);

// Starts a read or a write by calling its step callback directly with result 0, as if an earlier
// step had just succeeded. The first step therefore runs inside this call, before the caller has
// the returned handle.
static BlockDriverAIOCB *qcow_aio_start(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque,
                                 BlockDriverCompletionFunc *step)
{
    auto *acb = static_cast<QCowAIOCB *>(gorf_aio_get(bs, cb, opaque));
    if (!acb)
        return nullptr;
    acb->hd_aiocb = nullptr;
    acb->sector_num = sector_num;
    acb->buf = const_cast<uint8_t *>(buf);
    acb->nb_sectors = nb_sectors;
    // With n and cluster_offset both 0, the first pass advances by nothing and finds nothing to
    // decrypt.
    acb->n = 0;
    acb->cluster_offset = 0;
    step(acb, 0);
    return &acb->common;
}

// Issues the file read for the current step. The data land straight in the caller's buffer, and
// step decrypts them there once the read is done.
static void qcow_aio_read_data(QCowAIOCB *acb, BlockDriverState *hd, int index_in_cluster,
                        BlockDriverCompletionFunc *step)
{
    acb->hd_aiocb = bdrv_aio_read(hd, (int64_t)(acb->cluster_offset >> 9) + index_in_cluster,
                                  acb->buf, acb->n, step, acb);
    if (!acb->hd_aiocb)
        qcow_aio_complete(acb, -BDRV_EIO);
}

// Ends the request. The record is released only after the callback has returned, and callers must
// return at once, since acb is no longer theirs to use.
static void qcow_aio_complete(QCowAIOCB *acb, int ret)
{
    acb->common.cb(acb->common.opaque, ret);
    gorf_aio_release(acb);
}

void qcow_aio_cancel(BlockDriverAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<QCowAIOCB *>(blockacb);
    // The step callbacks clear hd_aiocb on entry, so a non-null value means a file request that
    // has not reported back yet. The request's own callback is not run from here.
    if (acb->hd_aiocb)
        bdrv_aio_cancel(acb->hd_aiocb);
    gorf_aio_release(acb);
}

// Moves past the n sectors of the finished step and sizes the next one so that it stays inside one
// cluster. With 8-sector clusters, a request for 10 sectors at sector 6 gives index 6 and n 2,
// then index 0 and n 8, then completes. Returns false once the request has completed, after which
// acb must not be touched. The mask needs cluster_sectors to be a power of two.
static bool qcow_aio_next_step(QCowAIOCB *acb, int cluster_sectors, int *index_in_cluster)
{
    acb->nb_sectors -= acb->n;
    acb->sector_num += acb->n;
    acb->buf += acb->n * 512;
    if (acb->nb_sectors == 0) {
        qcow_aio_complete(acb, 0);
        return false;
    }
    *index_in_cluster = (int)(acb->sector_num & (cluster_sectors - 1));
    acb->n = cluster_sectors - *index_in_cluster;
    if (acb->n > acb->nb_sectors)
        acb->n = acb->nb_sectors;
    return true;
}

// The record's encryption buffer, grown to hold at least size bytes; null
// when memory runs out.
static uint8_t *qcow_aiocb_buffer(QCowAIOCB *acb, int size)
{
    if (acb->cluster_data && acb->cluster_data_size >= size)
        return acb->cluster_data;
    // The old contents are dropped, not copied, as each step encrypts afresh. On failure the
    // pointer is null and the size 0, so a later call simply allocates again.
    free(acb->cluster_data);
    acb->cluster_data = static_cast<uint8_t *>(calloc(1, size));
    acb->cluster_data_size = acb->cluster_data ? size : 0;
    return acb->cluster_data;
}

// Writes the current step, encrypting first when key is given. Encryption goes to the record's own
// buffer because acb->buf is the caller's const data, and that buffer stays with the record while
// the write is in flight.
static void qcow_aio_write_data(QCowAIOCB *acb, BlockDriverState *hd, uint64_t cluster_offset,
                         int index_in_cluster, int cluster_size, const AES_KEY *key,
                         BlockDriverCompletionFunc *step)
{
    const uint8_t *src = acb->buf;
    if (key) {
        // map_for_write may have widened n beyond a cluster: 24 sectors with 4096-byte clusters
        // need 12288 bytes. Smaller steps still get a full cluster, so later ones can reuse the
        // buffer.
        int size = acb->n * 512 > cluster_size ? acb->n * 512 : cluster_size;
        uint8_t *data = qcow_aiocb_buffer(acb, size);
        if (!data)
            return qcow_aio_complete(acb, -BDRV_ENOMEM);
        encrypt_sectors(acb->sector_num, data, acb->buf, acb->n, 1, key);
        src = data;
    }
    // Byte offset to sector: a cluster at 0x10000 with index 6 is written at sector 128 + 6 = 134.
    acb->hd_aiocb = bdrv_aio_write(hd, (int64_t)(cluster_offset >> 9) + index_in_cluster, src,
                                   acb->n, step, acb);
    if (!acb->hd_aiocb)
        qcow_aio_complete(acb, -BDRV_EIO);
}

// Finishes one read step and starts the next. Steps that need no file access (zeros, decompressed
// data) go round the loop; the others issue a read and return, and this function is called again
// when it completes. At the top of the loop, cluster_offset still describes the previous step, so
// it must not be remapped before the decryption test.
static void qcow_aio_read_cb(void *opaque, int ret)
{
    auto *acb = static_cast<QCowAIOCB *>(opaque);
    BlockDriverState *bs = acb->common.bs;
    QCowState *s = state_of(bs);
    const QCowFormat *format = s->format;
    acb->hd_aiocb = nullptr;
    if (ret < 0)
        return qcow_aio_complete(acb, ret);
    for (;;) {
        // The step just done: decrypt what came from the file.
        if (s->crypt_method && acb->cluster_offset &&
            !(acb->cluster_offset & format->compressed_flag))
            encrypt_sectors(acb->sector_num, acb->buf, acb->buf, acb->n, 0,
                            &s->aes_decrypt_key);
        int index_in_cluster;
        if (!qcow_aio_next_step(acb, s->cluster_sectors, &index_in_cluster))
            return;
        if (format->map_for_read(bs, acb->sector_num << 9, &acb->cluster_offset) < 0)
            return qcow_aio_complete(acb, -BDRV_EIO);
        // An unallocated cluster reads from the backing image, or as zeros without one. Leaving
        // cluster_offset at 0 also keeps the next pass from decrypting these sectors.
        if (!acb->cluster_offset) {
            if (!bs->backing_hd) {
                memset(acb->buf, 0, (size_t)acb->n * 512);
                continue;
            }
            int n1 = backing_read1(bs->backing_hd, acb->sector_num, acb->buf, acb->n);
            // The whole step lies past the backing image's end, and backing_read1 has already
            // zeroed it.
            if (n1 == 0)
                continue;
            // Only n1 sectors are read, but acb->n stays as it was, so the next pass also skips
            // the zeroed tail.
            acb->hd_aiocb = bdrv_aio_read(bs->backing_hd, acb->sector_num, acb->buf, n1,
                                          qcow_aio_read_cb, acb);
            if (!acb->hd_aiocb)
                qcow_aio_complete(acb, -BDRV_EIO);
            return;
        }
        if (acb->cluster_offset & format->compressed_flag) {
            if (format->decompress(bs, acb->cluster_offset) < 0)
                return qcow_aio_complete(acb, -BDRV_EIO);
            // The cache is shared by all requests on the image, so the data are copied out at
            // once, before another decompression can replace them.
            memcpy(acb->buf, s->cluster_cache + index_in_cluster * 512, (size_t)acb->n * 512);
            continue;
        }
        // Compressed entries were handled above. A plain cluster must start on a sector, as the
        // shift by 9 would silently drop the low bits.
        if (acb->cluster_offset & 511)
            return qcow_aio_complete(acb, -BDRV_EIO);
        // Must come before the read is issued: it may raise acb->n, which sets the read's length
        // and then how far the next pass decrypts and advances.
        if (format->extend_read)
            format->extend_read(acb, index_in_cluster);
        return qcow_aio_read_data(acb, s->hd, index_in_cluster, qcow_aio_read_cb);
    }
}

BlockDriverAIOCB *qcow_aio_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque)
{
    return qcow_aio_start(bs, sector_num, buf, nb_sectors, cb, opaque, qcow_aio_read_cb);
}

// Finishes one write step and starts the next. No loop is needed, since every step that goes on
// issues a file write, whose completion calls this again.
static void qcow_aio_write_cb(void *opaque, int ret)
{
    auto *acb = static_cast<QCowAIOCB *>(opaque);
    QCowState *s = state_of(acb->common.bs);
    acb->hd_aiocb = nullptr;
    if (ret < 0)
        return qcow_aio_complete(acb, ret);
    int index_in_cluster;
    if (!qcow_aio_next_step(acb, s->cluster_sectors, &index_in_cluster))
        return;
    uint64_t cluster_offset = 0;
    // Mapping comes before encryption because it may widen acb->n, and the write must cover that
    // whole run.
    if (s->format->map_for_write(acb, index_in_cluster, &cluster_offset) < 0)
        return qcow_aio_complete(acb, -BDRV_EIO);
    qcow_aio_write_data(acb, s->hd, cluster_offset, index_in_cluster, s->cluster_size,
                        s->crypt_method ? &s->aes_encrypt_key : nullptr, qcow_aio_write_cb);
}

BlockDriverAIOCB *qcow_aio_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque)
{
    // The decompressed cluster may be the one this write replaces.
    state_of(bs)->cluster_cache_offset = ~0ULL;
    // The cached cluster is dropped before this call, as the first write step already runs inside
    // it.
    return qcow_aio_start(bs, sector_num, buf, nb_sectors, cb, opaque, qcow_aio_write_cb);
}

BlockDriverAIOCB *qcow_aio_flush(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                 void *opaque)
{
    // Only the image file is flushed; the request path never writes to the backing image.
    return bdrv_aio_flush(state_of(bs)->hd, cb, opaque);
}

int qcow_flush(BlockDriverState *bs) { return bdrv_flush(state_of(bs)->hd); }

int qcow_set_key(BlockDriverState *bs, const char *key)
{
    QCowState *s = state_of(bs);
    // A nonzero method is what turns on encryption and decryption in the request path. If the
    // header names none, it stays 0 and the keys go unused.
    s->crypt_method = s->crypt_method_header;
    return qcow_make_keys(key, &s->aes_encrypt_key, &s->aes_decrypt_key);
}

int backing_read1(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    if (sector_num + nb_sectors <= bs->total_sectors)
        return nb_sectors;
    // With 100 sectors in the backing image, a read of 8 at sector 96 gives 4 and zeroes the last
    // 4; at sector 100 or beyond it gives 0 and zeroes all 8.
    int n1 = sector_num >= bs->total_sectors ? 0 : (int)(bs->total_sectors - sector_num);
    memset(buf + n1 * 512, 0, (size_t)(nb_sectors - n1) * 512);
    return n1;
}
