// The qcow (version 1) image format: growing image files with two-level
// cluster tables, an optional backing image, AES-128 sectors, compressed
// clusters and an optional extension header.
#pragma once

#include "dm/block/qcow_common.h"

extern BlockDriver bdrv_qcow;

namespace qcow {

enum { QCOW_VERSION = 1 };
constexpr uint64_t QCOW_OFLAG_COMPRESSED = 1ULL << 63;
#define QCOW_XMAGIC (('V' << 24) | ('Y' << 16) | ('R' << 8) | 0xfb)
enum { QCOW_XFLAG_L1_BIG_ENDIAN = 2 };
// Bounds on what an image may name, so that tables and caches fit the
// driver's 32-bit sizes.
constexpr int MAX_CLUSTER_BITS = 16;
constexpr int MAX_L2_BITS = 16;
constexpr int64_t MAX_L1_SIZE = 0x2000000;

struct QCowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t mtime;
    uint64_t size;
    uint8_t cluster_bits;
    uint8_t l2_bits;
    uint16_t padding;
    uint32_t crypt_method;
    uint64_t l1_table_offset;
} __attribute__((packed));
static_assert(sizeof(QCowHeader) == 48);
static_assert(__builtin_offsetof(QCowHeader, l1_table_offset) == 40);

struct QCowHeader_ext {
    uint32_t xmagic;
    uint32_t cksum;
    uint32_t min_cluster_alloc;
    uint32_t flags;
};
static_assert(sizeof(QCowHeader_ext) == 16);

// The first version keeps nothing beyond what both formats keep.
struct BDRVQcowState : QCowState {};

}  // namespace qcow
