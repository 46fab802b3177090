// The qcow2 image format: growing image files with two-level cluster tables,
// 16-bit reference counts per cluster (clusters shared with internal
// snapshots are written copy-on-write), backing images, AES-128 sectors and
// compressed clusters.
#pragma once

#include "dm/block/qcow_common.h"

extern BlockDriver bdrv_qcow2;

namespace qcow2 {

enum { QCOW_VERSION = 2 };
constexpr uint64_t QCOW_OFLAG_COPIED = 1ULL << 63;
constexpr uint64_t QCOW_OFLAG_COMPRESSED = 1ULL << 62;
constexpr int MIN_CLUSTER_BITS = 9;
constexpr int MAX_CLUSTER_BITS = 16;
// Bounds on tables named by an image, so that their sizes fit the driver's
// 32-bit sizes and this process's memory.
constexpr int64_t MAX_L1_SIZE = 0x2000000;           // entries
constexpr int64_t MAX_REFCOUNT_TABLE_SIZE = 0x1000000;  // entries
constexpr int MAX_SNAPSHOTS = 65536;

struct QCowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t cluster_bits;
    uint64_t size;
    uint32_t crypt_method;
    uint32_t l1_size;
    uint64_t l1_table_offset;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_clusters;
    uint32_t nb_snapshots;
    uint64_t snapshots_offset;
} __attribute__((packed));
static_assert(sizeof(QCowHeader) == 72);
static_assert(__builtin_offsetof(QCowHeader, refcount_table_offset) == 48);
static_assert(__builtin_offsetof(QCowHeader, snapshots_offset) == 64);

struct QCowSnapshotHeader {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    uint16_t id_str_size;
    uint16_t name_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint32_t vm_state_size;
    uint32_t extra_data_size;
} __attribute__((packed));
static_assert(sizeof(QCowSnapshotHeader) == 40);

struct QCowSnapshot {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint32_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
};

struct BDRVQcowState : QCowState {
    int l1_vm_state_index;
    int csize_shift;
    int csize_mask;
    uint64_t *refcount_table;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;
    uint64_t refcount_block_cache_offset;
    uint16_t *refcount_block_cache;
    uint64_t refcount_block_unreadable;  // the last block whose read failed
    int64_t free_cluster_index;
    int64_t free_run_index;  // where the search for a data run starts (see alloc_data_run)
    int64_t uncounted_first, uncounted_end;  // clusters placed, being counted
    int64_t free_byte_offset;
    uint64_t snapshots_offset;
    int snapshots_size;
    int nb_snapshots;
    QCowSnapshot *snapshots;
};

// Reference counts and allocation.
int refcount_init(BlockDriverState *bs);
void refcount_close(BlockDriverState *bs);
// The count of a cluster, or -5 when its refcount block cannot be read.
int get_refcount(BlockDriverState *bs, int64_t cluster_index);
int update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index, int addend);
// Adds addend to the count of every cluster the byte range touches; 0 or
// the first failure (the other counts are still updated).
int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, int addend);
int64_t alloc_clusters_noref(BlockDriverState *bs, int64_t size);
// Counted clusters for size bytes: the file offset of the first, or -5 when
// they cannot be counted.
int64_t alloc_clusters(BlockDriverState *bs, int64_t size);
void free_clusters(BlockDriverState *bs, int64_t offset, int64_t size);
// Allocates count clusters, one after the other, for the guest data from
// guest cluster guest_cluster on, placed to suit the host's page cache; the
// file offset of the first, or -5.
int64_t alloc_data_run(BlockDriverState *bs, int64_t guest_cluster, int count);
// Allocates as many of the count clusters from offset on as are free (to
// continue a run); how many.
int alloc_clusters_at(BlockDriverState *bs, int64_t offset, int count);
// Bytes for compressed data, packed into partly used clusters; their offset
// or -5.
int64_t alloc_bytes(BlockDriverState *bs, int size);
int64_t align_offset(int64_t offset, int n);
// Writes a table of entries kept in host order as the file keeps it,
// big-endian; 0 or -5.
int write_table(BDRVQcowState *s, int64_t offset, uint64_t *table, int64_t entries);

// Cluster mapping. The answer goes to *result: 0 for an unallocated cluster
// when looking up; the result is 0 or a negative errno value.
int get_cluster_offset(BlockDriverState *bs, uint64_t offset, int allocate,
                       int compressed_size, int n_start, int n_end, uint64_t *result);
// Maps up to max_clusters whole clusters from guest offset on, unallocated
// and under one L2 table (made, or copied when shared, first), to new
// clusters that follow each other in the file from *want (0: wherever a data
// run goes, stored in *want); answers how many were mapped (0 when none
// could be).
int alloc_cluster_run(BlockDriverState *bs, uint64_t offset, int max_clusters, uint64_t *want);
// How many of max_clusters clusters from guest offset on, under the L2 table
// that maps it, lie one after the other in the file from cluster_offset on.
int contiguous_clusters(BlockDriverState *bs, uint64_t offset, int max_clusters,
                        uint64_t cluster_offset);
int grow_l1_table(BlockDriverState *bs, int min_size);
int decompress_cluster(BDRVQcowState *s, uint64_t cluster_offset);
void l2_cache_clear(BDRVQcowState *s);
// A table or cluster offset read from the image that lies in the header's
// cluster or off the cluster grid cannot be right.
bool bad_table_offset(const BDRVQcowState *s, uint64_t offset);

// Why an opened image must not be written (its tables overlap, an L2 entry
// names a table, a cluster in use is counted free, a refcount block lies
// outside the file), or null.
const char *metadata_problem(BlockDriverState *bs);

// Internal snapshots.
int qcow_read_snapshots(BlockDriverState *bs);
void qcow_free_snapshots(BlockDriverState *bs);
void qcow_free_snapshots_state(BDRVQcowState *s);
int qcow_snapshot_create(BlockDriverState *bs, GORFSnapshotInfo *sn_info);
int qcow_snapshot_goto(BlockDriverState *bs, const char *snapshot_id);
int qcow_snapshot_delete(BlockDriverState *bs, const char *snapshot_id);
int qcow_snapshot_list(BlockDriverState *bs, GORFSnapshotInfo **psn_tab);

}  // namespace qcow2
