// Virtual PC dynamic disks, read-only: the block allocation table is read at
// open and every sector is found through it; the sectors of a request that
// lie in one block are read together.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/block/block.h"
#include "dm/block/image_file.h"

namespace {

constexpr uint32_t kUnallocated = 0xFFFFFFFF;

struct BDRVVPCState {
    int fd;
    uint32_t pagetable_entries;
    uint32_t *pagetable;
    uint32_t pageentry_size;
};

// The parts of the two 512-byte headers that are used.
constexpr size_t kHeaderSize = 512;
constexpr size_t kSubheaderOffset = 20;    // in the first header
constexpr size_t kPagetableOffset = 20;    // in the dynamic header
constexpr size_t kPagetableEntries = 28;
constexpr size_t kPageentrySize = 32;

int vpc_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && memcmp(buf, "conectix", 8) == 0 ? 100 : 0;
}

int load_table(BlockDriverState *bs, BDRVVPCState *s)
{
    uint8_t header[kHeaderSize];
    if (!image_file_read(s->fd, 0, header, sizeof header) || memcmp(header, "conectix", 8) != 0)
        return -1;
    if (!image_file_read(s->fd, load_be32(header + kSubheaderOffset), header, sizeof header) ||
        memcmp(header, "cxsparse", 8) != 0)
        return -1;
    const uint32_t table_offset = load_be32(header + kPagetableOffset);
    s->pagetable_entries = load_be32(header + kPagetableEntries);
    s->pageentry_size = load_be32(header + kPageentrySize);
    // A block of no bytes, or a table the file cannot hold, is no image of
    // this kind.
    if (s->pageentry_size == 0)
        return -1;
    bs->total_sectors = int64_t(uint64_t(s->pagetable_entries) * s->pageentry_size / 512);
    s->pagetable = image_file_read_table(s->fd, table_offset, s->pagetable_entries, true);
    return s->pagetable ? 0 : -1;
}

void vpc_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVVPCState *>(bs->opaque);
    free(s->pagetable);
    s->pagetable = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int vpc_open(BlockDriverState *bs, const char *filename, int)
{
    auto *s = static_cast<BDRVVPCState *>(bs->opaque);
    s->fd = image_file_open(filename, false);
    if (s->fd < 0)
        return -1;
    bs->read_only = 1;
    if (load_table(bs, s) != 0) {
        vpc_close(bs);
        return -1;
    }
    return 0;
}

// Reads the sectors from `sector` on that lie in one block, at most `count`
// of them, in one read: the block's sectors are contiguous in the file.
// The number read, or -1.
int read_run(BDRVVPCState *s, uint64_t sector, uint8_t *buf, int count)
{
    const uint64_t offset = sector * 512;
    const uint64_t block = offset / s->pageentry_size;
    const uint64_t in_block = (offset % s->pageentry_size) / 512;
    const uint64_t left = ((block + 1) * s->pageentry_size - offset + 511) / 512;
    const int n = left < uint64_t(count) ? int(left) : count;
    if (block >= s->pagetable_entries || s->pagetable[block] == kUnallocated) {
        memset(buf, 0, size_t(n) * 512);
        return n;
    }
    // The data follows the block's one-sector bitmap.
    const int64_t at = int64_t((uint64_t(s->pagetable[block]) + 1 + in_block) * 512);
    return image_file_read(s->fd, at, buf, size_t(n) * 512) ? n : -1;
}

int vpc_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    auto *s = static_cast<BDRVVPCState *>(bs->opaque);
    while (nb_sectors > 0) {
        const int n = read_run(s, uint64_t(sector_num), buf, nb_sectors);
        if (n < 0)
            return -1;
        sector_num += n;
        buf += size_t(n) * 512;
        nb_sectors -= n;
    }
    return 0;
}

}  // namespace

BlockDriver bdrv_vpc = {
    .format_name = "vpc",
    .instance_size = sizeof(BDRVVPCState),
    .bdrv_probe = vpc_probe,
    .bdrv_open = vpc_open,
    .bdrv_read = vpc_read,
    .bdrv_close = vpc_close,
};
