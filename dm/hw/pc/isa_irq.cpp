// The ISA interrupt glue: the 8259 pair lives in the core, so each line's
// level goes there as it is set, with nothing kept or filtered here.
#include "dm/hw/pc/irq.h"

#include "dm/zalt_win.h"

#include <stdint.h>

void i8259_set_irq(void *, int irq, int level)
{
    hv_hvm_set_isa_irq_level(hv_handle, uint16_t(domid), uint8_t(irq), uint8_t(level));
}

gorf_irq *i8259_init(gorf_irq)
{
    return gorf_allocate_irqs(i8259_set_irq, nullptr, 16);
}
