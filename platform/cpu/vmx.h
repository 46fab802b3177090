// The VMX instructions as they act on one CPU's state. Each returns the
// outcome the trap handler turns into flags, a fault or a VM entry.
#pragma once

#include <stdint.h>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/vmcs.h"

namespace platform::cpu {

// VM-instruction error numbers.
enum vm_instruction_error : uint32_t {
    VMXERR_VMCALL_IN_ROOT = 1,
    VMXERR_VMCLEAR_INVALID_ADDRESS = 2,
    VMXERR_VMCLEAR_VMXON_POINTER = 3,
    VMXERR_VMLAUNCH_NONCLEAR_VMCS = 4,
    VMXERR_VMRESUME_NONLAUNCHED_VMCS = 5,
    VMXERR_ENTRY_INVALID_CONTROL_FIELD = 7,
    VMXERR_ENTRY_INVALID_HOST_STATE_FIELD = 8,
    VMXERR_VMPTRLD_INVALID_ADDRESS = 9,
    VMXERR_VMPTRLD_VMXON_POINTER = 10,
    VMXERR_VMPTRLD_INCORRECT_REVISION = 11,
    VMXERR_UNSUPPORTED_VMCS_COMPONENT = 12,
    VMXERR_VMWRITE_READ_ONLY_COMPONENT = 13,
    VMXERR_VMXON_IN_VMX_ROOT = 15,
    VMXERR_INVALID_INVEPT_INVVPID_OPERAND = 28,
};

struct vmx_outcome {
    enum kind : uint8_t { succeed, fail_invalid, fail_valid, faulted, enter } what;
    fault f;           // for faulted
    uint32_t error;    // for fail_valid
};

// EFLAGS as the outcome leaves them (the six status flags replaced).
uint32_t vmx_status_flags(uint32_t eflags, const vmx_outcome &o);

// The current VMCS's region, or null.
vmcs_region *current_vmcs_region(const cpu_state &s);

// All of these expect s.lock held; `cpu` is the executing CPU's number.
vmx_outcome vmx_vmxon(cpu_state &s, uint64_t ptr);
vmx_outcome vmx_vmxoff(cpu_state &s);
vmx_outcome vmx_vmclear(cpu_state &s, uint64_t ptr);
vmx_outcome vmx_vmptrld(cpu_state &s, unsigned cpu, uint64_t ptr);
vmx_outcome vmx_vmptrst(cpu_state &s, uint64_t *ptr);
vmx_outcome vmx_vmread(cpu_state &s, uint32_t encoding, uint32_t *value);
vmx_outcome vmx_vmwrite(cpu_state &s, uint32_t encoding, uint32_t value);

// VMREAD and VMWRITE as they succeed, without s.lock: the executing CPU's
// thread alone uses its current VMCS. False, having done nothing, where the
// instruction would not succeed; vmx_vmread/vmx_vmwrite then give the
// outcome.
bool vmx_vmread_current(const cpu_state &s, uint32_t encoding, uint32_t *value);
bool vmx_vmwrite_current(cpu_state &s, uint32_t encoding, uint32_t value);
vmx_outcome vmx_invvpid(cpu_state &s, uint32_t type, const uint64_t descriptor[2]);
vmx_outcome vmx_invept(cpu_state &s, uint32_t type, const uint64_t descriptor[2]);
vmx_outcome vmx_vmcall(cpu_state &s);

// VMLAUNCH/VMRESUME up to the checks of the controls and the host state:
// `enter` when the entry goes on to the guest state.
vmx_outcome vmx_vmentry(cpu_state &s, bool launch);

}  // namespace platform::cpu
