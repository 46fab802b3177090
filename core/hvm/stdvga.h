// The core's copy of the standard-VGA planes: the sequencer and graphics
// registers snooped on their way to the device model, and window accesses
// answered from the copy and queued on the buffered ring.
#pragma once

#include "core/spinlock.h"
#include "core/types.h"

struct ioreq;

namespace vyr {

struct domain;
struct page_info;

constexpr unsigned int STDVGA_VRAM_PAGES = 64;  // 256 KB: four planes of 64 KB

struct hvm_hw_stdvga {
    u8 sr_index;
    u8 sr[8];
    u8 gr_index;
    u8 gr[9];
    bool stdvga;  // sequencer register 7 is 0: no extended mode
    bool cache;   // the copy is valid and used
    u32 latch;
    page_info *vram_page[STDVGA_VRAM_PAGES];
    spinlock_t lock;
};

void stdvga_init(domain *d);
void stdvga_deinit(domain *d);
// Snoops writes; always X86EMUL_RC_CANNOT, so the device model sees them.
int stdvga_intercept_pio(int dir, u32 port, u32 bytes, u32 *val);
// X86EMUL_RC_OK when the request went onto the buffered ring.
int stdvga_intercept_mmio(::ioreq *p);

}  // namespace vyr
