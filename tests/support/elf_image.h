// Read-only view of a 32-bit ELF object file, for tests that inspect the
// built hypervisor image.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Reads the whole file into bytes_ once and copies its section headers into sections_; lookups
// then turn file offsets into pointers inside bytes_. Names are resolved through the string tables
// that the headers point to. Pointers and references handed out stay valid only as long as the
// object does. Test loaded() before header(); with too short a file there are no sections, so
// section() gives null and symbols() is empty.
class elf_image {
public:
    explicit elf_image(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!loaded())
            return;
        const Elf32_Ehdr &h = header();
        for (unsigned i = 0; i < h.e_shnum; i++)
            sections_.push_back(*at<Elf32_Shdr>(h.e_shoff + i * h.e_shentsize));
    }

    bool loaded() const { return bytes_.size() >= sizeof(Elf32_Ehdr); }
    const Elf32_Ehdr &header() const { return *at<Elf32_Ehdr>(0); }

    const std::vector<Elf32_Shdr> &sections() const { return sections_; }

    std::string section_name(const Elf32_Shdr &s) const
    {
        const Elf32_Shdr &names = sections()[header().e_shstrndx];
        return bytes_.data() + names.sh_offset + s.sh_name;
    }

    const Elf32_Shdr *section(const std::string &name) const
    {
        for (const auto &s : sections())
            if (section_name(s) == name)
                return &s;
        return nullptr;
    }

    struct symbol {
        std::string name;
        Elf32_Sym sym;
    };

    std::vector<symbol> symbols() const
    {
        std::vector<symbol> out;
        const auto &secs = sections();
        for (const auto &s : secs) {
            if (s.sh_type != SHT_SYMTAB)
                continue;
            // For a symbol table sh_link is the index of the section that holds its names, and
            // st_name is an offset into that section.
            const Elf32_Shdr &strtab = secs[s.sh_link];
            // A trailing partial entry is skipped: with 16-byte entries, sh_size 40 yields offsets
            // 0 and 16.
            for (unsigned off = 0; off + sizeof(Elf32_Sym) <= s.sh_size; off += sizeof(Elf32_Sym)) {
                Elf32_Sym sym = *at<Elf32_Sym>(s.sh_offset + off);
                out.push_back({bytes_.data() + strtab.sh_offset + sym.st_name, sym});
            }
        }
        return out;
    }

    // Returns a copy of the first match in table order, since symbols() builds a temporary list on
    // every call.
    std::optional<symbol> find_symbol(const std::string &name) const
    {
        for (auto &s : symbols())
            if (s.name == name)
                return s;
        return std::nullopt;
    }

    const unsigned char *data(const Elf32_Shdr &s) const
    {
        return reinterpret_cast<const unsigned char *>(bytes_.data()) + s.sh_offset;
    }

private:
    template <typename T>
    const T *at(size_t offset) const
    {
        return reinterpret_cast<const T *>(bytes_.data() + offset);
    }

    std::vector<char> bytes_;
    std::vector<Elf32_Shdr> sections_;
};

}  // namespace test_support
