// Interrupt routing: line levels and assertion counts, PCI links and the
// callback line fed to the 8259 pair and the IOAPIC as edges; the next
// interrupt of a vCPU and its acknowledgement.
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm_domain.h"
#include "core/hvm/irq.h"
#include "core/hvm/support.h"
#include "core/hvm/vioapic.h"
#include "core/hvm/vpic.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

// Merges many interrupt sources into shared lines by counting, so that the interrupt controllers
// see an edge only when a line's first source arrives or its last one leaves. Functions that
// change a line take irq_lock and the helpers here expect it held. One bit per ISA line and PCI
// pin absorbs repeated calls, which keeps the counts balanced. The event callback is a further
// source whose wiring can change while it is asserted. On the delivery side,
// hvm_vcpu_has_pending_irq only picks a candidate, and hvm_vcpu_ack_pending_irq then claims it or
// reports none.
hvm_irq &irq_of(domain *d)
{
    return d->arch.hvm_domain.irq;
}

spinlock_t *irq_lock(domain *d)
{
    return &d->arch.hvm_domain.irq_lock;
}

// Returns the old bit so the caller can ignore a repeat. Device 9, pin 2 is bit 38: word 1, bit 6.
// The update is not atomic and relies on irq_lock.
bool test_and_set(u32 *words, unsigned int bit)
{
    u32 m = 1u << (bit & 31);
    bool was = words[bit >> 5] & m;
    words[bit >> 5] |= m;
    return was;
}

bool test_and_clear(u32 *words, unsigned int bit)
{
    u32 m = 1u << (bit & 31);
    bool was = words[bit >> 5] & m;
    words[bit >> 5] &= ~m;
    return was;
}

// A GSI gains a source: on its first, the IOAPIC (and for GSIs 0-15 the
// 8259 line of the same number) sees a rising edge.
void gsi_source_up(domain *d, unsigned int gsi, unsigned int isa_irq)
{
    if (irq_of(d).gsi_assert_count[gsi]++ != 0)
        return;
    vioapic_irq_positive_edge(d, gsi);
    // isa_irq is passed apart from gsi because an ISA line's GSI comes from hvm_isa_irq_to_gsi,
    // and a PCI pin's own GSI has no 8259 line.
    if (isa_irq <= 15)
        vpic_irq_positive_edge(d, isa_irq);
}

// A GSI loses a source: after its last, the 8259 line falls. The IOAPIC
// reads the counts when it needs levels.
void gsi_source_down(domain *d, unsigned int gsi, unsigned int isa_irq)
{
    if (--irq_of(d).gsi_assert_count[gsi] == 0 && isa_irq <= 15)
        vpic_irq_negative_edge(d, isa_irq);
}

// The first value that fails the isa_irq <= 15 tests, so the 8259 is left alone.
constexpr unsigned int NO_ISA_IRQ = 16;

// One pin can raise two lines: its own GSI, and the ISA IRQ its link is routed to. The caller
// holds irq_lock.
void __hvm_pci_intx_assert(domain *d, unsigned int device, unsigned int intx)
{
    hvm_irq &hi = irq_of(d);
    if (test_and_set(hi.pci_intx, device * 4 + intx))
        return;
    gsi_source_up(d, hvm_pci_intx_gsi(device, intx), NO_ISA_IRQ);
    unsigned int link = hvm_pci_intx_link(device, intx);
    unsigned int isa_irq = hi.pci_link.route[link];
    // The count goes up even when the route is 0 (not routed), since hvm_set_pci_link_route needs
    // it to raise a route set later. Only the link's first pin raises the ISA IRQ.
    if (hi.pci_link_assert_count[link]++ == 0 && isa_irq != 0)
        gsi_source_up(d, isa_irq, isa_irq);
}

void __hvm_pci_intx_deassert(domain *d, unsigned int device, unsigned int intx)
{
    hvm_irq &hi = irq_of(d);
    if (!test_and_clear(hi.pci_intx, device * 4 + intx))
        return;
    // A bare decrement is enough: this GSI has no 8259 line to lower, and the IOAPIC reads the
    // count itself.
    hi.gsi_assert_count[hvm_pci_intx_gsi(device, intx)]--;
    unsigned int link = hvm_pci_intx_link(device, intx);
    unsigned int isa_irq = hi.pci_link.route[link];
    if (--hi.pci_link_assert_count[link] == 0 && isa_irq != 0)
        gsi_source_down(d, isa_irq, isa_irq);
}

// The callback line, asserted, joins or leaves its wiring.
void callback_line_up(domain *d)
{
    hvm_irq &hi = irq_of(d);
    // The GSI is passed as the ISA IRQ too, so one up to 15 also reaches the 8259 and a higher one
    // the IOAPIC alone.
    if (hi.callback_via_type == HVMIRQ_callback_gsi)
        gsi_source_up(d, hi.callback_via.gsi, hi.callback_via.gsi);
    else if (hi.callback_via_type == HVMIRQ_callback_pci_intx)
        __hvm_pci_intx_assert(d, hi.callback_via.pci.dev, hi.callback_via.pci.intx);
}

// Must see the same wiring that callback_line_up used, or the wrong count would fall.
void callback_line_down(domain *d)
{
    hvm_irq &hi = irq_of(d);
    if (hi.callback_via_type == HVMIRQ_callback_gsi)
        gsi_source_down(d, hi.callback_via.gsi, hi.callback_via.gsi);
    else if (hi.callback_via_type == HVMIRQ_callback_pci_intx)
        __hvm_pci_intx_deassert(d, hi.callback_via.pci.dev, hi.callback_via.pci.intx);
}

// A vCPU without a vcpu_info counts as having nothing pending.
bool upcall_pending(vcpu *v)
{
    return v->vcpu_info != nullptr && v->vcpu_info->evtchn_upcall_pending;
}

}  // namespace

void hvm_isa_irq_assert(domain *d, unsigned int isa_irq)
{
    ASSERT(isa_irq <= 15);
    spin_lock(irq_lock(d));
    // The bit makes the line one source however often it is asserted: assert, assert, deassert
    // takes the GSI's count to 1, 1 and 0.
    if (!(irq_of(d).isa_irq & (1ull << isa_irq))) {
        irq_of(d).isa_irq |= 1ull << isa_irq;
        gsi_source_up(d, hvm_isa_irq_to_gsi(isa_irq), isa_irq);
    }
    spin_unlock(irq_lock(d));
}

void hvm_isa_irq_deassert(domain *d, unsigned int isa_irq)
{
    ASSERT(isa_irq <= 15);
    spin_lock(irq_lock(d));
    if (irq_of(d).isa_irq & (1ull << isa_irq)) {
        irq_of(d).isa_irq &= ~(1ull << isa_irq);
        gsi_source_down(d, hvm_isa_irq_to_gsi(isa_irq), isa_irq);
    }
    spin_unlock(irq_lock(d));
}

void hvm_pci_intx_assert(domain *d, unsigned int device, unsigned int intx)
{
    // The limits keep the bit number device * 4 + intx at 127 or below.
    ASSERT(device <= 31 && intx <= 3);
    spin_lock(irq_lock(d));
    __hvm_pci_intx_assert(d, device, intx);
    spin_unlock(irq_lock(d));
}

void hvm_pci_intx_deassert(domain *d, unsigned int device, unsigned int intx)
{
    ASSERT(device <= 31 && intx <= 3);
    spin_lock(irq_lock(d));
    __hvm_pci_intx_deassert(d, device, intx);
    spin_unlock(irq_lock(d));
}

void hvm_set_pci_link_route(domain *d, unsigned int link, unsigned int isa_irq)
{
    ASSERT(link <= 3 && isa_irq <= 15);
    hvm_irq &hi = irq_of(d);
    spin_lock(irq_lock(d));
    unsigned int old_isa_irq = hi.pci_link.route[link];
    if (old_isa_irq != isa_irq) {
        hi.pci_link.route[link] = static_cast<u8>(isa_irq);
        // Asserted pins of the link move their level to the new IRQ.
        if (hi.pci_link_assert_count[link] != 0) {
            // The link is one source however many pins are up: moving it from IRQ 5 to 10 with two
            // pins asserted takes one from 5 and adds one to 10. Route 0 has no line to change.
            if (old_isa_irq != 0)
                gsi_source_down(d, old_isa_irq, old_isa_irq);
            if (isa_irq != 0)
                gsi_source_up(d, isa_irq, isa_irq);
        }
    }
    spin_unlock(irq_lock(d));
    printk("<G><2>%s:%d: Dom%u PCI link %u changed %u -> %u\n", __FILE__, __LINE__,
           d->domain_id, link, old_isa_irq, isa_irq);
}

// The top byte of via selects the kind: 0 a GSI, 1 a PCI pin, anything else none, as is a via of
// 0. For a pin, low bits 0x1801 give device 3 (bits 11 to 15) and pin 1, printed as IntB.
void hvm_set_callback_via(domain *d, u64 via)
{
    hvm_irq &hi = irq_of(d);
    unsigned int top = static_cast<unsigned int>(via >> 56);
    auto kind = HVMIRQ_callback_none;
    if (via != 0 && top <= 1)
        kind = static_cast<hvm_callback_via_type>(top + 1);
    unsigned int gsi = static_cast<unsigned int>(via & 0xFF);
    unsigned int dev = static_cast<unsigned int>(via >> 11) & 31;
    unsigned int intx = static_cast<unsigned int>(via) & 3;

    spin_lock(irq_lock(d));
    // The old line is released before its wiring is overwritten; later the function could no
    // longer tell which count to lower.
    if (hi.callback_via_asserted)
        callback_line_down(d);
    hi.callback_via_type = kind;
    if (kind == HVMIRQ_callback_gsi) {
        hi.callback_via.gsi = gsi;
        // GSI 0 and numbers beyond the IOAPIC's pins leave the callback unwired.
        if (gsi == 0 || gsi >= VIOAPIC_NUM_PINS)
            hi.callback_via_type = HVMIRQ_callback_none;
    } else if (kind == HVMIRQ_callback_pci_intx) {
        hi.callback_via.pci.dev = static_cast<u8>(dev);
        hi.callback_via.pci.intx = static_cast<u8>(intx);
    }
    if (hi.callback_via_asserted)
        callback_line_up(d);
    spin_unlock(irq_lock(d));

    printk("<G><2>%s:%d: Dom%u callback via changed to ", __FILE__, __LINE__, d->domain_id);
    if (kind == HVMIRQ_callback_gsi)
        printk("GSI %u\n", gsi);
    else if (kind == HVMIRQ_callback_pci_intx)
        printk("PCI INTx Dev 0x%02x Int%c\n", dev, 'A' + intx);
    else
        printk("None\n");
}

void hvm_set_callback_irq_level(vcpu *v)
{
    // Only vCPU 0 drives the callback line.
    if (v->vcpu_id != 0)
        return;
    domain *d = v->domain;
    hvm_irq &hi = irq_of(d);
    u32 level = upcall_pending(v);
    spin_lock(irq_lock(d));
    if (level != hi.callback_via_asserted) {
        // Recorded even when no wiring is set, so that hvm_set_callback_via can raise the line
        // once it gets one.
        hi.callback_via_asserted = level;
        if (level)
            callback_line_up(d);
        else
            callback_line_down(d);
    }
    spin_unlock(irq_lock(d));
}

void hvm_assert_evtchn_irq(vcpu *v)
{
    if (upcall_pending(v))
        vcpu_kick(v);
    hvm_set_callback_irq_level(v);
}

void hvm_maybe_deassert_evtchn_irq()
{
    domain *d = current->domain;
    vcpu *v = d->vcpu[0];
    // Looks at vCPU 0 whichever vCPU runs this. The unlocked test only avoids needless work; the
    // callee samples the level again and compares it under the lock.
    if (v != nullptr && irq_of(d).callback_via_asserted && !upcall_pending(v))
        hvm_set_callback_irq_level(v);
}

bool hvm_irq_is_callback_gsi(domain *d, unsigned int gsi)
{
    const hvm_irq &hi = irq_of(d);
    if (hi.callback_via_type == HVMIRQ_callback_gsi)
        return hi.callback_via.gsi == gsi;
    // A PCI callback is matched by its pin's own GSI, not by the ISA IRQ its link is routed to.
    if (hi.callback_via_type == HVMIRQ_callback_pci_intx)
        return hvm_pci_intx_gsi(hi.callback_via.pci.dev, hi.callback_via.pci.intx) == gsi;
    return false;
}

// Order is priority: NMI, then the 8259, then the local APIC. Nothing is consumed, so repeated
// calls are harmless. The 8259's vector is given as 0 because it is known only after the
// acknowledgement.
hvm_intack hvm_vcpu_has_pending_irq(vcpu *v)
{
    if (v->nmi_pending)
        return {hvm_intsrc_nmi, 2};
    if (vlapic_accept_pic_intr(v) && v->domain->arch.hvm_domain.vpic[0].int_output)
        return {hvm_intsrc_pic, 0};
    int vector = vlapic_has_pending_irq(v);
    if (vector != -1)
        return {hvm_intsrc_lapic, static_cast<u8>(vector)};
    return {hvm_intsrc_none, 0};
}

// Claims what hvm_vcpu_has_pending_irq reported. The source may have gone in between, so the
// caller must use the returned value: hvm_intsrc_none means there is nothing to inject.
hvm_intack hvm_vcpu_ack_pending_irq(vcpu *v, hvm_intack intack)
{
    switch (intack.source) {
    case hvm_intsrc_nmi:
        // Tests and clears in one step, so a single pending NMI is claimed once.
        if (__atomic_exchange_n(&v->nmi_pending, false, __ATOMIC_SEQ_CST))
            return intack;
        break;
    case hvm_intsrc_pic: {
        if (v->vcpu_id != 0)
            break;
        int vector = vpic_ack_pending_irq(v);
        if (vector == -1)
            break;
        // Replaces the placeholder 0 with the vector the 8259 supplied.
        intack.vector = static_cast<u8>(vector);
        return intack;
    }
    case hvm_intsrc_lapic:
        if (vlapic_ack_pending_irq(v, intack.vector))
            return intack;
        break;
    default:
        break;
    }
    return {hvm_intsrc_none, 0};
}

// True only if an interrupt is pending and the vCPU can take it now; nothing is acknowledged.
bool hvm_local_events_need_delivery(vcpu *v)
{
    hvm_intack intack = hvm_vcpu_has_pending_irq(v);
    if (intack.source == hvm_intsrc_none)
        return false;
    return hvm_interrupt_blocked(v, intack) == hvm_intblk_none;
}

}  // namespace vyr
