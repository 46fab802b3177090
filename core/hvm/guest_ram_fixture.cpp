/*
 * Backs guest-physical memory in tests with pages of the domain heap. A page is allocated,
 * remembered in a shared list and entered in the fixture's guest map; the copies then look up the
 * frame of each byte for the current domain, so a test has to make the owning domain current
 * before they can reach its pages. Releasing drops the pages and the map together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/hvm/guest_ram_fixture.h"
#include "core/control_fixture.h"
#include "core/mm/p2m.h"
#include "core/hvm/support.h"
#include "core/mm.h"
#include "core/page_alloc.h"

namespace platform_test {

namespace {

std::vector<vyr::page_info *> &pages()
{
    static std::vector<vyr::page_info *> p;
    return p;
}

// The core's address of guest-physical gpa in RAM of the current domain, or
// null.
vyr::u8 *ram_byte(vyr::u64 gpa)
{
    vyr::p2m_type_t t;
    vyr::mfn_t mfn = vyr::gfn_to_mfn(current->domain,
                                     static_cast<unsigned long>(gpa >> vyr::PAGE_SHIFT), &t);
    if (t != vyr::p2m_ram_rw)
        return nullptr;
    return static_cast<vyr::u8 *>(vyr::zalt_mfn_to_virt(vyr::mfn_x(mfn))) +
           (gpa & (vyr::PAGE_SIZE - 1));
}

}  // namespace

vyr::u8 *add_guest_ram(vyr::domain *d, unsigned long gfn)
{
    // Leaves room under the domain's page limit for one more page: with max_pages and tot_pages
    // both 4, the limit becomes 5.
    if (d->max_pages <= d->tot_pages)
        d->max_pages = d->tot_pages + 1;
    vyr::heap_index_t idx = vyr::alloc_domheap_pages(d, 0, 0);
    EXPECT_TRUE(idx);
    if (!idx)
        return nullptr;
    vyr::page_info *pg = vyr::heap_index_to_page(idx);
    pages().push_back(pg);
    unsigned long mfn = vyr::page_to_mfn(pg);
    control_test::p2m()[{d, gfn}] = {mfn, vyr::p2m_ram_rw};
    auto *va = static_cast<vyr::u8 *>(vyr::zalt_mfn_to_virt(mfn));
    std::memset(va, 0, vyr::PAGE_SIZE);
    return va;
}

void release_guest_ram()
{
    for (vyr::page_info *pg : pages())
        vyr::put_page(pg);  // the allocation reference
    pages().clear();
    control_test::p2m().clear();
}

}  // namespace platform_test

namespace vyr {

// Translates each byte on its own, so a copy may cross into a page whose frame lies elsewhere. At
// an address that is not RAM it stops, and the bytes before it stay written.
hvm_copy_result hvm_copy_to_guest_phys(u64 paddr, const void *buf, int size)
{
    for (int i = 0; i < size; i++) {
        u8 *b = platform_test::ram_byte(paddr + static_cast<u64>(i));
        if (b == nullptr)
            return HVMCOPY_bad_gfn_to_mfn;
        *b = static_cast<const u8 *>(buf)[i];
    }
    return HVMCOPY_okay;
}

hvm_copy_result hvm_copy_from_guest_phys(void *buf, u64 paddr, int size)
{
    for (int i = 0; i < size; i++) {
        u8 *b = platform_test::ram_byte(paddr + static_cast<u64>(i));
        if (b == nullptr)
            return HVMCOPY_bad_gfn_to_mfn;
        static_cast<u8 *>(buf)[i] = *b;
    }
    return HVMCOPY_okay;
}

}  // namespace vyr
