// Operations of subsystems that build on this runtime and are not part of the
// image yet. The runtime calls them at the points where those subsystems
// plug in; until a subsystem provides its own, the image carries the
// placeholder of pending_ops.cpp with the result noted there.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/emulate/x86_emulate.h"
#include "core/mm.h"
#include "core/mm/p2m.h"
#include "core/mm/paging.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;
struct hvm_ioreq_page;

// x86 domain and virtual-CPU state (core/arch/domain.cpp).
[[nodiscard]] int arch_domain_create(domain *d, unsigned int flags);
void arch_domain_destroy(domain *d);
[[nodiscard]] int vcpu_initialise(vcpu *v);

// Event channels (core/event_channel.cpp).
[[nodiscard]] int evtchn_init(domain *d);
void evtchn_destroy(domain *d);

// HVM: I/O request pages, resuming a virtual CPU, entering the guest.
[[nodiscard]] int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn);
void vmx_do_resume(vcpu *v);
void hvm_do_resume(vcpu *v);
extern "C" void vmx_asm_do_vmentry(void);
bool hvm_local_events_need_delivery(vcpu *v);
void pt_save_timer(vcpu *v);
void hvm_cpu_down();
// The guest TLBs of hardware virtualisation on a local full flush. The VMX
// layer flushes them itself until it takes part in local flushes, so there
// is nothing to do; inline, as the host builds' flush code calls it too.
inline void hvm_flush_guest_tlbs()
{
}


// Control operations (memory_op: core/memory.cpp; domctl: core/domctl.cpp;
// version: core/version.cpp).
long do_memory_op(unsigned long cmd, void *arg);
long do_hvm_op(unsigned long op, void *arg);
long do_domctl(void *u_domctl);
long do_vyr_version(int cmd, void *arg);

// Register dump of the guest frame (crash reports; core/arch/register_dump.cpp).
void show_execution_state(const cpu_user_regs *regs);

// HVM life cycle and state of domains and virtual CPUs. Until the HVM layer
// is in the image, set-up has nothing to do, HAP is not offered, the guest's
// control registers read 0 and no local APIC page exists.
// (HAP support and the local-APIC map failure flag: core/hvm/hvm.h, vmx.h.)
[[nodiscard]] int hvm_domain_initialise(domain *d);
void hvm_domain_relinquish_resources(domain *d);
void hvm_domain_destroy(domain *d);
[[nodiscard]] int hvm_vcpu_initialise(vcpu *v);
void hvm_vcpu_destroy(vcpu *v);
// Writes the HVM hypercall stubs over a page already filled with 0xCC.
void hvm_hypercall_page_initialise(domain *d, void *page);
// The guest's control register n (0, 2, 3, 4) as the HVM layer keeps it.
unsigned long hvm_guest_cr(vcpu *v, unsigned int n);
void hvm_get_segment_register(vcpu *v, x86_segment seg, segment_register *reg);
// The register page of a virtual CPU's local APIC, or null.
page_info *vlapic_regs_page(vcpu *v);
// Guest-memory copies for an HVM caller: 0, or len on any failure.
[[nodiscard]] unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len);
[[nodiscard]] unsigned long copy_from_user_hvm(void *to, const void *from, unsigned int len);

// VMX enablement on a CPU at the end of its identification.
void start_vmx();

// --- Calls of the VMX engine into exit handling, guest timers, paging and
// the local APIC. Until those are in the image, exits land in a stop, the
// intercepts do nothing, no timer moves, paging modes stay as they are and
// the local APIC reads as enabled at its default base. ---
extern "C" void vmx_asm_vmexit_handler(void);
void vmx_inject_hw_exception(vcpu *v, int trap, int error_code);
void vmx_cpuid_intercept(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                         unsigned int *edx);
void vmx_wbinvd_intercept();
int vmx_msr_read_intercept(cpu_user_regs *regs);
int vmx_msr_write_intercept(cpu_user_regs *regs);
void vmx_invlpg_intercept(unsigned long vaddr);
void hvm_migrate_timers(vcpu *v);
bool vlapic_hw_disabled(vcpu *v);
unsigned long vlapic_base_address(vcpu *v);
// --- end of the VMX engine's calls ---

// HVM services the shadow code uses: guest-virtual copies (0 okay, 1 the
// address did not translate and #PF was injected, 2 not RAM), segment
// checks, and MMIO faults handed to the device model.
enum hvm_copy_result : int {
    HVMCOPY_okay = 0,
    HVMCOPY_bad_gva_to_gfn = 1,
    HVMCOPY_bad_gfn_to_mfn = 2,
};
enum hvm_access_type : int {
    hvm_access_insn_fetch = 0,
    hvm_access_none = 1,
    hvm_access_read = 2,
    hvm_access_write = 3,
};
hvm_copy_result hvm_copy_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec);
hvm_copy_result hvm_fetch_from_guest_virt(void *buf, unsigned long vaddr, int size, u32 pfec);
hvm_copy_result hvm_fetch_from_guest_virt_nofault(void *buf, unsigned long vaddr, int size, u32 pfec);
int hvm_virtual_to_linear_addr(x86_segment seg, segment_register *reg, unsigned long offset,
                               unsigned int bytes, hvm_access_type access_type, unsigned int addr_size,
                               unsigned long *linear_addr);
int handle_mmio_with_translation(unsigned long gva, unsigned long gpfn);

}  // namespace vyr
