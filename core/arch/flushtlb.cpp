// The TLB-flush clock and the local flush primitive.
#include "core/arch/flushtlb.h"

#include "core/arch/cpufeature.h"
#include "core/arch/processor.h"
#include "core/bug.h"
#include "core/runtime_hooks.h"

namespace vyr {

volatile u32 tlbflush_clock = 1;
volatile u32 tlbflush_time[32];

namespace {

constexpr unsigned int new_clock_period_softirq = 2;

bool real_irqs_enabled()
{
    unsigned long flags;
    asm volatile("pushf; pop %0" : "=r"(flags));
    return flags & 0x200;
}

}  // namespace

u32 pre_flush()
{
    u32 t, t1;
    do {
        t = tlbflush_clock;
        // A wrap is being handled: stamp nothing.
        if (t == 0)
            return 0;
        t1 = (t + 1) & TLBCLOCK_MASK;
    } while (!__atomic_compare_exchange_n(&tlbflush_clock, &t, t1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    if (t1 == 0)
        rt::raise_softirq(new_clock_period_softirq);
    return t1;
}

void post_flush(u32 t)
{
    tlbflush_time[rt::cpu()] = t;
}

void new_tlbflush_clock_period()
{
    u32 others = rt::online_cpus() & ~(1u << rt::cpu());
    if (others)
        rt::flush_tlb_mask(others);
    __atomic_store_n(&tlbflush_clock, 1, __ATOMIC_SEQ_CST);
}

void flush_area_local(const void *va, unsigned int flags)
{
    const cpuinfo_x86 *c = &cpu_data[rt::cpu()];
    unsigned int order = (flags - 1) & FLUSH_ORDER_MASK;

    ASSERT(real_irqs_enabled());
    unsigned long irqfl = rt::preempt_save();

    if (flags & (FLUSH_TLB | FLUSH_TLB_GLOBAL)) {
        if (order == 0) {
            invlpg(va);
        } else {
            u32 t = pre_flush();
            rt::hvm_flush_guest_tlbs();
            unsigned long cr4 = read_cr4();
            if ((flags & FLUSH_TLB_GLOBAL) && (cr4 & X86_CR4_PGE)) {
                write_cr4(cr4 & ~X86_CR4_PGE);
                write_cr4(cr4);
            } else {
                load_cr3(read_cr3());
            }
            post_flush(t);
        }
    }

    if (flags & FLUSH_CACHE) {
        unsigned long sz = order < 19 ? 4096ul << order : 0;
        if (c->x86_clflush_size && c->x86_cache_size > 0 && sz &&
            (sz >> 10) < static_cast<unsigned long>(c->x86_cache_size)) {
            unsigned long base = reinterpret_cast<unsigned long>(va) & ~(sz - 1);
            for (unsigned long i = 0; i < sz; i += c->x86_clflush_size)
                clflush(reinterpret_cast<const void *>(base + i));
        } else {
            wbinvd();
        }
    }

    rt::preempt_restore(irqfl);
}

}  // namespace vyr
