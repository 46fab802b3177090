// The frame table, the host mapping table and the machine-to-phys table:
// their set-up on the driver's memory, sharing of vyr-heap pages with a
// domain, the memory-management steps a hosted core does not support, and
// the paging-mode answers given until the paging code exists.
#include "core/mm.h"

#include "core/arch/current.h"
#include "core/arch/processor.h"
#include "core/domain.h"
#include "core/lib.h"
#include "core/page_alloc.h"

namespace vyr {

page_info *frame_table;
zalt_vmap *vmap_table;
u32 *_machine_to_phys_mapping;
unsigned long max_page;
domain *dom_vyr;
domain *dom_io;

// The driver sizes the frame table by this absolute symbol.
asm(".globl __sizeof_struct_page_info\n\t.set __sizeof_struct_page_info, 24");

namespace {
u32 deferred_ops[32];
}

void init_frametable()
{
    vmap_table = static_cast<zalt_vmap *>(zalt_info.zi_vmaptable);
    printk("vmaptable %p nr_pages %ld\n", static_cast<void *>(vmap_table),
           static_cast<long>(((zalt_info.zi_max_page + 1024) * 4 - 1) >> PAGE_SHIFT));

    frame_table = static_cast<page_info *>(zalt_info.zi_frametable);
    unsigned long nr_pages = (sizeof(page_info) * zalt_info.zi_max_page + PAGE_SIZE - 1) >> PAGE_SHIFT;
    printk("frametable %p nr_pages %ld\n", static_cast<void *>(frame_table), static_cast<long>(nr_pages));
    memset(frame_table, 0, nr_pages << PAGE_SHIFT);

    for (unsigned long i = 0; i < zalt_info.zi_vyrheap_page_count; i++) {
        ASSERT(i < 0x40000);
        unsigned long mfn = zalt_info.zi_vyrheap_pages[i];
        // A heap frame outside the tables would be written past their end.
        ASSERT(mfn < zalt_info.zi_max_page);
        vmap_table[mfn].vaddr = reinterpret_cast<void *>(vyrheap_base + (i << PAGE_SHIFT));
        // Each heap frame appears once.
        ASSERT(get_gpfn_from_mfn(mfn) == 0xF0F0F0F0);
        set_gpfn_from_mfn(mfn, static_cast<u32>(i - 0x40000));
    }
}

void share_vyr_page_with_guest(page_info *page, domain *d, int readonly)
{
    if (page_get_owner(page) == d)
        return;
    set_gpfn_from_mfn(page_to_mfn(page), INVALID_M2P_ENTRY);

    spin_lock_recursive(&d->page_alloc_lock);
    page->u.inuse.type_info = (readonly ? PGT_none : PGT_writable_page) | PGT_validated | 1;
    page_set_owner(page, d);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ASSERT(page->count_info == 0);
    if (!d->is_dying) {
        page->count_info |= PGC_allocated | 1;
        if (d->vyrheap_pages++ == 0)
            __atomic_add_fetch(&d->refcnt.counter, 1, __ATOMIC_SEQ_CST);
        list_add_tail(&page->list, &d->vyrpage_list);
    }
    spin_unlock_recursive(&d->page_alloc_lock);
}

void share_vyr_page_with_privileged_guests(page_info *page, int readonly)
{
    share_vyr_page_with_guest(page, dom_vyr, readonly);
}

void dump_pageframe_info(domain *d)
{
    printk("Memory pages belonging to domain %u:\n", d->domain_id);
    spin_lock_recursive(&d->page_alloc_lock);
    page_info *page;
    if (d->tot_pages >= 10) {
        printk("    DomPage list too long to display\n");
    } else {
        list_for_each_entry(page, &d->page_list, list)
            printk("    DomPage %p: caf=%08x, taf=%08lx\n", static_cast<void *>(page), page->count_info,
                   page->u.inuse.type_info);
    }
    list_for_each_entry(page, &d->vyrpage_list, list)
        printk("    VyrPage %p: caf=%08x, taf=%08lx\n", static_cast<void *>(page), page->count_info,
               page->u.inuse.type_info);
    spin_unlock_recursive(&d->page_alloc_lock);
}

int alloc_page_type(page_info *, unsigned long)
{
    BUG();
}

void free_page_type(page_info *, unsigned long)
{
    BUG();
}

void destroy_gdt(vcpu *)
{
    BUG();
}

void write_cr3(unsigned long)
{
    BUG();
}

void write_ptbase(vcpu *v)
{
    write_cr3(v->arch.cr3);
}

// The host's own page tables serve every virtual CPU.
void make_cr3(vcpu *v, unsigned long)
{
    WARN();
    v->arch.cr3 = read_cr3();
}

void queue_deferred_ops(domain *d, unsigned int ops)
{
    ASSERT(d == current_domain());
    deferred_ops[smp_processor_id()] |= ops;
}

// Paging-mode questions of the typing rules.
bool paging_mode_shadow(const domain *d)
{
    return d->arch.paging.mode & PG_SH_enable;
}

bool paging_mode_refcounts(const domain *d)
{
    return (d->arch.paging.mode & (PG_SH_enable | PG_refcounts)) == (PG_SH_enable | PG_refcounts);
}

bool paging_mode_external(const domain *d)
{
    return d->arch.paging.mode & PG_external;
}

}  // namespace vyr
