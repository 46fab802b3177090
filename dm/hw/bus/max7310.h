// The MAX7310 8-line I2C port expander: outputs drive lines the board
// connects, inputs are driven by the board through the model's own lines.
#pragma once

#include "dm/hw/bus/i2c.h"
#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct max7310_s {
    i2c_slave i2c;
    int i2c_command_byte;  // 1 while the next byte written is the register
    int len;
    uint8_t level;
    uint8_t direction;  // bit = 1: input
    uint8_t polarity;
    uint8_t status;
    uint8_t command;
    gorf_irq handler[8];
    gorf_irq *gpio_in;
};

// Slave address 0: the board sets the real one.
i2c_slave *max7310_init(i2c_bus *bus);
gorf_irq *max7310_gpio_in_get(i2c_slave *i2c);
void max7310_gpio_out_set(i2c_slave *i2c, int line, gorf_irq handler);
void max7310_reset(i2c_slave *i2c);
