// The ELF reader: parses an ELF image held in memory, lays its loadable
// parts out at a destination and applies its relocations. Reads 32-bit and
// 64-bit images; every table and offset it follows is checked against the
// image's bytes, and every write against the load range.
#pragma once

#include <stdint.h>

struct elf_binary {
    const uint8_t *image;
    uint32_t size;
    uint8_t elfclass;          // 1: 32-bit, 2: 64-bit
    uint8_t data;              // 1: little-endian
    const void *ehdr;
    const char *sec_strtab;    // section names
    uint64_t sec_strtab_size;
    const void *sym_tab;       // symbol-table section header
    const char *sym_strtab;
    uint64_t sym_strtab_size;
    uint8_t *dest;
    uint64_t pstart;
    uint64_t pend;
    uint64_t reloc_offset;
    uint64_t bsd_symtab_pstart;
    uint64_t bsd_symtab_pend;
    int verbose;
    void (*copy)(void *dst, const void *src, uint32_t n);
    void (*fill)(void *dst, uint32_t n);
};

// Section-header fields the loader needs, read at the image's class.
struct elf_shdr_view {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
};

struct elf_sym_view {
    uint32_t name;
    uint64_t value;
    uint8_t info;
    uint16_t shndx;
};

// The reader's messages, in the host's debug-output format ("%I64x" for a
// 64-bit value): each program that builds the reader in supplies the sink.
void elf_log(const char *format, ...);

[[nodiscard]] int elf_init(elf_binary *elf, const void *image, uint32_t size);
void elf_enable_log(elf_binary *elf);
void elf_parse_binary(elf_binary *elf);
void elf_load_binary(elf_binary *elf);
[[nodiscard]] int elf_reloc(elf_binary *elf);

bool elf_is_elfbinary(const void *image, uint32_t size);
uint32_t elf_shdr_count(const elf_binary *elf);
uint32_t elf_phdr_count(const elf_binary *elf);
uint32_t elf_machine(const elf_binary *elf);
uint64_t elf_entry(const elf_binary *elf);
// Section by index; false beyond the count.
bool elf_shdr_by_index(const elf_binary *elf, uint32_t index, elf_shdr_view *out);
const char *elf_section_name(const elf_binary *elf, const elf_shdr_view *shdr);
// A section's bytes in the image (null for SHT_NOBITS).
const uint8_t *elf_section_start(const elf_binary *elf, const elf_shdr_view *shdr);
uint8_t *elf_get_ptr(const elf_binary *elf, uint64_t address);
uint32_t elf_sym_count(const elf_binary *elf);
bool elf_sym_by_index(const elf_binary *elf, uint32_t index, elf_sym_view *out);
// The first symbol with global binding whose name is `name`.
bool elf_sym_by_name(const elf_binary *elf, const char *name, elf_sym_view *out);
const char *elf_sym_name(const elf_binary *elf, const elf_sym_view *sym);
