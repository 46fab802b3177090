// The virtual IOAPIC: the register window, the redirection table, delivery
// to the local APICs and the remote-IRR handshake of level pins.
#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/pit.h"
#include "core/hvm/vioapic.h"
#include "core/lib.h"
#include "core/pending_ops.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

// Emulates the interrupt controller's memory-mapped registers and turns line changes on its pins
// into interrupts for vCPUs. Guest accesses come through vioapic_mmio_handler: a write to the
// select register picks an indirect register, and a window access then reads or writes it. A
// rising line, a redirection write and an EOI can each end in vioapic_deliver, which resolves the
// entry's destination to a vCPU mask and injects by delivery mode. These paths run under the
// domain's irq_lock, and on level pins remote_irr records that a delivery still awaits its EOI.
constexpr u32 VIOAPIC_REG_SELECT = 0x00;
constexpr u32 VIOAPIC_REG_WINDOW = 0x10;
constexpr u32 VIOAPIC_REG_APIC_ID = 0x00;
constexpr u32 VIOAPIC_REG_VERSION = 0x01;
constexpr u32 VIOAPIC_REG_ARB_ID = 0x02;
constexpr u32 VIOAPIC_REG_REDIR = 0x10;
// Bits 16 and up hold the highest pin number; 24 pins, for example, would give 0x00170011.
constexpr u32 VIOAPIC_VERSION = 0x11 | ((VIOAPIC_NUM_PINS - 1) << 16);
constexpr u8 IOAPIC_LEVEL_TRIG = 1;

hvm_vioapic *domain_vioapic(domain *d)
{
    return d->arch.hvm_domain.vioapic;
}

spinlock_t *irq_lock(domain *d)
{
    return &d->arch.hvm_domain.irq_lock;
}

// The redirection entry an indirect register names, or -1.
int redir_index(u32 ioregsel)
{
    if (ioregsel < VIOAPIC_REG_REDIR)
        return -1;
    // Each entry takes two registers, low half first: 0x12 and 0x13 both give entry 1, and the
    // callers use bit 0 to pick the half.
    u32 n = (ioregsel - VIOAPIC_REG_REDIR) >> 1;
    return n < VIOAPIC_NUM_PINS ? static_cast<int>(n) : -1;
}

u32 vioapic_read_indirect(domain *d, const hvm_hw_vioapic &hw)
{
    switch (hw.ioregsel) {
    case VIOAPIC_REG_VERSION:
        return VIOAPIC_VERSION;
    case VIOAPIC_REG_APIC_ID:
    case VIOAPIC_REG_ARB_ID:
        return (hw.id & 0xF) << 24;
    default: {
        int n = redir_index(hw.ioregsel);
        if (n < 0) {
            guest_printk(GLOG_WARNING, d->domain_id, "apic_mem_readl:undefined ioregsel %x\n",
                         hw.ioregsel);
            return 0;
        }
        u64 bits = hw.redirtbl[n].bits;
        return static_cast<u32>((hw.ioregsel & 1) ? bits >> 32 : bits);
    }
    }
}

bool pin_asserted(domain *d, unsigned int pin)
{
    return d->arch.hvm_domain.irq.gsi_assert_count[pin] != 0;
}

// Pin 2 while PIT channel 0 runs, and the callback line, always go to vCPU 0.
bool goes_to_vcpu0(domain *d, unsigned int pin)
{
    return (pin == 2 && pit_channel0_enabled(d)) || hvm_irq_is_callback_gsi(d, pin);
}

// vCPUs (by number) that a destination names.
u32 ioapic_get_delivery_bitmask(domain *d, u8 dest, u8 dest_mode)
{
    // Bit n stands for vCPU n, so the ids must stay below 32. In physical mode 0xFF names every
    // vCPU and another value the first one whose APIC ID equals it; no match gives 0, and
    // vioapic_deliver then injects nothing.
    u32 mask = 0;
    if (dest_mode == 0) {  // physical
        for_each_vcpu(d, v) {
            if (dest == 0xFF)
                mask |= 1u << v->vcpu_id;
            else if ((vlapic_get_reg(v, APIC_ID) >> 24) == dest)
                return 1u << v->vcpu_id;
        }
        return mask;
    }
    if (dest == 0)
        return 0;
    for_each_vcpu(d, v)
        if (vlapic_match_logical_addr(v, dest))
            mask |= 1u << v->vcpu_id;
    return mask;
}

void ioapic_inj_irq(vcpu *target, u8 vector, u8 trig_mode)
{
    if (vlapic_set_irq(target, vector, trig_mode))
        vcpu_kick(target);
}

void vioapic_deliver(domain *d, unsigned int pin)
{
    ASSERT(spin_is_locked(irq_lock(d)));
    const vioapic_redir_entry &ent = domain_vioapic(d)->hw.redirtbl[pin];
    u8 vector = ent.fields.vector;
    u8 trig_mode = ent.fields.trig_mode;
    u8 delivery_mode = ent.fields.delivery_mode;

    u32 mask = ioapic_get_delivery_bitmask(d, ent.fields.dest_id, ent.fields.dest_mode);
    if (mask == 0)
        return;

    switch (delivery_mode) {
    case dest_LowestPrio: {
        vcpu *target = goes_to_vcpu0(d, pin) ? d->vcpu[0] : apic_round_robin(d, vector, mask);
        if (target != nullptr)
            ioapic_inj_irq(target, vector, trig_mode);
        break;
    }
    case dest_Fixed:
        for (unsigned int bit = 0; bit < MAX_VIRT_CPUS; bit++) {
            if (!(mask & (1u << bit)))
                continue;
            // The override replaces the target of each set bit, so even a pin bound to vCPU 0
            // needs a destination that names some vCPU: an empty mask has already returned.
            vcpu *target = goes_to_vcpu0(d, pin) ? d->vcpu[0] : d->vcpu[bit];
            if (target != nullptr)
                ioapic_inj_irq(target, vector, trig_mode);
        }
        break;
    case dest_NMI:
        for (unsigned int bit = 0; bit < MAX_VIRT_CPUS; bit++) {
            vcpu *v = (mask & (1u << bit)) ? d->vcpu[bit] : nullptr;
            // An NMI is only a pending flag here, without a vector. The exchange kicks the vCPU
            // only if the flag was clear before.
            if (v != nullptr && !__atomic_exchange_n(&v->nmi_pending, true, __ATOMIC_SEQ_CST))
                vcpu_kick(v);
        }
        break;
    default:
        guest_printk(GLOG_WARNING, d->domain_id, "Unsupported delivery mode %d\n",
                     delivery_mode);
        break;
    }
}

// An unmasked level pin whose line is high and that waits for no EOI is
// delivered again.
void deliver_if_level_pending(domain *d, unsigned int pin)
{
    vioapic_redir_entry &ent = domain_vioapic(d)->hw.redirtbl[pin];
    if (ent.fields.trig_mode == IOAPIC_LEVEL_TRIG && !ent.fields.mask && !ent.fields.remote_irr &&
        pin_asserted(d, pin)) {
        ent.fields.remote_irr = 1;
        vioapic_deliver(d, pin);
    }
}

void vioapic_write_redirent(domain *d, unsigned int pin, bool top_half, u32 val)
{
    spin_lock(irq_lock(d));
    vioapic_redir_entry &ent = domain_vioapic(d)->hw.redirtbl[pin];
    if (top_half) {
        ent.bits = (ent.bits & 0xFFFFFFFFull) | (static_cast<u64>(val) << 32);
    } else {
        // The guest cannot change remote_irr or the delivery status. Without the saved bit,
        // writing 0 there would act like an EOI, and a line still high would be delivered a second
        // time.
        u8 remote_irr = ent.fields.remote_irr;
        ent.bits = (ent.bits & ~0xFFFFFFFFull) | val;
        ent.fields.delivery_status = 0;
        ent.fields.remote_irr = remote_irr;
    }
    // A line that rose while its pin was masked was ignored by vioapic_irq_positive_edge, so
    // unmasking a level pin has to pick it up here.
    deliver_if_level_pending(d, pin);
    spin_unlock(irq_lock(d));
}

void vioapic_write_indirect(domain *d, hvm_hw_vioapic &hw, u32 val)
{
    switch (hw.ioregsel) {
    case VIOAPIC_REG_APIC_ID:
        hw.id = (val >> 24) & 0xF;
        break;
    case VIOAPIC_REG_VERSION:
    case VIOAPIC_REG_ARB_ID:
        break;
    default: {
        int n = redir_index(hw.ioregsel);
        if (n < 0) {
            guest_printk(GLOG_WARNING, d->domain_id, "vioapic_write_indirect error register %x\n",
                         hw.ioregsel);
            break;
        }
        vioapic_write_redirent(d, static_cast<unsigned int>(n), hw.ioregsel & 1, val);
        break;
    }
    }
}

}  // namespace

const hvm_mmio_handler vioapic_mmio_handler = {vioapic_range, vioapic_read, vioapic_write};

int vioapic_init(domain *d)
{
    // A second call keeps the existing structure and only resets it; after a failed allocation the
    // pointer stays null.
    if (domain_vioapic(d) == nullptr) {
        hvm_vioapic *vioapic = xmalloc<hvm_vioapic>();
        if (vioapic == nullptr)
            return -12;
        d->arch.hvm_domain.vioapic = vioapic;
    }
    vioapic_reset(d);
    domain_vioapic(d)->domain = d;
    return 0;
}

void vioapic_deinit(domain *d)
{
    xfree(domain_vioapic(d));
    d->arch.hvm_domain.vioapic = nullptr;
}

void vioapic_reset(domain *d)
{
    hvm_hw_vioapic &hw = domain_vioapic(d)->hw;
    memset(&hw, 0, sizeof(hw));
    // Zeroed entries would count as unmasked, so each pin is masked until the guest programs it.
    // The domain pointer lies outside hw and survives the reset.
    for (vioapic_redir_entry &ent : hw.redirtbl)
        ent.fields.mask = 1;
    hw.base_address = VIOAPIC_DEFAULT_BASE_ADDRESS;
}

int vioapic_range(vcpu *v, unsigned long addr)
{
    hvm_vioapic *vioapic = domain_vioapic(v->domain);
    // vioapic_read and vioapic_write use the structure without a null check, so they depend on
    // this test having claimed the address first.
    if (vioapic == nullptr)
        return 0;
    u64 base = vioapic->hw.base_address;
    return addr >= base && addr < base + VIOAPIC_MEM_LENGTH;
}

int vioapic_read(vcpu *v, unsigned long addr, unsigned long, unsigned long *val)
{
    domain *d = v->domain;
    const hvm_hw_vioapic &hw = domain_vioapic(d)->hw;
    // Only the low 8 bits of the address are decoded and the access length is ignored; an unknown
    // offset reads as 0.
    switch (addr & 0xFF) {
    case VIOAPIC_REG_SELECT:
        *val = hw.ioregsel;
        break;
    case VIOAPIC_REG_WINDOW:
        *val = vioapic_read_indirect(d, hw);
        break;
    default:
        *val = 0;
        break;
    }
    return X86EMUL_RC_OK;
}

int vioapic_write(vcpu *v, unsigned long addr, unsigned long, unsigned long val)
{
    domain *d = v->domain;
    hvm_hw_vioapic &hw = domain_vioapic(d)->hw;
    switch (addr & 0xFF) {
    case VIOAPIC_REG_SELECT:
        hw.ioregsel = static_cast<u32>(val);
        break;
    case VIOAPIC_REG_WINDOW:
        vioapic_write_indirect(d, hw, static_cast<u32>(val));
        break;
    default:
        break;
    }
    return X86EMUL_RC_OK;
}

void vioapic_irq_positive_edge(domain *d, unsigned int gsi)
{
    ASSERT(spin_is_locked(irq_lock(d)));
    ASSERT(gsi < VIOAPIC_NUM_PINS);
    vioapic_redir_entry &ent = domain_vioapic(d)->hw.redirtbl[gsi];
    // On an edge-triggered pin a masked edge is lost; a level pin is looked at again when its
    // redirection entry is written.
    if (ent.fields.mask)
        return;
    if (ent.fields.trig_mode != IOAPIC_LEVEL_TRIG) {
        vioapic_deliver(d, gsi);
    } else if (!ent.fields.remote_irr) {
        ent.fields.remote_irr = 1;
        vioapic_deliver(d, gsi);
    }
}

void vioapic_update_EOI(domain *d, int vector)
{
    spin_lock(irq_lock(d));
    hvm_hw_vioapic &hw = domain_vioapic(d)->hw;
    unsigned int pin = 0;
    // An EOI carries only the vector, so the pin has to be found through the table.
    while (pin < VIOAPIC_NUM_PINS && hw.redirtbl[pin].fields.vector != vector)
        pin++;
    if (pin == VIOAPIC_NUM_PINS) {
        guest_printk(GLOG_WARNING, d->domain_id, "Can't find redir item for %d EOI\n", vector);
    } else {
        // Clearing remote_irr ends the handshake. If the line is still high, the next call sets
        // the bit again and delivers at once, because a line that never dropped gives no new edge
        // to trigger it.
        hw.redirtbl[pin].fields.remote_irr = 0;
        deliver_if_level_pending(d, pin);
    }
    spin_unlock(irq_lock(d));
}

}  // namespace vyr
