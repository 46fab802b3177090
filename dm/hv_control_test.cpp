// The driver-level calls and the control wrappers, seen as the requests they
// send to a stand-in control library.
#include "dm/guest_memory.h"
#include "dm/test_support/fake_control.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"
#include "include/shared/memory.h"
#include "include/shared/zalt_ioctl.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

namespace {

// The tests call a driver-level function or wrapper, then examine the request that the fake
// control library recorded. fake.of picks the recorded requests by control code, and this helper
// copies a record's bytes into the structure the test expects. A test that needs a particular
// reply installs fake.answer, which may write into the record before it returns a result. The
// fake, domid, the RAM table and the foreign-mapping flag are globals, so the fixture sets them up
// around each test.
template <typename T>
T as(const fake_request &r)
{
    T value{};
    // Copies the shorter of the two sizes; if the record is smaller, the rest of the value stays
    // zero.
    memcpy(&value, r.record.data(), sizeof value < r.record.size() ? sizeof value : r.record.size());
    return value;
}

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.reset();
        domid = 1;
        // Off by default, so a test that expects unmap requests has to switch it on first.
        hv_gorf_use_foreign_mappings = 0;
    }
    void TearDown() override
    {
        // The RAM globals are cleared so that the next test does not find this one's table or
        // size.
        vmapping_table = nullptr;
        ram_size = phys_ram_size = 0;
        fake.reset();
        domid = -1;
    }
    // A failed ASSERT here leaves only this helper, not the test that called it.
    void guest_ram(uint64_t bytes)
    {
        ram_size = phys_ram_size = bytes;
        vmapping_table = zalt_alloc_mem(bytes);
        ASSERT_NE(vmapping_table, nullptr);
    }
};

TEST_F(Control, AllocMemAsksForWholePagesInChunks)
{
    // A chunk holds 8192 pages. 0x850000 bytes are exactly 2128 pages; 0x2000001 is one byte over
    // 8192 pages, so it needs page 8193 and a second chunk; 128 MiB are 32768 pages in four
    // chunks.
    struct {
        uint64_t bytes;
        uint32_t pages;
        size_t chunks;
    } cases[] = {{0x850000, 2128, 1}, {0x2000001, 8193, 2}, {128u << 20, 32768, 4}};
    for (auto &c : cases) {
        // Each case starts with an empty log, or the count of one request and the chunk list would
        // include earlier cases.
        fake.reset();
        uint8_t **table = zalt_alloc_mem(c.bytes);
        ASSERT_NE(table, nullptr);
        auto sent = fake.of(ZALTVMAPPINGS);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(as<zalt_vmappings_desc>(sent[0]).zvd_nrpages, c.pages);
        EXPECT_EQ(fake.chunks.size(), c.chunks);
        for (size_t i = 0; i < c.chunks; ++i)
            EXPECT_EQ(table[i], fake.chunks[i]);
        free(table);
    }
    // A nonzero result from the driver must come out as a null table.
    fake.vmappings_result = 22;
    EXPECT_EQ(zalt_alloc_mem(0x850000), nullptr);
}

TEST_F(Control, RangeViewsStayInsideOneChunkOfOwnRam)
{
    // 64 MiB are pages 0 to 16383 in two chunks, with the border between 8191 and 8192.
    guest_ram(64u << 20);
    EXPECT_EQ(hv_map_foreign_range(-1, domid, 2 * 4096, 3, 8190),
              vmapping_table[0] + 8190ul * 4096);
    errno = 0;
    // Two pages from 8191 would cross into the second chunk.
    EXPECT_EQ(hv_map_foreign_range(-1, domid, 2 * 4096, 3, 8191), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hv_map_foreign_range(-1, 7, 4096, 3, 0), nullptr);          // another domain
    EXPECT_EQ(hv_map_foreign_range(-1, domid, 4096, 3, 16384), nullptr);  // beyond RAM
    // Range views come from the RAM table, so no mapping request may appear.
    EXPECT_TRUE(fake.of(ZALTMMAPBATCH).empty());
}

TEST_F(Control, ParametersAlwaysNameTheGuestDomain)
{
    EXPECT_EQ(hv_set_hvm_param(-1, 7, 4, 0xFFFFFFFFu), 0);
    // Installed after the set call, so only the get call sees the failure. The high half of the
    // value shows that the wrapper cuts it to 32 bits.
    fake.answer = [](uint32_t, uint32_t, void *record) {
        static_cast<zalt_hvmop_arg *>(record)->param.value = 0x1234567800000042ull;
        return -3;
    };
    uint32_t value = 0;
    EXPECT_EQ(hv_get_hvm_param(-1, 9, 5, &value), -3);
    EXPECT_EQ(value, 0x42u);  // stored also after a failure
    auto sent = fake.of(ZALTHVMOP);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cmd, HVM_OP_SET_PARAM);
    auto set = as<zalt_hvmop_arg>(sent[0]).param;
    EXPECT_EQ(set.domid, 1);
    EXPECT_EQ(set.index, 4u);
    EXPECT_EQ(set.value, 0xFFFFFFFFull);
    EXPECT_EQ(sent[1].cmd, HVM_OP_GET_PARAM);
    EXPECT_EQ(as<zalt_hvmop_arg>(sent[1]).param.domid, 1);
}

TEST_F(Control, InterruptLinesAndDirtyVideoMemoryNameTheirDomain)
{
    hv_hvm_set_isa_irq_level(-1, domid, 13, 1);
    hv_hvm_set_pci_link_route(-1, domid, 2, 11);
    hv_hvm_set_pci_intx_level(-1, domid, 0, 0, 3, 1, 1);
    unsigned long bitmap[4];
    hv_hvm_track_dirty_vram(-1, domid, 0xF0000, 0x800, bitmap);
    // Requests are logged in call order, so the index matches the four calls above.
    auto sent = fake.of(ZALTHVMOP);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].cmd, HVM_OP_SET_ISA_IRQ_LEVEL);
    auto isa = as<zalt_hvmop_arg>(sent[0]).isa_irq_level;
    EXPECT_EQ(isa.domid, 1);
    EXPECT_EQ(isa.isa_irq, 13);
    EXPECT_EQ(isa.level, 1);
    EXPECT_EQ(sent[1].cmd, HVM_OP_SET_PCI_LINK_ROUTE);
    EXPECT_EQ(as<zalt_hvmop_arg>(sent[1]).pci_link_route.isa_irq, 11);
    EXPECT_EQ(sent[2].cmd, HVM_OP_SET_PCI_INTX_LEVEL);
    auto intx = as<zalt_hvmop_arg>(sent[2]).pci_intx_level;
    EXPECT_EQ(intx.device, 3);
    EXPECT_EQ(intx.intx, 1);
    EXPECT_EQ(sent[3].cmd, HVM_OP_TRACK_DIRTY_VRAM);
    auto dirty = as<zalt_hvmop_arg>(sent[3]).track_dirty_vram;
    EXPECT_EQ(dirty.first_pfn, 0xF0000u);
    EXPECT_EQ(dirty.nr, 0x800u);
    EXPECT_EQ(dirty.dirty_bitmap, uint64_t(uintptr_t(bitmap)));
}

TEST_F(Control, UnmapWaitsForTheFirstRun)
{
    // With the flag still off, the byte size comes back and the fake hears nothing.
    EXPECT_EQ(hv_munmap(reinterpret_cast<void *>(0x40000000), 8192), 8192);
    EXPECT_TRUE(fake.requests.empty());
    hv_gorf_use_foreign_mappings = 1;
    EXPECT_EQ(hv_munmap(reinterpret_cast<void *>(0x40000000), 8192), 0);
    auto sent = fake.of(ZALTMUNMAP);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(as<zalt_munmap_desc>(sent[0]).zmd_num, 2);
    EXPECT_EQ(as<zalt_munmap_desc>(sent[0]).zmd_addr, 0x40000000u);
}

TEST_F(Control, BatchViewWithAnUnmappableFrameIsUndone)
{
    hv_gorf_use_foreign_mappings = 1;
    static uint8_t view[3 * 4096];
    bool bad = false;
    // Plays the driver's part: it replaces the frame list with machine frames and supplies the
    // view's address. The lambda holds bad by reference, so setting it later changes the reply to
    // the second call.
    fake.answer = [&bad](uint32_t code, uint32_t, void *record) {
        if (code != ZALTMMAPBATCH)
            return 0;
        auto *desc = static_cast<zalt_mmapbatch_desc *>(record);
        for (int i = 0; i < desc->zmd_num; ++i)
            desc->zmd_arr[i] = 0x1000u + uint32_t(i);
        if (bad)
            desc->zmd_arr[1] = 0xF0000005u;
        desc->zmd_addr = uint64_t(uintptr_t(view));
        return 0;
    };
    const uint32_t frames[3] = {0x10, 0x11, 0x12};
    EXPECT_EQ(hv_map_foreign_pages(-1, domid, 3, frames, 3), view);
    EXPECT_EQ(frames[1], 0x11u);  // the caller's list is left alone
    auto batch = as<zalt_mmapbatch_desc>(fake.of(ZALTMMAPBATCH)[0]);
    EXPECT_EQ(batch.zmd_num, 3);
    EXPECT_EQ(batch.zmd_domid, 1);
    bad = true;
    errno = 0;
    EXPECT_EQ(hv_map_foreign_pages(-1, domid, 3, frames, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);
    auto unmapped = fake.of(ZALTMUNMAP);
    ASSERT_EQ(unmapped.size(), 1u);
    // All three pages are given back, including the two that mapped well.
    EXPECT_EQ(as<zalt_munmap_desc>(unmapped[0]).zmd_num, 3);
}

TEST_F(Control, TranslationFailureSetsErrno)
{
    // The fake returns a negative code; the wrapper must turn it into -1 and errno 3.
    fake.answer = [](uint32_t, uint32_t, void *) { return -3; };
    uint32_t gpfns[2] = {1, 2}, mfns[2];
    testing::internal::CaptureStderr();
    EXPECT_EQ(hv_domain_memory_translate_gpfn_list(-1, 5, 2, gpfns, mfns), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed translation for dom 5 (2 PFNs)\n");
    EXPECT_EQ(errno, 3);
    auto op = as<vyr_translate_gpfn_list>(fake.of(ZALTMEMOP)[0]);
    // Here the caller's domain is passed through, unlike the parameter calls, which put 1 in its
    // place.
    EXPECT_EQ(op.domid, 5);
    EXPECT_EQ(op.nr_gpfns, 2u);
    EXPECT_EQ(op.gpfn_list, uint32_t(uintptr_t(gpfns)));
}

TEST_F(Control, VersionAndDomctlRecords)
{
    char buffer[1024];
    hv_version(-1, -1, buffer);
    auto call = as<zalt_hypercall_desc>(fake.of(ZALTHYPERCALL)[0]);
    EXPECT_EQ(call.zhd_op, 17u);
    EXPECT_EQ(call.zhd_arg[0], 0xFFFFFFFFFFFFFFFFull);  // sign-extended
    EXPECT_EQ(call.zhd_arg[1], uint64_t(uintptr_t(buffer)));
    vyr_domctl_t domctl = {};
    // Only cmd is filled in; the interface version seen in the record is added by zalt_hv_domctl.
    domctl.cmd = 49;
    zalt_hv_domctl(&domctl);
    EXPECT_EQ(as<vyr_domctl_t>(fake.of(ZALTDOMCTL)[0]).interface_version, 5u);
}

}  // namespace
