// The local APIC as the unit tests of the rest of the core see it (made
// weak, like the paging stand-in): enabled at its default base with TPR 0,
// vCPU 0 takes PIC interrupts, the timer is masked, no vector is pending and
// vectors, register writes and IPIs sent to it are dropped. The local APIC's own tests link the real
// one.
#include "core/domain.h"
#include "core/hvm/io.h"
#include "core/hvm/vlapic.h"
#include "core/emulate/x86_emulate.h"

namespace vyr {

namespace {
int no_mmio_device(vcpu *, unsigned long)
{
    return 0;
}
}  // namespace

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

u32 vlapic_get_reg(vcpu *v, u32 reg)
{
    if (reg == APIC_ID)
        return static_cast<u32>(v->vcpu_id * 2) << 24;
    if (reg == APIC_LVTT)
        return APIC_LVT_MASKED;
    return 0;
}

void vlapic_set_reg(vcpu *, u32, u32)
{
}

void vlapic_EOI_set(vcpu *)
{
}

int vlapic_ipi(vcpu *, u32, u32)
{
    return X86EMUL_RC_OK;
}

bool vlapic_accept_pic_intr(vcpu *v)
{
    return v->vcpu_id == 0;
}

int vlapic_set_irq(vcpu *, u8, u8)
{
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

page_info *vlapic_regs_page(vcpu *)
{
    return nullptr;
}

}  // namespace vyr
