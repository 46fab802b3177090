// memory_op through the control entry: the frame count, list translation and
// the physical-map commands, with their invalid records.
#include <cstring>

#include "core/control_fixture.h"
#include "core/hvm/vmx.h"
#include "core/memory.h"
#include "core/page_alloc.h"
#include "include/shared/memory.h"

using namespace vyr;
using control_test::caller_alloc;
using control_test::caller_alloc_at_guard;
using control_test::memop;
using control_test::p2m;

namespace {

// The records carry addresses as 32-bit numbers, so pointers are narrowed for them here.
u32 addr(const void *p)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

// Provides an HVM guest with eight RAM frames. The guest outlives a single test, so SetUp looks it
// up first and creates it only when absent, then maps the RAM afresh; a test may therefore move or
// remove those frames without putting them back.
class MemoryOp : public control_test::Control {
protected:
    void SetUp() override
    {
        Control::SetUp();
        guest = rcu_lock_domain_by_id(kGuest);
        if (guest == nullptr) {
            guest = domain_create(kGuest, DOMCRF_hvm, 0);
            control_test::make_translated(guest);
        }
        ASSERT_NE(guest, nullptr);
        // Guest RAM: frames 3000 + g at guest frames g, owned by the guest.
        for (unsigned long g = 0; g < 8; g++)
            map_ram(g, 3000 + g);
    }
    void map_ram(unsigned long gfn, unsigned long mfn)
    {
        page_info *pg = mfn_to_page(mfn);
        page_set_owner(pg, guest);
        // Allocated with one reference is the resting state that later checks compare with. Type
        // state left by an earlier test is cleared too.
        pg->count_info = PGC_allocated | 1;
        pg->u.inuse.type_info = 0;
        ASSERT_EQ(guest_physmap_add_page(guest, gfn, mfn, 0), 0);
    }
    // Signed, so that the invalid frame, all ones, compares equal to -1.
    long mfn_at(unsigned long gfn) { return static_cast<long>(gmfn_to_mfn(guest, gfn)); }

    // Builds the record in caller memory. The same array may serve as input and output.
    vyr_translate_gpfn_list *translate_record(u16 dom, u32 n, u32 *gpfns, u32 *mfns)
    {
        auto *r = static_cast<vyr_translate_gpfn_list *>(caller_alloc(sizeof(vyr_translate_gpfn_list)));
        *r = {dom, 0, n, addr(gpfns), addr(mfns)};
        return r;
    }
    // The meaning of idx depends on space: a page number for shared info, a machine frame, a
    // virtual CPU id, or a guest frame of the caller.
    long add(u16 dom, u32 space, u32 idx, u32 gpfn)
    {
        auto *r = static_cast<vyr_add_to_physmap *>(caller_alloc(sizeof(vyr_add_to_physmap)));
        *r = {dom, 0, space, idx, gpfn};
        return memop(VYRMEM_add_to_physmap, r);
    }
    long remove(u16 dom, u32 gpfn)
    {
        auto *r = static_cast<vyr_remove_from_physmap *>(caller_alloc(sizeof(vyr_remove_from_physmap)));
        *r = {dom, 0, gpfn};
        return memop(VYRMEM_remove_from_physmap, r);
    }

    static constexpr u16 kGuest = 0x10;
    domain *guest = nullptr;
};

TEST_F(MemoryOp, FrameCountAndUnknownCommands)
{
    // The test machine has 4096 frames, so 3000 to 3007 are valid frame numbers.
    EXPECT_EQ(memop(VYRMEM_maximum_ram_page, nullptr), 4096);
    // The low four bits are the command and the bits above them the restart position: 0x12 is
    // command 2 from position 1.
    EXPECT_EQ(memop(0x12, nullptr), 4096);  // a restart position changes nothing
    for (u32 cmd : {0u, 1u, 3u, 9u, 14u, 0x13u})
        EXPECT_EQ(memop(cmd, nullptr), -38) << cmd;
}

TEST_F(MemoryOp, TranslateRecordsAndTheirResults)
{
    u32 *gpfns = static_cast<u32 *>(caller_alloc(16));
    u32 *mfns = static_cast<u32 *>(caller_alloc(16));
    // 0x10000000 elements is one more than allowed. The wrapping list has the largest allowed
    // count, 0x3FFFFFFC bytes, which from 0xF0000000 runs past the end of the 32-bit address
    // space. List ranges are checked before the domain is looked up.
    struct {
        const char *what;
        u16 dom;
        u32 n;
        u32 gl, ml;
        long rc;
    } cases[] = {
        {"no elements", kGuest, 0, 0, 0, 0},
        {"too many elements", kGuest, 0x10000000, addr(gpfns), addr(mfns), -22},
        {"an untranslated domain", 0, 1, addr(gpfns), addr(mfns), -22},
        {"the caller itself (untranslated)", VYR_DOMID_SELF, 1, addr(gpfns), addr(mfns), -22},
        {"no such domain", 0x55, 1, addr(gpfns), addr(mfns), -3},
        {"a list above the limit", kGuest, 4, 0xF57FFFF8u, addr(mfns), -14},
        {"an output list above the limit", kGuest, 4, addr(gpfns), 0xF57FFFF8u, -14},
        {"a list that wraps", kGuest, 0x0FFFFFFF, 0xF0000000u, addr(mfns), -14},
        {"an unreadable record", kGuest, 0, 0, 0, -14},
    };
    for (const auto &c : cases) {
        auto *r = translate_record(c.dom, c.n, nullptr, nullptr);
        // Written as raw numbers, since some cases name addresses that no buffer stands behind.
        r->gpfn_list = c.gl;
        r->mfn_list = c.ml;
        void *arg = r;
        // Only 8 bytes are readable before the guard page, fewer than the record needs, so the
        // copy of the record itself fails.
        if (std::strcmp(c.what, "an unreadable record") == 0)
            arg = caller_alloc_at_guard(8);
        EXPECT_EQ(memop(VYRMEM_translate_gpfn_list, arg), c.rc) << c.what;
    }
}

TEST_F(MemoryOp, TranslatesGuestFramesInPlaceAndFromARestartPosition)
{
    // One array is both input and output. That works because each element is read before the
    // result is stored at the same index.
    u32 *list = static_cast<u32 *>(caller_alloc(16));
    list[0] = 2;
    list[1] = 0xA0;  // the VGA hole is never mapped
    list[2] = 7;
    auto *r = translate_record(kGuest, 3, list, list);
    ASSERT_EQ(memop(VYRMEM_translate_gpfn_list, r), 0);
    EXPECT_EQ(list[0], 3002u);
    // The invalid frame, cut to 32 bits.
    EXPECT_EQ(list[1], 0xFFFFFFFFu);
    EXPECT_EQ(list[2], 3007u);

    // The first call overwrote the list with machine frames, so guest frames are filled in again.
    list[0] = 1;
    list[1] = 5;
    list[2] = 6;
    ASSERT_EQ(memop(VYRMEM_translate_gpfn_list | (1 << 4), r), 0);  // op 0x18
    EXPECT_EQ(list[0], 1u);  // before the restart position: untouched
    EXPECT_EQ(list[1], 3005u);
    EXPECT_EQ(list[2], 3006u);
}

TEST_F(MemoryOp, AFaultPartWayKeepsTheElementsBefore)
{
    // Three readable elements before the guard page, five named.
    u32 *gpfns = static_cast<u32 *>(caller_alloc_at_guard(12));
    gpfns[0] = 0;
    gpfns[1] = 1;
    gpfns[2] = 2;
    u32 *mfns = static_cast<u32 *>(caller_alloc(32));
    // The fill pattern tells elements never written from translated ones.
    std::memset(mfns, 0xEE, 32);
    auto *r = translate_record(kGuest, 5, gpfns, mfns);
    // The range check does not touch the memory, so the call starts, stores elements 0 to 2 and
    // faults on reading element 3. Results already stored are not undone.
    EXPECT_EQ(memop(VYRMEM_translate_gpfn_list, r), -14);
    EXPECT_EQ(mfns[0], 3000u);
    EXPECT_EQ(mfns[2], 3002u);
    EXPECT_EQ(mfns[3], 0xEEEEEEEEu);
}

TEST_F(MemoryOp, AddToPhysmapRefusals)
{
    // Frame 3500 exists but lies outside the guest's 3000 to 3007, while 0xFFFFFF is beyond the
    // 4096 frames of the machine. The last case fails because the caller, the control domain, has
    // no guest frame map to take a frame from.
    struct {
        const char *what;
        u16 dom;
        u32 space, idx;
        long rc;
    } cases[] = {
        {"shared info page 1", kGuest, VYRMAPSPACE_shared_info, 1, -22},
        {"grant table", kGuest, VYRMAPSPACE_grant_table, 0, -22},
        {"unknown space", kGuest, 9, 0, -22},
        {"untranslated target", 0, VYRMAPSPACE_shared_info, 0, -22},
        {"no such domain", 0x55, VYRMAPSPACE_shared_info, 0, -3},
        {"frame not owned by the target", kGuest, VYRMAPSPACE_mfn, 3500, -22},
        {"frame beyond the machine", kGuest, VYRMAPSPACE_mfn, 0xFFFFFF, -22},
        {"a local APIC of no virtual CPU", kGuest, VYRMAPSPACE_vlapic, 40, -22},
        {"a local APIC without the HVM layer", kGuest, VYRMAPSPACE_vlapic_alt, 0, -22},
        {"own frame of an untranslated caller", kGuest, VYRMAPSPACE_own_gpfn, 2, -22},
    };
    for (const auto &c : cases)
        EXPECT_EQ(add(c.dom, c.space, c.idx, 0x100), c.rc) << c.what;
    // All cases aimed at guest frame 0x100, so one look covers them.
    EXPECT_EQ(mfn_at(0x100), -1);  // nothing was mapped
    // Here and in the next call the readable bytes end before the record does.
    EXPECT_EQ(memop(VYRMEM_add_to_physmap, caller_alloc_at_guard(8)), -14);
    EXPECT_EQ(memop(VYRMEM_remove_from_physmap, caller_alloc_at_guard(4)), -14);
    // The frame tried above keeps no reference.
    EXPECT_EQ(mfn_to_page(3000)->count_info & PGC_count_mask, 1u);
}

TEST_F(MemoryOp, AddAFrameOverAnotherThenRemoveIt)
{
    // Frame 3001 (at guest frame 1) goes to guest frame 4, which holds 3004.
    ASSERT_EQ(add(kGuest, VYRMAPSPACE_mfn, 3001, 4), 0);
    EXPECT_EQ(mfn_at(4), 3001);
    // A machine frame moves rather than being mapped twice, so its old guest frame is left empty.
    EXPECT_EQ(mfn_at(1), -1);
    EXPECT_EQ(page_get_owner(mfn_to_page(3004)), guest);  // unmapped, still the guest's
    EXPECT_EQ(mfn_to_page(3004)->count_info, PGC_allocated | 1);
    // Any reference taken while moving the frame has been dropped again.
    EXPECT_EQ(mfn_to_page(3001)->count_info & PGC_count_mask, 1u);

    ASSERT_EQ(remove(kGuest, 4), 0);
    EXPECT_EQ(mfn_at(4), -1);
    EXPECT_EQ(remove(kGuest, 4), 0);      // nothing mapped there: still 0
    EXPECT_EQ(remove(0x55, 4), -3);
    EXPECT_EQ(remove(0, 4), 0);           // the control domain has no map
}

TEST_F(MemoryOp, TheSharedInfoPageMapsThroughItsHeapIndex)
{
    ASSERT_EQ(add(kGuest, VYRMAPSPACE_shared_info, 0, 0x200), 0);
    // The shared info page comes from the core's heap, so its machine frame is found by turning
    // the address into a heap index and that into a frame.
    unsigned long mfn = heap_index_to_mfn(va_to_heap_index(reinterpret_cast<unsigned long>(guest->shared_info)));
    EXPECT_EQ(mfn_at(0x200), static_cast<long>(mfn));
    // Space 4 is the same page; mapping it again moves it.
    ASSERT_EQ(add(kGuest, VYRMAPSPACE_shared_info_alt, 0, 0x201), 0);
    EXPECT_EQ(mfn_at(0x201), static_cast<long>(mfn));
    EXPECT_EQ(mfn_at(0x200), -1);
    // The guest stays for later tests, so the extra mapping is taken away.
    ASSERT_EQ(remove(kGuest, 0x201), 0);
}

TEST_F(MemoryOp, AnUnprivilegedCallerReachesOnlyWhatItControls)
{
    // A second domain, not HVM and so not turned away by the HVM check of the translation. It
    // needs a virtual CPU to be made current.
    domain *caller = rcu_lock_domain_by_id(0x11);
    if (caller == nullptr) {
        caller = domain_create(0x11, 0, 0);
        ASSERT_NE(caller, nullptr);
        ASSERT_NE(alloc_vcpu(caller, 0, 0), nullptr);
    }
    u32 *list = static_cast<u32 *>(caller_alloc(4));
    vcpu *prev = current;
    // From here do_memory_op, called directly, acts for domain 0x11. Only EXPECT checks follow
    // until the switch back, since an ASSERT would leave the test with the wrong virtual CPU
    // current.
    zalt_context_switch(prev, caller->vcpu[0]);
    caller->target = nullptr;
    // Without a target the domain controls no other, so the lookup refuses with -1 before the list
    // is read.
    EXPECT_EQ(do_memory_op(VYRMEM_translate_gpfn_list, translate_record(kGuest, 1, list, list)), -1);
    EXPECT_EQ(remove(kGuest, 1), 0);  // through the entry: the control domain again
    auto *r = static_cast<vyr_remove_from_physmap *>(caller_alloc(sizeof(vyr_remove_from_physmap)));
    *r = {kGuest, 0, 1};
    EXPECT_EQ(do_memory_op(VYRMEM_remove_from_physmap, r), -1);
    // Making the guest its target is what gives the caller control: the same request now turns
    // guest frame 3 into 3003.
    caller->target = guest;
    list[0] = 3;
    EXPECT_EQ(do_memory_op(VYRMEM_translate_gpfn_list, translate_record(kGuest, 1, list, list)), 0);
    EXPECT_EQ(list[0], 3003u);
    // The domain may be found again by a later run of this test, so the target is cleared and the
    // first virtual CPU made current again.
    caller->target = nullptr;
    zalt_context_switch(caller->vcpu[0], prev);
}

TEST_F(MemoryOp, LocalApicPagesOfExistingVirtualCpusOnly)
{
    if (guest->vcpu[0] == nullptr) {
        ASSERT_NE(alloc_vcpu(guest, 0, 1), nullptr);
    }
    // Bit 0 set makes the HVM layer refuse the mapping; 2 leaves that bit clear.
    hvm_vlapic_mapfail = 1;
    EXPECT_EQ(add(kGuest, VYRMAPSPACE_vlapic, 0, 0x300), -22);  // mapping refused by the HVM layer
    hvm_vlapic_mapfail = 2;  // only bit 0 matters
    ASSERT_EQ(add(kGuest, VYRMAPSPACE_vlapic, 0, 0x300), 0);
    EXPECT_EQ(mfn_at(0x300), static_cast<long>(page_to_mfn(vlapic_regs_page(guest->vcpu[0]))));
    // Reset before the remaining cases, so that their refusals come from the virtual CPU id alone.
    hvm_vlapic_mapfail = 0;
    EXPECT_EQ(add(kGuest, VYRMAPSPACE_vlapic_alt, 1, 0x301), -22);   // no virtual CPU 1
    EXPECT_EQ(add(kGuest, VYRMAPSPACE_vlapic, 32, 0x301), -22);      // beyond the last id
    // As a signed number this is -1, which a signed upper bound check would let through.
    EXPECT_EQ(add(kGuest, VYRMAPSPACE_vlapic, 0xFFFFFFFF, 0x301), -22);
    ASSERT_EQ(remove(kGuest, 0x300), 0);
}

// A guest moves its own RAM; machine frames it may neither name nor learn.
TEST_F(MemoryOp, AGuestMovesItsOwnRamFrameButLearnsNoMachineFrames)
{
    vcpu *v = guest->vcpu[0] != nullptr ? guest->vcpu[0] : alloc_vcpu(guest, 0, 1);
    ASSERT_NE(v, nullptr);
    // Records are built before the switch and results checked after it, so just the three calls
    // run as the guest.
    auto *r = static_cast<vyr_add_to_physmap *>(caller_alloc(sizeof(vyr_add_to_physmap)));
    *r = {VYR_DOMID_SELF, 0, VYRMAPSPACE_own_gpfn, 6, 0x400};
    auto *by_mfn = static_cast<vyr_add_to_physmap *>(caller_alloc(sizeof(vyr_add_to_physmap)));
    *by_mfn = {VYR_DOMID_SELF, 0, VYRMAPSPACE_mfn, 3007, 0x401};
    u32 *list = static_cast<u32 *>(caller_alloc(8));
    list[0] = 0x400;
    list[1] = 6;
    // Names the guest's own frames, and is still refused: the HVM check comes before the record is
    // even copied.
    auto *t = translate_record(VYR_DOMID_SELF, 2, list, list);

    vcpu *prev = current;
    zalt_context_switch(prev, v);
    long add_rc = do_memory_op(VYRMEM_add_to_physmap, r);
    long by_mfn_rc = do_memory_op(VYRMEM_add_to_physmap, by_mfn);
    long tr_rc = do_memory_op(VYRMEM_translate_gpfn_list, t);
    zalt_context_switch(v, prev);

    EXPECT_EQ(add_rc, 0);
    EXPECT_EQ(by_mfn_rc, -1);
    EXPECT_EQ(tr_rc, -1);
    EXPECT_EQ(list[0], 0x400u);  // untouched
    // Guest frame 6 held 3000 + 6, and that same machine frame is now at 0x400.
    EXPECT_EQ(gmfn_to_mfn(guest, 0x400), 3006ul);
    EXPECT_EQ(gmfn_to_mfn(guest, 6), ~0ul);  // moved away
}

}  // namespace
