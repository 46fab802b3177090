#include "core/hvm/restart.h"

#include "core/arch/i387.h"
#include "core/domain.h"
#include "core/hvm/hvm.h"
#include "core/hvm/io.h"
#include "core/hvm/periodic_time.h"
#include "core/hvm/pit.h"
#include "core/hvm/rtc.h"
#include "core/hvm/support.h"
#include "core/hvm/vioapic.h"
#include "core/hvm/vlapic.h"
#include "core/hvm/vmcs.h"
#include "core/hvm/vmx_insn.h"
#include "core/hvm/vmx_ops.h"
#include "core/hvm/vpic.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/mm/paging.h"
#include "core/mm/shadow.h"

namespace vyr {

namespace {

bool request_in_flight(vcpu *v)
{
    vcpu_iodata *vio = get_ioreq(v);
    if (vio == nullptr)
        return false;
    const u8 *state = reinterpret_cast<const u8 *>(&vio->vp_ioreq) + 32;
    return (__atomic_load_n(state, __ATOMIC_ACQUIRE) & 0xF) != IOREQ_STATE_NONE ||
           v->arch.hvm_vcpu.io_state != HVMIO_none;
}

// Flat 32-bit segments, as the virtual CPU was made (its VMCS's start).
void set_power_on_segments(vcpu *v)
{
    segment_register reg{};
    reg.limit = 0xFFFFFFFF;
    reg.attr.bytes = 0xC9B;  // packed: G and D/B above the access byte
    hvm_set_segment_register(v, x86_seg_cs, &reg);
    reg.attr.bytes = 0xC93;
    static constexpr x86_segment data_segs[] = {x86_seg_ds, x86_seg_es, x86_seg_fs, x86_seg_gs,
                                                x86_seg_ss};
    for (x86_segment s : data_segs)
        hvm_set_segment_register(v, s, &reg);
    reg.limit = 0;
    reg.attr.bytes = 0x82;
    hvm_set_segment_register(v, x86_seg_ldtr, &reg);
    reg.limit = 0xFF;
    reg.attr.bytes = 0x8B;
    hvm_set_segment_register(v, x86_seg_tr, &reg);
    reg.limit = 0;
    reg.attr.bytes = 0;
    hvm_set_segment_register(v, x86_seg_gdtr, &reg);
    hvm_set_segment_register(v, x86_seg_idtr, &reg);
}

// The FPU as FNINIT leaves it. While the guest's state is live in the
// FPU it is reset there, else its next use starts from a fresh one.
void reset_fpu(vcpu *v)
{
    if (v->fpu_dirtied)
        init_fpu();
    else
        v->fpu_initialised = false;
}

void set_power_on_registers(vcpu *v)
{
    hvm_vcpu &hv = v->arch.hvm_vcpu;
    if (hvm_paging_enabled(v) && !v->domain->arch.hvm_domain.hap_enabled)
        hvm_put_guest_table(v);
    memset(&v->arch.guest_context, 0, sizeof(v->arch.guest_context));
    // The running virtual CPU's registers are the frame on its stack.
    cpu_user_regs &regs = *guest_cpu_user_regs();
    memset(&regs, 0, sizeof(regs));
    regs.eflags = 2;
    regs.eax = 1;
    hv.io_state = HVMIO_none;
    hvm_set_start_control_registers(v, X86_CR0_PE | X86_CR0_ET);
    set_power_on_segments(v);

    // No event from before the restart may reach the restarted guest.
    vmx_vmcs_enter(v);
    __vmwrite(VM_ENTRY_INTR_INFO, 0);
    __vmwrite(GUEST_INTERRUPTIBILITY_INFO, 0);
    __vmwrite(GUEST_ACTIVITY_STATE, 0);
    vmx_vmcs_exit(v);
    v->nmi_pending = false;
    reset_fpu(v);
}

void reset_platform(vcpu *v)
{
    domain *d = v->domain;
    vpic_reset(d);
    vioapic_reset(d);
    pit_reset(d);
    rtc_reset(d);
    vlapic_power_on(v);
    pt_reset(v);
    hvm_set_guest_tsc(v, 0);
}

}  // namespace

void hvm_restart_if_requested(vcpu *v)
{
    hvm_domain &hd = v->domain->arch.hvm_domain;
    if (!__atomic_load_n(&hd.restart_pending, __ATOMIC_ACQUIRE) || request_in_flight(v))
        return;
    hd.restart_pending = false;
    guest_printk(GLOG_INFO, v->domain->domain_id, "Restarting from the firmware.\n");
    // Shadows of the old guest's page tables would outlive the RAM the
    // firmware was written over.
    if (!hd.hap_enabled)
        shadow_blow_tables_per_domain(v->domain);
    set_power_on_registers(v);
    reset_platform(v);
    paging_update_paging_modes(v);
}

}  // namespace vyr
