/*
 * Routes guest-physical accesses either to device handlers or to the guest RAM mapped into this
 * process. cpu_physical_memory_rw cuts a request at page boundaries, asks iomem_index about each
 * piece and passes it to mmio_access or ram_access; the ld and st helpers and the debug access end
 * up there too. A device first registers its handlers, then places a region using the handle it
 * got back. The handler and region tables are file-wide state, and nothing here locks them.
 */
#include "dm/guest_memory.h"

#include "dm/cpu_record.h"

#include <stdlib.h>
#include <string.h>

uint8_t **vmapping_table;
uint64_t ram_size;
uint64_t phys_ram_size;
// One byte of flags per 4096-byte page, indexed by page number; it may be null.
uint8_t *phys_ram_dirty;

namespace {

struct mmio_space {
    uint64_t start;
    uint32_t size;
    uint32_t io_index;
};

mmio_space mmio[MAX_MMIO_REGIONS];
int mmio_cnt;

CPUReadMemoryFunc *io_mem_read[IO_MEM_NB_ENTRIES][3];
CPUWriteMemoryFunc *io_mem_write[IO_MEM_NB_ENTRIES][3];
void *io_mem_opaque[IO_MEM_NB_ENTRIES];
// Numbering starts at 1 because iomem_index returns 0 for an address outside the regions.
int io_mem_nb = 1;

constexpr uint64_t page_size = 4096;

uint32_t load_le(const uint8_t *p, int width)
{
    uint32_t value = 0;
    // Goes from the highest byte down, so the bytes 0x34 0x12 give 0x1234 whatever the host's byte
    // order.
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

void store_le(uint8_t *p, int width, uint32_t value)
{
    for (int i = 0; i < width; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// One MMIO access of the widest width the address and length allow.
int mmio_access(int index, uint64_t addr, uint8_t *buf, int l, int is_write)
{
    // With four bytes left at an address ending in 1 this gives 1, and the caller's next rounds
    // give 2 and then 1. The slot follows the byte, word, long order of the handler tables.
    int width = (l >= 4 && !(addr & 3)) ? 4 : (l >= 2 && !(addr & 1)) ? 2 : 1;
    int slot = width == 4 ? 2 : width == 2 ? 1 : 0;
    void *opaque = io_mem_opaque[index];
    if (is_write) {
        if (io_mem_write[index][slot])
            io_mem_write[index][slot](opaque, addr, load_le(buf, width));
    } else {
        // A missing read handler yields all ones, as absent RAM does; a missing write handler
        // drops the data.
        uint32_t value = io_mem_read[index][slot] ? io_mem_read[index][slot](opaque, addr)
                                                  : 0xFFFFFFFFu;
        store_le(buf, width, value);
    }
    return width;
}

void ram_access(uint64_t addr, uint8_t *buf, int l, int is_write)
{
    // One translation serves the whole piece: the caller keeps it within a page, and a chunk is a
    // whole number of pages.
    uint8_t *ram = phys_addr_vmap(addr);
    if (!ram) {
        if (!is_write)
            memset(buf, 0xFF, size_t(l));
        return;
    }
    if (is_write)
        memcpy(ram, buf, size_t(l));
    else
        memcpy(buf, ram, size_t(l));
}

// Whether an MMIO region lies over any of [addr, end).
bool mmio_overlays(uint64_t addr, uint64_t end)
{
    for (int i = 0; i < mmio_cnt; ++i)
        if (mmio[i].start < end && addr < mmio[i].start + mmio[i].size)
            return true;
    return false;
}

}  // namespace

uint8_t *phys_ram_span(uint64_t addr, uint32_t len)
{
    if (len == 0)
        return nullptr;
    // Taking the last byte rather than the end lets a span that finishes exactly on a chunk
    // boundary still count as one chunk.
    uint64_t last = addr + len - 1;
    uint8_t *p = phys_addr_vmap(addr);
    if (!p || last >= ram_size || (addr >> GUEST_CHUNK_SHIFT) != (last >> GUEST_CHUNK_SHIFT))
        return nullptr;
    return mmio_overlays(addr, last + 1) ? nullptr : p;
}

bool guest_ram_holds(uint64_t addr, uint64_t len)
{
    // The first test keeps the subtraction from going below zero, and the second keeps the
    // addition from overflowing. An empty range at ram_size passes.
    if (addr > ram_size || len > ram_size - addr || addr + len > 0x100000000ull)
        return false;
    uint64_t end = addr + len;
    // Setting the low 25 bits and adding one moves to the next chunk, as from 0x1FFFFF8 to
    // 0x2000000, so each chunk is looked up once.
    for (uint64_t a = addr; a < end; a = (a | ((1ull << GUEST_CHUNK_SHIFT) - 1)) + 1)
        if (!phys_addr_vmap(a))
            return false;
    return !mmio_overlays(addr, end);
}

void cpu_physical_memory_rw(uint64_t addr, uint8_t *buf, int len, int is_write)
{
    while (len > 0) {
        // At 0xFFE with four bytes asked for, the first piece is two bytes long.
        int l = int(page_size - (addr & (page_size - 1)));
        if (l > len)
            l = len;
        // MMIO is looked up first, so a region hides the RAM beneath it. mmio_access may take less
        // than the piece, hence the new value of l.
        if (int index = iomem_index(addr))
            l = mmio_access(index, addr, buf, l, is_write);
        else
            ram_access(addr, buf, l, is_write);
        addr += uint64_t(l);
        buf += l;
        len -= l;
    }
}

void cpu_physical_memory_read(uint64_t addr, void *buf, int len)
{
    cpu_physical_memory_rw(addr, static_cast<uint8_t *>(buf), len, 0);
}

void cpu_physical_memory_write(uint64_t addr, const void *buf, int len)
{
    cpu_physical_memory_rw(addr, static_cast<uint8_t *>(const_cast<void *>(buf)), len, 1);
}

void cpu_physical_memory_write_rom(uint64_t addr, const uint8_t *buf, int len)
{
    // RAM carries no read-only marking here, so filling a ROM is an ordinary write.
    cpu_physical_memory_write(addr, buf, len);
}

uint64_t cpu_get_phys_page_debug(CPUX86State *, uint64_t addr)
{
    // Addresses pass through unchanged, so the debug access below treats what it is given as
    // guest-physical.
    return addr;
}

int cpu_memory_rw_debug(CPUX86State *env, uint64_t addr, uint8_t *buf, int len, int is_write)
{
    while (len > 0) {
        uint64_t page = addr & ~(page_size - 1);
        uint64_t phys = cpu_get_phys_page_debug(env, page);
        int l = int(page + page_size - addr);
        if (l > len)
            l = len;
        cpu_physical_memory_rw(phys + (addr & (page_size - 1)), buf, l, is_write);
        addr += uint64_t(l);
        buf += l;
        len -= l;
    }
    return 0;
}

void cpu_physical_memory_reset_dirty(uint64_t start, uint64_t end, int dirty_flags)
{
    if (!phys_ram_dirty)
        return;
    // The range is rounded outward: 0x1800 to 0x2001 becomes 0x1000 to 0x3000, which clears the
    // flags on pages 1 and 2. The loop also stops at the last page of RAM.
    uint64_t first = start & ~(page_size - 1);
    uint64_t last = (end + page_size - 1) & ~(page_size - 1);
    uint64_t pages = phys_ram_size / page_size;
    for (uint64_t page = first / page_size; page < last / page_size && page < pages; ++page)
        phys_ram_dirty[page] &= uint8_t(~dirty_flags);
}

uint32_t ldub_phys(uint64_t addr)
{
    uint8_t v[1];
    cpu_physical_memory_read(addr, v, 1);
    return v[0];
}

uint32_t lduw_phys(uint64_t addr)
{
    uint8_t v[2];
    cpu_physical_memory_read(addr, v, 2);
    return load_le(v, 2);
}

uint32_t ldl_phys(uint64_t addr)
{
    uint8_t v[4];
    cpu_physical_memory_read(addr, v, 4);
    return load_le(v, 4);
}

uint64_t ldq_phys(uint64_t addr)
{
    uint8_t v[8];
    cpu_physical_memory_read(addr, v, 8);
    return uint64_t(load_le(v + 4, 4)) << 32 | load_le(v, 4);
}

void stb_phys(uint64_t addr, uint32_t value)
{
    uint8_t v[1];
    store_le(v, 1, value);
    cpu_physical_memory_write(addr, v, 1);
}

void stw_phys(uint64_t addr, uint32_t value)
{
    uint8_t v[2];
    store_le(v, 2, value);
    cpu_physical_memory_write(addr, v, 2);
}

void stl_phys(uint64_t addr, uint32_t value)
{
    uint8_t v[4];
    store_le(v, 4, value);
    cpu_physical_memory_write(addr, v, 4);
}

void stq_phys(uint64_t addr, uint64_t value)
{
    uint8_t v[8];
    store_le(v, 4, uint32_t(value));
    store_le(v + 4, 4, uint32_t(value >> 32));
    cpu_physical_memory_write(addr, v, 8);
}

void stl_phys_notdirty(uint64_t addr, uint32_t value)
{
    // Writes through this file leave phys_ram_dirty alone, so the plain store already fits.
    stl_phys(addr, value);
}

int cpu_register_io_memory(int io_index, CPUReadMemoryFunc **mem_read,
                           CPUWriteMemoryFunc **mem_write, void *opaque)
{
    // Zero or a negative index asks for the next free number; a positive one names the set to fill
    // or replace.
    if (io_index <= 0) {
        if (io_mem_nb >= IO_MEM_NB_ENTRIES)
            return -1;
        io_index = io_mem_nb++;
    } else if (io_index >= IO_MEM_NB_ENTRIES) {
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        io_mem_read[io_index][i] = mem_read[i];
        io_mem_write[io_index][i] = mem_write[i];
    }
    io_mem_opaque[io_index] = opaque;
    // The handle is the index shifted left, so set 7 becomes 112; iomem_index shifts it back.
    // Failure is -1.
    return io_index << IO_MEM_SHIFT;
}

void cpu_register_physical_memory(uint64_t start_addr, uint32_t size, uint32_t io_index)
{
    for (int i = 0; i < mmio_cnt; ++i) {
        // The start address identifies a region: registering there again resizes it in place and
        // takes no new entry.
        if (mmio[i].start == start_addr) {
            mmio[i].size = size;
            mmio[i].io_index = io_index;
            return;
        }
    }
    if (mmio_cnt == MAX_MMIO_REGIONS) {
        fprintf(logfile, "too many mmio regions\n");
        exit(-1);
    }
    mmio[mmio_cnt++] = {start_addr, size, io_index};
}

int iomem_index(uint64_t addr)
{
    if (addr >= 0x100000000ull)
        return 0;
    uint32_t a = uint32_t(addr);
    for (int i = 0; i < mmio_cnt; ++i) {
        uint32_t start = uint32_t(mmio[i].start);
        // Comparing the offset avoids start + size, which would wrap to 0 in 32 bits for a region
        // ending at 4 GB. Where regions overlap, the earlier entry wins.
        if (start <= a && a - start < mmio[i].size)
            return int(mmio[i].io_index >> IO_MEM_SHIFT);
    }
    return 0;
}

int unregister_iomem(uint64_t addr)
{
    if (addr < 0x100000000ull) {
        uint32_t a = uint32_t(addr);
        for (int i = 0; i < mmio_cnt; ++i) {
            uint32_t start = uint32_t(mmio[i].start);
            // An address anywhere inside the region will do, not just its start. At most one
            // region goes, and the result is 0 even if none matched.
            if (start <= a && a - start < mmio[i].size) {
                fprintf(logfile, "squash iomem [%llx, %llx).\n",
                        (unsigned long long)mmio[i].start,
                        (unsigned long long)(mmio[i].start + mmio[i].size));
                // The entry goes, so that a region the guest keeps moving
                // never fills the table; the others keep their order.
                for (int j = i + 1; j < mmio_cnt; ++j)
                    mmio[j - 1] = mmio[j];
                --mmio_cnt;
                break;
            }
        }
    }
    return 0;
}

CPUReadMemoryFunc **cpu_get_io_memory_read(int io_index)
{
    // The mask keeps the index inside the table. The caller gets the live row of three handlers,
    // not a copy.
    return io_mem_read[(io_index >> IO_MEM_SHIFT) & (IO_MEM_NB_ENTRIES - 1)];
}

CPUWriteMemoryFunc **cpu_get_io_memory_write(int io_index)
{
    return io_mem_write[(io_index >> IO_MEM_SHIFT) & (IO_MEM_NB_ENTRIES - 1)];
}
