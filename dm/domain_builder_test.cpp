// The domain builder with the project's guest firmware, in guest RAM made by
// a stand-in control library: the memory map, the information table, the
// entry jump, the cleared frames and request pages, and every refusal.
#include "dm/domain_builder.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/zalt_ioctl.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads the raw bytes with no whitespace skipped. A file that cannot be opened gives an empty
// vector, which SetUp catches by its size check.
std::vector<char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Runs the builder against the fake control library. Guest RAM, its sizes and the request pages
// are globals, so TearDown resets them and no test sees pointers into another's memory.
class Builder : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.reset();
        domid = 1;
        snprintf(dir, sizeof dir, "/tmp/gorf-builder-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
        firmware = read_file(GUESTFW_PATH);
        ASSERT_GT(firmware.size(), sizeof(Elf32_Ehdr));
    }
    void TearDown() override
    {
        free(vmapping_table);
        vmapping_table = nullptr;
        ram_size = phys_ram_size = 0;
        shared_page = nullptr;
        buffered_io_page = nullptr;
        fake.reset();
        domid = -1;
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    // Not part of SetUp, because each test chooses its own RAM size and one of them builds the
    // mapping table by hand.
    void guest_ram(uint64_t bytes)
    {
        ram_size = phys_ram_size = bytes;
        vmapping_table = zalt_alloc_mem(bytes);
        ASSERT_NE(vmapping_table, nullptr);
    }
    std::string write_image(const std::vector<char> &bytes)
    {
        std::string path = std::string(dir) + "/guestfw";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
    // Builds with the image; returns the result and what went to stdout.
    int build(const std::string &path, int megabytes, std::string *out = nullptr)
    {
        testing::internal::CaptureStdout();
        // The builder only prints the handle it is passed and works through the global one, so -1
        // will do here.
        int rc = hv_hvm_build(-1, domid, megabytes, path.c_str());
        std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return rc;
    }
    // Reads an entry back from guest RAM: the map's page 0x90 is address 0x90000, and the packed
    // entries follow each other every 20 bytes.
    e820entry entry(int i)
    {
        e820entry e;
        cpu_physical_memory_read(0x90000 + E820_MAP_OFFSET + 20 * i, &e, sizeof e);
        return e;
    }
    // Points into the image itself at its first program header, so a test can alter a copy of the
    // firmware in place.
    Elf32_Phdr *phdr(std::vector<char> &image)
    {
        auto *ehdr = reinterpret_cast<Elf32_Ehdr *>(image.data());
        return reinterpret_cast<Elf32_Phdr *>(image.data() + ehdr->e_phoff);
    }
    char dir[64];
    std::vector<char> firmware;
};

TEST_F(Builder, LaysOutGuestRamFor128MB)
{
    guest_ram(128u << 20);
    // Leftovers in the pages the builder owns must not survive.
    for (uint64_t a : {0x90000ull, 0x9F000ull, 0x7FFB000ull, 0x7FFF000ull})
        stl_phys(a + 0x100, 0xDEADBEEF);
    std::string out;
    ASSERT_EQ(build(GUESTFW_PATH, 128, &out), 0);
    EXPECT_NE(out.find("hv_hvm_build -1 1 128 "), std::string::npos);
    EXPECT_NE(out.find("VIRTUAL MEMORY ARRANGEMENT:\n  Loader:        0000000000100000->"),
              std::string::npos);
    EXPECT_NE(out.find("  TOTAL:         0000000000000000->0000000008000000\n"
                       "  ENTRY ADDRESS: 0000000000100000\n"),
              std::string::npos);

    EXPECT_EQ(ldub_phys(0x901E8), 5u);
    // The fourth size is 0x8000000 - 0x105000 = 0x7EFB000. The reserved entry covers the last
    // 0x4000 bytes, and the frame at 0x7FFB000 belongs to no entry.
    struct {
        uint64_t addr, size;
        uint32_t type;
    } expect[] = {{0, 0x9FC00, 1},
                  {0x9FC00, 0x400, 2},
                  {0xE0000, 0x20000, 2},
                  {0x100000, 0x7EFB000, 1},
                  {0x7FFC000, 0x4000, 2}};
    for (int i = 0; i < 5; ++i) {
        e820entry e = entry(i);
        EXPECT_EQ(e.addr, expect[i].addr) << i;
        EXPECT_EQ(e.size, expect[i].size) << i;
        EXPECT_EQ(e.type, expect[i].type) << i;
    }
    // One of the planted leftovers: it lies outside the map's fields, so reading 0 shows that the
    // whole page was cleared.
    EXPECT_EQ(ldl_phys(0x90100), 0u);

    uint8_t info[24];
    cpu_physical_memory_read(0x9F800, info, 24);
    EXPECT_EQ(memcmp(info, "HVM INFO", 8), 0);
    EXPECT_EQ(info[8], 24);
    // The signature adds up to 0x237, the length adds 0x18 and the three fields set to 1 add 3,
    // which makes 0x252. The low byte 0x52 negated is 0xAE.
    EXPECT_EQ(info[12], 0xAE);
    uint8_t sum = 0;
    for (uint8_t b : info)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(info[13], 1);
    EXPECT_EQ(info[14], 1);
    EXPECT_EQ(ldl_phys(0x9F810), 1u);
    EXPECT_EQ(ldl_phys(0x9F100), 0u);

    uint8_t jump[5];
    cpu_physical_memory_read(0, jump, 5);
    // A near jump with a little-endian displacement of 0x000FFFFB, which is the entry 0x100000
    // less the five bytes of the instruction.
    const uint8_t expect_jump[5] = {0xE9, 0xFB, 0xFF, 0x0F, 0x00};
    EXPECT_EQ(memcmp(jump, expect_jump, 5), 0);

    // All five frames are read at the offset where the leftovers were planted in the first and the
    // last of them.
    for (uint64_t frame = 0x7FFB; frame <= 0x7FFF; ++frame)
        EXPECT_EQ(ldl_phys(frame * 4096 + 0x100), 0u) << std::hex << frame;
    EXPECT_EQ(reinterpret_cast<uint8_t *>(shared_page), phys_addr_vmap(0x7FFE000));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(buffered_io_page), phys_addr_vmap(0x7FFC000));

    // The firmware's segment at its physical address, the rest zero-filled.
    auto copy = firmware;
    Elf32_Phdr *p = phdr(copy);
    std::vector<uint8_t> loaded(p->p_memsz);
    cpu_physical_memory_read(p->p_paddr, loaded.data(), int(p->p_memsz));
    EXPECT_EQ(memcmp(loaded.data(), copy.data() + p->p_offset, p->p_filesz), 0);
    // The last byte of the segment in memory; where p_memsz exceeds p_filesz it has no counterpart
    // in the file and comes from the zero fill.
    EXPECT_EQ(loaded[p->p_memsz - 1], 0);
    EXPECT_EQ(fake.of(ZALTHYPERCALL).size(), 1u);  // the capabilities, nothing else
}

TEST_F(Builder, OddSizeFollowsWholeMegabytesForTheMapOnly)
{
    // 8 MB and 0x50000 bytes more. The map follows the 8 passed as memsize, so its reserved entry
    // starts at 0x800000 - 0x4000, while the request pages are measured from the real top of RAM.
    guest_ram(0x850000);
    ASSERT_EQ(build(GUESTFW_PATH, 8), 0);
    EXPECT_EQ(entry(3).size, 0x800000u - 0x105000u);
    EXPECT_EQ(entry(4).addr, 0x7FC000u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(shared_page), phys_addr_vmap(0x84E000));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(buffered_io_page), phys_addr_vmap(0x84C000));
}

TEST_F(Builder, HighMemoryGetsASixthEntry)
{
    // A 32-bit process cannot hold 4 GB: only the chunks the builder
    // writes (the low one and the one with the cleared frames) are mapped.
    std::vector<uint8_t> low(32u << 20), top(32u << 20);
    // Each slot stands for 32 MB, so 128 slots span 4 GB. An address shifted right by 25 gives its
    // slot, 119 for 0xEFFFB000, and the low 25 bits give the offset within it.
    vmapping_table = static_cast<uint8_t **>(calloc(128, sizeof(uint8_t *)));
    vmapping_table[0] = low.data();
    vmapping_table[0xEFFFB000u >> 25] = top.data();
    ram_size = phys_ram_size = 4096ull << 20;
    // Planted in the first of the five frames to be cleared, so the later check for 0 cannot pass
    // just because the vector started out zeroed.
    top[(0xEFFFB000u & 0x1FFFFFF) + 8] = 0x5A;
    ASSERT_EQ(build(GUESTFW_PATH, 4096), 0);
    EXPECT_EQ(top[(0xEFFFB000u & 0x1FFFFFF) + 8], 0);
    EXPECT_EQ(ldub_phys(0x901E8), 6u);
    // RAM above the limit moves up: low RAM ends at 0xF0000000, giving 0xF0000000 - 0x105000 here,
    // and the remaining 0x10000000 bytes appear from 4 GB on.
    EXPECT_EQ(entry(3).size, 0xEFEFB000u);
    EXPECT_EQ(entry(4).addr, 0xEFFFC000u);
    EXPECT_EQ(entry(5).addr, 0x100000000ull);
    EXPECT_EQ(entry(5).size, 0x10000000u);
}

TEST_F(Builder, RefusesBadImagesWithTheirMessages)
{
    guest_ram(16u << 20);
    auto misaligned = firmware;
    // Half a page past 0x100000, so the load range no longer starts on a page boundary.
    phdr(misaligned)->p_paddr = 0x100800;
    auto read_only = firmware;
    phdr(read_only)->p_flags = PF_R;  // nothing loadable: no page-aligned start
    auto beyond = firmware;
    // The segment now starts exactly where the file ends, so none of its bytes are in the image.
    phdr(beyond)->p_offset = uint32_t(firmware.size());
    auto not_elf = firmware;
    not_elf[1] = 'X';
    // 60 bytes hold the 52-byte ELF header but not the 32-byte program header after it, which
    // would end at 84; the message shows these as 54 and 3c in hexadecimal.
    std::vector<char> truncated(firmware.begin(), firmware.begin() + 60);
    // The 1 MB case has an empty message, which is found in any output, so it is judged by the
    // return value alone.
    struct {
        const char *what;
        std::vector<char> image;
        int megabytes;
        const char *message;
    } cases[] = {
        {"empty", {}, 16, "Image required"},
        {"not ELF", not_elf, 16, "elf_init: not an ELF binary\n"},
        {"truncated", truncated, 16, "elf_init: phdr overflow (off 54 > size 3c)\n"},
        {"segment past the file", beyond, 16, "elf_init: phdr 0 out of bounds"},
        {"misaligned", misaligned, 16, "Guest OS must load to a page boundary.\n (0)"},
        {"read-only segment", read_only, 16, "Guest OS must load to a page boundary.\n"},
        {"1 MB", firmware, 1, ""},
    };
    for (auto &c : cases) {
        std::string out;
        // Some messages print errno, so it is cleared to keep a value left by an earlier case out
        // of the text.
        errno = 0;
        EXPECT_EQ(build(write_image(c.image), c.megabytes, &out), -1) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
    std::string out;
    EXPECT_EQ(build(std::string(dir) + "/missing", 16, &out), -1);
    EXPECT_NE(out.find("Open of image file failed, err 2\n"), std::string::npos) << out;
}

TEST_F(Builder, FailedCapabilitiesQueryEndsTheBuild)
{
    guest_ram(16u << 20);
    // Fails the hypercall request alone and lets the others succeed, so the build stops at the
    // capabilities query; the errno set here is the 38 expected in the message.
    fake.answer = [](uint32_t code, uint32_t, void *) {
        if (code == ZALTHYPERCALL) {
            errno = 38;
            return -38;
        }
        return 0;
    };
    std::string out;
    EXPECT_EQ(build(GUESTFW_PATH, 16, &out), -1);
    EXPECT_NE(out.find("Could not get Vyr capabilities\n (38)"), std::string::npos) << out;
}

}  // namespace

namespace {

// A memory size above the RAM the driver gave: the top frames cannot be
// cleared, and the build fails instead of writing past guest RAM.
TEST_F(Builder, TopFramesOutsideRamFailTheBuild)
{
    guest_ram(16u << 20);
    // 32 MB puts the frames to be cleared at 0x1FFB to 0x1FFF, while 16 MB of RAM ends with frame
    // 0xFFF.
    EXPECT_EQ(build(GUESTFW_PATH, 32), -1);
}

}  // namespace
