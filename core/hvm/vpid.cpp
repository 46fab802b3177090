// VPID blocks: each domain takes 32 consecutive VPIDs, one per virtual CPU.
#include "core/bitops.h"
#include "core/console.h"
#include "core/domain.h"
#include "core/hvm/vmx.h"

namespace vyr {

// 2048 blocks; block 0 (VPID 0) is the host's and is marked at creation.
unsigned long *vpid_bitmap;

namespace {
constexpr int EBUSY = 16;
constexpr unsigned int VPID_BLOCKS = 2048;
constexpr unsigned int VPID_BLOCK_SIZE = 32;
}  // namespace

int vmx_alloc_vpid(domain *d)
{
    // The map exists exactly when VPID is in use.
    if (vpid_bitmap == nullptr)
        return 0;
    unsigned int idx;
    do {
        idx = __find_first_zero_bit(vpid_bitmap, VPID_BLOCKS);
        if (idx >= VPID_BLOCKS) {
            printk("<1>%s:%d: VMX VPID space exhausted.\n", __FILE__, __LINE__);
            return -EBUSY;
        }
    } while (test_and_set_bit(idx, vpid_bitmap));
    d->arch.hvm_domain.vmx.vpid_base = idx * VPID_BLOCK_SIZE;
    return 0;
}

void vmx_free_vpid(domain *d)
{
    unsigned long base = d->arch.hvm_domain.vmx.vpid_base;
    // Base 0 means no block: block 0 belongs to the host.
    if (vpid_bitmap == nullptr || base == 0)
        return;
    clear_bit(base / VPID_BLOCK_SIZE, vpid_bitmap);
    d->arch.hvm_domain.vmx.vpid_base = 0;
}

}  // namespace vyr
