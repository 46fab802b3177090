// The local APIC of an HVM virtual CPU: a 4 KB register page at the address
// of its APIC base MSR, interrupt request and in-service logic, priorities,
// inter-processor interrupts and the timer on the periodic-timer core.
#pragma once

#include "core/hvm/periodic_time.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;
struct page_info;

// Register offsets in the page.
constexpr u32 APIC_ID = 0x20;
constexpr u32 APIC_LVR = 0x30;
constexpr u32 APIC_TASKPRI = 0x80;
constexpr u32 APIC_PROCPRI = 0xA0;
constexpr u32 APIC_EOI = 0xB0;
constexpr u32 APIC_LDR = 0xD0;
constexpr u32 APIC_DFR = 0xE0;
constexpr u32 APIC_SPIV = 0xF0;
constexpr u32 APIC_ISR = 0x100;
constexpr u32 APIC_TMR = 0x180;
constexpr u32 APIC_IRR = 0x200;
constexpr u32 APIC_ESR = 0x280;
constexpr u32 APIC_ICR = 0x300;
constexpr u32 APIC_ICR2 = 0x310;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVTTHMR = 0x330;
constexpr u32 APIC_LVTPC = 0x340;
constexpr u32 APIC_LVT0 = 0x350;
constexpr u32 APIC_LVT1 = 0x360;
constexpr u32 APIC_LVTERR = 0x370;
constexpr u32 APIC_TMICT = 0x380;
constexpr u32 APIC_TMCCT = 0x390;
constexpr u32 APIC_TDCR = 0x3E0;
constexpr u32 APIC_LVT_MASKED = 1u << 16;
constexpr u32 APIC_LVT_TIMER_PERIODIC = 1u << 17;

constexpr u32 VLAPIC_HW_DISABLED = 1u << 0;
constexpr u32 VLAPIC_SW_DISABLED = 1u << 1;
constexpr u64 MSR_IA32_APICBASE_ENABLE = 1u << 11;
constexpr u64 MSR_IA32_APICBASE_BSP = 1u << 8;

struct hvm_hw_lapic {
    u64 apic_base_msr;
    u32 disabled;  // VLAPIC_HW_DISABLED, VLAPIC_SW_DISABLED
    u32 timer_divisor;
};

struct vlapic {
    hvm_hw_lapic hw;
    u8 *regs;  // the register page
    periodic_time pt;
    s_time_t timer_last_update;
    bool init_pending;  // an INIT's reset waits for the next entry of this vCPU
};

[[nodiscard]] int vlapic_init(vcpu *v);
void vlapic_destroy(vcpu *v);
void vlapic_reset(vcpu *v);
// The state of power-on: reset registers and the default base MSR.
void vlapic_power_on(vcpu *v);
// Runs the reset an INIT deferred, if any; false while it must wait.
bool vlapic_init_action(vcpu *v);

bool vlapic_enabled(vcpu *v);
bool vlapic_hw_disabled(vcpu *v);
unsigned long vlapic_base_address(vcpu *v);
u64 vlapic_base_msr(vcpu *v);
void vlapic_msr_set(vcpu *v, u64 value);
page_info *vlapic_regs_page(vcpu *v);

u32 vlapic_get_reg(vcpu *v, u32 reg);
void vlapic_set_reg(vcpu *v, u32 reg, u32 value);
u32 vlapic_get_tpr(vcpu *v);
void vlapic_set_tpr(vcpu *v, u32 tpr);

// 1 when the IRR bit was newly set; trig 1 is level.
int vlapic_set_irq(vcpu *v, u8 vector, u8 trig);
int vlapic_has_pending_irq(vcpu *v);
int vlapic_ack_pending_irq(vcpu *v, u8 vector);
bool vlapic_accept_pic_intr(vcpu *v);
bool vlapic_match_logical_addr(vcpu *v, u8 mda);
// The vCPU chosen by lowest-priority delivery among those of bitmap.
vcpu *apic_round_robin(domain *d, u8 vector, u32 bitmap);
void vlapic_EOI_set(vcpu *v);
// X86EMUL_RC_OK, or X86EMUL_RC_AGAIN when the write must be repeated.
int vlapic_ipi(vcpu *v, u32 icr_low, u32 icr_high);

}  // namespace vyr
