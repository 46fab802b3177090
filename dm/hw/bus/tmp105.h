// The TMP105 I2C temperature sensor: a pointer register selects the
// temperature, configuration and the two alarm limits; an alert line.
#pragma once

#include "dm/hw/bus/i2c.h"
#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct tmp105_s {
    i2c_slave i2c;
    int len;
    uint8_t buf[2];
    gorf_irq pin;
    uint8_t pointer;
    uint8_t config;
    int16_t temperature;  // 1/256 degree units, low 4 bits 0
    int16_t limit[2];     // T_low, T_high
    int faults;
    int alarm;
};

// Slave address 0: the board sets the real one.
i2c_slave *tmp105_init(i2c_bus *bus, gorf_irq alarm);
void tmp105_reset(i2c_slave *i2c);
// Millidegrees Celsius, -128000 to 127999; anything else ends the process.
void tmp105_set(i2c_slave *i2c, int temp);
