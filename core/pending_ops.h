// Operations of subsystems that build on this runtime and are not part of the
// image yet. The runtime calls them at the points where those subsystems
// plug in; until a subsystem provides its own, the image carries the
// placeholder of pending_ops.cpp with the result noted there. This header
// declares those operations only.
#pragma once

#include "core/emulate/cpu_user_regs.h"
#include "core/emulate/x86_emulate.h"
#include "core/mm.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;
struct hvm_ioreq_page;

// HVM: I/O request pages, resuming a virtual CPU, entering the guest.
[[nodiscard]] int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn);
void hvm_do_resume(vcpu *v);
extern "C" void vmx_asm_do_vmentry(void);
bool hvm_local_events_need_delivery(vcpu *v);
void pt_save_timer(vcpu *v);
void hvm_cpu_down();

// Guest paging.
void shadow_init_allocation(domain *d, unsigned int pages);
[[nodiscard]] int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn,
                                         unsigned int order);

// The HVM control operation.
long do_hvm_op(unsigned long op, void *arg);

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

// Guest paging: per-domain and per-vcpu set-up and teardown, and the
// guest-physical map. Until the paging layer is in the image, no domain is
// translated, lookups find nothing and removals have nothing to remove; HVM
// domains and additions to the map are refused.
enum p2m_type_t : int {
    p2m_invalid = 0,
    p2m_ram_rw = 1,
    p2m_ram_logdirty = 2,
    p2m_ram_ro = 3,
    p2m_mmio_dm = 4,
    p2m_mmio_direct = 5,
};
[[nodiscard]] int paging_domain_init(domain *d);
void paging_vcpu_init(vcpu *v);
void paging_teardown(domain *d);
void paging_final_teardown(domain *d);
mfn_t gfn_to_mfn(domain *d, unsigned long gfn, p2m_type_t *t);
void guest_physmap_remove_page(domain *d, unsigned long gfn, unsigned long mfn,
                               unsigned int order);

// --- Calls of the VMX engine into exit handling, guest timers, paging and
// the local APIC. Until those are in the image, exits land in a stop, an
// exception to inject crashes the domain, MSR accesses fault, the other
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
void paging_update_paging_modes(vcpu *v);
bool vlapic_hw_disabled(vcpu *v);
unsigned long vlapic_base_address(vcpu *v);
// --- end of the VMX engine's calls ---

}  // namespace vyr
