// The MAX1110 (8 inputs) and MAX1111 (4 inputs) converters on a synchronous
// serial link, driven byte by byte by the board's serial controller.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct max111x_s {
    gorf_irq interrupt;  // raised at the end of each conversion, when given
    uint8_t tb1, rb2, rb3;  // the control byte and the two result bytes
    int cycle;
    int input[8];
    int inputs;  // 8 or 4
    int com;     // the common input
};

max111x_s *max1110_init(gorf_irq cb);
max111x_s *max1111_init(gorf_irq cb);
void max111x_write(void *opaque, uint32_t value);
uint32_t max111x_read(void *opaque);
void max111x_set_input(max111x_s *s, int line, uint8_t value);
