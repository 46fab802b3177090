/*
 * Supplies the helpers behind the qcow request path and table handling: sector encryption, key
 * setup, L2 cache slot choice and cluster compression. None keeps state of its own; keys, cache
 * arrays and buffers come from the caller. Keys built by qcow_make_keys feed encrypt_sectors,
 * while a miss in l2_cache_lookup is what l2_cache_victim answers with a slot to refill. The two
 * compression functions must agree on the raw 12-bit-window stream format.
 */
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
        // AES_cbc_encrypt overwrites the IV as it runs, so it is rebuilt for each sector;
        // otherwise sectors would chain and could not be read alone.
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

int l2_cache_lookup(const uint64_t *offsets, uint32_t *counts, uint64_t offset)
{
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (offsets[i] != offset)
            continue;
        // Halving all counts at the limit keeps their rough order; wrapping to 0 would make the
        // busiest slot the next victim.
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
    // Z_BUF_ERROR is accepted because the output can fill up before the stream's end is seen; the
    // length check still rejects short output.
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size)
        return -1;
    return 0;
}

uint8_t *deflate_cluster(const uint8_t *buf, int size, int *out_len)
{
    // Leaves headroom for data that grow: 65536 bytes get 65536 + 65 + 128 = 65729.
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
