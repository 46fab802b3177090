// The ISA interrupt glue: the 8259 pair lives in the core, so each line's
// level goes there as it is set. The guest's domain is made by the runner's
// first run call, after the board: until then the core has no line to set,
// and since every line of a new domain starts low only the raised ones are
// kept, to be sent with the first level set once the domain exists.
#include "dm/hw/pc/irq.h"

#include "dm/zalt_win.h"

#include <stdint.h>

namespace {

constexpr int isa_irqs = 16;
uint16_t raised_before_domain;  // one bit per line
bool pending_sent;

void send_level(int irq, int level)
{
    hv_hvm_set_isa_irq_level(hv_handle, uint16_t(domid), uint8_t(irq), uint8_t(level));
}

void send_pending_levels()
{
    pending_sent = true;
    for (int irq = 0; irq < isa_irqs; ++irq)
        if (raised_before_domain & (1u << irq))
            send_level(irq, 1);
}

}  // namespace

void i8259_set_irq(void *, int irq, int level)
{
    if (!hv_gorf_use_foreign_mappings) {
        if (level)
            raised_before_domain |= uint16_t(1u << irq);
        else
            raised_before_domain &= uint16_t(~(1u << irq));
        return;
    }
    if (!pending_sent)
        send_pending_levels();
    send_level(irq, level);
}

gorf_irq *i8259_init(gorf_irq)
{
    return gorf_allocate_irqs(i8259_set_irq, nullptr, isa_irqs);
}
