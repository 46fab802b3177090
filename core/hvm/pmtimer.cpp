// The ACPI PM timer and the PM1a event block.
#include "core/hvm/pmtimer.h"

#include "core/arch/current.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/io.h"
#include "core/hvm/irq.h"
#include "include/shared/ioreq.h"

namespace vyr {

namespace {

// Keeps a guest's 32-bit tick counter with its status and enable registers. update_time works out
// the ticks passed since the last update from guest time, when the guest reads the counter or the
// timer callback runs. A change of the top bit sets a status bit, and update_sci drives the
// interrupt line from status and enable. Both helpers expect the lock in PMTState to be held
// already.
constexpr unsigned int SCI_IRQ = 9;
constexpr u64 PMT_SCALE = 0x00EA96CC;
constexpr u16 TMR_STS = 1u << 0;
constexpr u16 SCI_MASK = 0x0121;  // TMR, GBL, PWRBTN
constexpr u32 TMR_VAL_MSB = 0x80000000;
constexpr u64 TICK_NS_SCALED = 0x8BAEBC15;  // ns per tick << 23
constexpr s_time_t WATCH_LATE_NS = 1000000;
constexpr u32 EVT_OFFSET = 0;
constexpr u32 TMR_OFFSET = 8;
constexpr u32 PM_BLOCK_SIZE = 64;
constexpr long EINVAL = 22;

PMTState *vpmt(domain *d)
{
    return &d->arch.hvm_domain.pl_time.vpmt;
}

// The ports of the timer and of the event block each: none while the PM
// base is 0.
unsigned long ports(const PMTState *s)
{
    return s->base != 0 ? 4 : 0;
}

// The line is a level, high while an enabled status bit is set, so this must follow a change to
// either register.
void update_sci(PMTState *s)
{
    domain *d = s->vcpu->domain;
    if (s->pm.pm1a_sts & s->pm.pm1a_en & SCI_MASK)
        hvm_isa_irq_assert(d, SCI_IRQ);
    else
        hvm_isa_irq_deassert(d, SCI_IRQ);
}

void update_time(PMTState *s)
{
    u32 msb = s->pm.tmr_val & TMR_VAL_MSB;
    u64 now = hvm_get_guest_time(s->vcpu);
    // The part of a tick that has passed carries to the next update: a
    // guest reading the counter often would see it slow down otherwise.
    u64 ticks = (now - s->last_gtime) * s->scale + s->tick_fraction;
    // The high 32 bits are whole ticks. 1000 ns give 3.58, so 3 are added and 0.58 carries. After
    // a very long gap the product wraps at 64 bits, which drops only multiples of 2^32 ticks that
    // the counter could not show.
    s->pm.tmr_val += static_cast<u32>(ticks >> 32);
    s->tick_fraction = static_cast<u32>(ticks);
    s->last_gtime = now;
    // Two changes between updates would cancel out here, so timer_callback has to run for each
    // one.
    if ((s->pm.tmr_val & TMR_VAL_MSB) != msb) {
        s->pm.pm1a_sts |= TMR_STS;
        update_sci(s);
    }
}

// Runs at each change of the counter's top bit, so that the status bit is
// set even when the guest never reads the counter.
void timer_callback(void *opaque)
{
    PMTState *s = static_cast<PMTState *>(opaque);
    spin_lock(&s->lock);
    update_time(s);
    // From 1 to 2^31 ticks are left, which keeps the product below under 2^63. At 0x7FFFFFF0 it is
    // 16 ticks, about 4470 ns; the added millisecond puts the callback after the change, not just
    // before it.
    u64 ticks = TMR_VAL_MSB - (s->pm.tmr_val & (TMR_VAL_MSB - 1));
    s_time_t wait = static_cast<s_time_t>((ticks * TICK_NS_SCALED) >> 23);
    set_timer(&s->timer, NOW() + wait + WATCH_LATE_NS);
    spin_unlock(&s->lock);
}

}  // namespace

int handle_pmt_io(int dir, u32, u32 bytes, u32 *val)
{
    domain *d = current->domain;
    PMTState *s = vpmt(d);
    // Another size is finished here, a write being dropped; a 4-byte write is refused below and
    // left to the device model.
    if (bytes != 4) {
        guest_printk(GLOG_WARNING, d->domain_id, "HVM_PMT bad access\n");
        if (dir == IOREQ_DIR_READ)
            *val = 0;
        return X86EMUL_RC_OK;
    }
    if (dir != IOREQ_DIR_READ)
        return X86EMUL_RC_CANNOT;
    spin_lock(&s->lock);
    update_time(s);
    *val = s->pm.tmr_val;
    spin_unlock(&s->lock);
    return X86EMUL_RC_OK;
}

int handle_evt_io(int dir, u32 port, u32 bytes, u32 *val)
{
    PMTState *s = vpmt(current->domain);
    spin_lock(&s->lock);
    // Worked out under the lock because pmtimer_set_base can move the base. A port below the base
    // wraps to a large offset and is refused.
    u32 first = port - (s->base + EVT_OFFSET);
    if (first > 3 || bytes == 0 || bytes > 4 - first) {
        spin_unlock(&s->lock);
        return X86EMUL_RC_CANNOT;
    }
    if (dir == IOREQ_DIR_WRITE) {
        for (u32 i = 0; i < bytes; i++) {
            u16 byte = static_cast<u8>(*val >> (8 * i));
            // Status bytes clear the bits written as 1, while enable bytes are stored as they are.
            switch (first + i) {
            case 0:
                s->pm.pm1a_sts &= static_cast<u16>(~byte);
                break;
            case 1:
                s->pm.pm1a_sts &= static_cast<u16>(~(byte << 8));
                break;
            case 2:
                s->pm.pm1a_en = static_cast<u16>((s->pm.pm1a_en & 0xFF00) | byte);
                break;
            case 3:
                s->pm.pm1a_en = static_cast<u16>((s->pm.pm1a_en & 0x00FF) | (byte << 8));
                break;
            }
        }
        update_sci(s);
    } else {
        u32 block = s->pm.pm1a_sts | static_cast<u32>(s->pm.pm1a_en) << 16;
        u32 value = block >> (8 * first);
        if (bytes == 1)
            value &= 0xFF;
        else if (bytes == 2)
            value &= 0xFFFF;
        *val = value;
    }
    spin_unlock(&s->lock);
    return X86EMUL_RC_OK;
}

void pmtimer_init(vcpu *v)
{
    PMTState *s = vpmt(v->domain);
    spin_lock_init(&s->lock);
    s->scale = PMT_SCALE;
    s->vcpu = v;
    s->base = static_cast<u32>(v->domain->arch.hvm_domain.params[HVM_PARAM_ACPI_PM_BASE]);
    // With base 0 the handlers are still registered, on zero ports, as pmtimer_set_base only
    // relocates them.
    register_portio_handler(v->domain, s->base + TMR_OFFSET, ports(s), handle_pmt_io);
    register_portio_handler(v->domain, s->base + EVT_OFFSET, ports(s), handle_evt_io);
    init_timer(&s->timer, timer_callback, s, static_cast<unsigned int>(v->processor));
    // Arms the timer for the first time; the lock, scale and vcpu must be set by now.
    timer_callback(s);
}

long pmtimer_set_base(domain *d, u64 base)
{
    if (base % PM_BLOCK_SIZE != 0 || base >= 0x10000)
        return -EINVAL;
    PMTState *s = vpmt(d);
    if (s->vcpu == nullptr)
        return 0;
    spin_lock(&s->lock);
    s->base = static_cast<u32>(base);
    relocate_portio_handler(d, handle_pmt_io, s->base + TMR_OFFSET, ports(s));
    relocate_portio_handler(d, handle_evt_io, s->base + EVT_OFFSET, ports(s));
    spin_unlock(&s->lock);
    return 0;
}

void pmtimer_deinit(domain *d)
{
    kill_timer(&vpmt(d)->timer);
}

}  // namespace vyr
