// The host file of a foreign image format that a driver reads directly (not
// through a file drive): exact reads at byte offsets, the file's size, and
// the integers of the format's headers in either byte order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Opens the file read-only, or read-write first when `try_write` is set and
// read-only when that fails. Returns the descriptor or minus the error number.
int image_file_open(const char *filename, bool try_write);

// Reads exactly n bytes at the offset; false when they do not all arrive.
bool image_file_read(int fd, int64_t offset, void *buf, size_t n);

// The file's size in bytes, -1 when it cannot be told.
int64_t image_file_size(int fd);

// Whether a table of `count` entries of `entry_size` bytes at `offset` lies
// inside a file of `file_size` bytes: counts in a header are only believed
// as far as the file can hold them.
bool image_file_holds(int64_t file_size, int64_t offset, uint64_t count, uint64_t entry_size);

// Reads a table of `count` 32-bit entries at `offset` into a new array (to
// be freed), converted from the file's byte order; null when the file does
// not hold it whole or memory runs out.
uint32_t *image_file_read_table(int fd, int64_t offset, uint32_t count, bool big_endian);

// The sector loop of the formats: `read_one` fills one 512-byte sector of
// the disk and returns 1, or 0 for a sector that reads as zeros, or -1 to
// fail the whole request. Returns 0 or -1.
int image_read_sectors(void *state, int64_t sector_num, uint8_t *buf, int nb_sectors,
                       int (*read_one)(void *state, uint64_t sector, uint8_t *buf));

inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
