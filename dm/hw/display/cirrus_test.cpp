// The Cirrus adapter's registers, windows, linear frame buffer and hardware
// cursor, played as guest accesses.
#include "dm/hw/display/cirrus_state.h"
#include "dm/hw/display/vga_fixture.h"

#include "dm/hw/pc/pc.h"
#include "dm/settings.h"

using harness::io;

namespace vga_test {
namespace {

// The frame buffer region is 32 MB, so the register block sits directly after it: 0xe0000000 +
// 0x2000000 = 0xe2000000. Both bases are multiples of their region's size, so they read back as
// written apart from the flag bits.
constexpr uint32_t lfb = 0xe0000000;
constexpr uint32_t mmio = 0xe2000000;

class cirrus_adapter : public vga_fixture {
protected:
    // The downcast holds only once s points at a Cirrus adapter, so call it after create_cirrus or
    // create_pci.
    CirrusVGAState *c() const { return static_cast<CirrusVGAState *>(s); }

    // The GD5446 with its frame buffer and register block placed.
    void create_pci()
    {
        PCIDevice *host = nullptr;
        create_cirrus(32, i440fx_init(&host));
        // config_write reads s->pci_dev for the slot number, so a missing device has to stop here,
        // before the regions are placed.
        ASSERT_NE(s->pci_dev, nullptr);
        // Placing region 0 is what leads to cirrus_pci_lfb_map and fills in lfb_addr; without it
        // the linear frame buffer has no address and no write to it can be played.
        config_write(0x10, lfb);
        config_write(0x14, mmio);
    }
    uint32_t config(int offset) const
    {
        // PCI configuration goes through an address port and a data port. Bit 31 enables the
        // access, devfn sits in bits 8-15 and the register offset below it: devfn 0x10 with offset
        // 0x14 selects 0x80001014. Offsets are multiples of 4 here.
        harness::out(0xcf8, 0x80000000u | uint32_t(s->pci_dev->devfn) << 8 | uint32_t(offset), 4);
        return harness::in(0xcfc, 4);
    }
    void config_write(int offset, uint32_t v) const
    {
        harness::out(0xcf8, 0x80000000u | uint32_t(s->pci_dev->devfn) << 8 | uint32_t(offset), 4);
        harness::out(0xcfc, v, 4);
    }
    // Extended mode with bank 0 at the start of adapter memory.
    void extended_window()
    {
        // SR7 bit 0 sends window accesses to the banks instead of the standard VGA code. The GR9
        // write is needed even though its value is 0, because the bank limits are computed only
        // when GR9, GRA or GRB is written, and they are 0 until then.
        seq(7, 0x01);
        gfx(0x09, 0);
    }
    uint32_t sr_in(int index)
    {
        out(0x3c4, uint32_t(index));
        return in(0x3c5);
    }
};

TEST_F(cirrus_adapter, isa_gd5430_identity_and_2_mb)
{
    create_cirrus();
    out(0x3d4, 0x27);
    EXPECT_EQ(in(0x3d5), 0xa0u);
    EXPECT_EQ(sr_in(0x1f), 0x22u);
    EXPECT_EQ(sr_in(0x17), 0x38u);
    // The GD5430 branch of set_identity gives 2 MB, and the mask is that size less one, which
    // works as a mask because the size is a power of two.
    EXPECT_EQ(c()->real_vram_size, 0x200000);
    EXPECT_EQ(c()->cirrus_addr_mask, 0x1fffffu);
    EXPECT_EQ(s->vram_ptr[0x1fffff], 0xff);
    EXPECT_EQ(s->vram_ptr[0x200000], 0x00);  // only adapter memory is filled
}

TEST_F(cirrus_adapter, pci_gd5446_identity_and_bars)
{
    create_pci();
    // The device id 0x00b8 is the high half of the word and the vendor id 0x1013 the low half. The
    // class check shifts out the low 16 bits to leave 0x0300, a VGA display controller.
    EXPECT_EQ(config(0x00), 0x00b81013u);
    EXPECT_EQ(config(0x08) >> 16, 0x0300u);
    EXPECT_EQ(config(0x2c), 0x00016e8bu);
    // Bit 3 of a memory region's register marks it as prefetchable; the register block's region
    // lacks it and reads back as the plain address.
    EXPECT_EQ(config(0x10), lfb | 0x08);
    EXPECT_EQ(config(0x14), mmio);
    out(0x3d4, 0x27);
    EXPECT_EQ(in(0x3d5), 0xb8u);
    EXPECT_EQ(sr_in(0x0f), 0x98u);
    EXPECT_EQ(c()->real_vram_size, 0x400000);
    EXPECT_EQ(s->lfb_addr, lfb);
    // The end follows from video_ram_size, not from the adapter's own 4 MB.
    EXPECT_EQ(s->lfb_end, lfb + uint32_t(video_ram_size));
}

TEST_F(cirrus_adapter, video_memory_below_the_adapter_is_refused_at_start)
{
    // EXPECT_EXIT runs its block in a child process, so the exit(1) in require_vram ends the child
    // and not the test. The size check comes before the display and memory pointers are used,
    // which is why a null base will do. 1 << 20 bytes print as 1024 KB.
    EXPECT_EXIT(
        {
            DisplayState d{};
            isa_cirrus_vga_init(&d, nullptr, 0, 1 << 20);
        },
        testing::ExitedWithCode(1), "cirrus vga: 1024 KB of video memory is below the adapter's 2048 KB");
    PCIDevice *host = nullptr;
    PCIBus *bus = i440fx_init(&host);
    EXPECT_EXIT(
        {
            DisplayState d{};
            pci_cirrus_vga_init(bus, &d, nullptr, 0, 2 << 20);
        },
        testing::ExitedWithCode(1), "below the adapter's 4096 KB");
}

TEST_F(cirrus_adapter, extension_registers_read_back_as_their_tables_say)
{
    create_cirrus();
    // An out row carries the value written, an in row ends with the value expected. The index
    // ports keep their selection from row to row, so the order matters. SR6 unlocks because 0x92 &
    // 0x17 is 0x12, and locks because 0x13 & 0x17 is not. Reading 0x3da resets the attribute
    // flip-flop and the write to 0x3c0 sets it, hence 0x80 in CR24 and the index 0x31 in CR26.
    EXPECT_EQ(harness::play({
                  {io::out, 0x3c4, 1, 0x06, 0},  // unlock, lock
                  {io::out, 0x3c5, 1, 0x92, 0},
                  {io::in, 0x3c5, 1, 0, 0x12},
                  {io::out, 0x3c5, 1, 0x13, 0},
                  {io::in, 0x3c5, 1, 0, 0x0f},
                  {io::out, 0x3c4, 1, 0x70, 0},  // cursor x through an alias
                  {io::out, 0x3c5, 1, 0x12, 0},
                  {io::in, 0x3c5, 1, 0, 0x12},
                  {io::out, 0x3c4, 1, 0x10, 0},
                  {io::in, 0x3c5, 1, 0, 0x12},
                  {io::out, 0x3c4, 1, 0x05, 0},  // ignored
                  {io::out, 0x3c5, 1, 0xaa, 0},
                  {io::in, 0x3c5, 1, 0, 0x00},
                  {io::out, 0x3c4, 1, 0x20, 0},  // outside the file
                  {io::in, 0x3c5, 1, 0, 0xff},
                  {io::out, 0x3c4, 1, 0x17, 0},  // bits 3-5 stay
                  {io::out, 0x3c5, 1, 0x00, 0},
                  {io::in, 0x3c5, 1, 0, 0x38},
                  {io::out, 0x3ce, 1, 0x00, 0},  // GR0 keeps 8 bits in its shadow
                  {io::out, 0x3cf, 1, 0xf5, 0},
                  {io::in, 0x3cf, 1, 0, 0xf5},
                  {io::out, 0x3ce, 1, 0x05, 0},
                  {io::out, 0x3cf, 1, 0xff, 0},
                  {io::in, 0x3cf, 1, 0, 0x7f},
                  {io::out, 0x3ce, 1, 0x21, 0},
                  {io::out, 0x3cf, 1, 0xff, 0},
                  {io::in, 0x3cf, 1, 0, 0x1f},
                  {io::out, 0x3ce, 1, 0x2e, 0},
                  {io::out, 0x3cf, 1, 0xff, 0},
                  {io::in, 0x3cf, 1, 0, 0x3f},
                  {io::out, 0x3ce, 1, 0x3a, 0},
                  {io::in, 0x3cf, 1, 0, 0xff},
                  {io::out, 0x3d4, 1, 0x19, 0},  // CRTC extensions
                  {io::out, 0x3d5, 1, 0x5a, 0},
                  {io::in, 0x3d5, 1, 0, 0x5a},
                  {io::out, 0x3d4, 1, 0x1e, 0},
                  {io::out, 0x3d5, 1, 0x5a, 0},
                  {io::in, 0x3d5, 1, 0, 0xff},
                  {io::in, 0x3da, 1, 0, 0x09},
                  {io::out, 0x3c0, 1, 0x31, 0},
                  {io::out, 0x3d4, 1, 0x24, 0},
                  {io::in, 0x3d5, 1, 0, 0x80},
                  {io::out, 0x3d4, 1, 0x26, 0},
                  {io::in, 0x3d5, 1, 0, 0x31},
              }),
              "");
    // The alias index 0x70 has 3 in its top three bits, and these become the low bits of the
    // position: 0x12 << 3 | 3 = 0x93, pixel 147.
    EXPECT_EQ(c()->hw_cursor_x, (0x12u << 3) | 3);
    // GR0 itself goes through gr_mask and keeps only the low four bits of 0xf5, while a read of
    // the port returns the shadow.
    EXPECT_EQ(s->gr[0], 0x05);
}

TEST_F(cirrus_adapter, hidden_dac_register_after_four_reads)
{
    create_cirrus();
    // The count starts past 4: a guest reads 0x3c8 first.
    in(0x3c8);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(in(0x3c6), 0xffu);
    // Four reads have left the count at 4, the one value at which hidden_dac_write stores its
    // byte.
    out(0x3c6, 0x01);
    EXPECT_EQ(c()->cirrus_hidden_dac_data, 0x01);
    out(0x3c6, 0x0f);  // the count restarted at the write
    EXPECT_EQ(c()->cirrus_hidden_dac_data, 0x01);
    in(0x3c8);
    for (int i = 0; i < 4; i++)
        in(0x3c6);
    // The fifth read after a restart returns the register and sets the count back to 0.
    EXPECT_EQ(in(0x3c6), 0x01u);
}

TEST_F(cirrus_adapter, hidden_palette_behind_sr12)
{
    create_cirrus();
    uint8_t visible = s->palette[0x1f * 3];
    seq(0x12, 0x02);
    // Only the low four bits select a hidden entry: 0x1f & 0x0f = 15, so its components are at 45,
    // 46 and 47. They arrive together with the third write to 0x3c9.
    out(0x3c8, 0x1f);  // entry 15 of the hidden 16
    for (int v : {1, 2, 3})
        out(0x3c9, uint32_t(v));
    EXPECT_EQ(c()->cirrus_hidden_palette[45], 1);
    EXPECT_EQ(c()->cirrus_hidden_palette[47], 3);
    EXPECT_EQ(s->palette[0x1f * 3], visible);
    out(0x3c7, 0x0f);
    EXPECT_EQ(in(0x3c9), 1u);
    seq(0x12, 0x00);
    // Selecting the entry again restarts at its first component, as the single read above had
    // moved on to the second. With SR12 bit 1 clear the same index reaches the visible palette.
    out(0x3c7, 0x0f);
    EXPECT_EQ(in(0x3c9), s->palette[45]);
}

TEST_F(cirrus_adapter, banks_follow_gr9_gra_grb_and_stay_in_adapter_memory)
{
    create_cirrus();
    extended_window();
    // Each marker sits at the offset that one bank setting below should reach: 0x8000 for bank 1
    // after bank 0, 1 << 12 for 4 KB steps, 1 << 14 for 16 KB steps and 1 << 3 for x8 addressing.
    s->vram_ptr[0x8000] = 0x5a;
    s->vram_ptr[0x1000] = 0x6b;
    s->vram_ptr[0x4000] = 0x7c;
    s->vram_ptr[8] = 0x8d;
    EXPECT_EQ(peek(0xa8000), 0x5au);  // one bank: bank 1 follows bank 0
    gfx(0x0b, 0x01);
    gfx(0x0a, 0x01);
    EXPECT_EQ(peek(0xa8000), 0x6bu);  // dual banks, 4 KB granularity
    gfx(0x0b, 0x21);
    EXPECT_EQ(peek(0xa8000), 0x7cu);  // 16 KB granularity
    // 0x80 << 14 = 0x200000, exactly the adapter's size, so not one byte is left for bank 0 and
    // reads give 0xff.
    gfx(0x09, 0x80);                  // 2 MB: past adapter memory
    EXPECT_EQ(c()->cirrus_bank_limit[0], 0u);
    EXPECT_EQ(peek(0xa0000), 0xffu);
    poke(0xa0000, 0x11);
    gfx(0x0b, 0x02);
    gfx(0x09, 0x00);
    EXPECT_EQ(peek(0xa0001), 0x8du);  // x8 granularity
    EXPECT_EQ(peek(0xb0000), 0xffu);  // nothing past the banks
}

TEST_F(cirrus_adapter, banks_are_closed_after_creation)
{
    create_cirrus();
    seq(7, 0x01);
    // Creation fills adapter memory with 0xff, the same value a refused read returns. The byte is
    // cleared so that 0xff below can only come from the closed bank.
    s->vram_ptr[0] = 0x00;
    EXPECT_EQ(peek(0xa0000), 0xffu);
    EXPECT_EQ(peek(0xa8000), 0xffu);
}

TEST_F(cirrus_adapter, sr7_clear_keeps_the_standard_planar_window)
{
    create_cirrus();
    // SR4 turns chain-4 off and SR2 enables all four planes, so the byte written at window offset
    // 1 lands in each plane's byte of the second group, offsets 4 to 7.
    seq(4, 0x06);
    seq(2, 0x0f);
    gfx(5, 0x00);
    gfx(6, 0x05);  // the 64 KB at 0xa0000
    gfx(8, 0xff);
    poke(0xa0001, 0xab);
    EXPECT_EQ(s->vram_ptr[4], 0xab);
    EXPECT_EQ(s->vram_ptr[7], 0xab);
}

TEST_F(cirrus_adapter, write_modes_4_and_5_expand_the_cpu_byte)
{
    struct row {
        int gr5, grb;
        uint32_t addr;
        std::vector<uint8_t> bytes;
    };
    // The byte 0xa5 is 10100101. Mode 4 writes 0x11 for ones and leaves 0xee for zeros; mode 5
    // puts the background 0x22 there. With GRB 0x14 a pixel has two bytes, foreground 0x11 0x33
    // and background 0x22 0x44, so the eight bytes compared hold only the first four pixels, 1010.
    const row rows[] = {
        {4, 0x04, 0xa0000, {0x11, 0xee, 0x11, 0xee, 0xee, 0x11, 0xee, 0x11}},
        {5, 0x04, 0xa0000, {0x11, 0x22, 0x11, 0x22, 0x22, 0x11, 0x22, 0x11}},
        {5, 0x14, 0xa0000, {0x11, 0x33, 0x22, 0x44, 0x11, 0x33, 0x22, 0x44}},
    };
    for (const row &r : rows) {
        create_cirrus();
        extended_window();
        memset(s->vram_ptr, 0xee, 64);
        gfx(0x00, 0x22);
        gfx(0x01, 0x11);
        gfx(0x10, 0x44);
        gfx(0x11, 0x33);
        gfx(0x0b, r.grb);
        gfx(0x05, r.gr5);
        poke(r.addr, 0xa5);
        EXPECT_EQ(std::vector<uint8_t>(s->vram_ptr, s->vram_ptr + 8), r.bytes) << r.gr5 << r.grb;
        // The next row creates another adapter within the same test, so the ports are cleared
        // first.
        harness::clear_ports();
    }
}

TEST_F(cirrus_adapter, expansion_at_the_end_of_adapter_memory_wraps)
{
    create_cirrus();
    seq(7, 0x01);
    gfx(0x0b, 0x24);  // 16 KB banks, expansion enabled
    gfx(0x09, 0x7f);  // the last 16 KB of 2 MB
    gfx(0x01, 0x11);
    gfx(0x05, 0x04);
    memset(s->vram_ptr, 0, 8);
    // The bank starts at 0x7f << 14 = 0x1fc000, so the write is at 0x1ffffd. Three pixels fit
    // before the end of memory and the other five wrap to offsets 0 to 4, which leaves offset 5
    // untouched.
    poke(0xa3ffd, 0xff);
    EXPECT_EQ(s->vram_ptr[0x1fffff], 0x11);
    EXPECT_EQ(s->vram_ptr[4], 0x11);
    EXPECT_EQ(s->vram_ptr[5], 0x00);
    EXPECT_EQ(s->vram_ptr[0x200000], 0x00);
}

TEST_F(cirrus_adapter, gr_ff_fills_16_kb_of_the_window)
{
    create_cirrus();
    extended_window();
    // GRFE has to be written first, since the write to GRFF starts the fill. The word is 0x3412,
    // stored low byte first, so even offsets get 0x12 and odd ones 0x34.
    gfx(0xfe, 0x12);
    gfx(0xff, 0x34);
    EXPECT_EQ(s->vram_ptr[0], 0x12);
    EXPECT_EQ(s->vram_ptr[1], 0x34);
    EXPECT_EQ(s->vram_ptr[0x3fff], 0x34);
    EXPECT_EQ(s->vram_ptr[0x4000], 0xff);
}

TEST_F(cirrus_adapter, linear_writes_go_direct_or_through_the_adapter)
{
    create_pci();
    // Placing the region does not map it for direct writes; that is decided in
    // cirrus_update_memory_access, which a write to GR5 runs.
    gfx(0x05, 0x00);  // a selection with the frame buffer placed
    EXPECT_EQ(s->map_addr, lfb);
    poke(lfb + 0x3ffffe, 0x44332211, 4);  // the last two bytes, then wrapped
    EXPECT_EQ(s->vram_ptr[0x3fffff], 0x22);
    EXPECT_EQ(s->vram_ptr[0], 0x33);
    EXPECT_EQ(s->vram_ptr[0x400000], 0x00);

    gfx(0x0b, 0x02);  // x8 granularity needs the adapter
    EXPECT_EQ(s->map_addr, 0u);
    // Offset 1 is shifted left by 3 and reaches byte 8; the read goes through the same shift and
    // finds it again.
    poke(lfb + 1, 0x77);
    EXPECT_EQ(s->vram_ptr[8], 0x77);
    EXPECT_EQ(harness::mmio_read(lfb + 1, 1), 0x77u);

    gfx(0x0b, 0x00);
    // Clearing GRB just above restores the direct mapping, so map_addr at 0 shows that SR17 took
    // it away again. The block covers the last 256 bytes of the 4 MB, from 0x3fff00.
    seq(0x17, 0x44);  // the register block in the aperture's tail
    EXPECT_EQ(s->map_addr, 0u);
    poke(lfb + 0x3fff00 + 0x1a, 0x0d);
    EXPECT_EQ(s->gr[0x32], 0x0d);
    EXPECT_EQ(harness::mmio_read(lfb + 0x3fff00 + 0x1a, 1), 0x0du);
}

TEST_F(cirrus_adapter, register_block_bar_and_bitblt_data_window)
{
    create_pci();
    // The first 256 bytes of the block stand for ports from 0x3c0, so 0x0e selects a graphics
    // register and 0x0f writes it. The BitBLT registers start at 0x100.
    poke(mmio + 0x0e, 0x32);  // port 0x3ce
    poke(mmio + 0x0f, 0xd0);
    EXPECT_EQ(s->gr[0x32], 0xd0);
    poke(mmio + 0x100 + 0x1b, 0x04);
    EXPECT_EQ(s->gr[0x33], 0x04);
    poke(mmio + 0x100 + 0x00, 0x99);  // the shadow only
    EXPECT_EQ(c()->cirrus_shadow_gr0, 0x99);
    EXPECT_EQ(s->gr[0], 0x00);
    EXPECT_EQ(harness::mmio_read(mmio + 0x100 + 0x13, 1), 0xffu);
    // The BitBLT data window lies 16 MB into the frame buffer region.
    EXPECT_EQ(harness::mmio_read(lfb + 0x1000000, 1), 0xffu);
    EXPECT_EQ(harness::mmio_read(lfb + 0x1000000, 4), 0xffffffffu);
}

TEST_F(cirrus_adapter, mode_queries)
{
    create_cirrus();
    struct row {
        int sr7, dac;
        int bpp;
    };
    // SR7 bits 1-3 choose the depth. For the 2-byte settings the low four bits of the hidden DAC
    // register decide between 16 and 15 bits, and a setting without a case of its own, such as
    // 0x0b, counts as 8.
    for (row r : {row{0x00, 0, 0}, row{0x01, 0, 8}, row{0x03, 0, 15}, row{0x03, 0x01, 16},
                  row{0x07, 0x01, 16}, row{0x05, 0, 24}, row{0x09, 0, 32}, row{0x0b, 0, 8}}) {
        seq(7, r.sr7);
        c()->cirrus_hidden_dac_data = uint8_t(r.dac);
        EXPECT_EQ(s->get_bpp(s), r.bpp) << r.sr7;
    }
    // CR1B bit 4 adds 0x100 to the line offset: 0x110 * 8 = 0x880. For the start, 0x1234 gains
    // 0x10000 from CR1B bit 0, 0x60000 from its bits 2-3 and 0x80000 from CR1D bit 7, together
    // 0xf1234.
    crt(0x13, 0x10);
    crt(0x1b, 0x1d);
    crt(0x0c, 0x12);
    crt(0x0d, 0x34);
    crt(0x1d, 0x80);
    uint32_t line_offset, start, compare;
    s->get_offsets(s, &line_offset, &start, &compare);
    EXPECT_EQ(line_offset, 0x880u);
    EXPECT_EQ(start, 0xf1234u);
    // CR11 bit 7 write-protects CR0 to CR7 on a VGA, so it is cleared before CR1 and CR7 are set.
    // The height is 0xdf + 0x100 + 1 = 480, doubled by CR1A bit 0.
    crt(0x11, 0x00);
    crt(0x01, 79);
    crt(0x12, 0xdf);
    crt(0x07, 0x02);
    crt(0x1a, 0x01);
    int w, h;
    s->get_resolution(s, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 960);
}

TEST_F(cirrus_adapter, hardware_cursor_marks_and_draws_its_rows)
{
    create_cirrus();
    // The pattern lives in the last 16 KB of the 2 MB. A 32x32 cursor has 4 bytes a row, so each
    // plane takes 128 bytes and the second follows the first.
    uint8_t *pattern = s->vram_ptr + 0x200000 - 0x4000;
    memset(pattern, 0, 256);
    pattern[4 * 2] = 0xc0;        // row 2, plane 0: pixels 0 and 1
    pattern[128 + 4 * 2] = 0x60;  // plane 1: pixels 1 and 2
    // The cursor's colours are hidden entries 0 and 15, so SR12 bit 1 has to be set while they are
    // loaded. It is cleared again by the write of 0x01 that shows the cursor.
    seq(0x12, 0x02);
    out(0x3c8, 0x00);  // colour 0 red, colour 1 green
    for (int v : {0x3f, 0x00, 0x00})
        out(0x3c9, uint32_t(v));
    out(0x3c8, 0x0f);
    for (int v : {0x00, 0x3f, 0x00})
        out(0x3c9, uint32_t(v));
    seq(0x13, 0x00);
    seq(0x50, 0x4f);  // x = 0x4f << 3 | 2 = 634
    seq(0x91, 0x02);  // y = 2 << 3 | 4 = 20
    seq(0x12, 0x01);  // shown, 32x32
    s->cursor_invalidate(s);
    EXPECT_EQ(s->invalidated_y_table[0], 1u << 22);

    s->last_scr_width = 640;
    s->rgb_to_pixel = rgb_to_pixel_dup_table[3];
    // The cursor would reach from 634 to 665 on a 640-pixel line. The extra element at 640 shows
    // whether drawing stops at the screen's edge.
    std::vector<uint32_t> line(641, 0x00123456);
    s->cursor_draw_line(s, reinterpret_cast<uint8_t *>(line.data()), 22);
    EXPECT_EQ(line[634], 0x00edcba9u);  // plane 0 only: inverted
    EXPECT_EQ(line[635], 0x0000ff00u);  // both planes: colour 1
    EXPECT_EQ(line[636], 0x00ff0000u);  // plane 1 only: colour 0
    EXPECT_EQ(line[637], 0x00123456u);
    EXPECT_EQ(line[640], 0x00123456u);  // nothing past the screen
    std::vector<uint32_t> empty_row(641, 0x00123456);
    s->cursor_draw_line(s, reinterpret_cast<uint8_t *>(empty_row.data()), 21);
    EXPECT_EQ(empty_row, std::vector<uint32_t>(641, 0x00123456));
}

// An extended 640x480 mode at 16 bits through the shared refresh, with the
// hardware cursor over its first pixels.
TEST_F(cirrus_adapter, extended_16_bit_mode_refreshes_with_its_cursor)
{
    create_cirrus();
    // Creation leaves adapter memory at 0xff, so the 614400 bytes of the picture are cleared to
    // get a black background.
    memset(s->vram_ptr, 0, 640 * 480 * 2);
    in(0x3c8);
    for (int i = 0; i < 4; i++)
        in(0x3c6);
    out(0x3c6, 0x01);  // 16-bit DAC
    seq(7, 0x03);
    gfx(5, 0x40);
    gfx(6, 0x05);
    crt(0x11, 0x00);
    crt(0x01, 79);
    crt(0x12, 0xdf);
    // Bit 1 gives the height its 0x100. Bit 4 here and CR9 bit 6 add 0x100 and 0x200 to the line
    // compare, which puts it at 768 or more, below the last of the 480 lines, so the picture does
    // not split.
    crt(0x07, 0x12);
    crt(0x09, 0x40);
    crt(0x13, 160);  // 1280 bytes a line
    // A 16-bit pixel is stored low byte first, so its five red bits are the top of the second
    // byte: offset 6400 + 20 + 1.
    s->vram_ptr[5 * 1280 + 10 * 2 + 1] = 0xf8;  // red at (10, 5)
    uint8_t *pattern = s->vram_ptr + 0x200000 - 0x4000;
    memset(pattern, 0, 256);
    pattern[0] = 0x80;  // row 0, pixel 0: inverted
    // No position was written, so the cursor stays at (0, 0), and inverting the black pixel there
    // gives white.
    seq(0x12, 0x01);
    refresh();
    ASSERT_EQ(ds.width, 640);
    ASSERT_EQ(ds.height, 480);
    EXPECT_EQ(pixel(10, 5), 0xf80000u);
    EXPECT_EQ(pixel(11, 5), 0u);
    EXPECT_EQ(pixel(0, 0), 0xffffffu);
    EXPECT_EQ(pixel(1, 0), 0u);
}

}  // namespace
}  // namespace vga_test
