// The VMX engine's plain logic on the fake host: VPID blocks, the MSR save
// and load areas, the hypercall page.
#include "core/foundation_fixture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/domain.h"
#include "core/hvm/vmx.h"
#include "core/hvm/vmx_msr_area.h"
#include "core/hvm/vmx_ops.h"
#include "core/hvm/hvm_domain.h"
#include "core/page_alloc.h"

namespace {

using namespace vyr;

// Checks the parts of the VMX engine that need no processor, on a fake heap and console: VPID
// blocks, MSR areas, the hypercall page, the MSR bitmap and segment conversions. Each test calls
// the real functions on plain domain and vcpu objects and compares the memory they leave. The
// fixture points the global vpid_bitmap at its own array for the length of a test. RealMode builds
// on it with a vcpu tied to a domain, for the tests of real-mode segments held in vm86 form.
class VmxLogic : public foundation_test::Foundation {
protected:
    void SetUp() override
    {
        Foundation::SetUp();
        fake_heap::install(256, 4096, 64);
        std::memset(bitmap, 0, sizeof(bitmap));
        bitmap[0] = 1;  // block 0: the host's
        // Installed last, when block 0 is already marked, so no allocation can hand out the host's
        // block.
        vpid_bitmap = bitmap;
    }
    // The global must not outlive the fixture's array, which goes away with the test object.
    void TearDown() override { vpid_bitmap = nullptr; }
    // One bit for each block of 32 VPIDs; with 32-bit longs, 64 words make 2048 blocks.
    unsigned long bitmap[64];
};

TEST_F(VmxLogic, VpidBlocksAreHandedOutFromOneAndFreedForReuse)
{
    std::vector<domain> doms(3);
    for (auto &d : doms)
        ASSERT_EQ(vmx_alloc_vpid(&d), 0);
    // A base is the block number times 32, so the first free block, 1, gives 32.
    EXPECT_EQ(doms[0].arch.hvm_domain.vmx.vpid_base, 32u);
    EXPECT_EQ(doms[1].arch.hvm_domain.vmx.vpid_base, 64u);
    EXPECT_EQ(doms[2].arch.hvm_domain.vmx.vpid_base, 96u);

    vmx_free_vpid(&doms[1]);
    // 0xB is binary 1011: freeing the domain with base 64 cleared bit 2 and nothing else.
    EXPECT_EQ(bitmap[0], 0xBu);  // blocks 0, 1 and 3
    domain again{};
    ASSERT_EQ(vmx_alloc_vpid(&again), 0);
    // The search takes the lowest free block, so the gap at 2 is filled before block 4 is touched.
    EXPECT_EQ(again.arch.hvm_domain.vmx.vpid_base, 64u);
}

// Of 2048 blocks one belongs to the host, which leaves 2047. The last base is 2047 * 32 = 65504,
// and its 32 VPIDs end at 65535, the highest 16-bit value.
TEST_F(VmxLogic, VpidSpaceHolds2047DomainsThenRefusesWithEbusy)
{
    std::vector<domain> doms(2048);
    for (unsigned i = 0; i < 2047; i++)
        ASSERT_EQ(vmx_alloc_vpid(&doms[i]), 0) << i;
    EXPECT_EQ(doms[2046].arch.hvm_domain.vmx.vpid_base, 2047u * 32);
    // Clears earlier output, so that the check for the level prefix at position 0 looks at this
    // message.
    fake_host::printed().clear();
    EXPECT_EQ(vmx_alloc_vpid(&doms[2047]), -16);
    EXPECT_NE(fake_host::printed().find("VMX VPID space exhausted.\n"), std::string::npos);
    EXPECT_EQ(fake_host::printed().find("<1>"), 0u);
}

// A base of 0 means that the domain never got a block. Taken as block 0 it would clear the host's
// bit, and the next domain would be given the host's VPIDs.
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
    // A null bitmap stands for VPIDs not in use. Allocation then succeeds with a base of 0, and
    // the free must not touch the missing bitmap.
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
    // The area only points at the caller's pointer and count, so adding and freeing show up
    // directly in these two locals.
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

    // The loop runs from 0x100 to 0x1FF. That is 256 numbers, but 0x1D9 is there already and adds
    // nothing, so 255 new entries and the first one make 256.
    for (u32 msr = 0x100; count < 256; msr++)
        ASSERT_EQ(vmx_msr_area_add(area, msr, msr), 0);
    // -28 is ENOSPC. At 16 bytes an entry, 256 of them fill one 4096-byte page.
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
    // Takes every page from the fake heap, so that the area's first allocation has to fail.
    while (void *p = alloc_vyrheap_page())
        pages.push_back(p);
    vmx_msr_entry *entries = nullptr;
    unsigned int count = 0;
    vmx_msr_area area{&entries, &count};
    // -12 is ENOMEM. The failed add must leave pointer and count untouched, as a count without a
    // page would describe entries that do not exist.
    EXPECT_EQ(vmx_msr_area_add(area, 0x1D9, 0), -12);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0u);
    for (void *p : pages)
        free_vyrheap_page(p);
}

TEST_F(VmxLogic, HypercallPageHas128VmcallStubsAndAFaultingStub23)
{
    // The 0xCC filler makes any byte written outside the stubs' code visible.
    std::vector<u8> page(4096, 0xCC);
    vmx_init_hypercall_page(nullptr, page.data());
    for (unsigned i = 0; i < 128; i++) {
        // Stubs are 32 bytes apart, so 128 of them fill the page and a stub's offset is its number
        // times 32.
        const u8 *p = &page[i * 32];
        SCOPED_TRACE(i);
        if (i == 23) {
            // 0F 0B is UD2: calling this stub raises an invalid-opcode fault and makes no
            // hypercall.
            EXPECT_EQ(p[0], 0x0F);
            EXPECT_EQ(p[1], 0x0B);
            EXPECT_EQ(p[2], 0);
        } else {
            // The bytes are mov $i, %eax, then vmcall, then ret: nine in all, which is why the
            // check below looks at byte 9.
            const u8 want[] = {0xB8, u8(i), 0, 0, 0, 0x0F, 0x01, 0xC1, 0xC3};
            EXPECT_EQ(std::memcmp(p, want, sizeof want), 0);
        }
        EXPECT_EQ(p[9], 0xCC);  // the rest of each stub is left alone
    }
}

TEST_F(VmxLogic, MsrBitmapPassesOnlyTheNamedMsrInBothDirections)
{
    auto v = std::make_unique<vcpu>();
    std::vector<u8> page(4096, 0xFF);
    // A vcpu without a bitmap must be accepted, and this call would crash if the pointer were used
    // unchecked.
    vmx_disable_intercept_for_msr(v.get(), 0x174);  // no bitmap: nothing to do
    v->arch.hvm_vcpu.u.vmx.msr_bitmap = reinterpret_cast<unsigned long *>(page.data());

    // The page has four parts of 1 KB: low reads, high reads at 0x400, low writes at 0x800 and
    // high writes at 0xC00. For 0x174, 0x174 / 8 is 0x2E with remainder 4, so the bit is 0x10 in
    // bytes 0x2E and 0x82E.
    struct {
        u32 msr;
        unsigned read_byte, write_byte;
        u8 bit;
    } cases[] = {
        {0x174, 0x2E, 0x82E, 0x10},
        {0x0, 0x0, 0x800, 0x01},
        {0x1FFF, 0x3FF, 0xBFF, 0x80},
        {0xC0000100, 0x420, 0xC20, 0x01},
        {0xC0001FFF, 0x7FF, 0xFFF, 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msr);
        std::fill(page.begin(), page.end(), 0xFF);
        vmx_disable_intercept_for_msr(v.get(), c.msr);
        // Goes through the whole page, so clearing a neighbour's bit fails the test as surely as
        // missing the right one.
        for (unsigned i = 0; i < 4096; i++) {
            u8 want = (i == c.read_byte || i == c.write_byte) ? u8(~c.bit) : 0xFF;
            ASSERT_EQ(page[i], want) << i;
        }
    }
    // Outside both ranges: every access keeps exiting.
    std::fill(page.begin(), page.end(), 0xFF);
    // The numbers just past the end of each range and just before the high one, where an error of
    // one in the bounds would show.
    for (u32 msr : {0x2000u, 0xBFFFFFFFu, 0xC0002000u, 0xFFFFFFFFu})
        vmx_disable_intercept_for_msr(v.get(), msr);
    EXPECT_EQ(std::count(page.begin(), page.end(), 0xFF), 4096);
}

TEST_F(VmxLogic, AccessRightsConvertBetweenVmcsAndPackedForms)
{
    // VMCS form to packed: bits 12-15 to 8-11; unusable reads as not present.
    struct {
        // 0x1C093 has the unusable bit 16 set: it packs to 0xC93 and then loses the present bit
        // 0x80, giving 0xC13.
        u32 ar;
        u16 attr;
    } get_cases[] = {{0xC09B, 0xC9B}, {0xC093, 0xC93}, {0x1C093, 0xC13}, {0x8B, 0x8B},
                     {0x10000, 0x000}};
    for (const auto &c : get_cases)
        EXPECT_EQ(vmx_ar_to_attr(c.ar), c.attr) << std::hex << c.ar;

    // Packed to VMCS form: unusable when not present, G exactly from the
    // limit, TR always busy.
    struct {
        // G follows the limit and not the attribute: 0xFFFFF still fits 20 bits and leaves it
        // clear, 0x100000 sets it. An available TSS, 0x89, becomes busy, 0x8B, because VM entry
        // demands a busy TR.
        x86_segment seg;
        u16 attr;
        u32 limit;
        u32 ar;
    } set_cases[] = {
        {x86_seg_cs, 0xC9B, 0xFFFFFFFF, 0xC09B},
        {x86_seg_ds, 0xC93, 0xFFFF, 0x4093},  // G dropped below 1 MB
        {x86_seg_ds, 0x093, 0xFFFFF, 0x0093},
        {x86_seg_ds, 0x093, 0x100000, 0x8093},
        {x86_seg_es, 0x013, 0xFFFF, 0x10013},  // not present
        {x86_seg_tr, 0x089, 0xFF, 0x008B},
        {x86_seg_ldtr, 0x082, 0, 0x0082},
    };
    for (const auto &c : set_cases) {
        segment_register reg{};
        reg.attr.bytes = c.attr;
        reg.limit = c.limit;
        EXPECT_EQ(vmx_attr_to_ar(c.seg, reg), c.ar) << std::hex << c.attr << " " << c.limit;
    }
}

class RealMode : public VmxLogic {
protected:
    void SetUp() override
    {
        VmxLogic::SetUp();
        d = std::make_unique<domain>();
        v = std::make_unique<vcpu>();
        // The link is needed because the address of the vm86 task state is looked up in the
        // domain's parameters.
        v->domain = d.get();
    }
    static segment_register seg(u16 sel, u16 attr, u32 limit, u64 base)
    {
        // Starts from zeros because the tests compare whole structures with memcmp, where an unset
        // field would count as a difference.
        segment_register r{};
        r.sel = sel;
        r.attr.bytes = attr;
        r.limit = limit;
        r.base = base;
        return r;
    }
    arch_vmx_struct &vmx() { return v->arch.hvm_vcpu.u.vmx; }
    std::unique_ptr<domain> d;
    std::unique_ptr<vcpu> v;
};

TEST_F(RealMode, Vm86FormOnlyForSegmentsItCanRepresent)
{
    // Vm86 mode derives the base as selector * 16 and fixes the limit at 0xFFFF. So SS fails on a
    // base that is no multiple of 16, ES on one that needs selector 0x10000, FS on too small a
    // limit, GS on a clear present bit, and TR for want of a task state. DS passes: its limit is
    // cut to 0xFFFF and its selector becomes base / 16, here 0.
    struct {
        x86_segment s;
        segment_register in;
        bool representable;
        segment_register hw;
    } cases[] = {
        {x86_seg_cs, seg(0xF000, 0x9B, 0xFFFF, 0xF0000), true, seg(0xF000, 0xF3, 0xFFFF, 0xF0000)},
        {x86_seg_ds, seg(0x10, 0xC93, 0xFFFFFFFF, 0x0), true, seg(0, 0xF3, 0xFFFF, 0)},
        {x86_seg_ss, seg(0, 0x93, 0xFFFF, 0x12345), false, seg(0, 0x93, 0xFFFF, 0x12345)},
        {x86_seg_es, seg(0, 0x93, 0xFFFF, 0x100000), false, seg(0, 0x93, 0xFFFF, 0x100000)},
        {x86_seg_fs, seg(0, 0x93, 0xFFF, 0x1000), false, seg(0, 0x93, 0xFFF, 0x1000)},
        {x86_seg_gs, seg(0, 0x13, 0xFFFF, 0x1000), false, seg(0, 0x13, 0xFFFF, 0x1000)},
        {x86_seg_tr, seg(0x28, 0x8B, 0x67, 0x5000), false, seg(0x28, 0x8B, 0x67, 0x5000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        // A set bit means that the segment does not fit vm86 form. The mask starts as the opposite
        // of the expected result, so a call that leaves the bit alone is caught.
        vmx().vm86_segment_mask = c.representable ? 0x7F : 0;
        segment_register r = c.in;
        vmx_realmode_set_segment(v.get(), c.s, &r);
        // The guest's own values are saved in both cases, before the register is rewritten for the
        // hardware.
        EXPECT_EQ(std::memcmp(&vmx().vm86_saved_seg[c.s], &c.in, sizeof r), 0);
        EXPECT_EQ(std::memcmp(&r, &c.hw, sizeof r), 0)
            << std::hex << r.sel << " " << r.attr.bytes << " " << r.limit << " " << r.base;
        EXPECT_EQ((vmx().vm86_segment_mask >> c.s) & 1, c.representable ? 0u : 1u);
        // The other segments' bits are left alone.
        EXPECT_EQ(vmx().vm86_segment_mask & ~(1u << c.s), c.representable ? 0x7Fu & ~(1u << c.s) : 0u);
    }

    // A task state for vm86 mode makes TR representable.
    d->arch.hvm_domain.params[HVM_PARAM_VM86_TSS] = 0x9000;
    segment_register tr = seg(0x28, 0x8B, 0x67, 0x5000);
    vmx_realmode_set_segment(v.get(), x86_seg_tr, &tr);
    // The hardware gets the domain's task state at 0x9000 in place of the guest's TR, with a null
    // selector and limit 0xFF.
    segment_register want = seg(0, 0x8B, 0xFF, 0x9000);
    EXPECT_EQ(std::memcmp(&tr, &want, sizeof tr), 0);
    EXPECT_EQ((vmx().vm86_segment_mask >> x86_seg_tr) & 1, 0u);
}

TEST_F(RealMode, GetGivesTheGuestsValueOrWhatItReloaded)
{
    segment_register cs = seg(0xF000, 0x9B, 0xFFFF, 0xF0000);
    segment_register ds = seg(0x40, 0x93, 0xFFFF, 0x400);
    vmx_realmode_set_segment(v.get(), x86_seg_cs, &cs);
    vmx_realmode_set_segment(v.get(), x86_seg_ds, &ds);

    // Unchanged in hardware: the guest's own copy, selector from the base.
    segment_register r = cs;
    // On input the register holds what the hardware has, here still the form that the set call
    // left in cs.
    vmx_realmode_get_segment(v.get(), x86_seg_cs, &r);
    segment_register want = seg(0xF000, 0x9B, 0xFFFF, 0xF0000);
    EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);

    // Reloaded by the guest in vm86 mode: a real-mode segment at the new base.
    r = seg(0x50, 0xF3, 0xFFFF, 0x500);
    // Base 0x500 no longer matches the 0x400 that was set, so the saved copy is out of date. The
    // new base and selector are taken, the vm86 rights 0xF3 go back to 0x93, and the saved copy is
    // renewed.
    vmx_realmode_get_segment(v.get(), x86_seg_ds, &r);
    want = seg(0x50, 0x93, 0xFFFF, 0x500);
    EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);
    EXPECT_EQ(std::memcmp(&vmx().vm86_saved_seg[x86_seg_ds], &want, sizeof r), 0);
}

}  // namespace
