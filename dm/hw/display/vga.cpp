// The standard VGA adapter: sequencer, graphics controller, attribute
// controller, CRT controller and DAC ports, the legacy memory window with
// its planar, odd/even and chain-4 access, and the VBE index/data ports.
// Every guest-formed index and video memory address is bounded here.
#include "dm/hw/display/vga_state.h"

#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/guest_memory.h"
#include "dm/hw/pc/pc.h"
#include "dm/ioport.h"
#include "dm/settings.h"
#include "dm/ui/console.h"

#include <stdio.h>
#include <string.h>

// Set by vga_common_init, so a second adapter takes the place of the first here.
VGAState *vyr_vga_state;

// ANDed with the value written to port 0x3c5. Bits outside the mask are stored as 0 rather than
// kept, so a register with a zero entry reads back 0 after any port write. vga_bios_init and
// vbe_mode_set store to sr directly and bypass this mask.
const uint8_t sr_mask[8] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e, 0x00, 0x00, 0xff};
// The same masking for port 0x3cf. Widening entries 0, 1, 2 or 7 is dangerous: the memory handlers
// use those registers unmasked as indexes into the 16 entries of mask16.
const uint8_t gr_mask[16] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f,
                             0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Turns a set of four planes into a byte mask over a planar word, bit n covering byte n. Planes 0
// and 2 are index 5, which gives 0x00ff00ff.
const uint32_t mask16[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff,
    0x00ffff00, 0x00ffffff, 0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff,
    0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff,
};

// Spreads the 8 bits of the index over 8 nibbles, bit j landing in nibble j: 0x81 becomes
// 0x10000001.
uint32_t expand4[256];
// Spreads the four bit pairs of the index over four nibbles: 0xe4, pairs 3, 2, 1, 0 from the top,
// becomes 0x3210.
uint16_t expand2[256];
// Doubles each of 4 bits: 0x5 becomes 0x33.
uint8_t expand4to8[16];

namespace {

// A mono port while colour emulation is on, or the reverse, is not decoded.
bool port_filtered(VGAState *s, uint32_t addr)
{
    // Bit 0 of msr picks the live range. vga_bios_init leaves it set, so 0x3d4 answers and 0x3b4
    // does not until the guest rewrites port 0x3c2. Ports 0x3c0 to 0x3cf lie in neither range and
    // always pass.
    if (addr >= 0x3b0 && addr <= 0x3bf && (s->msr & 1))
        return true;
    return addr >= 0x3d0 && addr <= 0x3df && !(s->msr & 1);
}

uint32_t vbe_bytes_per_line(uint16_t bpp, uint32_t width)
{
    // Depths round up to whole bytes, so 15 bpp takes 2 bytes and 1024 pixels take 2048. A depth
    // of 0, before the guest has chosen one, gives a pitch of 0, which callers that divide by the
    // result must catch.
    return bpp == 4 ? width >> 1 : width * ((bpp + 7u) >> 3);
}

void build_expand_tables()
{
    for (int i = 0; i < 256; i++) {
        uint32_t v = 0;
        for (int j = 0; j < 8; j++)
            v |= uint32_t((i >> j) & 1) << (j * 4);
        expand4[i] = v;
        v = 0;
        for (int j = 0; j < 4; j++)
            v |= uint32_t((i >> (2 * j)) & 3) << (j * 4);
        expand2[i] = uint16_t(v);
    }
    for (int i = 0; i < 16; i++) {
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            uint32_t b = (i >> j) & 1;
            v |= b << (2 * j);
            v |= b << (2 * j + 1);
        }
        expand4to8[i] = uint8_t(v);
    }
}

// What the video BIOS leaves behind: 80x25 colour text.
void vga_bios_init(VGAState *s)
{
    static const uint8_t sr[8] = {0x03, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00};
    static const uint8_t gr[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0e, 0x0f, 0xff};
    static const uint8_t ar_tail[5] = {0x0c, 0x00, 0x0f, 0x08, 0x00};
    static const uint8_t cr[25] = {0x5f, 0x4f, 0x50, 0x82, 0x55, 0x81, 0xbf, 0x1f, 0x00,
                                   0x4f, 0x0e, 0x0f, 0x00, 0x00, 0x05, 0xa0, 0x9c, 0x8e,
                                   0x8f, 0x28, 0x1f, 0x96, 0xb9, 0xa3, 0xff};
    static const uint32_t ega[16] = {0x000000, 0x0000aa, 0x00aa00, 0x00aaaa,
                                     0xaa0000, 0xaa00aa, 0xaa5500, 0xaaaaaa,
                                     0x555555, 0x5555ff, 0x55ff55, 0x55ffff,
                                     0xff5555, 0xff55ff, 0xffff55, 0xffffff};
    s->latch = 0;
    s->sr_index = 3;
    memcpy(s->sr, sr, sizeof sr);
    s->gr_index = 5;
    memcpy(s->gr, gr, sizeof gr);
    s->ar_index = 0x20;
    for (int i = 0; i < 16; i++)
        s->ar[i] = uint8_t(i);
    memcpy(s->ar + 0x10, ar_tail, sizeof ar_tail);
    // With the flip-flop at 1 the next write to 0x3c0 counts as data, so a guest that wants to
    // send an index first reads 0x3da to reset it.
    s->ar_flip_flop = 1;
    s->cr_index = 0x0f;
    // Entry 0x11 is 0x8e, whose bit 7 makes write_cr lock registers 0 to 7 from the start.
    memcpy(s->cr, cr, sizeof cr);
    s->msr = 0x67;
    s->fcr = s->st00 = s->st01 = 0;
    s->dac_state = s->dac_sub_index = s->dac_read_index = 0;
    s->dac_write_index = 0x10;
    memset(s->dac_cache, 0xff, sizeof s->dac_cache);
    s->dac_8bit = 0;
    for (int i = 0; i < 16; i++) {
        s->palette[3 * i] = uint8_t(ega[i] >> 16);
        s->palette[3 * i + 1] = uint8_t(ega[i] >> 8);
        s->palette[3 * i + 2] = uint8_t(ega[i]);
    }
    // Entries 16 to 63 are built from the index bits: bits 2, 1, 0 add 0x2a to red, green, blue
    // and bits 5, 4, 3 add 0x15. Index 20 (bits 4 and 2) gives red 0x2a, green 0x15, blue 0.
    for (int i = 16; i < 64; i++) {
        int r = (i >> 5) & 1, g = (i >> 4) & 1, b = (i >> 3) & 1;
        int R = (i >> 2) & 1, G = (i >> 1) & 1, B = i & 1;
        s->palette[3 * i] = uint8_t(0x2a * R + 0x15 * r);
        s->palette[3 * i + 1] = uint8_t(0x2a * G + 0x15 * g);
        s->palette[3 * i + 2] = uint8_t(0x2a * B + 0x15 * b);
    }
    memset(s->palette + 3 * 64, 0, 3 * 192);
    s->bank_offset = 0;
    s->graphic_mode = -1;
}

// Port 0x3c0 takes an index and its data in turn, and the flip-flop says which comes next. It
// toggles even when the data is dropped, as for indexes 0x15 to 0x1f, so the guest's pairing is
// not disturbed.
void write_ar(VGAState *s, uint32_t val)
{
    if (s->ar_flip_flop == 0) {
        // Bit 5 is kept in the stored index although it selects no register; the data path strips
        // it with 0x1f.
        s->ar_index = uint8_t(val & 0x3f);
    } else {
        int index = s->ar_index & 0x1f;
        if (index <= 0x0f)
            s->ar[index] = uint8_t(val & 0x3f);
        else if (index == 0x10)
            s->ar[index] = uint8_t(val & ~0x10);
        else if (index == 0x11)
            s->ar[index] = uint8_t(val);
        else if (index == 0x12)
            s->ar[index] = uint8_t(val & 0x3f);
        else if (index == 0x13 || index == 0x14)
            s->ar[index] = uint8_t(val & 0x0f);
    }
    s->ar_flip_flop ^= 1;
}

void write_cr(VGAState *s, uint32_t val)
{
    // While bit 7 of register 0x11 is set, registers 0 to 7 refuse writes except for bit 4 of
    // register 7, which belongs to line compare. With cr[7] at 0x1f, writing 0 leaves 0x0f.
    if ((s->cr[0x11] & 0x80) && s->cr_index <= 7) {
        if (s->cr_index == 7)
            s->cr[7] = uint8_t((s->cr[7] & ~0x10) | (val & 0x10));
        return;
    }
    s->cr[s->cr_index] = uint8_t(val);
}

// Runs when the guest turns VBE on, using the resolution and depth already stored, so those must
// be written before the enable register. It resets panning and the virtual size, then rewrites the
// legacy registers to agree with the new mode.
void vbe_mode_set(VGAState *s, uint32_t val)
{
    // vga_map merely records where the framebuffer went. The mapping is set up here on the first
    // enable after the address changed, and map_addr and map_end remember it so that later mode
    // sets skip the work.
    if (s->lfb_addr != s->map_addr || s->lfb_end != s->map_end) {
        set_vram_mapping(s, s->lfb_addr, s->lfb_end);
        s->map_addr = s->lfb_addr;
        s->map_end = s->lfb_end;
    }
    uint16_t bpp = s->vbe_regs[VBE_DISPI_INDEX_BPP];
    s->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] = s->vbe_regs[VBE_DISPI_INDEX_XRES];
    s->vbe_regs[VBE_DISPI_INDEX_VIRT_HEIGHT] = s->vbe_regs[VBE_DISPI_INDEX_YRES];
    s->vbe_regs[VBE_DISPI_INDEX_X_OFFSET] = 0;
    s->vbe_regs[VBE_DISPI_INDEX_Y_OFFSET] = 0;
    s->vbe_line_offset = vbe_bytes_per_line(bpp, s->vbe_regs[VBE_DISPI_INDEX_XRES]);
    s->vbe_start_addr = 0;

    if (!(val & VBE_DISPI_NOCLEARMEM)) {
        // 2560x1600 at 32 bpp asks for more than video memory holds.
        uint64_t bytes = uint64_t(s->vbe_regs[VBE_DISPI_INDEX_YRES]) * s->vbe_line_offset;
        memset(s->vram_ptr, 0, bytes < s->vram_size ? size_t(bytes) : s->vram_size);
    }

    // Bits 2 and 3 become 01, the window_address case that adds bank_offset, so banked access
    // through 0xa0000 works in VBE modes.
    s->gr[0x06] = uint8_t((s->gr[0x06] & ~0x0c) | 0x05);
    s->cr[0x17] |= 3;
    // The register keeps 8 bits: 640 pixels at 32 bpp give 2560 >> 3 = 320, stored as 0x40. The
    // full pitch stays in vbe_line_offset.
    s->cr[0x13] = uint8_t(s->vbe_line_offset >> 3);
    s->cr[0x01] = uint8_t((s->vbe_regs[VBE_DISPI_INDEX_XRES] >> 3) - 1);
    unsigned h = s->vbe_regs[VBE_DISPI_INDEX_YRES] - 1u;
    s->cr[0x12] = uint8_t(h);
    // Bits 8 and 9 of the last line number go to bits 1 and 6 of the overflow register. For 768
    // lines h is 767 (0x2ff), so bit 8 is clear, bit 9 is set, and 0x40 goes in. The 0x10,
    // together with registers 0x18 and 0x09 below, sets line compare to 1023.
    s->cr[0x07] = uint8_t((s->cr[0x07] & ~0x42) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40) | 0x10);
    s->cr[0x18] = 0xff;
    s->cr[0x09] = uint8_t((s->cr[0x09] | 0x40) & 0x60);
    int shift_control;
    if (bpp == 4) {
        shift_control = 0;
        s->sr[0x01] &= ~8;
    } else {
        shift_control = 2;
        // Chain-4 makes the memory handlers treat window offsets as plain byte addresses, and all
        // four planes must be enabled too, since a write to a disabled plane is dropped.
        s->sr[4] |= 0x08;
        s->sr[2] |= 0x0f;
    }
    s->gr[0x05] = uint8_t((s->gr[0x05] & ~0x60) | (shift_control << 5));
}

// A width that is rejected leaves all three values as they were. The virtual height is not the
// guest's choice but whatever fits: 1024 pixels at 32 bpp make a 4096-byte line, so 16 MB hold
// 4096 lines.
void vbe_write_virt_width(VGAState *s, uint32_t w)
{
    if (w < s->vbe_regs[VBE_DISPI_INDEX_XRES])
        return;
    uint32_t line_offset = vbe_bytes_per_line(s->vbe_regs[VBE_DISPI_INDEX_BPP], w);
    if (line_offset == 0)  // no depth chosen yet, or under 2 pixels at 4 bpp
        return;
    uint32_t h = s->vram_size / line_offset;
    if (s->vbe_regs[VBE_DISPI_INDEX_YRES] > h)
        return;
    s->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] = uint16_t(w);
    // Narrow lines can give more rows than the 16-bit register holds, hence the cap.
    s->vbe_regs[VBE_DISPI_INDEX_VIRT_HEIGHT] = uint16_t(h > 0xffff ? 0xffff : h);
    s->vbe_line_offset = line_offset;
}

// Recomputes the display start from both offsets, whichever of the two was written. The result
// counts 32-bit words: at 800 pixels and 32 bpp, x = 10 and y = 2 give 2 * 3200 + 40 = 6440 bytes,
// stored as 1610.
void vbe_write_offset(VGAState *s, uint32_t index, uint32_t val)
{
    s->vbe_regs[index] = uint16_t(val);
    uint16_t bpp = s->vbe_regs[VBE_DISPI_INDEX_BPP];
    uint32_t x = s->vbe_regs[VBE_DISPI_INDEX_X_OFFSET];
    uint32_t start = s->vbe_line_offset * s->vbe_regs[VBE_DISPI_INDEX_Y_OFFSET];
    start += bpp == 4 ? x >> 1 : x * ((bpp + 7u) >> 3);
    s->vbe_start_addr = start >> 2;
}

// The window offset after the memory map, or -1 outside the map.
int64_t window_address(VGAState *s, uint64_t addr)
{
    // The window is 128 KB and starts on a multiple of its size, so masking yields the offset into
    // it: 0xa0000 becomes 0 and 0xb8000 becomes 0x18000.
    uint32_t a = uint32_t(addr & 0x1ffff);
    switch ((s->gr[6] >> 2) & 3) {
    case 0:
        return a;
    case 1:
        if (a >= 0x10000)
            return -1;
        // The bank can carry the result beyond video memory, so callers still have to test it with
        // in_vram.
        return int64_t(a) + s->bank_offset;
    case 2:
        if (a < 0x10000 || a >= 0x18000)
            return -1;
        return a - 0x10000;
    default:
        if (a < 0x18000)
            return -1;
        return a - 0x18000;
    }
}

// The 64-bit arithmetic matters because callers pass 4 * a for planar access, which must not wrap
// before the comparison. The length makes the whole word fit, not just its first byte.
bool in_vram(VGAState *s, int64_t byte, int64_t len = 1)
{
    return byte >= 0 && byte + len <= int64_t(s->vram_size);
}

// Loads the four plane bytes stored side by side at 4 * a. There is no range check, so callers
// first test in_vram(s, 4 * a, 4).
uint32_t planar_word(VGAState *s, int64_t a)
{
    uint32_t w;
    memcpy(&w, s->vram_ptr + 4 * a, 4);
    return w;
}

// The planes enabled by the map mask take their bytes of v.
void store_planes(VGAState *s, int64_t a, uint32_t v)
{
    // Bytes of planes outside the map mask are read back and stored unchanged. With sr[2] = 0x01
    // just the byte under 0x000000ff changes.
    uint32_t plane_mask = mask16[s->sr[2] & 0x0f];
    s->plane_updated |= s->sr[2];
    uint32_t w = (planar_word(s, a) & ~plane_mask) | (v & plane_mask);
    memcpy(s->vram_ptr + 4 * a, &w, 4);
    vga_mark_dirty(s, uint32_t(4 * a));
}

// Wider accesses are split into bytes, low byte at the low address, so each byte gets its own
// window check, plane selection and latch load.
uint32_t vga_mem_readw(void *opaque, uint64_t addr)
{
    return vga_mem_readb(opaque, addr) | vga_mem_readb(opaque, addr + 1) << 8;
}

uint32_t vga_mem_readl(void *opaque, uint64_t addr)
{
    return vga_mem_readw(opaque, addr) | vga_mem_readw(opaque, addr + 2) << 16;
}

// Writes never alter the latch, so all bytes of a wide write combine with the same latched word.
void vga_mem_writew(void *opaque, uint64_t addr, uint32_t val)
{
    vga_mem_writeb(opaque, addr, val & 0xff);
    vga_mem_writeb(opaque, addr + 1, (val >> 8) & 0xff);
}

void vga_mem_writel(void *opaque, uint64_t addr, uint32_t val)
{
    vga_mem_writew(opaque, addr, val & 0xffff);
    vga_mem_writew(opaque, addr + 2, val >> 16);
}

// Ordered by access size: 1, 2 and 4 bytes. Both tables must keep the same order.
CPUReadMemoryFunc *vga_mem_read[3] = {vga_mem_readb, vga_mem_readw, vga_mem_readl};
CPUWriteMemoryFunc *vga_mem_write[3] = {vga_mem_writeb, vga_mem_writew, vga_mem_writel};

// Rotates a byte right by r, which callers limit to 0 to 7: 0x81 by 1 gives 0xc0. At r = 0 the
// left-shifted copy falls outside the final mask and v comes back unchanged.
uint32_t ror8(uint32_t v, int r)
{
    v &= 0xff;
    return ((v >> r) | (v << (8 - r))) & 0xff;
}

}  // namespace

// Takes an offset into video memory and adds vram_offset to find the 4 KB page in the RAM-wide
// dirty map. Without a map, or for a page past the end of RAM, nothing is recorded.
void vga_mark_dirty(VGAState *s, uint32_t vram_byte)
{
    uint64_t page = (uint64_t(s->vram_offset) + vram_byte) >> 12;
    if (phys_ram_dirty && page < phys_ram_size / 4096)
        phys_ram_dirty[page] = 0xff;
}

uint32_t vga_ioport_read(void *opaque, uint32_t addr)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    if (port_filtered(s, addr))
        return 0xff;
    switch (addr) {
    case 0x3c0:
        return s->ar_flip_flop == 0 ? s->ar_index : 0;
    case 0x3c1: {
        int index = s->ar_index & 0x1f;
        // The attribute controller has 21 registers while the index can reach 31, so the rest read
        // as 0.
        return index < 21 ? s->ar[index] : 0;
    }
    case 0x3c2:
        return s->st00;
    case 0x3c4:
        return s->sr_index;
    case 0x3c5:
        return s->sr[s->sr_index];
    case 0x3c7:
        return s->dac_state;
    case 0x3c8:
        return s->dac_write_index;
    case 0x3c9: {
        // Three reads deliver red, green and blue, then the index moves on. The sub-index is
        // shared with the write path, so starting a sequence through 0x3c7 or 0x3c8 resets it.
        uint32_t val = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        return val;
    }
    case 0x3ca:
        return s->fcr;
    case 0x3cc:
        return s->msr;
    case 0x3ce:
        return s->gr_index;
    case 0x3cf:
        return s->gr[s->gr_index];
    case 0x3b4:
    case 0x3d4:
        return s->cr_index;
    case 0x3b5:
    case 0x3d5:
        return s->cr[s->cr_index];
    case 0x3ba:
    case 0x3da:
        // Retrace bits that toggle let polling loops finish.
        s->st01 ^= 0x09;
        // Reading status also resets the attribute flip-flop, so the next write to 0x3c0 is an
        // index.
        s->ar_flip_flop = 0;
        return s->st01;
    default:
        return 0;
    }
}

void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    if (port_filtered(s, addr))
        return;
    switch (addr) {
    case 0x3c0:
        write_ar(s, val);
        break;
    case 0x3c2:
        // A change of bit 0 takes effect at once: port_filtered decodes the other CRT controller
        // range from the next access on.
        s->msr = uint8_t(val & ~0x10);
        break;
    case 0x3c4:
        s->sr_index = uint8_t(val & 7);
        break;
    case 0x3c5:
        s->sr[s->sr_index] = uint8_t(val & sr_mask[s->sr_index]);
        break;
    case 0x3c7:
        s->dac_read_index = uint8_t(val);
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = uint8_t(val);
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // Components collect in dac_cache and reach the palette together on the third write, so a
        // half-written colour is never visible there.
        s->dac_cache[s->dac_sub_index] = uint8_t(val);
        if (++s->dac_sub_index == 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gr_index = uint8_t(val & 0x0f);
        break;
    case 0x3cf:
        s->gr[s->gr_index] = uint8_t(val & gr_mask[s->gr_index]);
        break;
    case 0x3b4:
    case 0x3d4:
        s->cr_index = uint8_t(val);
        break;
    case 0x3b5:
    case 0x3d5:
        write_cr(s, val);
        break;
    case 0x3ba:
    case 0x3da:
        s->fcr = uint8_t(val & 0x10);
        break;
    default:
        break;
    }
}

uint32_t vbe_ioport_read_index(void *opaque, uint32_t)
{
    return static_cast<VGAState *>(opaque)->vbe_index;
}

// With GETCAPS set in the enable register, the resolution and depth indexes report the maxima
// instead of the current mode; other indexes read as usual.
uint32_t vbe_ioport_read_data(void *opaque, uint32_t)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    uint16_t index = s->vbe_index;
    if (index >= VBE_DISPI_INDEX_NB)
        return 0;
    if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_GETCAPS) {
        switch (index) {
        case VBE_DISPI_INDEX_XRES:
            return VBE_DISPI_MAX_XRES;
        case VBE_DISPI_INDEX_YRES:
            return VBE_DISPI_MAX_YRES;
        case VBE_DISPI_INDEX_BPP:
            return VBE_DISPI_MAX_BPP;
        default:
            break;
        }
    }
    return s->vbe_regs[index];
}

// Accepts any 16-bit index. The data handlers deal with unknown ones: reads return 0 and writes
// fall through to the default case.
void vbe_ioport_write_index(void *opaque, uint32_t, uint32_t val)
{
    static_cast<VGAState *>(opaque)->vbe_index = uint16_t(val);
}

void vbe_ioport_write_data(void *opaque, uint32_t, uint32_t val)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    val &= 0xffff;
    switch (s->vbe_index) {
    case VBE_DISPI_INDEX_ID:
        if (val >= VBE_DISPI_ID0 && val <= VBE_DISPI_ID4)
            s->vbe_regs[VBE_DISPI_INDEX_ID] = uint16_t(val);
        break;
    case VBE_DISPI_INDEX_XRES:
        // A refused value leaves the register as it was, so a guest can read back to see whether
        // its choice was taken. Widths must be multiples of 8.
        if (val <= VBE_DISPI_MAX_XRES && (val & 7) == 0)
            s->vbe_regs[VBE_DISPI_INDEX_XRES] = uint16_t(val);
        break;
    case VBE_DISPI_INDEX_YRES:
        if (val <= VBE_DISPI_MAX_YRES)
            s->vbe_regs[VBE_DISPI_INDEX_YRES] = uint16_t(val);
        break;
    case VBE_DISPI_INDEX_BPP:
        if (val == 0)
            val = 8;
        if (val == 4 || val == 8 || val == 15 || val == 16 || val == 24 || val == 32)
            s->vbe_regs[VBE_DISPI_INDEX_BPP] = uint16_t(val);
        break;
    case VBE_DISPI_INDEX_ENABLE:
        // The mode is set on the change from off to on, so the old enable value must be tested
        // before the new one is stored below. Any other write, including a repeated enable, resets
        // the bank instead.
        if ((val & VBE_DISPI_ENABLED) &&
            !(s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED))
            vbe_mode_set(s, val);
        else
            s->bank_offset = 0;
        s->dac_8bit = (val & VBE_DISPI_8BIT_DAC) > 0;
        s->vbe_regs[VBE_DISPI_INDEX_ENABLE] = uint16_t(val);
        break;
    case VBE_DISPI_INDEX_BANK: {
        // At 4 bpp each window offset covers four bytes of video memory, so a quarter of the banks
        // reach all of it: a mask of 255 becomes 63. Bank 3 then sets bank_offset to 0x30000.
        uint32_t mask = s->vbe_regs[VBE_DISPI_INDEX_BPP] == 4 ? s->vbe_bank_mask >> 2
                                                              : s->vbe_bank_mask;
        val &= mask;
        s->vbe_regs[VBE_DISPI_INDEX_BANK] = uint16_t(val);
        s->bank_offset = int32_t(val << 16);
        break;
    }
    case VBE_DISPI_INDEX_VIRT_WIDTH:
        vbe_write_virt_width(s, val);
        break;
    case VBE_DISPI_INDEX_X_OFFSET:
    case VBE_DISPI_INDEX_Y_OFFSET:
        vbe_write_offset(s, s->vbe_index, val);
        break;
    default:
        break;
    }
}

// Chain-4 is tested first, then odd/even, then planar. Addresses outside the map or past video
// memory read as 0xff. Planar reads also load the latch that later planar writes combine with, so
// they have a side effect the guest relies on.
uint32_t vga_mem_readb(void *opaque, uint64_t addr)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    int64_t a = window_address(s, addr);
    if (a < 0)
        return 0xff;
    if (s->sr[4] & 0x08) {
        return in_vram(s, a) ? s->vram_ptr[a] : 0xff;
    }
    if (s->gr[5] & 0x10) {
        // The low address bit picks between two planes and bit 1 of gr[4] picks the pair. Offset 5
        // with gr[4] = 0 gives plane 1 and byte (4 << 1) | 1 = 9.
        int plane = (s->gr[4] & 2) | (a & 1);
        int64_t byte = ((a & ~int64_t(1)) << 1) | plane;
        return in_vram(s, byte) ? s->vram_ptr[byte] : 0xff;
    }
    if (!in_vram(s, 4 * a, 4))
        return 0xff;
    s->latch = planar_word(s, a);
    if (!(s->gr[5] & 0x08))
        return (s->latch >> (8 * (s->gr[4] & 3))) & 0xff;
    // Read mode 1 compares colours. Bits that differ from gr[2] in the planes chosen by gr[7] are
    // folded into the low byte, and inverting it leaves a 1 for each pixel that matches in all
    // those planes.
    uint32_t x = (s->latch ^ mask16[s->gr[2]]) & mask16[s->gr[7]];
    x |= x >> 16;
    x |= x >> 8;
    return ~x & 0xff;
}

// Picks the access path in the same order as vga_mem_readb. Chain-4 and odd/even store the byte
// directly if its plane is enabled; planar writes build a 32-bit word from the data, the latch and
// the graphics registers. Writes that fall outside are dropped.
void vga_mem_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    VGAState *s = static_cast<VGAState *>(opaque);
    int64_t a = window_address(s, addr);
    if (a < 0)
        return;
    val &= 0xff;
    if (s->sr[4] & 0x08) {
        int plane = a & 3;
        if ((s->sr[2] & (1 << plane)) && in_vram(s, a)) {
            s->vram_ptr[a] = uint8_t(val);
            s->plane_updated |= 1u << plane;
            vga_mark_dirty(s, uint32_t(a));
        }
        return;
    }
    if (s->gr[5] & 0x10) {
        int plane = (s->gr[4] & 2) | (a & 1);
        int64_t byte = ((a & ~int64_t(1)) << 1) | plane;
        if ((s->sr[2] & (1 << plane)) && in_vram(s, byte)) {
            s->vram_ptr[byte] = uint8_t(val);
            s->plane_updated |= 1u << plane;
            vga_mark_dirty(s, uint32_t(byte));
        }
        return;
    }
    if (!in_vram(s, 4 * a, 4))
        return;

    int write_mode = s->gr[5] & 3;
    int rotate = s->gr[3] & 7;
    int func = s->gr[3] >> 3;
    uint32_t bit_mask = s->gr[8];
    uint32_t v;
    switch (write_mode) {
    default:
    case 0: {
        v = ror8(val, rotate);
        v |= v << 8;
        v |= v << 16;
        uint32_t set_mask = mask16[s->gr[1]];
        // Planes enabled in gr[1] ignore the CPU data and are filled from gr[0]. With gr[1] = 0x0f
        // and gr[0] = 0x04, v is 0x00ff0000 whatever was written.
        v = (v & ~set_mask) | (mask16[s->gr[0]] & set_mask);
        break;
    }
    case 1:
        // Copies the latched word, so a read followed by a write moves four planes at once. The
        // function select and bit mask do not apply, hence the return.
        store_planes(s, a, s->latch);
        return;
    case 2:
        // The low four bits are a colour, each bit filling its whole plane.
        v = mask16[val & 0x0f];
        break;
    case 3:
        // Here the CPU byte narrows the bit mask and the colour comes from gr[0].
        bit_mask &= ror8(val, rotate);
        v = mask16[s->gr[0]];
        break;
    }
    switch (func) {
    case 1:
        v &= s->latch;
        break;
    case 2:
        v |= s->latch;
        break;
    case 3:
        v ^= s->latch;
        break;
    default:
        break;
    }
    bit_mask |= bit_mask << 8;
    bit_mask |= bit_mask << 16;
    // Bits cleared in the mask keep the latched value, not what is now in memory, so the guest
    // must read the address first. Mask 0x80 with data 0xff over a zero latch gives 0x80808080.
    v = (v & bit_mask) | (s->latch & ~bit_mask);
    store_planes(s, a, v);
}

// Called with the address given to a region. The cast needs the PCIDevice to sit at the start of
// PCIVGAState. The ROM region returns early so that it does not overwrite the framebuffer address.
void vga_map(PCIDevice *pci_dev, int region_num, uint32_t addr, uint32_t size, int)
{
    PCIVGAState *d = reinterpret_cast<PCIVGAState *>(pci_dev);
    VGAState *s = &d->vga_state;
    if (region_num == PCI_ROM_SLOT) {
        cpu_register_physical_memory(addr, s->bios_size, uint32_t(s->bios_offset));
        return;
    }
    cpu_register_physical_memory(addr, s->vram_size, uint32_t(s->vram_offset));
    s->lfb_addr = addr;
    s->lfb_end = addr + uint32_t(video_ram_size);
    s->vbe_regs[VBE_DISPI_INDEX_LFB_ADDRESS_L] = uint16_t(addr & 0xffff);
    s->vbe_regs[VBE_DISPI_INDEX_LFB_ADDRESS_H] = uint16_t(addr >> 16);
    s->vbe_regs[VBE_DISPI_INDEX_VIDEO_MEMORY_64K] = uint16_t(video_ram_size >> 16);
    fprintf(stderr, "vga s->lfb_addr = %x s->lfb_end = %x \n", s->lfb_addr, s->lfb_end);
    if (size != s->vram_size)
        fprintf(stderr, "vga map with size %x != %x\n", size, s->vram_size);
}

// Clears the whole state, so anything a caller sets in it must come afterwards. Video memory is
// allocated here and the base pointer argument is ignored. The display keeps pointers into s,
// which must therefore outlive it.
void vga_common_init(VGAState *s, DisplayState *ds, uint8_t *, unsigned long vga_ram_offset,
                     int vga_ram_size)
{
    build_expand_tables();
    memset(s, 0, sizeof *s);
    s->graphic_mode = -1;
    s->glyph_colours.depth_index = -1;
    s->vram_ptr = static_cast<uint8_t *>(gorf_mallocz(size_t(vga_ram_size)));
    s->vram_mfns = nullptr;
    vyr_vga_state = s;
    s->vram_offset = vga_ram_offset;
    s->vram_size = unsigned(vga_ram_size);
    s->ds = ds;
    ds->palette = s->last_palette;
    s->get_bpp = vga_get_bpp;
    s->get_offsets = vga_get_offsets;
    s->get_resolution = vga_get_resolution;
    ds->hw_opaque = s;
    ds->hw_update = vga_update_display;
    ds->hw_invalidate = vga_invalidate_display;
    graphic_console_init(ds);
    vga_bios_init(s);
}

// Both the mono and the colour ports are registered, as msr can switch between them at run time;
// port_filtered ignores the inactive set. The handlers are parameters, so another adapter can
// supply its own.
void vga_register_ports(VGAState *s, IOPortReadFunc *read, IOPortWriteFunc *write)
{
    register_ioport_write(0x3c0, 16, 1, write, s);
    register_ioport_write(0x3b4, 2, 1, write, s);
    register_ioport_write(0x3d4, 2, 1, write, s);
    register_ioport_write(0x3ba, 1, 1, write, s);
    register_ioport_write(0x3da, 1, 1, write, s);
    register_ioport_read(0x3c0, 16, 1, read, s);
    register_ioport_read(0x3b4, 2, 1, read, s);
    register_ioport_read(0x3d4, 2, 1, read, s);
    register_ioport_read(0x3ba, 1, 1, read, s);
    register_ioport_read(0x3da, 1, 1, read, s);
}

// Needs vram_size, so vga_common_init has to run first.
void vga_init(VGAState *s)
{
    vga_register_ports(s, vga_ioport_read, vga_ioport_write);
    s->bank_offset = 0;

    s->vbe_regs[VBE_DISPI_INDEX_ID] = VBE_DISPI_ID0;
    // Works as a bank mask when video memory is a power of two: 16 MB hold 256 banks of 64 KB,
    // giving 255.
    s->vbe_bank_mask = ((s->vram_size >> 16) - 1);
    register_ioport_read(0x1ce, 1, 2, vbe_ioport_read_index, s);
    register_ioport_read(0x1cf, 1, 2, vbe_ioport_read_data, s);
    register_ioport_write(0x1ce, 1, 2, vbe_ioport_write_index, s);
    register_ioport_write(0x1cf, 1, 2, vbe_ioport_write_data, s);
    register_ioport_read(0xff80, 1, 2, vbe_ioport_read_index, s);
    register_ioport_read(0xff81, 1, 2, vbe_ioport_read_data, s);
    register_ioport_write(0xff80, 1, 2, vbe_ioport_write_index, s);
    register_ioport_write(0xff81, 1, 2, vbe_ioport_write_data, s);

    int io = cpu_register_io_memory(0, vga_mem_read, vga_mem_write, s);
    cpu_register_physical_memory(isa_mem_base + 0x000a0000, 0x20000, uint32_t(io));
}

int isa_vga_init(DisplayState *ds, uint8_t *vga_ram_base, unsigned long vga_ram_offset,
                 int vga_ram_size)
{
    VGAState *s = static_cast<VGAState *>(gorf_mallocz(sizeof(VGAState)));
    if (!s)
        return -1;
    vga_common_init(s, ds, vga_ram_base, vga_ram_offset, vga_ram_size);
    vga_init(s);
    // On ISA the linear framebuffer sits at a fixed address, mapped once here rather than through
    // vga_map.
    cpu_register_physical_memory(VBE_DISPI_LFB_PHYSICAL_ADDRESS, uint32_t(vga_ram_size),
                                 uint32_t(vga_ram_offset));
    return 0;
}

int pci_vga_init(PCIBus *bus, DisplayState *ds, uint8_t *vga_ram_base,
                 unsigned long vga_ram_offset, int vga_ram_size, unsigned long vga_bios_offset,
                 int vga_bios_size)
{
    PCIVGAState *d = reinterpret_cast<PCIVGAState *>(
        pci_register_device(bus, "VGA", sizeof(PCIVGAState), -1, nullptr, nullptr));
    if (!d)
        return -1;
    VGAState *s = &d->vga_state;
    vga_common_init(s, ds, vga_ram_base, vga_ram_offset, vga_ram_size);
    vga_init(s);
    // Must follow vga_common_init, which would clear it.
    s->pci_dev = &d->dev;

    uint8_t *pci_conf = d->dev.config;
    pci_set_word(pci_conf + PCI_VENDOR_ID, 0x1234);
    pci_set_word(pci_conf + PCI_DEVICE_ID, 0x1111);
    pci_conf[PCI_COMMAND] = 0x03;
    // The two class bytes mark a VGA-compatible display controller.
    pci_conf[PCI_CLASS_DEVICE] = 0x00;
    pci_conf[PCI_CLASS_DEVICE + 1] = 0x03;
    pci_conf[PCI_HEADER_TYPE] = 0x00;
    pci_set_word(pci_conf + PCI_SUBSYSTEM_VENDOR_ID, 0x6e8b);
    pci_set_word(pci_conf + PCI_SUBSYSTEM_ID, 0x0001);

    pci_register_io_region(&d->dev, 0, uint32_t(vga_ram_size), PCI_ADDRESS_SPACE_MEM_PREFETCH,
                           vga_map);
    if (vga_bios_size != 0) {
        s->bios_offset = vga_bios_offset;
        s->bios_size = unsigned(vga_bios_size);
        // PCI regions have power-of-two sizes, so the ROM size is rounded up: 40000 bytes become
        // 65536. vga_map still maps just bios_size bytes.
        uint32_t bios_total = 1;
        while (bios_total < unsigned(vga_bios_size))
            bios_total <<= 1;
        pci_register_io_region(&d->dev, PCI_ROM_SLOT, bios_total, PCI_ADDRESS_SPACE_MEM_PREFETCH,
                               vga_map);
    }
    return 0;
}
