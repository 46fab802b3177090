// MSR save and load areas: the page format the processor reads and writes.
#include "core/hvm/vmx_msr_area.h"

#include "core/console.h"
#include "core/page_alloc.h"

namespace vyr {

namespace {
// Keeps the MSR entries of one area in a single heap page that the first add allocates. Add
// searches for the index before appending, so an index appears once, and free returns the page and
// leaves an empty area that can be filled again.
constexpr int ENOMEM = 12;
constexpr int ENOSPC = 28;
}  // namespace

vmx_msr_entry *vmx_msr_area_find(const vmx_msr_area &area, u32 msr)
{
    vmx_msr_entry *e = *area.entries;
    if (e == nullptr)
        return nullptr;
    for (unsigned int i = 0; i < *area.count; i++)
        if (e[i].index == msr)
            return &e[i];
    return nullptr;
}

int vmx_msr_area_add(const vmx_msr_area &area, u32 msr, u64 data)
{
    if (vmx_msr_area_find(area, msr) != nullptr)
        return 0;
    if (*area.entries == nullptr) {
        void *page = alloc_vyrheap_page();
        zalt_printk("alloc_vyrheap_page(%s:%d) => %p\n", __func__, __LINE__, page);
        if (page == nullptr)
            return -ENOMEM;
        *area.entries = static_cast<vmx_msr_entry *>(page);
        *area.count = 0;
    }
    if (*area.count >= VMX_MSR_AREA_ENTRIES)
        return -ENOSPC;
    vmx_msr_entry &e = (*area.entries)[(*area.count)++];
    e.index = msr;
    e.mbz = 0;
    e.data = data;
    return 0;
}

// Clearing the pointer makes a repeated free do nothing and lets the next add allocate a new page;
// without it that add would write to the freed one.
void vmx_msr_area_free(const vmx_msr_area &area)
{
    if (*area.entries != nullptr)
        free_vyrheap_page(*area.entries);
    *area.entries = nullptr;
    *area.count = 0;
}

}  // namespace vyr
