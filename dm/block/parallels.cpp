// Parallels images, read-only: a catalog of tracks, each a run of sectors
// somewhere in the file.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/block/block.h"
#include "dm/block/image_file.h"

namespace {

constexpr char kMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                             'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};

// parallels_header: 64 bytes, the catalog right after it.
constexpr size_t kHeaderSize = 64;
constexpr size_t kVersionAt = 16, kTracksAt = 28, kCatalogEntriesAt = 32, kSectorsAt = 36;

// catalog_bitmap holds one 32-bit entry per track, the file sector where the track starts or 0 for
// none; tracks is the number of sectors in a track.
struct BDRVParallelsState {
    int fd;
    uint32_t *catalog_bitmap;
    uint32_t catalog_size;
    uint32_t tracks;
};

// Needs the whole 64-byte header, since load_catalog also uses it as the check on a header just
// read.
int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= int(kHeaderSize) && memcmp(buf, kMagic, 16) == 0 &&
                   load_le32(buf + kVersionAt) == 2
               ? 100
               : 0;
}

int load_catalog(BlockDriverState *bs, BDRVParallelsState *s)
{
    uint8_t h[kHeaderSize];
    if (!image_file_read(s->fd, 0, h, sizeof h) || parallels_probe(h, sizeof h, nullptr) == 0)
        return -1;
    bs->total_sectors = load_le32(h + kSectorsAt);
    s->tracks = load_le32(h + kTracksAt);
    s->catalog_size = load_le32(h + kCatalogEntriesAt);
    // read_sector divides by this value.
    if (s->tracks == 0)
        return -1;
    s->catalog_bitmap = image_file_read_table(s->fd, kHeaderSize, s->catalog_size, false);
    return s->catalog_bitmap ? 0 : -1;
}

// Also cleans up after a failed load_catalog; clearing the pointer and descriptor makes a repeated
// call harmless.
void parallels_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVParallelsState *>(bs->opaque);
    free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int parallels_open(BlockDriverState *bs, const char *filename, int)
{
    auto *s = static_cast<BDRVParallelsState *>(bs->opaque);
    s->fd = image_file_open(filename, true);
    if (s->fd < 0)
        return -1;
    bs->read_only = 1;
    if (load_catalog(bs, s) != 0) {
        parallels_close(bs);
        return -1;
    }
    return 0;
}

// With 63 sectors a track, sector 130 is index 2, offset 4; if entry 2 holds 200, the data are
// file sector 204, byte 104448. An empty entry, or an index past the catalog, reads as zeros, so a
// short catalog is no error.
int read_sector(void *state, uint64_t sector, uint8_t *buf)
{
    auto *s = static_cast<BDRVParallelsState *>(state);
    const uint64_t index = sector / s->tracks;
    const uint64_t offset = sector % s->tracks;
    if (index >= s->catalog_size || s->catalog_bitmap[index] == 0)
        return 0;
    // Positions past 4 GB are taken in full, not wrapped.
    return image_file_read(s->fd, int64_t((s->catalog_bitmap[index] + offset) * 512), buf, 512)
               ? 1
               : -1;
}

int parallels_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    // The loop calls read_sector once per sector, so a request may cross tracks that lie apart in
    // the file.
    return image_read_sectors(bs->opaque, sector_num, buf, nb_sectors, read_sector);
}

}  // namespace

BlockDriver bdrv_parallels = {
    .format_name = "parallels",
    .instance_size = sizeof(BDRVParallelsState),
    .bdrv_probe = parallels_probe,
    .bdrv_open = parallels_open,
    .bdrv_read = parallels_read,
    .bdrv_close = parallels_close,
};
