// The VMX hypercall page: one 32-byte stub per hypercall number.
#include "core/hvm/vmx_ops.h"

namespace vyr {

namespace {
constexpr unsigned int HYPERCALL_STUBS = 128;
constexpr unsigned int STUB_SIZE = 32;
// Stub 23 is not offered to the guest: calling it faults.
constexpr unsigned int IRET_STUB = 23;
}  // namespace

void vmx_init_hypercall_page(domain *, void *hypercall_page)
{
    auto *page = static_cast<u8 *>(hypercall_page);
    for (unsigned int i = 0; i < HYPERCALL_STUBS; i++) {
        u8 *p = page + i * STUB_SIZE;
        p[0] = 0xB8;  // mov $i, %eax
        p[1] = static_cast<u8>(i);
        p[2] = static_cast<u8>(i >> 8);
        p[3] = static_cast<u8>(i >> 16);
        p[4] = static_cast<u8>(i >> 24);
        p[5] = 0x0F;  // vmcall
        p[6] = 0x01;
        p[7] = 0xC1;
        p[8] = 0xC3;  // ret
    }
    u8 *iret = page + IRET_STUB * STUB_SIZE;
    iret[0] = 0x0F;  // ud2
    iret[1] = 0x0B;
}

}  // namespace vyr
