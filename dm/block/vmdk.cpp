// VMware sparse disks in one file, read and write: the "KDMV" sparse extent
// with its text descriptor and an optional parent image, and the older
// "COWD" format. Grains are found through a grain directory and grain
// tables (16 of them cached); a write into an unallocated grain appends one
// to the file, filled first from the parent chain.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "dm/block/block.h"
#include "dm/block/image_file.h"

namespace {

constexpr uint32_t VMDK3_MAGIC = 0x434F5744;  // "COWD"
constexpr uint32_t VMDK4_MAGIC = 0x4B444D56;  // "KDMV"
constexpr int L2_CACHE_SIZE = 16;
constexpr int64_t kDescriptorAt = 512;
// Twenty sectors starting at sector 1, so the descriptor ends just before sector 21, where
// create_sparse puts its first directory.
constexpr int kDescriptorSize = 10240;

struct BDRVVmdkState {
    // The host file that holds this image. The parent image, if there is one, hangs from this
    // drive's backing_hd and not from that of the VMDK drive itself.
    BlockDriverState *hd;
    // The two table offsets are in bytes, while the entries inside the directories and grain
    // tables are sector numbers and get shifted by 9 when used.
    int64_t l1_table_offset;
    int64_t l1_backup_table_offset;
    uint32_t *l1_table;
    uint32_t *l1_backup_table;
    unsigned int l1_size;
    // Disk sectors covered by one directory entry: grain table entries times sectors per grain,
    // for example 512 * 128 = 65536.
    uint32_t l1_entry_sectors;
    unsigned int l2_size;
    // One block of L2_CACHE_SIZE tables of l2_size entries each, held in host byte order. Slot i
    // starts at entry i * l2_size.
    uint32_t *l2_cache;
    // The sector each slot's table was read from; 0 marks an empty slot, which works because
    // get_cluster_offset never looks up a table at sector 0.
    uint32_t l2_cache_offsets[L2_CACHE_SIZE];
    uint32_t l2_cache_counts[L2_CACHE_SIZE];
    unsigned int cluster_sectors;
    uint32_t parent_cid;
    // Set on an image opened as another's parent; get_cluster_offset then refuses to allocate in
    // it.
    int is_parent;
};

// Tells vmdk_write where a newly appended grain must be entered on disk. It is valid only when
// get_cluster_offset allocated the grain in that call; for a grain already present there is no
// entry to write.
struct VmdkMetaData {
    uint32_t offset;
    unsigned int l1_index;
    unsigned int l2_index;
    unsigned int l2_offset;
    int valid;
};

// Process-wide, as every VMDK image of the run shares them.
bool parent_open;
bool cid_update;

BDRVVmdkState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVmdkState *>(bs->opaque);
}

int vmdk_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < 4)
        return 0;
    // Read big-endian so that the value matches the four letters in file order.
    uint32_t magic = load_be32(buf);
    return magic == VMDK3_MAGIC || magic == VMDK4_MAGIC ? 100 : 0;
}

// The descriptor as a string; false when it cannot be read whole.
bool read_descriptor(BlockDriverState *hd, char (&desc)[kDescriptorSize + 1])
{
    memset(desc, 0, sizeof desc);
    return bdrv_pread(hd, kDescriptorAt, desc, kDescriptorSize) == kDescriptorSize;
}

// A key's value at the start of a line ("CID=" must not match "parentCID=").
const char *find_key(const char *desc, const char *key)
{
    const size_t n = strlen(key);
    for (const char *p = desc; (p = strstr(p, key)) != nullptr; p += n)
        if (p == desc || p[-1] == '\n')
            return p + n;
    return nullptr;
}

// Returns the parentCID value when parent is nonzero, else the image's own CID. An unreadable
// descriptor or a missing key gives 0.
uint32_t vmdk_read_cid(BlockDriverState *bs, int parent)
{
    char desc[kDescriptorSize + 1];
    if (!read_descriptor(state_of(bs)->hd, desc))
        return 0;
    const char *value = find_key(desc, parent ? "parentCID=" : "CID=");
    return value ? uint32_t(strtoul(value, nullptr, 16)) : 0;
}

// The image's own CID becomes the time: once a run, on the first write.
int vmdk_write_cid(BlockDriverState *bs, uint32_t cid)
{
    char desc[kDescriptorSize + 1];
    BlockDriverState *hd = state_of(bs)->hd;
    if (!read_descriptor(hd, desc))
        return -1;
    char *value = const_cast<char *>(find_key(desc, "CID="));
    if (!value)
        return -1;
    // Only the value changes; every other line, the extent's too, stays.
    const char *rest = strchr(value, '\n');
    rest = rest ? rest + 1 : value + strlen(value);
    char updated[kDescriptorSize + 1];
    // The text up to the value, the new value in hex, then everything after the old line. The new
    // value may be longer or shorter than the old one, so the rest of the text can shift; a result
    // that no longer fits is refused before anything is written.
    int n = snprintf(updated, sizeof updated, "%.*s%x\n%s", int(value - desc), desc, cid, rest);
    if (n < 0 || n > kDescriptorSize)
        return -1;
    // Zeros the tail, so that a shorter text is not followed by remains of the stack when the full
    // descriptor area is written back.
    memset(updated + n, 0, sizeof updated - size_t(n));
    return bdrv_pwrite(hd, kDescriptorAt, updated, kDescriptorSize) == kDescriptorSize ? 0 : -1;
}

// A child records its parent's CID when it is made. If the parent has been written since and its
// CID changed, the two no longer match and the child's unallocated grains cannot be taken from it.
// An image without a parent is valid.
int vmdk_is_cid_valid(BlockDriverState *bs)
{
    BlockDriverState *parent = state_of(bs)->hd->backing_hd;
    return !parent || vmdk_read_cid(parent, 0) == state_of(bs)->parent_cid;
}

// Opens the image named by parentFileNameHint and hangs it on hd->backing_hd. A descriptor without
// the hint means there is no parent and counts as success.
int open_parent(BlockDriverState *bs, const char *filename)
{
    BlockDriverState *hd = state_of(bs)->hd;
    char desc[kDescriptorSize + 1];
    if (!read_descriptor(hd, desc))
        return -1;
    const char *name = find_key(desc, "parentFileNameHint=\"");
    if (!name)
        return 0;
    const char *end = strchr(name, '"');
    if (!end || end - name > 1023)
        return -1;
    // The size given is the name's length plus one, so the copy stops before the closing quote.
    pstrcpy(hd->backing_file, int(end - name) + 1, name);
    char parent_name[1024];
    // The hint is tried as it stands first, relative to the working directory if it is not
    // absolute, and otherwise taken relative to the child image's folder.
    if (access(hd->backing_file, F_OK) == 0)
        pstrcpy(parent_name, sizeof parent_name, hd->backing_file);
    else
        path_combine(parent_name, sizeof parent_name, filename, hd->backing_file);
    hd->backing_hd = bdrv_new("");
    if (!hd->backing_hd)
        return -1;
    // Tells the nested vmdk_open that it is opening a parent: it drops its flags and read_header
    // marks the image. The flag must be down again afterwards, or the next image opened would be
    // taken for a parent too.
    parent_open = true;
    int rc = bdrv_open2(hd->backing_hd, parent_name, 0, bdrv_find_format("vmdk"));
    parent_open = false;
    return rc < 0 ? -1 : 0;
}

// The header's geometry; -1 when it describes no disk.
int read_header(BlockDriverState *bs, const char *filename)
{
    BDRVVmdkState *s = state_of(bs);
    uint8_t h[77];
    if (bdrv_pread(s->hd, 0, h, 4) != 4)
        return -1;
    const uint32_t magic = load_be32(h);
    if (magic == VMDK3_MAGIC) {
        if (bdrv_pread(s->hd, 4, h + 4, 40) != 40)
            return -1;
        // This format has a fixed layout of 64 directory entries and 512 entries per grain table,
        // with no backup directory and no parent looked up.
        s->cluster_sectors = load_le32(h + 16);
        s->l2_size = 1 << 9;
        s->l1_size = 1 << 6;
        bs->total_sectors = load_le32(h + 12);
        s->l1_table_offset = int64_t(load_le32(h + 20)) << 9;
        s->l1_backup_table_offset = 0;
        s->l1_entry_sectors = s->l2_size * s->cluster_sectors;
        return s->cluster_sectors ? 0 : -1;
    }
    if (magic != VMDK4_MAGIC || bdrv_pread(s->hd, 4, h + 4, 73) != 73)
        return -1;
    bs->total_sectors = int64_t(load_le64(h + 12));
    const uint64_t grain = load_le64(h + 20);
    s->l2_size = load_le32(h + 44);
    const uint64_t entry_sectors = uint64_t(s->l2_size) * grain;
    // Zero would be a divisor later on. The upper limit lets the product fit l1_entry_sectors and,
    // as l2_size is then at least 1, the grain size fit 32 bits too.
    if (entry_sectors == 0 || entry_sectors > 0xFFFFFFFFu || bs->total_sectors < 0)
        return -1;
    s->cluster_sectors = unsigned(grain);
    s->l1_entry_sectors = uint32_t(entry_sectors);
    // Rounded up, so a disk that ends inside an entry still has that entry: 100000 sectors at
    // 65536 per entry need 2.
    s->l1_size = unsigned((uint64_t(bs->total_sectors) + entry_sectors - 1) / entry_sectors);
    s->l1_table_offset = int64_t(load_le64(h + 48)) << 9;
    s->l1_backup_table_offset = int64_t(load_le64(h + 56)) << 9;
    // Must be read before open_parent, which leaves parent_open false when it has opened a parent
    // of this image.
    s->is_parent = parent_open;
    if (open_parent(bs, filename) != 0)
        return -1;
    s->parent_cid = vmdk_read_cid(bs, 1);
    return 0;
}

uint32_t *read_directory(BlockDriverState *hd, int64_t offset, unsigned entries)
{
    // The extra byte keeps the request above zero, so for an empty directory a null result still
    // means failure. The caller owns the table and frees it.
    auto *table = static_cast<uint32_t *>(malloc(size_t(entries) * 4 + 1));
    if (!table || bdrv_pread(hd, offset, table, int(entries * 4)) != int(entries * 4)) {
        free(table);
        return nullptr;
    }
    for (unsigned i = 0; i < entries; i++)
        table[i] = load_le32(reinterpret_cast<const uint8_t *>(&table[i]));
    return table;
}

// Also cleans up after a failed vmdk_open, when some tables may not exist yet; free accepts null,
// and clearing the pointers makes a second call harmless.
void vmdk_close(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    free(s->l1_table);
    free(s->l1_backup_table);
    free(s->l2_cache);
    s->l1_table = s->l1_backup_table = s->l2_cache = nullptr;
    if (s->hd)
        bdrv_delete(s->hd);
    s->hd = nullptr;
}

int vmdk_open(BlockDriverState *bs, const char *filename, int flags)
{
    BDRVVmdkState *s = state_of(bs);
    if (parent_open)
        flags = 0;
    fprintf(stderr, "(VMDK) image open: flags=0x%x filename=%s\n", flags, bs->filename);
    int rc = bdrv_file_open(&s->hd, filename, flags | BDRV_OPEN_EXTENDABLE);
    if (rc < 0)
        return rc;
    // The checks below run in order and stop at the first failure: the header supplies the sizes,
    // the sizes are held against the file's length, and only then is memory allocated from them.
    // The limit on l2_size bounds the grain table cache in the same way.
    const int64_t file_size = bdrv_getlength(s->hd);
    // Grain sizes other than powers of two would place a write and a read of
    // one sector apart; tables are believed only as far as the file holds
    // them.
    bool ok = read_header(bs, filename) == 0 &&
              (s->cluster_sectors & (s->cluster_sectors - 1)) == 0 &&
              image_file_holds(file_size, s->l1_table_offset, s->l1_size, 4) &&
              image_file_holds(file_size, 0, s->l2_size, 4) &&
              (s->l1_table = read_directory(s->hd, s->l1_table_offset, s->l1_size)) != nullptr &&
              (!s->l1_backup_table_offset ||
               (image_file_holds(file_size, s->l1_backup_table_offset, s->l1_size, 4) &&
                (s->l1_backup_table = read_directory(s->hd, s->l1_backup_table_offset, s->l1_size))));
    if (ok)
        ok = (s->l2_cache = static_cast<uint32_t *>(calloc(L2_CACHE_SIZE, size_t(s->l2_size) * 4))) != nullptr;
    if (!ok) {
        vmdk_close(bs);
        return -1;
    }
    return 0;
}

// The cached grain table at the sector offset; null when it cannot be read.
uint32_t *grain_table(BDRVVmdkState *s, uint32_t l2_offset)
{
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (s->l2_cache_offsets[i] != l2_offset)
            continue;
        // Halving all the counts before one wraps to 0 keeps their rough order, so the busiest
        // table does not suddenly look like the least used.
        if (++s->l2_cache_counts[i] == 0xFFFFFFFF)
            for (uint32_t &count : s->l2_cache_counts)
                count >>= 1;
        return s->l2_cache + size_t(i) * s->l2_size;
    }
    int slot = 0;
    for (int i = 1; i < L2_CACHE_SIZE; i++)
        if (s->l2_cache_counts[i] < s->l2_cache_counts[slot])
            slot = i;
    uint32_t *table = s->l2_cache + size_t(slot) * s->l2_size;
    const int bytes = int(s->l2_size * 4);
    // The slot is marked empty before the read overwrites it, so a failed read cannot leave
    // damaged contents listed under the old table's offset.
    s->l2_cache_offsets[slot] = 0;
    if (bdrv_pread(s->hd, int64_t(l2_offset) * 512, table, bytes) != bytes)
        return nullptr;
    for (unsigned i = 0; i < s->l2_size; i++)
        table[i] = load_le32(reinterpret_cast<const uint8_t *>(&table[i]));
    s->l2_cache_offsets[slot] = l2_offset;
    s->l2_cache_counts[slot] = 1;
    return table;
}

// Copies one grain at `offset` of the disk from the nearest image up the
// parent chain that has it into `into` at byte `at`. False on a failed CID
// check or transfer.
bool copy_from_parents(BlockDriverState *bs, uint64_t offset, BlockDriverState *into, int64_t at);

// Returns the byte position in the file of the start of the grain holding offset, so callers add
// the position inside the grain. The result 0 stands for a grain that is not there as well as for
// a failure. With 128-sector grains and 512-entry tables, sector 70000 uses directory entry 70000
// / 65536 = 1 and table entry 546 % 512 = 34.
uint64_t get_cluster_offset(BlockDriverState *bs, VmdkMetaData *m_data, uint64_t offset,
                            int allocate)
{
    BDRVVmdkState *s = state_of(bs);
    if (m_data)
        m_data->valid = 0;
    const uint64_t l1_index = (offset >> 9) / s->l1_entry_sectors;
    // A zero directory entry ends the lookup even when allocating, since grain tables are not
    // created here; a write to such a place fails.
    if (l1_index >= s->l1_size || s->l1_table[l1_index] == 0)
        return 0;
    const uint32_t l2_offset = s->l1_table[l1_index];
    uint32_t *table = grain_table(s, l2_offset);
    if (!table)
        return 0;
    const unsigned l2_index = unsigned(((offset >> 9) / s->cluster_sectors) % s->l2_size);
    if (table[l2_index])
        return uint64_t(table[l2_index]) << 9;
    if (!allocate || s->is_parent)
        return 0;
    const int64_t end = bdrv_getlength(s->hd);
    // The new grain starts at the first sector boundary at or after the end of the file. An end at
    // byte 1000 gives sector 2, and with 128-sector grains the file grows to 130 * 512 = 66560
    // bytes.
    const uint32_t grain = uint32_t((end + 511) >> 9);
    if (end < 0 || bdrv_truncate(s->hd, (int64_t(grain) + s->cluster_sectors) << 9) < 0)
        return 0;
    // Only the cached table changes here. The entry on disk is written by write_table_entry once
    // vmdk_write has stored the data.
    table[l2_index] = grain;
    if (s->hd->backing_hd && !copy_from_parents(bs, offset, s->hd, int64_t(grain) << 9)) {
        table[l2_index] = 0;  // the grain holds nothing of the disk
        return 0;
    }
    if (m_data)
        *m_data = {grain, unsigned(l1_index), l2_index, l2_offset, 1};
    return uint64_t(grain) << 9;
}

bool copy_from_parents(BlockDriverState *bs, uint64_t offset, BlockDriverState *into, int64_t at)
{
    BDRVVmdkState *s = state_of(bs);
    if (!vmdk_is_cid_valid(bs))
        return false;
    // Starts with the direct parent and takes the first image that has the grain, because a nearer
    // image hides those further up. The CID link is checked again before each further step.
    for (BlockDriverState *parent = s->hd->backing_hd; parent;) {
        BDRVVmdkState *p = state_of(parent);
        if (uint64_t found = get_cluster_offset(parent, nullptr, offset, 0)) {
            const int bytes = int(s->cluster_sectors * 512);
            auto *grain = static_cast<uint8_t *>(malloc(size_t(bytes)));
            bool ok = grain && bdrv_pread(p->hd, int64_t(found), grain, bytes) == bytes &&
                      bdrv_pwrite(into, at, grain, bytes) == bytes;
            free(grain);
            return ok;
        }
        if (!vmdk_is_cid_valid(parent))
            return false;
        parent = p->hd->backing_hd;
    }
    return true;  // no image has it: the new grain is zeros
}

// Answers for this image alone, without asking the parents. The count in pnum stops at the end of
// the grain: for sector 70000, 112 sectors into its grain, at most 16 are reported.
int vmdk_is_allocated(BlockDriverState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    BDRVVmdkState *s = state_of(bs);
    const uint64_t offset = get_cluster_offset(bs, nullptr, uint64_t(sector_num) << 9, 0);
    const int in_grain = int(uint64_t(sector_num) % s->cluster_sectors);
    const int left = int(s->cluster_sectors) - in_grain;
    *pnum = nb_sectors < left ? nb_sectors : left;
    return offset != 0;
}

int vmdk_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    BDRVVmdkState *s = state_of(bs);
    // Each turn handles the part of the request inside one grain, since neighbouring grains may
    // lie anywhere in the file or be missing.
    while (nb_sectors > 0) {
        const uint64_t offset = get_cluster_offset(bs, nullptr, uint64_t(sector_num) << 9, 0);
        const unsigned in_grain = unsigned(uint64_t(sector_num) % s->cluster_sectors);
        int n = int(s->cluster_sectors - in_grain);
        if (n > nb_sectors)
            n = nb_sectors;
        if (offset) {
            if (bdrv_pread(s->hd, int64_t(offset + in_grain * 512), buf, n * 512) != n * 512)
                return -1;
        } else if (BlockDriverState *parent = s->hd->backing_hd) {
            // A missing grain is read through the parent drive, whose own read goes on to its
            // parent in turn, so the whole chain is covered.
            if (!vmdk_is_cid_valid(bs) || bdrv_read(parent, sector_num, buf, n) < 0)
                return -1;
        } else {
            memset(buf, 0, size_t(n) * 512);
        }
        nb_sectors -= n;
        sector_num += n;
        buf += n * 512;
    }
    return 0;
}

// The new grain's entry in its grain table, and in the backup table beside.
bool write_table_entry(BDRVVmdkState *s, const VmdkMetaData &m)
{
    uint8_t entry[4];
    memcpy(entry, &m.offset, 4);  // little-endian, as the file keeps it
    // An entry is 4 bytes: for a table at sector 22 and index 34 it lies at byte 22 * 512 + 136 =
    // 11400.
    if (bdrv_pwrite(s->hd, (int64_t(m.l2_offset) << 9) + m.l2_index * 4, entry, 4) != 4)
        return false;
    if (!s->l1_backup_table)
        return true;
    // The backup table has its own place, found under the same index in the backup directory.
    const int64_t backup = (int64_t(s->l1_backup_table[m.l1_index]) << 9) + m.l2_index * 4;
    return bdrv_pwrite(s->hd, backup, entry, 4) == 4;
}

int vmdk_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    BDRVVmdkState *s = state_of(bs);
    if (sector_num > bs->total_sectors) {
        fprintf(stderr, "(VMDK) Wrong offset: sector_num=0x%llx total_sectors=0x%llx\n",
                static_cast<unsigned long long>(sector_num),
                static_cast<unsigned long long>(bs->total_sectors));
        return -1;
    }
    while (nb_sectors > 0) {
        const unsigned in_grain = unsigned(uint64_t(sector_num) % s->cluster_sectors);
        int n = int(s->cluster_sectors - in_grain);
        if (n > nb_sectors)
            n = nb_sectors;
        VmdkMetaData m;
        // A new grain comes back already filled from the parents or with zeros, so writing only
        // the requested sectors leaves the rest of it correct.
        const uint64_t offset = get_cluster_offset(bs, &m, uint64_t(sector_num) << 9, 1);
        if (!offset ||
            bdrv_pwrite(s->hd, int64_t(offset + in_grain * 512), buf, n * 512) != n * 512 ||
            (m.valid && !write_table_entry(s, m)))
            return -1;
        nb_sectors -= n;
        sector_num += n;
        buf += n * 512;
        // Changing the CID makes children that recorded the old one fail vmdk_is_cid_valid, as the
        // data beneath them has changed.
        if (!cid_update) {
            (void)vmdk_write_cid(bs, uint32_t(time(nullptr)));
            cid_update = true;
        }
    }
    return 0;
}

int vmdk_flush(BlockDriverState *bs)
{
    return bdrv_flush(state_of(bs)->hd);
}

// The descriptor's extent line names the file without its folders.
const char *base_name(const char *filename)
{
    const char *name = filename;
    for (const char *p = filename; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    return name;
}

void put_le(uint8_t *p, uint64_t v, int width)
{
    for (int i = 0; i < width; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A short write counts as failure and is not continued.
bool write_all(int fd, int64_t at, const void *data, size_t n)
{
    return pwrite(fd, data, n, at) == ssize_t(n);
}

// A grain directory at `sector` whose tables follow it, 4 sectors apart.
void write_directory(int fd, int64_t sector, int64_t directory_sectors, int64_t tables)
{
    // With the directory at sector 21, one directory sector and two tables, the entries are 22 and
    // 26. Each table takes 4 sectors, or 512 entries of 4 bytes.
    for (int64_t i = 0; i < tables; i++) {
        uint8_t entry[4];
        put_le(entry, uint64_t(sector + directory_sectors + 4 * i), 4);
        (void)write_all(fd, sector * 512 + i * 4, entry, 4);
    }
}

int create_sparse(const char *filename, int64_t total_size, int flags)
{
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // All positions are in sectors. For a disk of 100000 sectors there are 782 grains, 2 tables
    // and 1 directory sector; the second directory lands at 21 + 1 + 8 = 30, and the first grain
    // at 39 rounded up to 128.
    const int64_t grains = (total_size + 127) / 128;
    const int64_t tables = (grains + 511) / 512;
    const int64_t directory_sectors = (tables * 4 + 511) / 512;
    const int64_t redundant = 21;
    const int64_t directory = redundant + directory_sectors + 4 * tables;
    const int64_t first_grain = (directory + directory_sectors + 4 * tables + 127) / 128 * 128;
    uint8_t header[77] = {};
    // put_le stores the lowest byte first, so the swap is what makes the file begin with the
    // letters in the order vmdk_probe expects.
    put_le(header, __builtin_bswap32(VMDK4_MAGIC), 4);
    put_le(header + 4, 1, 4);
    put_le(header + 8, 3, 4);
    put_le(header + 12, uint64_t(total_size), 8);
    put_le(header + 20, 128, 8);
    put_le(header + 28, 1, 8);
    put_le(header + 36, 20, 8);
    put_le(header + 44, 512, 4);
    put_le(header + 48, uint64_t(redundant), 8);
    put_le(header + 56, uint64_t(directory), 8);
    put_le(header + 64, uint64_t(first_grain), 8);
    memcpy(header + 73, "\n \r\n", 4);
    (void)write_all(fd, 0, header, sizeof header);
    (void)gorf_ftruncate64(fd, first_grain * 512);
    write_directory(fd, redundant, directory_sectors, tables);
    write_directory(fd, directory, directory_sectors, tables);
    char desc[1024];
    int n = snprintf(desc, sizeof desc,
                     "# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=ffffffff\n"
                     "createType=\"monolithicSparse\"\n\n# Extent description\nRW %lu SPARSE \"%s\"\n\n"
                     "# The Disk Data Base \n#DDB\n\nddb.virtualHWVersion = \"%d\"\n"
                     "ddb.geometry.cylinders = \"%lu\"\nddb.geometry.heads = \"16\"\n"
                     "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n",
                     unsigned(time(nullptr)), static_cast<unsigned long>(total_size),
                     base_name(filename), (flags & 4) ? 6 : 4,
                     static_cast<unsigned long>(total_size / 1008));
    (void)write_all(fd, kDescriptorAt, desc, size_t(n < int(sizeof desc) ? n : int(sizeof desc) - 1));
    close(fd);
    return 0;
}

// Makes an empty image with the parent's layout: the header and both directories are copied to the
// same positions, but the grain tables are left as zeros, so reads fall through to the parent
// until a grain is written. Only a parent in the KDMV format is accepted.
int create_child(const char *filename, const char *parent_name)
{
    int fd = open(filename, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int parent = open(parent_name, O_RDONLY | O_CLOEXEC);
    uint8_t header[512];
    bool ok = fd >= 0 && parent >= 0 && image_file_read(parent, 0, header, sizeof header) &&
              load_be32(header) == VMDK4_MAGIC;
    if (ok) {
        const uint64_t capacity = load_le64(header + 12), grain = load_le64(header + 20);
        const uint32_t per_table = load_le32(header + 44);
        const int64_t redundant = int64_t(load_le64(header + 48)) * 512;
        const int64_t directory = int64_t(load_le64(header + 56)) * 512;
        const int64_t first_grain = int64_t(load_le64(header + 64)) * 512;
        char desc[kDescriptorSize + 1] = {};
        (void)image_file_read(parent, kDescriptorAt, desc, kDescriptorSize);
        const char *cid_at = find_key(desc, "CID=");
        const uint32_t cid = cid_at ? uint32_t(strtoul(cid_at, nullptr, 16)) : 0;
        // Every directory entry that covers the disk, the last one too when
        // the disk ends inside it.
        const uint64_t per_entry = uint64_t(per_table) * grain;
        // With a capacity of 100000 sectors and 65536 per entry this gives 2. A header that would
        // make the divisor zero yields no entries.
        const uint64_t entries = per_entry ? (capacity + per_entry - 1) / per_entry : 0;
        ok = entries <= (1u << 24) && write_all(fd, 0, header, sizeof header) &&
             gorf_ftruncate64(fd, first_grain) == 0;
        for (int64_t dir : {redundant, directory}) {
            std::vector<uint8_t> table(size_t(entries) * 4);
            ok = ok && image_file_read(parent, dir, table.data(), table.size()) &&
                 write_all(fd, dir, table.data(), table.size());
        }
        char text[2048];
        // The parent's CID is written both as the child's own and as its parentCID, so the link
        // checks out as long as the parent keeps that CID.
        int n = snprintf(text, sizeof text,
                         "# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=%x\n"
                         "createType=\"monolithicSparse\"\nparentFileNameHint=\"%s\"\n\n"
                         "# Extent description\nRW %lu SPARSE \"%s\"\n\n# The Disk Data Base \n#DDB\n\n",
                         cid, cid, parent_name, static_cast<unsigned long>(capacity),
                         base_name(filename));
        // A text that did not fit is an error here and is not written cut short.
        ok = ok && n > 0 && n < int(sizeof text) && write_all(fd, kDescriptorAt, text, size_t(n));
    }
    if (fd >= 0)
        close(fd);
    if (parent >= 0)
        close(parent);
    return ok ? 0 : -1;
}

int vmdk_create(const char *filename, int64_t total_size, const char *backing_file, int flags)
{
    return backing_file ? create_child(filename, backing_file) : create_sparse(filename, total_size, flags);
}

}  // namespace

BlockDriver bdrv_vmdk = {
    .format_name = "vmdk",
    .instance_size = sizeof(BDRVVmdkState),
    .bdrv_probe = vmdk_probe,
    .bdrv_open = vmdk_open,
    .bdrv_read = vmdk_read,
    .bdrv_write = vmdk_write,
    .bdrv_close = vmdk_close,
    .bdrv_create = vmdk_create,
    .bdrv_flush = vmdk_flush,
    .bdrv_is_allocated = vmdk_is_allocated,
};
