#include "dm/hw/pc/irq.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"

void gorf_set_irq(gorf_irq irq, int level)
{
    if (!irq)
        return;
    irq->handler(irq->opaque, irq->n, level);
}

gorf_irq *gorf_allocate_irqs(gorf_irq_handler handler, void *opaque, int n)
{
    // Board set-up has no way back from a missing line: stop here rather
    // than hand devices a table that is not there.
    gorf_irq *lines = static_cast<gorf_irq *>(gorf_mallocz(sizeof(gorf_irq) * size_t(n)));
    IRQState *records = static_cast<IRQState *>(gorf_mallocz(sizeof(IRQState) * size_t(n)));
    if (!lines || !records)
        hw_error("gorf_allocate_irqs: out of memory");
    for (int i = 0; i < n; ++i) {
        records[i] = {handler, opaque, i};
        lines[i] = &records[i];
    }
    return lines;
}

namespace {

void gorf_notirq(void *opaque, int, int level)
{
    gorf_irq irq = static_cast<gorf_irq>(opaque);
    irq->handler(irq->opaque, irq->n, !level);
}

}  // namespace

gorf_irq gorf_irq_invert(gorf_irq irq)
{
    gorf_irq_raise(irq);
    return gorf_allocate_irqs(gorf_notirq, irq, 1)[0];
}
