// MSR save and load areas of a VMCS: one page of entries each, searched
// linearly.
#pragma once

#include "core/hvm/vmcs.h"
#include "core/types.h"

namespace vyr {

struct vmx_msr_area {
    vmx_msr_entry **entries;  // the page, allocated on the first add
    unsigned int *count;
};

// The entry of msr, or null.
vmx_msr_entry *vmx_msr_area_find(const vmx_msr_area &area, u32 msr);

// Appends {msr, 0, data}: 0 (also when msr is there already, which changes
// nothing), -ENOMEM when the page cannot be had, -ENOSPC when it is full.
[[nodiscard]] int vmx_msr_area_add(const vmx_msr_area &area, u32 msr, u64 data);

void vmx_msr_area_free(const vmx_msr_area &area);

}  // namespace vyr
