// The TLB-flush clock and the local flush primitive.
#include "core/arch/flushtlb.h"

#include "core/arch/cpufeature.h"
#include "core/arch/current.h"
#include "core/arch/irq.h"
#include "core/arch/processor.h"
#include "core/bug.h"
#include "core/cpumask.h"
#include "core/hvm/hvm.h"
#include "core/smp.h"
#include "core/softirq.h"

namespace vyr {

// Lets a CPU skip a TLB flush when it has already flushed since a page was last used.
// flush_area_local takes a new clock value from pre_flush, does the full flush, and post_flush
// then stores that value as this CPU's stamp. When the clock wraps to 0, a soft interrupt runs
// new_tlbflush_clock_period, and flushes done until the clock restarts are stamped 0.
volatile u32 tlbflush_clock = 1;
volatile u32 tlbflush_time[32];

namespace {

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
        // 1022 moves to 1023, and 1023 moves to 0, which opens the wrap. Just the CPU whose
        // exchange stores that 0 raises the soft interrupt.
        t1 = (t + 1) & TLBCLOCK_MASK;
    } while (!__atomic_compare_exchange_n(&tlbflush_clock, &t, t1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    if (t1 == 0)
        raise_softirq(NEW_TLBFLUSH_CLOCK_PERIOD_SOFTIRQ);
    return t1;
}

void post_flush(u32 t)
{
    tlbflush_time[smp_processor_id()] = t;
}

void new_tlbflush_clock_period()
{
    u32 others = cpu_online_map & ~(1u << smp_processor_id());
    if (others)
        flush_area_mask(others, nullptr, FLUSH_TLB);
    // The restart comes after the flush of the others: a leftover stamp of 900 would otherwise
    // look newer than a page stamped 5 in the new period, and NEED_FLUSH would skip a needed
    // flush.
    __atomic_store_n(&tlbflush_clock, 1, __ATOMIC_SEQ_CST);
}

void flush_area_local(const void *va, unsigned int flags)
{
    const cpuinfo_x86 *c = &cpu_data[smp_processor_id()];
    // FLUSH_ORDER(0) is 1 and gives order 0, a single page; flags with no order give 0xff, which
    // means everything.
    unsigned int order = (flags - 1) & FLUSH_ORDER_MASK;

    ASSERT(real_irqs_enabled());
    unsigned long irqfl = local_irq_save_flags();

    if (flags & (FLUSH_TLB | FLUSH_TLB_GLOBAL)) {
        if (order == 0) {
            invlpg(va);
        } else {
            // The stamp is taken before flushing, so a page released during the flush gets an
            // equal or later time and still counts as needing one.
            u32 t = pre_flush();
            hvm_flush_guest_tlbs();
            unsigned long cr4 = read_cr4();
            // Clearing PGE also drops global entries, which a CR3 reload keeps.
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
        // Order 2 is 16 KB, flushed line by line if the cache is larger than that; order 0xff
        // gives size 0 and so the whole-cache wbinvd.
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

    local_irq_restore(irqfl);
}

}  // namespace vyr
