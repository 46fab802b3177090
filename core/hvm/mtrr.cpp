// The guest-visible MTRR and PAT state.
#include "core/hvm/mtrr.h"

#include "core/domain.h"
#include "core/lib.h"
#include "core/xmalloc.h"

namespace vyr {

namespace {

constexpr u64 MTRR_CAP = 0x508;  // 8 variable ranges, fixed ranges, write-combining
constexpr u64 PAT_POWER_ON = 0x0007040600070406ull;

// The eight fixed-range bytes of a fixed-range MSR, or -1.
int fixed_index(u32 msr)
{
    if (msr == 0x250)
        return 0;
    // MSR 0x250 covers bytes 0-7, so 0x258 starts at byte 8 and 0x259 at byte 16.
    if (msr == 0x258 || msr == 0x259)
        return static_cast<int>(msr - 0x258 + 1) * 8;
    // Carries on at byte 24; 0x26F gives (7 + 3) * 8 = 80, whose eight bytes end at 87, the last
    // of MTRR_FIXED_BYTES.
    if (msr >= 0x268 && msr <= 0x26F)
        return static_cast<int>(msr - 0x268 + 3) * 8;
    return -1;
}

// Runs from the highest byte down, so that the first byte ends up in bits 0-7: bytes 1, 2, 3 and
// so on yield a value ending in 030201.
u64 fixed_msr(const mtrr_state &m, int first)
{
    u64 value = 0;
    for (int i = 7; i >= 0; i--)
        value = value << 8 | m.fixed_ranges[first + i];
    return value;
}

}  // namespace

int hvm_vcpu_cacheattr_init(vcpu *v)
{
    mtrr_state &m = v->arch.hvm_vcpu.mtrr;
    // Done before the allocation, so that a failure leaves zeroed state. The variable ranges need
    // their own memset, being a separate allocation.
    memset(&m, 0, sizeof(m));
    m.var_ranges = xmalloc_array<mtrr_var_range>(MTRR_VAR_RANGES);
    if (m.var_ranges == nullptr)
        return -12;
    memset(m.var_ranges, 0, sizeof(mtrr_var_range) * MTRR_VAR_RANGES);
    m.mtrr_cap = MTRR_CAP;
    v->arch.hvm_vcpu.pat_cr = PAT_POWER_ON;
    return 0;
}

void hvm_vcpu_cacheattr_destroy(vcpu *v)
{
    mtrr_state &m = v->arch.hvm_vcpu.mtrr;
    xfree(m.var_ranges);
    // hvm_mtrr_msr checks this pointer, so reading a variable range after the release gives 0
    // instead of touching freed memory.
    m.var_ranges = nullptr;
}

void hvm_init_cacheattr_region_list(domain *d)
{
    INIT_LIST_HEAD(&d->arch.hvm_domain.pinned_cacheattr_ranges);
}

void hvm_destroy_cacheattr_region_list(domain *d)
{
    list_head *head = &d->arch.hvm_domain.pinned_cacheattr_ranges;
    // Takes the first entry afresh on every pass, since the entry just freed can't be used to find
    // the next one. The list head must have been initialised, even for an empty list.
    while (!list_empty(head)) {
        auto *range = list_entry(head->next, hvm_mem_pinned_cacheattr_range, list);
        list_del(&range->list);
        xfree(range);
    }
}

u64 hvm_pat_cr(vcpu *v)
{
    return v->arch.hvm_vcpu.pat_cr;
}

u64 hvm_mtrr_msr(vcpu *v, u32 msr)
{
    const mtrr_state &m = v->arch.hvm_vcpu.mtrr;
    if (msr == 0xFE)
        return m.mtrr_cap;
    // The default type is in the low bits and the enable bits start at bit 10: enabled 3 with type
    // 6 reads as 0xC06.
    if (msr == 0x2FF)
        return static_cast<u64>(m.enabled) << 10 | m.def_type;
    int fixed = fixed_index(msr);
    if (fixed >= 0)
        return fixed_msr(m, fixed);
    // Each range takes two MSRs, the even one its base and the odd one its mask: 0x20F is the mask
    // of range (0x20F - 0x200) / 2 = 7, the last.
    if (msr >= 0x200 && msr <= 0x20F && m.var_ranges != nullptr) {
        const mtrr_var_range &r = m.var_ranges[(msr - 0x200) / 2];
        if (msr & 1)
            return static_cast<u64>(r.mask_hi) << 32 | r.mask_lo;
        return static_cast<u64>(r.base_hi) << 32 | r.base_lo;
    }
    return 0;
}

}  // namespace vyr
