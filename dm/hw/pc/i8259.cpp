/*
 * Allocates sixteen interrupt lines whose shared handler forwards the level to the hypervisor and
 * ignores the result.
 */
#include "dm/hw/pc/i8259.h"

#include "dm/zalt_win.h"

void i8259_set_irq(void *, int irq, int level)
{
    (void)hv_hvm_set_isa_irq_level(hv_handle, domid & 0xFFFF, uint8_t(irq), unsigned(level) & 0xFF);
}

gorf_irq *i8259_init(gorf_irq)
{
    return gorf_allocate_irqs(i8259_set_irq, nullptr, 16);
}
