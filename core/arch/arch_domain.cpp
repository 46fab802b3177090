// The x86 halves of domains and virtual CPUs: their creation and teardown,
// the per-domain CPUID override table and the kill path.
#include "core/arch/arch_domain.h"

#include "core/arch/cpufeature.h"
#include "core/bitops.h"
#include "core/bug.h"
#include "core/domain.h"
#include "core/domctl.h"
#include "core/event_channel.h"
#include "core/hvm/hvm.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"
#include "core/pending_ops.h"
#include "core/rangeset.h"
#include "core/softirq.h"

namespace vyr {

// Builds and tears down the x86 state of domains and their virtual CPUs. Creation sets up paging,
// then the shared page, then HVM state, and marks free the CPUID slots that domain_set_cpuid fills
// and domain_cpuid searches. A kill goes from domain_kill through domain_relinquish_resources to
// relinquish_memory, with is_dying and relmem recording how far it got, so a repeated call resumes
// instead of starting over.
extern unsigned long mmu_cr4_features;

namespace {

constexpr int EINVAL = 22, ENOMEM = 12, EAGAIN = 11;
constexpr unsigned long INVALID_VCPU_INFO_MFN = 0xFFFFFFFFul;
constexpr unsigned long X86_CR4_PSE = 0x10, X86_CR4_PGE_BIT = 0x80;
// Ten milliseconds, which gives 100 ticks a second.
constexpr s_time_t PERIODIC_PERIOD_NS = 10000000;
constexpr unsigned int VIRQ_DOM_EXC = 3;

void paravirt_ctxt_switch_from(vcpu *)
{
}

void paravirt_ctxt_switch_to(vcpu *)
{
}

page_info *vyr_heap_page(const void *va)
{
    return heap_index_to_page(va_to_heap_index(reinterpret_cast<unsigned long>(va)));
}

void clear_shared_page(void *page)
{
    // The fast path stores with movnti, an SSE2 instruction, so it has to be gated on the CPU
    // feature.
    if (cpu_has_xmm2)
        clear_page_sse2(page);
    else
        memset(page, 0, PAGE_SIZE);
}

// Clearing the pointer makes a second call harmless, and the null check covers domains that never
// got a page, such as the idle domain.
void free_shared_info(domain *d)
{
    if (d->shared_info == nullptr)
        return;
    free_vyrheap_page(d->shared_info);
    d->shared_info = nullptr;
}

// An entry whose input[1] is VYR_CPUID_INPUT_UNUSED answers for every subleaf of its leaf;
// otherwise both numbers must agree.
bool cpuid_entry_matches(const vyr_domctl_cpuid &e, u32 leaf, u32 subleaf)
{
    return e.input[0] == leaf &&
           (e.input[1] == VYR_CPUID_INPUT_UNUSED || e.input[1] == subleaf);
}

}  // namespace

int arch_domain_create(domain *d, unsigned int flags)
{
    bool paging_initialised = false;
    int rc = -ENOMEM;

    d->arch.hvm_domain.hap_enabled =
        (flags & DOMCRF_hap) && hvm_funcs.hap_supported && is_hvm_domain(d);

    INIT_LIST_HEAD(&d->arch.pdev_list);
    d->arch.relmem = RELMEM_not_started;
    INIT_LIST_HEAD(&d->arch.relmem_list);
    rc = paging_domain_init(d);
    if (rc != 0)
        goto fail;
    paging_initialised = true;

    if (!is_idle_domain(d)) {
        // paging_domain_init left rc at 0, so the error is set again before the allocations that
        // jump to fail.
        rc = -ENOMEM;
        d->arch.ioport_caps = rangeset_new(d, "I/O Ports", RANGESETF_prettyprint_hex);
        if (d->arch.ioport_caps == nullptr)
            goto fail;
        void *page = alloc_vyrheap_page();
        zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", __func__, __LINE__, page);
        if (page == nullptr)
            goto fail;
        // The page is cleared before it is shared, so the guest cannot read what the heap page
        // held earlier.
        clear_shared_page(page);
        d->shared_info = static_cast<shared_info *>(page);
        share_vyr_page_with_guest(vyr_heap_page(page), d, 0);
    }

    spin_lock_init(&d->arch.mapcache.lock);
    if (is_hvm_domain(d)) {
        rc = hvm_domain_initialise(d);
        if (rc != 0)
            goto fail;
    } else {
        d->arch.has_32bit_shinfo = true;
    }

    // A zeroed key would read as an entry for leaf 0, so both inputs are set to the unused marker
    // after the memset.
    for (auto &e : d->arch.cpuids) {
        memset(&e, 0, sizeof(e));
        e.input[0] = VYR_CPUID_INPUT_UNUSED;
        e.input[1] = VYR_CPUID_INPUT_UNUSED;
    }
    return 0;

// rc already holds the error here. Paging is undone only if its initialisation succeeded, and
// free_shared_info copes with a page that was not yet allocated.
fail:
    d->is_dying = DOMDYING_dead;
    free_shared_info(d);
    if (paging_initialised)
        paging_final_teardown(d);
    return rc;
}

void arch_domain_destroy(domain *d)
{
    if (is_hvm_domain(d))
        hvm_domain_destroy(d);
    paging_final_teardown(d);
    free_shared_info(d);
}

// HVM virtual CPUs leave early through hvm_vcpu_initialise; everything after that return is set
// for paravirtual and idle ones only.
int vcpu_initialise(vcpu *v)
{
    domain *d = v->domain;

    v->arch.vcpu_info_mfn = INVALID_VCPU_INFO_MFN;
    v->arch.flags = TF_kernel_mode;
    spin_lock_init(&v->arch.pae_l3_cache.lock);
    spin_lock_init(&v->arch.mapcache.lock);
    paging_vcpu_init(v);

    if (is_hvm_domain(d))
        return hvm_vcpu_initialise(v);

    if (!is_idle_domain(d))
        v->periodic_period = PERIODIC_PERIOD_NS;
    v->arch.ctxt_switch_from = paravirt_ctxt_switch_from;
    v->arch.ctxt_switch_to = paravirt_ctxt_switch_to;
    // The guest's CR4 starts from the host's features without PSE and PGE: 0x6B0 & ~0x90 gives
    // 0x620.
    v->arch.guest_context.ctrlreg[4] = mmu_cr4_features & ~(X86_CR4_PSE | X86_CR4_PGE_BIT);
    // The per-domain table exists only for paravirtual guests.
    if (d->arch.mm_perdomain_pt != nullptr)
        v->arch.perdomain_ptes = d->arch.mm_perdomain_pt + 32 * v->vcpu_id;
    return 0;
}

void vcpu_destroy(vcpu *v)
{
    if (is_hvm_vcpu(v))
        hvm_vcpu_destroy(v);
}

// The first matching slot wins. With no match all four registers read as zero; the hardware's
// values are not consulted.
void domain_cpuid(domain *d, u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    for (const auto &e : d->arch.cpuids) {
        if (cpuid_entry_matches(e, leaf, subleaf)) {
            *eax = e.eax;
            *ebx = e.ebx;
            *ecx = e.ecx;
            *edx = e.edx;
            return;
        }
    }
    *eax = *ebx = *ecx = *edx = 0;
}

// Takes the first slot that is free or already covers the request, and overwrites it whole. An
// entry for leaf 4 with an unused subleaf is thus replaced by a later one for leaf 4, subleaf 1.
// Slots are never freed here, so used ones stay packed at the front; a full table without a match
// gives -2.
int domain_set_cpuid(domain *d, const vyr_domctl_cpuid &c)
{
    for (auto &e : d->arch.cpuids) {
        if (e.input[0] == VYR_CPUID_INPUT_UNUSED ||
            (e.input[0] == c.input[0] &&
             (e.input[1] == c.input[1] || e.input[1] == VYR_CPUID_INPUT_UNUSED))) {
            e = c;
            return 0;
        }
    }
    return -2;
}

// Releases the pages of a list: the kill's references on each are dropped
// and the page moves to relmem_list, which finally goes back onto the list.
int relinquish_memory(domain *d, list_head *list, unsigned long type)
{
    spin_lock_recursive(&d->page_alloc_lock);
    while (!list_empty(list)) {
        page_info *page = list_entry(list->next, page_info, list);
        // Without a reference the page must not be worked on. It is only set aside, which still
        // shortens the list and lets the loop end.
        if (!get_page(page, d)) {
            list_del(&page->list);
            list_add_tail(&page->list, &d->arch.relmem_list);
            continue;
        }
        // Testing and clearing in one atomic step ensures that the reference belonging to the bit
        // is dropped only once, even if another path clears it too. Bit 31 of count_info below
        // follows the same rule.
        if (test_and_clear_bit(28, &page->u.inuse.type_info))  // PGT_pinned
            put_page_and_type(page);
        if (test_and_clear_bit(31, reinterpret_cast<unsigned long *>(&page->count_info)))
            put_page(page);
        // Page-table references of this type are broken by dropping the
        // validation: no paravirtual page tables exist here.
        if ((page->u.inuse.type_info & PGT_type_mask) == type)
            page->u.inuse.type_info &= ~PGT_validated;
        list_del(&page->list);
        list_add_tail(&page->list, &d->arch.relmem_list);
        // Drops the reference taken by get_page above. It may be the last one, so the page is
        // moved between lists first and not touched afterwards.
        put_page(page);
    }
    // Taking from the front and adding at the tail keeps the order. The pages must return because
    // later passes walk the same list for another type.
    while (!list_empty(&d->arch.relmem_list)) {
        list_head *e = d->arch.relmem_list.next;
        list_del(e);
        list_add_tail(e, list);
    }
    spin_unlock_recursive(&d->page_alloc_lock);
    return 0;
}

int domain_relinquish_resources(domain *d)
{
    int rc;
    for_each_vcpu(d, v)
        BUG_ON(v->vcpu_dirty_cpumask != 0);

    // relmem advances only after a pass returns 0, so a call that stopped early re-enters at the
    // same pass. The passes go from L3 down to L1, and RELMEM_done still runs the L1 pass.
    switch (d->arch.relmem) {
    case RELMEM_not_started:
        paging_teardown(d);
        for_each_vcpu(d, v) {
            v->arch.guest_table = 0;
            v->arch.monitor_table = 0;
        }
        d->arch.relmem = RELMEM_vyr;
        [[fallthrough]];
    case RELMEM_vyr:
        // All ones is no page type, so this pass drops references without clearing PGT_validated.
        rc = relinquish_memory(d, &d->vyrpage_list, ~0ul);
        if (rc)
            return rc;
        d->arch.relmem = RELMEM_l3;
        [[fallthrough]];
    case RELMEM_l3:
        rc = relinquish_memory(d, &d->page_list, PGT_l3_page_table);
        if (rc)
            return rc;
        d->arch.relmem = RELMEM_l2;
        [[fallthrough]];
    case RELMEM_l2:
        rc = relinquish_memory(d, &d->page_list, PGT_l2_page_table);
        if (rc)
            return rc;
        d->arch.relmem = RELMEM_done;
        [[fallthrough]];
    case RELMEM_done:
        rc = relinquish_memory(d, &d->page_list, PGT_l1_page_table);
        if (rc)
            return rc;
        break;
    default:
        BUG();
    }
    if (is_hvm_domain(d))
        hvm_domain_relinquish_resources(d);
    return 0;
}

int domain_kill(domain *d)
{
    // A domain cannot kill itself: the caller would be pausing the domain it runs in.
    if (d == current->domain)
        return -EINVAL;

    switch (d->is_dying) {
    case DOMDYING_alive:
        domain_pause(d);
        d->is_dying = DOMDYING_dying;
        // is_dying is set before this, so whoever takes the lock later sees the domain dying,
        // while earlier holders have finished before event channels go.
        spin_lock(&d->domain_lock);  // wait for the lock's holders to leave
        spin_unlock(&d->domain_lock);
        evtchn_destroy(d);
        [[fallthrough]];
    case DOMDYING_dying: {
        int rc = domain_relinquish_resources(d);
        if (scrub_pages != 0) {
            for_each_online_cpu(cpu)
                cpu_raise_softirq(cpu, PAGE_SCRUB_SOFTIRQ);
        }
        // is_dying stays at DOMDYING_dying, so the next call skips the pause and the event-channel
        // teardown and continues with the memory.
        if (rc == -EAGAIN)
            return rc;
        BUG_ON(rc != 0);
        d->is_dying = DOMDYING_dead;
        // d may be gone after this, so nothing below uses it.
        if (atomic_dec_return(&d->refcnt) == 0)
            domain_destroy(d);
        send_guest_global_virq(dom0, VIRQ_DOM_EXC);
        return 0;
    }
    // A repeated kill succeeds without dropping a second reference.
    case DOMDYING_dead:
        break;
    }
    return 0;
}

}  // namespace vyr
