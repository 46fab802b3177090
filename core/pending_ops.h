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

// Interrupt delivery and guest timers (issue 17).
bool hvm_local_events_need_delivery(vcpu *v);
void pt_save_timer(vcpu *v);
void hvm_cpu_down();

// The HVM control operation (issue 17).
long do_hvm_op(unsigned long op, void *arg);

// The register page of a virtual CPU's local APIC, or null (issue 18).
page_info *vlapic_regs_page(vcpu *v);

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
