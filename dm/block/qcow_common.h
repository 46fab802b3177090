// What the qcow and qcow2 formats share: big-endian fields, the state of
// an open image, the request path, the per-sector AES encryption and the L2
// table cache's choice of slot.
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

// How a format maps guest sectors to its image file, for the request path.
struct QCowFormat {
    // The flag of a compressed cluster's table entry.
    uint64_t compressed_flag;
    // The cluster holding the guest byte offset, 0 when unallocated; 0 or a
    // negative errno value.
    int (*map_for_read)(BlockDriverState *bs, uint64_t offset, uint64_t *cluster_offset);
    // Extends the read step of acb->n sectors over the clusters that follow
    // it in the file as in the guest; null when the format never does.
    void (*extend_read)(QCowAIOCB *acb, int index_in_cluster);
    // Maps the write step's cluster for writing (it may widen acb->n to a run
    // of clusters laid out together); 0 or a negative errno value.
    int (*map_for_write)(QCowAIOCB *acb, int index_in_cluster, uint64_t *cluster_offset);
    // Inflates a compressed cluster into the state's cluster cache; 0 or -1.
    int (*decompress)(BlockDriverState *bs, uint64_t cluster_offset);
};

// The state of an open image that both formats keep.
struct QCowState {
    const QCowFormat *format;
    BlockDriverState *hd;
    int cluster_bits;
    int cluster_size;
    int cluster_sectors;
    int l2_bits;
    int l2_size;
    int l1_size;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;
    uint64_t *l2_cache;
    uint64_t l2_cache_offsets[L2_CACHE_SIZE];
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    uint8_t *cluster_cache;  // one decompressed cluster
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    uint32_t crypt_method;
    uint32_t crypt_method_header;
    AES_KEY aes_encrypt_key;
    AES_KEY aes_decrypt_key;
};

// Encrypts or decrypts each 512-byte sector on its own with AES-128-CBC, the
// IV being the sector number (little-endian) and eight zero bytes.
void encrypt_sectors(int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf,
                     int nb_sectors, int enc, const AES_KEY *key);
// The key from a password: its first 16 bytes, zero-padded; 0 or -1.
int qcow_make_keys(const char *password, AES_KEY *encrypt_key, AES_KEY *decrypt_key);

// The request path both drivers' tables name: reads and writes run cluster
// by cluster through the format's mapping.
BlockDriverAIOCB *qcow_aio_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf,
                                int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque);
BlockDriverAIOCB *qcow_aio_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb, void *opaque);
BlockDriverAIOCB *qcow_aio_flush(BlockDriverState *bs, BlockDriverCompletionFunc *cb,
                                 void *opaque);
void qcow_aio_cancel(BlockDriverAIOCB *blockacb);
int qcow_flush(BlockDriverState *bs);
int qcow_set_key(BlockDriverState *bs, const char *key);
// The backing image's share of a read of nb_sectors: how many it holds; the
// sectors past its end are zeroed in buf.
int backing_read1(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);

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
