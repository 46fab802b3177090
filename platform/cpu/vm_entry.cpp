/*
 * Carries a VM entry from the guest-state checks through the guest's run to the reloaded host
 * state. run_vm_entry gives up the CPU state's lock, calls perform_vm_entry and, once that
 * returns, turns virtual interrupts off, retakes the lock and loads the host state. An entry whose
 * guest state is refused records its exit without running the guest, and both ways end in the same
 * host-state load.
 */
#include "platform/cpu/vm_entry.h"

#include <atomic>

#include "platform/cpu/guest_exec.h"
#include "platform/cpu/interrupts.h"
#include "platform/cpu/machine_memory.h"
#include "platform/cpu/vm_entry_checks.h"

namespace platform::cpu {
namespace {

std::atomic<guest_execution> g_run{run_guest};

}  // namespace

void set_guest_execution(guest_execution run)
{
    g_run.store(run ? run : run_guest);
}

void record_vm_exit(vmcs_region *v, uint32_t reason, uint32_t qualification)
{
    vmcs_set(v, VM_EXIT_REASON, reason);
    vmcs_set(v, EXIT_QUALIFICATION, qualification);
    // No guest ran, so event details left from an earlier exit are wiped.
    if (reason & kExitFailedEntry) {
        vmcs_set(v, VM_EXIT_INTR_INFO, 0);
        vmcs_set(v, IDT_VECTORING_INFO, 0);
    }
    vmcs_set(v, VM_ENTRY_INTR_INFO, vmcs_get(v, VM_ENTRY_INTR_INFO) & ~uint64_t(INTR_INFO_VALID));
}

void perform_vm_entry(vm_entry_request &r)
{
    uint32_t qualification = 0;
    if (!entry_guest_state_valid(r.vmcs, &qualification)) {
        record_vm_exit(r.vmcs, kExitFailedEntry | kExitReasonInvalidGuestState, qualification);
        return;
    }
    // Set only after the checks pass: a refused entry leaves a clear VMCS clear, still to be
    // started with VMLAUNCH.
    r.vmcs->launch_state = kLaunched;
    g_run.load()(r);
}

void run_vm_entry(vm_entry_request &r)
{
    pthread_mutex_unlock(&r.state->lock);
    perform_vm_entry(r);
    cli_on(r.cpu);
    pthread_mutex_lock(&r.state->lock);
    load_host_state(*r.state, r.vmcs);
}

void load_host_state(cpu_state &s, const vmcs_region *v)
{
    // ET is fixed to 1 on the processor, whatever the field holds.
    s.cr0 = static_cast<uint32_t>(vmcs_get(v, HOST_CR0)) | kCr0Et;
    s.cr3 = static_cast<uint32_t>(vmcs_get(v, HOST_CR3));
    s.cr4 = static_cast<uint32_t>(vmcs_get(v, HOST_CR4));
    // The reset value of DR7, with all breakpoints disabled.
    s.dr[7] = 0x400;
    s.debugctl = 0;
    s.sysenter_cs = vmcs_get(v, HOST_SYSENTER_CS);
    s.sysenter_esp = vmcs_get(v, HOST_SYSENTER_ESP);
    s.sysenter_eip = vmcs_get(v, HOST_SYSENTER_EIP);
    const uint32_t count = static_cast<uint32_t>(vmcs_get(v, VM_EXIT_MSR_LOAD_COUNT));
    for (uint32_t i = 0; i < count; i++) {
        const msr_area_entry *e = msr_area_at(v, VM_EXIT_MSR_LOAD_ADDR, i);
        // Also ends a count above 512, since msr_area_at returns null from index 512 on.
        if (!e)
            break;
        (void)model_wrmsr(s, e->index, e->value);  // one the model refuses stays as it was
    }
}

msr_area_entry *msr_area_at(const vmcs_region *v, uint32_t addr_field, uint32_t i)
{
    if (i >= 512)
        return nullptr;
    return static_cast<msr_area_entry *>(machine_to_host(vmcs_get(v, addr_field) + 16ull * i, 16));
}

}  // namespace platform::cpu
