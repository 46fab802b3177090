#include "dm/block/qcow_common.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

void encrypt_sectors(int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf,
                     int nb_sectors, int enc, const AES_KEY *key)
{
    for (int i = 0; i < nb_sectors; i++) {
        union {
            uint64_t ll[2];
            uint8_t b[16];
        } ivec;
        ivec.ll[0] = (uint64_t)(sector_num + i);  // the host is little-endian
        ivec.ll[1] = 0;
        AES_cbc_encrypt(in_buf, out_buf, 512, key, ivec.b, enc);
        in_buf += 512;
        out_buf += 512;
    }
}

int qcow_make_keys(const char *password, AES_KEY *encrypt_key, AES_KEY *decrypt_key)
{
    uint8_t keybuf[16] = {};
    size_t len = strnlen(password, 16);
    memcpy(keybuf, password, len);
    if (AES_set_encrypt_key(keybuf, 128, encrypt_key) != 0)
        return -1;
    if (AES_set_decrypt_key(keybuf, 128, decrypt_key) != 0)
        return -1;
    return 0;
}

BlockDriverAIOCB *qcow_aio_start(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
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
    acb->n = 0;
    acb->cluster_offset = 0;
    step(acb, 0);
    return &acb->common;
}

void qcow_aio_read_data(QCowAIOCB *acb, BlockDriverState *hd, int index_in_cluster,
                        BlockDriverCompletionFunc *step)
{
    acb->hd_aiocb = bdrv_aio_read(hd, (int64_t)(acb->cluster_offset >> 9) + index_in_cluster,
                                  acb->buf, acb->n, step, acb);
    if (!acb->hd_aiocb)
        qcow_aio_complete(acb, -BDRV_EIO);
}

void qcow_aio_complete(QCowAIOCB *acb, int ret)
{
    acb->common.cb(acb->common.opaque, ret);
    gorf_aio_release(acb);
}

void qcow_aio_cancel(BlockDriverAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<QCowAIOCB *>(blockacb);
    if (acb->hd_aiocb)
        bdrv_aio_cancel(acb->hd_aiocb);
    gorf_aio_release(acb);
}

bool qcow_aio_next_step(QCowAIOCB *acb, int cluster_sectors, int *index_in_cluster)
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
    free(acb->cluster_data);
    acb->cluster_data = static_cast<uint8_t *>(calloc(1, size));
    acb->cluster_data_size = acb->cluster_data ? size : 0;
    return acb->cluster_data;
}

void qcow_aio_write_data(QCowAIOCB *acb, BlockDriverState *hd, uint64_t cluster_offset,
                         int index_in_cluster, int cluster_size, const AES_KEY *key,
                         BlockDriverCompletionFunc *step)
{
    const uint8_t *src = acb->buf;
    if (key) {
        int size = acb->n * 512 > cluster_size ? acb->n * 512 : cluster_size;
        uint8_t *data = qcow_aiocb_buffer(acb, size);
        if (!data)
            return qcow_aio_complete(acb, -BDRV_ENOMEM);
        encrypt_sectors(acb->sector_num, data, acb->buf, acb->n, 1, key);
        src = data;
    }
    acb->hd_aiocb = bdrv_aio_write(hd, (int64_t)(cluster_offset >> 9) + index_in_cluster, src,
                                   acb->n, step, acb);
    if (!acb->hd_aiocb)
        qcow_aio_complete(acb, -BDRV_EIO);
}

int l2_cache_lookup(const uint64_t *offsets, uint32_t *counts, uint64_t offset)
{
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (offsets[i] != offset)
            continue;
        if (++counts[i] == 0xffffffff)
            for (int j = 0; j < L2_CACHE_SIZE; j++)
                counts[j] >>= 1;
        return i;
    }
    return -1;
}

int l2_cache_victim(const uint32_t *counts)
{
    int victim = 0;
    for (int i = 1; i < L2_CACHE_SIZE; i++)
        if (counts[i] < counts[victim])
            victim = i;
    return victim;
}

int inflate_cluster(uint8_t *out_buf, int out_size, const uint8_t *buf, int buf_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = buf_size;
    strm.next_out = out_buf;
    strm.avail_out = out_size;
    if (inflateInit2(&strm, -12) != Z_OK)
        return -1;
    int ret = inflate(&strm, Z_FINISH);
    int out_len = out_size - (int)strm.avail_out;
    inflateEnd(&strm);
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size)
        return -1;
    return 0;
}

uint8_t *deflate_cluster(const uint8_t *buf, int size, int *out_len)
{
    int out_size = size + size / 1000 + 128;
    auto *out_buf = static_cast<uint8_t *>(malloc(out_size));
    if (!out_buf) {
        *out_len = -BDRV_ENOMEM;
        return nullptr;
    }
    z_stream strm = {};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        free(out_buf);
        *out_len = -1;
        return nullptr;
    }
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = size;
    strm.next_out = out_buf;
    strm.avail_out = out_size;
    int ret = deflate(&strm, Z_FINISH);
    *out_len = (int)strm.total_out;
    deflateEnd(&strm);
    if (ret != Z_STREAM_END && ret != Z_OK) {
        free(out_buf);
        *out_len = -1;
        return nullptr;
    }
    if (ret != Z_STREAM_END)
        *out_len = size;  // did not finish in the buffer: store whole
    return out_buf;
}
