// The VMX engine's plain logic on the fake host: VPID blocks, the MSR save
// and load areas, the hypercall page.
#include "core/foundation_fixture.h"

#include <cstring>
#include <vector>

#include "core/domain.h"
#include "core/hvm/vmx.h"
#include "core/hvm/vmx_msr_area.h"
#include "core/hvm/vmx_ops.h"
#include "core/page_alloc.h"

namespace {

using namespace vyr;

class VmxLogic : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        fake_heap::install(256, 4096, 64);
        std::memset(bitmap, 0, sizeof(bitmap));
        bitmap[0] = 1;  // block 0: the host's
        vpid_bitmap = bitmap;
    }
    void TearDown() override { vpid_bitmap = nullptr; }
    unsigned long bitmap[64];
};

TEST_F(VmxLogic, VpidBlocksAreHandedOutFromOneAndFreedForReuse)
{
    std::vector<domain> doms(3);
    for (auto &d : doms)
        ASSERT_EQ(vmx_alloc_vpid(&d), 0);
    EXPECT_EQ(doms[0].arch.hvm_domain.vmx.vpid_base, 32u);
    EXPECT_EQ(doms[1].arch.hvm_domain.vmx.vpid_base, 64u);
    EXPECT_EQ(doms[2].arch.hvm_domain.vmx.vpid_base, 96u);

    vmx_free_vpid(&doms[1]);
    EXPECT_EQ(bitmap[0], 0xBu);  // blocks 0, 1 and 3
    domain again{};
    ASSERT_EQ(vmx_alloc_vpid(&again), 0);
    EXPECT_EQ(again.arch.hvm_domain.vmx.vpid_base, 64u);
}

TEST_F(VmxLogic, VpidSpaceHolds2047DomainsThenRefusesWithEbusy)
{
    std::vector<domain> doms(2048);
    for (unsigned i = 0; i < 2047; i++)
        ASSERT_EQ(vmx_alloc_vpid(&doms[i]), 0) << i;
    EXPECT_EQ(doms[2046].arch.hvm_domain.vmx.vpid_base, 2047u * 32);
    fake_host::printed().clear();
    EXPECT_EQ(vmx_alloc_vpid(&doms[2047]), -16);
    EXPECT_NE(fake_host::printed().find("VMX VPID space exhausted.\n"), std::string::npos);
    EXPECT_EQ(fake_host::printed().find("<1>"), 0u);
}

TEST_F(VmxLogic, FreeingADomainWithoutBlockKeepsTheHostBlock)
{
    domain none{};
    vmx_free_vpid(&none);
    EXPECT_EQ(bitmap[0], 1u);
    domain d{};
    ASSERT_EQ(vmx_alloc_vpid(&d), 0);
    EXPECT_EQ(d.arch.hvm_domain.vmx.vpid_base, 32u);
}

TEST_F(VmxLogic, WithoutVpidNoBlockIsTaken)
{
    vpid_bitmap = nullptr;
    domain d{};
    EXPECT_EQ(vmx_alloc_vpid(&d), 0);
    EXPECT_EQ(d.arch.hvm_domain.vmx.vpid_base, 0u);
    vmx_free_vpid(&d);
}

TEST_F(VmxLogic, MsrAreaAppendsOncePerMsrUpTo256Entries)
{
    vmx_msr_entry *entries = nullptr;
    unsigned int count = 0;
    vmx_msr_area area{&entries, &count};

    EXPECT_EQ(vmx_msr_area_find(area, 0x1D9), nullptr);
    ASSERT_EQ(vmx_msr_area_add(area, 0x1D9, 0x1234), 0);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(entries[0].index, 0x1D9u);
    EXPECT_EQ(entries[0].mbz, 0u);
    EXPECT_EQ(entries[0].data, 0x1234u);

    // Present already: nothing changes, not even the value.
    EXPECT_EQ(vmx_msr_area_add(area, 0x1D9, 0x5678), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(vmx_msr_area_find(area, 0x1D9)->data, 0x1234u);

    for (u32 msr = 0x100; count < 256; msr++)
        ASSERT_EQ(vmx_msr_area_add(area, msr, msr), 0);
    EXPECT_EQ(vmx_msr_area_add(area, 0x40, 0), -28);
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(vmx_msr_area_find(area, 0x40), nullptr);
    EXPECT_EQ(vmx_msr_area_add(area, 0x1D9, 0), 0);  // a present one still succeeds
    EXPECT_EQ(vmx_msr_area_find(area, 0x1FE)->data, 0x1FEu);

    vmx_msr_area_free(area);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(VmxLogic, MsrAreaWithoutMemoryReportsEnomem)
{
    std::vector<void *> pages;
    while (void *p = alloc_vyrheap_page())
        pages.push_back(p);
    vmx_msr_entry *entries = nullptr;
    unsigned int count = 0;
    vmx_msr_area area{&entries, &count};
    EXPECT_EQ(vmx_msr_area_add(area, 0x1D9, 0), -12);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0u);
    for (void *p : pages)
        free_vyrheap_page(p);
}

TEST_F(VmxLogic, HypercallPageHas128VmcallStubsAndAFaultingStub23)
{
    std::vector<u8> page(4096, 0xCC);
    vmx_init_hypercall_page(nullptr, page.data());
    for (unsigned i = 0; i < 128; i++) {
        const u8 *p = &page[i * 32];
        SCOPED_TRACE(i);
        if (i == 23) {
            EXPECT_EQ(p[0], 0x0F);
            EXPECT_EQ(p[1], 0x0B);
            EXPECT_EQ(p[2], 0);
        } else {
            const u8 want[] = {0xB8, u8(i), 0, 0, 0, 0x0F, 0x01, 0xC1, 0xC3};
            EXPECT_EQ(std::memcmp(p, want, sizeof want), 0);
        }
        EXPECT_EQ(p[9], 0xCC);  // the rest of each stub is left alone
    }
}

}  // namespace
