// Compressed loop images, read-only: an index of zlib blocks, one of which is
// kept inflated while consecutive sectors fall into it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dm/block/block.h"
#include "dm/block/image_file.h"
#include "dm/block/zlib_chunk.h"

namespace {

// Serves sectors from an image of separately compressed blocks. Opening reads and checks the whole
// index, sizes one buffer for the largest compressed block and one for an inflated block, and sets
// up the inflater. A read finds the block of its sector, has load_block inflate it unless it is
// the current one, and copies 512 bytes out. That single buffer is shared state, so reads on one
// drive must not overlap.
constexpr char kPreamble[] =
    "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
constexpr int64_t kIndexAt = 128;  // block size and count, then the offsets
// A block the guest reads is inflated whole: larger ones are not believed.
constexpr uint32_t kMaxBlockSize = 64u << 20;

struct BDRVCloopState {
    int fd;
    uint32_t block_size;
    uint32_t n_blocks;
    // One more entry than there are blocks: block i lies between offsets[i] and offsets[i + 1].
    uint64_t *offsets;
    uint32_t sectors_per_block;
    // The block now in uncompressed_block, or n_blocks for none.
    uint32_t current_block;
    uint8_t *compressed_block;
    uint8_t *uncompressed_block;
    zlib_chunk zstream;
};

int cloop_probe(const uint8_t *buf, int buf_size, const char *)
{
    const int length = int(sizeof kPreamble - 1);
    // The comparison leaves out the terminator, since the image goes on after the text.
    return buf_size >= length && memcmp(buf, kPreamble, size_t(length)) == 0 ? 2 : 0;
}

int load_index(BlockDriverState *bs, BDRVCloopState *s)
{
    uint8_t counts[8];
    if (!image_file_read(s->fd, kIndexAt, counts, sizeof counts))
        return -1;
    s->block_size = load_be32(counts);
    s->n_blocks = load_be32(counts + 4);
    const int64_t file_size = image_file_size(s->fd);
    // At least 512, or sectors_per_block would be 0 and later a divisor. The index must fit in the
    // file, which also bounds the allocation below by the file's size.
    if (s->block_size < 512 || s->block_size > kMaxBlockSize ||
        !image_file_holds(file_size, kIndexAt + 8, uint64_t(s->n_blocks) + 1, 8))
        return -1;
    // Widened before adding, so the largest 32-bit count does not wrap to 0.
    const size_t entries = size_t(s->n_blocks) + 1;
    s->offsets = static_cast<uint64_t *>(malloc(entries * 8));
    if (!s->offsets || !image_file_read(s->fd, kIndexAt + 8, s->offsets, entries * 8))
        return -1;
    // Grows to the longest compressed block, so that one buffer serves every read.
    uint64_t largest = 1;
    for (size_t i = 0; i < entries; i++) {
        // Converts the big-endian entry in place; its predecessor is already converted when the
        // two are compared.
        s->offsets[i] = load_be64(reinterpret_cast<const uint8_t *>(&s->offsets[i]));
        if (i == 0)
            continue;
        // Blocks in file order, inside the file.
        if (s->offsets[i] < s->offsets[i - 1] || s->offsets[i] > uint64_t(file_size))
            return -1;
        if (s->offsets[i] - s->offsets[i - 1] > largest)
            largest = s->offsets[i] - s->offsets[i - 1];
    }
    // A block of 65536 bytes gives 128 sectors.
    s->sectors_per_block = s->block_size / 512;
    s->compressed_block = static_cast<uint8_t *>(malloc(size_t(largest) + 1));
    s->uncompressed_block = static_cast<uint8_t *>(malloc(s->block_size));
    if (!s->compressed_block || !s->uncompressed_block || !zlib_chunk_init(&s->zstream))
        return -1;
    // One past the last valid index, so the first read cannot mistake the empty buffer for a
    // loaded block.
    s->current_block = s->n_blocks;
    bs->total_sectors = int64_t(s->n_blocks) * s->sectors_per_block;
    return 0;
}

// Also runs after load_index has stopped halfway, so it relies on state that starts zeroed:
// pointers not yet set must be null.
void cloop_close(BlockDriverState *bs)
{
    auto *s = static_cast<BDRVCloopState *>(bs->opaque);
    zlib_chunk_end(&s->zstream);
    free(s->offsets);
    free(s->compressed_block);
    free(s->uncompressed_block);
    s->offsets = nullptr;
    s->compressed_block = s->uncompressed_block = nullptr;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int cloop_open(BlockDriverState *bs, const char *filename, int)
{
    auto *s = static_cast<BDRVCloopState *>(bs->opaque);
    s->fd = image_file_open(filename, false);
    if (s->fd < 0)
        return s->fd;
    bs->read_only = 1;
    if (load_index(bs, s) != 0) {
        cloop_close(bs);
        return -1;
    }
    return 0;
}

// The caller must have checked that block is below n_blocks. On failure no block counts as loaded,
// and the next read tries again.
bool load_block(BDRVCloopState *s, uint32_t block)
{
    if (block == s->current_block)
        return true;
    // Cannot go negative, because load_index refused offsets that decrease.
    const size_t bytes = size_t(s->offsets[block + 1] - s->offsets[block]);
    s->current_block = s->n_blocks;  // until the buffer holds the new one whole
    if (!image_file_read(s->fd, int64_t(s->offsets[block]), s->compressed_block, bytes) ||
        !zlib_chunk_inflate(&s->zstream, s->compressed_block, bytes, s->uncompressed_block,
                            s->block_size))
        return false;
    s->current_block = block;
    return true;
}

// Returns 1 or -1 and never 0, as this format has no unstored sectors.
int read_sector(void *state, uint64_t sector, uint8_t *buf)
{
    auto *s = static_cast<BDRVCloopState *>(state);
    // With 128 sectors per block, sector 300 is in block 2 at index 44, which is byte 22528 of the
    // inflated block.
    const uint64_t block = sector / s->sectors_per_block;
    const uint32_t index = uint32_t(sector % s->sectors_per_block);
    if (block >= s->n_blocks || !load_block(s, uint32_t(block)))
        return -1;
    memcpy(buf, s->uncompressed_block + size_t(index) * 512, 512);
    return 1;
}

int cloop_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return image_read_sectors(bs->opaque, sector_num, buf, nb_sectors, read_sector);
}

}  // namespace

BlockDriver bdrv_cloop = {
    .format_name = "cloop",
    .instance_size = sizeof(BDRVCloopState),
    .bdrv_probe = cloop_probe,
    .bdrv_open = cloop_open,
    .bdrv_read = cloop_read,
    .bdrv_close = cloop_close,
};
