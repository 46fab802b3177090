// What the qcow and qcow2 formats share: big-endian fields, the request
// record, the per-sector AES encryption and the L2 table cache's choice of
// slot.
#pragma once

#include <stdint.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

#include "dm/block/block.h"

#define QCOW_MAGIC (('Q' << 24) | ('F' << 16) | ('I' << 8) | 0xfb)
enum { QCOW_CRYPT_NONE = 0, QCOW_CRYPT_AES = 1 };
enum { L2_CACHE_SIZE = 16 };

static inline uint16_t be16_to_cpu(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t be32_to_cpu(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t be64_to_cpu(uint64_t v) { return __builtin_bswap64(v); }
static inline uint16_t cpu_to_be16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t cpu_to_be32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t cpu_to_be64(uint64_t v) { return __builtin_bswap64(v); }

struct QCowAIOCB {
    BlockDriverAIOCB common;
    int64_t sector_num;
    uint8_t *buf;
    int nb_sectors;
    int n;
    uint64_t cluster_offset;
    uint8_t *cluster_data;  // encryption buffer, kept with the record
    int cluster_data_size;
    BlockDriverAIOCB *hd_aiocb;
};

// Encrypts or decrypts each 512-byte sector on its own with AES-128-CBC, the
// IV being the sector number (little-endian) and eight zero bytes.
void encrypt_sectors(int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf,
                     int nb_sectors, int enc, const AES_KEY *key);
// The key from a password: its first 16 bytes, zero-padded; 0 or -1.
int qcow_make_keys(const char *password, AES_KEY *encrypt_key, AES_KEY *decrypt_key);

// Request steps: a new request whose first step runs at once (it may
// complete inside this call), its completion, its cancel.
BlockDriverAIOCB *qcow_aio_start(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque,
                                 BlockDriverCompletionFunc *step);
void qcow_aio_complete(QCowAIOCB *acb, int ret);
void qcow_aio_cancel(BlockDriverAIOCB *blockacb);
// Moves past the step just done; false once the request has completed, else
// the next step's sectors (the rest of the cluster at most) are in n.
bool qcow_aio_next_step(QCowAIOCB *acb, int cluster_sectors, int *index_in_cluster);
// Reads the step's n sectors from cluster_offset in the image file hd, or
// completes the request when that cannot start.
void qcow_aio_read_data(QCowAIOCB *acb, BlockDriverState *hd, int index_in_cluster,
                        BlockDriverCompletionFunc *step);
// Writes the step's n sectors at cluster_offset in the image file hd,
// encrypted with key when it is set; completes the request on failure.
void qcow_aio_write_data(QCowAIOCB *acb, BlockDriverState *hd, uint64_t cluster_offset,
                         int index_in_cluster, int cluster_size, const AES_KEY *key,
                         BlockDriverCompletionFunc *step);

// The slot of the cached table at offset (its use count raised), or -1.
int l2_cache_lookup(const uint64_t *offsets, uint32_t *counts, uint64_t offset);
// The slot to replace: the first of the least used.
int l2_cache_victim(const uint32_t *counts);

// Compresses one cluster into a raw deflate stream, allocated; null with
// *out_len the error (-12 or -1) on failure; *out_len >= size when the data
// do not shrink.
uint8_t *deflate_cluster(const uint8_t *buf, int size, int *out_len);
// Inflates a raw deflate stream into exactly out_size bytes; 0 or -1.
int inflate_cluster(uint8_t *out_buf, int out_size, const uint8_t *buf, int buf_size);
