// Interrupt lines: a device drives its line with a level and the line's
// handler decides where the level goes. Lines keep no level of their own.
#pragma once

typedef void (*gorf_irq_handler)(void *opaque, int n, int level);

struct IRQState {
    gorf_irq_handler handler;
    void *opaque;
    int n;
};

// Null stands for no line.
typedef IRQState *gorf_irq;

void gorf_set_irq(gorf_irq irq, int level);
static inline void gorf_irq_raise(gorf_irq irq)
{
    gorf_set_irq(irq, 1);
}
static inline void gorf_irq_lower(gorf_irq irq)
{
    gorf_set_irq(irq, 0);
}

// n lines numbered 0 to n - 1 sharing handler and opaque; never freed.
gorf_irq *gorf_allocate_irqs(gorf_irq_handler handler, void *opaque, int n);
gorf_irq gorf_irq_invert(gorf_irq irq);

// The sixteen ISA lines, each level sent straight to the core.
gorf_irq *i8259_init(gorf_irq parent_irq);
void i8259_set_irq(void *opaque, int irq, int level);
