// The SSD0323 128x80 OLED controller with 16 grey levels on a serial link
// with a command/data line; 128x64 pixels shown magnified four times.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct DisplayState;

enum ssd0323_mode { SSD0323_CMD = 0, SSD0323_DATA = 1 };

struct ssd0323_state {
    DisplayState *ds;
    int cmd_len;
    int cmd;
    int cmd_data[8];
    int row;
    int row_start;
    int row_end;
    int col;  // in bytes of two pixels
    int col_start;
    int col_end;
    int redraw;
    int remap;
    int mode;
    uint8_t framebuffer[80 * 64];  // the left pixel in the high nibble
};

// The device; *cmd_p is the command/data line (non-zero selects data).
void *ssd0323_init(DisplayState *ds, gorf_irq *cmd_p);
int ssd0323_xfer_ssi(void *opaque, int data);
