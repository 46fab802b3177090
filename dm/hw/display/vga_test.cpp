// The VGA register model and the VBE ports, played as guest accesses.
#include "dm/hw/display/vga_fixture.h"

#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

using harness::io;
using harness::io_row;

namespace vga_test {
namespace {

using vga_ports = vga_fixture;

// Port 0x3c0 takes an index and a data byte in turn, and reading 0x3da makes the next write an
// index again.
TEST_F(vga_ports, status_toggles_and_resets_the_attribute_flip_flop)
{
    create();
    uint32_t a = in(0x3da), b = in(0x3da);
    // The XOR shows that bits 0 and 3 both changed between two reads, whatever they were at first.
    EXPECT_EQ((a ^ b) & 0x09, 0x09u);
    out(0x3c0, 0x05);  // an index after the status read
    // The index reads back as 0 while the port waits for its data byte; the status read below ends
    // that wait and 0x05 appears.
    EXPECT_EQ(in(0x3c0), 0u);
    in(0x3da);
    EXPECT_EQ(in(0x3c0), 0x05u);
    // Mono ports are not decoded while colour emulation is on.
    EXPECT_EQ(in(0x3b4), 0xffu);
}

// The rows run in order and build on each other: an index write picks the register that the
// following data port accesses reach. Writing 0xff and reading back shows the mask, 0x3d for
// sequencer register 1 and 0x7b for graphics register 5. The status read before 0x3c0 ensures that
// 0x3f is taken as an index and 0xaa as its data; that index lies past the 21 attribute registers,
// so the data must read back as 0.
TEST_F(vga_ports, register_files_mask_what_the_guest_writes)
{
    create();
    EXPECT_EQ(harness::play({
                  {io::out, 0x3c4, 1, 0xff, 0},  // index keeps 3 bits
                  {io::in, 0x3c4, 1, 0, 0x07},
                  {io::out, 0x3c4, 1, 0x01, 0},
                  {io::out, 0x3c5, 1, 0xff, 0},
                  {io::in, 0x3c5, 1, 0, 0x3d},
                  {io::out, 0x3ce, 1, 0xf5, 0},  // index keeps 4 bits
                  {io::in, 0x3ce, 1, 0, 0x05},
                  {io::out, 0x3cf, 1, 0xff, 0},
                  {io::in, 0x3cf, 1, 0, 0x7b},
                  {io::out, 0x3ce, 1, 0x0f, 0},  // index 15 stores nothing
                  {io::out, 0x3cf, 1, 0xff, 0},
                  {io::in, 0x3cf, 1, 0, 0x00},
                  {io::in, 0x3da, 1, 0, 0x09},
                  {io::out, 0x3c0, 1, 0x3f, 0},  // attribute index beyond the file
                  {io::out, 0x3c0, 1, 0xaa, 0},
                  {io::in, 0x3c1, 1, 0, 0x00},
              }),
              "");
}

TEST_F(vga_ports, protected_crtc_keeps_0_to_6_and_bit_4_of_7)
{
    create();
    // Bit 7 of register 0x11 locks the low CRTC registers.
    crt(0x11, 0x80);
    crt(3, 0x12);
    crt(7, 0xef);
    out(0x3d4, 3);
    // 0x82 is what the register held before, so the write of 0x12 was dropped. After the unlock
    // below the same write lands.
    EXPECT_EQ(in(0x3d5), 0x82u);
    out(0x3d4, 7);
    // 0xef has bit 4 clear and the other bits ignored: 0x1f loses 0x10 and keeps the rest.
    EXPECT_EQ(in(0x3d5), 0x0fu);  // 0x1f with bit 4 cleared only
    crt(0x11, 0x00);
    crt(3, 0x12);
    out(0x3d4, 3);
    EXPECT_EQ(in(0x3d5), 0x12u);
}

TEST_F(vga_ports, dac_indexes_wrap_after_entry_255)
{
    create();
    out(0x3c8, 0xff);
    // Three writes fill an entry. 1, 2, 3 go to entry 255, at bytes 765 to 767, and 4, 5, 6 to
    // entry 0, leaving the write index at 1.
    for (int v : {1, 2, 3, 4, 5, 6})
        out(0x3c9, uint32_t(v));
    EXPECT_EQ(s->palette[765], 1);
    EXPECT_EQ(s->palette[0], 4);
    EXPECT_EQ(in(0x3c8), 1u);
    out(0x3c7, 0xff);
    // Reading 0x3c7 returns the DAC state, 3 after a read index was set, and not the index.
    EXPECT_EQ(in(0x3c7), 3u);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; i++)
        got.push_back(in(0x3c9));
    // The fourth read has already moved on from entry 255 to the first component of entry 0.
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// read_back is the register's content after the write, which for a refused value is whatever an
// earlier row left.
struct vbe_case {
    int index;
    int value;
    uint32_t read_back;
};

TEST_F(vga_ports, vbe_registers_take_only_acceptable_values)
{
    create();
    // The order of rows matters. Depth 0 is taken as 8, and 12 then leaves that 8 in place. Width
    // 644 is not a multiple of 8 and 2568 is above the limit, so 2560 stays; height 1601 is
    // refused while the register is still 0. Index 13 is one past the last register.
    const vbe_case cases[] = {
        {VBE_DISPI_INDEX_ID, 0xb0c4, 0xb0c4}, {VBE_DISPI_INDEX_ID, 0xb0c5, 0xb0c4},
        {VBE_DISPI_INDEX_BPP, 0, 8},          {VBE_DISPI_INDEX_BPP, 12, 8},
        {VBE_DISPI_INDEX_BPP, 24, 24},        {VBE_DISPI_INDEX_XRES, 2560, 2560},
        {VBE_DISPI_INDEX_XRES, 644, 2560},    {VBE_DISPI_INDEX_XRES, 2568, 2560},
        {VBE_DISPI_INDEX_YRES, 1601, 0},      {VBE_DISPI_INDEX_YRES, 1600, 1600},
        {VBE_DISPI_INDEX_VIDEO_MEMORY_64K, 5, 0}, {13, 5, 0},
    };
    for (const vbe_case &c : cases) {
        vbe(c.index, c.value);
        EXPECT_EQ(vbe_read(c.index), c.read_back) << "index " << c.index << " value " << c.value;
    }
}

TEST_F(vga_ports, vbe_capabilities_read_the_limits_over_the_registers)
{
    create();
    vbe(VBE_DISPI_INDEX_XRES, 640);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_GETCAPS);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 2560u);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_YRES), 1600u);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BPP), 32u);
    vbe(VBE_DISPI_INDEX_ENABLE, 0);
    // The width of 640 returns once the capability bit is cleared, so the limits were only shown,
    // never stored.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 640u);
}

TEST_F(vga_ports, vbe_mode_set_runs_once_and_bounds_its_clear)
{
    create();
    s->vram_ptr[100] = 0x55;
    vbe(VBE_DISPI_INDEX_XRES, 2560);
    vbe(VBE_DISPI_INDEX_YRES, 1600);
    // 2560 * 1600 * 4 is 16,384,000 bytes, so an unbounded clear would run past video memory.
    vbe(VBE_DISPI_INDEX_BPP, 32);  // 16 MB asked of 8 MB
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    EXPECT_EQ(s->vram_ptr[100], 0);
    // 2560 pixels of 4 bytes each. The next two checks see graphics mode on, memory map 1 and
    // chain-4 addressing.
    EXPECT_EQ(s->vbe_line_offset, 10240u);
    EXPECT_EQ(s->gr[6] & 0x0d, 0x05);
    EXPECT_EQ(s->sr[4] & 0x08, 0x08);
    // A fresh marker: a second clear would wipe it.
    s->vram_ptr[100] = 0x55;
    vbe(VBE_DISPI_INDEX_BANK, 3);
    EXPECT_EQ(s->bank_offset, 3 << 16);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);  // no second mode set
    EXPECT_EQ(s->vram_ptr[100], 0x55);
    // Enabling again skips the clear but still returns to bank 0.
    EXPECT_EQ(s->bank_offset, 0);
}

TEST_F(vga_ports, vbe_bank_and_virtual_width_are_bounded)
{
    create();
    vbe(VBE_DISPI_INDEX_BANK, 0xffff);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BANK), s->vbe_bank_mask);
    // 8 MB holds 128 banks of 64 KB, so 0xffff is cut to 127.
    EXPECT_EQ(s->vbe_bank_mask, 127u);
    // No depth yet: a line offset of 0 would divide by zero.
    s->vbe_regs[VBE_DISPI_INDEX_BPP] = 0;
    vbe(VBE_DISPI_INDEX_VIRT_WIDTH, 800);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_WIDTH), 0u);
    vbe(VBE_DISPI_INDEX_BPP, 32);
    vbe(VBE_DISPI_INDEX_YRES, 600);
    vbe(VBE_DISPI_INDEX_VIRT_WIDTH, 800);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_WIDTH), 800u);
    // 800 pixels of 4 bytes make 3200 bytes a line, and 8 MB holds 2621 such lines.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_HEIGHT), (8u << 20) / 3200);
    // 10240 pixels take 40960 bytes a line, which leaves room for 204 lines, fewer than the 600
    // set above.
    vbe(VBE_DISPI_INDEX_VIRT_WIDTH, 2560 * 4);  // 600 lines no longer fit
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_WIDTH), 800u);
}

TEST_F(vga_ports, planar_write_modes_and_latches)
{
    create();
    seq(4, 0x06);  // planar
    gfx(5, 0x00);
    gfx(6, 0x05);  // 128 KB window, graphics
    seq(2, 0x0f);
    gfx(8, 0xff);
    // Mode 2: a colour to all eight pixels.
    gfx(5, 0x02);
    // 0x0a has bits 1 and 3 set, so planes 1 and 3 receive 0xff and the others 0.
    poke(0xa0000, 0x0a);
    EXPECT_EQ(s->vram_ptr[0] | s->vram_ptr[1] << 8 | s->vram_ptr[2] << 16 | s->vram_ptr[3] << 24,
              0xff00ff00);
    // Mode 1 stores the latch whatever the value, into enabled planes only.
    peek(0xa0000);
    gfx(5, 0x01);
    seq(2, 0x02);
    s->vram_ptr[5] = 0x00;
    // The next address covers bytes 4 to 7, and only plane 1, byte 5, is enabled.
    poke(0xa0001, 0x12);
    EXPECT_EQ(s->vram_ptr[5], 0xff);
    EXPECT_EQ(s->vram_ptr[4], 0x00);
    // Mode 0 with set/reset on plane 0 and a bit mask.
    seq(2, 0x0f);
    gfx(5, 0x00);
    gfx(0, 0x01);
    gfx(1, 0x01);
    gfx(8, 0x0f);
    // Loads zeros into the latch, from which the bits outside the mask 0x0f are taken.
    peek(0xa0002);
    poke(0xa0002, 0xf0);
    EXPECT_EQ(s->vram_ptr[8], 0x0f);   // plane 0: set/reset, masked
    EXPECT_EQ(s->vram_ptr[9], 0x00);   // plane 1: value 0xf0 masked to 0
    // Read mode 1: colour compare.
    gfx(5, 0x08);
    gfx(2, 0x0a);
    gfx(7, 0x0f);
    // A result bit is 1 where the pixel matches colour 0x0a in all four planes; the mode 2 write
    // left eight such pixels.
    EXPECT_EQ(peek(0xa0000), 0xffu);  // every pixel there has colour 0x0a
}

TEST_F(vga_ports, memory_maps_refuse_addresses_outside_them)
{
    create();
    // This window starts at 0xb8000, which maps to byte 0 of video memory; an address below it
    // reads 0xff and stores nothing.
    gfx(6, 0x0c);  // map 3: 0xb8000-0xbffff
    poke(0xb0000, 0x41);
    EXPECT_EQ(peek(0xb0000), 0xffu);
    poke(0xb8000, 0x41);
    EXPECT_EQ(peek(0xb8000), 0x41u);
    EXPECT_EQ(s->vram_ptr[0], 0x41);
}

TEST_F(vga_ports, bank_offset_never_reaches_past_video_memory)
{
    create();
    vbe(VBE_DISPI_INDEX_BPP, 8);
    vbe(VBE_DISPI_INDEX_BANK, 127);  // the last 64 KB
    // Bank 127 plus 0xffff is 0x7fffff, the last byte of 8 MB. Planar and odd/even modes scale the
    // address up and must be refused, while chain-4 uses it unscaled.
    seq(4, 0x06);                    // planar: four bytes per address
    gfx(5, 0x00);
    gfx(6, 0x05);  // map 1 with the bank
    seq(2, 0x0f);
    poke(0xaffff, 0x77);
    EXPECT_EQ(peek(0xaffff), 0xffu);
    gfx(5, 0x10);  // odd/even
    poke(0xaffff, 0x77);
    EXPECT_EQ(peek(0xaffff), 0xffu);
    seq(4, 0x0e);  // chain-4 reaches the last byte itself
    poke(0xaffff, 0x77);
    EXPECT_EQ(s->vram_ptr[s->vram_size - 1], 0x77);
}

TEST_F(vga_ports, wide_accesses_split_into_bytes_low_first)
{
    create();
    gfx(6, 0x04);  // map 1
    seq(4, 0x0e);
    // Chain-4 picks the plane from the low address bits, so all four must be enabled for the four
    // bytes to land.
    seq(2, 0x0f);
    harness::mmio_write(0xa0010, 0x44332211, 4);
    EXPECT_EQ(harness::mmio_read(0xa0010, 4), 0x44332211u);
    EXPECT_EQ(harness::mmio_read(0xa0012, 2), 0x4433u);
    EXPECT_EQ(s->vram_ptr[0x10], 0x11);
}

TEST_F(vga_ports, pci_function_and_its_frame_buffer_bar)
{
    PCIDevice *host = nullptr;
    PCIBus *bus = i440fx_init(&host);
    create(32, 0, bus);
    ASSERT_NE(s->pci_dev, nullptr);
    auto config = [&](int offset) {
        // Configuration address: bit 31 enables the access, devfn starts at bit 8 and the register
        // offset is in the low byte.
        harness::out(0xcf8, 0x80000000u | uint32_t(s->pci_dev->devfn) << 8 | uint32_t(offset), 4);
        return harness::in(0xcfc, 4);
    };
    EXPECT_EQ(config(0x00), 0x11111234u);
    EXPECT_EQ(config(0x08) >> 16, 0x0300u);
    EXPECT_EQ(config(0x2c), 0x00016e8bu);
    EXPECT_EQ(config(0x10), 0x00000008u);  // prefetchable memory
    // Reads 0 until the frame buffer has an address; after the mapping below it gives 128 units of
    // 64 KB.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIDEO_MEMORY_64K), 0u);
    // Capture has to begin before the BAR write, since that write maps the frame buffer and prints
    // the message.
    testing::internal::CaptureStderr();
    harness::out(0xcf8, 0x80000000u | uint32_t(s->pci_dev->devfn) << 8 | 0x10, 4);
    harness::out(0xcfc, 0xe0000000u, 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vga s->lfb_addr = e0000000 s->lfb_end = e0800000 \n"), std::string::npos)
        << err;
    EXPECT_EQ(s->lfb_addr, 0xe0000000u);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_LFB_ADDRESS_H), 0xe000u);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_LFB_ADDRESS_L), 0u);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIDEO_MEMORY_64K), 128u);
}

}  // namespace
}  // namespace vga_test
