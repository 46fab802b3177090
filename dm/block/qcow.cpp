// The qcow driver: open (with the conversion of little-endian L1 tables that
// the extension header marks), create, the cluster mapping, and the data path
// of asynchronous requests.
#include "dm/block/qcow.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/osdep.h"

namespace qcow {

static int qcow_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The length check comes first, because the cast below reads header fields straight from the
    // buffer.
    if (buf_size < (int)sizeof(QCowHeader))
        return 0;
    auto *cow_header = reinterpret_cast<const QCowHeader *>(buf);
    if (be32_to_cpu(cow_header->magic) == QCOW_MAGIC &&
        be32_to_cpu(cow_header->version) == QCOW_VERSION)
        return 100;
    return 0;
}

// How the request path maps this format's clusters (below).
static int map_for_read(BlockDriverState *bs, uint64_t offset, uint64_t *cluster_offset);
static int map_for_write(QCowAIOCB *acb, int index_in_cluster, uint64_t *cluster_offset);
static int decompress(BlockDriverState *bs, uint64_t cluster_offset);

// qcow_open hangs this table on the state. Every hook that maps a cluster ends in
// get_cluster_offset, differing only in its allocate argument.
static const QCowFormat format = {
    .compressed_flag = QCOW_OFLAG_COMPRESSED,
    .map_for_read = map_for_read,
    .extend_read = nullptr,
    .map_for_write = map_for_write,
    .decompress = decompress,
};

// Clearing the pointers makes a second call harmless, as free accepts null.
static void free_state(BDRVQcowState *s)
{
    free(s->l1_table);
    free(s->l2_cache);
    free(s->cluster_cache);
    free(s->cluster_data);
    s->l1_table = s->l2_cache = nullptr;
    s->cluster_cache = s->cluster_data = nullptr;
}

// Checks the header and derives the sizes that all later mapping rests on. With cluster_bits 12
// and l2_bits 9, a cluster is 4096 bytes or 8 sectors, an L2 table has 512 entries, and one L1
// entry covers 1 << 21 bytes, 2 MB.
static bool read_geometry(BlockDriverState *bs, const QCowHeader &header)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (be32_to_cpu(header.magic) != QCOW_MAGIC || be32_to_cpu(header.version) != QCOW_VERSION)
        return false;
    uint64_t size = be64_to_cpu(header.size);
    // The bit counts are bounded before they are used as shift widths below.
    if (size <= 1 || header.cluster_bits < 9 || header.cluster_bits > MAX_CLUSTER_BITS ||
        header.l2_bits > MAX_L2_BITS || be32_to_cpu(header.crypt_method) > QCOW_CRYPT_AES)
        return false;
    s->cluster_bits = header.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - 9);
    s->l2_bits = header.l2_bits;
    s->l2_size = 1 << s->l2_bits;
    int shift = s->cluster_bits + s->l2_bits;
    // Rounded up, so a partly used last table still gets an entry: a 5 MB disk at 2 MB per entry
    // needs 3.
    uint64_t l1_size = (size + (1ULL << shift) - 1) >> shift;
    // The rounding sum can wrap for a size near 2^64 and yield a small l1_size, so the size itself
    // is tested as well.
    if (size > (1ULL << 62) || l1_size > (uint64_t)MAX_L1_SIZE)
        return false;
    s->l1_size = (int)l1_size;
    // An L2 entry keeps the file position in its low 63 - cluster_bits bits; with 12 cluster bits
    // that is bits 0 to 50, and a compressed length sits in bits 51 to 62.
    s->cluster_offset_mask = (1ULL << (63 - s->cluster_bits)) - 1;
    s->l1_table_offset = be64_to_cpu(header.l1_table_offset);
    // Only records what the header asks for; the fill in get_cluster_offset tests crypt_method,
    // which is not set here.
    s->crypt_method_header = be32_to_cpu(header.crypt_method);
    if (s->crypt_method_header)
        bs->encrypted = 1;
    bs->total_sectors = (int64_t)(size / 512);
    return true;
}

// Images whose extension header lacks the big-endian flag carry their L1
// table in little-endian order; it is rewritten once, in place.
static int convert_l1_table(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    QCowHeader_ext ext;
    // A file too short for the extension, another magic, or a flag already set all mean there is
    // nothing to convert, which counts as success.
    if (bdrv_pread(s->hd, sizeof(QCowHeader), &ext, sizeof(ext)) != (int)sizeof(ext) ||
        be32_to_cpu(ext.xmagic) != (uint32_t)QCOW_XMAGIC ||
        (be32_to_cpu(ext.flags) & QCOW_XFLAG_L1_BIG_ENDIAN))
        return 0;
    fprintf(stderr, "qcow: Converting image to big endian L1 table\n");
    // The table still holds the file's bytes as read, so the swap makes it big-endian; open_tables
    // then brings it to host order like that of any other image.
    for (int i = 0; i < s->l1_size; i++)
        s->l1_table[i] = __builtin_bswap64(s->l1_table[i]);
    int l1_bytes = s->l1_size * 8;
    if (bdrv_pwrite(s->hd, s->l1_table_offset, s->l1_table, l1_bytes) != l1_bytes) {
        fprintf(stderr, "qcow: Failed to write new L1 table\n");
        return -1;
    }
    // With the flag on disk the next open leaves the table alone; without it the entries would be
    // swapped back.
    ext.flags = cpu_to_be32(be32_to_cpu(ext.flags) | QCOW_XFLAG_L1_BIG_ENDIAN);
    if (bdrv_pwrite(s->hd, sizeof(QCowHeader), &ext, sizeof(ext)) != (int)sizeof(ext)) {
        fprintf(stderr, "qcow: Failed to write extended header\n");
        return -1;
    }
    return 0;
}

// On failure the buffers allocated so far stay in the state, and qcow_open releases them.
static int open_tables(BlockDriverState *bs, const QCowHeader &header)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (!read_geometry(bs, header))
        return -1;
    int l1_bytes = s->l1_size * 8;
    s->l1_table = static_cast<uint64_t *>(malloc(l1_bytes ? l1_bytes : 8));
    if (!s->l1_table || bdrv_pread(s->hd, s->l1_table_offset, s->l1_table, l1_bytes) != l1_bytes)
        return -1;
    uint64_t backing_file_offset = be64_to_cpu(header.backing_file_offset);
    // qcow_create puts a backing file name right behind the header, where convert_l1_table looks
    // for the extension, so images with such a name are left out.
    if (!backing_file_offset && (s->l1_table_offset & 4095) == 0 && convert_l1_table(bs) < 0)
        return -1;
    // From here on L1 entries are in host order, while cached L2 tables keep the file's big-endian
    // order and are converted at each use.
    for (int i = 0; i < s->l1_size; i++)
        s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
    // One block holds all cached tables; slot k starts at entry k << l2_bits.
    s->l2_cache = static_cast<uint64_t *>(calloc((size_t)s->l2_size * L2_CACHE_SIZE, 8));
    s->cluster_cache = static_cast<uint8_t *>(malloc(s->cluster_size));
    s->cluster_data = static_cast<uint8_t *>(malloc(s->cluster_size));
    if (!s->l2_cache || !s->cluster_cache || !s->cluster_data)
        return -1;
    // No masked file position can equal this value, so it marks the decompressed cluster as
    // absent.
    s->cluster_cache_offset = ~0ULL;
    if (backing_file_offset) {
        uint32_t size = be32_to_cpu(header.backing_file_size);
        // A longer name is cut to 1023 bytes, which puts the terminator at index 1023 at the
        // latest.
        int len = size > 1023 ? 1023 : (int)size;
        if (bdrv_pread(s->hd, backing_file_offset, bs->backing_file, len) != len)
            return -1;
        bs->backing_file[len] = 0;
    }
    return 0;
}

static int qcow_open(BlockDriverState *bs, const char *filename, int flags)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    s->format = &format;
    int ret = bdrv_file_open(&s->hd, filename, flags | BDRV_OPEN_EXTENDABLE);
    if (ret < 0)
        return ret;
    QCowHeader header;
    if (bdrv_pread(s->hd, 0, &header, sizeof(header)) == (int)sizeof(header) &&
        open_tables(bs, header) == 0)
        return 0;
    // Shared cleanup for a short header and for any failure in open_tables, which may already have
    // read part of a backing file name.
    free_state(s);
    bs->backing_file[0] = 0;
    bdrv_delete(s->hd);
    s->hd = nullptr;
    return -1;
}

static void qcow_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // The image file first: requests it ends still find the tables.
    bdrv_delete(s->hd);
    s->hd = nullptr;
    free_state(s);
}

// Tables and data that this driver writes in place never share the first
// sector with the header nor overlap the L1 table; an image naming such a
// place is damaged.
static bool bad_offset(const BDRVQcowState *s, uint64_t offset, uint64_t size)
{
    // With the L1 table at 4096 and 100 entries, l1_end is 4896: a 4096-byte table at 4608
    // overlaps and is refused, one at 5120 passes. The mask test also refuses entries that carry
    // bits above the file position.
    uint64_t l1_end = s->l1_table_offset + (uint64_t)s->l1_size * 8;
    return (offset & 511) != 0 || offset < 512 || (offset & ~s->cluster_offset_mask) != 0 ||
           (offset < l1_end && offset + size > s->l1_table_offset);
}

// The cached L2 table at l2_offset, read on a miss, or zeroed and written
// for a table just placed there; null on failure.
static uint64_t *l2_load(BDRVQcowState *s, uint64_t l2_offset, bool is_new)
{
    // The returned pointer lies inside the cache and holds only until a later load reuses its
    // slot, so callers load again after work that may have come between.
    if (bad_offset(s, l2_offset, (uint64_t)s->l2_size * 8))
        return nullptr;
    int slot = l2_cache_lookup(s->l2_cache_offsets, s->l2_cache_counts, l2_offset);
    if (slot >= 0)
        return s->l2_cache + ((size_t)slot << s->l2_bits);
    slot = l2_cache_victim(s->l2_cache_counts);
    uint64_t *l2_table = s->l2_cache + ((size_t)slot << s->l2_bits);
    int bytes = s->l2_size * 8;
    // The slot is disowned before it is overwritten, so a failed transfer cannot leave it filed
    // under the old table. Zero serves as the empty mark because bad_offset refuses positions
    // below 512.
    s->l2_cache_offsets[slot] = 0;
    if (is_new) {
        memset(l2_table, 0, bytes);
        if (bdrv_pwrite(s->hd, l2_offset, l2_table, bytes) != bytes)
            return nullptr;
    } else if (bdrv_pread(s->hd, l2_offset, l2_table, bytes) != bytes) {
        return nullptr;
    }
    s->l2_cache_offsets[slot] = l2_offset;
    s->l2_cache_counts[slot] = 1;
    return l2_table;
}

// Leaves the cluster's plain contents in cluster_cache, which holds a single cluster; asking for
// the same one again costs no read.
static int decompress_cluster(BDRVQcowState *s, uint64_t cluster_offset)
{
    uint64_t coffset = cluster_offset & s->cluster_offset_mask;
    if (s->cluster_cache_offset == coffset)
        return 0;
    // With 12 cluster bits this takes bits 51 to 62, a length of at most 4095, so the data fit in
    // cluster_data.
    int csize = (int)((cluster_offset >> (63 - s->cluster_bits)) & (s->cluster_size - 1));
    if (bdrv_pread(s->hd, coffset, s->cluster_data, csize) != csize)
        return -1;
    if (inflate_cluster(s->cluster_cache, s->cluster_size, s->cluster_data, csize) < 0)
        return -1;
    s->cluster_cache_offset = coffset;
    return 0;
}

// The end of the image file rounded up to a cluster: where new tables and
// clusters go.
static int64_t end_of_file(BDRVQcowState *s)
{
    // For 4096-byte clusters a length of 10000 gives 12288. A negative length is passed on as the
    // error.
    int64_t length = bdrv_getlength(s->hd);
    if (length < 0)
        return length;
    return (length + s->cluster_size - 1) & ~(int64_t)(s->cluster_size - 1);
}

// Maps the guest byte offset into *result (0: unallocated); with allocate 1
// for writing sectors [n_start, n_end) of its cluster, with 2 for
// compressed_size bytes of compressed data. 0 or -5.
static int get_cluster_offset(BlockDriverState *bs, uint64_t offset, int allocate,
                              int compressed_size, int n_start, int n_end, uint64_t *result)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    *result = 0;
    // With 12 cluster bits and 9 L2 bits, offset 5000000 gives L1 entry 2, and below, cluster 1220
    // & 511 = L2 entry 196.
    uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    // Past the table a lookup reports the place as unallocated, but an allocation has no entry to
    // fill and fails.
    if (l1_index >= (uint64_t)s->l1_size)
        return allocate ? -BDRV_EIO : 0;
    uint64_t l2_offset = s->l1_table[l1_index];
    bool new_l2 = false;
    if (!l2_offset) {
        if (!allocate)
            return 0;
        // A missing table means the whole range is unallocated; only an allocation creates one, at
        // the rounded end of the file.
        int64_t end = end_of_file(s);
        if (end < 0)
            return -BDRV_EIO;
        l2_offset = (uint64_t)end;
        new_l2 = true;
    }
    uint64_t *l2_table = l2_load(s, l2_offset, new_l2);
    if (!l2_table)
        return -BDRV_EIO;
    if (new_l2) {
        // The zeroed table is on disk before the L1 entry names it.
        uint64_t entry = cpu_to_be64(l2_offset);
        if (bdrv_pwrite(s->hd, s->l1_table_offset + l1_index * 8, &entry, 8) != 8)
            return -BDRV_EIO;
        // The entry in memory follows the one on disk, so a failed write leaves the range unmapped
        // for later calls.
        s->l1_table[l1_index] = l2_offset;
    }
    int l2_index = (int)((offset >> s->cluster_bits) & (s->l2_size - 1));
    uint64_t cluster_offset = be64_to_cpu(l2_table[l2_index]);
    // Compressed data always go to the end of the file: written over a
    // cluster in place they would become its raw contents.
    if (cluster_offset && allocate != 2 &&
        !((cluster_offset & QCOW_OFLAG_COMPRESSED) && allocate == 1)) {
        // An existing plain cluster is about to be overwritten in place, so its position must not
        // touch the header or the L1 table.
        if (allocate && bad_offset(s, cluster_offset, s->cluster_size))
            return -BDRV_EIO;
        *result = cluster_offset;
        return 0;
    }
    if (!allocate)
        return 0;

    // Asked anew, because writing a new L2 table above has moved the end of the file.
    int64_t end = end_of_file(s);
    if (end < 0)
        return -BDRV_EIO;
    uint64_t entry_value = (uint64_t)end;
    if (allocate == 2) {
        // Compressed data start at the exact end, without rounding, so they pack closely. The
        // entry carries position, length and flag together; the caller writes the data afterwards.
        end = bdrv_getlength(s->hd);
        if (end < 0)
            return -BDRV_EIO;
        entry_value = (uint64_t)end | ((uint64_t)compressed_size << (63 - s->cluster_bits)) |
                      QCOW_OFLAG_COMPRESSED;
    } else if ((cluster_offset & QCOW_OFLAG_COMPRESSED) && n_end - n_start < s->cluster_sectors) {
        // A write to part of a compressed cluster, such as sectors 2 to 4 of 8, first copies the
        // whole decompressed cluster to its new place, so the other sectors survive. A write of
        // the full cluster skips the copy.
        if (decompress_cluster(s, cluster_offset) < 0 ||
            bdrv_pwrite(s->hd, end, s->cluster_cache, s->cluster_size) != s->cluster_size)
            return -BDRV_EIO;
    } else {
        (void)bdrv_truncate(s->hd, end + s->cluster_size);
        // A file grown by the truncate reads as zeros, which would decrypt to something else, so
        // the untouched sectors are filled with encrypted zeros.
        if (s->crypt_method && (n_end - n_start) < s->cluster_sectors) {
            // The sectors this write leaves alone read as zeros once decrypted.
            uint8_t zero[512] = {};
            uint8_t sector[512];
            // The cluster's first guest sector, since each sector is encrypted under its own
            // number: with 8-sector clusters, guest sector 21 gives 16.
            int64_t start_sect = (int64_t)(offset >> 9) & ~(int64_t)(s->cluster_sectors - 1);
            for (int i = 0; i < s->cluster_sectors; i++) {
                if (i >= n_start && i < n_end)
                    continue;
                encrypt_sectors(start_sect + i, sector, zero, 1, 1, &s->aes_encrypt_key);
                if (bdrv_pwrite(s->hd, end + i * 512, sector, 512) != 512)
                    return -BDRV_EIO;
            }
        }
    }
    // The table may have left the cache during the copy.
    l2_table = l2_load(s, l2_offset, false);
    // Copied or filled sectors are in the file before the entry names their cluster; the data of
    // the request itself come later, from the caller.
    uint64_t entry = cpu_to_be64(entry_value);
    if (!l2_table || bdrv_pwrite(s->hd, l2_offset + l2_index * 8, &entry, 8) != 8)
        return -BDRV_EIO;
    // The cached table changes only once the disk holds the entry, so a failed write leaves the
    // old mapping in both.
    l2_table[l2_index] = entry;
    *result = entry_value;
    return 0;
}

static int qcow_is_allocated(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                             int *pnum)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    uint64_t cluster_offset;
    int ret = get_cluster_offset(bs, sector_num << 9, 0, 0, 0, 0, &cluster_offset);
    int index_in_cluster = (int)(sector_num & (s->cluster_sectors - 1));
    // The answer covers one cluster at most: with 8-sector clusters, a query for 10 sectors from
    // sector 21 reports 3.
    int n = s->cluster_sectors - index_in_cluster;
    *pnum = n > nb_sectors ? nb_sectors : n;
    // A failed lookup counts as allocated, so an unreadable table is not mistaken for a hole.
    return ret < 0 || cluster_offset != 0;
}

static int qcow_make_empty(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    int l1_bytes = s->l1_size * 8;
    // Zeroed L1 entries make the whole disk unallocated. They are written before the truncate cuts
    // off the tables they named.
    memset(s->l1_table, 0, l1_bytes);
    if (bdrv_pwrite(s->hd, s->l1_table_offset, s->l1_table, l1_bytes) != l1_bytes)
        return -1;
    int ret = bdrv_truncate(s->hd, s->l1_table_offset + l1_bytes);
    if (ret < 0)
        return ret;
    // New tables will be placed at positions used before; a stale cached copy would be found by
    // l2_load and returned in place of the new, zeroed one.
    memset(s->l2_cache, 0, (size_t)s->l2_size * L2_CACHE_SIZE * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    return 0;
}

static int qcow_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = static_cast<BDRVQcowState *>(bs->opaque)->cluster_size;
    return 0;
}

static int map_for_read(BlockDriverState *bs, uint64_t offset, uint64_t *cluster_offset)
{
    // With allocate 0 the lookup never changes the image.
    return get_cluster_offset(bs, offset, 0, 0, 0, 0, cluster_offset);
}

static int map_for_write(QCowAIOCB *acb, int index_in_cluster, uint64_t *cluster_offset)
{
    // The sector range within the cluster tells get_cluster_offset which sectors the request will
    // fill itself. Success promises a nonzero, sector-aligned position; a compressed entry has
    // been replaced by a plain cluster by then.
    if (get_cluster_offset(acb->common.bs, acb->sector_num << 9, 1, 0, index_in_cluster,
                           index_in_cluster + acb->n, cluster_offset) < 0 ||
        !*cluster_offset || (*cluster_offset & 511))
        return -BDRV_EIO;
    return 0;
}

static int decompress(BlockDriverState *bs, uint64_t cluster_offset)
{
    return decompress_cluster(static_cast<BDRVQcowState *>(bs->opaque), cluster_offset);
}

static int qcow_write_compressed(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // One call stores exactly one cluster; deflate_cluster is given a full cluster of bytes from
    // buf.
    if (nb_sectors != s->cluster_sectors)
        return -BDRV_EINVAL;
    int out_len;
    uint8_t *out_buf = deflate_cluster(buf, s->cluster_size, &out_len);
    if (!out_buf)
        return -1;
    int ret = 0;
    // A length of cluster_size would not fit the entry's length field either.
    if (out_len >= s->cluster_size) {
        // Data that do not shrink are stored whole.
        ret = bdrv_write(bs, sector_num, buf, nb_sectors) < 0 ? -1 : 0;
    } else {
        uint64_t cluster_offset;
        // Allocation returns the packed entry, so the mask strips length and flag to get the byte
        // position for the data.
        if (get_cluster_offset(bs, sector_num << 9, 2, out_len, 0, 0, &cluster_offset) < 0 ||
            bdrv_pwrite(s->hd, cluster_offset & s->cluster_offset_mask, out_buf, out_len) !=
                out_len)
            ret = -1;
    }
    // Makes the next read of a compressed cluster go back to the file.
    s->cluster_cache_offset = ~0ULL;
    free(out_buf);
    return ret;
}

static int qcow_create(const char *filename, int64_t total_size, const char *backing_file,
                       int flags)
{
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    QCowHeader header = {};
    header.magic = cpu_to_be32(QCOW_MAGIC);
    header.version = cpu_to_be32(QCOW_VERSION);
    header.size = cpu_to_be64((uint64_t)total_size * 512);
    int header_size = sizeof(header);
    int backing_filename_len = 0;
    // A "fat:" backing file leaves no name in the header but still gets the geometry for backed
    // images below.
    if (backing_file && strcmp(backing_file, "fat:") != 0) {
        backing_filename_len = (int)strlen(backing_file);
        header.backing_file_offset = cpu_to_be64(header_size);
        header.backing_file_size = cpu_to_be32(backing_filename_len);
        header_size += backing_filename_len;
    }
    // Both geometries cover 2 MB per L1 entry (9 + 12 = 12 + 9 bits). Over a backing file a
    // cluster is one sector, so a write always covers its clusters whole and nothing has to be
    // copied up.
    if (backing_file) {
        header.cluster_bits = 9;
        header.l2_bits = 12;
    } else {
        header.cluster_bits = 12;
        header.l2_bits = 9;
    }
    header.crypt_method = cpu_to_be32((flags & BLOCK_FLAG_ENCRYPT) ? QCOW_CRYPT_AES : 0);
    int shift = header.cluster_bits + header.l2_bits;
    // 10240 sectors are 5 MB and need 3 entries, rounded up as in read_geometry.
    int64_t l1_size = ((int64_t)total_size * 512 + (1LL << shift) - 1) >> shift;
    // The table starts at the next multiple of 8 after the header and name: 60 becomes 64.
    int64_t l1_table_offset = (header_size + 7) & ~7;
    header.l1_table_offset = cpu_to_be64(l1_table_offset);

    // The chain stops at the first failure, and the loop below then writes nothing.
    bool ok = total_size >= 0 && l1_size <= MAX_L1_SIZE &&
              gorf_write_ok(fd, &header, sizeof(header)) > 0 &&
              (!backing_filename_len || gorf_write_ok(fd, backing_file, backing_filename_len) > 0) &&
              lseek(fd, l1_table_offset, SEEK_SET) == l1_table_offset;
    static const uint64_t zeros[512] = {};
    // Zero entries mean unallocated. They go out at most 512 at a time: 1000 entries take one
    // write of 4096 bytes and one of 3904.
    for (int64_t left = l1_size; ok && left > 0; left -= 512)
        ok = gorf_write_ok(fd, zeros, (left < 512 ? left : 512) * 8) > 0;
    close(fd);
    return ok ? 0 : -1;
}

}  // namespace qcow

using namespace qcow;

// There is no plain read or write entry: data move through the asynchronous ones, apart from whole
// clusters stored compressed.
BlockDriver bdrv_qcow = {
    .format_name = "qcow",
    .instance_size = sizeof(BDRVQcowState),
    .bdrv_probe = qcow_probe,
    .bdrv_open = qcow_open,
    .bdrv_close = qcow_close,
    .bdrv_create = qcow_create,
    .bdrv_flush = qcow_flush,
    .bdrv_is_allocated = qcow_is_allocated,
    .bdrv_set_key = qcow_set_key,
    .bdrv_make_empty = qcow_make_empty,
    .bdrv_aio_read = qcow_aio_read,
    .bdrv_aio_write = qcow_aio_write,
    .bdrv_aio_cancel = qcow_aio_cancel,
    .bdrv_aio_flush = qcow_aio_flush,
    .aiocb_size = sizeof(QCowAIOCB),
    .bdrv_write_compressed = qcow_write_compressed,
    .bdrv_get_info = qcow_get_info,
};
