// The loader against thousands of damaged copies of the real image. Each
// copy is refused or loads; nothing is read or written outside the caller's
// bytes, the private copy or the image block (their pool blocks touch
// inaccessible pages, on alternate sides); and no copy that loads has tables
// that say it cannot run, as read here independently of the loader.
#include "driver/elf_reader.h"
#include "driver/loader_test_host.h"
#include "driver/zalt.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using image = std::vector<uint8_t>;

image read_image(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    return image((std::istreambuf_iterator<char>(f)), {});
}

// Bounds-checked reads of a 32-bit image, for the check of loaded copies.
struct reader {
    const image &bytes;

    // An empty result means the read would run past the end. The offset is tested first so that
    // the subtraction cannot wrap: in a 100-byte image a 4-byte read at 96 passes, because 4 is
    // not more than 100 - 96, and one at 97 is refused.
    template <class T> std::optional<T> at(uint64_t offset) const
    {
        if (offset > bytes.size() || sizeof(T) > bytes.size() - offset)
            return std::nullopt;
        T v;
        std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    // Dereferences without a check, so the image must hold a whole Elf32_Ehdr. broken_tables makes
    // sure of that with at before it calls section or name.
    Elf32_Ehdr header() const { return *at<Elf32_Ehdr>(0); }
    std::optional<Elf32_Shdr> section(uint32_t i) const
    {
        Elf32_Ehdr h = header();
        if (i >= h.e_shnum)
            return std::nullopt;
        // Steps by the file's own e_shentsize and adds in 64 bits, so a huge e_shoff gives an
        // offset that at refuses, not one wrapped back into the file.
        return at<Elf32_Shdr>(uint64_t(h.e_shoff) + uint64_t(i) * h.e_shentsize);
    }
    // A NUL-terminated string inside the table section `table`.
    std::optional<std::string> string(uint32_t table, uint32_t offset) const
    {
        auto t = section(table);
        if (!t || offset >= t->sh_size)
            return std::nullopt;
        std::string s;
        // The terminator has to come before both the end of the section and the end of the file.
        // Running out of either gives no string, while a NUL at the first byte gives an empty one.
        for (uint64_t p = uint64_t(t->sh_offset) + offset; p < uint64_t(t->sh_offset) + t->sh_size; ++p) {
            auto c = at<char>(p);
            if (!c)
                return std::nullopt;
            if (*c == '\0')
                return s;
            s += *c;
        }
        return std::nullopt;
    }
    std::string name(const Elf32_Shdr &s) const
    {
        return string(header().e_shstrndx, s.sh_name).value_or("");
    }
};

constexpr uint32_t kInfoSize = 96;

// Why a copy that loaded cannot run, or empty when its tables hold.
std::string broken_tables(const image &bytes)
{
    reader r{bytes};
    auto h = r.at<Elf32_Ehdr>(0);
    if (!h)
        return "no header";
    if (h->e_ident[EI_CLASS] != ELFCLASS32 || h->e_ident[EI_DATA] != ELFDATA2LSB ||
        h->e_machine != EM_386)
        return "not a 32-bit little-endian i386 image";
    // This and the table extent check below are what let the loop dereference section(i) for each
    // index.
    if (h->e_shnum && h->e_shentsize < sizeof(Elf32_Shdr))
        return "short section headers";
    if (uint64_t(h->e_shoff) + uint64_t(h->e_shnum) * h->e_shentsize > bytes.size())
        return "section table outside the file";

    std::vector<Elf32_Shdr> sections;
    uint64_t low = ~0ull, high = 0;
    for (uint32_t i = 0; i < h->e_shnum; ++i) {
        Elf32_Shdr s = *r.section(i);
        sections.push_back(s);
        if (s.sh_type != SHT_NOBITS && uint64_t(s.sh_offset) + s.sh_size > bytes.size())
            return "section " + std::to_string(i) + " outside the file";
        if (s.sh_flags & SHF_ALLOC) {
            low = std::min<uint64_t>(low, s.sh_addr);
            high = std::max<uint64_t>(high, uint64_t(s.sh_addr) + s.sh_size);
        }
    }
    if (h->e_phnum)
        return "program headers in a relocatable core";
    if (h->e_shstrndx >= sections.size() || sections[h->e_shstrndx].sh_size == 0 ||
        r.at<char>(uint64_t(sections[h->e_shstrndx].sh_offset) + sections[h->e_shstrndx].sh_size - 1) != '\0')
        return "no section names";
    for (auto &s : sections)
        if (s.sh_name >= sections[h->e_shstrndx].sh_size)
            return "a section without a name";
    for (uint32_t i = 0; i < sections.size(); ++i)
        for (uint32_t j = i + 1; j < sections.size(); ++j) {
            const Elf32_Shdr &a = sections[i], &b = sections[j];
            // Half-open ranges overlap when each starts before the other ends: 0x100 to 0x140 and
            // 0x140 to 0x180 only touch, and pass. Empty sections occupy nothing, and SHT_NOBITS
            // sections have no file bytes to share.
            if (a.sh_type != SHT_NOBITS && b.sh_type != SHT_NOBITS && a.sh_size && b.sh_size &&
                a.sh_offset < uint64_t(b.sh_offset) + b.sh_size &&
                b.sh_offset < uint64_t(a.sh_offset) + a.sh_size)
                return "sections " + std::to_string(i) + " and " + std::to_string(j) + " overlap";
            if ((a.sh_flags & SHF_ALLOC) && (b.sh_flags & SHF_ALLOC) && a.sh_size && b.sh_size &&
                a.sh_addr < uint64_t(b.sh_addr) + b.sh_size &&
                b.sh_addr < uint64_t(a.sh_addr) + a.sh_size)
                return "sections " + std::to_string(i) + " and " + std::to_string(j) + " overlap in memory";
        }
    if (high <= low)
        return "nothing loaded";
    if (low != 0)
        return "laid out from " + std::to_string(low);
    // The whole range must fit in one loaded, executable section with file contents; a range that
    // spans two adjoining ones does not count.
    auto in_code = [&](uint64_t address, uint64_t size) {
        for (auto &s : sections)
            if ((s.sh_flags & SHF_ALLOC) && (s.sh_flags & SHF_EXECINSTR) && s.sh_type != SHT_NOBITS &&
                address >= s.sh_addr && address + size <= uint64_t(s.sh_addr) + s.sh_size)
                return true;
        return false;
    };

    // The symbol table and the bound entries.
    const Elf32_Shdr *symtab = nullptr;
    for (auto &s : sections)
        if (s.sh_type == SHT_SYMTAB && s.sh_link < sections.size()) {
            symtab = &s;
            break;
        }
    if (!symtab)
        return "no symbol table";
    // Whole entries only: a table of 40 bytes gives 2 symbols of 16 and the rest is ignored. This
    // keeps the unchecked reads in find within the section, whose extent was checked earlier.
    uint32_t symbols = symtab->sh_size / sizeof(Elf32_Sym);
    // A local symbol of the same name does not satisfy the lookup, and of several global ones the
    // first in the table is taken. A name that cannot be read is an empty optional and matches
    // nothing.
    auto find = [&](const char *name) -> std::optional<Elf32_Sym> {
        for (uint32_t k = 0; k < symbols; ++k) {
            Elf32_Sym sym = *r.at<Elf32_Sym>(uint64_t(symtab->sh_offset) + k * sizeof(Elf32_Sym));
            if (ELF32_ST_BIND(sym.st_info) == STB_GLOBAL &&
                r.string(symtab->sh_link, sym.st_name) == name)
                return sym;
        }
        return std::nullopt;
    };
    for (const char *name : {"zalt_info", "__start_vyr", "zalt_run_vm", "zalt_dispatch_ipi",
                             "zalt_do_softirq", "__sizeof_struct_page_info",
                             "zalt_handle_keypress", "zalt_shutdown_vyr", "zalt_do_hypercall",
                             "zalt_do_memop", "zalt_do_hvmop", "zalt_do_domctl"}) {
        auto sym = find(name);
        if (!sym)
            return std::string("no ") + name;
        bool absolute = std::strcmp(name, "__sizeof_struct_page_info") == 0;
        // This symbol's value is itself the number wanted, not a place, so it is compared with 24
        // and the section tests are skipped.
        if (absolute) {
            if ((sym->st_shndx != SHN_ABS && sym->st_shndx != SHN_UNDEF) || sym->st_value != 24)
                return "frame-table entry size is not 24";
            continue;
        }
        if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= sections.size())
            return std::string(name) + " in no section";
        const Elf32_Shdr &s = sections[sym->st_shndx];
        uint64_t address = uint64_t(s.sh_addr) + sym->st_value;
        bool data = std::strcmp(name, "zalt_info") == 0;
        // All 96 bytes of zalt_info must fit: in a 100-byte section a value of 4 passes and 5
        // fails. The functions only need their first byte in code.
        bool fits = data ? (s.sh_flags & SHF_ALLOC) && sym->st_value + uint64_t(kInfoSize) <= s.sh_size
                         : in_code(address, 1);
        if (!fits)
            return std::string(name) + " outside its section";
    }

    // Relocations of loaded sections: every one applied, inside its target.
    for (auto &rel : sections) {
        if (rel.sh_type != SHT_REL && rel.sh_type != SHT_RELA)
            continue;
        if (rel.sh_info >= sections.size() || !(sections[rel.sh_info].sh_flags & SHF_ALLOC))
            continue;
        if (rel.sh_link >= sections.size())
            return "relocations of " + r.name(sections[rel.sh_info]) + " without symbols";
        const Elf32_Shdr &target = sections[rel.sh_info];
        // An Elf32_Rela is an Elf32_Rel followed by a 4-byte addend, so only the stride differs
        // and one read of the first 8 bytes serves both.
        uint32_t entry = rel.sh_type == SHT_RELA ? 12 : 8;
        for (uint64_t off = 0; off + entry <= rel.sh_size; off += entry) {
            Elf32_Rel e = *r.at<Elf32_Rel>(rel.sh_offset + off);
            uint32_t type = ELF32_R_TYPE(e.r_info), index = ELF32_R_SYM(e.r_info);
            if (type != R_386_32 && type != R_386_PC32)
                return "relocation of type " + std::to_string(type);
            if (uint64_t(e.r_offset) + 4 > target.sh_size)
                return "relocation outside " + r.name(target);
            if (index >= symbols)
                return "relocation of symbol " + std::to_string(index);
        }
    }

    // Host code and its sites.
    struct code {
        std::string kind;
        uint32_t length;
    };
    std::vector<code> codes;
    const std::string prefix = ".os_code.windows.";
    for (auto &s : sections) {
        std::string n = r.name(s);
        if (n.rfind(prefix, 0) != 0)
            continue;
        auto length = s.sh_type == SHT_NOBITS ? std::nullopt : r.at<uint32_t>(s.sh_offset);
        // The first word counts the code bytes after it: a section of 9 bytes must begin with the
        // number 5.
        if (!length || *length == 0 || s.sh_size != *length + 4)
            return n + " does not hold its code";
        codes.push_back({n.substr(prefix.size()), *length});
    }
    for (auto &s : sections) {
        std::string n = r.name(s);
        if (n.rfind(".os_code_addr", 0) != 0)
            continue;
        // The prefix .os_code_addr has 13 characters, so the kind starts after a dot at index 13.
        // Without that dot the kind is empty and the section is reported as having no code.
        std::string kind = n.size() > 13 && n[13] == '.' ? n.substr(14) : "";
        const code *c = nullptr;
        // The code's kind need only be a prefix of the list's kind, so a list name with a further
        // suffix still finds its code. The first match in section order wins; an empty kind is
        // skipped because it would match each list.
        for (auto &k : codes)
            if (!k.kind.empty() && kind.rfind(k.kind, 0) == 0) {
                c = &k;
                break;
            }
        if (!c)
            return n + " has no code";
        if (s.sh_type == SHT_NOBITS || s.sh_size % 8)
            return n + " is not a list of pairs";
        for (uint32_t off = 0; off < s.sh_size; off += 8) {
            uint32_t start = *r.at<uint32_t>(s.sh_offset + off), end = *r.at<uint32_t>(s.sh_offset + off + 4);
            // Each pair is a start and an end address. Testing their order first keeps end - start
            // from wrapping; the site must then be at least as long as the matching code and lie
            // in one code section.
            if (start > end || end - start < c->length || !in_code(low + start, end - start))
                return n + " has a site outside the code";
        }
    }
    return "";
}

// One way of damaging a copy, with a generator of values near the ones the
// loader checks.
struct damage {
    std::mt19937 &rng;
    image &bytes;

    // Uniform over 0 to n - 1. Zero gets the answer 0 directly, because n - 1 would wrap to the
    // largest 32-bit value.
    uint32_t below(uint32_t n) { return n ? std::uniform_int_distribution<uint32_t>(0, n - 1)(rng) : 0; }
    uint32_t value_near(uint32_t original)
    {
        uint32_t size = uint32_t(bytes.size());
        const uint32_t values[] = {0, 1, 4, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF8,
                                   size, size - 1, size - 8, size + 8, original + 1, original - 1,
                                   original + 8, original - 8, original + 0x1000,
                                   original ^ (1u << below(32)), uint32_t(rng())};
        return values[below(sizeof values / sizeof *values)];
    }
    void put(uint64_t offset, uint32_t width)
    {
        // A field that would cross the end of the copy is left alone, so a damage can turn out to
        // change nothing.
        if (offset + width > bytes.size())
            return;
        uint32_t original = 0;
        // On a little-endian host a narrow field uses the low bytes: where a 2-byte field holds
        // 0x0034, the choice original + 8 writes 0x003C and the choice 0x80000000 writes 0.
        std::memcpy(&original, bytes.data() + offset, width);
        uint32_t v = value_near(original);
        std::memcpy(bytes.data() + offset, &v, width);
    }
    void put_field(uint64_t record, uint32_t record_size)
    {
        uint32_t at = below(record_size);
        // The width is 1, 2 or 4 and the offset is rounded down to a multiple of it: 39 with width
        // 4 becomes 36. The record sizes passed in are multiples of 4, so the field stays inside
        // the record.
        uint32_t width = 1u << below(3);
        put(record + (at & ~(width - 1)), width);
    }
};

// Offsets in the pristine image of the tables a mutation aims at.
struct layout {
    uint64_t shoff = 0;
    uint32_t shnum = 0;
    std::vector<uint64_t> bound_symbols;   // file offsets of their entries
    std::vector<std::pair<uint64_t, uint32_t>> relocations, host_code, site_lists, names;
    uint64_t loaded_end = 0;               // file end of the loaded sections

    // Built once, from the pristine image after broken_tables accepted it. A second damage
    // therefore aims at where a table originally was, not at where an altered header now points.
    explicit layout(const image &bytes)
    {
        reader r{bytes};
        Elf32_Ehdr h = r.header();
        shoff = h.e_shoff;
        shnum = h.e_shnum;
        for (uint32_t i = 0; i < shnum; ++i) {
            Elf32_Shdr s = *r.section(i);
            std::string n = r.name(s);
            if (s.sh_type == SHT_REL && (r.section(s.sh_info)->sh_flags & SHF_ALLOC))
                relocations.push_back({s.sh_offset, s.sh_size});
            if (n.rfind(".os_code.windows.", 0) == 0)
                host_code.push_back({s.sh_offset, s.sh_size});
            if (n.rfind(".os_code_addr.", 0) == 0)
                site_lists.push_back({s.sh_offset, s.sh_size});
            if (i == h.e_shstrndx || s.sh_type == SHT_STRTAB)
                names.push_back({s.sh_offset, s.sh_size});
            if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS)
                loaded_end = std::max<uint64_t>(loaded_end, uint64_t(s.sh_offset) + s.sh_size);
            if (s.sh_type != SHT_SYMTAB)
                continue;
            for (uint32_t k = 0; k < s.sh_size / sizeof(Elf32_Sym); ++k) {
                uint64_t at = uint64_t(s.sh_offset) + k * sizeof(Elf32_Sym);
                std::string name = r.string(s.sh_link, r.at<Elf32_Sym>(at)->st_name).value_or("");
                if (name.rfind("zalt_", 0) == 0 || name.rfind("__s", 0) == 0)
                    bound_symbols.push_back(at);
            }
        }
    }
};

using mutation = std::function<void(damage &, const layout &)>;

// Needs a list with entries. The test asserts this for three lists; broken_tables implies it for
// the other two, as it demands a section name table and host code for each site list.
template <class T> const T &pick(damage &d, const std::vector<T> &v) { return v[d.below(uint32_t(v.size()))]; }

const std::pair<const char *, mutation> mutations[] = {
    {"header field", [](damage &d, const layout &) { d.put_field(0, sizeof(Elf32_Ehdr)); }},
    {"section header field",
     [](damage &d, const layout &l) {
         d.put_field(l.shoff + uint64_t(d.below(l.shnum)) * sizeof(Elf32_Shdr), sizeof(Elf32_Shdr));
     }},
    {"section type",
     [](damage &d, const layout &l) {
         uint64_t at = l.shoff + uint64_t(d.below(l.shnum)) * sizeof(Elf32_Shdr) + 4;
         uint32_t type = d.below(13);
         std::memcpy(d.bytes.data() + at, &type, 4);
     }},
    {"section type and extent",
     [](damage &d, const layout &l) {
         uint64_t at = l.shoff + uint64_t(d.below(l.shnum)) * sizeof(Elf32_Shdr);
         // Changing the type together with the offset or size reaches states that one change
         // cannot, such as a section turned SHT_NOBITS whose size no longer fits the file.
         uint32_t type = d.below(13);
         std::memcpy(d.bytes.data() + at + 4, &type, 4);
         d.put(at + (d.below(2) ? 16 : 20), 4);   // offset or size
     }},
    {"bound symbol field",
     [](damage &d, const layout &l) { d.put_field(pick(d, l.bound_symbols), sizeof(Elf32_Sym)); }},
    {"relocation",
     [](damage &d, const layout &l) {
         auto [offset, size] = pick(d, l.relocations);
         d.put_field(offset + uint64_t(d.below(size / 8)) * 8, 8);
     }},
    {"host code",
     [](damage &d, const layout &l) {
         auto [offset, size] = pick(d, l.host_code);
         // About half the picks hit offset 0, the length word that must agree with the section
         // size; the others fall anywhere in the section.
         d.put(offset + (d.below(2) ? 0 : d.below(size)), d.below(2) ? 4 : 1);
     }},
    {"site",
     [](damage &d, const layout &l) {
         auto [offset, size] = pick(d, l.site_lists);
         d.put(offset + uint64_t(d.below(size / 4)) * 4, 4);
     }},
    {"name",
     [](damage &d, const layout &l) {
         auto [offset, size] = pick(d, l.names);
         d.bytes[offset + d.below(size)] = uint8_t(d.rng());
     }},
    {"loaded byte",
     [](damage &d, const layout &l) { d.bytes[d.below(uint32_t(l.loaded_end))] = uint8_t(d.rng()); }},
    {"truncated", [](damage &d, const layout &) { d.bytes.resize(d.below(uint32_t(d.bytes.size()))); }},
};
constexpr uint32_t kKinds = sizeof mutations / sizeof *mutations;

// Names the copy being loaded when a fault ends the test.
char current[160];

void report_fault(int sig)
{
    ssize_t unused = write(2, current, strlen(current));
    (void)unused;
    // With the default action back, returning runs the faulting instruction again, and this time
    // it ends the process with the original signal.
    signal(sig, SIG_DFL);
}

TEST(LoaderMutation, DamagedImagesAreRefusedOrLoadWithSoundTables)
{
    image pristine = read_image(ZALT_ELF_PATH);
    ASSERT_GT(pristine.size(), sizeof(Elf32_Ehdr));
    // The undamaged image must pass first; otherwise a complaint about a copy could come from the
    // checker and not from the damage.
    ASSERT_EQ(broken_tables(pristine), "");
    layout l(pristine);
    ASSERT_FALSE(l.bound_symbols.empty());
    ASSERT_FALSE(l.relocations.empty());
    ASSERT_FALSE(l.site_lists.empty());
    signal(SIGSEGV, report_fault);
    signal(SIGBUS, report_fault);

    const uint32_t cases = 4000;
    uint32_t loaded = 0;
    std::vector<uint32_t> loaded_by_kind(kKinds);
    for (uint32_t n = 0; n < cases; ++n) {
        // Seeding with the case number lets a reported copy be rebuilt by itself, without running
        // the cases before it.
        std::mt19937 rng(n);
        image bytes = pristine;
        damage d{rng, bytes};
        uint32_t kind = n % kKinds;
        std::string what = mutations[kind].first;
        mutations[kind].second(d, l);
        if (d.below(4) == 0) {   // and a second damage of any kind
            uint32_t more = d.below(kKinds);
            what += std::string(" + ") + mutations[more].first;
            mutations[more].second(d, l);
        }
        std::snprintf(current, sizeof current, "fault loading copy %u (%s)\n", n, what.c_str());
        // A block whose size is not a multiple of 4096 can touch an inaccessible page on one side
        // only. The 11 kinds and 2 sides share no factor, so each kind meets both.
        loader_test_host::guard_before = n % 2;
        zalt_load_desc desc{bytes.data(), uint32_t(bytes.size())};
        int result = zalt_load(&desc);
        ASSERT_TRUE(result == 0 || result == 22) << current << result;
        if (result != 0) {
            ASSERT_EQ(zalt_image, nullptr) << current;
            continue;
        }
        ++loaded;
        ++loaded_by_kind[kind];
        // An EXPECT here still lets this copy be unloaded and the rest be tried. The unload is an
        // ASSERT because an image left loaded would spoil the cases after it.
        EXPECT_EQ(broken_tables(bytes), "") << current;
        ASSERT_EQ(zalt_unload(), 0);
    }
    current[0] = '\0';
    // Covers refused loads as well: a path that gives up without freeing its blocks shows here.
    EXPECT_EQ(loader_test_host::pool_blocks(), 0u);
    // Most damage is refused; some falls where the loader need not look.
    EXPECT_LT(loaded, cases);
    // If no copy loaded, broken_tables would not have judged a single damaged one and the run
    // would prove little.
    EXPECT_GT(loaded, 0u);
    std::printf("%u of %u damaged copies loaded\n", loaded, cases);
    for (uint32_t k = 0; k < kKinds; ++k)
        std::printf("  %s: %u loaded\n", mutations[k].first, loaded_by_kind[k]);
}

}  // namespace
