// Segment registers between the emulator's form and the VMCS's, and their
// vm86 form while the guest runs with CR0.PE clear.
#include "core/domain.h"
#include "core/hvm/vmx_ops.h"

namespace vyr {

namespace {
constexpr u32 AR_UNUSABLE = 1u << 16;
constexpr u32 AR_GRANULARITY = 1u << 15;
constexpr u32 AR_PRESENT = 1u << 7;
constexpr u32 AR_TSS_BUSY = 1u << 1;
}  // namespace

u16 vmx_ar_to_attr(u32 ar)
{
    segment_attributes_t attr;
    attr.bytes = static_cast<u16>((ar & 0xFF) | ((ar >> 4) & 0xF00));
    if (ar & AR_UNUSABLE)
        attr.fields.p = 0;
    return attr.bytes;
}

u32 vmx_attr_to_ar(x86_segment seg, const segment_register &reg)
{
    u32 ar = reg.attr.bytes;
    ar = ((ar & 0xF00) << 4) | (ar & 0xFF);
    if (!(ar & AR_PRESENT))
        ar |= AR_UNUSABLE;
    // The limit is kept in bytes: a limit of 1 MB or more needs pages.
    if (reg.limit >= 0x100000)
        ar |= AR_GRANULARITY;
    else
        ar &= ~AR_GRANULARITY;
    if (seg == x86_seg_tr)
        ar |= AR_TSS_BUSY;
    return ar;
}

// vm86 form of the guest's segments while its CR0.PE is clear: a segment
// that cannot be represented stays as it is and its bit in the mask sends
// the guest to the emulator.
void vmx_realmode_set_segment(vcpu *v, x86_segment seg, segment_register *reg)
{
    arch_vmx_struct &vmx = v->arch.hvm_vcpu.u.vmx;
    vmx.vm86_saved_seg[seg] = *reg;
    u16 bit = static_cast<u16>(1u << seg);

    if (seg == x86_seg_tr) {
        u64 tss = v->domain->arch.hvm_domain.params[HVM_PARAM_VM86_TSS];
        if (tss != 0) {
            reg->sel = 0;
            reg->attr.bytes = 0x8B;
            reg->limit = 0xFF;
            reg->base = tss;
            vmx.vm86_segment_mask &= ~bit;
        } else {
            vmx.vm86_segment_mask |= bit;
        }
        return;
    }
    if (reg->base < 0x100000 && (reg->base & 0xF) == 0 && reg->limit >= 0xFFFF &&
        reg->attr.fields.p) {
        reg->sel = static_cast<u16>(reg->base >> 4);
        reg->attr.bytes = 0xF3;
        reg->limit = 0xFFFF;
        vmx.vm86_segment_mask &= ~bit;
    } else {
        vmx.vm86_segment_mask |= bit;
    }
}

// The guest's view of a segment held in vm86 form.
void vmx_realmode_get_segment(vcpu *v, x86_segment seg, segment_register *reg)
{
    arch_vmx_struct &vmx = v->arch.hvm_vcpu.u.vmx;
    segment_register &saved = vmx.vm86_saved_seg[seg];
    if (seg == x86_seg_tr) {
        *reg = saved;
        return;
    }
    if (reg->base != saved.base || seg == x86_seg_ss) {
        // The guest has reloaded it since.
        reg->attr.bytes = seg == x86_seg_cs ? 0x9B : 0x93;
        saved = *reg;
        return;
    }
    *reg = saved;
    reg->sel = static_cast<u16>(saved.base >> 4);
}

}  // namespace vyr
