// The runtime services of the foundations, on the core runtime's per-CPU
// records, soft interrupts and signals.
#include "core/runtime_hooks.h"

#include "core/arch/current.h"
#include "core/arch/flushtlb.h"
#include "core/arch/irq.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/mm.h"
#include "core/smp.h"
#include "core/softirq.h"
#include "core/time.h"

namespace vyr::rt {

unsigned int cpu()
{
    return smp_processor_id();
}

unsigned int host_cpu()
{
    return host_cpu_number();
}

u32 online_cpus()
{
    return cpu_online_map;
}

bool in_irq()
{
    return vyr::in_irq();
}

unsigned long preempt_save()
{
    return local_irq_save_flags();
}

void preempt_restore(unsigned long flags)
{
    local_irq_restore(flags);
}

bool preempt_enabled()
{
    return local_irq_is_enabled();
}

void raise_softirq(unsigned int nr)
{
    vyr::raise_softirq(nr);
}

u32 pending_softirqs()
{
    return softirq_pending(cpu());
}

void flush_tlb_mask(u32 mask)
{
    flush_area_mask(mask, nullptr, FLUSH_TLB);
}

// Hardware virtualisation flushes its guest TLBs itself until its layer
// takes part in local flushes.
void hvm_flush_guest_tlbs() {}

domain *current_domain()
{
    vcpu *v = current;
    return v ? v->domain : nullptr;
}

int current_domid()
{
    domain *d = current_domain();
    return d ? d->domain_id : IDLE_DOMAIN_ID;
}

// Neither exists in this system: ports are never granted to a domain and
// no device is assigned.
bool domain_has_ioports_or_devices(const domain *)
{
    return false;
}

s64 now()
{
    return NOW();
}

}  // namespace vyr::rt

namespace vyr {

// Paging-mode questions of the frame table. No domain is shadow-paged
// until the paging code answers them itself.
bool paging_mode_shadow(const domain *)
{
    return false;
}

bool paging_mode_refcounts(const domain *)
{
    return false;
}

bool paging_mode_external(const domain *)
{
    return false;
}

// Reached only for shadow-paged domains.
void shadow_remove_all_shadows(vcpu *, unsigned long)
{
    BUG();
}

}  // namespace vyr
