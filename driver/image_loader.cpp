// ZALTLOAD and ZALTUNLOAD: the hypervisor image is parsed, laid out in one
// block of non-paged memory, relocated, its entry symbols bound and its
// host-specific code sequences patched.
#include "driver/elf_reader.h"
#include "driver/zalt.h"

#include <elf.h>
#include <string.h>

uint8_t *zalt_image;
uint32_t zalt_image_size;
const void *zalt_fault_table;
const void *zalt_fault_table_end;
struct zalt_bound zalt_bound;

namespace {

enum symbol_kind { data, function, absolute };

struct bound_symbol {
    const char *name;
    symbol_kind kind;
};

// Bound in this order; the first one missing fails the load.
const bound_symbol bound_symbols[12] = {
    {"zalt_info", data}, {"__start_vyr", function}, {"zalt_run_vm", function},
    {"zalt_dispatch_ipi", function}, {"zalt_do_softirq", function},
    {"__sizeof_struct_page_info", absolute}, {"zalt_handle_keypress", function},
    {"zalt_shutdown_vyr", function}, {"zalt_do_hypercall", function},
    {"zalt_do_memop", function}, {"zalt_do_hvmop", function}, {"zalt_do_domctl", function},
};
// The frame-table entry whose size the driver allocates by.
constexpr uint32_t kPageInfoSize = 24;

struct copy_call {
    void *dest;
    const void *src;
    uint32_t size;
};

void copy_in(void *p)
{
    auto *c = static_cast<copy_call *>(p);
    memcpy(c->dest, c->src, c->size);
}

long take_exception(NTSTATUS, EXCEPTION_POINTERS *, void *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool is_code(const elf_shdr_view &s)
{
    return (s.flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) &&
           s.type != SHT_NOBITS;
}

// Whether [offset, offset + size) of the image block lies inside one section
// that holds code.
bool inside_code(const elf_binary *elf, uint64_t offset, uint64_t size)
{
    if (offset > zalt_image_size || size > zalt_image_size - offset)
        return false;
    uint64_t address = elf->pstart + offset;
    for (uint32_t i = 0; i < elf_shdr_count(elf); ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(elf, i, &s);
        if (!is_code(s))
            continue;
        if (address >= s.addr && address - s.addr <= s.size && size <= s.size - (address - s.addr))
            return true;
    }
    return false;
}

// A bound value fits its kind: the driver calls the functions, fills the
// host-services block whole and sizes the frame table by the absolute one.
// The functions and the block lie inside their own sections and the block.
bool placed(const elf_binary *elf, const bound_symbol &bound, uint32_t value, uintptr_t base)
{
    if (bound.kind == absolute) {
        if (value == kPageInfoSize)
            return true;
        zalt_warn("zalt: zalt_bind_symbols: %s is %u, not %u\n", bound.name, value, kPageInfoSize);
        return false;
    }
    uint32_t need = bound.kind == data ? sizeof(zalt_info_t) : 1;
    elf_sym_view sym;
    elf_shdr_view sec;
    bool inside = elf_sym_by_name(elf, bound.name, &sym) &&
                  elf_shdr_by_index(elf, sym.shndx, &sec) &&
                  (bound.kind == data ? (sec.flags & SHF_ALLOC) != 0 : is_code(sec)) &&
                  sym.value <= sec.size && need <= sec.size - sym.value && value >= base &&
                  value - base <= zalt_image_size && need <= zalt_image_size - (value - base);
    if (!inside)
        zalt_warn("zalt: zalt_bind_symbols: %s lies outside its section\n", bound.name);
    return inside;
}

struct file_range {
    uint64_t start, end;
    uint32_t section;
};

void sift_down(file_range *r, uint32_t root, uint32_t count)
{
    for (uint32_t child; (child = 2 * root + 1) < count; root = child) {
        if (child + 1 < count && r[child + 1].start > r[child].start)
            ++child;
        if (r[root].start >= r[child].start)
            return;
        file_range t = r[root];
        r[root] = r[child];
        r[child] = t;
    }
}

// No byte of a valid image belongs to two sections, in the file or, for the
// loaded ones, in memory: a section that overlaps another was moved by
// damage. Sorted by start, so that a table of many sections costs no more
// than its sort. -1: no memory.
int overlapping_sections(const elf_binary *elf, bool in_memory, uint32_t *first, uint32_t *second)
{
    uint32_t sections = elf_shdr_count(elf);
    auto *r = static_cast<file_range *>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(file_range) * (sections ? sections : 1), ZALT_POOL_TAG));
    if (!r)
        return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(elf, i, &s);
        if (!s.size)
            continue;
        if (in_memory && (s.flags & SHF_ALLOC))
            r[n++] = {s.addr, s.addr + s.size, i};
        else if (!in_memory && s.type != SHT_NOBITS)
            r[n++] = {s.offset, s.offset + s.size, i};
    }
    for (uint32_t i = n / 2; i-- > 0;)
        sift_down(r, i, n);
    for (uint32_t end = n; end-- > 1;) {
        file_range t = r[0];
        r[0] = r[end];
        r[end] = t;
        sift_down(r, 0, end);
    }
    int found = 0;
    for (uint32_t i = 1; i < n && !found; ++i) {
        if (r[i].start < r[i - 1].end) {
            *first = r[i - 1].section;
            *second = r[i].section;
            found = 1;
        }
    }
    ExFreePoolWithTag(r, ZALT_POOL_TAG);
    return found;
}

}  // namespace

int zalt_get_symbol(elf_binary *elf, uint8_t *base, const char *name, uint32_t width, void *out)
{
    elf_sym_view sym;
    if (!elf_sym_by_name(elf, name, &sym))
        return -1;
    uint64_t section_base = 0;
    if (sym.shndx == SHN_COMMON)
        return -1;
    if (sym.shndx != SHN_UNDEF && sym.shndx != SHN_ABS) {
        elf_shdr_view sec;
        if (!elf_shdr_by_index(elf, sym.shndx, &sec))
            return -1;
        section_base = uint64_t(uintptr_t(base)) + sec.addr;
    }
    uint64_t value = sym.value + section_base;
    zalt_printf("sym %s = %I64x (base %I64x)\n", name, value, section_base);
    memcpy(out, &value, width > 8 ? 8 : width);
    return 0;
}

// Binds the twelve entry symbols into zalt_bound. Each must be placed as its
// kind needs: the functions in code, the host-services block whole inside
// the image block.
int zalt_bind_symbols(elf_binary *elf, uint8_t *base, const char **failed)
{
    uint32_t values[12];
    for (int i = 0; i < 12; ++i) {
        *failed = bound_symbols[i].name;
        if (zalt_get_symbol(elf, base, bound_symbols[i].name, 4, &values[i]) != 0)
            return -1;
        if (!placed(elf, bound_symbols[i], values[i], uintptr_t(base)))
            return -1;
    }
    zalt_bound.info = reinterpret_cast<zalt_info_t *>(values[0]);
    zalt_bound.start_vyr = reinterpret_cast<void (*)(void)>(values[1]);
    zalt_bound.run_vm = reinterpret_cast<int (*)(vm_info *)>(values[2]);
    zalt_bound.dispatch_ipi = reinterpret_cast<void (*)(uint32_t)>(values[3]);
    zalt_bound.do_softirq = reinterpret_cast<void (*)(void)>(values[4]);
    zalt_bound.sizeof_page_info = values[5];
    zalt_bound.handle_keypress = reinterpret_cast<void (*)(uint8_t)>(values[6]);
    zalt_bound.shutdown_vyr = reinterpret_cast<void (*)(void)>(values[7]);
    zalt_bound.do_hypercall = reinterpret_cast<int (*)(zalt_hypercall_desc *)>(values[8]);
    zalt_bound.do_memop = reinterpret_cast<int (*)(zalt_memop_desc *)>(values[9]);
    zalt_bound.do_hvmop = reinterpret_cast<int (*)(zalt_hvmop_desc *)>(values[10]);
    zalt_bound.do_domctl = reinterpret_cast<int (*)(zalt_domctl_desc *)>(values[11]);
    return 0;
}

namespace {

struct os_code_entry {
    char kind[32];
    const uint8_t *code;   // u32 length, then the code
};

}  // namespace

int zalt_fixup_os_code(elf_binary *elf, uint8_t *base, const char *host)
{
    uint32_t sections = elf_shdr_count(elf);
    auto *table = static_cast<os_code_entry *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(os_code_entry) * (sections ? sections : 1),
                              ZALT_POOL_TAG));
    if (!table)
        return -1;
    memset(table, 0, sizeof(os_code_entry) * sections);
    int result = -1;
    int count = 0;
    char prefix[32];
    const char addr_prefix[] = ".os_code_addr";
    size_t prefix_len = strlen(".os_code.") + strlen(host);
    if (prefix_len >= sizeof prefix)
        goto out;
    strcpy(prefix, ".os_code.");
    strcat(prefix, host);

    for (uint32_t i = 0; i < sections; ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(elf, i, &s);
        const char *name = elf_section_name(elf, &s);
        if (!starts_with(name, prefix))
            continue;
        // The kind follows the prefix and its dot; any other character
        // makes the name another host's.
        if (name[prefix_len] == '\0')
            goto out;
        if (name[prefix_len] != '.')
            continue;
        const char *kind = name + prefix_len + 1;
        if (strlen(kind) >= sizeof table[i].kind)
            goto out;
        const uint8_t *data = elf_section_start(elf, &s);
        uint32_t len;
        if (!data || s.size < 4)
            goto out;
        memcpy(&len, data, 4);
        // The section is the length and exactly that much code.
        if (len == 0 || len != s.size - 4) {
            zalt_warn("zalt: zalt_fixup_os_code: %s holds %u bytes for code of %u\n", name,
                      uint32_t(s.size - 4), len);
            goto out;
        }
        strcpy(table[i].kind, kind);
        table[i].code = data;
        zalt_printf("got code for %s in section %s, len %d\n", kind, name, int(len));
    }

    for (uint32_t i = 0; i < sections; ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(elf, i, &s);
        const char *name = elf_section_name(elf, &s);
        if (!starts_with(name, addr_prefix))
            continue;
        const char *kind = name[sizeof addr_prefix - 1] == '.' ? name + sizeof addr_prefix : "";
        const os_code_entry *entry = nullptr;
        for (uint32_t j = 0; j < sections && !entry; ++j)
            if (table[j].kind[0] && starts_with(kind, table[j].kind))
                entry = &table[j];
        if (!entry)
            goto out;
        uint32_t len;
        memcpy(&len, entry->code, 4);
        const uint8_t *sites = elf_section_start(elf, &s);
        if (!sites || s.size % 8) {
            zalt_warn("zalt: zalt_fixup_os_code: %s is not a list of pairs\n", name);
            goto out;
        }
        for (uint64_t k = 0; k < s.size; k += 8) {
            uint32_t start, end;
            memcpy(&start, sites + k, 4);
            memcpy(&end, sites + k + 4, 4);
            // A site lies inside the code and holds the code put there.
            if (start > end || !inside_code(elf, start, end - start)) {
                zalt_warn("zalt: zalt_fixup_os_code: site %x-%x of %s is outside the code\n",
                          start, end, name);
                goto out;
            }
            if (len > end - start) {
                zalt_warn("zalt: zalt_fixup_os_code: site %x-%x of %s is shorter than its code\n",
                          start, end, name);
                goto out;
            }
            memset(base + start, 0x90, end - start);
            memcpy(base + start, entry->code + 4, len);
            ++count;
        }
    }
    zalt_printf("zalt: fixed up %d host cpu number code sequences\n", count);
    result = 0;
out:
    ExFreePoolWithTag(table, ZALT_POOL_TAG);
    return result;
}

int zalt_load(struct zalt_load_desc *desc)
{
    if (zalt_image) {
        zalt_warn("zalt: load: already loaded\n");
        return 22;
    }
    // The record and the image bytes are the caller's: each is read once.
    const void *uvaddr = desc->zld_uvaddr;
    uint32_t size = desc->zld_size;
    if (!uvaddr) {
        zalt_warn("zalt: load: no address\n");
        return 22;
    }
    // Parse a private copy, so that the caller cannot change the bytes
    // between the checks and their use.
    auto *copy = static_cast<uint8_t *>(ExAllocatePoolWithTag(NonPagedPool, size, ZALT_POOL_TAG));
    if (!copy) {
        zalt_warn("zalt: load: malloc %d bytes failed\n", int(size));
        return 12;
    }
    // A fault on the caller's bytes still fails the request as a fault, but
    // only after the copy has gone back to the pool.
    {
        copy_call c{copy, uvaddr, size};
        NTSTATUS code;
        if (KeTryExcept(copy_in, &c, take_exception, nullptr, &code)) {
            ExFreePoolWithTag(copy, ZALT_POOL_TAG);
            ExRaiseStatus(code);
        }
    }

    int result = 22;
    elf_binary elf;
    uint64_t span;
    if (elf_init(&elf, copy, size) != 0) {
        zalt_warn("zalt: load: elf_init failed\n");
        goto out;
    }
    // The core's host code and site lists are found by section name.
    if (!elf.sec_strtab) {
        zalt_warn("zalt: load: no section names\n");
        goto out;
    }
    for (uint32_t i = 0; i < elf_shdr_count(&elf); ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(&elf, i, &s);
        if (s.name >= elf.sec_strtab_size) {
            zalt_warn("zalt: load: section %u has no name\n", i);
            goto out;
        }
    }
    for (int in_memory = 0; in_memory < 2; ++in_memory) {
        uint32_t first, second;
        int overlap = overlapping_sections(&elf, in_memory != 0, &first, &second);
        if (overlap < 0) {
            zalt_warn("zalt: load: malloc %d bytes failed\n",
                      int(elf_shdr_count(&elf) * sizeof(file_range)));
            result = 12;
            goto out;
        }
        if (overlap) {
            zalt_warn("zalt: load: sections %u and %u overlap in %s\n", first, second,
                      in_memory ? "memory" : "the file");
            goto out;
        }
    }
    elf_enable_log(&elf);
    elf_parse_binary(&elf);
    if (elf.pend <= elf.pstart) {
        zalt_warn("zalt: load: nothing to load\n");
        goto out;
    }
    // Relocation and binding place section addresses from the block's start.
    if (elf.pstart != 0) {
        zalt_warn("zalt: load: image laid out from 0x%I64x, not 0\n", elf.pstart);
        goto out;
    }
    span = elf.pend - elf.pstart;
    if (span > 0x40000000) {
        zalt_warn("zalt: load: image of 0x%I64x bytes too large\n", span);
        goto out;
    }
    zalt_image_size = uint32_t(span);
    zalt_image = static_cast<uint8_t *>(
        ExAllocatePoolWithTag(NonPagedPool, zalt_image_size, ZALT_POOL_TAG));
    if (!zalt_image) {
        zalt_warn("zalt: load: malloc %d bytes failed\n", int(zalt_image_size));
        result = 12;
        goto out;
    }
    memset(zalt_image, 0, zalt_image_size);
    elf.dest = zalt_image;
    elf_load_binary(&elf);
    if (elf_reloc(&elf) != 0) {
        zalt_warn("zalt: load: elf_reloc failed\n");
        goto fail;
    }
    {
        const char *failed = nullptr;
        if (zalt_bind_symbols(&elf, zalt_image, &failed) != 0) {
            zalt_warn("zalt: load: zalt get symbol %s failed\n", failed);
            goto fail;
        }
    }
    if (zalt_fixup_os_code(&elf, zalt_image, "windows") != 0) {
        zalt_warn("zalt: load: fixup cpu code failed\n");
        goto fail;
    }
    // The host learns where the core's table of expected faults lies.
    zalt_fault_table = zalt_fault_table_end = nullptr;
    for (uint32_t i = 0; i < elf_shdr_count(&elf); ++i) {
        elf_shdr_view s;
        elf_shdr_by_index(&elf, i, &s);
        if ((s.flags & SHF_ALLOC) && strcmp(elf_section_name(&elf, &s), "__ex_table") == 0 &&
            s.addr >= elf.pstart && s.addr + s.size <= elf.pend) {
            zalt_fault_table = elf_get_ptr(&elf, s.addr);
            zalt_fault_table_end = elf_get_ptr(&elf, s.addr + s.size);
        }
    }
    zalt_image_loaded();
    zalt_printf("zalt_load done\n");
    result = 0;
    goto out;
fail:
    ExFreePoolWithTag(zalt_image, ZALT_POOL_TAG);
    zalt_image = nullptr;
    memset(&zalt_bound, 0, sizeof zalt_bound);
out:
    ExFreePoolWithTag(copy, ZALT_POOL_TAG);
    return result;
}

int zalt_unload(void)
{
    if (!zalt_image)
        return 0;
    (void)zalt_shutdown();
    KeRegisterCodeImage(nullptr, 0, nullptr, nullptr, nullptr);
    zalt_free_host_memory();
    ExFreePoolWithTag(zalt_image, ZALT_POOL_TAG);
    zalt_image = nullptr;
    // The host-services block went with the image.
    zalt_bound.info = nullptr;
    return 0;
}
