// VM entry past the instruction's own checks, and the VM exit back to the
// host. The guest itself runs in the guest execution: software non-root
// operation (guest_exec.h), or one a test or benchmark puts in its place.
#pragma once

#include <stdint.h>

#include "platform/cpu/cpu_model.h"
#include "platform/cpu/vmcs.h"

namespace platform::cpu {

struct guest_registers {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
};

struct vm_entry_request {
    unsigned cpu;            // the executing virtual CPU
    cpu_state *state;        // its registers (lock held)
    vmcs_region *vmcs;       // the current VMCS, guest state checked and valid
    bool launch;             // VMLAUNCH (else VMRESUME)
    guest_registers gprs;    // guest's at entry; the guest execution leaves
                             // the guest's at exit here
    void *fpstate;           // the host thread's saved FPU state (signal frame)
};

// Runs the guest from the VMCS's guest state until a VM exit, then writes the
// exit information fields (record_vm_exit) and saves the guest state into the
// VMCS. The host state is loaded by the caller afterwards. The guest execution
// must end with an external-interrupt exit when interrupt_pending(cpu).
// Null puts the software guest execution back.
using guest_execution = void (*)(vm_entry_request &request);
void set_guest_execution(guest_execution run);

// Writes the exit information of a VM exit (or of a failed entry when
// bit 31 of the reason is set) and clears the entry event's valid bit.
void record_vm_exit(vmcs_region *v, uint32_t reason, uint32_t qualification);

// Everything of a VM entry after the checks of the controls and the host
// state: the guest-state checks, then the guest execution. On return the
// VMCS holds the exit; the caller loads the host state.
void perform_vm_entry(vm_entry_request &request);

// VMLAUNCH/VMRESUME past the instruction's checks, with r.state's lock held
// (given up while the guest runs): the entry, the guest, the exit and the
// host state it loads. The virtual IF is clear afterwards, as RFLAGS is 2.
void run_vm_entry(vm_entry_request &request);

// An entry of an MSR area (VM-entry load, VM-exit store and load): null
// past the 512 entries the processor takes, or where no memory backs it.
struct msr_area_entry {
    uint32_t index, reserved;
    uint64_t value;
};
static_assert(sizeof(msr_area_entry) == 16);
msr_area_entry *msr_area_at(const vmcs_region *v, uint32_t addr_field, uint32_t i);

// The processor state a VM exit loads from the host-state area and the
// VM-exit MSR-load area (s.lock held).
void load_host_state(cpu_state &s, const vmcs_region *v);

constexpr uint32_t kExitReasonExternalInterrupt = 1;
constexpr uint32_t kExitReasonInvalidGuestState = 33;
constexpr uint32_t kExitReasonMsrLoading = 34;
constexpr uint32_t kExitFailedEntry = 1u << 31;

}  // namespace platform::cpu
