// Apple disk images, read-only, through their binary resource fork: a table
// of chunks (zlib-compressed, stored or zero-filled), one of which is kept
// inflated while consecutive sectors fall into it. A file whose fork cannot
// be walked is served as a raw file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "dm/block/block.h"
#include "dm/block/image_file.h"
#include "dm/block/zlib_chunk.h"

namespace {

// Opening a drive follows a pointer near the file's end to the fork, collects chunks through
// walk::add, then has prepare sort them and size two buffers for the largest. Reads go sector by
// sector: read_sector asks find_chunk for the covering chunk, load_chunk fills uncompressed_chunk
// unless that chunk is already in it, and 512 bytes are copied out. These steps share
// BDRVDMGState, whose current_chunk equals n_chunks while the buffer holds no complete chunk. The
// table must be complete and sorted before the first lookup, which is a binary search.
constexpr int64_t kInfoPointerFromEnd = 472;
constexpr uint32_t kInfoMagic = 0x100;
constexpr uint32_t kChunkList = 0x6D697368;  // "mish"
constexpr uint32_t kZlib = 0x80000005, kStored = 1, kZero = 2, kPartitionEnd = 0xFFFFFFFF;
// Big-endian fields of an entry: type at byte 0, first sector at 8, sector count at 16, file
// offset at 24, length at 32.
constexpr size_t kEntrySize = 40;
// A chunk is held whole in memory: larger ones are not believed.
constexpr uint64_t kMaxChunkBytes = 64u << 20;

struct dmg_chunk {
    uint32_t type;
    uint64_t offset, length;     // in the file
    uint64_t sector, sectorcount;  // on the disk
};

struct BDRVDMGState {
    int fd;
    uint32_t n_chunks;
    dmg_chunk *chunks;  // by first sector
    // Index of the chunk held in uncompressed_chunk, or n_chunks for none.
    uint32_t current_chunk;
    uint8_t *compressed_chunk;
    uint8_t *uncompressed_chunk;
    zlib_chunk zstream;
};

// Goes by the name alone, case-sensitively, and wants something before the ending: "disk.dmg"
// scores 2, while ".dmg" or a null name scores 0.
int dmg_probe(const uint8_t *, int, const char *filename)
{
    size_t len = filename ? strlen(filename) : 0;
    return len > 4 && strcmp(filename + len - 4, ".dmg") == 0 ? 2 : 0;
}

bool read_u32(int fd, int64_t offset, uint32_t *v)
{
    uint8_t b[4];
    if (!image_file_read(fd, offset, b, 4))
        return false;
    *v = load_be32(b);
    return true;
}

// The walk of the resource fork, as it appends chunks.
struct walk {
    BDRVDMGState *s;
    int64_t file_size;
    uint32_t capacity = 0;
    uint64_t base_sector = 0, base_offset = 0;  // of the current partition

    bool add(const dmg_chunk &c)
    {
        if (c.type == kPartitionEnd) {
            // The last kept chunk is already placed, so its end is absolute: after one that covers
            // sectors 6 and 7 the base becomes 8, and the next partition's sector 0 lands there. A
            // marker before any chunk leaves the bases alone.
            if (s->n_chunks) {
                const dmg_chunk &last = s->chunks[s->n_chunks - 1];
                base_sector = last.sector + last.sectorcount;
                base_offset = last.offset + last.length;
            }
            return true;
        }
        // Entries of other types are skipped without failing the walk; sectors that no kept chunk
        // covers fail when read.
        if (c.type != kZlib && c.type != kStored && c.type != kZero)
            return true;
        dmg_chunk placed = c;
        placed.sector += base_sector;
        placed.offset += base_offset;
        // A chunk must fit its buffers and, unless it is zeros, the file.
        if (placed.sectorcount == 0 || placed.sectorcount > kMaxChunkBytes / 512 ||
            placed.length > kMaxChunkBytes ||
            (c.type != kZero && !image_file_holds(file_size, int64_t(placed.offset), placed.length, 1)))
            return false;
        if (s->n_chunks == capacity) {
            capacity = capacity ? capacity * 2 : 16;
            // If realloc fails, the old array stays in s->chunks, where release still frees it.
            auto *grown = static_cast<dmg_chunk *>(realloc(s->chunks, capacity * sizeof(dmg_chunk)));
            if (!grown)
                return false;
            s->chunks = grown;
        }
        s->chunks[s->n_chunks++] = placed;
        return true;
    }

    bool chunk_list(int64_t at, uint32_t size)
    {
        // The size counts what follows its own field: 4 bytes of type, 200 of header, then the
        // entries. run passes only sizes of 244 or more, so the subtraction cannot wrap; 404 gives
        // 200 / 40 = 5 entries.
        const uint64_t entries = (uint64_t(size) - 204) / kEntrySize;
        at += 8 + 200;
        if (!image_file_holds(file_size, at, entries, kEntrySize))
            return false;
        for (uint64_t i = 0; i < entries; i++, at += kEntrySize) {
            uint8_t e[kEntrySize];
            // The values follow the field order of dmg_chunk, not of the entry: offset and length
            // come before sector and count.
            if (!image_file_read(s->fd, at, e, sizeof e) ||
                !add({load_be32(e), load_be64(e + 24), load_be64(e + 32), load_be64(e + 8),
                      load_be64(e + 16)}))
                return false;
        }
        return true;
    }

    // Any failure rejects the whole fork, even after chunks were added: dmg_open then drops them
    // and turns to the raw driver.
    bool run()
    {
        uint8_t pointer[8];
        if (file_size < kInfoPointerFromEnd ||
            !image_file_read(s->fd, file_size - kInfoPointerFromEnd, pointer, 8))
            return false;
        const int64_t info = int64_t(load_be64(pointer));
        uint32_t magic, length;
        if (info <= 0 || !read_u32(s->fd, info, &magic) || magic != kInfoMagic ||
            !read_u32(s->fd, info + 4, &length) || length == 0)
            return false;
        const int64_t end = info + length;
        for (int64_t at = info + 8 + 248; at < end;) {
            uint32_t size, type;
            if (!read_u32(s->fd, at, &size) || size == 0 || !read_u32(s->fd, at + 4, &type))
                return false;
            if (type == kChunkList && size >= 244 && !chunk_list(at, size))
                return false;
            // The size leaves out its own 4 bytes, so a resource of size 404 is followed by the
            // next one 408 bytes on. Other resource types, and lists too small for one entry, are
            // stepped over here.
            at += 4 + int64_t(size);
        }
        return true;
    }
};

// The buffers the largest chunk needs, the stream, and the disk's size.
bool prepare(BlockDriverState *bs, BDRVDMGState *s)
{
    std::stable_sort(s->chunks, s->chunks + s->n_chunks,
                     [](const dmg_chunk &a, const dmg_chunk &b) { return a.sector < b.sector; });
    uint64_t largest_length = 1, largest_count = 1, sectors = 0;
    for (uint32_t i = 0; i < s->n_chunks; i++) {
        const dmg_chunk &c = s->chunks[i];
        largest_length = std::max(largest_length, c.length);
        largest_count = std::max(largest_count, c.sectorcount);
        // The disk ends where the furthest chunk ends, so gaps between chunks count towards its
        // size.
        sectors = std::max(sectors, c.sector + c.sectorcount);
    }
    s->compressed_chunk = static_cast<uint8_t *>(malloc(size_t(largest_length) + 1));
    s->uncompressed_chunk = static_cast<uint8_t *>(malloc(size_t(largest_count) * 512));
    if (!s->compressed_chunk || !s->uncompressed_chunk || !zlib_chunk_init(&s->zstream))
        return false;
    s->current_chunk = s->n_chunks;
    bs->total_sectors = int64_t(sectors);
    return true;
}

// Serves both the close and a failed open. Clearing the pointers and the descriptor keeps a second
// call from freeing or closing them again.
void release(BDRVDMGState *s)
{
    zlib_chunk_end(&s->zstream);
    free(s->chunks);
    free(s->compressed_chunk);
    free(s->uncompressed_chunk);
    s->chunks = nullptr;
    s->compressed_chunk = s->uncompressed_chunk = nullptr;
    s->n_chunks = 0;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

void dmg_close(BlockDriverState *bs)
{
    release(static_cast<BDRVDMGState *>(bs->opaque));
}

// The drive goes on as a raw file, read-only as this driver made it.
int open_as_raw(BlockDriverState *bs, const char *filename, int flags)
{
    // The caller must have released what the old state points to; only the struct is freed here.
    // drv and opaque change together so that the raw driver is not handed the dmg state.
    free(bs->opaque);
    bs->drv = &bdrv_raw;
    bs->opaque = calloc(1, size_t(bdrv_raw.instance_size));
    if (!bs->opaque)
        return -1;
    int rc = bdrv_raw.bdrv_open(bs, filename, flags & ~BDRV_OPEN_ACCESS_MASK);
    // Only whole sectors count: a file of 1000 bytes has one.
    if (rc == 0)
        bs->total_sectors = bdrv_raw.bdrv_getlength(bs) >> 9;
    return rc;
}

int dmg_open(BlockDriverState *bs, const char *filename, int flags)
{
    auto *s = static_cast<BDRVDMGState *>(bs->opaque);
    s->fd = image_file_open(filename, false);
    if (s->fd < 0)
        return s->fd;
    bs->read_only = 1;
    walk w{s, image_file_size(s->fd)};
    if (!w.run() || !prepare(bs, s)) {
        // Must come before open_as_raw, which frees the state holding these pointers and the
        // descriptor.
        release(s);
        return open_as_raw(bs, filename, flags);
    }
    return 0;
}

// The chunk that holds the sector, or n_chunks for none.
uint32_t find_chunk(const BDRVDMGState *s, uint64_t sector)
{
    auto holds = [&](uint32_t i) {
        // The bound is tested first because current_chunk may be n_chunks. Comparing the distance
        // from the chunk's start avoids a sum that could overflow.
        return i < s->n_chunks && sector >= s->chunks[i].sector &&
               sector - s->chunks[i].sector < s->chunks[i].sectorcount;
    };
    if (holds(s->current_chunk))
        return s->current_chunk;
    const dmg_chunk *first = s->chunks, *end = s->chunks + s->n_chunks;
    const dmg_chunk *after = std::upper_bound(
        first, end, sector, [](uint64_t v, const dmg_chunk &c) { return v < c.sector; });
    // The candidate is the last chunk that starts at or before the sector: with starts 0, 4, 6 and
    // 8, sector 5 gives index 1. If none starts that early the index wraps, and the return tests
    // for that before it calls holds.
    uint32_t i = uint32_t(after - s->chunks) - 1;
    return after != s->chunks && holds(i) ? i : s->n_chunks;
}

bool load_chunk(BDRVDMGState *s, uint32_t i)
{
    if (i == s->current_chunk)
        return true;
    const dmg_chunk &c = s->chunks[i];
    const size_t bytes = size_t(c.sectorcount) * 512;
    s->current_chunk = s->n_chunks;  // until the buffer holds the new one whole
    switch (c.type) {
    case kZlib:
        if (!image_file_read(s->fd, int64_t(c.offset), s->compressed_chunk, size_t(c.length)) ||
            !zlib_chunk_inflate(&s->zstream, s->compressed_chunk, size_t(c.length),
                                s->uncompressed_chunk, bytes))
            return false;
        break;
    case kStored:
        // walk::add bounds length and sector count separately, so a stored chunk may claim more
        // bytes than its sectors take. Without this test the read could overrun the buffer and the
        // fill size below would wrap.
        if (c.length > bytes ||
            !image_file_read(s->fd, int64_t(c.offset), s->uncompressed_chunk, size_t(c.length)))
            return false;
        // A short stored chunk ends in zeros, never in an older chunk's bytes.
        memset(s->uncompressed_chunk + c.length, 0, bytes - size_t(c.length));
        break;
    // Only kZero arrives here, since walk::add keeps no other type.
    default:
        memset(s->uncompressed_chunk, 0, bytes);
        break;
    }
    s->current_chunk = i;
    return true;
}

int read_sector(void *state, uint64_t sector, uint8_t *buf)
{
    auto *s = static_cast<BDRVDMGState *>(state);
    const uint32_t chunk = find_chunk(s, sector);
    if (chunk == s->n_chunks || !load_chunk(s, chunk))
        return -1;
    // Sector 10 of a chunk that starts at sector 8 is copied from byte 1024 of the buffer.
    memcpy(buf, s->uncompressed_chunk + (sector - s->chunks[chunk].sector) * 512, 512);
    return 1;
}

int dmg_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return image_read_sectors(bs->opaque, sector_num, buf, nb_sectors, read_sector);
}

}  // namespace

BlockDriver bdrv_dmg = {
    .format_name = "dmg",
    .instance_size = sizeof(BDRVDMGState),
    .bdrv_probe = dmg_probe,
    .bdrv_open = dmg_open,
    .bdrv_read = dmg_read,
    .bdrv_close = dmg_close,
};
