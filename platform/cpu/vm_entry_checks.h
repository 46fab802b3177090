// The checks VM entry makes before it loads the guest: the VMX controls and
// the host state (failures are VMfailValid 7 and 8) and the guest state (a
// failure is a VM exit with reason 33 and bit 31 set).
#pragma once

#include <stdint.h>

#include "platform/cpu/vmcs.h"

namespace platform::cpu {

// Each check that passes is remembered in the region until a field it reads
// changes (entry_check_fields.h), so an entry repeats only those.
bool entry_controls_valid(vmcs_region *v);
bool entry_host_state_valid(vmcs_region *v);

// Exit qualifications of a failed guest-state check.
enum : uint32_t {
    kEntryQualDefault = 0,
    kEntryQualPdpte = 2,
    kEntryQualLinkPointer = 4,
};

// True when the guest state passes; otherwise *qualification says why.
bool entry_guest_state_valid(vmcs_region *v, uint32_t *qualification);

// Bits of the controls the checks and the guest execution use.
enum : uint32_t {
    PIN_EXT_INTR_EXITING = 1u << 0,
    PIN_NMI_EXITING = 1u << 3,
    PIN_VIRTUAL_NMIS = 1u << 5,
    CPU_INTR_WINDOW_EXITING = 1u << 2,
    CPU_NMI_WINDOW_EXITING = 1u << 22,
    CPU_USE_IO_BITMAPS = 1u << 25,
    CPU_USE_MSR_BITMAPS = 1u << 28,
    CPU_ACTIVATE_SECONDARY = 1u << 31,
    SECONDARY_ENABLE_VPID = 1u << 5,
    INTR_INFO_VALID = 1u << 31,
    INTR_INFO_DELIVER_CODE = 1u << 11,
};

}  // namespace platform::cpu
