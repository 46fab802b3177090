// Interrupt routing of an HVM domain: the levels of the 16 ISA lines, the
// 128 PCI INTx pins with their four links, and the callback line, routed
// to the 8259 pair and the IOAPIC; and the next interrupt of a vCPU.
#pragma once

#include "core/hvm/vioapic.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;
struct hvm_intack;

enum hvm_callback_via_type : int {
    HVMIRQ_callback_none = 0,
    HVMIRQ_callback_gsi = 1,
    HVMIRQ_callback_pci_intx = 2,
};

struct hvm_irq {
    u32 pci_intx[4];  // bit device * 4 + intx
    u64 isa_irq;      // bits 0-15
    struct {
        u8 route[4];  // ISA IRQ of each link; 0: not routed
        u8 pad[4];
    } pci_link;
    u32 callback_via_asserted;
    hvm_callback_via_type callback_via_type;
    union {
        u32 gsi;
        struct {
            u8 dev;
            u8 intx;
        } pci;
    } callback_via;
    u8 pci_link_assert_count[4];
    u8 gsi_assert_count[VIOAPIC_NUM_PINS];
    u8 round_robin_prev_vcpu;
    void *dpci;  // pass-through state: never created here
};

// Fixed wiring.
constexpr unsigned int hvm_isa_irq_to_gsi(unsigned int isa_irq)
{
    return isa_irq != 0 ? isa_irq : 2;
}
constexpr unsigned int hvm_pci_intx_gsi(unsigned int dev, unsigned int intx)
{
    return ((dev * 4 + dev / 8 + intx) & 31) + 16;
}
constexpr unsigned int hvm_pci_intx_link(unsigned int dev, unsigned int intx)
{
    return (dev + intx) & 3;
}

// Levels (each takes irq_lock); callers bound isa_irq <= 15, dev <= 31,
// intx <= 3, link <= 3.
void hvm_isa_irq_assert(domain *d, unsigned int isa_irq);
void hvm_isa_irq_deassert(domain *d, unsigned int isa_irq);
void hvm_pci_intx_assert(domain *d, unsigned int device, unsigned int intx);
void hvm_pci_intx_deassert(domain *d, unsigned int device, unsigned int intx);
void hvm_set_pci_link_route(domain *d, unsigned int link, unsigned int isa_irq);

// The callback line.
void hvm_set_callback_via(domain *d, u64 via);
void hvm_set_callback_irq_level(vcpu *v);
void hvm_assert_evtchn_irq(vcpu *v);
void hvm_maybe_deassert_evtchn_irq();
// The callback line is wired to this GSI (directly or through its PCI pin).
bool hvm_irq_is_callback_gsi(domain *d, unsigned int gsi);

// The next interrupt of a vCPU and its acknowledgement.
hvm_intack hvm_vcpu_has_pending_irq(vcpu *v);
hvm_intack hvm_vcpu_ack_pending_irq(vcpu *v, hvm_intack intack);
bool hvm_local_events_need_delivery(vcpu *v);

}  // namespace vyr
