// The HPET's state and its read side.
#include "core/hvm/hpet.h"

#include "core/arch/div64.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/emulate/x86_emulate.h"
#include "core/hvm/guest_time.h"
#include "core/hvm/io.h"
#include "core/lib.h"

namespace vyr {

namespace {

constexpr u64 HPET_CAPABILITY = 0x00F424008086A201ull;
constexpr u64 HPET_TN_INIT_CONFIG = 0x00F0000000000030ull;
constexpr u64 HPET_CFG_ENABLE = 1u << 0;
constexpr u64 HPET_TN_ENABLE = 1u << 2;
constexpr u64 HPET_TN_PERIODIC = 1u << 3;
constexpr u64 HPET_TN_32BIT = 1u << 8;
constexpr u64 HPET_TO_NS_SCALE = 16384;
constexpr unsigned long HPET_WINDOW = 0x400;

enum : u32 {
    HPET_ID = 0x000,
    HPET_CFG = 0x010,
    HPET_STATUS = 0x020,
    HPET_COUNTER = 0x0F0,
    HPET_T0_CFG = 0x100,
    HPET_TIMER_STRIDE = 0x20,
};

HPETState *vhpet(domain *d)
{
    return &d->arch.hvm_domain.pl_time.vhpet;
}

// A halted counter reads as the stored mc64. A running one is derived from guest time in
// nanoseconds at one tick per 16 ns, hence the shift by 4: 1600 ns make 100 ticks.
u64 main_counter(HPETState *h)
{
    if (!(h->hpet.config & HPET_CFG_ENABLE))
        return h->hpet.mc64;
    return (hvm_get_guest_time(h->vcpu) >> 4) + h->mc_offset;
}

// The comparator of timer n, moved forward by whole periods to the first
// value not below the main counter when the timer is periodic.
u64 comparator(HPETState *h, unsigned int n)
{
    u64 cmp = h->hpet.comparator64[n];
    u64 period = h->hpet.period[n];
    if ((h->hpet.timers[n].config & HPET_TN_PERIODIC) && period != 0) {
        u64 counter = main_counter(h);
        // Rounds the gap up to whole periods: with counter 10000, cmp 7500 and period 1000, 3499 /
        // 1000 gives 3 and cmp becomes 10500. A comparator equal to the counter stays.
        if (counter > cmp)
            cmp += div64_u64(counter + period - 1 - cmp, period) * period;
        h->hpet.comparator64[n] = cmp;
    }
    // Only the value handed out and the register copy are cut; comparator64 keeps all 64 bits, so
    // the next advance still compares with the full counter.
    if (h->hpet.timers[n].config & HPET_TN_32BIT)
        cmp = static_cast<u32>(cmp);
    h->hpet.timers[n].cmp = cmp;
    return cmp;
}

u64 read_register(HPETState *h, u32 reg)
{
    switch (reg) {
    case HPET_ID:
        return h->hpet.capability;
    case HPET_CFG:
        return h->hpet.config;
    case HPET_STATUS:
        return h->hpet.isr;
    case HPET_COUNTER:
        return main_counter(h);
    }
    if (reg < HPET_T0_CFG || reg >= HPET_T0_CFG + HPET_TIMER_NUM * HPET_TIMER_STRIDE)
        return 0;
    unsigned int n = (reg - HPET_T0_CFG) / HPET_TIMER_STRIDE;
    switch ((reg - HPET_T0_CFG) % HPET_TIMER_STRIDE) {
    case 0x00:
        return h->hpet.timers[n].config;
    case 0x08:
        return comparator(h, n);
    case 0x10:
        return h->hpet.timers[n].fsb;
    }
    return 0;
}

int hpet_range(vcpu *v, unsigned long addr)
{
    // An address below the base wraps to a huge unsigned difference, so one comparison checks both
    // ends of the window.
    return v->domain->arch.hvm_domain.params[HVM_PARAM_HPET_ENABLED] != 0 &&
           addr - HPET_BASE_ADDRESS < HPET_WINDOW;
}

int hpet_read(vcpu *v, unsigned long addr, unsigned long length, unsigned long *val)
{
    HPETState *h = vhpet(v->domain);
    u32 offset = static_cast<u32>(addr & (HPET_WINDOW - 1));
    if (length == 0 || length > 8 || (offset & (length - 1)) != 0) {
        guest_printk(GLOG_WARNING, v->domain->domain_id,
                     "HPET: access across register boundary: %lx %lx\n", addr, length);
        *val = ~0ul;
        return X86EMUL_RC_OK;
    }
    // Even a read needs the lock, since reading a periodic comparator may advance it. Guest time
    // takes pl_time_lock inside it, so no path may take the two in the other order.
    spin_lock(&h->lock);
    u64 value = read_register(h, offset & ~7u);
    spin_unlock(&h->lock);
    // The register was read as a whole 8-byte slot, and the wanted bytes are shifted down: 4 bytes
    // at offset 4 take the upper half. A full slot skips this, as a shift by 64 bits is undefined.
    if (length < 8)
        value = (value >> ((offset & 7) * 8)) & ((1ull << (length * 8)) - 1);
    *val = static_cast<unsigned long>(value);
    return X86EMUL_RC_OK;
}

// Nothing in this system programs the comparators.
int hpet_write(vcpu *, unsigned long, unsigned long, unsigned long)
{
    return X86EMUL_RC_OK;
}

}  // namespace

const hvm_mmio_handler hpet_mmio_handler = {hpet_range, hpet_read, hpet_write};

void hpet_init(vcpu *v)
{
    HPETState *h = vhpet(v->domain);
    // Clears the periodic timers too, so none may still be active here; the lock has to be set up
    // after it.
    memset(h, 0, sizeof(*h));
    spin_lock_init(&h->lock);
    h->vcpu = v;
    h->stime_freq = 1000000000;
    h->hpet_to_ns_scale = HPET_TO_NS_SCALE;
    h->hpet_to_ns_limit = ~0ull / HPET_TO_NS_SCALE;
    h->hpet.capability = HPET_CAPABILITY;
    for (unsigned int n = 0; n < HPET_TIMER_NUM; n++) {
        h->hpet.timers[n].config = HPET_TN_INIT_CONFIG;
        h->hpet.timers[n].cmp = ~0ull;
        h->pt[n].source = pt_source_isa;
    }
}

// Stops the timers that are enabled while the main counter runs and brings their comparators up to
// date. With the counter halted it leaves the timers as they are.
void hpet_deinit(domain *d)
{
    HPETState *h = vhpet(d);
    spin_lock(&h->lock);
    if (h->hpet.config & HPET_CFG_ENABLE) {
        for (unsigned int n = 0; n < HPET_TIMER_NUM; n++) {
            if (!(h->hpet.timers[n].config & HPET_TN_ENABLE))
                continue;
            destroy_periodic_time(&h->pt[n]);
            (void)comparator(h, n);
        }
    }
    spin_unlock(&h->lock);
}

}  // namespace vyr
