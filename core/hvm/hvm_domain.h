// HVM state of a domain and of a virtual CPU.
#pragma once

#include "core/hvm/vmcs.h"
#include "core/spinlock.h"
#include "core/types.h"

namespace vyr {

struct page_info;

struct hvm_ioreq_page {
    spinlock_t lock;
    page_info *page;
    void *va;
};

// HVM parameters the VMX layer reads.
constexpr unsigned int HVM_PARAM_IDENT_PT = 12;
constexpr unsigned int HVM_PARAM_VM86_TSS = 15;
constexpr unsigned int HVM_NR_PARAMS = 16;

struct hvm_domain {
    hvm_ioreq_page ioreq;
    hvm_ioreq_page buf_ioreq;
    bool hap_enabled;  // chosen at creation (x86 domain state)

    // --- VMX engine: parameters and the VMX part ---
    u64 params[HVM_NR_PARAMS];
    struct vmx_domain vmx;
    // --- end of the VMX engine block ---
};

// HVM state of a virtual CPU. Only what the VMX engine uses so far; the
// HVM life cycle adds its own members.
struct hvm_vcpu {
    // --- VMX engine: control registers, TSC, debug state, the VMX part ---
    unsigned long guest_cr[5];  // as the guest sees them
    u64 guest_efer;
    unsigned long hw_cr[5];  // as loaded into the hardware
    u64 cache_tsc_offset;    // guest TSC minus host TSC
    unsigned long debugreg[8];  // the guest's DR0-DR3, DR6, DR7 while not loaded
    bool flag_dr_dirty;         // the guest's debug registers are loaded
    bool debug_state_latch;  // the domain's debugger flag as last applied
    union {
        struct arch_vmx_struct vmx;
    } u;
    // --- end of the VMX engine block ---
};

}  // namespace vyr
