// The Cirrus GD5446 (PCI) and GD5430 (ISA) adapter on top of the standard
// VGA: the extension registers behind the standard ports, two banked 32 KB
// windows in the legacy window, the linear frame buffer whose writes go
// straight to video memory or through the adapter, the BitBLT register
// block and data window, write modes 4 and 5, the hidden DAC and palette,
// and the mode queries of the shared refresh. Every adapter-memory offset
// is masked with the adapter's size, and video memory is never smaller.
#include "dm/hw/display/byte_access.h"
#include "dm/hw/display/cirrus_rop.h"
#include "dm/hw/display/cirrus_state.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/display_state.h"
#include "dm/hw/pc/pc.h"
#include "dm/ioport.h"
#include "dm/settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// These are the cursor hooks that cirrus_init_common installs. They are declared outside the
// unnamed namespace so that they have external linkage.
void cirrus_cursor_invalidate(VGAState *s1);
void cirrus_cursor_draw_line(VGAState *s1, uint8_t *d, int y);

namespace {

CirrusVGAState *cirrus(void *opaque)
{
    // Some callers pass a VGAState pointer and others a CirrusVGAState pointer, both as void. The
    // cast through VGAState suits both only while VGAState is the base at the very start of
    // CirrusVGAState.
    return static_cast<CirrusVGAState *>(static_cast<VGAState *>(opaque));
}

bool port_filtered(VGAState *s, uint32_t addr)
{
    // MSR bit 0 selects the colour ports. While it is set, 0x3b5 reads as 0xff and ignores writes
    // and 0x3d5 works; while it is clear, it is the other way round.
    if (addr >= 0x3b0 && addr <= 0x3bf && (s->msr & 1))
        return true;
    return addr >= 0x3d0 && addr <= 0x3df && !(s->msr & 1);
}

// Registers.

uint32_t sr_read(CirrusVGAState *s)
{
    unsigned index = s->sr_index;
    if (index < 0x20)
        return s->sr[index];
    // The index keeps all eight bits, because for the cursor position registers the top three
    // carry data. Every alias such as 0x30 or 0x70 reads the same register.
    if ((index & 0x1f) == 0x10)
        return s->sr[0x10];
    if ((index & 0x1f) == 0x11)
        return s->sr[0x11];
    return 0xff;
}

void sr_write(CirrusVGAState *s, uint32_t val)
{
    unsigned index = s->sr_index;
    uint8_t v = uint8_t(val);
    if (index <= 0x04) {
        s->sr[index] = uint8_t(v & sr_mask[index]);
    } else if (index == 0x06) {
        // Bits outside 0x17 don't count for the unlock value, so 0x1a unlocks as well as 0x12. The
        // register reads back as either 0x12 or 0x0f, whatever was written.
        s->sr[6] = (v & 0x17) == 0x12 ? 0x12 : 0x0f;
    } else if ((index & 0x1f) == 0x10) {
        s->sr[0x10] = v;
        // The position has 11 bits: eight from the value and the low three from the index. Writing
        // 0x4f through index 0x50 gives 0x4f << 3 | 2 = 634.
        s->hw_cursor_x = uint32_t(v) << 3 | index >> 5;
    } else if ((index & 0x1f) == 0x11) {
        s->sr[0x11] = v;
        s->hw_cursor_y = uint32_t(v) << 3 | index >> 5;
    } else if (index == 0x17) {
        // Bits 3-5 belong to the identity set at creation and survive guest writes. Bits 2 and 6
        // place the BitBLT registers, which may lie in the linear frame buffer, so its write path
        // must be chosen again.
        s->sr[0x17] = uint8_t((s->sr[0x17] & 0x38) | (v & 0xc7));
        cirrus_update_memory_access(s);
    } else if ((index >= 0x07 && index <= 0x0f) || (index >= 0x12 && index <= 0x1f)) {
        s->sr[index] = v;
    }
}

uint32_t gr_read(CirrusVGAState *s)
{
    unsigned index = s->gr_index;
    // The shadows hold all eight bits for the colour expansion, while gr[0] and gr[1] hold the
    // masked values that the standard VGA code works with.
    if (index == 0)
        return s->cirrus_shadow_gr0;
    if (index == 1)
        return s->cirrus_shadow_gr1;
    return index < 0x3a ? s->gr[index] : 0xff;
}

uint32_t cr_read(CirrusVGAState *s)
{
    unsigned index = s->cr_index;
    if (index <= 0x1d || index == 0x22 || index == 0x25 || index == 0x27)
        return s->cr[index];
    // CR24 shows the attribute controller's flip-flop in bit 7 and CR26 its index, neither of
    // which is kept in cr[].
    if (index == 0x24)
        return uint32_t(s->ar_flip_flop) << 7;
    if (index == 0x26)
        return s->ar_index & 0x3fu;
    return 0xff;
}

uint32_t hidden_dac_read(CirrusVGAState *s)
{
    // The count goes up before the test, so four reads return 0xff and the fifth returns the
    // register. A count that is already 5, as after creation, steps past the match; a read of
    // 0x3c8 or a write to 0x3c6 restarts it.
    if (++s->cirrus_hidden_dac_lockindex == 5) {
        s->cirrus_hidden_dac_lockindex = 0;
        return s->cirrus_hidden_dac_data;
    }
    return 0xff;
}

void hidden_dac_write(CirrusVGAState *s, uint32_t val)
{
    // The byte is stored only straight after exactly four reads. The reset below follows every
    // write, stored or not, so a second write needs four more reads.
    if (s->cirrus_hidden_dac_lockindex == 4)
        s->cirrus_hidden_dac_data = uint8_t(val);
    s->cirrus_hidden_dac_lockindex = 0;
}

// The 16 hidden entries are reached while SR12 bit 1 is set.
uint32_t dac_read(CirrusVGAState *s)
{
    uint32_t val = s->sr[0x12] & 2
                       ? s->cirrus_hidden_palette[(s->dac_read_index & 0x0f) * 3 + s->dac_sub_index]
                       : s->palette[s->dac_read_index * 3 + s->dac_sub_index];
    // The component index moves on after each read, and the entry index after the third.
    if (++s->dac_sub_index == 3) {
        s->dac_sub_index = 0;
        s->dac_read_index++;
    }
    return val;
}

void dac_write(CirrusVGAState *s, uint32_t val)
{
    // Components wait in dac_cache until the third arrives, so an entry changes as a whole and
    // never holds half a colour. Which palette gets it is decided by SR12 at that third write.
    s->dac_cache[s->dac_sub_index] = uint8_t(val);
    if (++s->dac_sub_index < 3)
        return;
    uint8_t *entry = s->sr[0x12] & 2 ? &s->cirrus_hidden_palette[(s->dac_write_index & 0x0f) * 3]
                                     : &s->palette[s->dac_write_index * 3];
    memcpy(entry, s->dac_cache, 3);
    s->dac_sub_index = 0;
    s->dac_write_index++;
}

uint32_t cirrus_vga_ioport_read(void *opaque, uint32_t addr)
{
    CirrusVGAState *s = cirrus(opaque);
    if (port_filtered(s, addr))
        return 0xff;
    switch (addr) {
    case 0x3c5:
        return sr_read(s);
    case 0x3c6:
        return hidden_dac_read(s);
    case 0x3c8:
        // Reading 0x3c8 also restarts the hidden DAC count, which gives the guest a known starting
        // point before its four reads of 0x3c6.
        s->cirrus_hidden_dac_lockindex = 0;
        return s->dac_write_index;
    case 0x3c9:
        return dac_read(s);
    case 0x3cf:
        return gr_read(s);
    case 0x3b5:
    case 0x3d5:
        return cr_read(s);
    default:
        return vga_ioport_read(s, addr);
    }
}

void cirrus_vga_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    CirrusVGAState *s = cirrus(opaque);
    if (port_filtered(s, addr))
        return;
    val &= 0xff;
    switch (addr) {
    case 0x3c4:
        // Stored here with all eight bits, because sr_write needs the upper ones for the cursor
        // aliases.
        s->sr_index = uint8_t(val);
        break;
    case 0x3c5:
        sr_write(s, val);
        break;
    case 0x3c6:
        hidden_dac_write(s, val);
        break;
    case 0x3c9:
        dac_write(s, val);
        break;
    case 0x3ce:
        s->gr_index = uint8_t(val);
        break;
    case 0x3cf:
        cirrus_hook_write_gr(s, s->gr_index, int(val));
        break;
    case 0x3b5:
    case 0x3d5:
        // The standard registers keep the handling of the shared VGA code and CR19 to CR1D are
        // stored as they are. Writes above 0x1d are dropped, which protects the device id in CR27.
        if (s->cr_index <= 0x18)
            vga_ioport_write(s, addr, val);
        else if (s->cr_index <= 0x1d)
            s->cr[s->cr_index] = uint8_t(val);
        break;
    default:
        vga_ioport_write(s, addr, val);
        break;
    }
}

void cirrus_update_bank_ptr(CirrusVGAState *s, unsigned bank)
{
    // GRB bit 0 gives each bank its own register, GR9 or GRA; otherwise GR9 serves both. Bit 5
    // chooses 16 KB steps over 4 KB ones: GR9 = 0x7f gives 0x1fc000 with it and 0x7f000 without.
    uint32_t offset = s->gr[0x0b] & 0x01 ? s->gr[0x09 + bank] : s->gr[0x09];
    offset <<= s->gr[0x0b] & 0x20 ? 14 : 12;
    uint32_t size = uint32_t(s->real_vram_size);
    // The limit is the number of bytes from the bank's start to the end of adapter memory. The
    // comparison comes first because the subtraction is unsigned and would wrap to a huge limit.
    uint32_t limit = offset < size ? size - offset : 0;
    // With one bank, bank 1 is the 32 KB after bank 0.
    if (!(s->gr[0x0b] & 0x01) && bank == 1) {
        // With exactly 0x8000 bytes left, bank 0 uses them all and bank 1 stays closed, hence the
        // strict comparison.
        if (limit > 0x8000) {
            offset += 0x8000;
            limit -= 0x8000;
        } else {
            limit = 0;
        }
    }
    s->cirrus_bank_base[bank] = limit > 0 ? offset : 0;
    s->cirrus_bank_limit[bank] = limit;
}

void update_banks(CirrusVGAState *s)
{
    // Both banks are computed again whichever register changed, since bank 1 depends on GR9 when
    // there is one bank.
    cirrus_update_bank_ptr(s, 0);
    cirrus_update_bank_ptr(s, 1);
}

// Memory.

bool expanding_writes(CirrusVGAState *s)
{
    // Modes 4 and 5 expand only while GRB bit 2 is set; without it the byte is stored as it is.
    int mode = s->gr[5] & 7;
    return (mode == 4 || mode == 5) && (s->gr[0x0b] & 0x04);
}

// The extended write modes address 16 or 8 bytes of memory per byte.
uint32_t granular(CirrusVGAState *s, uint32_t a)
{
    // The 16-byte step needs both bits 2 and 4 and wins over the 8-byte step of bit 1. The mask
    // follows the shift, because a shifted offset can leave adapter memory: 0x1fffff << 3 wraps to
    // 0x1ffff8 on 2 MB.
    if ((s->gr[0x0b] & 0x14) == 0x14)
        a <<= 4;
    else if (s->gr[0x0b] & 0x02)
        a <<= 3;
    return a & s->cirrus_addr_mask;
}

void mark_dirty(CirrusVGAState *s, uint32_t a)
{
    // Callers pass the last byte of a span, which may lie past the end of memory when the span
    // wraps, so the offset is masked again here.
    vga_mark_dirty(s, a & s->cirrus_addr_mask);
}

// Write modes 4 and 5: the byte's bits, the highest first, select pixels
// of the foreground colour, or of the background colour in mode 5. Each
// byte is masked, so eight pixels from the last offsets wrap.
void cirrus_mem_writeb_mode4and5(CirrusVGAState *s, uint32_t a, uint8_t val)
{
    int mode = s->gr[5] & 7;
    int bpp = (s->gr[0x0b] & 0x14) == 0x14 ? 2 : 1;
    // The low colour byte comes from the shadow, as gr[0] and gr[1] have lost bits to the mask.
    // The second byte, from GR10 or GR11, is used only with two-byte pixels.
    const uint8_t fg[2] = {s->cirrus_shadow_gr1, s->gr[0x11]};
    const uint8_t bg[2] = {s->cirrus_shadow_gr0, s->gr[0x10]};
    uint32_t mask = s->cirrus_addr_mask;
    for (int x = 0; x < 8; x++, val = uint8_t(val << 1)) {
        // In mode 4 a clear bit yields no colour, so that pixel's bytes are skipped and keep their
        // value.
        const uint8_t *colour = val & 0x80 ? fg : mode == 5 ? bg : nullptr;
        if (colour)
            for (int b = 0; b < bpp; b++)
                s->vram_ptr[(a + x * bpp + b) & mask] = colour[b];
    }
    // The span is at most 16 bytes and crosses no more than one page boundary, so marking its
    // first and last byte covers it.
    mark_dirty(s, a);
    mark_dirty(s, a + 8 * bpp - 1);
}

void store_byte(CirrusVGAState *s, uint32_t a, uint8_t val)
{
    // While a BitBLT collects data from the CPU, each byte written is its input, wherever it was
    // written. This has to come before the address is used, or the data would land in video
    // memory.
    if (cirrus_bitblt_collecting(s)) {
        cirrus_bitblt_feed(s, val);
        return;
    }
    a = granular(s, a);
    if (expanding_writes(s)) {
        cirrus_mem_writeb_mode4and5(s, a, val);
        return;
    }
    s->vram_ptr[a] = val;
    mark_dirty(s, a);
}

bool window_blt_registers(CirrusVGAState *s)
{
    // Bit 2 turns the memory-mapped BitBLT registers on and bit 6 moves them from the legacy
    // window to the end of the linear frame buffer, so this test and linear_blt_registers are
    // never both true.
    return (s->sr[0x17] & 0x44) == 0x04;
}

// The bank's adapter-memory offset of a window offset, or -1 past its limit.
int64_t bank_address(CirrusVGAState *s, uint32_t o)
{
    // The offset must be below 0x10000, as the quotient indexes the two banks: 0x9000 is offset
    // 0x1000 of bank 1. The 64-bit result keeps -1 apart from every 32-bit offset.
    unsigned bank = o >> 15;
    uint32_t offset = o & 0x7fff;
    if (offset >= s->cirrus_bank_limit[bank])
        return -1;
    return offset + s->cirrus_bank_base[bank];
}

uint32_t cirrus_vga_mem_readb(void *opaque, uint64_t addr)
{
    CirrusVGAState *s = cirrus(opaque);
    if (!(s->sr[7] & 1))
        return vga_mem_readb(s, addr);
    // The window is 128 KB, so the mask turns 0xa0000 into 0 and 0xb8000 into 0x18000, where the
    // BitBLT registers may appear.
    uint32_t o = uint32_t(addr & 0x1ffff);
    if (o < 0x10000) {
        int64_t a = bank_address(s, o);
        return a < 0 ? 0xff : s->vram_ptr[granular(s, uint32_t(a))];
    }
    if (o >= 0x18000 && o < 0x18100 && window_blt_registers(s))
        return cirrus_mmio_blt_read(s, o & 0xff);
    return 0xff;
}

void cirrus_vga_mem_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    CirrusVGAState *s = cirrus(opaque);
    if (!(s->sr[7] & 1)) {
        vga_mem_writeb(s, addr, val);
        return;
    }
    uint32_t o = uint32_t(addr & 0x1ffff);
    if (o < 0x10000) {
        int64_t a = bank_address(s, o);
        // A write past the bank's limit is dropped, just as a read there returns 0xff.
        if (a >= 0)
            store_byte(s, uint32_t(a), uint8_t(val));
    } else if (o >= 0x18000 && o < 0x18100 && window_blt_registers(s)) {
        cirrus_mmio_blt_write(s, o & 0xff, uint8_t(val));
    }
}

bool linear_blt_registers(CirrusVGAState *s, uint32_t a)
{
    // The mask is the size less 256, so the comparison holds for just the last 256 bytes: 0x3fff00
    // to 0x3fffff with 4 MB.
    return (s->sr[0x17] & 0x44) == 0x44 && (a & s->linear_mmio_mask) == s->linear_mmio_mask;
}

uint32_t cirrus_linear_readb(void *opaque, uint64_t addr)
{
    CirrusVGAState *s = cirrus(opaque);
    // The mask takes the offset straight from the guest address, 0xe0000001 becoming 1. This
    // relies on a base that is a multiple of the adapter's size, and it makes addresses past that
    // size repeat the memory.
    uint32_t a = uint32_t(addr) & s->cirrus_addr_mask;
    if (linear_blt_registers(s, a))
        return cirrus_mmio_blt_read(s, a & 0xff);
    return s->vram_ptr[granular(s, a)];
}

void cirrus_linear_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    CirrusVGAState *s = cirrus(opaque);
    uint32_t a = uint32_t(addr) & s->cirrus_addr_mask;
    if (linear_blt_registers(s, a))
        cirrus_mmio_blt_write(s, a & 0xff, uint8_t(val));
    else
        store_byte(s, a, uint8_t(val));
}

// Stores of 1, 2 or 4 bytes while the guest writes memory directly; each
// byte is masked, so a store at the last offsets wraps.
void linear_mem_store(void *opaque, uint64_t addr, uint32_t val, int bytes)
{
    CirrusVGAState *s = cirrus(opaque);
    // No bank, shift, expansion or BitBLT check is made here, so this path is valid only while
    // cirrus_update_memory_access has found none of them needed.
    uint32_t a = uint32_t(addr) & s->cirrus_addr_mask;
    // The low byte goes to the lowest address. On 4 MB, a 4-byte store at 0x3ffffe puts its last
    // two bytes at 0 and 1.
    for (int b = 0; b < bytes; b++)
        s->vram_ptr[(a + b) & s->cirrus_addr_mask] = uint8_t(val >> (8 * b));
    mark_dirty(s, a);
    mark_dirty(s, a + bytes - 1);
}

void cirrus_linear_mem_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    linear_mem_store(opaque, addr, val, 1);
}

void cirrus_linear_mem_writew(void *opaque, uint64_t addr, uint32_t val)
{
    linear_mem_store(opaque, addr, val, 2);
}

void cirrus_linear_mem_writel(void *opaque, uint64_t addr, uint32_t val)
{
    linear_mem_store(opaque, addr, val, 4);
}

uint32_t cirrus_mmio_readb(void *opaque, uint64_t addr)
{
    CirrusVGAState *s = cirrus(opaque);
    // The block is one 4 KB page. Its first 256 bytes stand for the ports from 0x3c0, so offset
    // 0x0e is port 0x3ce and obeys the same colour and mono filter; the rest goes to the BitBLT
    // registers.
    uint32_t offset = uint32_t(addr) & 0xfff;
    if (offset < 0x100)
        return cirrus_vga_ioport_read(s, 0x3c0 + offset);
    return cirrus_mmio_blt_read(s, offset - 0x100);
}

void cirrus_mmio_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    CirrusVGAState *s = cirrus(opaque);
    uint32_t offset = uint32_t(addr) & 0xfff;
    if (offset < 0x100)
        cirrus_vga_ioport_write(s, 0x3c0 + offset, val);
    else
        cirrus_mmio_blt_write(s, offset - 0x100, uint8_t(val));
}

// The three entries serve accesses of 1, 2 and 4 bytes. The wider ones are split, so that each
// byte gets its own bank, limit and register check.
CPUReadMemoryFunc *cirrus_vga_mem_read[3] = {
    cirrus_vga_mem_readb, readw_by_bytes<cirrus_vga_mem_readb>, readl_by_bytes<cirrus_vga_mem_readb>};
CPUWriteMemoryFunc *cirrus_vga_mem_write[3] = {
    cirrus_vga_mem_writeb, writew_by_bytes<cirrus_vga_mem_writeb>, writel_by_bytes<cirrus_vga_mem_writeb>};
CPUReadMemoryFunc *cirrus_linear_read[3] = {
    cirrus_linear_readb, readw_by_bytes<cirrus_linear_readb>, readl_by_bytes<cirrus_linear_readb>};
CPUWriteMemoryFunc *const cirrus_linear_full_write[3] = {
    cirrus_linear_writeb, writew_by_bytes<cirrus_linear_writeb>, writel_by_bytes<cirrus_linear_writeb>};
// The direct handlers take each width whole, as every byte goes to plain memory. This table and
// the one before it are only templates, copied into the live table by cirrus_update_memory_access.
CPUWriteMemoryFunc *const cirrus_linear_direct_write[3] = {
    cirrus_linear_mem_writeb, cirrus_linear_mem_writew, cirrus_linear_mem_writel};
CPUReadMemoryFunc *cirrus_mmio_read[3] = {
    cirrus_mmio_readb, readw_by_bytes<cirrus_mmio_readb>, readl_by_bytes<cirrus_mmio_readb>};
CPUWriteMemoryFunc *cirrus_mmio_write[3] = {
    cirrus_mmio_writeb, writew_by_bytes<cirrus_mmio_writeb>, writel_by_bytes<cirrus_mmio_writeb>};

// Every guest address of the 16 KB from 0xA0000 takes GRFE and GRFF.
void fill_window(CirrusVGAState *s, int value)
{
    // GRFE is the low byte and lands on even addresses, the GRFF value on odd ones. Writing
    // through the window handler applies the current banks, shift and write mode to each of the
    // 8192 words.
    uint32_t word = uint32_t(value) << 8 | s->gr[0xfe];
    for (uint32_t a = 0; a < 0x4000; a += 2)
        cirrus_vga_mem_write[1](s, 0xa0000 + a, word);
}

// Mode queries.

int cirrus_get_bpp16_depth(CirrusVGAState *s)
{
    return (s->cirrus_hidden_dac_data & 0x0f) == 1 ? 16 : 15;
}

int cirrus_get_bpp(VGAState *s1)
{
    CirrusVGAState *s = cirrus(s1);
    // 0 stands for the standard VGA modes, where SR7 bit 0 is clear and no extended depth applies.
    if (!(s->sr[7] & 1))
        return 0;
    // Bit 0 is masked out, being the extended-mode switch tested above.
    switch (s->sr[7] & 0x0e) {
    case 0x02:
    case 0x06:
        return cirrus_get_bpp16_depth(s);
    case 0x04:
        return 24;
    case 0x08:
        return 32;
    default:
        return 8;
    }
}

void cirrus_get_offsets(VGAState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                        uint32_t *pline_compare)
{
    // Each value has outgrown its standard registers. CR1B bit 4 is bit 8 of the line offset,
    // which counts 8-byte units. Start bits 16 to 18 come from CR1B bits 0, 2 and 3, and bit 19
    // from CR1D bit 7. CR7 bit 4 and CR9 bit 6 are bits 8 and 9 of the line compare.
    const uint8_t *cr = s->cr;
    *pline_offset = (cr[0x13] | ((cr[0x1b] & 0x10) << 4)) * 8u;
    *pstart_addr = (uint32_t(cr[0x0c]) << 8) | cr[0x0d] | ((cr[0x1b] & 0x01u) << 16) |
                   ((cr[0x1b] & 0x0cu) << 15) | ((cr[0x1d] & 0x80u) << 12);
    *pline_compare = cr[0x18] | ((cr[0x07] & 0x10) << 4) | ((cr[0x09] & 0x40) << 3);
}

void cirrus_get_resolution(VGAState *s, int *pwidth, int *pheight)
{
    const uint8_t *cr = s->cr;
    *pwidth = (cr[0x01] + 1) * 8;
    // CR7 bits 1 and 6 are bits 8 and 9 of the last line's number, so CR12 = 0xff with CR7 = 0x42
    // gives 1023 + 1 = 1024 lines. CR1A bit 0 marks interlace, which doubles the count.
    int height = (cr[0x12] | ((cr[0x07] & 0x02) << 7) | ((cr[0x07] & 0x40) << 3)) + 1;
    *pheight = cr[0x1a] & 0x01 ? height * 2 : height;
}

// Creation.

void set_identity(CirrusVGAState *s, int device_id, int is_pci)
{
    // The extensions start out locked; 0x0f is also what sr_write stores for a wrong unlock value.
    s->sr[0x06] = 0x0f;
    if (device_id == CIRRUS_ID_CLGD5446) {
        s->sr[0x1f] = 0x2d;
        s->gr[0x18] = 0x0f;
        s->sr[0x0f] = 0x98;
        s->sr[0x17] = 0x20;
        s->sr[0x15] = 0x04;
        // Both sizes must stay powers of two, because the address masks are made from them by
        // subtraction.
        s->real_vram_size = 0x400000;
    } else {
        s->sr[0x1f] = 0x22;
        s->sr[0x0f] = 0x18;
        s->sr[0x15] = 0x03;
        s->sr[0x17] = is_pci ? 0x20 : 0x38;
        s->real_vram_size = 0x200000;
    }
    s->cr[0x27] = uint8_t(device_id);
}

void cirrus_init_common(CirrusVGAState *s, int device_id, int is_pci)
{
    vga_register_ports(s, cirrus_vga_ioport_read, cirrus_vga_ioport_write);
    int window = cpu_register_io_memory(0, cirrus_vga_mem_read, cirrus_vga_mem_write, s);
    cpu_register_physical_memory(isa_mem_base + 0x000a0000, 0x20000, uint32_t(window));

    // This sets real_vram_size, so it has to come before the fill and the masks below. The fill
    // trusts require_vram to have checked that the memory holds that much.
    set_identity(s, device_id, is_pci);
    memset(s->vram_ptr, 0xff, size_t(s->real_vram_size));
    // Starting past the count means that neither a read nor a write of 0x3c6 reaches the hidden
    // register until the guest restarts the sequence.
    s->cirrus_hidden_dac_lockindex = 5;
    s->cirrus_hidden_dac_data = 0;
    s->cirrus_srcptr = s->cirrus_srcptr_end = s->cirrus_bltbuf;

    s->cirrus_linear_io_addr = cpu_register_io_memory(
        0, cirrus_linear_read, const_cast<CPUWriteMemoryFunc **>(cirrus_linear_full_write), s);
    // This is the live handler table of the linear frame buffer. Changing its entries reroutes
    // guest writes without registering the memory again.
    s->cirrus_linear_write = cpu_get_io_memory_write(s->cirrus_linear_io_addr);
    s->cirrus_linear_bitblt_io_addr =
        cpu_register_io_memory(0, cirrus_linear_bitblt_read, cirrus_linear_bitblt_write, s);
    s->cirrus_mmio_io_addr = cpu_register_io_memory(0, cirrus_mmio_read, cirrus_mmio_write, s);

    s->cirrus_addr_mask = uint32_t(s->real_vram_size) - 1;
    s->linear_mmio_mask = uint32_t(s->real_vram_size) - 256;
    // The hooks go in after vga_common_init has run, which both creation functions see to, and let
    // the shared refresh ask for extended modes and draw the cursor.
    s->get_bpp = cirrus_get_bpp;
    s->get_offsets = cirrus_get_offsets;
    s->get_resolution = cirrus_get_resolution;
    s->cursor_invalidate = cirrus_cursor_invalidate;
    s->cursor_draw_line = cirrus_cursor_draw_line;
}

// Every offset is masked with the adapter's size, so video memory must
// hold at least that much.
void require_vram(int vga_ram_size, int needed)
{
    if (vga_ram_size >= needed)
        return;
    fprintf(stderr, "cirrus vga: %d KB of video memory is below the adapter's %d KB\n",
            vga_ram_size >> 10, needed >> 10);
    exit(1);
}

void cirrus_pci_lfb_map(PCIDevice *d, int, uint32_t addr, uint32_t, int)
{
    // The cast needs the PCIDevice to be the first member of PCICirrusVGAState.
    CirrusVGAState *s = &reinterpret_cast<PCICirrusVGAState *>(d)->cirrus_vga;
    cpu_register_physical_memory(addr, s->vram_size, uint32_t(s->cirrus_linear_io_addr));
    // Until this address is set, cirrus_update_memory_access cannot map the frame buffer for
    // direct writes. The ISA adapter never gets one and keeps its banked window only.
    s->lfb_addr = addr;
    s->lfb_end = addr + uint32_t(video_ram_size);
    if (s->map_addr && s->lfb_addr != s->map_addr && s->lfb_end != s->map_end)
        fprintf(logfile, "cirrus vga map change while on lfb mode\n");
    // The BitBLT data window starts 16 MB into the same 32 MB region and has handlers of its own.
    cpu_register_physical_memory(addr + 0x1000000, 0x400000,
                                 uint32_t(s->cirrus_linear_bitblt_io_addr));
}

void cirrus_pci_mmio_map(PCIDevice *d, int, uint32_t addr, uint32_t, int)
{
    CirrusVGAState *s = &reinterpret_cast<PCICirrusVGAState *>(d)->cirrus_vga;
    cpu_register_physical_memory(addr, 0x1000, uint32_t(s->cirrus_mmio_io_addr));
}

}  // namespace

void cirrus_update_memory_access(CirrusVGAState *s)
{
    // Direct writes bypass the handlers, so they are ruled out while the registers lie in the
    // aperture's tail, a BitBLT waits for CPU data, addresses are shifted or bytes are expanded.
    // Any new condition of this kind belongs here, and the code that changes it must call this
    // function.
    bool full = (s->sr[0x17] & 0x44) == 0x44 || cirrus_bitblt_collecting(s) ||
                (s->gr[0x0b] & 0x14) == 0x14 || (s->gr[0x0b] & 0x02) || expanding_writes(s);
    if (full) {
        if (s->map_addr && s->lfb_addr && s->lfb_end) {
            unset_vram_mapping(s, s->map_addr, s->map_end);
            // Cleared so that the branch below can map the buffer again once plain writes return.
            s->map_addr = s->map_end = 0;
        }
    } else if (!s->map_addr && s->lfb_addr && s->lfb_end) {
        set_vram_mapping(s, s->lfb_addr, s->lfb_end);
        s->map_addr = s->lfb_addr;
        s->map_end = s->lfb_end;
    }
    CPUWriteMemoryFunc *const *chosen = full ? cirrus_linear_full_write
                                             : cirrus_linear_direct_write;
    for (int i = 0; i < 3; i++)
        s->cirrus_linear_write[i] = chosen[i];
}

void cirrus_hook_write_gr(CirrusVGAState *s, unsigned reg_index, int reg_value)
{
    uint8_t v = uint8_t(reg_value);
    switch (reg_index) {
    case 0x00:
    // The full byte goes to the shadow first, then the case falls through to store the masked one
    // in gr[].
    case 0x01:
        (reg_index ? s->cirrus_shadow_gr1 : s->cirrus_shadow_gr0) = v;
        [[fallthrough]];
    case 0x02 ... 0x04:
    case 0x06 ... 0x08:
        s->gr[reg_index] = uint8_t(v & gr_mask[reg_index]);
        break;
    case 0x05:
        s->gr[5] = v & 0x7f;
        // The write mode may have switched expansion on or off, which changes how linear writes
        // must be handled.
        cirrus_update_memory_access(s);
        break;
    case 0x09:
    case 0x0a:
        s->gr[reg_index] = v;
        update_banks(s);
        break;
    case 0x0b:
        s->gr[0x0b] = v;
        // GRB holds the bank count and granularity as well as the shift and expansion bits, so
        // both the banks and the write path depend on it.
        update_banks(s);
        cirrus_update_memory_access(s);
        break;
    case 0x21:
    case 0x23:
    case 0x25:
    case 0x27:
        s->gr[reg_index] = v & 0x1f;
        break;
    case 0x2a:
        s->gr[0x2a] = v & 0x3f;
        // With autostart on, this write launches the BitBLT, so the guest has to load the other
        // parameters before GR2A.
        if (s->gr[0x31] & CIRRUS_BLT_AUTOSTART)
            cirrus_bitblt_start(s);
        break;
    case 0x2e:
        s->gr[0x2e] = v & 0x3f;
        break;
    case 0x31: {
        uint8_t old = s->gr[0x31];
        s->gr[0x31] = v;
        // Only edges act: clearing the reset bit resets, and setting the start bit starts. A
        // single write that does both, say from reset to start, only resets. The new value is
        // stored first, so the called functions already see it.
        if ((old & CIRRUS_BLT_RESET) && !(v & CIRRUS_BLT_RESET))
            cirrus_bitblt_reset(s);
        else if (!(old & CIRRUS_BLT_START) && (v & CIRRUS_BLT_START))
            cirrus_bitblt_start(s);
        break;
    }
    case 0x10 ... 0x15:
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x26:
    case 0x28:
    case 0x29:
    case 0x2c:
    case 0x2d:
    case 0x2f:
    case 0x30:
    case 0x32 ... 0x35:
    case 0x38:
    case 0x39:
    case 0xfe:
        s->gr[reg_index] = v;
        break;
    case 0xff:
        fill_window(s, v);
        break;
    default:
        break;
    }
}

void pci_cirrus_vga_init(PCIBus *bus, DisplayState *ds, uint8_t *vga_ram_base,
                         unsigned long vga_ram_offset, int vga_ram_size)
{
    // The check comes before the device is registered, so nothing has been set up when it ends the
    // program.
    require_vram(vga_ram_size, 0x400000);
    // The whole adapter state is allocated as part of the PCI device through the instance size, so
    // there is no separate allocation as in the ISA case. The -1 leaves the slot to the bus.
    PCICirrusVGAState *d = reinterpret_cast<PCICirrusVGAState *>(pci_register_device(
        bus, "Cirrus VGA", sizeof(PCICirrusVGAState), -1, nullptr, nullptr));
    if (!d) {
        fprintf(stderr, "cirrus vga: no free PCI slot; the board has no graphics adapter\n");
        return;
    }
    uint8_t *pci_conf = d->dev.config;
    pci_set_word(pci_conf + PCI_VENDOR_ID, 0x1013);
    pci_set_word(pci_conf + PCI_DEVICE_ID, CIRRUS_ID_CLGD5446);
    pci_conf[PCI_COMMAND] = 0x03;
    pci_conf[PCI_CLASS_DEVICE] = 0x00;
    pci_conf[PCI_CLASS_DEVICE + 1] = 0x03;
    pci_conf[PCI_HEADER_TYPE] = 0x00;
    pci_set_word(pci_conf + PCI_SUBSYSTEM_VENDOR_ID, 0x6e8b);
    pci_set_word(pci_conf + PCI_SUBSYSTEM_ID, 0x0001);

    CirrusVGAState *s = &d->cirrus_vga;
    vga_common_init(s, ds, vga_ram_base, vga_ram_offset, vga_ram_size);
    s->pci_dev = &d->dev;
    cirrus_init_common(s, CIRRUS_ID_CLGD5446, 1);
    // Regions are registered after cirrus_init_common, because their map functions use the memory
    // handles created there. The 32 MB leave room for the data window at 16 MB.
    pci_register_io_region(&d->dev, 0, 0x2000000, PCI_ADDRESS_SPACE_MEM_PREFETCH,
                           cirrus_pci_lfb_map);
    pci_register_io_region(&d->dev, 1, 0x1000, PCI_ADDRESS_SPACE_MEM, cirrus_pci_mmio_map);
}

void isa_cirrus_vga_init(DisplayState *ds, uint8_t *vga_ram_base, unsigned long vga_ram_offset,
                         int vga_ram_size)
{
    require_vram(vga_ram_size, 0x200000);
    // Zeroed state matters: both bank limits start at 0, so the extended window stays closed until
    // a bank register is written.
    CirrusVGAState *s = static_cast<CirrusVGAState *>(gorf_mallocz(sizeof(CirrusVGAState)));
    vga_common_init(s, ds, vga_ram_base, vga_ram_offset, vga_ram_size);
    cirrus_init_common(s, CIRRUS_ID_CLGD5430, 0);
}
