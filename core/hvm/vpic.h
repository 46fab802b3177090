// The cascaded pair of 8259A interrupt controllers with the chipset's two
// edge/level control registers.
#pragma once

#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

struct hvm_hw_vpic {
    u8 irr;
    u8 imr;
    u8 isr;
    u8 irq_base;  // from ICW2, low 3 bits 0
    // Initialisation: bits 0-1 the step (0 done, 1 ICW2, 2 ICW3, 3 ICW4
    // next), bit 2 ICW4 will follow, bit 3 single (no ICW3).
    u8 init_state : 4;
    u8 priority_add : 4;  // the line with the highest priority
    u8 readsel_isr : 1;
    u8 poll : 1;
    u8 auto_eoi : 1;
    u8 rotate_on_auto_eoi : 1;
    u8 special_fully_nested_mode : 1;
    u8 special_mask_mode : 1;
    u8 is_master : 1;
    u8 elcr;  // 1: level-triggered
    u8 int_output;
};
static_assert(sizeof(hvm_hw_vpic) == 8);

void vpic_init(domain *d);
void vpic_reset(domain *d);
// Lines 0-15 rise or fall; called with the domain's irq_lock held.
void vpic_irq_positive_edge(domain *d, unsigned int irq);
void vpic_irq_negative_edge(domain *d, unsigned int irq);
// The vector to inject, or -1.
int vpic_ack_pending_irq(vcpu *v);

// Port handlers (0x20-0x21, 0xA0-0xA1; 0x4D0, 0x4D1).
int vpic_intercept_pic_io(int dir, u32 port, u32 bytes, u32 *val);
int vpic_intercept_elcr_io(int dir, u32 port, u32 bytes, u32 *val);

}  // namespace vyr
