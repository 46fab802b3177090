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

void hvm_cpu_down();

// The register page of a virtual CPU's local APIC, or null (issue 18).
page_info *vlapic_regs_page(vcpu *v);

// --- Calls of the HVM layer into the subsystems that are not in the image
// yet. Until they are, each placeholder says what it stands in for. ---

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
