// The VMCS fields each VM-entry check reads. A check that passed is not made
// again at the next entry unless one of its fields changed since: the VMCS
// write path clears the check's bit in the region (vmcs.h) when it stores a
// new value in one of them. Every field a check reads must be listed here.
#pragma once

#include <stdint.h>

#include "platform/cpu/vmcs_field_encodings.h"

namespace platform::cpu {

enum entry_check : uint8_t {
    kCheckControls = 1u << 0,          // execution, exit and entry controls, MSR areas
    kCheckEntryEvent = 1u << 1,        // the event to inject, as a control
    kCheckHost = 1u << 2,              // the host state
    kCheckGuestRegisters = 1u << 3,    // control registers, DEBUGCTL, tables, activity
    kCheckGuestEvents = 1u << 4,       // RFLAGS, interruptibility, pending debug traps
    kCheckProtectedSegments = 1u << 5,
    kCheckVm86Segments = 1u << 6,
    kCheckLinkPointer = 1u << 7,
};

namespace entry_check_lists {

inline constexpr uint32_t kControls[] = {
    PIN_BASED_VM_EXEC_CONTROL, CPU_BASED_VM_EXEC_CONTROL, SECONDARY_VM_EXEC_CONTROL,
    VM_EXIT_CONTROLS, VM_ENTRY_CONTROLS, CR3_TARGET_COUNT, IO_BITMAP_A, IO_BITMAP_B,
    MSR_BITMAP, VIRTUAL_PROCESSOR_ID, VM_EXIT_MSR_STORE_COUNT, VM_EXIT_MSR_STORE_ADDR,
    VM_EXIT_MSR_LOAD_COUNT, VM_EXIT_MSR_LOAD_ADDR, VM_ENTRY_MSR_LOAD_COUNT,
    VM_ENTRY_MSR_LOAD_ADDR,
};
inline constexpr uint32_t kEntryEvent[] = {
    VM_ENTRY_INTR_INFO, VM_ENTRY_INSTRUCTION_LEN, VM_ENTRY_EXCEPTION_ERROR_CODE,
};
inline constexpr uint32_t kHost[] = {
    HOST_CR0, HOST_CR4, HOST_CS_SELECTOR, HOST_TR_SELECTOR,
};
inline constexpr uint32_t kGuestRegisters[] = {
    GUEST_CR0, GUEST_CR4, GUEST_IA32_DEBUGCTL, GUEST_GDTR_LIMIT, GUEST_IDTR_LIMIT,
    GUEST_ACTIVITY_STATE,
};
inline constexpr uint32_t kGuestEvents[] = {
    GUEST_RFLAGS, GUEST_INTERRUPTIBILITY_INFO, GUEST_PENDING_DBG_EXCEPTIONS,
    GUEST_IA32_DEBUGCTL, VM_ENTRY_INTR_INFO, PIN_BASED_VM_EXEC_CONTROL,
};
inline constexpr uint32_t kProtectedSegments[] = {
    GUEST_ES_SELECTOR, GUEST_CS_SELECTOR, GUEST_SS_SELECTOR, GUEST_DS_SELECTOR,
    GUEST_FS_SELECTOR, GUEST_GS_SELECTOR, GUEST_LDTR_SELECTOR, GUEST_TR_SELECTOR,
    GUEST_ES_LIMIT, GUEST_CS_LIMIT, GUEST_SS_LIMIT, GUEST_DS_LIMIT, GUEST_FS_LIMIT,
    GUEST_GS_LIMIT, GUEST_LDTR_LIMIT, GUEST_TR_LIMIT,
    GUEST_ES_AR_BYTES, GUEST_CS_AR_BYTES, GUEST_SS_AR_BYTES, GUEST_DS_AR_BYTES,
    GUEST_FS_AR_BYTES, GUEST_GS_AR_BYTES, GUEST_LDTR_AR_BYTES, GUEST_TR_AR_BYTES,
};
inline constexpr uint32_t kVm86Segments[] = {
    GUEST_ES_SELECTOR, GUEST_CS_SELECTOR, GUEST_SS_SELECTOR, GUEST_DS_SELECTOR,
    GUEST_FS_SELECTOR, GUEST_GS_SELECTOR,
    GUEST_ES_LIMIT, GUEST_CS_LIMIT, GUEST_SS_LIMIT, GUEST_DS_LIMIT, GUEST_FS_LIMIT,
    GUEST_GS_LIMIT,
    GUEST_ES_AR_BYTES, GUEST_CS_AR_BYTES, GUEST_SS_AR_BYTES, GUEST_DS_AR_BYTES,
    GUEST_FS_AR_BYTES, GUEST_GS_AR_BYTES,
    GUEST_ES_BASE, GUEST_CS_BASE, GUEST_SS_BASE, GUEST_DS_BASE, GUEST_FS_BASE, GUEST_GS_BASE,
};
inline constexpr uint32_t kLinkPointer[] = {VMCS_LINK_POINTER};

template <unsigned N>
constexpr bool lists(const uint32_t (&fields)[N], uint32_t encoding)
{
    for (uint32_t f : fields)
        if (f == encoding)
            return true;
    return false;
}

}  // namespace entry_check_lists

// The checks that read the field of this (full-field) encoding.
constexpr uint8_t entry_checks_reading(uint32_t encoding)
{
    using namespace entry_check_lists;
    uint8_t m = 0;
    m |= lists(kControls, encoding) ? kCheckControls : 0;
    m |= lists(kEntryEvent, encoding) ? kCheckEntryEvent : 0;
    m |= lists(kHost, encoding) ? kCheckHost : 0;
    m |= lists(kGuestRegisters, encoding) ? kCheckGuestRegisters : 0;
    m |= lists(kGuestEvents, encoding) ? kCheckGuestEvents : 0;
    m |= lists(kProtectedSegments, encoding) ? kCheckProtectedSegments : 0;
    m |= lists(kVm86Segments, encoding) ? kCheckVm86Segments : 0;
    m |= lists(kLinkPointer, encoding) ? kCheckLinkPointer : 0;
    return m;
}

}  // namespace platform::cpu
