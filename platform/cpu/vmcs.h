// The VMCS region: the processor keeps a VMCS's data inside its 4 KB region
// (at the machine address the core gives), in this processor's own format:
//   0  revision identifier (written by the core)
//   4  VMX-abort indicator
//   8  launch state (0 clear, 1 launched)
//  12  CPU on which the VMCS is active, plus one (0: not active)
//  16  one 64-bit slot per field, in field-table order
// A region the core zeroed therefore reads 0 in every field.
#pragma once

#include <stdint.h>

#include "platform/cpu/vmcs_fields.h"

namespace platform::cpu {

struct vmcs_region {
    uint32_t revision_id;
    uint32_t abort_indicator;
    uint32_t launch_state;
    uint32_t active_cpu_plus1;
    uint64_t slots[1];
};
static_assert(__builtin_offsetof(vmcs_region, launch_state) == 8);
static_assert(__builtin_offsetof(vmcs_region, slots) == 16);

constexpr uint32_t kVmcsRegionSize = 4096;

enum : uint32_t { kLaunchClear = 0, kLaunched = 1 };

// What VMREAD gives in 32-bit operation for one access (full or high half).
uint32_t vmcs_read32(const vmcs_region *v, const vmcs_field_info &f, bool high);

// What VMWRITE stores in 32-bit operation.
void vmcs_write32(vmcs_region *v, const vmcs_field_info &f, bool high, uint32_t value);

// Whole-field access by encoding for the processor's own use (VM entry and
// exit); unknown encodings read 0 and are not written.
uint64_t vmcs_get(const vmcs_region *v, uint32_t encoding);
void vmcs_set(vmcs_region *v, uint32_t encoding, uint64_t value);

}  // namespace platform::cpu
