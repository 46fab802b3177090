// The TWL92230 power-management companion on I2C: regulator settings, an
// interrupt controller, three general-purpose lines, a power button, MMC
// slot control and a real-time clock with alarm, ticks and drift
// compensation. Its saved state and operations call the chip "menelaus".
#pragma once

#include "dm/hw/bus/i2c.h"
#include "dm/hw/pc/irq.h"

#include <stdint.h>
#include <time.h>

struct GORFTimer;

struct menelaus_s {
    i2c_slave i2c;
    gorf_irq irq;  // driven with status & ~mask
    int firstbyte;
    uint8_t reg;  // advances after every data byte
    uint8_t vcore[5];
    uint8_t dcdc[3];
    uint8_t ldo[8];
    uint8_t sleep[2];
    uint8_t osc;
    uint8_t detect;
    uint16_t mask;
    uint16_t status;
    uint8_t dir;  // bit = 1: input
    uint8_t inputs;
    uint8_t outputs;
    uint8_t bbsms;
    uint8_t pull[4];
    uint8_t mmc_ctrl[3];
    uint8_t mmc_debounce;
    struct {
        uint8_t ctrl;  // run, alarm enable, 12-hour mode, tick period
        uint16_t comp;  // signed drift, 1/32768 s per hour
        GORFTimer *hz;
        int64_t next;  // rt_clock ms of the next tick
        // Calendar records count years from 1900, as the C runtime does.
        struct tm tm;
        struct tm new_time;  // staged by the time registers
        struct tm alm;
        int sec_offset;
        int alm_sec;
        int next_comp;
    } rtc;
    gorf_irq handler[3];
    gorf_irq *in;
    int pwrbtn_state;
    gorf_irq pwrbtn;
};

// Slave address 0: the board sets the real one.
i2c_slave *twl92230_init(i2c_bus *bus, gorf_irq irq);
gorf_irq *twl92230_gpio_in_get(i2c_slave *i2c);
// A line above 2 ends the process.
void twl92230_gpio_out_set(i2c_slave *i2c, int line, gorf_irq handler);
