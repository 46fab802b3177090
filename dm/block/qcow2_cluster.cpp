// qcow2 cluster mapping: the L1 table and the cache of L2 tables, lookup and
// copy-on-write allocation of data clusters, compressed clusters, and the
// synchronous reads that copy-on-write needs.
#include <stdlib.h>
#include <string.h>

#include "dm/block/qcow2.h"

namespace qcow2 {

// True for an offset that cannot be a table or a cluster written in place: below one cluster,
// where the header lies, not on a cluster boundary, or with bits outside the offset mask. With 64
// KiB clusters 0x30000 passes, while 0 and 0x30200 are refused. The mask test relies on
// cluster_size being a power of two.
bool bad_table_offset(const BDRVQcowState *s, uint64_t offset)
{
    return offset < (uint64_t)s->cluster_size || (offset & (s->cluster_size - 1)) != 0 ||
           (offset & ~s->cluster_offset_mask) != 0;
}

// Offset 0 marks a slot as empty. No table can have that offset, since l2_load refuses it before
// it searches the cache.
void l2_cache_clear(BDRVQcowState *s)
{
    memset(s->l2_cache, 0, (size_t)s->l2_size * L2_CACHE_SIZE * sizeof(uint64_t));
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
}

// The cached L2 table at l2_offset, read on a miss; null on failure.
static uint64_t *l2_load(BDRVQcowState *s, uint64_t l2_offset)
{
    if (bad_table_offset(s, l2_offset))
        return nullptr;
    int slot = l2_cache_lookup(s->l2_cache_offsets, s->l2_cache_counts, l2_offset);
    if (slot >= 0)
        return s->l2_cache + ((size_t)slot << s->l2_bits);
    slot = l2_cache_victim(s->l2_cache_counts);
    uint64_t *l2_table = s->l2_cache + ((size_t)slot << s->l2_bits);
    // The slot gives up its old name before the read, so a read that fails halfway cannot leave
    // damaged entries filed under the former table's offset.
    s->l2_cache_offsets[slot] = 0;
    if (bdrv_pread(s->hd, l2_offset, l2_table, s->cluster_size) != s->cluster_size)
        return nullptr;
    s->l2_cache_offsets[slot] = l2_offset;
    s->l2_cache_counts[slot] = 1;
    return l2_table;
}

// A new L2 table for L1 entry l1_index, a copy of the table at old_offset or
// empty. The new table is on disk before the L1 entry names it, and the old
// one loses its reference only after that.
static uint64_t *l2_allocate(BlockDriverState *bs, int l1_index, uint64_t old_offset)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // An L1 entry gets here only without the copied flag, so old_offset needs no masking; 0 means
    // that there is no table to copy.
    if (old_offset && bad_table_offset(s, old_offset))
        return nullptr;
    int64_t new_offset = alloc_clusters(bs, s->cluster_size);
    if (new_offset < 0)
        return nullptr;
    int slot = l2_cache_victim(s->l2_cache_counts);
    uint64_t *l2_table = s->l2_cache + ((size_t)slot << s->l2_bits);
    s->l2_cache_offsets[slot] = 0;
    bool ok;
    if (old_offset) {
        ok = bdrv_pread(s->hd, old_offset, l2_table, s->cluster_size) == s->cluster_size;
    } else {
        memset(l2_table, 0, s->cluster_size);
        ok = true;
    }
    ok = ok && bdrv_pwrite(s->hd, new_offset, l2_table, s->cluster_size) == s->cluster_size;
    // This L1 entry holds the only reference to the new table, so it carries the copied flag and
    // later writes change the table in place.
    uint64_t entry = cpu_to_be64(new_offset | QCOW_OFLAG_COPIED);
    ok = ok && bdrv_pwrite(s->hd, s->l1_table_offset + (int64_t)l1_index * 8, &entry, 8) == 8;
    if (!ok) {
        // Memory still has the old L1 entry at this point and the slot is still marked empty, so
        // only the new cluster has to be given back.
        free_clusters(bs, new_offset, s->cluster_size);
        return nullptr;
    }
    s->l1_table[l1_index] = new_offset | QCOW_OFLAG_COPIED;
    s->l2_cache_offsets[slot] = new_offset;
    s->l2_cache_counts[slot] = 1;
    if (old_offset)
        free_clusters(bs, old_offset, s->cluster_size);
    return l2_table;
}

// Makes the L1 table hold at least min_size entries by moving it to new clusters. The old table
// stays in force until the header names the new one. It replaces s->l1_table, so pointers into the
// old table are invalid after a successful growth.
int grow_l1_table(BlockDriverState *bs, int min_size)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (min_size <= s->l1_size)
        return 0;
    if (min_size > MAX_L1_SIZE)
        return -BDRV_EINVAL;
    // Growth is by about half each time: from 4 entries, a need for 10 gives 6, 9, then 14. An
    // empty table starts from 1, because the formula would keep 0 at 0 and the loop would not end.
    int64_t new_l1_size = s->l1_size ? s->l1_size : 1;
    while (min_size > new_l1_size)
        new_l1_size = (new_l1_size * 3 + 1) / 2;
    int new_bytes = (int)(new_l1_size * 8);
    // The zeroed entries past the old size read as not mapped.
    auto *new_l1_table = static_cast<uint64_t *>(calloc(new_l1_size, sizeof(uint64_t)));
    if (!new_l1_table)
        return -BDRV_ENOMEM;
    memcpy(new_l1_table, s->l1_table, (size_t)s->l1_size * sizeof(uint64_t));

    int64_t new_l1_offset = alloc_clusters(bs, new_bytes);
    if (new_l1_offset < 0) {
        free(new_l1_table);
        return -BDRV_EIO;
    }
    int ret = write_table(s, new_l1_offset, new_l1_table, new_l1_size);
    // Size and offset go out in one write, so the header is not left with one new and one old by a
    // failure between two writes. Packing keeps the struct at 12 bytes; padding would otherwise
    // shift the offset by 4.
    struct {
        uint32_t size;
        uint64_t offset;
    } __attribute__((packed)) field = {cpu_to_be32((uint32_t)new_l1_size),
                                       cpu_to_be64(new_l1_offset)};
    if (ret < 0 ||
        bdrv_pwrite(s->hd, __builtin_offsetof(QCowHeader, l1_size), &field, sizeof(field)) !=
            (int)sizeof(field)) {
        free(new_l1_table);
        free_clusters(bs, new_l1_offset, new_bytes);
        return -BDRV_EIO;
    }
    // Must run before the fields below change, as it needs the old offset and size. An old size of
    // 0 frees nothing.
    free_clusters(bs, s->l1_table_offset, (int64_t)s->l1_size * 8);
    free(s->l1_table);
    s->l1_table = new_l1_table;
    s->l1_table_offset = new_l1_offset;
    s->l1_size = (int)new_l1_size;
    return 0;
}

// Leaves the decompressed cluster in s->cluster_cache and overwrites s->cluster_data with the raw
// input. cluster_offset is the whole L2 entry, with the size field still in it.
int decompress_cluster(BDRVQcowState *s, uint64_t cluster_offset)
{
    uint64_t coffset = cluster_offset & s->cluster_offset_mask;
    if (s->cluster_cache_offset == coffset)
        return 0;
    // The field holds the number of sectors beyond the first, hence the 1 added.
    int nb_csectors = (int)((cluster_offset >> s->csize_shift) & s->csize_mask) + 1;
    // Input as long as a cluster that starts inside a sector touches one sector more than a
    // cluster has: 65536 bytes from byte 100 of a sector touch 129 sectors, not 128.
    if (nb_csectors > s->cluster_sectors + 1)
        return -1;
    int sector_offset = (int)(coffset & 511);
    if (bdrv_read(s->hd, coffset >> 9, s->cluster_data, nb_csectors) < 0)
        return -1;
    // The entry gives the length in sectors only, so the input may run past the end of the
    // compressed data. With 3 sectors and a start at byte 291, 1245 bytes are offered.
    if (inflate_cluster(s->cluster_cache, s->cluster_size, s->cluster_data + sector_offset,
                        nb_csectors * 512 - sector_offset) < 0)
        return -1;
    s->cluster_cache_offset = coffset;
    return 0;
}

// Reads sectors through the current mapping, synchronously; 0 or -1.
static int qcow_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    while (nb_sectors > 0) {
        // Each pass stays inside one guest cluster, since the next may lie anywhere. With 128
        // sectors a cluster, 200 sectors from sector 130 are read as 126 and then 74.
        int index_in_cluster = (int)(sector_num & (s->cluster_sectors - 1));
        int n = s->cluster_sectors - index_in_cluster;
        if (n > nb_sectors)
            n = nb_sectors;
        uint64_t cluster_offset;
        if (get_cluster_offset(bs, sector_num << 9, 0, 0, 0, 0, &cluster_offset) < 0)
            return -1;
        if (!cluster_offset) {
            if (bs->backing_hd) {
                int n1 = backing_read1(bs->backing_hd, sector_num, buf, n);
                if (n1 > 0 && bdrv_read(bs->backing_hd, sector_num, buf, n1) < 0)
                    return -1;
            } else {
                memset(buf, 0, (size_t)n * 512);
            }
        } else if (cluster_offset & QCOW_OFLAG_COMPRESSED) {
            if (decompress_cluster(s, cluster_offset) < 0)
                return -1;
            // buf may be s->cluster_data itself when copy_sectors calls. That works because
            // decompress_cluster has finished with its input there before this copy fills it.
            memcpy(buf, s->cluster_cache + index_in_cluster * 512, (size_t)n * 512);
        } else {
            if (cluster_offset & 511)
                return -1;
            if (bdrv_pread(s->hd, cluster_offset + index_in_cluster * 512, buf, n * 512) !=
                n * 512)
                return -1;
            // The cipher is keyed by the guest sector number, not the place in the file, so data
            // can move to another host cluster only by being decrypted and encrypted again for the
            // same guest sector.
            if (s->crypt_method)
                encrypt_sectors(sector_num, buf, buf, n, 0, &s->aes_decrypt_key);
        }
        nb_sectors -= n;
        sector_num += n;
        buf += n * 512;
    }
    return 0;
}

// Copies sectors [n_start, n_end) of the guest cluster at start_sect from
// their present place into the new cluster.
static int copy_sectors(BlockDriverState *bs, int64_t start_sect, uint64_t cluster_offset,
                        int n_start, int n_end)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int n = n_end - n_start;
    // Empty when the guest's write begins at the cluster's start or reaches its end.
    if (n <= 0)
        return 0;
    if (qcow_read(bs, start_sect + n_start, s->cluster_data, n) < 0)
        return -1;
    if (s->crypt_method)
        encrypt_sectors(start_sect + n_start, s->cluster_data, s->cluster_data, n, 1,
                        &s->aes_encrypt_key);
    int ret = bdrv_write(s->hd, (cluster_offset >> 9) + n_start, s->cluster_data, n);
    return ret < 0 ? ret : 0;
}

// The reference that an L2 entry held on its data.
static void free_entry_data(BlockDriverState *bs, uint64_t entry)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (!entry)
        return;
    if (entry & QCOW_OFLAG_COMPRESSED) {
        int nb_csectors = (int)((entry >> s->csize_shift) & s->csize_mask) + 1;
        // Starting at the sector boundary, the range takes one reference from each cluster it
        // touches. With 64 KiB clusters, 2 sectors at 0x5fe00 end at 0x601ff, so clusters 5 and 6
        // each lose one, matching what alloc_bytes took.
        free_clusters(bs, (entry & s->cluster_offset_mask) & ~511ULL, nb_csectors * 512);
    } else {
        free_clusters(bs, entry & ~QCOW_OFLAG_COPIED, s->cluster_size);
    }
}

// Compressed data always get new bytes: data that a cluster already holds,
// even in place, lose their reference once the new entry is written.
static int map_compressed(BlockDriverState *bs, uint64_t l2_offset, uint64_t *l2_table,
                          int l2_index, uint64_t old_entry, int compressed_size,
                          uint64_t *result)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int64_t offset = alloc_bytes(bs, compressed_size);
    if (offset < 0)
        return -BDRV_EIO;
    // Sectors touched, less one, as decompress_cluster expects. For 0x300 bytes at 0x501f0 the
    // last byte is 0x504ef, so the sectors are 0x280 to 0x282 and the field is 2.
    uint64_t nb_csectors = (uint64_t)((offset + compressed_size - 1) >> 9) - (offset >> 9);
    // Without the copied flag, a later plain write to this guest cluster allocates a new one
    // instead of writing over packed data. Only the place is reserved here; the caller has to
    // write the compressed bytes at it.
    uint64_t entry = (uint64_t)offset | QCOW_OFLAG_COMPRESSED | (nb_csectors << s->csize_shift);
    uint64_t be_entry = cpu_to_be64(entry);
    if (bdrv_pwrite(s->hd, l2_offset + l2_index * 8, &be_entry, 8) != 8) {
        free_entry_data(bs, entry);
        return -BDRV_EIO;
    }
    // Cached tables keep the big-endian form of the file, so entries are swapped at each use.
    l2_table[l2_index] = be_entry;
    free_entry_data(bs, old_entry);
    *result = entry;
    return 0;
}

// The L2 table that maps guest offset, in the cache; its offset goes to
// *l2_offset and the index of the offset's entry to *l2_index. When allocating, a missing table is made and a shared one (an
// L1 entry without the copied flag) is copied. Null with *ret 0 when looking
// up an offset that no table maps, or with *ret the error.
static uint64_t *find_l2_table(BlockDriverState *bs, uint64_t offset, int allocate,
                               uint64_t *l2_offset, int *l2_index, int *ret)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    *ret = 0;
    // One L2 table maps 2^(l2_bits + cluster_bits) bytes. With 64 KiB clusters that is 512 MiB, so
    // guest offset 1.5 GiB falls under L1 entry 3.
    uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    if (l1_index >= (uint64_t)s->l1_size) {
        if (!allocate)
            return nullptr;
        *ret = l1_index >= (uint64_t)MAX_L1_SIZE ? -BDRV_EINVAL
                                                 : grow_l1_table(bs, (int)l1_index + 1);
        if (*ret < 0)
            return nullptr;
    }
    // Read only after a possible growth, which replaces s->l1_table.
    uint64_t l1_entry = s->l1_table[l1_index];
    if (!l1_entry && !allocate)
        return nullptr;
    uint64_t *l2_table;
    // A lookup may use a table shared with a snapshot; only a change needs a private copy. As
    // l2_allocate replaces the L1 entry, the table's offset is taken from the L1 table again
    // afterwards.
    if (l1_entry & QCOW_OFLAG_COPIED || (l1_entry && !allocate))
        l2_table = l2_load(s, l1_entry & ~QCOW_OFLAG_COPIED);
    else
        l2_table = l2_allocate(bs, (int)l1_index, l1_entry);
    if (!l2_table) {
        *ret = -BDRV_EIO;
        return nullptr;
    }
    *l2_offset = s->l1_table[l1_index] & ~QCOW_OFLAG_COPIED;
    *l2_index = (int)((offset >> s->cluster_bits) & (s->l2_size - 1));
    // The pointer leads into the cache and holds only until another table is loaded over its slot.
    return l2_table;
}

// Finds or makes the mapping of one guest cluster. allocate is 0 to look up, 2 to map compressed
// data of compressed_size bytes, and any other value to get a cluster writable in place. Sectors
// n_start to n_end are those the caller will write, so they are not copied. A lookup of an
// unmapped cluster returns 0 with *result 0; a compressed entry is returned whole, flag included.
int get_cluster_offset(BlockDriverState *bs, uint64_t offset, int allocate,
                       int compressed_size, int n_start, int n_end, uint64_t *result)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    *result = 0;
    uint64_t l2_offset;
    int l2_index, ret;
    uint64_t *l2_table = find_l2_table(bs, offset, allocate, &l2_offset, &l2_index, &ret);
    if (!l2_table)
        return ret;
    uint64_t entry = be64_to_cpu(l2_table[l2_index]);
    if (allocate == 2)
        return map_compressed(bs, l2_offset, l2_table, l2_index, entry, compressed_size, result);
    if (entry & QCOW_OFLAG_COPIED) {
        uint64_t cluster = entry & ~QCOW_OFLAG_COPIED;
        // Checked only for writing, where a wrong offset would put guest data over the header or
        // across a cluster boundary.
        if (allocate && bad_table_offset(s, cluster))
            return -BDRV_EIO;
        *result = cluster;
        return 0;
    }
    if (!allocate) {
        *result = entry;
        return 0;
    }

    int64_t cluster_offset = alloc_clusters(bs, s->cluster_size);
    if (cluster_offset < 0)
        return -BDRV_EIO;
    int64_t start_sect = (int64_t)(offset >> 9) & ~(int64_t)(s->cluster_sectors - 1);
    // The L2 entry is still the old one, so both copies read the old data, from the backing image
    // if need be. For a write to sectors 8 to 15 of 128, sectors 0 to 7 and 16 to 127 are copied.
    if (copy_sectors(bs, start_sect, cluster_offset, 0, n_start) < 0 ||
        copy_sectors(bs, start_sect, cluster_offset, n_end, s->cluster_sectors) < 0) {
        free_clusters(bs, cluster_offset, s->cluster_size);
        return -BDRV_EIO;
    }
    // The copy may have used the cache; find the table again.
    l2_table = l2_load(s, l2_offset);
    uint64_t new_entry = cpu_to_be64(cluster_offset | QCOW_OFLAG_COPIED);
    if (!l2_table || bdrv_pwrite(s->hd, l2_offset + l2_index * 8, &new_entry, 8) != 8) {
        free_clusters(bs, cluster_offset, s->cluster_size);
        return -BDRV_EIO;
    }
    l2_table[l2_index] = new_entry;
    // The old data loses its reference only once nothing names it here.
    free_entry_data(bs, entry);
    *result = cluster_offset;
    return 0;
}

// Maps up to max_clusters unmapped guest clusters from offset to adjacent host clusters and
// returns how many, or 0 if none could be mapped. If *pwant is not 0 the run must start at that
// host offset; otherwise a place is chosen and stored there. No data is copied or cleared.
int alloc_cluster_run(BlockDriverState *bs, uint64_t offset, int max_clusters, uint64_t *pwant)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    uint64_t l2_offset;
    int l2_index, ret;
    uint64_t *l2_table = find_l2_table(bs, offset, 1, &l2_offset, &l2_index, &ret);
    if (!l2_table)
        return 0;
    int count = 0;
    // The run ends at the first mapped cluster or at the end of this L2 table. Zero is the same in
    // either byte order, so no swap is needed.
    while (count < max_clusters && l2_index + count < s->l2_size && !l2_table[l2_index + count])
        count++;
    if (count == 0)
        return 0;
    // Counted before any entry names them.
    int64_t first;
    if (*pwant) {
        first = (int64_t)*pwant;
        // May count fewer clusters than asked when a later one is in use; the entries and any
        // undoing below follow the reduced count.
        count = alloc_clusters_at(bs, first, count);
        if (count == 0)
            return 0;
    } else {
        first = alloc_data_run(bs, (int64_t)(offset >> s->cluster_bits), count);
        if (first < 0)
            return 0;
        *pwant = (uint64_t)first;
    }
    int64_t bytes = (int64_t)count << s->cluster_bits;
    // Room for a full L2 table at the largest cluster size, with 8 bytes an entry.
    static uint64_t entries[1 << (MAX_CLUSTER_BITS - 3)];  // main thread only
    for (int i = 0; i < count; i++)
        entries[i] = cpu_to_be64((first + ((int64_t)i << s->cluster_bits)) | QCOW_OFLAG_COPIED);
    if (bdrv_pwrite(s->hd, l2_offset + l2_index * 8, entries, count * 8) != count * 8) {
        free_clusters(bs, first, bytes);
        return 0;
    }
    // The cache follows only after the file has the entries. l2_table is still valid, as the
    // allocators use the refcount block cache and not this one.
    memcpy(l2_table + l2_index, entries, count * 8);
    return count;
}

int contiguous_clusters(BlockDriverState *bs, uint64_t offset, int max_clusters,
                        uint64_t cluster_offset)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    uint64_t l2_offset;
    int l2_index, ret;
    uint64_t *l2_table = find_l2_table(bs, offset, 0, &l2_offset, &l2_index, &ret);
    if (!l2_table)
        return 0;
    int count = 0;
    // Counts entries that name consecutive host clusters from cluster_offset: 0x50000, 0x60000,
    // 0x80000 give 2 with 64 KiB clusters. The copied flag is ignored, so the count does not tell
    // whether the clusters may be written in place.
    while (count < max_clusters && l2_index + count < s->l2_size &&
           (be64_to_cpu(l2_table[l2_index + count]) & ~QCOW_OFLAG_COPIED) ==
               cluster_offset + ((uint64_t)count << s->cluster_bits))
        count++;
    return count;
}

}  // namespace qcow2
