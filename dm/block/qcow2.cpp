// The qcow2 driver: open and create, the data path of asynchronous requests
// over the cluster mapping, and the driver table.
#include "dm/block/qcow2.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/osdep.h"

namespace qcow2 {

// The magic and the version must both match, which scores 100; anything else scores 0. The header
// fields are stored big-endian, so they are converted before they are compared.
static int qcow_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The cast keeps the comparison signed: a negative buf_size is refused here instead of turning
    // into a huge unsigned number.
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
static void extend_read_run(QCowAIOCB *acb, int index_in_cluster);
static int map_for_write(QCowAIOCB *acb, int index_in_cluster, uint64_t *cluster_offset);
static int decompress(BlockDriverState *bs, uint64_t cluster_offset);

// The hooks through which the shared request code reaches this format's mapping. qcow_open stores
// the table in the state before it does anything else.
static const QCowFormat format = {
    .compressed_flag = QCOW_OFLAG_COMPRESSED,
    .map_for_read = map_for_read,
    .extend_read = extend_read_run,
    .map_for_write = map_for_write,
    .decompress = decompress,
};

// Frees what open_tables allocated, however far it got, so a pointer it never reached must already
// be null. Clearing the pointers afterwards makes a second call harmless.
static void free_state(BDRVQcowState *s)
{
    qcow_free_snapshots_state(s);
    free(s->l1_table);
    free(s->l2_cache);
    free(s->cluster_cache);
    free(s->cluster_data);
    free(s->refcount_block_cache);
    free(s->refcount_table);
    s->l1_table = s->l2_cache = s->refcount_table = nullptr;
    s->cluster_cache = s->cluster_data = nullptr;
    s->refcount_block_cache = nullptr;
}

// Checks the header's geometry and fills in what follows from it; false when
// the image cannot be served.
static bool read_geometry(BlockDriverState *bs, const QCowHeader &header)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // The bounds on cluster_bits must be checked before the shifts below, which are all derived
    // from it.
    if (header.magic != QCOW_MAGIC || header.version != QCOW_VERSION || header.size <= 1 ||
        header.cluster_bits < MIN_CLUSTER_BITS || header.cluster_bits > MAX_CLUSTER_BITS ||
        header.crypt_method > QCOW_CRYPT_AES)
        return false;
    s->cluster_bits = (int)header.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - 9);
    // An L2 table fills exactly one cluster with 8-byte entries, hence three bits fewer than a
    // cluster has.
    s->l2_bits = s->cluster_bits - 3;
    s->l2_size = 1 << s->l2_bits;
    // A compressed L2 entry keeps the file offset in its low bits, the size in sectors above it
    // and the two flags on top. With 4 KiB clusters (12 bits) csize_shift is 58 and csize_mask 15,
    // so the offset takes bits 0 to 57 and the size bits 58 to 61.
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ULL << s->csize_shift) - 1;
    int shift = s->cluster_bits + s->l2_bits;
    // One L1 entry maps a full L2 table of guest data, 2 MiB with 4 KiB clusters, so a 5 MiB image
    // needs 3 entries. The sum can wrap for a huge size, but the next test refuses any size above
    // 1 << 62, so a wrapped result is never used.
    uint64_t l1_needed = (header.size + (1ULL << shift) - 1) >> shift;
    if (header.size > (1ULL << 62) || l1_needed > (uint64_t)MAX_L1_SIZE ||
        header.l1_size > MAX_L1_SIZE || header.l1_size < l1_needed)
        return false;
    // The VM state is addressed just past the guest disk, from the first L1 entry the disk itself
    // does not need. qcow_get_info turns this index back into a byte offset.
    s->l1_vm_state_index = (int)l1_needed;
    s->l1_size = (int)header.l1_size;
    s->l1_table_offset = header.l1_table_offset;
    // Widened to 64 bits before the shift, so that a large cluster count from the header cannot
    // overflow before it is compared with the limit. One 4 KiB cluster holds 512 entries.
    uint64_t refcount_entries = ((uint64_t)header.refcount_table_clusters << s->cluster_bits) / 8;
    if (refcount_entries > (uint64_t)MAX_REFCOUNT_TABLE_SIZE)
        return false;
    s->refcount_table_size = (uint32_t)refcount_entries;
    s->refcount_table_offset = header.refcount_table_offset;
    if (header.nb_snapshots > (uint32_t)MAX_SNAPSHOTS)
        return false;
    s->nb_snapshots = (int)header.nb_snapshots;
    s->snapshots_offset = header.snapshots_offset;
    s->crypt_method_header = header.crypt_method;
    if (s->crypt_method_header)
        bs->encrypted = 1;
    // A trailing part of a sector is dropped: a size of 1000 bytes gives 1 sector.
    bs->total_sectors = (int64_t)(header.size / 512);
    return true;
}

// Converts the header in place from big-endian. It must run exactly once per header read, since a
// second pass on a little-endian host would swap the fields back.
static void header_to_cpu(QCowHeader &h)
{
    h.magic = be32_to_cpu(h.magic);
    h.version = be32_to_cpu(h.version);
    h.backing_file_offset = be64_to_cpu(h.backing_file_offset);
    h.backing_file_size = be32_to_cpu(h.backing_file_size);
    h.cluster_bits = be32_to_cpu(h.cluster_bits);
    h.size = be64_to_cpu(h.size);
    h.crypt_method = be32_to_cpu(h.crypt_method);
    h.l1_size = be32_to_cpu(h.l1_size);
    h.l1_table_offset = be64_to_cpu(h.l1_table_offset);
    h.refcount_table_offset = be64_to_cpu(h.refcount_table_offset);
    h.refcount_table_clusters = be32_to_cpu(h.refcount_table_clusters);
    h.nb_snapshots = be32_to_cpu(h.nb_snapshots);
    h.snapshots_offset = be64_to_cpu(h.snapshots_offset);
}

// Loads everything the mapping code needs, geometry first because every table size comes from it.
// On failure it returns at once and leaves what it has allocated to the fail path of qcow_open.
static int open_tables(BlockDriverState *bs, const QCowHeader &header)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (!read_geometry(bs, header))
        return -1;
    s->l1_table = static_cast<uint64_t *>(calloc(s->l1_size ? s->l1_size : 1, 8));
    if (!s->l1_table)
        return -1;
    // Fits an int because read_geometry limits the table to 0x2000000 entries, which is 256 MiB.
    int l1_bytes = s->l1_size * 8;
    if (l1_bytes && bdrv_pread(s->hd, s->l1_table_offset, s->l1_table, l1_bytes) != l1_bytes)
        return -1;
    for (int i = 0; i < s->l1_size; i++)
        s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
    s->l2_cache = static_cast<uint64_t *>(malloc((size_t)s->l2_size * L2_CACHE_SIZE * 8));
    s->cluster_cache = static_cast<uint8_t *>(malloc(s->cluster_size));
    s->cluster_data = static_cast<uint8_t *>(malloc(s->cluster_size + 512));
    if (!s->l2_cache || !s->cluster_cache || !s->cluster_data)
        return -1;
    l2_cache_clear(s);
    // No cluster lies at this offset, so the freshly allocated and still uninitialised
    // cluster_cache cannot be taken for a decompressed cluster.
    s->cluster_cache_offset = ~0ULL;
    if (refcount_init(bs) < 0)
        return -1;
    if (header.backing_file_offset) {
        // A longer name is cut to 1023 bytes, which leaves room for the terminator within 1024.
        // The name in the file has none of its own.
        int len = header.backing_file_size > 1023 ? 1023 : (int)header.backing_file_size;
        if (bdrv_pread(s->hd, header.backing_file_offset, bs->backing_file, len) != len)
            return -1;
        bs->backing_file[len] = 0;
    }
    if (qcow_read_snapshots(bs) < 0)
        return -1;
    return 0;
}

// Opens the image file, then reads the header and the tables. On any failure after the file is
// open, the tables, the backing name and the file handle are all given up again, so nothing stays
// half open.
static int qcow_open(BlockDriverState *bs, const char *filename, int flags)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    s->format = &format;
    int ret = bdrv_file_open(&s->hd, filename, flags | BDRV_OPEN_EXTENDABLE);
    if (ret < 0)
        return ret;
    QCowHeader header;
    if (bdrv_pread(s->hd, 0, &header, sizeof(header)) != (int)sizeof(header))
        goto fail;
    header_to_cpu(header);
    if (open_tables(bs, header) < 0)
        goto fail;
    // Only a writable open pays for this check and can be refused by it; a damaged image can still
    // be opened for reading. It needs the tables loaded above.
    if ((flags & BDRV_OPEN_ACCESS_MASK) == BDRV_OPEN_READ_WRITE) {
        // Refused for writing: the open is tried again read-only.
        if (const char *problem = metadata_problem(bs)) {
            fprintf(stderr, "gorf: %s is corrupt (%s): it is not written to\n", filename,
                    problem);
            ret = -BDRV_EACCES;
            goto fail;
        }
    }
    return 0;
fail:
    free_state(s);
    bs->backing_file[0] = 0;
    bdrv_delete(s->hd);
    s->hd = nullptr;
    // After a successful bdrv_file_open ret is not negative, so failures that set no code of their
    // own become -1, while the refusal above keeps -BDRV_EACCES.
    return ret < 0 ? ret : -1;
}

static void qcow_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // The image file first: requests it ends still find the tables.
    bdrv_delete(s->hd);
    s->hd = nullptr;
    free_state(s);
}

// Looks up a single cluster without allocating, so *pnum never reaches past the end of that
// cluster and a caller has to loop over longer ranges. A zero offset means this image holds no
// data there; the backing image is not consulted.
static int qcow_is_allocated(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                             int *pnum)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    uint64_t cluster_offset = 0;
    int ret = get_cluster_offset(bs, sector_num << 9, 0, 0, 0, 0, &cluster_offset);
    // With 8 sectors per cluster, sector 13 has index 5, which leaves 3 sectors: a query for 10
    // sectors gets *pnum = 3.
    int index_in_cluster = (int)(sector_num & (s->cluster_sectors - 1));
    int n = s->cluster_sectors - index_in_cluster;
    *pnum = n > nb_sectors ? nb_sectors : n;
    // A mapping that cannot be read counts as allocated, so that a commit
    // stops on its read error instead of skipping the data.
    return ret < 0 || cluster_offset != 0;
}

static int qcow_make_empty(BlockDriverState *)
{
    return 0;
}

static int qcow_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    bdi->cluster_size = s->cluster_size;
    // With 4 KiB clusters an index of 3 gives 3 << 21, or 6 MiB.
    bdi->vm_state_offset = (int64_t)s->l1_vm_state_index << (s->cluster_bits + s->l2_bits);
    return 0;
}

// Clusters that follow the current one in the file as in the guest are moved
// with it in one transfer.
static void extend_read_run(QCowAIOCB *acb, int index_in_cluster)
{
    BlockDriverState *bs = acb->common.bs;
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // Relies on acb->n already reaching the end of a cluster whenever sectors are left, so that
    // each lookup starts on a cluster boundary. One lookup covers one L2 table at most; the loop
    // carries the run on into the next.
    while (acb->n < acb->nb_sectors) {
        int left = acb->nb_sectors - acb->n;
        // Rounded up so that a partly read last cluster is looked up too, and cut back below. With
        // 8 sectors per cluster, 20 sectors left ask for 3 clusters; if all 3 follow, their 24
        // sectors are clipped to 20.
        int wanted = (left + s->cluster_sectors - 1) / s->cluster_sectors;
        uint64_t next = acb->cluster_offset + (uint64_t)(index_in_cluster + acb->n) * 512;
        int count = contiguous_clusters(bs, (acb->sector_num + acb->n) << 9, wanted, next);
        if (count == 0)
            return;
        int sectors = count * s->cluster_sectors;
        acb->n += sectors < left ? sectors : left;
    }
}

// The same for writing: each following cluster is mapped for writing, and
// joins the run when it lies next to the previous one.
static void extend_write_run(QCowAIOCB *acb, uint64_t cluster_offset, int index_in_cluster)
{
    BlockDriverState *bs = acb->common.bs;
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    while (acb->n < acb->nb_sectors) {
        int m = acb->nb_sectors - acb->n;
        // The file offset the next cluster must have for the run to go on. Being nonzero, it also
        // tells alloc_cluster_run to place new clusters there and nowhere else.
        uint64_t want = cluster_offset + (uint64_t)(index_in_cluster + acb->n) * 512;
        // Whole clusters not yet allocated are taken together.
        int whole = m / s->cluster_sectors;
        if (whole > 1) {
            int count = alloc_cluster_run(bs, (acb->sector_num + acb->n) << 9, whole, &want);
            if (count > 0) {
                acb->n += count * s->cluster_sectors;
                continue;
            }
        }
        // Otherwise one cluster at a time: it may be allocated already, shared, or only partly
        // written at the end of the request. The range 0 to m names the sectors of it that will be
        // written.
        if (m > s->cluster_sectors)
            m = s->cluster_sectors;
        uint64_t next;
        if (get_cluster_offset(bs, (acb->sector_num + acb->n) << 9, 1, 0, 0, m, &next) < 0 ||
            next != want)
            return;  // the next step maps that cluster again
        acb->n += m;
    }
}

static int map_for_read(BlockDriverState *bs, uint64_t offset, uint64_t *cluster_offset)
{
    return get_cluster_offset(bs, offset, 0, 0, 0, 0, cluster_offset);
}

// Whole clusters from the start of one are placed as one run in the file.
static int map_for_write(QCowAIOCB *acb, int index_in_cluster, uint64_t *cluster_offset)
{
    BlockDriverState *bs = acb->common.bs;
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    // Starting inside a cluster rules out a run of whole ones. alloc_cluster_run reads
    // *cluster_offset as the place wanted, so the caller passes 0 to leave the choice open.
    int whole = index_in_cluster ? 0 : acb->nb_sectors / s->cluster_sectors;
    int count = whole > 1 ? alloc_cluster_run(bs, acb->sector_num << 9, whole, cluster_offset) : 0;
    // For 20 sectors from a cluster start, with 8 per cluster, whole is 2. If both are placed,
    // acb->n becomes 16 and extend_write_run tries to add the last 4. If none is placed, the
    // single-cluster path is taken, where a missing or unaligned offset is an I/O error.
    if (count > 0) {
        acb->n = count * s->cluster_sectors;
    } else if (get_cluster_offset(bs, acb->sector_num << 9, 1, 0, index_in_cluster,
                                  index_in_cluster + acb->n, cluster_offset) < 0 ||
               !*cluster_offset || (*cluster_offset & 511)) {
        return -BDRV_EIO;
    }
    // Only a run that ends on a cluster boundary can be continued. If the next cluster lies
    // elsewhere, acb->n stays short of nb_sectors and the remainder is left for a later step.
    if ((index_in_cluster + acb->n) % s->cluster_sectors == 0)
        extend_write_run(acb, *cluster_offset, index_in_cluster);
    return 0;
}

static int decompress(BlockDriverState *bs, uint64_t cluster_offset)
{
    return decompress_cluster(static_cast<BDRVQcowState *>(bs->opaque), cluster_offset);
}

// Takes exactly one cluster per call, and a call with no sectors ends the series.
static int qcow_write_compressed(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                                 int nb_sectors)
{
    auto *s = static_cast<BDRVQcowState *>(bs->opaque);
    if (nb_sectors == 0) {
        // The end of a run of compressed writes: whole sectors at the end.
        int64_t length = bdrv_getlength(s->hd);
        // Compressed data may end at any byte, so a file of 70000 bytes is extended to 70144,
        // which is 137 sectors.
        if (length >= 0)
            (void)bdrv_truncate(s->hd, align_offset(length, 512));
        return 0;
    }
    if (nb_sectors != s->cluster_sectors)
        return -BDRV_EINVAL;
    int out_len;
    uint8_t *out_buf = deflate_cluster(buf, s->cluster_size, &out_len);
    // Without a buffer, out_len carries the error code instead of a length.
    if (!out_buf)
        return out_len;
    int ret = 0;
    if (out_len >= s->cluster_size) {
        // Data that do not shrink are stored whole.
        ret = bdrv_write(bs, sector_num, buf, nb_sectors) < 0 ? -1 : 0;
    } else {
        uint64_t cluster_offset;
        // Mapping comes first because it chooses where the data go. The answer also holds the flag
        // and the sector count in its high bits, so it is masked down to the plain file offset,
        // which need not be aligned to a sector.
        if (get_cluster_offset(bs, sector_num << 9, 2, out_len, 0, 0, &cluster_offset) < 0 ||
            bdrv_pwrite(s->hd, cluster_offset & s->cluster_offset_mask, out_buf, out_len) !=
                out_len)
            ret = -1;
        // Forgets the cached decompressed cluster even when the write failed, since the file may
        // have changed under it either way.
        s->cluster_cache_offset = ~0ULL;
    }
    free(out_buf);
    return ret;
}

// Creation lays out header, name, L1 table, refcount table and one refcount
// block that counts them; every cluster after those is counted on demand.
static int qcow_create(const char *filename, int64_t total_size, const char *backing_file,
                       int flags)
{
    const int cluster_bits = 12;
    const int cluster_size = 1 << cluster_bits;
    QCowHeader header = {};
    header.magic = cpu_to_be32(QCOW_MAGIC);
    header.version = cpu_to_be32(QCOW_VERSION);
    header.size = cpu_to_be64((uint64_t)total_size * 512);
    header.cluster_bits = cpu_to_be32(cluster_bits);
    header.crypt_method = cpu_to_be32((flags & BLOCK_FLAG_ENCRYPT) ? QCOW_CRYPT_AES : 0);
    // The backing name follows the 72-byte header directly and without a terminator; its length is
    // kept in the header.
    int64_t header_size = sizeof(header);
    int backing_filename_len = 0;
    if (backing_file) {
        backing_filename_len = (int)strlen(backing_file);
        header.backing_file_offset = cpu_to_be64(header_size);
        header.backing_file_size = cpu_to_be32(backing_filename_len);
        header_size += backing_filename_len;
    }
    header_size = align_offset(header_size, 8);
    int shift = cluster_bits + cluster_bits - 3;
    // For 20480 sectors (10 MiB) shift is 21 and l1_size 5. With a short name the L1 table then
    // starts at 4096, the refcount table at 8192 and the refcount block at 12288, and end is
    // 16384: four clusters to count.
    int64_t l1_size = ((int64_t)total_size * 512 + (1LL << shift) - 1) >> shift;
    int64_t l1_table_offset = align_offset(header_size, cluster_size);
    int64_t refcount_table_offset = align_offset(l1_table_offset + l1_size * 8, cluster_size);
    int64_t refcount_block_offset = refcount_table_offset + cluster_size;
    // The test below allows 2048 clusters of metadata. When the header and name fit in one
    // cluster, 2045 remain for the L1 table, which limits a new image to 2045 GiB.
    int64_t end = refcount_block_offset + cluster_size;
    // The one block counts cluster_size / 2 clusters: the metadata must lie
    // within them.
    if (total_size < 0 || l1_size > MAX_L1_SIZE || (end >> cluster_bits) > cluster_size / 2)
        return -1;
    header.l1_size = cpu_to_be32((uint32_t)l1_size);
    header.l1_table_offset = cpu_to_be64(l1_table_offset);
    header.refcount_table_offset = cpu_to_be64(refcount_table_offset);
    header.refcount_table_clusters = cpu_to_be32(1);

    auto *refcount_table = static_cast<uint64_t *>(calloc(1, cluster_size));
    auto *refcount_block = static_cast<uint16_t *>(calloc(1, cluster_size));
    if (!refcount_table || !refcount_block) {
        free(refcount_table);
        free(refcount_block);
        return -BDRV_ENOMEM;
    }
    // The first table entry covers clusters 0 to 2047, among them the table and the block
    // themselves.
    refcount_table[0] = cpu_to_be64(refcount_block_offset);
    for (int64_t i = 0; i < (end >> cluster_bits); i++)
        refcount_block[i] = cpu_to_be16(1);

    // Opening truncates an existing file, so it comes after every check and allocation that could
    // still refuse the creation.
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int ret = -1;
    if (fd >= 0) {
        // Written in file order; a failed write fails the creation.
        static const uint64_t zero = 0;
        // The seek leaves a gap after the name, which reads back as zeros. The L1 entries are
        // written out as zeros, meaning unallocated, and zero needs no byte swap.
        bool ok = gorf_write_ok(fd, &header, sizeof(header)) > 0 &&
                  (!backing_file || gorf_write_ok(fd, backing_file, backing_filename_len) > 0) &&
                  lseek(fd, l1_table_offset, SEEK_SET) == l1_table_offset;
        for (int64_t i = 0; ok && i < l1_size; i++)
            ok = gorf_write_ok(fd, &zero, 8) > 0;
        // The refcount table fills its cluster completely, so the block that follows lands at
        // refcount_block_offset without another seek.
        ok = ok && lseek(fd, refcount_table_offset, SEEK_SET) == refcount_table_offset &&
             gorf_write_ok(fd, refcount_table, cluster_size) > 0 &&
             gorf_write_ok(fd, refcount_block, cluster_size) > 0;
        ret = ok ? 0 : -1;
        close(fd);
    }
    free(refcount_table);
    free(refcount_block);
    return ret;
}

}  // namespace qcow2

using namespace qcow2;

// instance_size has to be that of the derived state, because the functions here cast bs->opaque to
// BDRVQcowState.
BlockDriver bdrv_qcow2 = {
    .format_name = "qcow2",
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
    .bdrv_snapshot_create = qcow_snapshot_create,
    .bdrv_snapshot_goto = qcow_snapshot_goto,
    .bdrv_snapshot_delete = qcow_snapshot_delete,
    .bdrv_snapshot_list = qcow_snapshot_list,
    .bdrv_get_info = qcow_get_info,
};
