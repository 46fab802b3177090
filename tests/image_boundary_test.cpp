// The built image's boundary with the driver: the host-services block, the
// bound symbols, and the host-CPU-number placeholders with their site lists
// and host code.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/elf_image.h"

namespace {

// Fixture for tests that read zalt.elf as a file and never run it. gtest builds a new object for
// each test, so each loads its own image. SetUp's ASSERT keeps a test body from starting when the
// load failed, which is why the bodies use the image without checking it.
class image_boundary : public testing::Test {
protected:
    test_support::elf_image image{"zalt.elf"};

    void SetUp() override { ASSERT_TRUE(image.loaded()) << "zalt.elf not found in the build folder"; }

    // The file bytes of .text at an image offset (.text lies at address 0).
    const unsigned char *text_at(uint32_t offset)
    {
        const Elf32_Shdr *text = image.section(".text");
        EXPECT_NE(text, nullptr);
        // An address of zero is what lets an image offset index the section's bytes directly:
        // image offset 16 is byte 16 of .text.
        EXPECT_EQ(text->sh_addr, 0u);
        EXPECT_LE(offset, text->sh_size);
        return image.data(*text) + offset;
    }
};

TEST_F(image_boundary, every_bound_symbol_is_present_and_global)
{
    for (const char *name :
         {"zalt_info", "__start_vyr", "zalt_run_vm", "zalt_dispatch_ipi", "zalt_do_softirq",
          "__sizeof_struct_page_info", "zalt_handle_keypress", "zalt_shutdown_vyr",
          "zalt_do_hypercall", "zalt_do_memop", "zalt_do_hvmop", "zalt_do_domctl"}) {
        auto s = image.find_symbol(name);
        // ASSERT, not EXPECT: the checks below dereference the symbol.
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(ELF32_ST_BIND(s->sym.st_info), STB_GLOBAL) << name;
        EXPECT_NE(s->sym.st_shndx, SHN_UNDEF) << name;
    }
    for (const char *name : {"zalt_context_switch", "zalt_ipi", "zalt_ipi_mask", "zalt_printk",
                             "zalt_printk_enabled", "zalt_do_vyr_version", "cpu_info_space",
                             "zalt_hypercall_table"}) {
        // Only presence and binding are checked for this list; links_against_nothing in
        // image_format_test.cpp fails on a named symbol left undefined.
        auto s = image.find_symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(ELF32_ST_BIND(s->sym.st_info), STB_GLOBAL) << name;
    }
    // 64 slots of 32-bit function pointers.
    auto table = image.find_symbol("zalt_hypercall_table");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->sym.st_size, 256u);
}

TEST_F(image_boundary, absolute_symbols_hold_entry_size_and_image_extent)
{
    auto size = image.find_symbol("__sizeof_struct_page_info");
    ASSERT_TRUE(size.has_value());
    // For an SHN_ABS symbol the value is the number itself, not an offset into a section, so
    // relocating the image leaves it alone.
    EXPECT_EQ(size->sym.st_shndx, SHN_ABS);
    EXPECT_EQ(size->sym.st_value, 24u);

    auto start = image.find_symbol("_zalt_start");
    auto end = image.find_symbol("_zalt_end");
    ASSERT_TRUE(start.has_value() && end.has_value());
    EXPECT_EQ(start->sym.st_shndx, SHN_ABS);
    EXPECT_EQ(end->sym.st_shndx, SHN_ABS);
    EXPECT_EQ(start->sym.st_value, 0u);
    // The section table need not be in address order, so the extent is the highest end, not the
    // last section's. Sections at 0 with size 0x1000 and at 0x1000 with size 0x200 give 0x1200.
    uint32_t highest = 0;
    for (const auto &s : image.sections())
        if (s.sh_flags & SHF_ALLOC)
            highest = std::max(highest, s.sh_addr + s.sh_size);
    EXPECT_EQ(end->sym.st_value, highest);
}

TEST_F(image_boundary, host_services_block_follows_the_start_stub_and_is_zero)
{
    auto info = image.find_symbol("zalt_info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->sym.st_size, 96u);
    EXPECT_EQ(info->sym.st_value, 16u);
    const unsigned char *stub = text_at(0);
    // 0F 0B is ud2: a jump to image offset 0 raises an invalid-opcode fault.
    EXPECT_EQ(stub[0], 0x0F);
    EXPECT_EQ(stub[1], 0x0B);
    const unsigned char *block = text_at(16);
    for (int i = 0; i < 96; i++)
        EXPECT_EQ(block[i], 0) << "offset " << i;

    auto cpus = image.find_symbol("cpu_info_space");
    ASSERT_TRUE(cpus.has_value());
    EXPECT_EQ(cpus->sym.st_size, 64u * 128u);
}

TEST_F(image_boundary, every_listed_site_is_an_eight_byte_placeholder)
{
    int total = 0;
    for (const char *kind : {"cpu.ax", "cpu.bx", "cpu.bx.1", "cpu.di"}) {
        const Elf32_Shdr *list = image.section(std::string(".os_code_addr.") + kind);
        ASSERT_NE(list, nullptr) << kind;
        // Not allocated: the list lies in the file for a loader to read and takes no room in the
        // image's memory.
        EXPECT_FALSE(list->sh_flags & SHF_ALLOC) << kind;
        ASSERT_GT(list->sh_size, 0u) << kind;
        ASSERT_EQ(list->sh_size % 8, 0u) << kind;
        const unsigned char *p = image.data(*list);
        // An entry is two 32-bit .text offsets, start and end. A list of 24 bytes has three sites,
        // the last at off 16. The words are copied out with memcpy, so the file data needs no
        // alignment.
        for (uint32_t off = 0; off < list->sh_size; off += 8, total++) {
            uint32_t start, end;
            std::memcpy(&start, p + off, 4);
            std::memcpy(&end, p + off + 4, 4);
            ASSERT_EQ(end - start, 8u) << kind << " site " << off / 8;
            const unsigned char *site = text_at(start);
            // Four ud2 instructions: a site run before its code is filled in faults at once.
            static const unsigned char ud2x4[8] = {0x0F, 0x0B, 0x0F, 0x0B, 0x0F, 0x0B, 0x0F, 0x0B};
            EXPECT_EQ(std::memcmp(site, ud2x4, 8), 0) << kind << " site at " << std::hex << start;
        }
    }
    // Four non-empty lists already give 4, so at least one kind must have more than one site.
    EXPECT_GT(total, 4);
}

TEST_F(image_boundary, host_code_of_both_hosts_for_every_kind)
{
    struct expected {
        const char *kind;
        unsigned char modrm;
    };
    for (const char *host : {"windows", "macos"}) {
        // "cpu.bx.1" has a site list but no code here; it shares the code of "cpu.bx".
        for (const char *kind : {"cpu.ax", "cpu.bx", "cpu.di", "current.ax", "current.bx",
                                 "current.di"}) {
            std::string name = std::string(".os_code.") + host + "." + kind;
            const Elf32_Shdr *s = image.section(name);
            ASSERT_NE(s, nullptr) << name;
            EXPECT_FALSE(s->sh_flags & SHF_ALLOC) << name;
            uint32_t len;
            std::memcpy(&len, image.data(*s), 4);
            // The section is a 32-bit length followed by that many code bytes, with nothing after
            // them.
            EXPECT_EQ(s->sh_size, 4 + len) << name;
            EXPECT_GT(len, 0u) << name;
            // The code has to fit the eight-byte placeholder; a longer one would run over the
            // instructions behind it.
            EXPECT_LE(len, 8u) << name;
        }
    }
    // windows: movzbl %fs:0x51 into the named register.
    for (expected e : {expected{"cpu.ax", 0x05}, expected{"cpu.bx", 0x1D}, expected{"cpu.di", 0x3D}}) {
        const Elf32_Shdr *s = image.section(std::string(".os_code.windows.") + e.kind);
        ASSERT_NE(s, nullptr);
        // Length 8, then the fs prefix, the two opcode bytes, ModRM and the 32-bit address 0x51,
        // low byte first: 1 + 2 + 1 + 4 bytes fill a site exactly.
        const unsigned char want[12] = {8, 0, 0, 0, 0x64, 0x0F, 0xB6, e.modrm, 0x51, 0, 0, 0};
        ASSERT_EQ(s->sh_size, 12u);
        EXPECT_EQ(std::memcmp(image.data(*s), want, 12), 0) << e.kind;
    }
}

TEST_F(image_boundary, every_site_list_finds_windows_code_by_kind_prefix)
{
    // The loader takes, in section order, the first host code section whose
    // kind is a prefix of the list's kind.
    std::vector<std::string> windows_kinds;
    for (const auto &s : image.sections()) {
        std::string n = image.section_name(s);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (n.rfind(".os_code.windows.", 0) == 0)
            windows_kinds.push_back(n.substr(std::strlen(".os_code.windows.")));
    }
    for (const auto &s : image.sections()) {
        std::string n = image.section_name(s);
        if (n.rfind(".os_code_addr.", 0) != 0)
            continue;
        std::string kind = n.substr(std::strlen(".os_code_addr."));
        std::string found;
        for (const auto &k : windows_kinds)
            if (kind.rfind(k, 0) == 0) {
                // The first match wins, so a shorter kind such as "cpu" placed earlier would be
                // taken for every list and fail the check below. With no match found stays empty,
                // which fails too.
                found = k;
                break;
            }
        EXPECT_EQ(found, kind.substr(0, 6)) << n;  // "cpu.bx.1" takes "cpu.bx"
    }
}

}  // namespace
