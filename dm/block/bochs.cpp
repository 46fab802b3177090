// Growing Bochs images (versions 1 and 2), read-only: a catalog of extents,
// each a bitmap of the sectors written followed by the sectors.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/block/block.h"
#include "dm/block/image_file.h"

namespace {

// Reads growing Bochs disk images and offers no write operation. Opening checks the header and
// loads the extent catalog into memory. A sector read then goes from its catalog entry to the
// extent's bitmap in the file and, if its bit is set, to the data behind that bitmap. The state
// behind opaque carries the file descriptor and the layout from open to the reads and is torn down
// by close.
constexpr char kMagic[] = "Bochs Virtual HD Image";
constexpr char kType[] = "Redolog";
constexpr char kSubtype[] = "Growing";
constexpr uint32_t kVersion2 = 0x00020000, kVersion1 = 0x00010000;
constexpr uint32_t kUnallocated = 0xFFFFFFFF;

// bochs_header (and bochs_header_v1, the same fields without `reserved`).
constexpr size_t kHeaderSize = 512;
constexpr size_t kTypeAt = 32, kSubtypeAt = 48, kVersionAt = 64, kHeaderAt = 68,
                 kCatalogAt = 72, kBitmapAt = 76, kExtentAt = 80, kDiskAt = 88;

struct BDRVBochsState {
    int fd;
    uint32_t *catalog_bitmap;
    uint32_t catalog_size;
    // First byte after the catalog; extent positions are counted from here.
    int64_t data_offset;
    uint32_t bitmap_blocks;
    uint32_t extent_blocks;
    uint32_t extent_size;
};

// Reads up to a zero byte, so the caller must know that the field has one.
bool names_match(const uint8_t *field, const char *text)
{
    return strcmp(reinterpret_cast<const char *>(field), text) == 0;
}

// To be called only once the three text fields are known to be terminated.
bool is_bochs_header(const uint8_t *h)
{
    const uint32_t version = load_le32(h + kVersionAt);
    return names_match(h, kMagic) && names_match(h + kTypeAt, kType) &&
           names_match(h + kSubtypeAt, kSubtype) && (version == kVersion2 || version == kVersion1);
}

int bochs_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The fields are zero-terminated within the header's fixed widths.
    if (buf_size < int(kHeaderSize) || !memchr(buf, 0, kTypeAt) ||
        !memchr(buf + kTypeAt, 0, 16) || !memchr(buf + kSubtypeAt, 0, 16))
        return 0;
    return is_bochs_header(buf) ? 100 : 0;
}

int load_catalog(BlockDriverState *bs, BDRVBochsState *s)
{
    uint8_t h[kHeaderSize];
    // Goes through the probe again because a format named by the caller was never probed.
    if (!image_file_read(s->fd, 0, h, sizeof h) || bochs_probe(h, sizeof h, nullptr) == 0)
        return -1;
    bs->total_sectors = int64_t(load_le64(h + kDiskAt) / 512);
    const uint32_t header = load_le32(h + kHeaderAt);
    s->catalog_size = load_le32(h + kCatalogAt);
    const uint32_t bitmap = load_le32(h + kBitmapAt);
    s->extent_size = load_le32(h + kExtentAt);
    // An extent or bitmap of no bytes cannot be addressed.
    if (s->extent_size == 0 || bitmap == 0)
        return -1;
    // Each catalog entry takes 4 bytes: a 512-byte header and 4 entries put the data at 528.
    s->data_offset = int64_t(header) + 4 * int64_t(s->catalog_size);
    // Rounds up to whole sectors: 512 gives 1 and 513 gives 2. Subtracting first keeps the 32-bit
    // sum from wrapping, but needs a nonzero value.
    s->bitmap_blocks = 1 + (bitmap - 1) / 512;
    s->extent_blocks = 1 + (s->extent_size - 1) / 512;
    s->catalog_bitmap = image_file_read_table(s->fd, header, s->catalog_size, false);
    return s->catalog_bitmap ? 0 : -1;
}

// Also cleans up after a failed open, so it accepts a missing catalog and resets what it releases.
void bochs_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVBochsState *>(bs->opaque);
    free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int bochs_open(BlockDriverState *bs, const char *filename, int)
{
    auto *s = static_cast<BDRVBochsState *>(bs->opaque);
    s->fd = image_file_open(filename, true);
    if (s->fd < 0)
        return -1;
    bs->read_only = 1;
    if (load_catalog(bs, s) != 0) {
        bochs_close(bs);
        return -1;
    }
    return 0;
}

// Returns 1 with data in buf, 0 when the image stores nothing for the sector, and -1 on a failed
// data read.
int read_sector(void *state, uint64_t sector, uint8_t *buf)
{
    auto *s = static_cast<BDRVBochsState *>(state);
    const uint64_t offset = sector * 512;
    // With extents of 1 MiB, sector 2049 is byte 1049088: extent 1, sector k = 1 within it.
    const uint64_t extent = offset / s->extent_size;
    const uint32_t k = uint32_t((offset % s->extent_size) / 512);
    if (extent >= s->catalog_size || s->catalog_bitmap[extent] == kUnallocated)
        return 0;
    // The catalog holds slot numbers, and a slot is one bitmap plus one extent. With 2048 data
    // sectors and a 1-sector bitmap, entry 2 starts 2 * 2049 * 512 = 2098176 bytes into the data.
    const int64_t bitmap_start =
        s->data_offset +
        512 * int64_t(s->catalog_bitmap[extent]) * (int64_t(s->extent_blocks) + s->bitmap_blocks);
    uint8_t bits;
    // Bits count from the lowest: sector 10 is bit 2 of byte 1.
    if (!image_file_read(s->fd, bitmap_start + k / 8, &bits, 1) || !((bits >> (k % 8)) & 1))
        return 0;
    return image_file_read(s->fd, bitmap_start + 512 * (int64_t(s->bitmap_blocks) + k), buf, 512)
               ? 1
               : -1;
}

int bochs_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return image_read_sectors(bs->opaque, sector_num, buf, nb_sectors, read_sector);
}

}  // namespace

BlockDriver bdrv_bochs = {
    .format_name = "bochs",
    .instance_size = sizeof(BDRVBochsState),
    .bdrv_probe = bochs_probe,
    .bdrv_open = bochs_open,
    .bdrv_read = bochs_read,
    .bdrv_close = bochs_close,
};
