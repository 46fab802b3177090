// The built hypervisor image is a freestanding 32-bit relocatable object.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/elf_image.h"

namespace {

// There is no SetUp here, so each test must itself assert that the image loaded before it reads
// from it.
class image_format : public testing::Test {
protected:
    test_support::elf_image image{"zalt.elf"};
};

TEST_F(image_format, is_a_32_bit_i386_relocatable_object)
{
    ASSERT_TRUE(image.loaded()) << "zalt.elf not found in the build folder";
    const Elf32_Ehdr &h = image.header();
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.e_ident), 4), "\x7f" "ELF");
    EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(h.e_type, ET_REL);
    EXPECT_EQ(h.e_machine, EM_386);
}

TEST_F(image_format, links_against_nothing)
{
    ASSERT_TRUE(image.loaded());
    for (const auto &s : image.symbols()) {
        // An ELF symbol table starts with an unnamed, undefined entry, which must not count.
        if (!s.name.empty()) {
            EXPECT_NE(s.sym.st_shndx, SHN_UNDEF) << "undefined symbol " << s.name;
        }
    }
}

TEST_F(image_format, allocated_sections_lay_the_image_out_from_zero)
{
    ASSERT_TRUE(image.loaded());
    std::vector<Elf32_Shdr> alloc;
    for (const auto &s : image.sections())
        if ((s.sh_flags & SHF_ALLOC) && s.sh_size)
            alloc.push_back(s);
    // front() and back() below need at least one element.
    ASSERT_FALSE(alloc.empty());
    std::sort(alloc.begin(), alloc.end(),
              [](const Elf32_Shdr &a, const Elf32_Shdr &b) { return a.sh_addr < b.sh_addr; });
    EXPECT_EQ(alloc.front().sh_addr, 0u);
    EXPECT_EQ(image.section_name(alloc.front()), ".text");
    // After sorting, comparing neighbours is enough. Gaps are allowed: a section at 0x100 of size
    // 0x80 needs the next at 0x180 or above.
    for (size_t i = 1; i < alloc.size(); i++)
        EXPECT_GE(alloc[i].sh_addr, alloc[i - 1].sh_addr + alloc[i - 1].sh_size)
            << image.section_name(alloc[i]) << " overlaps " << image.section_name(alloc[i - 1]);
    // NOBITS sections have no bytes in the file, only a size.
    EXPECT_EQ(alloc.back().sh_type, static_cast<Elf32_Word>(SHT_NOBITS)) << "zero-filled data comes last";
}

TEST_F(image_format, has_no_global_constructors)
{
    ASSERT_TRUE(image.loaded());
    for (const char *name : {".init_array", ".ctors"}) {
        const Elf32_Shdr *s = image.section(name);
        // A section that is present but empty holds no constructor to run, so it passes like a
        // missing one.
        EXPECT_TRUE(!s || s->sh_size == 0) << name;
    }
}

}  // namespace
