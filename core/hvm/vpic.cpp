// The virtual 8259 pair: priorities with rotation, special masks and
// nesting, the edge/level registers, the acknowledge cycle and the guest's
// command and data ports.
#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/support.h"
#include "core/hvm/vpic.h"
#include "core/lib.h"
#include "core/pending_ops.h"

namespace vyr {

namespace {

constexpr u8 CASCADE_BIT = 1u << 2;

hvm_hw_vpic *vpic_of(domain *d)
{
    return d->arch.hvm_domain.vpic;
}

spinlock_t *irq_lock(domain *d)
{
    return &d->arch.hvm_domain.irq_lock;
}

// 0 is the highest priority; 8 when no line of the mask is set.
int vpic_get_priority(const hvm_hw_vpic &vpic, u8 mask)
{
    if (mask == 0)
        return 8;
    unsigned int shift = vpic.priority_add;
    u8 rotated = static_cast<u8>((mask >> shift) | (mask << ((8 - shift) & 7)));
    return __builtin_ctz(rotated);
}

int vpic_get_highest_priority_irq(const hvm_hw_vpic &vpic)
{
    int p = vpic_get_priority(vpic, vpic.irr & static_cast<u8>(~vpic.imr));
    if (p == 8)
        return -1;
    int irq = (p + vpic.priority_add) & 7;

    u8 in_service = vpic.isr;
    if (vpic.is_master && vpic.special_fully_nested_mode && irq == 2)
        in_service &= static_cast<u8>(~CASCADE_BIT);
    if (vpic.special_mask_mode)
        in_service &= static_cast<u8>(~vpic.imr);
    // The rank must be strictly better: a line in service blocks itself and those below it. With
    // nothing in service the comparison is against 8, so any unmasked request passes.
    return p < vpic_get_priority(vpic, in_service) ? irq : -1;
}

void vpic_update_int_output(domain *d, unsigned int chip)
{
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    ASSERT(spin_is_locked(irq_lock(d)));
    u8 high = vpic_get_highest_priority_irq(vpic) >= 0;
    // An unchanged output ends the work here, so the virtual CPU is kicked on a rise only, and the
    // master is recomputed only when the slave's output flips.
    if (vpic.int_output == high)
        return;
    vpic.int_output = high;

    hvm_hw_vpic &master = vpic_of(d)[0];
    if (chip == 0) {
        vcpu *v = d->vcpu[0];
        if (high && v != nullptr && vlapic_accept_pic_intr(v))
            vcpu_kick(v);
        return;
    }
    // The slave's output is the master's line 2.
    if (high)
        master.irr |= CASCADE_BIT;
    else
        master.irr &= static_cast<u8>(~CASCADE_BIT);
    vpic_update_int_output(d, 0);
}

void __vpic_intack(domain *d, unsigned int chip, int irq)
{
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    u8 mask = static_cast<u8>(1u << irq);
    // A level request stays while its line is high.
    if (!(vpic.elcr & mask))
        vpic.irr &= static_cast<u8>(~mask);
    if (!vpic.auto_eoi)
        vpic.isr |= mask;
    else if (vpic.rotate_on_auto_eoi)
        vpic.priority_add = static_cast<u8>((irq + 1) & 7);
    vpic_update_int_output(d, chip);
}

// The acknowledge cycle of one chip (the master's follows the cascade):
// a line 0-15 of the master or 0-7 of the slave, or -1.
int vpic_intack(domain *d, unsigned int chip)
{
    spin_lock(irq_lock(d));
    int irq = -1;
    hvm_hw_vpic *vpic = vpic_of(d);
    if (vpic[chip].int_output)
        irq = vpic_get_highest_priority_irq(vpic[chip]);
    if (irq >= 0) {
        __vpic_intack(d, chip, irq);
        if (chip == 0 && irq == 2) {
            int slave_irq = vpic_get_highest_priority_irq(vpic[1]);
            if (slave_irq >= 0) {
                __vpic_intack(d, 1, slave_irq);
                irq = slave_irq + 8;
            } else {
                irq = -1;
            }
        }
    }
    spin_unlock(irq_lock(d));
    return irq;
}

// The in-service lines that an EOI may end (without masked ones in
// special mask mode).
u8 eoi_candidates(const hvm_hw_vpic &vpic)
{
    return vpic.special_mask_mode ? static_cast<u8>(vpic.isr & ~vpic.imr) : vpic.isr;
}

void vpic_write_command(domain *d, unsigned int chip, u8 val)
{
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    if (val & 0x10) {  // ICW1
        vpic.irr &= vpic.elcr;  // edge requests are dropped
        vpic.isr = 0;
        vpic.imr = 0;
        vpic.priority_add = 0;
        vpic.rotate_on_auto_eoi = 0;
        vpic.special_mask_mode = 0;
        vpic.readsel_isr = 0;
        vpic.poll = 0;
        if (!(val & 1)) {
            vpic.auto_eoi = 0;
            vpic.special_fully_nested_mode = 0;
        }
        // ICW1 bits 0 and 1 move to bits 2 and 3, and the step becomes 1. For 0x11 the state is 5,
        // then 6 after ICW2, 7 after ICW3 and 0 after ICW4.
        vpic.init_state = static_cast<u8>(((val & 3) << 2) | 1);
    } else if (val & 0x08) {  // OCW3
        if (val & 0x04)
            vpic.poll = 1;
        if (val & 0x02)
            vpic.readsel_isr = val & 1;
        if (val & 0x40)
            vpic.special_mask_mode = (val >> 5) & 1;
    } else {  // OCW2
        unsigned int cmd = val >> 5;
        switch (cmd) {
        case 0:
        case 4:
            vpic.rotate_on_auto_eoi = cmd >> 2;
            break;
        case 1:
        case 5: {
            u8 in_service = eoi_candidates(vpic);
            int p = vpic_get_priority(vpic, in_service);
            if (p == 8)
                break;
            int irq = (p + vpic.priority_add) & 7;
            vpic.isr &= static_cast<u8>(~(1u << irq));
            if (cmd == 5)
                vpic.priority_add = static_cast<u8>((irq + 1) & 7);
            break;
        }
        case 3:
        case 7: {
            unsigned int irq = val & 7;
            vpic.isr &= static_cast<u8>(~(1u << irq));
            if (cmd == 7)
                vpic.priority_add = static_cast<u8>((irq + 1) & 7);
            break;
        }
        case 6:
            vpic.priority_add = static_cast<u8>((val + 1) & 7);
            break;
        default:  // 2: no operation
            break;
        }
    }
    vpic_update_int_output(d, chip);
}

void vpic_write_data(domain *d, unsigned int chip, u8 val)
{
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    switch (vpic.init_state & 3) {
    case 0:  // OCW1
        vpic.imr = val;
        break;
    case 1:  // ICW2
        vpic.irq_base = val & 0xF8;
        vpic.init_state = static_cast<u8>((vpic.init_state & ~3) | 2);
        if (!(vpic.init_state & 8))
            break;
        // Single: no ICW3.
        [[fallthrough]];
    case 2:  // ICW3 (its value is ignored)
        vpic.init_state = static_cast<u8>((vpic.init_state & ~3) | 3);
        if (!(vpic.init_state & 4))
            vpic.init_state = 0;
        break;
    case 3:  // ICW4
        vpic.special_fully_nested_mode = (val >> 4) & 1;
        vpic.auto_eoi = (val >> 1) & 1;
        vpic.init_state = 0;
        break;
    }
    vpic_update_int_output(d, chip);
}

u32 vpic_ioport_read(domain *d, unsigned int chip, u32 port)
{
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    // Poll is tested before the port, so the next read of either port does the acknowledge.
    // vpic_intack takes irq_lock, hence this function must be entered without it.
    if (vpic.poll) {
        vpic.poll = 0;
        int irq = vpic_intack(d, chip);
        return irq < 0 ? 0xFF : static_cast<u32>(irq);
    }
    if (port & 1)
        return vpic.imr;
    return vpic.readsel_isr ? vpic.isr : vpic.irr;
}

}  // namespace

void vpic_reset(domain *d)
{
    hvm_hw_vpic *vpic = vpic_of(d);
    memset(vpic, 0, 2 * sizeof(*vpic));
    vpic[0].is_master = 1;
    vpic[0].elcr = CASCADE_BIT;  // the cascade is level-triggered
}

void vpic_init(domain *d)
{
    vpic_reset(d);
    register_portio_handler(d, 0x20, 2, vpic_intercept_pic_io);
    register_portio_handler(d, 0xA0, 2, vpic_intercept_pic_io);
    register_portio_handler(d, 0x4D0, 1, vpic_intercept_elcr_io);
    register_portio_handler(d, 0x4D1, 1, vpic_intercept_elcr_io);
}

void vpic_irq_positive_edge(domain *d, unsigned int irq)
{
    ASSERT(spin_is_locked(irq_lock(d)));
    ASSERT(irq <= 15);
    if (irq == 2)  // the cascade input is the slave's
        return;
    hvm_hw_vpic &vpic = vpic_of(d)[irq >> 3];
    u8 mask = static_cast<u8>(1u << (irq & 7));
    vpic.irr |= mask;
    // A masked line cannot affect the output. Its request stays in irr, and the OCW1 write that
    // unmasks it recomputes the output.
    if (!(vpic.imr & mask))
        vpic_update_int_output(d, irq >> 3);
}

void vpic_irq_negative_edge(domain *d, unsigned int irq)
{
    ASSERT(spin_is_locked(irq_lock(d)));
    ASSERT(irq <= 15);
    if (irq == 2)
        return;
    hvm_hw_vpic &vpic = vpic_of(d)[irq >> 3];
    u8 mask = static_cast<u8>(1u << (irq & 7));
    vpic.irr &= static_cast<u8>(~mask);
    if (!(vpic.imr & mask))
        vpic_update_int_output(d, irq >> 3);
}

int vpic_ack_pending_irq(vcpu *v)
{
    domain *d = v->domain;
    // int_output is read here without the lock, as an early exit; vpic_intack tests it again under
    // irq_lock, so -1 is still possible below.
    if (!vlapic_accept_pic_intr(v) || !vpic_of(d)[0].int_output)
        return -1;
    int irq = vpic_intack(d, 0);
    if (irq == -1)
        return -1;
    return vpic_of(d)[irq >> 3].irq_base + (irq & 7);
}

int vpic_intercept_pic_io(int dir, u32 port, u32 bytes, u32 *val)
{
    domain *d = current->domain;
    if (bytes != 1) {
        guest_printk(GLOG_WARNING, d->domain_id, "PIC_IO bad access size %d\n",
                     static_cast<int>(bytes));
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    unsigned int chip = (port >> 7) & 1;  // 0x20 master, 0xA0 slave
    if (dir == IOREQ_DIR_WRITE) {
        spin_lock(irq_lock(d));
        if (port & 1)
            vpic_write_data(d, chip, static_cast<u8>(*val));
        else
            vpic_write_command(d, chip, static_cast<u8>(*val));
        spin_unlock(irq_lock(d));
    } else {
        *val = vpic_ioport_read(d, chip, port);
    }
    return X86EMUL_RC_OK;
}

int vpic_intercept_elcr_io(int dir, u32 port, u32 bytes, u32 *val)
{
    if (bytes != 1) {
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    domain *d = current->domain;
    unsigned int chip = port & 1;
    // Lines 0, 1, 2 of the master and 8, 13 are always edge-triggered; the
    // master's cascade is always level.
    u8 writable = chip == 0 ? 0xF8 : 0xDE;
    hvm_hw_vpic &vpic = vpic_of(d)[chip];
    if (dir == IOREQ_DIR_WRITE) {
        spin_lock(irq_lock(d));
        // Writing 0xFF to the master stores 0xFC, that is 0xF8 plus the cascade bit. The read path
        // masks with writable again, so the guest sees 0xF8 and not the forced bit.
        vpic.elcr = static_cast<u8>((*val & writable) | (chip == 0 ? CASCADE_BIT : 0));
        spin_unlock(irq_lock(d));
    } else {
        *val = vpic.elcr & writable;
    }
    return X86EMUL_RC_OK;
}

}  // namespace vyr
