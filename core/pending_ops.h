// Operations of subsystems that build on this runtime and are not part of the
// image yet. The runtime calls them at the points where those subsystems
// plug in; until a subsystem provides its own, the image carries the
// placeholder of pending_ops.cpp with the result noted there. This header
// declares those operations only.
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

// HVM: I/O request pages, resuming a virtual CPU, entering the guest.
[[nodiscard]] int hvm_set_ioreq_page(domain *d, hvm_ioreq_page *iorp, unsigned long gmfn);
void hvm_do_resume(vcpu *v);
extern "C" void vmx_asm_do_vmentry(void);
void hvm_cpu_down();

<<<<<<< HEAD
// HVM life cycle and state of domains and virtual CPUs (core/hvm/).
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
=======
// The HVM control operation (issue 17).
long do_hvm_op(unsigned long op, void *arg);

// The register page of a virtual CPU's local APIC, or null (issue 18).
>>>>>>> hvm
page_info *vlapic_regs_page(vcpu *v);
// Guest-memory copies for an HVM caller: 0, or len on any failure.
[[nodiscard]] unsigned long copy_to_user_hvm(void *to, const void *from, unsigned int len);
[[nodiscard]] unsigned long copy_from_user_hvm(void *to, const void *from, unsigned int len);

<<<<<<< HEAD
// --- The VMX engine's exit handling and intercepts (core/hvm/). ---
extern "C" void vmx_asm_vmexit_handler(void);
void vmx_inject_hw_exception(vcpu *v, int trap, int error_code);
void vmx_cpuid_intercept(unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
                         unsigned int *edx);
void vmx_wbinvd_intercept();
int vmx_msr_read_intercept(cpu_user_regs *regs);
int vmx_msr_write_intercept(cpu_user_regs *regs);
void vmx_invlpg_intercept(unsigned long vaddr);

// --- Calls of the HVM layer into the subsystems that are not in the image
// yet. Until they are, each placeholder says what it stands in for. ---

=======
// --- Calls of the HVM layer into the subsystems that are not in the image
// yet. Until they are, each placeholder says what it stands in for. ---

// Platform time, interrupt routing, PIC, IOAPIC, PIT (issue 17).
void hvm_init_guest_time(domain *d);
void hvm_migrate_timers(vcpu *v);
void vpic_init(domain *d);
[[nodiscard]] int vioapic_init(domain *d);
void vioapic_deinit(domain *d);
void pit_init(vcpu *v, unsigned long cpu_khz);
void pit_deinit(domain *d);
void pt_update_irq(vcpu *v);
void pt_reset(vcpu *v);
struct hvm_intack;
hvm_intack hvm_vcpu_has_pending_irq(vcpu *v);
[[nodiscard]] bool hvm_vcpu_ack_pending_irq(vcpu *v, hvm_intack intack);
void pt_intr_post(vcpu *v, hvm_intack intack);
void hvm_maybe_deassert_evtchn_irq();

>>>>>>> hvm
// Local APIC, RTC, HPET, PM timer, VGA cache, MTRR and PAT, Viridian
// (issue 18).
[[nodiscard]] int vlapic_init(vcpu *v);
void vlapic_destroy(vcpu *v);
bool vlapic_enabled(vcpu *v);
bool vlapic_hw_disabled(vcpu *v);
unsigned long vlapic_base_address(vcpu *v);
u64 vlapic_base_msr(vcpu *v);
void vlapic_msr_set(vcpu *v, u64 value);
u32 vlapic_get_tpr(vcpu *v);
// What the IOAPIC, the PIC and the periodic timers ask of a vCPU's LAPIC.
constexpr u32 APIC_ID = 0x20;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVT_MASKED = 1u << 16;
u32 vlapic_get_reg(vcpu *v, u32 reg);
bool vlapic_accept_pic_intr(vcpu *v);
// 1 when the IRR bit was newly set; trig 1 is level.
int vlapic_set_irq(vcpu *v, u8 vector, u8 trig);
int vlapic_has_pending_irq(vcpu *v);
int vlapic_ack_pending_irq(vcpu *v, u8 vector);
bool vlapic_match_logical_addr(vcpu *v, u8 mda);
// The LAPIC chosen by lowest-priority delivery among the vCPUs of bitmap.
vcpu *apic_round_robin(domain *d, u8 vector, u32 bitmap);
void rtc_migrate_timers(vcpu *v);
void vlapic_set_tpr(vcpu *v, u32 tpr);
void rtc_init(domain *d);
void rtc_deinit(domain *d);
void stdvga_init(domain *d);
void stdvga_deinit(domain *d);
void pmtimer_init(vcpu *v);
void pmtimer_deinit(domain *d);
void hpet_init(vcpu *v);
void hpet_deinit(domain *d);
void hvm_init_cacheattr_region_list(domain *d);
void hvm_destroy_cacheattr_region_list(domain *d);
[[nodiscard]] int hvm_vcpu_cacheattr_init(vcpu *v);
void hvm_vcpu_cacheattr_destroy(vcpu *v);
u64 hvm_pat_cr(vcpu *v);
u64 hvm_mtrr_msr(vcpu *v, u32 msr);
int cpuid_viridian_leaves(unsigned int leaf, unsigned int *eax, unsigned int *ebx,
                          unsigned int *ecx, unsigned int *edx);
int rdmsr_viridian_regs(u32 idx, u32 *eax, u32 *edx);
int wrmsr_viridian_regs(u32 idx, u32 eax, u32 edx);
int viridian_hypercall(cpu_user_regs *regs);
// --- end of the HVM layer's calls ---

}  // namespace vyr
