// Interrupt lines: a device drives a level, the line's handler decides where
// it goes. A null line is valid and stands for no line.
#pragma once

typedef void (*gorf_irq_handler)(void *opaque, int n, int level);

struct IRQState {
    gorf_irq_handler handler;
    void *opaque;
    int n;
};
typedef IRQState *gorf_irq;

gorf_irq *gorf_allocate_irqs(gorf_irq_handler handler, void *opaque, int n);
void gorf_set_irq(gorf_irq irq, int level);
gorf_irq gorf_irq_invert(gorf_irq irq);
