// The Cirrus adapter's state: the standard VGA record at its head, then the
// extension registers' shadows, the banks, the hardware cursor and the
// BitBLT engine. Shared by the register model, the engine and the raster
// operations.
#pragma once

#include "dm/guest_memory.h"
#include "dm/hw/display/vga_state.h"

#include <stdint.h>

#define CIRRUS_ID_CLGD5430 0xa0
#define CIRRUS_ID_CLGD5446 0xb8

#define CIRRUS_BLTBUFSIZE 8192

// GR30, the BitBLT mode.
#define CIRRUS_BLTMODE_BACKWARDS 0x01
#define CIRRUS_BLTMODE_MEMSYSDEST 0x02
#define CIRRUS_BLTMODE_MEMSYSSRC 0x04
#define CIRRUS_BLTMODE_TRANSPARENTCOMP 0x08
#define CIRRUS_BLTMODE_PIXELWIDTHMASK 0x30
#define CIRRUS_BLTMODE_PATTERNCOPY 0x40
#define CIRRUS_BLTMODE_COLOREXPAND 0x80

// GR31, status and control.
#define CIRRUS_BLT_BUSY 0x01
#define CIRRUS_BLT_START 0x02
#define CIRRUS_BLT_RESET 0x04
#define CIRRUS_BLT_FIFOUSED 0x10
#define CIRRUS_BLT_AUTOSTART 0x80

// GR33, the mode extension.
#define CIRRUS_BLTMODEEXT_SOURCEDWORDGRANULARITY 0x01
#define CIRRUS_BLTMODEEXT_COLOREXPINV 0x02
#define CIRRUS_BLTMODEEXT_SOLIDFILL 0x04

struct CirrusVGAState;

typedef void cirrus_bitblt_rop_t(CirrusVGAState *s, uint8_t *dst, const uint8_t *src,
                                 int dstpitch, int srcpitch, int bltwidth, int bltheight);
typedef void cirrus_fill_t(CirrusVGAState *s, uint8_t *dst, int dst_pitch, int width,
                           int height);

struct CirrusVGAState : VGAState {
    int cirrus_linear_io_addr;
    int cirrus_linear_bitblt_io_addr;
    int cirrus_mmio_io_addr;
    uint32_t cirrus_addr_mask;
    uint32_t linear_mmio_mask;
    uint8_t cirrus_shadow_gr0;
    uint8_t cirrus_shadow_gr1;
    uint8_t cirrus_hidden_dac_lockindex;
    uint8_t cirrus_hidden_dac_data;
    uint32_t cirrus_bank_base[2];
    uint32_t cirrus_bank_limit[2];
    uint8_t cirrus_hidden_palette[48];
    uint32_t hw_cursor_x;
    uint32_t hw_cursor_y;
    int cirrus_blt_pixelwidth;
    int cirrus_blt_width;
    int cirrus_blt_height;
    int cirrus_blt_dstpitch;
    int cirrus_blt_srcpitch;
    uint32_t cirrus_blt_fgcol;
    uint32_t cirrus_blt_bgcol;
    uint32_t cirrus_blt_dstaddr;
    uint32_t cirrus_blt_srcaddr;
    uint8_t cirrus_blt_mode;
    uint8_t cirrus_blt_modeext;
    cirrus_bitblt_rop_t *cirrus_rop;
    uint8_t cirrus_bltbuf[CIRRUS_BLTBUFSIZE];
    uint8_t *cirrus_srcptr;
    uint8_t *cirrus_srcptr_end;
    uint32_t cirrus_srccounter;
    int last_hw_cursor_size;
    int last_hw_cursor_x;
    int last_hw_cursor_y;
    int last_hw_cursor_y_start;
    int last_hw_cursor_y_end;
    int real_vram_size;
    CPUWriteMemoryFunc **cirrus_linear_write;
};

struct PCICirrusVGAState {
    PCIDevice dev;
    CirrusVGAState cirrus_vga;
};

// Register model, for the engine: the selection of the linear write path
// and the graphics register hook that the register block writes through.
void cirrus_update_memory_access(CirrusVGAState *s);
void cirrus_hook_write_gr(CirrusVGAState *s, unsigned reg_index, int reg_value);

// The BitBLT engine.
void cirrus_bitblt_start(CirrusVGAState *s);
void cirrus_bitblt_reset(CirrusVGAState *s);
void cirrus_bitblt_cputovideo_next(CirrusVGAState *s);
uint8_t cirrus_mmio_blt_read(CirrusVGAState *s, unsigned address);
void cirrus_mmio_blt_write(CirrusVGAState *s, unsigned address, uint8_t value);
// Takes one byte of a system-to-video transfer's source.
void cirrus_bitblt_feed(CirrusVGAState *s, uint8_t value);
extern CPUReadMemoryFunc *cirrus_linear_bitblt_read[3];
extern CPUWriteMemoryFunc *cirrus_linear_bitblt_write[3];

// Whether a system-to-video transfer is collecting its source.
inline bool cirrus_bitblt_collecting(const CirrusVGAState *s)
{
    return s->cirrus_srcptr != s->cirrus_srcptr_end;
}
