// Debug key 'm': free memory of each heap zone.
#include "core/console.h"
#include "core/keyhandler.h"
#include "core/arch/numa.h"
#include "core/page_alloc.h"

namespace vyr {

namespace {

// Prints kilobytes: a page is 4 kB, so a page count shifted left by 2 gives them, 3 pages being 12
// kB.
void pagealloc_info(unsigned char)
{
    printk("Physical memory information:\n");
    printk("    Vyr heap: %lukB free\n", avail_heap_pages(MEMZONE_VYR, MEMZONE_VYR, NUMA_NO_NODE) << 2);
    unsigned long total = 0;
    for (unsigned int zone = 1; zone < NR_ZONES; zone++) {
        // At this zone the sum so far is printed as DMA heap and restarted, so the last line
        // covers only the zones from here up. With 4 kB pages and dma_bitsize 30 that is zone 18.
        if (zone + PAGE_SHIFT == dma_bitsize) {
            printk("    DMA heap: %lukB free\n", total << 2);
            total = 0;
        }
        unsigned long a = avail_heap_pages(zone, zone, NUMA_NO_NODE);
        if (a) {
            total += a;
            printk("    heap[%02u]: %lukB free\n", zone, a << 2);
        }
    }
    printk("    Dom heap: %lukB free\n", total << 2);
}

}  // namespace

void pagealloc_keyhandler_init()
{
    register_keyhandler('m', pagealloc_info, "memory info");
}

}  // namespace vyr
