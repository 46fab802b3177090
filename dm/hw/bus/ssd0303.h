// The SSD0303 132x64 monochrome OLED controller on I2C, shown as a
// 96x16-pixel panel magnified four times on a graphic console.
#pragma once

#include "dm/hw/bus/i2c.h"

#include <stdint.h>

struct DisplayState;

enum ssd0303_mode { SSD0303_IDLE = 0, SSD0303_DATA = 1, SSD0303_CMD = 2 };
enum ssd0303_cmd { SSD0303_CMD_NONE = 0, SSD0303_CMD_SKIP1 = 1 };

struct ssd0303_state {
    i2c_slave i2c;
    DisplayState *ds;
    int row;  // page 0-7
    int col;
    int start_line;
    int mirror;
    int flash;
    int enabled;
    int inverse;
    int redraw;
    int mode;
    int cmd_state;
    uint8_t framebuffer[132 * 8];  // 8 pages of columns, bit 0 at the top
};

void ssd0303_init(DisplayState *ds, i2c_bus *bus, int address);
