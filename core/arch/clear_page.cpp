// Page clearing with non-temporal stores, which bypass the cache: a page
// being cleared is rarely read again soon.
#include "core/lib.h"

namespace vyr {

void clear_page_sse2(void *page)
{
    u32 *p = static_cast<u32 *>(page);
    for (int round = 0; round < 256; round++, p += 4)
        asm volatile("movnti %1, 0(%0)\n\t"
                     "movnti %1, 4(%0)\n\t"
                     "movnti %1, 8(%0)\n\t"
                     "movnti %1, 12(%0)"
                     :
                     : "r"(p), "r"(0u)
                     : "memory");
    asm volatile("sfence" ::: "memory");
}

}  // namespace vyr
