/*
 * Reads image files into host memory or, in pieces of up to 4096 bytes through a stack buffer,
 * into guest physical memory. The guest copies use the ROM write call and return the number of
 * bytes copied, so a short file or a read error shows as a smaller count.
 */
#include "dm/loader.h"

#include "dm/guest_memory.h"
#include "dm/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t piece = 4096;

}  // namespace

int get_image_size(const char *filename)
{
    struct stat st;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int size = fstat(fd, &st) == 0 ? int(st.st_size) : -1;
    close(fd);
    return size;
}

int load_image(const char *filename, uint8_t *addr)
{
    int size = get_image_size(filename);
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || size < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int ok = gorf_read_ok(fd, addr, size_t(size));
    close(fd);
    // A short read fails the whole load, although part of the image may already be at addr.
    return ok == 1 ? size : -1;
}

int fread_targphys(uint64_t dst_addr, size_t nbytes, FILE *f)
{
    uint8_t buf[piece];
    size_t done = 0;
    while (done < nbytes) {
        size_t want = nbytes - done < piece ? nbytes - done : piece;
        size_t got = fread(buf, 1, want, f);
        cpu_physical_memory_write_rom(dst_addr + done, buf, int(got));
        done += got;
        if (got != want)
            break;
    }
    return int(done);
}

int fread_targphys_ok(uint64_t dst_addr, size_t nbytes, FILE *f)
{
    return size_t(fread_targphys(dst_addr, nbytes, f)) == nbytes;
}

int read_targphys(int fd, uint64_t dst_addr, size_t nbytes)
{
    uint8_t buf[piece];
    size_t done = 0;
    while (done < nbytes) {
        size_t want = nbytes - done < piece ? nbytes - done : piece;
        ssize_t got = gorf_read(fd, buf, want);
        if (got <= 0)
            break;
        cpu_physical_memory_write_rom(dst_addr + done, buf, int(got));
        done += size_t(got);
        // A short piece ends the copy; what was read before still counts.
        if (size_t(got) != want)
            break;
    }
    return int(done);
}
