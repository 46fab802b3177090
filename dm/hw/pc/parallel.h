// The PC parallel printer port: a software printer whose strobed bytes go
// to a character channel, or a pass-through to a host port when the channel
// answers the port requests.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct CharDriverState;

struct ParallelState {
    uint8_t dataw;
    uint8_t datar;
    uint8_t status;
    uint8_t control;
    gorf_irq irq;
    int irq_pending;
    CharDriverState *chr;
    int hw_driver;
    int epp_timeout;
    uint32_t last_read_offset;
    uint64_t base;
    int it_shift;
};

ParallelState *parallel_init(int base, gorf_irq irq, CharDriverState *chr);
ParallelState *parallel_mm_init(uint64_t base, int it_shift, gorf_irq irq, CharDriverState *chr);
