// The image's placeholders for subsystems not in it yet: those that cannot
// do all their caller asks say so once; the flat guest-physical map holds
// the guest's RAM frames and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "core/arch/current.h"
#include "core/domain.h"
#include "core/pending_ops.h"
#include "tests/support/fake_cpus.h"
#include "tests/support/fake_heap.h"
#include "tests/support/fake_host.h"

using namespace vyr;

namespace {

size_t count(const std::string &text, const std::string &line)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n++;
    return n;
}

// The domains are static and set up once per suite, so mappings and messages already given carry
// over from one test to the next.
class PendingOps : public testing::Test {
protected:
    static inline domain guest, control;
    static inline vcpu guest_vcpu;

    static void SetUpTestSuite()
    {
        fake_host::reset();
        fake_heap::install();
        fake_cpus::install(0b1);
        fake_cpus::set_host_cpu(0);
        guest.is_hvm = true;
        guest.max_pages = 16;
        guest_vcpu.domain = &guest;
        set_current(&guest_vcpu);
    }
    // Clearing the output before each test keeps earlier messages out of the counts.
    void SetUp() override { fake_host::printed().clear(); }
};

TEST_F(PendingOps, PagingOfAnHvmDomainSaysOnceThatItIsAFlatMap)
{
    // Four calls across two domains must yield a single message, and both domains must still get
    // success each time.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(paging_domain_init(&guest), 0);
        EXPECT_EQ(paging_domain_init(&control), 0);
    }
    EXPECT_EQ(count(fake_host::printed(), "paging_domain_init: no shadow paging"), 1u)
        << fake_host::printed();
}

TEST_F(PendingOps, FlatMapHoldsTheGuestsRamOnly)
{
    // With max_pages at 16, frame 15 is the last one inside the guest and 16 the first one
    // outside. The adds outside report success too, so the lookups below have to show that they
    // stored nothing.
    ASSERT_EQ(guest_physmap_add_page(&guest, 3, 0x800, 0), 0);
    ASSERT_EQ(guest_physmap_add_page(&guest, 15, 0x900, 0), 0);
    EXPECT_EQ(guest_physmap_add_page(&guest, 16, 0xA00, 0), 0);  // past the guest's pages
    EXPECT_EQ(guest_physmap_add_page(&control, 4, 0xB00, 0), 0);  // not the guest

    struct lookup {
        domain *d;
        unsigned long gfn, mfn;
        p2m_type_t type;
    };
    // Guest frame 4 was never added, although control tried that number. The largest frame number
    // checks that the bound holds for extreme input.
    const lookup cases[] = {
        {&guest, 3, 0x800, p2m_ram_rw},
        {&guest, 15, 0x900, p2m_ram_rw},
        {&guest, 4, mfn_x(INVALID_MFN), p2m_mmio_dm},
        {&guest, 16, mfn_x(INVALID_MFN), p2m_mmio_dm},
        {&guest, ~0ul, mfn_x(INVALID_MFN), p2m_mmio_dm},
        {&control, 4, mfn_x(INVALID_MFN), p2m_mmio_dm},
    };
    for (const lookup &c : cases) {
        // Starting from p2m_invalid exposes a lookup that leaves the type unwritten.
        p2m_type_t t = p2m_invalid;
        EXPECT_EQ(mfn_x(gfn_to_mfn(c.d, c.gfn, &t)), c.mfn) << c.gfn;
        EXPECT_EQ(t, c.type) << c.gfn;
    }

    // A removed frame must read exactly like one that was never added.
    guest_physmap_remove_page(&guest, 3, 0x800, 0);
    p2m_type_t t;
    EXPECT_EQ(mfn_x(gfn_to_mfn(&guest, 3, &t)), mfn_x(INVALID_MFN));
    EXPECT_EQ(t, p2m_mmio_dm);
}

}  // namespace
