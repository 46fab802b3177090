// The standard VGA adapter's state with its VBE extension, shared by the
// register model, the display refresh and video memory in guest RAM. The
// Cirrus adapter's state begins with this record.
#pragma once

#include "dm/hw/display/vga_render.h"
#include "dm/ioport.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct DisplayState;

#define VGA_MAX_HEIGHT 2048
#define VGA_MAX_CELLS 16000

#define VBE_DISPI_MAX_XRES 2560
#define VBE_DISPI_MAX_YRES 1600
#define VBE_DISPI_MAX_BPP 32

#define VBE_DISPI_INDEX_ID 0x0
#define VBE_DISPI_INDEX_XRES 0x1
#define VBE_DISPI_INDEX_YRES 0x2
#define VBE_DISPI_INDEX_BPP 0x3
#define VBE_DISPI_INDEX_ENABLE 0x4
#define VBE_DISPI_INDEX_BANK 0x5
#define VBE_DISPI_INDEX_VIRT_WIDTH 0x6
#define VBE_DISPI_INDEX_VIRT_HEIGHT 0x7
#define VBE_DISPI_INDEX_X_OFFSET 0x8
#define VBE_DISPI_INDEX_Y_OFFSET 0x9
#define VBE_DISPI_INDEX_VIDEO_MEMORY_64K 0xa
#define VBE_DISPI_INDEX_LFB_ADDRESS_H 0xb
#define VBE_DISPI_INDEX_LFB_ADDRESS_L 0xc
#define VBE_DISPI_INDEX_NB 0xd

#define VBE_DISPI_ID0 0xB0C0
#define VBE_DISPI_ID4 0xB0C4

#define VBE_DISPI_DISABLED 0x00
#define VBE_DISPI_ENABLED 0x01
#define VBE_DISPI_GETCAPS 0x02
#define VBE_DISPI_8BIT_DAC 0x20
#define VBE_DISPI_NOCLEARMEM 0x80

#define VBE_DISPI_LFB_PHYSICAL_ADDRESS 0xF1000000u

#define GMODE_TEXT 0
#define GMODE_GRAPH 1
#define GMODE_BLANK 2

struct VGAState {
    uint8_t *vram_ptr;
    uint32_t *vram_mfns;
    uint64_t stolen_vram_addr;
    unsigned long vram_offset;
    unsigned int vram_size;
    unsigned long bios_offset;
    unsigned int bios_size;
    uint32_t lfb_addr;
    uint32_t lfb_end;
    uint32_t map_addr;
    uint32_t map_end;
    PCIDevice *pci_dev;
    uint32_t latch;
    uint8_t sr_index;
    uint8_t sr[256];
    uint8_t gr_index;
    uint8_t gr[256];
    uint8_t ar_index;
    uint8_t ar[21];
    int ar_flip_flop;
    uint8_t cr_index;
    uint8_t cr[256];
    uint8_t msr;
    uint8_t fcr;
    uint8_t st00;
    uint8_t st01;
    uint8_t dac_state;
    uint8_t dac_sub_index;
    uint8_t dac_read_index;
    uint8_t dac_write_index;
    uint8_t dac_cache[3];
    int dac_8bit;
    uint8_t palette[768];
    int32_t bank_offset;
    int (*get_bpp)(VGAState *s);
    void (*get_offsets)(VGAState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                        uint32_t *pline_compare);
    void (*get_resolution)(VGAState *s, int *pwidth, int *pheight);
    uint16_t vbe_index;
    uint16_t vbe_regs[VBE_DISPI_INDEX_NB];
    uint32_t vbe_start_addr;
    uint32_t vbe_line_offset;
    uint32_t vbe_bank_mask;
    DisplayState *ds;
    uint32_t font_offsets[2];
    int graphic_mode;
    uint8_t shift_control;
    uint8_t double_scan;
    uint32_t line_offset;
    uint32_t line_compare;
    uint32_t start_addr;
    uint32_t plane_updated;
    uint32_t last_line_offset;
    uint8_t last_cw, last_ch;
    uint32_t last_width, last_height;
    uint32_t last_scr_width, last_scr_height;
    uint32_t last_depth;
    uint8_t cursor_start, cursor_end;
    uint32_t cursor_offset;
    unsigned int (*rgb_to_pixel)(unsigned int r, unsigned int g, unsigned int b);
    uint32_t invalidated_y_table[VGA_MAX_HEIGHT / 32];
    void (*cursor_invalidate)(VGAState *s);
    void (*cursor_draw_line)(VGAState *s, uint8_t *d, int y);
    uint32_t last_palette[256];
    uint32_t last_ch_attr[VGA_MAX_CELLS];
    vga_glyph_colours glyph_colours;
};

struct PCIVGAState {
    PCIDevice dev;
    VGAState vga_state;
};

// The adapter whose video memory the platform device moves into guest RAM.
extern VGAState *vyr_vga_state;

// Tables shared by the register model and the renderers.
extern const uint8_t sr_mask[8];
extern const uint8_t gr_mask[16];
extern const uint32_t mask16[16];
extern uint32_t expand4[256];
extern uint16_t expand2[256];
extern uint8_t expand4to8[16];

// Register model.
void vga_common_init(VGAState *s, DisplayState *ds, uint8_t *vga_ram_base,
                     unsigned long vga_ram_offset, int vga_ram_size);
void vga_init(VGAState *s);
// The standard register ports (no VBE ports) on the given handlers.
void vga_register_ports(VGAState *s, IOPortReadFunc *read, IOPortWriteFunc *write);
uint32_t vga_ioport_read(void *opaque, uint32_t addr);
void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t vbe_ioport_read_index(void *opaque, uint32_t addr);
uint32_t vbe_ioport_read_data(void *opaque, uint32_t addr);
void vbe_ioport_write_index(void *opaque, uint32_t addr, uint32_t val);
void vbe_ioport_write_data(void *opaque, uint32_t addr, uint32_t val);
uint32_t vga_mem_readb(void *opaque, uint64_t addr);
void vga_mem_writeb(void *opaque, uint64_t addr, uint32_t val);
void vga_map(PCIDevice *pci_dev, int region_num, uint32_t addr, uint32_t size, int type);
// Sets a video memory page's dirty byte, when the dirty map has it.
void vga_mark_dirty(VGAState *s, uint32_t vram_byte);

// Display refresh.
// A 6-bit DAC component widened to 8 bits.
unsigned c6_to_8(unsigned v);
void vga_update_display(void *opaque);
void vga_invalidate_display(void *opaque);
void vga_invalidate_scanlines(VGAState *s, int y1, int y2);
int vga_get_bpp(VGAState *s);
void vga_get_offsets(VGAState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                     uint32_t *pline_compare);
void vga_get_resolution(VGAState *s, int *pwidth, int *pheight);

// Video memory in guest RAM.
// Makes the guest RAM at vram_addr the video memory; false, the adapter
// keeping its memory, when that RAM cannot be mapped.
bool vyr_vga_vram_map(uint64_t vram_addr, int copy);
void set_vram_mapping(VGAState *s, unsigned long begin, unsigned long end);
void unset_vram_mapping(VGAState *s, unsigned long begin, unsigned long end);
// The refresh's dirty-page synchronisation over the frame being drawn, and
// the stop of the core's tracking while no graphic frame is drawn.
void vga_sync_dirty_vram(VGAState *s, uint32_t start_addr, int height, uint32_t line_offset,
                         int multi_scan);
void vga_stop_dirty_tracking(void);
