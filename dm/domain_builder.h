// The domain builder: the guest firmware, its memory map and the HVM
// information table written straight into guest RAM before the first run.
#pragma once

#include <stdint.h>

int hv_hvm_build(int handle, int domain, int memsize, const char *image_name);
char *hv_read_image(const char *filename, unsigned long *size);
int phys_ram_memcpy(uint64_t addr, const void *src, uint32_t length);
int phys_ram_memset(uint64_t addr, int value, uint32_t length);

#define E820_MAP_PAGE 0x90
#define E820_MAP_NR_OFFSET 0x1E8
#define E820_MAP_OFFSET 0x2D0
#define HVM_INFO_PFN 0x9F
#define HVM_INFO_OFFSET 0x800

struct __attribute__((packed)) e820entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};
static_assert(sizeof(e820entry) == 20);

struct hvm_info_table {
    char signature[8];  // "HVM INFO"
    uint32_t length;
    uint8_t checksum;
    uint8_t acpi_enabled;
    uint8_t apic_mode;
    uint8_t pad0;
    uint32_t nr_vcpus;
    uint8_t s4_enabled;
    uint8_t size_oem_strings;
    uint16_t pad1;
};
static_assert(sizeof(hvm_info_table) == 24);
static_assert(__builtin_offsetof(hvm_info_table, checksum) == 12);
static_assert(__builtin_offsetof(hvm_info_table, nr_vcpus) == 16);
static_assert(__builtin_offsetof(hvm_info_table, s4_enabled) == 20);
