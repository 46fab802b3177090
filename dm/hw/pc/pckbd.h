// The i8042 keyboard controller with the PS/2 keyboard and mouse behind it,
// the A20 gate and the system reset line.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

void i8042_init(gorf_irq kbd_irq, gorf_irq mouse_irq, uint32_t io_base);
void i8042_mm_init(gorf_irq kbd_irq, gorf_irq mouse_irq, uint64_t base, int it_shift);
