// The ADS7846 touchscreen controller on a synchronous serial link: the host
// pointer comes in as touch-panel readings, the board's serial controller
// exchanges bytes with write and read.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct ads7846_state_s {
    gorf_irq interrupt;  // the pen line: low while touched
    int input[8];
    int pressure;
    int noise;  // 3 bits
    int cycle;
    int output;
};
typedef ads7846_state_s ads7846_state;

ads7846_state *ads7846_init(gorf_irq penirq);
void ads7846_write(void *opaque, uint32_t value);
uint32_t ads7846_read(void *opaque);
// The absolute pointer sink: x and y in 0..0x7FFF.
void ads7846_ts_event(void *opaque, int x, int y, int z, int buttons_state);
