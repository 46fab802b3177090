/*
 * Reads a 32-bit or 64-bit ELF image held in memory, copies its loadable parts into a block at
 * elf->dest and patches relocations there. elf_init checks the image's tables and ranges first,
 * and the later steps lean on those checks instead of repeating them. elf_parse_binary then works
 * out the address range to load, elf_load_binary fills the block, and elf_reloc adjusts words
 * already in it, so the calls must come in that order. The elf_binary struct carries all state
 * between the steps. Since elf_init clears it, the caller must set dest, reloc_offset and the copy
 * and fill hooks afterwards, with dest in place before loading.
 */
#include "driver/elf_reader.h"

#include <elf.h>
#include <string.h>

namespace {

// Reads one field through the 32-bit or 64-bit layout and widens it to 64 bits, so callers need
// only one code path. Any class other than ELFCLASS64 is read as 32-bit, which is why elf_init
// must reject unknown classes before the first use.
#define ELF_FIELD(elf, ptr, t32, t64, field) \
    ((elf)->elfclass == ELFCLASS64 ? (uint64_t)((const t64 *)(ptr))->field \
                                   : (uint64_t)((const t32 *)(ptr))->field)
#define EHDR(elf, field) ELF_FIELD(elf, (elf)->ehdr, Elf32_Ehdr, Elf64_Ehdr, field)

// Failures always print; progress lines only while the log level is set.
#define elf_err(elf, ...) elf_log(__VA_ARGS__)
// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if/else.
// The arguments are not evaluated while verbose is 0, so they must not have needed side effects.
#define elf_msg(elf, ...) \
    do { if ((elf)->verbose) elf_log(__VA_ARGS__); } while (0)

// Compares against the space left after offset instead of adding, because offset + size could wrap
// and look small. With a 100-byte image, offset 90 and size 10 pass, size 11 fails, and offset 100
// passes only with size 0.
bool in_image(const elf_binary *elf, uint64_t offset, uint64_t size)
{
    return offset <= elf->size && size <= elf->size - offset;
}

// A range ending exactly at 2^64 counts as wrapping, because its end can't be held in 64 bits:
// start 0xFFFFFFFFFFFFF000 with size 0x1000 gives 0x1000 > 0xFFF, so true.
bool wraps(uint64_t start, uint64_t size)
{
    return size > ~0ull - start;
}

// start + size, or all ones where the sum would wrap (for messages).
uint64_t end_of(uint64_t start, uint64_t size)
{
    return wraps(start, size) ? ~0ull : start + size;
}

// Does no bounds check of its own: index must be below e_shnum, and elf_init must have found the
// whole table inside the image. Stepping by e_shentsize instead of the struct size allows for
// entries longer than the fields read here.
const uint8_t *shdr_ptr(const elf_binary *elf, uint32_t index)
{
    return elf->image + EHDR(elf, e_shoff) + uint64_t(index) * EHDR(elf, e_shentsize);
}

const uint8_t *phdr_ptr(const elf_binary *elf, uint32_t index)
{
    return elf->image + EHDR(elf, e_phoff) + uint64_t(index) * EHDR(elf, e_phentsize);
}

// Program header fields widened to 64 bits, the same for both classes. The load address is taken
// from the physical address, paddr; the virtual address is not kept.
struct phdr_view {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

// Returns false and leaves *out untouched when index is past the last entry. Callers that loop up
// to elf_phdr_count can therefore ignore the result.
bool phdr_by_index(const elf_binary *elf, uint32_t index, phdr_view *out)
{
    if (index >= elf_phdr_count(elf))
        return false;
    const uint8_t *p = phdr_ptr(elf, index);
    out->type = uint32_t(ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_type));
    out->flags = uint32_t(ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_flags));
    out->offset = ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_offset);
    out->paddr = ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_paddr);
    out->filesz = ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_filesz);
    out->memsz = ELF_FIELD(elf, p, Elf32_Phdr, Elf64_Phdr, p_memsz);
    return true;
}

// A PT_LOAD segment that is neither executable nor writable does not count as loadable. elf_init,
// elf_parse_binary and elf_load_binary all use this one test, so a segment that gets loaded is
// also one that was checked and measured; a change here affects all three.
bool phdr_is_loadable(const phdr_view &p)
{
    return p.type == PT_LOAD && (p.flags & (PF_X | PF_W));
}

bool section_is_loaded(const elf_shdr_view &s)
{
    return s.flags & SHF_ALLOC;
}

// Whether [address, address + size) lies inside the load range.
bool in_load_range(const elf_binary *elf, uint64_t address, uint64_t size)
{
    // The first test rejects an empty range, which is what elf_parse_binary leaves when nothing is
    // loadable and what elf_init leaves before parsing. The size is compared with the room left,
    // so the check itself can't wrap.
    return elf->pend > elf->pstart && address >= elf->pstart && address <= elf->pend &&
           size <= elf->pend - address;
}

// The caller's hook takes precedence over memcpy. Only loading goes through the hooks; the
// relocation handlers write to the block directly, so dest must be plainly writable when elf_reloc
// runs.
void copy_bytes(const elf_binary *elf, void *dst, const void *src, uint32_t n)
{
    if (elf->copy)
        elf->copy(dst, src, n);
    else
        memcpy(dst, src, n);
}

void fill_zero(const elf_binary *elf, void *dst, uint32_t n)
{
    // The hook receives no fill value, so it has to write zeros itself to match the memset path.
    if (elf->fill)
        elf->fill(dst, n);
    else
        memset(dst, 0, n);
}

// Indexed by relocation type number, so order matters. The two nullptr entries hold places 12 and
// 13 and keep R_386_TLS_TPOFF at 14; reloc_name treats them as unknown.
const char *const i386_reloc_names[] = {
    "R_386_NONE", "R_386_32", "R_386_PC32", "R_386_GOT32", "R_386_PLT32", "R_386_COPY",
    "R_386_GLOB_DAT", "R_386_JMP_SLOT", "R_386_RELATIVE", "R_386_GOTOFF", "R_386_GOTPC",
    "R_386_32PLT", nullptr, nullptr, "R_386_TLS_TPOFF", "R_386_TLS_IE", "R_386_TLS_GOTIE",
    "R_386_TLS_LE", "R_386_TLS_GD", "R_386_TLS_LDM", "R_386_16", "R_386_PC16", "R_386_8",
    "R_386_PC8", "R_386_TLS_GD_32", "R_386_TLS_GD_PUSH", "R_386_TLS_GD_CALL",
    "R_386_TLS_GD_POP", "R_386_TLS_LDM_32", "R_386_TLS_LDM_PUSH", "R_386_TLS_LDM_CALL",
    "R_386_TLS_LDM_POP", "R_386_TLS_LDO_32", "R_386_TLS_IE_32", "R_386_TLS_LE_32",
    "R_386_TLS_DTPMOD32", "R_386_TLS_DTPOFF32", "R_386_TLS_TPOFF32",
};

const char *const x86_64_reloc_names[] = {
    "R_X86_64_NONE", "R_X86_64_64", "R_X86_64_PC32", "R_X86_64_GOT32", "R_X86_64_PLT32",
    "R_X86_64_COPY", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT", "R_X86_64_RELATIVE",
    "R_X86_64_GOTPCREL", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_PC16",
    "R_X86_64_8", "R_X86_64_PC8", "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64",
    "R_X86_64_TPOFF64", "R_X86_64_TLSGD", "R_X86_64_TLSLD", "R_X86_64_DTPOFF32",
    "R_X86_64_GOTTPOFF", "R_X86_64_TPOFF32",
};

// Used for messages only. A name found here does not mean that the type is supported: the handlers
// accept far fewer types than the tables list.
const char *reloc_name(uint32_t machine, uint32_t type)
{
    const char *const *names;
    uint32_t count;
    if (machine == EM_386) {
        names = i386_reloc_names;
        count = sizeof i386_reloc_names / sizeof *i386_reloc_names;
    } else if (machine == EM_X86_64) {
        names = x86_64_reloc_names;
        count = sizeof x86_64_reloc_names / sizeof *x86_64_reloc_names;
    } else {
        return "unknown mach";
    }
    return type < count && names[type] ? names[type] : "unknown rela";
}

// Width of the word each relocation type writes (for the bounds check).
uint32_t reloc_width(uint32_t machine, uint32_t type)
{
    // R_X86_64_64 is the only handled type that writes 8 bytes. Unsupported types also get 4 here,
    // and their handler refuses them later. A new handler case with another width must be added
    // here too, or the bounds check would cover the wrong number of bytes.
    return machine == EM_X86_64 && type == R_X86_64_64 ? 8 : 4;
}

// Adds to the word already in the block, which holds the addend for entries that carry none of
// their own. The section must therefore be loaded first, and a second pass over the same block
// would add everything again.
int reloc_i386(elf_binary *elf, uint32_t type, uint64_t place, uint64_t value)
{
    uint32_t *p = reinterpret_cast<uint32_t *>(elf_get_ptr(elf, place));
    uint32_t base = uint32_t(uintptr_t(elf->dest));
    switch (type) {
    case R_386_32:
        *p += uint32_t(value + elf->reloc_offset) + base;
        return 0;
    // Subtracting the address of the word makes the result relative to it. As p is dest + (place -
    // pstart), the dest in base cancels out and the sum, modulo 2^32, equals value + reloc_offset
    // + pstart - place.
    case R_386_PC32:
        *p += uint32_t(value + elf->reloc_offset) + base - uint32_t(uintptr_t(p));
        return 0;
    default:
        return -1;
    }
}

// Overwrites the word instead of adding to it, so the addend has to arrive inside value. memcpy is
// used because place need not be aligned.
int reloc_x86_64(elf_binary *elf, uint32_t type, uint64_t place, uint64_t value)
{
    uint8_t *p = elf_get_ptr(elf, place);
    switch (type) {
    case R_X86_64_64: {
        uint64_t v = value + elf->reloc_offset;
        memcpy(p, &v, 8);
        return 0;
    }
    // reloc_offset is left out because it would shift the target and the place alike. With value
    // 0x1FFC and place 0x1010, the word becomes 0xFEC.
    case R_X86_64_PC32: {
        uint32_t v = uint32_t(value - place);
        memcpy(p, &v, 4);
        return 0;
    }
    // The word will be zero-extended when used, so the upper 32 bits of the full value must be
    // zero. 0x80000000 passes, while 0xFFFFFFFF80000000 is refused.
    case R_X86_64_32: {
        uint64_t full = value + elf->reloc_offset;
        uint32_t v = uint32_t(full);
        if (uint64_t(v) != full) {
            elf_err(elf, "R_X86_64_32 overflow: 0x%x != 0x%I64x\n", v, full);
            return -1;
        }
        memcpy(p, &v, 4);
        return 0;
    }
    // The word will be sign-extended when used, so extending the low half must give back the full
    // value. 0xFFFFFFFF80000000 passes, while 0x80000000 is refused, the reverse of R_X86_64_32.
    case R_X86_64_32S: {
        uint64_t full = value + elf->reloc_offset;
        uint32_t v = uint32_t(full);
        if (uint64_t(int64_t(int32_t(v))) != full) {
            elf_err(elf, "R_X86_64_32S overflow: 0x%x != 0x%I64x\n", v, full);
            return -1;
        }
        memcpy(p, &v, 4);
        return 0;
    }
    default:
        return -1;
    }
}

typedef int (*reloc_handler)(elf_binary *, uint32_t, uint64_t, uint64_t);

struct machine_relocs {
    reloc_handler handler;
    uint8_t elfclass;   // the entries and words each handler reads
};

// A machine's handler serves only images of its own class.
reloc_handler handler_for(uint32_t machine, uint8_t elfclass)
{
    // Indexed by machine number; EM_X86_64 is 62, hence 63 slots. Unfilled slots are zero from
    // static storage, and class 0 matches neither valid class, so other machines yield nullptr.
    // Supporting a higher machine number needs a larger table and a changed limit below.
    static machine_relocs table[63];
    table[EM_386] = {reloc_i386, ELFCLASS32};
    table[EM_X86_64] = {reloc_x86_64, ELFCLASS64};
    if (machine >= 63 || table[machine].elfclass != elfclass)
        return nullptr;
    return table[machine].handler;
}

}  // namespace

// The size test runs first so that memcmp never reads past a buffer shorter than the four magic
// bytes.
bool elf_is_elfbinary(const void *image, uint32_t size)
{
    return size >= SELFMAG && memcmp(image, ELFMAG, SELFMAG) == 0;
}

uint32_t elf_shdr_count(const elf_binary *elf)
{
    return uint32_t(EHDR(elf, e_shnum));
}

uint32_t elf_phdr_count(const elf_binary *elf)
{
    return uint32_t(EHDR(elf, e_phnum));
}

uint32_t elf_machine(const elf_binary *elf)
{
    return uint32_t(EHDR(elf, e_machine));
}

uint64_t elf_entry(const elf_binary *elf)
{
    return EHDR(elf, e_entry);
}

// Returns false, with *out untouched, for an index past the table. This is what lets callers pass
// indexes taken straight from the file, such as link, info or a symbol's shndx, and act on the
// result.
bool elf_shdr_by_index(const elf_binary *elf, uint32_t index, elf_shdr_view *out)
{
    if (index >= elf_shdr_count(elf))
        return false;
    const uint8_t *s = shdr_ptr(elf, index);
    out->name = uint32_t(ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_name));
    out->type = uint32_t(ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_type));
    out->flags = ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_flags);
    out->addr = ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_addr);
    out->offset = ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_offset);
    out->size = ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_size);
    out->link = uint32_t(ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_link));
    out->info = uint32_t(ELF_FIELD(elf, s, Elf32_Shdr, Elf64_Shdr, sh_info));
    return true;
}

// The returned pointer is into the image, so it lives only as long as the image does. Reading it
// as a C string is bounded because elf_init drops a table that does not end in a zero byte.
const char *elf_section_name(const elf_binary *elf, const elf_shdr_view *shdr)
{
    if (!elf->sec_strtab || shdr->name >= elf->sec_strtab_size)
        return "unknown";
    return elf->sec_strtab + shdr->name;
}

// A SHT_NOBITS section has no bytes in the file, so it yields nullptr and callers must test for
// that. For other types the offset was checked in elf_init, provided that the view came from this
// image.
const uint8_t *elf_section_start(const elf_binary *elf, const elf_shdr_view *shdr)
{
    return shdr->type == SHT_NOBITS ? nullptr : elf->image + shdr->offset;
}

// Maps an address in the ELF's own numbering to the block: with pstart 0x100000, address 0x100200
// becomes dest + 0x200. There is no range check, so callers run in_load_range first.
uint8_t *elf_get_ptr(const elf_binary *elf, uint64_t address)
{
    return elf->dest + (address - elf->pstart);
}

// sym_tab points to the section header of the symbol table, not to the symbols, so the byte size
// is read from there and divided by the entry size for the class. Without a symbol table the count
// is 0, which makes each lookup by index fail.
uint32_t elf_sym_count(const elf_binary *elf)
{
    if (!elf->sym_tab)
        return 0;
    elf_shdr_view s;
    const uint8_t *p = static_cast<const uint8_t *>(elf->sym_tab);
    s.size = ELF_FIELD(elf, p, Elf32_Shdr, Elf64_Shdr, sh_size);
    uint32_t entry = elf->elfclass == ELFCLASS64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    return uint32_t(s.size / entry);
}

bool elf_sym_by_index(const elf_binary *elf, uint32_t index, elf_sym_view *out)
{
    if (index >= elf_sym_count(elf))
        return false;
    const uint8_t *sh = static_cast<const uint8_t *>(elf->sym_tab);
    uint64_t off = ELF_FIELD(elf, sh, Elf32_Shdr, Elf64_Shdr, sh_offset);
    uint32_t entry = elf->elfclass == ELFCLASS64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    const uint8_t *p = elf->image + off + uint64_t(index) * entry;
    out->name = uint32_t(ELF_FIELD(elf, p, Elf32_Sym, Elf64_Sym, st_name));
    out->value = ELF_FIELD(elf, p, Elf32_Sym, Elf64_Sym, st_value);
    out->info = uint8_t(ELF_FIELD(elf, p, Elf32_Sym, Elf64_Sym, st_info));
    out->shndx = uint16_t(ELF_FIELD(elf, p, Elf32_Sym, Elf64_Sym, st_shndx));
    return true;
}

const char *elf_sym_name(const elf_binary *elf, const elf_sym_view *sym)
{
    if (!elf->sym_strtab || sym->name >= elf->sym_strtab_size)
        return "";
    return elf->sym_strtab + sym->name;
}

// Scans the table in order and returns the first match. The upper four bits of info hold the
// binding, and only STB_GLOBAL is accepted, so local and weak symbols are not found. *out is
// written only on success.
bool elf_sym_by_name(const elf_binary *elf, const char *name, elf_sym_view *out)
{
    uint32_t count = elf_sym_count(elf);
    for (uint32_t i = 0; i < count; ++i) {
        elf_sym_view sym;
        elf_sym_by_index(elf, i, &sym);
        if ((sym.info >> 4) != STB_GLOBAL)
            continue;
        if (strcmp(elf_sym_name(elf, &sym), name) == 0) {
            *out = sym;
            return true;
        }
    }
    return false;
}

// Returns 0 on success and -1 on failure. The image is not copied: the struct keeps pointers into
// it, so the image must outlive the struct and stay unchanged, or the checks made here no longer
// hold.
int elf_init(elf_binary *elf, const void *image, uint32_t size)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(image);
    // Both size tests must pass before the class and data bytes are read below. A failure here
    // leaves the struct untouched, while later failures leave it partly filled.
    if (!elf_is_elfbinary(image, size) || size < EI_NIDENT) {
        elf_err(elf, "%s: not an ELF binary\n", "elf_init");
        return -1;
    }
    memset(elf, 0, sizeof *elf);
    elf->image = bytes;
    elf->size = size;
    elf->elfclass = bytes[EI_CLASS];
    elf->data = bytes[EI_DATA];
    elf->ehdr = bytes;
    uint32_t ehdr_size = elf->elfclass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    // EHDR may be used only after this point, once the class is known and the full header of that
    // class fits in the image.
    if ((elf->elfclass != ELFCLASS32 && elf->elfclass != ELFCLASS64) || size < ehdr_size) {
        elf_err(elf, "%s: not an ELF binary\n", "elf_init");
        return -1;
    }

    // The tables must lie inside the image, and each entry must be at least
    // as long as the fields read from it.
    uint64_t phdr_bytes = EHDR(elf, e_phnum) * EHDR(elf, e_phentsize);
    // Without a minimum entry size, a tiny e_phentsize could let the table pass the range check
    // while reads of its last entry ran past the image. With no entries the size is not tested,
    // but the offset must still lie within the image.
    uint32_t phdr_min = elf->elfclass == ELFCLASS64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (!in_image(elf, EHDR(elf, e_phoff), phdr_bytes) ||
        (EHDR(elf, e_phnum) && EHDR(elf, e_phentsize) < phdr_min)) {
        elf_err(elf, "%s: phdr overflow (off %I64x > size %lx)\n", "elf_init",
                end_of(EHDR(elf, e_phoff), phdr_bytes), (unsigned long)size);
        return -1;
    }
    uint64_t shdr_bytes = EHDR(elf, e_shnum) * EHDR(elf, e_shentsize);
    uint32_t shdr_min = elf->elfclass == ELFCLASS64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (!in_image(elf, EHDR(elf, e_shoff), shdr_bytes) ||
        (EHDR(elf, e_shnum) && EHDR(elf, e_shentsize) < shdr_min)) {
        elf_err(elf, "%s: shdr overflow (off %I64x > size %lx)\n", "elf_init",
                end_of(EHDR(elf, e_shoff), shdr_bytes), (unsigned long)size);
        return -1;
    }

    // Every section's bytes (whatever its type: a section's type does not
    // keep its bytes from being read) and every loadable segment's must lie
    // inside the image too, and no loaded range may wrap.
    for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(elf, i, &s);
        if (s.type != SHT_NOBITS && !in_image(elf, s.offset, s.size)) {
            elf_err(elf, "%s: section %u out of bounds (off %I64x size %I64x)\n", "elf_init", i,
                    s.offset, s.size);
            return -1;
        }
        if (section_is_loaded(s) && wraps(s.addr, s.size)) {
            elf_err(elf, "%s: section %u wraps (addr %I64x size %I64x)\n", "elf_init", i, s.addr,
                    s.size);
            return -1;
        }
    }
    for (uint32_t i = 0; i < elf_phdr_count(elf); ++i) {
        phdr_view p;
        phdr_by_index(elf, i, &p);
        if (!phdr_is_loadable(p))
            continue;
        // filesz must not exceed memsz, because elf_load_binary zeroes memsz - filesz bytes and
        // that difference would otherwise wrap to a huge count. The paddr check lets
        // elf_parse_binary add paddr and memsz without overflow.
        if (!in_image(elf, p.offset, p.filesz) || p.filesz > p.memsz ||
            wraps(p.paddr, p.memsz)) {
            elf_err(elf, "%s: phdr %u out of bounds (off %I64x size %I64x)\n", "elf_init", i,
                    p.offset, p.filesz);
            return -1;
        }
    }

    // A missing name table is not an error: sec_strtab stays null and elf_section_name answers
    // "unknown".
    elf_shdr_view names;
    if (elf_shdr_by_index(elf, uint32_t(EHDR(elf, e_shstrndx)), &names) &&
        names.type != SHT_NOBITS) {
        elf->sec_strtab = reinterpret_cast<const char *>(bytes + names.offset);
        elf->sec_strtab_size = names.size;
    }
    for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
        elf_shdr_view s, strings;
        elf_shdr_by_index(elf, i, &s);
        // A symbol table whose link names no valid section is passed over, and the search goes on.
        // The first one accepted ends the loop, so later symbol tables are ignored.
        if (s.type != SHT_SYMTAB || !elf_shdr_by_index(elf, s.link, &strings))
            continue;
        elf->sym_tab = shdr_ptr(elf, i);
        if (strings.type != SHT_NOBITS) {
            elf->sym_strtab = reinterpret_cast<const char *>(bytes + strings.offset);
            elf->sym_strtab_size = strings.size;
        }
        break;
    }
    // Names are read as C strings: a table must end with its terminator.
    if (elf->sec_strtab && (elf->sec_strtab_size == 0 ||
                            elf->sec_strtab[elf->sec_strtab_size - 1] != '\0'))
        elf->sec_strtab = nullptr;
    // The size is tested first because size - 1 on an empty table would wrap and index far outside
    // it. Dropping a table is not a failure; lookups simply return their fallback names.
    if (elf->sym_strtab && (elf->sym_strtab_size == 0 ||
                            elf->sym_strtab[elf->sym_strtab_size - 1] != '\0'))
        elf->sym_strtab = nullptr;
    return 0;
}

void elf_enable_log(elf_binary *elf)
{
    // Must be called after elf_init, which resets verbose to 0. Level 1 prints progress lines; the
    // line for each relocation needs a level above 1.
    elf->verbose = 1;
}

// Finds the lowest start and highest end of everything loadable. Segments at 0x1000 (size 0x200)
// and 0x3000 (size 0x100) give pstart 0x1000 and pend 0x3100, with pend exclusive, so the block at
// dest needs pend - pstart bytes, gaps included.
void elf_parse_binary(elf_binary *elf)
{
    // Starting values reversed so that the first loadable part replaces both. If there is none,
    // pstart ends up above pend, and in_load_range then refuses every address.
    uint64_t low = ~0ull, high = 0;
    uint32_t phdrs = elf_phdr_count(elf);
    if (phdrs) {
        for (uint32_t i = 0; i < phdrs; ++i) {
            phdr_view p;
            phdr_by_index(elf, i, &p);
            if (!phdr_is_loadable(p))
                continue;
            elf_msg(elf, "%s: phdr: paddr=0x%I64x memsz=0x%I64x\n", "elf_parse_binary", p.paddr,
                    p.memsz);
            if (p.paddr < low)
                low = p.paddr;
            if (p.paddr + p.memsz > high)
                high = p.paddr + p.memsz;
        }
    } else {
        // Sections are used only when the image has no program headers at all, as in a relocatable
        // object. elf_load_binary makes the same choice, and the two must agree or the range would
        // not fit what is loaded.
        for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
            elf_shdr_view s;
            elf_shdr_by_index(elf, i, &s);
            if (!section_is_loaded(s))
                continue;
            elf_msg(elf, "%s: shdr: paddr=0x%I64x memsz=0x%I64x\n", "elf_parse_binary", s.addr,
                    s.size);
            if (s.addr < low)
                low = s.addr;
            if (s.addr + s.size > high)
                high = s.addr + s.size;
        }
    }
    elf->pstart = low;
    elf->pend = high;
    elf_msg(elf, "%s: memory: 0x%x -> 0x%x\n", "elf_parse_binary", uint32_t(low), uint32_t(high));
}

void elf_load_binary(elf_binary *elf)
{
    uint32_t phdrs = elf_phdr_count(elf);
    if (phdrs) {
        for (uint32_t i = 0; i < phdrs; ++i) {
            phdr_view p;
            phdr_by_index(elf, i, &p);
            // Parts outside the parsed range are skipped without a message, so calling this before
            // elf_parse_binary loads nothing. Gaps between parts are not written either.
            if (!phdr_is_loadable(p) || !in_load_range(elf, p.paddr, p.memsz))
                continue;
            uint8_t *dest = elf_get_ptr(elf, p.paddr);
            elf_msg(elf, "%s: phdr %u at 0x%p -> 0x%p (from 0x%I64x)\n", "elf_load_binary", i,
                    dest, dest + p.memsz, p.offset);
            copy_bytes(elf, dest, elf->image + p.offset, uint32_t(p.filesz));
            // The tail that has no bytes in the file, typically .bss, must read as zero: memsz
            // 0x3000 with filesz 0x2000 clears the last 0x1000 bytes.
            fill_zero(elf, dest + p.filesz, uint32_t(p.memsz - p.filesz));
        }
    } else {
        for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
            elf_shdr_view s;
            elf_shdr_by_index(elf, i, &s);
            if (!section_is_loaded(s) || !in_load_range(elf, s.addr, s.size))
                continue;
            uint8_t *dest = elf_get_ptr(elf, s.addr);
            elf_msg(elf, "%s: shdr %u at %p -> %p (from 0x%I64x)\n", "elf_load_binary", i, dest,
                    dest + s.size, s.offset);
            // Stays 0 for SHT_NOBITS, so the whole section is zeroed; otherwise it equals the size
            // and the fill below covers nothing.
            uint32_t copied = 0;
            if (s.type != SHT_NOBITS) {
                copy_bytes(elf, dest, elf->image + s.offset, uint32_t(s.size));
                copied = uint32_t(s.size);
            }
            fill_zero(elf, dest + copied, uint32_t(s.size - copied));
        }
    }
}

// Applies the entries of one relocation section to its loaded target and stops at the first bad
// one with -1. Entries before it have already been applied, so after a failure the block is only
// partly relocated and should not be used.
static int elf_reloc_section(elf_binary *elf, const elf_shdr_view *rel, const elf_shdr_view *target,
                             const elf_shdr_view *symtab)
{
    (void)symtab;
    uint32_t machine = elf_machine(elf);
    reloc_handler handler = handler_for(machine, elf->elfclass);
    if (!handler) {
        elf_err(elf, "%s: can't handle machine %d\n", "elf_reloc_section", int(machine));
        return -1;
    }
    if (elf->data != ELFDATA2LSB) {
        elf_err(elf, "%s: non-native byte order, relocation not supported\n", "elf_reloc_section");
        return -1;
    }
    bool is64 = elf->elfclass == ELFCLASS64;
    bool rela = rel->type == SHT_RELA;
    // Entry sizes follow from the fields: offset and info take 8 bytes each in 64-bit files and 4
    // each in 32-bit ones, and RELA adds an addend of the same width. Bytes left over after the
    // last full entry are ignored by the division.
    uint32_t entry = is64 ? (rela ? 24 : 16) : (rela ? 12 : 8);
    uint64_t count = rel->size / entry;
    const uint8_t *p = elf->image + rel->offset;
    for (uint64_t i = 0; i < count; ++i, p += entry) {
        uint64_t offset, info;
        int64_t addend = 0;
        uint32_t sym_index, type;
        if (is64) {
            memcpy(&offset, p, 8);
            memcpy(&info, p + 8, 8);
            if (rela)
                memcpy(&addend, p + 16, 8);
            // The 64-bit info word holds the symbol index in its upper half and the type in its
            // lower half.
            sym_index = uint32_t(info >> 32);
            type = uint32_t(info);
        } else {
            uint32_t o, inf;
            memcpy(&o, p, 4);
            memcpy(&inf, p + 4, 4);
            offset = o;
            info = inf;
            if (rela) {
                int32_t a;
                memcpy(&a, p + 8, 4);
                // Going through int32_t sign-extends the addend, so 0xFFFFFFFC becomes -4 and not
                // 4294967292.
                addend = a;
            }
            // The 32-bit info word keeps the type in its low 8 bits and the symbol index above
            // them: 0x502 means symbol 5, type 2 (R_386_PC32).
            sym_index = inf >> 8;
            type = inf & 0xFF;
        }

        elf_sym_view sym;
        if (!elf_sym_by_index(elf, sym_index, &sym)) {
            elf_err(elf, "%s: invalid symbol: %u\n", "elf_reloc_section", sym_index);
            return -1;
        }
        uint64_t section_addr = 0;
        // Undefined and absolute symbols have no section, so nothing is added for them. SHN_COMMON
        // is refused because such a symbol has no storage assigned yet.
        if (sym.shndx != SHN_UNDEF && sym.shndx != SHN_ABS) {
            elf_shdr_view sec;
            if (sym.shndx == SHN_COMMON || !elf_shdr_by_index(elf, sym.shndx, &sec)) {
                elf_err(elf, "%s: invalid section: %d\n", "elf_reloc_section", int(sym.shndx));
                return -1;
            }
            section_addr = sec.addr;
        }

        // The word written must lie inside its section and the image block.
        uint32_t width = reloc_width(machine, type);
        uint64_t place = target->addr + offset;
        // The offset test comes first so that the subtraction can't wrap. In a section of 0x100
        // bytes, offset 0xFC takes a 4-byte word but not an 8-byte one. The load range is tested
        // as well, because a section may lie outside what the program headers loaded.
        if (offset > target->size || width > target->size - offset ||
            !in_load_range(elf, place, width)) {
            elf_err(elf, "%s: relocation %I64u outside %s (offset 0x%I64x)\n", "elf_reloc_section",
                    i, elf_section_name(elf, target), offset);
            return -1;
        }
        // Unsigned arithmetic gives the right result for negative addends too: section 0x1000,
        // symbol value 0x10 and addend -4 make 0x100C.
        uint64_t value = uint64_t(addend) + sym.value + section_addr;
        if (elf->verbose > 1)
            elf_log("%s: %s @ 0x%I64x = 0x%I64x\n", "elf_reloc_section", reloc_name(machine, type),
                     place, value);
        // A handler also returns -1 when a value overflows, so in that case this message follows
        // the more specific one from the handler.
        if (handler(elf, type, place, value) != 0) {
            elf_err(elf, "%s: unknown/unsupported reloc type %s [%d]\n", "elf_reloc_section",
                    reloc_name(machine, type), int(type));
            return -1;
        }
    }
    return 0;
}

// Run this after elf_load_binary: the i386 handler reads words that loading puts in place, and
// loading again would overwrite the patched ones. With no relocation sections it returns 0 and
// changes nothing.
int elf_reloc(elf_binary *elf)
{
    for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
        elf_shdr_view rel, target, symtab;
        elf_shdr_by_index(elf, i, &rel);
        if (rel.type != SHT_REL && rel.type != SHT_RELA)
            continue;
        // In a relocation section, info is the index of the section to patch and link that of its
        // symbol table. One whose info names no existing section is passed over.
        if (!elf_shdr_by_index(elf, rel.info, &target))
            continue;
        // A section without SHF_ALLOC, such as debug data, takes up no memory in the loaded
        // program, so there is nothing to patch.
        if (!section_is_loaded(target)) {
            elf_msg(elf, "%s: relocations for %s, skipping\n", "elf_reloc",
                    elf_section_name(elf, &target));
            continue;
        }
        // Skipping them would load the section unrelocated.
        if (!elf_shdr_by_index(elf, rel.link, &symtab)) {
            elf_err(elf, "%s: relocations for %s without a symbol table\n", "elf_reloc",
                    elf_section_name(elf, &target));
            return -1;
        }
        elf_msg(elf, "%s: relocations for %s @ 0x%I64x\n", "elf_reloc",
                elf_section_name(elf, &target), target.addr);
        if (elf_reloc_section(elf, &rel, &target, &symtab) != 0)
            return -1;
    }
    return 0;
}
