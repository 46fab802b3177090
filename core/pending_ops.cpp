// Placeholders, in the image only, for the operations of subsystems that are
// not part of it yet (see pending_ops.h). Each gives the plainest result that
// keeps the runtime going and is removed when its subsystem arrives.
#include "core/pending_ops.h"

#include "core/bug.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/realmode.h"
#include "core/hvm/support.h"
#include "core/mm.h"
<<<<<<< HEAD
#include "core/lib.h"
#include "core/xmalloc.h"

namespace vyr {

=======

namespace vyr {

bool hvm_local_events_need_delivery(vcpu *)
{
    return false;
}

void pt_save_timer(vcpu *)
{
}

>>>>>>> hvm
void hvm_cpu_down()
{
}

<<<<<<< HEAD
=======
long do_hvm_op(unsigned long, void *)
{
    return -38;
}

>>>>>>> hvm
page_info *vlapic_regs_page(vcpu *)
{
    return nullptr;
}

// --- The HVM layer's calls into subsystems not in the image yet (see
// pending_ops.h). ---

<<<<<<< HEAD
=======
// Platform time, interrupt routing, PIC, IOAPIC, PIT (issue 17): no
// interrupt is ever pending and no timer runs.
void hvm_init_guest_time(domain *)
{
}

void hvm_migrate_timers(vcpu *)
{
}

void vpic_init(domain *)
{
}

int vioapic_init(domain *)
{
    return 0;
}

void vioapic_deinit(domain *)
{
}

void pit_init(vcpu *, unsigned long)
{
}

void pit_deinit(domain *)
{
}

void pt_update_irq(vcpu *)
{
}

void pt_reset(vcpu *)
{
}

hvm_intack hvm_vcpu_has_pending_irq(vcpu *)
{
    return {hvm_intsrc_none, 0};
}

bool hvm_vcpu_ack_pending_irq(vcpu *, hvm_intack)
{
    return false;
}

void pt_intr_post(vcpu *, hvm_intack)
{
}

void hvm_maybe_deassert_evtchn_irq()
{
}

>>>>>>> hvm
namespace {
int no_mmio_device(vcpu *, unsigned long)
{
    return 0;
}
}  // namespace

// Local APIC, RTC, HPET, PM timer, VGA cache, MTRR and PAT, Viridian
// (issue 18): the local APIC reads as enabled at its default base with TPR
// 0, the guest has no MTRRs to read, no Viridian leaf or MSR exists.
int vlapic_init(vcpu *)
{
    return 0;
}

void vlapic_destroy(vcpu *)
{
}

bool vlapic_enabled(vcpu *)
{
    return true;
}

bool vlapic_hw_disabled(vcpu *)
{
    return false;
}

unsigned long vlapic_base_address(vcpu *)
{
    return 0xFEE00000;
}

u64 vlapic_base_msr(vcpu *v)
{
    return 0xFEE00800ull | (v->vcpu_id == 0 ? 0x100 : 0);
}

void vlapic_msr_set(vcpu *, u64)
{
}

namespace {
u32 placeholder_tpr;
}  // namespace

u32 vlapic_get_tpr(vcpu *)
{
    return placeholder_tpr;
}

void vlapic_set_tpr(vcpu *, u32 tpr)
{
    placeholder_tpr = tpr & 0xFF;
}

const hvm_mmio_handler vlapic_mmio_handler = {no_mmio_device, nullptr, nullptr};

// Until the local APIC exists, interrupts reach the guest through the PIC
// only: vCPU 0 takes PIC interrupts (virtual-wire mode), IDs are the reset
// ones, the LAPIC timer is masked and a vector sent to a LAPIC is dropped,
// which the first drop says.
u32 vlapic_get_reg(vcpu *v, u32 reg)
{
    if (reg == APIC_ID)
        return static_cast<u32>(v->vcpu_id * 2) << 24;
    if (reg == APIC_LVTT)
        return APIC_LVT_MASKED;
    return 0;
}

bool vlapic_accept_pic_intr(vcpu *v)
{
    return v->vcpu_id == 0;
}

int vlapic_set_irq(vcpu *, u8, u8)
{
    static bool told;
    if (!__atomic_exchange_n(&told, true, __ATOMIC_SEQ_CST))
        printk("vlapic_set_irq: no local APIC in this image yet: vectors for it are dropped\n");
    return 0;
}

int vlapic_has_pending_irq(vcpu *)
{
    return -1;
}

int vlapic_ack_pending_irq(vcpu *, u8)
{
    return 0;
}

bool vlapic_match_logical_addr(vcpu *, u8)
{
    return false;
}

vcpu *apic_round_robin(domain *, u8, u32)
{
    return nullptr;
}

void rtc_migrate_timers(vcpu *)
{
}

void rtc_init(domain *)
{
}

void rtc_deinit(domain *)
{
}

void stdvga_init(domain *)
{
}

void stdvga_deinit(domain *)
{
}

void pmtimer_init(vcpu *)
{
}

void pmtimer_deinit(domain *)
{
}

void hpet_init(vcpu *)
{
}

void hpet_deinit(domain *)
{
}

void hvm_init_cacheattr_region_list(domain *)
{
}

void hvm_destroy_cacheattr_region_list(domain *)
{
}

int hvm_vcpu_cacheattr_init(vcpu *)
{
    return 0;
}

void hvm_vcpu_cacheattr_destroy(vcpu *)
{
}

u64 hvm_pat_cr(vcpu *)
{
    return 0x0007040600070406ull;
}

u64 hvm_mtrr_msr(vcpu *, u32)
{
    return 0;
}

int cpuid_viridian_leaves(unsigned int, unsigned int *, unsigned int *, unsigned int *,
                          unsigned int *)
{
    return 0;
}

int rdmsr_viridian_regs(u32, u32 *, u32 *)
{
    return 0;
}

int wrmsr_viridian_regs(u32, u32, u32)
{
    return 0;
}

int viridian_hypercall(cpu_user_regs *regs)
{
    regs->eax = static_cast<u32>(-38);
    return HVM_HCALL_completed;
}
// --- end of the HVM layer's calls ---


}  // namespace vyr
