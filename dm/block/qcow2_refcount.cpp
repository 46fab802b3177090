// qcow2 reference counts: the refcount table and its blocks, counting
// clusters up and down, and the allocation of clusters.
#include <stdlib.h>
#include <string.h>

#include "dm/block/qcow2.h"

namespace qcow2 {

int64_t align_offset(int64_t offset, int n)
{
    return (offset + n - 1) & ~(int64_t)(n - 1);
}

int write_table(BDRVQcowState *s, int64_t offset, uint64_t *table, int64_t entries)
{
    for (int64_t i = 0; i < entries; i++)
        table[i] = cpu_to_be64(table[i]);
    int bytes = (int)(entries * 8);
    int ret = bdrv_pwrite(s->hd, offset, table, bytes);
    for (int64_t i = 0; i < entries; i++)
        table[i] = be64_to_cpu(table[i]);
    return ret == bytes ? 0 : -BDRV_EIO;
}

int refcount_init(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    s->refcount_block_cache = static_cast<uint16_t *>(malloc(s->cluster_size));
    if (!s->refcount_block_cache)
        return -BDRV_ENOMEM;
    s->refcount_block_cache_offset = 0;
    if (s->refcount_table_size == 0)
        return 0;
    int size = s->refcount_table_size * (int)sizeof(uint64_t);
    s->refcount_table = static_cast<uint64_t *>(malloc(size));
    if (!s->refcount_table)
        return -BDRV_ENOMEM;
    if (bdrv_pread(s->hd, s->refcount_table_offset, s->refcount_table, size) != size)
        return -BDRV_EIO;
    for (uint32_t i = 0; i < s->refcount_table_size; i++)
        s->refcount_table[i] = be64_to_cpu(s->refcount_table[i]);
    return 0;
}

void refcount_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    free(s->refcount_block_cache);
    free(s->refcount_table);
    s->refcount_block_cache = nullptr;
    s->refcount_table = nullptr;
}

// A cluster whose count has dropped to 0 is where the searches for free
// clusters start again.
static void note_free_cluster(BDRVQcowState *s, int64_t cluster_index)
{
    if (cluster_index < s->free_cluster_index)
        s->free_cluster_index = cluster_index;
    if (cluster_index < s->free_run_index)
        s->free_run_index = cluster_index;
}

// A block that could not be read is not read again: each of its clusters
// would ask for it, and an allocation passes over thousands of them.
static int load_refcount_block(BlockDriverState *bs, uint64_t refcount_block_offset)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (refcount_block_offset == s->refcount_block_unreadable ||
        bad_table_offset(s, refcount_block_offset))
        return -BDRV_EIO;
    if (bdrv_pread(s->hd, refcount_block_offset, s->refcount_block_cache, s->cluster_size) !=
        s->cluster_size) {
        s->refcount_block_cache_offset = 0;
        s->refcount_block_unreadable = refcount_block_offset;
        return -BDRV_EIO;
    }
    s->refcount_block_cache_offset = refcount_block_offset;
    return 0;
}

int get_refcount(BlockDriverState *bs, int64_t cluster_index)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t table_index = cluster_index >> (s->cluster_bits - 1);
    if (table_index >= s->refcount_table_size)
        return 0;
    uint64_t block_offset = s->refcount_table[table_index];
    if (!block_offset)
        return 0;
    if (block_offset != s->refcount_block_cache_offset &&
        load_refcount_block(bs, block_offset) < 0)
        return -BDRV_EIO;
    int block_index = (int)(cluster_index & ((1 << (s->cluster_bits - 1)) - 1));
    return be16_to_cpu(s->refcount_block_cache[block_index]);
}

// Places a larger refcount table holding at least min_size entries.
static int grow_refcount_table(BlockDriverState *bs, int64_t min_size)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t new_clusters = (int64_t)s->refcount_table_size * 8 >> s->cluster_bits;
    int64_t new_size;
    do {
        new_clusters = new_clusters == 0 ? 1 : (new_clusters * 3 + 1) / 2;
        new_size = (new_clusters << s->cluster_bits) / 8;
    } while (new_size < min_size);
    if (new_size > MAX_REFCOUNT_TABLE_SIZE)
        return -BDRV_EINVAL;

    auto *new_table = static_cast<uint64_t *>(calloc(new_size, sizeof(uint64_t)));
    if (!new_table)
        return -BDRV_ENOMEM;
    if (s->refcount_table_size)  // an image may come without a table
        memcpy(new_table, s->refcount_table, s->refcount_table_size * sizeof(uint64_t));
    int table_bytes = (int)(new_size * 8);
    int64_t table_offset = alloc_clusters_noref(bs, table_bytes);
    int ret = table_offset < 0 ? (int)table_offset : write_table(s, table_offset, new_table, new_size);
    // The header's table offset and size are written together, so that no
    // failure leaves one without the other.
    struct {
        uint64_t offset;
        uint32_t clusters;
    } __attribute__((packed)) field = {cpu_to_be64(table_offset),
                                       cpu_to_be32((uint32_t)new_clusters)};
    if (ret < 0 ||
        bdrv_pwrite(s->hd, __builtin_offsetof(QCowHeader, refcount_table_offset), &field,
                    sizeof(field)) != (int)sizeof(field)) {
        free(new_table);
        return -BDRV_EIO;
    }
    uint64_t old_table_offset = s->refcount_table_offset;
    int64_t old_table_bytes = (int64_t)s->refcount_table_size * 8;
    free(s->refcount_table);
    s->refcount_table = new_table;
    s->refcount_table_size = (uint32_t)new_size;
    s->refcount_table_offset = table_offset;
    update_refcount(bs, table_offset, table_bytes, 1);
    free_clusters(bs, old_table_offset, old_table_bytes);
    return 0;
}

// Places a new, zeroed refcount block for table entry table_index.
static int new_refcount_block(BlockDriverState *bs, int64_t table_index)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t offset = alloc_clusters_noref(bs, s->cluster_size);
    if (offset < 0)
        return (int)offset;
    memset(s->refcount_block_cache, 0, s->cluster_size);
    if (bdrv_pwrite(s->hd, offset, s->refcount_block_cache, s->cluster_size) != s->cluster_size)
        return -BDRV_EINVAL;
    uint64_t entry = cpu_to_be64(offset);
    if (bdrv_pwrite(s->hd, s->refcount_table_offset + table_index * 8, &entry, 8) != 8)
        return -BDRV_EINVAL;
    s->refcount_table[table_index] = offset;
    s->refcount_block_cache_offset = offset;
    int ret = update_cluster_refcount(bs, offset >> s->cluster_bits, 1);
    return ret < 0 ? ret : 0;
}

int update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index, int addend)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (cluster_index < 0)
        return -BDRV_EINVAL;
    int64_t table_index = cluster_index >> (s->cluster_bits - 1);
    if (table_index >= s->refcount_table_size) {
        if (addend < 0)
            return -BDRV_EINVAL;
        int ret = grow_refcount_table(bs, table_index + 1);
        if (ret < 0)
            return ret;
    }
    if (!s->refcount_table[table_index]) {
        if (addend < 0)
            return -BDRV_EINVAL;
        int ret = new_refcount_block(bs, table_index);
        if (ret < 0)
            return ret;
    }
    uint64_t block_offset = s->refcount_table[table_index];
    if (block_offset != s->refcount_block_cache_offset &&
        load_refcount_block(bs, block_offset) < 0)
        return -BDRV_EIO;

    int block_index = (int)(cluster_index & ((1 << (s->cluster_bits - 1)) - 1));
    int refcount = be16_to_cpu(s->refcount_block_cache[block_index]) + addend;
    if (refcount < 0 || refcount > 0xffff)
        return -BDRV_EINVAL;
    if (refcount == 0)
        note_free_cluster(s, cluster_index);
    uint16_t value = cpu_to_be16((uint16_t)refcount);
    if (bdrv_pwrite(s->hd, block_offset + block_index * 2, &value, 2) != 2)
        return -BDRV_EIO;
    s->refcount_block_cache[block_index] = value;
    return refcount;
}

// Adds addend to the counts of clusters [first, end), all counted in the
// refcount block now cached, with one write; counts that would leave 0 to
// 65535 stay as they are (-22). 0, -22 or -5.
static int update_block_refcounts(BlockDriverState *bs, int64_t first, int64_t end, int addend)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int mask = (1 << (s->cluster_bits - 1)) - 1;
    int i0 = (int)(first & mask), count = (int)(end - first);
    static uint16_t saved[1 << (MAX_CLUSTER_BITS - 1)];  // main thread only
    memcpy(saved, s->refcount_block_cache + i0, count * 2);
    int ret = 0;
    for (int i = 0; i < count; i++) {
        int refcount = be16_to_cpu(saved[i]) + addend;
        if (refcount < 0 || refcount > 0xffff) {
            ret = -BDRV_EINVAL;
            continue;
        }
        if (refcount == 0)
            note_free_cluster(s, first + i);
        s->refcount_block_cache[i0 + i] = cpu_to_be16((uint16_t)refcount);
    }
    if (bdrv_pwrite(s->hd, s->refcount_block_cache_offset + i0 * 2,
                    s->refcount_block_cache + i0, count * 2) != count * 2) {
        memcpy(s->refcount_block_cache + i0, saved, count * 2);
        return -BDRV_EIO;
    }
    return ret;
}

int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, int addend)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int ret = 0;
    if (length <= 0)
        return 0;
    int64_t last = (offset + length - 1) >> s->cluster_bits;
    for (int64_t i = offset >> s->cluster_bits; i <= last;) {
        // Each block's share is written at once; a block not yet placed is
        // placed by the first cluster's update alone.
        int64_t table_index = i >> (s->cluster_bits - 1);
        int64_t block_end = (table_index + 1) << (s->cluster_bits - 1);
        int64_t end = last + 1 < block_end ? last + 1 : block_end;
        bool present = table_index < s->refcount_table_size && s->refcount_table[table_index] &&
                       (s->refcount_table[table_index] == s->refcount_block_cache_offset ||
                        load_refcount_block(bs, s->refcount_table[table_index]) == 0);
        if (!present) {
            int r = update_cluster_refcount(bs, i++, addend);
            if (r < 0) {
                ret = ret ? ret : r;
                continue;
            }
        }
        if (i < end) {
            int r = s->refcount_table[table_index] == s->refcount_block_cache_offset
                        ? update_block_refcounts(bs, i, end, addend)
                        : -BDRV_EIO;
            ret = ret ? ret : r;
        }
        i = end;
    }
    return ret;
}

int64_t alloc_clusters_noref(BlockDriverState *bs, int64_t size)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t nb_clusters = (size + s->cluster_size - 1) >> s->cluster_bits;
    for (;;) {
        int64_t start = s->free_cluster_index;
        int64_t i = 0;
        do {
            int64_t index = s->free_cluster_index++;
            if (index >= s->uncounted_first && index < s->uncounted_end)
                break;
            int refcount = get_refcount(bs, index);
            if (refcount < 0) {
                // Clusters whose counts cannot be read are not given out,
                // nor passed over towards the end of the address range.
                s->free_cluster_index = index;
                return refcount;
            }
            if (refcount != 0)
                break;
            i++;
        } while (i < nb_clusters);
        if (i >= nb_clusters)
            return (start + (nb_clusters ? 0 : 1)) << s->cluster_bits;
    }
}

// Counts the free clusters [first, first + count). The allocations that
// counting makes (refcount blocks, a larger table) pass over them, as they
// still look free. When any count cannot be written, those made are taken
// back, so that no cluster is used uncounted; 0 or -5.
static int count_new_clusters(BlockDriverState *bs, int64_t first, int64_t count)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t offset = first << s->cluster_bits, length = count << s->cluster_bits;
    s->uncounted_first = first;
    s->uncounted_end = first + count;
    int ret = update_refcount(bs, offset, length, 1);
    s->uncounted_first = s->uncounted_end = 0;
    if (ret < 0) {
        update_refcount(bs, offset, length, -1);
        note_free_cluster(s, first);
        return -BDRV_EIO;
    }
    if (s->free_cluster_index >= first && s->free_cluster_index < first + count)
        s->free_cluster_index = first + count;
    return 0;
}

int64_t alloc_clusters(BlockDriverState *bs, int64_t size)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t offset = alloc_clusters_noref(bs, size);
    if (offset < 0)
        return offset;
    if (size > 0 && count_new_clusters(bs, offset >> s->cluster_bits,
                                       (size + s->cluster_size - 1) >> s->cluster_bits) < 0)
        return -BDRV_EIO;
    return offset;
}

// The host's page cache holds a file in pages of several sizes, each starting
// at a multiple of its own size in the file, and moves large pages fastest.
// A run of data of 64 KiB or more is placed where its file offset agrees
// with its guest offset modulo 64 KiB, so that the guest's large transfers
// map onto the same large pages as on a raw image. Clusters skipped on the
// way stay free before free_cluster_index, for the next allocations of
// single clusters (L2 tables, refcount blocks, small writes).
constexpr int DATA_RUN_ALIGN = 65536;

int64_t alloc_data_run(BlockDriverState *bs, int64_t guest_cluster, int count)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t align = DATA_RUN_ALIGN >> s->cluster_bits;
    if (align <= 1 || count < align)
        return alloc_clusters(bs, (int64_t)count << s->cluster_bits);
    int64_t phase = guest_cluster & (align - 1);
    int64_t start = s->free_cluster_index > s->free_run_index ? s->free_cluster_index
                                                              : s->free_run_index;
    for (;;) {
        start += (phase - start) & (align - 1);
        int length = 0, refcount = 0;
        while (length < count && (refcount = get_refcount(bs, start + length)) == 0)
            length++;
        if (length == count)
            break;
        if (refcount < 0)
            return refcount;
        start += length + 1;
    }
    s->free_run_index = start + count;
    if (count_new_clusters(bs, start, count) < 0)
        return -BDRV_EIO;
    return start << s->cluster_bits;
}

int alloc_clusters_at(BlockDriverState *bs, int64_t offset, int count)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t first = offset >> s->cluster_bits;
    int length = 0;
    while (length < count && get_refcount(bs, first + length) == 0)
        length++;
    if (length == 0)
        return 0;
    if (s->free_run_index < first + length)
        s->free_run_index = first + length;
    return count_new_clusters(bs, first, length) < 0 ? 0 : length;
}

int64_t alloc_bytes(BlockDriverState *bs, int size)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (s->free_byte_offset == 0) {
        int64_t cluster = alloc_clusters(bs, s->cluster_size);
        if (cluster < 0)
            return cluster;
        s->free_byte_offset = cluster;
    }
    int64_t offset = s->free_byte_offset;
    int free_in_cluster = s->cluster_size - (int)(offset & (s->cluster_size - 1));
    if (size <= free_in_cluster) {
        // The cluster's first data took its reference when it was allocated.
        if ((offset & (s->cluster_size - 1)) &&
            update_cluster_refcount(bs, offset >> s->cluster_bits, 1) < 0)
            return -BDRV_EIO;
        s->free_byte_offset = size == free_in_cluster ? 0 : offset + size;
        return offset;
    }
    int64_t cluster = alloc_clusters(bs, s->cluster_size);
    if (cluster < 0)
        return cluster;
    if ((offset & ~(int64_t)(s->cluster_size - 1)) + s->cluster_size != cluster) {
        s->free_byte_offset = cluster + size;
        return cluster;
    }
    // The data run on from the current cluster into the new one.
    if (update_cluster_refcount(bs, offset >> s->cluster_bits, 1) < 0) {
        free_clusters(bs, cluster, s->cluster_size);
        return -BDRV_EIO;
    }
    s->free_byte_offset = offset + size;
    return offset;
}

void free_clusters(BlockDriverState *bs, int64_t offset, int64_t size)
{
    update_refcount(bs, offset, size, -1);
}

}  // namespace qcow2
