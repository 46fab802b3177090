// The LM8323 keypad controller on I2C: a 16-entry key-event FIFO, GPIO and
// PWM registers that drive nothing, and an active-low interrupt line.
#pragma once

#include "dm/hw/bus/i2c.h"
#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct GORFTimer;

struct lm_kbd_s {
    i2c_slave i2c;
    int i2c_dir;    // 1 in a write transfer
    int i2c_cycle;  // bytes of the current transfer
    int reg;        // the current command, -1 for none
    gorf_irq nirq;
    uint16_t model;
    struct {
        gorf_irq out[2];
        int in[2][2];
    } mux;
    uint8_t config;
    uint8_t status;
    uint8_t acttime;
    uint8_t error;
    uint8_t clock;
    struct {
        uint16_t pull;
        uint16_t mask;
        uint16_t dir;
        uint16_t level;
        gorf_irq out[16];
    } gpio;
    struct {
        uint8_t dbnctime;
        uint8_t size;
        int start;
        int len;
        uint8_t fifo[16];
    } kbd;
    struct {
        uint16_t file[256];
        uint8_t faddr;
        uint8_t addr[3];
        GORFTimer *tm[3];
    } pwm;
};

// Slave address 0: the board sets the real one.
i2c_slave *lm8323_init(i2c_bus *bus, gorf_irq nirq);
void lm832x_key_event(i2c_slave *i2c, int key, int state);
