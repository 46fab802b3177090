// The VMCS region: the processor keeps a VMCS's data inside its 4 KB region
// (at the machine address the core gives), in this processor's own format:
//     0  revision identifier (written by the core)
//     4  VMX-abort indicator
//     8  launch state (0 clear, 1 launched)
//    12  CPU on which the VMCS is active, plus one (0: not active)
//    16  one 64-bit slot per field, in field-table order
//  1296  the VM-entry checks passed since their fields last changed
//        (entry_check_fields.h)
// A region the core zeroed therefore reads 0 in every field and has passed
// no check.
#pragma once

#include <stdint.h>

#include "platform/cpu/vmcs_fields.h"

namespace platform::cpu {

constexpr unsigned kVmcsSlots = 160;

struct vmcs_region {
    uint32_t revision_id;
    uint32_t abort_indicator;
    uint32_t launch_state;
    uint32_t active_cpu_plus1;
    uint64_t slots[kVmcsSlots];
    uint32_t checks_passed;
};
static_assert(__builtin_offsetof(vmcs_region, launch_state) == 8);
static_assert(__builtin_offsetof(vmcs_region, slots) == 16);
static_assert(__builtin_offsetof(vmcs_region, checks_passed) == 1296);

constexpr uint32_t kVmcsRegionSize = 4096;
static_assert(sizeof(vmcs_region) <= kVmcsRegionSize);
static_assert(vmcs_field_count() <= kVmcsSlots);

enum : uint32_t { kLaunchClear = 0, kLaunched = 1 };

// A field's value clipped to its width: natural width is 32 bits on this
// processor.
constexpr uint64_t vmcs_clip(const vmcs_field_info &f, uint64_t value)
{
    return f.width == field_width::w16   ? value & 0xFFFF
           : f.width == field_width::w64 ? value
                                         : value & 0xFFFFFFFF;
}

// Every store into a slot: a new value makes the checks that read the field
// run again at the next entry.
inline void vmcs_store_slot(vmcs_region *v, const vmcs_field_info &f, uint64_t value)
{
    uint64_t &s = v->slots[f.slot];
    if (s != value) {
        s = value;
        v->checks_passed &= ~uint32_t(f.entry_checks);
    }
}

// What VMREAD gives in 32-bit operation for one access (full or high half).
inline uint32_t vmcs_read32(const vmcs_region *v, const vmcs_field_info &f, bool high)
{
    uint64_t s = v->slots[f.slot];
    return static_cast<uint32_t>(high ? s >> 32 : s);
}

// What VMWRITE stores in 32-bit operation.
inline void vmcs_write32(vmcs_region *v, const vmcs_field_info &f, bool high, uint32_t value)
{
    uint64_t s = v->slots[f.slot];
    if (high)
        s = (s & 0xFFFFFFFFull) | uint64_t(value) << 32;
    else
        s = vmcs_clip(f, value);  // a full write outside 64-bit mode clears the high half
    vmcs_store_slot(v, f, s);
}

// Whole-field access by encoding for the processor's own use (VM entry and
// exit); unknown encodings read 0 and are not written. With a constant
// encoding each is one access.
inline uint64_t vmcs_get(const vmcs_region *v, uint32_t encoding)
{
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return 0;
    uint64_t s = v->slots[f->slot];
    return high ? s >> 32 : s;
}

inline void vmcs_set(vmcs_region *v, uint32_t encoding, uint64_t value)
{
    bool high = false;
    const vmcs_field_info *f = find_vmcs_field(encoding, &high);
    if (!f)
        return;
    if (high)
        vmcs_write32(v, *f, true, static_cast<uint32_t>(value));
    else
        vmcs_store_slot(v, *f, vmcs_clip(*f, value));
}

}  // namespace platform::cpu
