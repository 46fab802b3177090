/*
 * Gives image drivers exact reads from a host file descriptor, tables checked against the file's
 * size before memory is taken for them, and a loop that turns a one-sector callback into a
 * multi-sector read.
 */
#include "dm/block/image_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dm/osdep.h"

int image_file_open(const char *filename, bool try_write)
{
    int fd = try_write ? open(filename, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        fd = open(filename, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

bool image_file_read(int fd, int64_t offset, void *buf, size_t n)
{
    // The seek moves the descriptor's own position, so two reads on one descriptor must not
    // interleave.
    return offset >= 0 && lseek(fd, offset, SEEK_SET) == offset && gorf_read_ok(fd, buf, n) == 1;
}

int64_t image_file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

uint32_t *image_file_read_table(int fd, int64_t offset, uint32_t count, bool big_endian)
{
    if (!image_file_holds(image_file_size(fd), offset, count, 4))
        return nullptr;
    // The extra byte keeps an empty table from asking for zero bytes, so null means failure only.
    auto *table = static_cast<uint32_t *>(malloc(size_t(count) * 4 + 1));
    if (!table || !image_file_read(fd, offset, table, size_t(count) * 4)) {
        free(table);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        const auto *p = reinterpret_cast<const uint8_t *>(&table[i]);
        table[i] = big_endian ? load_be32(p) : load_le32(p);
    }
    return table;
}

int image_read_sectors(void *state, int64_t sector_num, uint8_t *buf, int nb_sectors,
                       int (*read_one)(void *state, uint64_t sector, uint8_t *buf))
{
    for (int i = 0; i < nb_sectors; i++, buf += 512) {
        int r = read_one(state, uint64_t(sector_num) + unsigned(i), buf);
        if (r < 0)
            return -1;
        if (r == 0)
            memset(buf, 0, 512);
    }
    return 0;
}

bool image_file_holds(int64_t file_size, int64_t offset, uint64_t count, uint64_t entry_size)
{
    if (offset < 0 || file_size < offset || entry_size == 0)
        return false;
    // Dividing avoids an overflow in count * entry_size: 100 bytes, offset 64 and 4-byte entries
    // allow 36 / 4 = 9.
    return count <= uint64_t(file_size - offset) / entry_size;
}
