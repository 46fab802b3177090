/*
 * Prepares a guest's memory from a firmware image. hv_hvm_build reads and checks the file, then
 * load_and_describe loads the ELF segments, writes the memory map and the information table,
 * clears five frames near the top of low RAM and puts a jump to the entry point at address 0.
 * Segment data pass from the ELF reader through the copy and fill hooks to phys_ram_memcpy and
 * phys_ram_memset. The hooks find the image through the global loading, which is set only around
 * elf_load_binary, so two builds must not overlap.
 */
#include "dm/domain_builder.h"

#include "dm/elf_log.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/zalt_win.h"
#include "include/shared/version.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// RAM beyond this limit is described to the guest as starting at 4 GB instead.
constexpr uint64_t low_ram_limit = 0xF0000000ull;
constexpr uint32_t page_size = 4096;

// The reader's destination is the load range's start, so its pointers are
// guest-physical addresses; the hooks take them back as offsets from that
// start, which holds also for a range above 4 GB.
elf_binary *loading;

uint64_t guest_address(void *dst)
{
    return loading->pstart + uint32_t(uintptr_t(dst) - uintptr_t(loading->dest));
}

void copy_hook(void *dst, const void *src, uint32_t n)
{
    phys_ram_memcpy(guest_address(dst), src, n);
}

void fill_hook(void *dst, uint32_t n)
{
    phys_ram_memset(guest_address(dst), 0, n);
}

uint64_t low_end_of(uint64_t mem)
{
    return mem > low_ram_limit ? low_ram_limit : mem;
}

int build_e820(int domain, uint64_t mem)
{
    uint8_t *page = static_cast<uint8_t *>(
        hv_map_foreign_range(hv_handle, domain, page_size, 3, E820_MAP_PAGE));
    if (!page)
        return -1;
    memset(page, 0, page_size);
    uint64_t low_end = low_end_of(mem);
    // Type 1 is usable RAM, type 2 reserved. For 128 MB low_end is 0x8000000: the fourth entry has
    // size 0x7EFB000 and ends at 0x7FFB000, the reserved one starts at 0x7FFC000, and the frame
    // between them is in no entry.
    e820entry entries[6] = {
        {0, 0x9FC00, 1},
        {0x9FC00, 0x400, 2},
        {0xE0000, 0x20000, 2},
        {0x100000, low_end - 0x105000, 1},
        {low_end - 0x4000, 0x4000, 2},
        {0x100000000ull, mem - low_ram_limit, 1},
    };
    // Up to the limit the sixth entry's size is zero or has wrapped below zero, so it must not be
    // counted.
    uint8_t count = mem > low_ram_limit ? 6 : 5;
    memcpy(page + E820_MAP_OFFSET, entries, count * sizeof *entries);
    page[E820_MAP_NR_OFFSET] = count;
    hv_munmap(page, page_size);
    return 0;
}

int build_hvm_info(int domain)
{
    uint8_t *page = static_cast<uint8_t *>(
        hv_map_foreign_range(hv_handle, domain, page_size, 3, HVM_INFO_PFN));
    if (!page)
        return -1;
    memset(page, 0, page_size);
    hvm_info_table info = {};
    memcpy(info.signature, "HVM INFO", 8);
    info.length = sizeof info;
    info.acpi_enabled = 1;
    info.apic_mode = 1;
    info.nr_vcpus = 1;
    // Summed while the checksum field is still 0; storing the negated sum makes all 24 bytes add
    // up to 0 modulo 256.
    uint8_t sum = 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&info);
    for (size_t i = 0; i < sizeof info; ++i)
        sum = uint8_t(sum + bytes[i]);
    info.checksum = uint8_t(-sum);
    memcpy(page + HVM_INFO_OFFSET, &info, sizeof info);
    hv_munmap(page, page_size);
    return 0;
}

int clear_top_frames(int domain, uint64_t mem)
{
    // For 128 MB these are frames 0x7FFB to 0x7FFF: the one missing from the memory map and the
    // four reserved ones. Above the limit they end just below 0xF0000000.
    unsigned long first = mem <= low_ram_limit ? (unsigned long)(mem / page_size) - 5 : 0xEFFFBul;
    for (unsigned long pfn = first; pfn < first + 5; ++pfn)
        if (hv_clear_domain_page(hv_handle, domain, pfn))
            return -1;
    return 0;
}

int write_entry_jump(int domain, uint64_t entry)
{
    // An entry point at 0 needs no jump, and writing one would overwrite the code there.
    if (!entry)
        return 0;
    uint8_t *page = static_cast<uint8_t *>(hv_map_foreign_range(hv_handle, domain, page_size, 3, 0));
    if (!page)
        return -1;
    // The jump counts from the end of its own five bytes: entry 0x100000 gives 0xFFFFB.
    uint32_t displacement = uint32_t(entry - 5);
    page[0] = 0xE9;
    memcpy(page + 1, &displacement, 4);
    hv_munmap(page, page_size);
    return 0;
}

int load_and_describe(int domain, int memsize, elf_binary *elf)
{
    uint64_t mem = uint64_t(memsize) << 20;
    elf_set_logfile(elf, stdout, 1);
    elf->copy = copy_hook;
    elf->fill = fill_hook;
    elf_parse_binary(elf);

    static char capabilities[VYR_CAPABILITIES_LEN];
    if (hv_version(hv_handle, VYRVER_capabilities, capabilities) < 0) {
        printf("Could not get Vyr capabilities\n (%d)", errno);
        return -1;
    }
    if (elf->pstart & (page_size - 1)) {
        printf("Guest OS must load to a page boundary.\n (%d)", errno);
        return -1;
    }
    uint64_t entry = elf_entry(elf);
    printf("VIRTUAL MEMORY ARRANGEMENT:\n"
           "  Loader:        %016" PRIx64 "->%016" PRIx64 "\n"
           "  TOTAL:         %016" PRIx64 "->%016" PRIx64 "\n"
           "  ENTRY ADDRESS: %016" PRIx64 "\n",
           elf->pstart, elf->pend, uint64_t(0), mem, entry);

    loading = elf;
    // A guest address dressed as a pointer: only the hooks may use it, and they translate it
    // before writing.
    elf->dest = reinterpret_cast<uint8_t *>(uintptr_t(elf->pstart));
    elf_load_binary(elf);
    loading = nullptr;

    if (build_e820(domain, mem) || build_hvm_info(domain) || clear_top_frames(domain, mem))
        return -1;
    // Taken from the real RAM size, not from memsize, which counts whole megabytes: with 0x850000
    // bytes and memsize 8 the shared page is at 0x84E000.
    uint64_t ram_top = phys_ram_size & ~uint64_t(page_size - 1);
    shared_page = reinterpret_cast<shared_iopage *>(phys_addr_vmap(ram_top - 0x2000));
    buffered_io_page = reinterpret_cast<buffered_iopage *>(phys_addr_vmap(ram_top - 0x4000));
    return write_entry_jump(domain, entry);
}

}  // namespace

// Returns the whole file in a block the caller must free, or null after printing the reason; size
// is written only on success.
char *hv_read_image(const char *filename, unsigned long *size)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Open of image file failed, err %ld\n", long(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        printf("Failed to get size of image file, err %ld\n", long(errno));
        close(fd);
        return nullptr;
    }
    unsigned long expected = (unsigned long)st.st_size;
    // malloc(0) may return null, which would look like a failed allocation; an empty file is left
    // for the caller to report.
    char *image = static_cast<char *>(malloc(expected ? expected : 1));
    if (!image) {
        printf("Failed to allocate %ld bytes for image.\n", long(expected));
        close(fd);
        return nullptr;
    }
    unsigned long done = 0;
    while (done < expected) {
        ssize_t n = read(fd, image + done, expected - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            printf("Image read failed, err %ld\n", long(errno));
            free(image);
            close(fd);
            return nullptr;
        }
        if (n == 0)
            break;
        done += (unsigned long)n;
    }
    close(fd);
    if (done != expected) {
        printf("Size mismatch, read %ld bytes, expected %ld\n", long(done), long(expected));
        free(image);
        return nullptr;
    }
    *size = expected;
    return image;
}

int phys_ram_memcpy(uint64_t addr, const void *src, uint32_t length)
{
    const uint8_t *from = static_cast<const uint8_t *>(src);
    while (length) {
        uint8_t *to = phys_addr_vmap(addr);
        if (!to)
            return 0;
        // Goes only to the end of the current page, since every page is translated anew: 0x1000
        // bytes at 0x100800 are copied as two pieces of 0x800.
        uint32_t l = page_size - uint32_t(addr & (page_size - 1));
        if (l > length)
            l = length;
        memcpy(to, from, l);
        addr += l;
        from += l;
        length -= l;
    }
    return 0;
}

int phys_ram_memset(uint64_t addr, int, uint32_t length)
{
    while (length) {
        uint8_t *to = phys_addr_vmap(addr);
        if (!to)
            return 0;
        uint32_t l = page_size - uint32_t(addr & (page_size - 1));
        if (l > length)
            l = length;
        memset(to, 0, l);
        addr += l;
        length -= l;
    }
    return 0;
}

int hv_hvm_build(int handle, int domain, int memsize, const char *image_name)
{
    printf("hv_hvm_build %d %d %d %s\n", handle, domain, memsize, image_name ? image_name : "");
    if (!image_name)
        return -1;
    unsigned long size = 0;
    char *image = hv_read_image(image_name, &size);
    if (!image)
        return -1;
    int rc = -1;
    elf_binary elf;
    // With 1 MB the map's fourth entry, low_end - 0x105000, would wrap below zero, so at least 2
    // MB are required. The size check protects the cast to 32 bits.
    if (size == 0)
        printf("Image required");
    else if (memsize > 1 && size <= 0xFFFFFFFFul && elf_init(&elf, image, uint32_t(size)) == 0)
        rc = load_and_describe(domain, memsize, &elf);
    free(image);
    return rc;
}
