// The MSR bitmap of a virtual CPU: which MSR accesses exit.
#include "core/domain.h"
#include "core/hvm/vmcs.h"

namespace vyr {

namespace {

// Bitmap layout: read intercepts of the low and high MSR ranges, then the
// write intercepts of both, 1 KB each.
constexpr unsigned int LOW_READ = 0x000, HIGH_READ = 0x400, LOW_WRITE = 0x800,
                       HIGH_WRITE = 0xC00;

}  // namespace

void vmx_disable_intercept_for_msr(vcpu *v, u32 msr)
{
    auto *bitmap = reinterpret_cast<u8 *>(v->arch.hvm_vcpu.u.vmx.msr_bitmap);
    if (bitmap == nullptr)
        return;
    unsigned int read, write;
    if (msr <= 0x1FFF) {
        read = LOW_READ;
        write = LOW_WRITE;
    } else if (msr >= 0xC0000000 && msr <= 0xC0001FFF) {
        msr &= 0x1FFF;
        read = HIGH_READ;
        write = HIGH_WRITE;
    } else {
        return;
    }
    u8 bit = static_cast<u8>(1u << (msr & 7));
    bitmap[read + msr / 8] &= static_cast<u8>(~bit);
    bitmap[write + msr / 8] &= static_cast<u8>(~bit);
}

}  // namespace vyr
