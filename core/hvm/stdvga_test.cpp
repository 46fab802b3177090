// The standard-VGA write cache: which register states make window accesses
// cacheable, the copy under each read and write mode, the buffered-ring
// entries each access leaves, and what goes the synchronous way.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/devices_fixture.h"
#include "core/hvm/guest_ram_fixture.h"
#include "core/hvm/io.h"
#include "core/hvm/stdvga.h"
#include "core/page_alloc.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

class StdVga : public platform_test::Devices {
protected:
    void SetUp() override
    {
        Devices::SetUp();
        handlers_before = hd().io_handler.num_slot;
        stdvga_init(d);
        ring = buffered_iopage{};
        hd().buf_ioreq.va = &ring;
        spin_lock_init(&hd().buf_ioreq.lock);
        saved_mode = d->arch.paging.mode;
        control_test::make_translated(d);
        fake_host::printed().clear();
    }
    void TearDown() override
    {
        platform_test::release_guest_ram();
        d->arch.paging.mode = saved_mode;
        hd().buf_ioreq.va = nullptr;
        stdvga_deinit(d);
        Devices::TearDown();
    }
    hvm_hw_stdvga &s() { return hd().stdvga; }
    void sr(u8 i, u8 v) { EXPECT_FALSE(out(0x3C4, i | v << 8, 2)); }
    void gr(u8 i, u8 v) { EXPECT_FALSE(out(0x3CE, i | v << 8, 2)); }
    // Standard mode with a planar layout: all planes written, bit mask full.
    void planar()
    {
        sr(7, 0);
        sr(4, 0x06);  // no chain 4
        sr(2, 0x0F);
        gr(5, 0x00);
        gr(6, 0x04);  // memory map 1
        gr(8, 0xFF);
    }
    // A window access through the in-core table; rc the handler's answer.
    int access(ioreq *p) { return hvm_buffered_io_intercept(p); }
    int write(u64 addr, u64 val, unsigned int size = 1)
    {
        ioreq p{};
        p.type = IOREQ_MEM_COPY;
        p.addr = addr;
        p.size = size;
        p.count = 1;
        p.data = val;
        p.dir = IOREQ_DIR_WRITE;
        return access(&p);
    }
    u64 read(u64 addr, unsigned int size = 1, int *rc = nullptr)
    {
        ioreq p{};
        p.type = IOREQ_MEM_COPY;
        p.addr = addr;
        p.size = size;
        p.count = 1;
        p.dir = IOREQ_DIR_READ;
        int r = access(&p);
        if (rc != nullptr)
            *rc = r;
        return p.data;
    }
    // The four planes of VGA address a in the copy.
    u8 *word(u32 a)
    {
        auto *pg = static_cast<u8 *>(zalt_mfn_to_virt(page_to_mfn(s().vram_page[(a >> 10) & 63])));
        return pg + (a & 0x3FF) * 4;
    }
    u32 planes(u32 a)
    {
        u32 w;
        std::memcpy(&w, word(a), 4);
        return w;
    }
    void set_planes(u32 a, u32 w) { std::memcpy(word(a), &w, 4); }
    u32 queued() { return ring.write_pointer - ring.read_pointer; }
    size_t count(const std::string &str)
    {
        size_t n = 0;
        for (size_t at = 0; (at = printed().find(str, at)) != std::string::npos; at += str.size())
            n++;
        return n;
    }

    buffered_iopage ring;
    unsigned int saved_mode = 0;
    int handlers_before = 0;
};

TEST_F(StdVga, StandardModeFollowsSequencerSeven)
{
    EXPECT_FALSE(out(0x3C4, 0x07));  // snooped, left to the device model
    EXPECT_FALSE(out(0x3C5, 0x00));
    EXPECT_TRUE(s().stdvga);
    EXPECT_TRUE(s().cache);
    EXPECT_EQ(count("entering stdvga and caching modes\n"), 1u);
    EXPECT_FALSE(out(0x3C5, 0x01));
    EXPECT_FALSE(s().stdvga);
    EXPECT_TRUE(s().cache);  // kept until an unsupported request
    EXPECT_EQ(count("leaving stdvga\n"), 1u);

    // One 16-bit access: index, then value.
    EXPECT_FALSE(out(0x3C4, 0x0F02, 2));
    EXPECT_EQ(s().sr_index, 2);
    EXPECT_EQ(s().sr[2], 0x0F);
    // Reads are not snooped; other sizes are ignored.
    EXPECT_FALSE(out(0x3C4, 0x00FF0004, 4));
    EXPECT_EQ(s().sr_index, 2);
}

TEST_F(StdVga, RegisterMasksAndIndexBounds)
{
    const u8 sr_masks[8] = {0x03, 0x3D, 0x0F, 0x3F, 0x0E, 0x00, 0x00, 0xFF};
    const u8 gr_masks[9] = {0x0F, 0x0F, 0x0F, 0x1F, 0x03, 0x7B, 0x0F, 0x0F, 0xFF};
    for (u8 i = 0; i < 8; i++) {
        sr(i, 0xFF);
        EXPECT_EQ(s().sr[i], sr_masks[i]) << int(i);
    }
    for (u8 i = 0; i < 9; i++) {
        gr(i, 0xFF);
        EXPECT_EQ(s().gr[i], gr_masks[i]) << int(i);
    }
    // Indexes past the registers store nothing anywhere.
    hvm_hw_stdvga before = s();
    sr(8, 0x00);
    sr(0xFF, 0x00);
    gr(9, 0x00);
    gr(0xFF, 0x00);
    EXPECT_EQ(std::memcmp(before.sr, s().sr, sizeof(before.sr)), 0);
    EXPECT_EQ(std::memcmp(before.gr, s().gr, sizeof(before.gr)), 0);
}

TEST_F(StdVga, WriteModes)
{
    struct wcase {
        const char *what;
        u8 mode, rotate_op, sr_en, sr_val, bit_mask, map_mask;
        u8 value;
        u32 before, latch_src, after;
    };
    // latch_src: the planes loaded into the latch by a read of address 1.
    const wcase cases[] = {
        {"mode 0 plain", 0, 0x00, 0x0, 0x0, 0xFF, 0xF, 0xA5, 0, 0, 0xA5A5A5A5},
        {"mode 0 set/reset", 0, 0x00, 0xF, 0x5, 0xFF, 0xF, 0x12, 0, 0, 0x00FF00FF},
        {"mode 0 set/reset under bit mask", 0, 0x00, 0xF, 0x5, 0x0F, 0xF, 0x12, 0, 0x30303030,
         0x303F303F},
        {"mode 0 rotate 4", 0, 0x04, 0x0, 0x0, 0xFF, 0xF, 0x1E, 0, 0, 0xE1E1E1E1},
        {"mode 0 AND latch", 0, 0x08, 0x0, 0x0, 0xFF, 0xF, 0xF0, 0, 0x3C3C3C3C, 0x30303030},
        {"mode 0 OR latch", 0, 0x10, 0x0, 0x0, 0xFF, 0xF, 0xF0, 0, 0x0C0C0C0C, 0xFCFCFCFC},
        {"mode 0 XOR latch", 0, 0x18, 0x0, 0x0, 0xFF, 0xF, 0xFF, 0, 0x0F0F0F0F, 0xF0F0F0F0},
        {"mode 0 map mask", 0, 0x00, 0x0, 0x0, 0xFF, 0x5, 0x77, 0x11111111, 0, 0x11771177},
        {"mode 1 copies the latch", 1, 0x18, 0x0, 0x0, 0x00, 0xF, 0x00, 0, 0x12345678, 0x12345678},
        {"mode 2", 2, 0x00, 0x0, 0x0, 0xFF, 0xF, 0x9, 0, 0, 0xFF0000FF},
        {"mode 2 under bit mask", 2, 0x00, 0x0, 0x0, 0xF0, 0xF, 0x9, 0, 0x0F0F0F0F, 0xFF0F0FFF},
        {"mode 3", 3, 0x00, 0x0, 0x3, 0xFF, 0xF, 0x0F, 0, 0, 0x00000F0F},
    };
    for (const wcase &c : cases) {
        planar();
        gr(3, 0x00);
        gr(1, 0x00);
        // The latch source at address 1, the target at address 0.
        set_planes(1, c.latch_src);
        set_planes(0, c.before);
        read(0xA0001);
        ASSERT_EQ(s().latch, c.latch_src);

        sr(2, c.map_mask);
        gr(1, c.sr_en);
        gr(0, c.sr_val);
        gr(3, c.rotate_op);
        gr(8, c.bit_mask);
        gr(5, c.mode);
        EXPECT_EQ(write(0xA0000, c.value), X86EMUL_RC_OK);
        EXPECT_EQ(planes(0), c.after) << c.what;
    }
}

TEST_F(StdVga, ReadModesAndAddressing)
{
    planar();
    // Pixel planes at addresses 0..3 (plane 3 in the top byte).
    const u32 pix[4] = {0xFFFFFFFF, 0x00FF00FF, 0xF0F0F0F0, 0x0F0F0F0F};
    for (u32 a = 0; a < 4; a++)
        set_planes(a, pix[a]);

    // Read mode 0: the plane of gr[4].
    gr(4, 2);
    EXPECT_EQ(read(0xA0001), 0xFFu);
    EXPECT_EQ(read(0xA0002), 0xF0u);
    EXPECT_EQ(read(0xA0000, 4), 0x0FF0FFFFu);  // byte by byte, little-endian

    // Read mode 1: colour compare 0xF, don't care 0xF: set where all four
    // plane bits are set.
    gr(5, 0x08);
    gr(2, 0xF);
    gr(7, 0xF);
    EXPECT_EQ(read(0xA0000), 0xFFu);
    EXPECT_EQ(read(0xA0001), 0x00u);
    EXPECT_EQ(read(0xA0002), 0xF0u);
    gr(7, 0x5);  // only planes 0 and 2 matter
    EXPECT_EQ(read(0xA0001), 0xFFu);

    // Chain 4: byte a is plane a & 3 of address a >> 2.
    gr(5, 0x00);
    sr(4, 0x0E);
    EXPECT_EQ(read(0xA0004), 0xFFu);  // address 1 plane 0
    EXPECT_EQ(read(0xA0005), 0x00u);  // address 1 plane 1
    EXPECT_EQ(write(0xA0006, 0x42), X86EMUL_RC_OK);
    EXPECT_EQ(planes(1), 0x004200FFu);
    sr(2, 0xB);  // plane 2 masked
    write(0xA0006, 0x99);
    EXPECT_EQ((planes(1) >> 16) & 0xFF, 0x42u);

    // Odd/even: plane (gr[4] & 2) | (a & 1) of address a >> 1.
    sr(4, 0x06);
    sr(2, 0xF);
    gr(5, 0x10);
    gr(4, 0);
    EXPECT_EQ(read(0xA0002), pix[1] & 0xFF);         // address 1, plane 0
    EXPECT_EQ(read(0xA0003), (pix[1] >> 8) & 0xFF);  // address 1, plane 1
    gr(4, 2);
    EXPECT_EQ(read(0xA0003), (pix[1] >> 24) & 0xFF);  // plane 3
}

TEST_F(StdVga, MemoryMapSelectsTheWindow)
{
    planar();
    struct mcase {
        u8 map;
        u64 addr;
        bool inside;
        u32 vga_addr;
    };
    const mcase cases[] = {
        {0, 0xB0000, true, 0x10000},          {1, 0xAFFFF, true, 0xFFFF},
        {1, 0xB0000, false, 0},               {2, 0xB0010, true, 0x10},
        {2, 0xB8000, false, 0},               {2, 0xA0000, false, 0},
        {3, 0xB8020, true, 0x20},             {3, 0xB0000, false, 0},
    };
    for (const mcase &c : cases) {
        gr(6, static_cast<u8>(c.map << 2));
        u32 q = queued();
        u32 before = planes(c.vga_addr);
        EXPECT_EQ(write(c.addr, 0x3C), X86EMUL_RC_OK) << std::hex << c.addr;
        EXPECT_EQ(queued(), q + 1);  // queued in either case
        if (c.inside) {
            EXPECT_EQ(planes(c.vga_addr), 0x3C3C3C3Cu) << std::hex << c.addr;
            gr(4, 1);
            EXPECT_EQ(read(c.addr), 0x3Cu);
        } else {
            EXPECT_EQ(planes(c.vga_addr), before);
            EXPECT_EQ(read(c.addr), 0xFFu) << std::hex << c.addr;
        }
        write(c.addr, 0);
    }
}

TEST_F(StdVga, BufferedRingEntries)
{
    planar();
    EXPECT_EQ(write(0xA0010, 0x1234, 2), X86EMUL_RC_OK);
    int rc;
    EXPECT_EQ(read(0xA0010, 2, &rc), 0x1234u);
    EXPECT_EQ(rc, X86EMUL_RC_OK);  // answered from the copy, and queued
    EXPECT_EQ(write(0xA0020, 0x1122334455667788ull, 8), X86EMUL_RC_OK);
    ASSERT_EQ(queued(), 4u);
    struct ecase {
        u32 dir, size, addr, data;
    };
    const ecase want[] = {
        {IOREQ_DIR_WRITE, BUF_IOREQ_SIZE_2, 0xA0010, 0x1234},
        {IOREQ_DIR_READ, BUF_IOREQ_SIZE_2, 0xA0010, 0x1234},
        {IOREQ_DIR_WRITE, BUF_IOREQ_SIZE_8, 0xA0020, 0x55667788},
        {IOREQ_DIR_WRITE, BUF_IOREQ_SIZE_8, 0xA0020, 0x11223344},
    };
    for (unsigned int i = 0; i < 4; i++) {
        const buf_ioreq &e = ring.buf_ioreq[i];
        EXPECT_EQ(e.type, IOREQ_MEM_COPY) << i;
        EXPECT_EQ(e.dir, want[i].dir) << i;
        EXPECT_EQ(e.size, want[i].size) << i;
        EXPECT_EQ(e.addr, want[i].addr) << i;
        EXPECT_EQ(e.data, want[i].data) << i;
    }

    // A full ring: the access takes the synchronous path (the copy has it).
    ring.read_pointer = ring.write_pointer - IOREQ_BUFFER_SLOT_NUM;
    EXPECT_EQ(write(0xA0030, 0x77), X86EMUL_RC_CANNOT);
    EXPECT_EQ(planes(0x30), 0x77777777u);
    ring.read_pointer = ring.write_pointer;

    // Outside standard mode writes are still queued, the copy untouched;
    // reads go the synchronous way.
    sr(7, 1);
    EXPECT_EQ(write(0xA0040, 0x55), X86EMUL_RC_OK);
    EXPECT_EQ(planes(0x40), 0u);
    EXPECT_EQ(queued(), 1u);
    read(0xA0040, 1, &rc);
    EXPECT_EQ(rc, X86EMUL_RC_CANNOT);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(StdVga, StringMovesAndUnsupportedRequests)
{
    planar();
    for (u32 a = 0; a < 8; a++)
        set_planes(a, (a & 1) ? 0xFF : 0);
    gr(4, 0);  // read plane 0

    u8 *ram = platform_test::add_guest_ram(d, 3);
    ASSERT_NE(ram, nullptr);
    // Window to RAM: done on the copy, then also sent synchronously.
    ioreq p{};
    p.type = IOREQ_MEM_COPY;
    p.addr = 0xA0000;
    p.size = 2;
    p.count = 4;
    p.data = 0x3000;
    p.data_is_ptr = 1;
    p.dir = IOREQ_DIR_READ;
    EXPECT_EQ(access(&p), X86EMUL_RC_CANNOT);
    const u8 want[8] = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
    EXPECT_EQ(std::memcmp(ram, want, 8), 0);
    EXPECT_TRUE(s().cache);

    // RAM to the window, downwards.
    std::memcpy(ram + 0x100, "\x11\x22\x33\x44", 4);
    p = ioreq{};
    p.type = IOREQ_MEM_COPY;
    p.addr = 0xA0102;
    p.size = 2;
    p.count = 2;
    p.df = 1;
    p.data = 0x3102;
    p.data_is_ptr = 1;
    p.dir = IOREQ_DIR_WRITE;
    EXPECT_EQ(access(&p), X86EMUL_RC_CANNOT);
    EXPECT_EQ(read(0xA0100, 4), 0x44332211u);

    // Window to window (device-model MMIO inside the window).
    p.addr = 0xA0200;
    p.df = 0;
    p.count = 1;
    p.data = 0xA0100;
    EXPECT_EQ(access(&p), X86EMUL_RC_CANNOT);
    EXPECT_EQ(read(0xA0200, 2), 0x2211u);
    EXPECT_TRUE(s().cache);

    // Another MMIO region: unsupported, the cache is dropped.
    p.data = 0xE0000000;
    EXPECT_EQ(access(&p), X86EMUL_RC_CANNOT);
    EXPECT_FALSE(s().cache);
    EXPECT_NE(printed().find("unsupported mmio request type:1 addr:0xa0200 data:0xe0000000 "
                             "size:2 count:1 state:0 isptr:1 dir:0 df:0\n"),
              std::string::npos);
    // Without the cache reads go the synchronous way, writes are queued.
    int rc;
    read(0xA0000, 1, &rc);
    EXPECT_EQ(rc, X86EMUL_RC_CANNOT);
    u32 q = queued();
    EXPECT_EQ(write(0xA0000, 1), X86EMUL_RC_OK);
    EXPECT_EQ(queued(), q + 1);
    // The next switch into standard mode turns it on again.
    sr(7, 1);
    sr(7, 0);
    EXPECT_TRUE(s().cache);
}

// A string write to the register ports goes whole to the device model, and
// the copy's registers follow every element of it, upwards or downwards.
TEST_F(StdVga, StringWritesToTheRegisterPortsAreSnoopedWhole)
{
    u8 *ram = platform_test::add_guest_ram(d, 3);
    ASSERT_NE(ram, nullptr);
    const u16 words[] = {0x0F02, 0x0604, 0x0007};  // map mask, memory mode, sequencer 7
    std::memcpy(ram, words, sizeof words);
    ioreq p{};
    p.addr = 0x3C4;
    p.size = 2;
    p.count = 3;
    p.data = 0x3000;
    p.data_is_ptr = 1;
    p.dir = IOREQ_DIR_WRITE;
    EXPECT_EQ(hvm_portio_intercept(&p), X86EMUL_RC_CANNOT);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(s().sr[2], 0x0F);
    EXPECT_EQ(s().sr[4], 0x06);
    EXPECT_TRUE(s().stdvga);
    EXPECT_TRUE(s().cache);

    // Bytes to the index port, backwards: the lowest address is written last.
    std::memcpy(ram + 0x10, "\x05\x03\x08", 3);
    p = ioreq{};
    p.addr = 0x3CE;
    p.size = 1;
    p.count = 3;
    p.data = 0x3012;
    p.df = 1;
    p.data_is_ptr = 1;
    p.dir = IOREQ_DIR_WRITE;
    EXPECT_EQ(hvm_portio_intercept(&p), X86EMUL_RC_CANNOT);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(s().gr_index, 0x05);
}

TEST_F(StdVga, BadSizes)
{
    planar();
    ioreq p{};
    p.type = IOREQ_MEM_COPY;
    p.addr = 0xA0000;
    p.size = 16;
    p.count = 1;
    p.dir = IOREQ_DIR_WRITE;
    EXPECT_EQ(access(&p), X86EMUL_RC_CANNOT);
    EXPECT_NE(printed().find("invalid mmio size 16\n"), std::string::npos);
    EXPECT_TRUE(s().cache);

    EXPECT_EQ(write(0xA0000, 0xFFFFFF, 3), X86EMUL_RC_CANNOT);  // the ring takes no 3
    EXPECT_NE(printed().find("invalid io size: 3\n"), std::string::npos);
    EXPECT_EQ(planes(0), 0u);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(StdVga, TornDownAndWithoutPagesNothingIsRegistered)
{
    EXPECT_EQ(hd().io_handler.num_slot, handlers_before + 3);
    for (page_info *pg : s().vram_page)
        ASSERT_NE(pg, nullptr);
    stdvga_deinit(d);
    for (page_info *pg : s().vram_page)
        EXPECT_EQ(pg, nullptr);
    stdvga_init(d);  // for TearDown
}

TEST_F(StdVga, WithoutAllSixtyFourPagesNothingIsRegistered)
{
    stdvga_deinit(d);
    hd().io_handler.num_slot = handlers_before;
    // Leave the heap ten pages short of the copy.
    std::vector<heap_index_t> held;
    while (avail_domheap_pages() > 10) {
        heap_index_t idx = alloc_domheap_page(nullptr);
        ASSERT_TRUE(idx);
        held.push_back(idx);
    }
    fake_host::printed().clear();
    zalt_printk_enabled = 1;  // the trace lines, as during start-up
    stdvga_init(d);
    zalt_printk_enabled = 0;
    EXPECT_EQ(hd().io_handler.num_slot, handlers_before);
    EXPECT_EQ(count("alloc_domheap_page("), 11u);  // ten pages, then the failure
    EXPECT_NE(printed().find("stdvga_init done\n"), std::string::npos);
    // Every VGA access goes the ordinary way.
    EXPECT_EQ(write(0xA0000, 1), X86EMUL_RC_CANNOT);
    EXPECT_EQ(queued(), 0u);
    stdvga_deinit(d);  // gives back the pages it did get
    EXPECT_EQ(avail_domheap_pages(), 10u);
    for (heap_index_t idx : held)
        free_domheap_page(idx);
    stdvga_init(d);  // for TearDown
}

}  // namespace
