// The guest-visible MTRRs and PAT of an HVM virtual CPU, read through the
// MSR intercepts and never applied, and the domain's list of pinned
// cache-attribute ranges.
#pragma once

#include "core/list.h"
#include "core/types.h"

namespace vyr {

struct domain;
struct vcpu;

constexpr unsigned int MTRR_VAR_RANGES = 8;
constexpr unsigned int MTRR_FIXED_BYTES = 88;

struct mtrr_var_range {
    u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state {
    mtrr_var_range *var_ranges;
    u8 fixed_ranges[MTRR_FIXED_BYTES];
    u8 enabled;
    u8 have_fixed;
    u8 def_type;
    u64 mtrr_cap;
    bool overlapped;
};

struct hvm_mem_pinned_cacheattr_range {
    list_head list;
    u64 start, end;
    u32 type;
};

[[nodiscard]] int hvm_vcpu_cacheattr_init(vcpu *v);
void hvm_vcpu_cacheattr_destroy(vcpu *v);
void hvm_init_cacheattr_region_list(domain *d);
void hvm_destroy_cacheattr_region_list(domain *d);

u64 hvm_pat_cr(vcpu *v);
// An MTRR MSR (0xFE, 0x2FF, the fixed and the variable ranges) as the guest
// reads it; 0 for any other.
u64 hvm_mtrr_msr(vcpu *v, u32 msr);

}  // namespace vyr
