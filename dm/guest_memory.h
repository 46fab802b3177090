// Guest-physical memory as the device models see it: RAM through the chunk
// table that maps guest RAM into the process 32 MB at a time, and MMIO
// regions served by tables of byte, word and long handlers.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CPUX86State;

typedef uint32_t CPUReadMemoryFunc(void *opaque, uint64_t addr);
typedef void CPUWriteMemoryFunc(void *opaque, uint64_t addr, uint32_t value);

#define GUEST_CHUNK_SHIFT 25  // 8192 pages per chunk
#define MAX_MMIO_REGIONS 32
#define IO_MEM_NB_ENTRIES 256
#define IO_MEM_SHIFT 4

extern uint8_t **vmapping_table;
extern uint64_t ram_size;
extern uint64_t phys_ram_size;
extern uint8_t *phys_ram_dirty;

// The process address of a guest-physical address in RAM, or null. Inline:
// devices translate each descriptor and buffer they touch.
inline uint8_t *phys_addr_vmap(uint64_t addr)
{
    if (addr >= 0x100000000ull || addr >= ram_size || !vmapping_table)
        return nullptr;
    uint8_t *chunk = vmapping_table[addr >> GUEST_CHUNK_SHIFT];
    if (!chunk)
        return nullptr;
    return chunk + (addr & ((1u << GUEST_CHUNK_SHIFT) - 1));
}
// The process address of [addr, addr + len) when all of it is RAM in one
// mapping and no MMIO region overlays it, or null: a device may then copy
// into or out of it directly.
uint8_t *phys_ram_span(uint64_t addr, uint32_t len);
// Whether the `len` bytes at `addr` are all guest RAM, none of them MMIO: a
// bus master's rings and buffers must be.
bool guest_ram_holds(uint64_t addr, uint64_t len);

void cpu_physical_memory_rw(uint64_t addr, uint8_t *buf, int len, int is_write);
void cpu_physical_memory_read(uint64_t addr, void *buf, int len);
void cpu_physical_memory_write(uint64_t addr, const void *buf, int len);
void cpu_physical_memory_write_rom(uint64_t addr, const uint8_t *buf, int len);
int cpu_memory_rw_debug(CPUX86State *env, uint64_t addr, uint8_t *buf, int len, int is_write);
uint64_t cpu_get_phys_page_debug(CPUX86State *env, uint64_t addr);
void cpu_physical_memory_reset_dirty(uint64_t start, uint64_t end, int dirty_flags);

uint32_t ldub_phys(uint64_t addr);
uint32_t lduw_phys(uint64_t addr);
uint32_t ldl_phys(uint64_t addr);
uint64_t ldq_phys(uint64_t addr);
void stb_phys(uint64_t addr, uint32_t value);
void stw_phys(uint64_t addr, uint32_t value);
void stl_phys(uint64_t addr, uint32_t value);
void stq_phys(uint64_t addr, uint64_t value);
void stl_phys_notdirty(uint64_t addr, uint32_t value);

int cpu_register_io_memory(int io_index, CPUReadMemoryFunc **mem_read,
                           CPUWriteMemoryFunc **mem_write, void *opaque);
void cpu_register_physical_memory(uint64_t start_addr, uint32_t size, uint32_t io_index);
int iomem_index(uint64_t addr);
int unregister_iomem(uint64_t addr);
CPUReadMemoryFunc **cpu_get_io_memory_read(int io_index);
CPUWriteMemoryFunc **cpu_get_io_memory_write(int io_index);
