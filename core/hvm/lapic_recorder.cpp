/*
 * Answers the local APIC calls of the platform code from the record that lapic() returns. Tests
 * set the timer register, the disable and accept flags and the round-robin choice there; injected
 * vectors and round-robin masks are appended to it for them to check. No local APIC interrupt is
 * ever reported as pending, so whatever a vCPU is offered comes from another source.
 */
#include "core/hvm/platform_fixture.h"
#include "core/pending_ops.h"

// The local APICs of the guest, as the platform devices see them.
namespace vyr {

using platform_test::lapic;

u32 vlapic_get_reg(vcpu *v, u32 reg)
{
    // The ID sits in the top byte and is twice the vCPU number: vCPU 1 reads 0x02000000.
    if (reg == APIC_ID)
        return static_cast<u32>(v->vcpu_id * 2) << 24;
    if (reg == APIC_LVTT)
        return lapic().lvtt;
    return 0;
}

bool vlapic_hw_disabled(vcpu *)
{
    return lapic().hw_disabled;
}

bool vlapic_accept_pic_intr(vcpu *v)
{
    return v->vcpu_id == 0 && lapic().accept_pic;
}

int vlapic_set_irq(vcpu *v, u8 vector, u8 trig)
{
    lapic().irqs.push_back({v->vcpu_id, vector, trig});
    return 1;
}

int vlapic_has_pending_irq(vcpu *)
{
    return -1;
}

int vlapic_ack_pending_irq(vcpu *, u8)
{
    return 0;
}

bool vlapic_match_logical_addr(vcpu *v, u8 mda)
{
    // Only the low bit of the vCPU number picks the logical address, so the entries for vCPU 0 and
    // 1 are enough.
    return (mda & lapic().ldr[v->vcpu_id & 1]) != 0;
}

vcpu *apic_round_robin(domain *d, u8, u32 bitmap)
{
    // The mask is only recorded; the vCPU returned is the one the test chose, whether or not its
    // bit is set.
    lapic().round_robin_masks.push_back(bitmap);
    return d->vcpu[lapic().round_robin];
}

}  // namespace vyr
