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

void hvm_cpu_down();

// Guest paging.
void shadow_init_allocation(domain *d, unsigned int pages);
[[nodiscard]] int guest_physmap_add_page(domain *d, unsigned long gfn, unsigned long mfn,
                                         unsigned int order);

// The register page of a virtual CPU's local APIC, or null (issue 18).
page_info *vlapic_regs_page(vcpu *v);

// Guest paging: per-domain and per-vcpu set-up and teardown, and the
// guest-physical map. Until the paging layer is in the image, the map is one
// flat table of the guest's RAM (issue 15).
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

// --- Calls of the HVM layer into the subsystems that are not in the image
// yet. Until they are, each placeholder says what it stands in for. ---

// Guest paging (issue 15, issue 16): no guest paging is modelled, so guest
// paging off translates one to one and with it on nothing translates; no
// fault is the shadow code's; paging modes stay as they are.
void paging_update_paging_modes(vcpu *v);
[[nodiscard]] int paging_enable(domain *d, u32 mode);
[[nodiscard]] int paging_fault(unsigned long va, cpu_user_regs *regs);
[[nodiscard]] int paging_invlpg(vcpu *v, unsigned long va);
constexpr unsigned long INVALID_GFN = ~0ul;
unsigned long paging_gva_to_gfn(vcpu *v, unsigned long va, u32 *pfec);
void paging_update_cr3(vcpu *v);
void paging_mark_dirty(domain *d, unsigned long mfn);
unsigned long domain_get_maximum_gpfn(domain *d);
p2m_type_t p2m_change_type(domain *d, unsigned long gfn, p2m_type_t ot, p2m_type_t nt);
void paging_process_dying(vcpu *v);
void sh_remove_shadows(vcpu *v, mfn_t gmfn, int fast, int all);
[[nodiscard]] int shadow_track_dirty_vram(domain *d, unsigned long begin_pfn, unsigned long nr,
                                          void *dirty_bitmap);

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
