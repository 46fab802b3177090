// HVM enablement: the operations table and the shared I/O bitmaps.
#include "core/hvm/hvm.h"

#include "core/bug.h"
#include "core/console.h"
#include "core/hvm/vmx.h"
#include "core/lib.h"
#include "core/mm.h"
#include "core/page_alloc.h"

namespace vyr {

hvm_function_table hvm_funcs;
u8 *hvm_io_bitmap;
bool hvm_enabled;

namespace {
constexpr unsigned int PORT_POST_CODE = 0x80;
}

void hvm_enable(const hvm_function_table *table)
{
    BUG_ON(hvm_enabled);
    printk("HVM: %s enabled\n", table->name);

    if (!hvm_io_bitmap) {
        hvm_io_bitmap = static_cast<u8 *>(alloc_vyrheap_pages(1));
        BUG_ON(!hvm_io_bitmap);
    }
    // Every port exits but the POST-code port, which reaches the host's.
    memset(hvm_io_bitmap, 0xFF, 2 * PAGE_SIZE);
    hvm_io_bitmap[PORT_POST_CODE / 8] &= static_cast<u8>(~(1u << (PORT_POST_CODE % 8)));

    hvm_funcs = *table;
    hvm_enabled = true;

    if (!hvm_funcs.hap_supported) {
        printk("HVM: Hardware Assisted Paging not detected.\n");
    } else if (opt_hap_enabled) {
        printk("HVM: Hardware Assisted Paging detected and enabled.\n");
    } else {
        hvm_funcs.hap_supported = 0;
        printk("HVM: Hardware Assisted Paging detected but disabled.\n");
    }
}

}  // namespace vyr
