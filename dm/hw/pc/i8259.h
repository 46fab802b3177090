// The sixteen ISA lines. The interrupt controllers live in the hypervisor
// core, so each level goes straight there.
#pragma once

#include "dm/hw/irq.h"

gorf_irq *i8259_init(gorf_irq parent_irq);
void i8259_set_irq(void *opaque, int irq, int level);
