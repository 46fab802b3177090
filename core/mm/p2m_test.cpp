/*
 * Checks the guest-physical map through its calls, then through the raw table pages. The
 * table-driven test gives each case a new guest of 16 frames, runs the case's action on it and
 * compares lookups and machine-to-guest entries with the expected ones. The single tests pin the
 * bits of the table entries, the frame limit under hardware-assisted paging, the answers for an
 * untranslated domain and the stop when the p2m lock is taken twice. They share one core, booted
 * once by the fixture, which also clears the printed text before each test.
 */
#include "core/mm/paging_fixture.h"

#include <functional>

namespace {

using namespace vyr;
using paging_test::guest;
using paging_test::Paging;
using paging_test::printed;

struct lookup {
    unsigned long gfn;
    // An index into the guest's own RAM rather than a machine frame, because the case table is
    // built before any guest has frames.
    unsigned long mfn;  // ~0: the invalid frame
    p2m_type_t type;
};

struct p2m_case {
    // Becomes the suffix of the generated test's name, so it must be unique and made of letters
    // and digits.
    const char *name;
    std::function<void(guest &)> act;
    std::vector<lookup> expect;
    // M2P entries afterwards: (guest frame index of the frame, entry)
    std::vector<std::pair<unsigned long, u32>> m2p;
};

constexpr unsigned long NONE = ~0ul;

// Guests of 16 RAM frames; frame i is mapped at gfn i unless a case says
// otherwise. m(i) names guest frame i's machine frame (resolved per guest).
class P2m : public Paging, public ::testing::WithParamInterface<p2m_case> {};

TEST_P(P2m, MapsAsExpected)
{
    guest g(16);
    const p2m_case &c = GetParam();
    c.act(g);
    for (const lookup &l : c.expect) {
        p2m_type_t t;
        mfn_t m = gfn_to_mfn(g.d, l.gfn, &t);
        // NONE must bypass g.mfn(), which adds first_mfn: ~0 would wrap round to first_mfn - 1 and
        // look like a real frame.
        unsigned long want = l.mfn == NONE ? NONE : g.mfn(l.mfn);
        EXPECT_EQ(mfn_x(m), want) << "gfn " << l.gfn;
        EXPECT_EQ(t, l.type) << "gfn " << l.gfn;
    }
    for (auto [i, e] : c.m2p)
        EXPECT_EQ(get_gpfn_from_mfn(g.mfn(i)), e) << "frame " << i;
}

// A guest frame with nothing behind it reads back as p2m_mmio_dm with the invalid frame, not as
// p2m_invalid. A machine frame has one guest frame at a time: adding frame 7 at gfn 6 leaves gfn 7
// empty, sets the M2P entry of frame 7 to 6 and invalidates that of the displaced frame 6.
const p2m_case p2m_cases[] = {
    {"FreshGuest", [](guest &) {},
     {{0, 0, p2m_ram_rw}, {15, 15, p2m_ram_rw}, {16, NONE, p2m_mmio_dm}, {0xA0, NONE, p2m_mmio_dm}},
     {{0, 0}, {15, 15}}},
    {"AboveTheHighestMappedFrame", [](guest &) {},
     {{0x1fffff, NONE, p2m_mmio_dm}, {0x7fffffff, NONE, p2m_mmio_dm}}, {}},
    {"Remove",
     [](guest &g) { guest_physmap_remove_page(g.d, 3, g.mfn(3), 0); },
     {{3, NONE, p2m_mmio_dm}, {4, 4, p2m_ram_rw}}, {{3, INVALID_M2P_ENTRY}}},
    {"AddingAFrameMappedElsewhereMovesIt",
     [](guest &g) { EXPECT_EQ(guest_physmap_add_page(g.d, 40, g.mfn(5), 0), 0); },
     {{40, 5, p2m_ram_rw}, {5, NONE, p2m_mmio_dm}}, {{5, 40}}},
    {"AddingOverRamInvalidatesTheOldFrame",
     [](guest &g) { EXPECT_EQ(guest_physmap_add_page(g.d, 6, g.mfn(7), 0), 0); },
     {{6, 7, p2m_ram_rw}, {7, NONE, p2m_mmio_dm}}, {{6, INVALID_M2P_ENTRY}, {7, 6}}},
    {"ChangeTypeWhenTheOldTypeMatches",
     [](guest &g) { EXPECT_EQ(p2m_change_type(g.d, 2, p2m_ram_rw, p2m_ram_ro), p2m_ram_rw); },
     {{2, 2, p2m_ram_ro}}, {{2, 2}}},
    {"ChangeTypeLeavesAMismatchAlone",
     [](guest &g) { EXPECT_EQ(p2m_change_type(g.d, 2, p2m_ram_logdirty, p2m_ram_ro), p2m_ram_rw); },
     {{2, 2, p2m_ram_rw}}, {}},
    {"MmioOverRam",
     [](guest &g) { EXPECT_EQ(set_mmio_p2m_entry(g.d, 8, _mfn(g.mfn(9))), 1); },
     {{8, 9, p2m_mmio_direct}}, {{8, INVALID_M2P_ENTRY}}},
    {"ClearMmio",
     [](guest &g) {
         EXPECT_EQ(set_mmio_p2m_entry(g.d, 30, _mfn(g.mfn(9))), 1);
         EXPECT_EQ(clear_mmio_p2m_entry(g.d, 30), 1);
         // Nothing was ever mapped at gfn 31, so clearing it reports failure (0), where the mapped
         // gfn 30 gives 1.
         EXPECT_EQ(clear_mmio_p2m_entry(g.d, 31), 0);
     },
     {{30, NONE, p2m_mmio_dm}}, {}},
    {"TheTopLevelEndsAtEightGigabytes",
     [](guest &g) {
         // 0x200000 frames of 4 KB make 8 GB, so 0x1fffff is the last frame the table can hold,
         // and the next one is refused with -22 (-EINVAL).
         EXPECT_EQ(guest_physmap_add_page(g.d, 0x1fffff, g.mfn(1), 0), 0);
         EXPECT_EQ(guest_physmap_add_page(g.d, 0x200000, g.mfn(2), 0), -22);
     },
     {{0x1fffff, 1, p2m_ram_rw}, {0x200000, NONE, p2m_mmio_dm}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, P2m, ::testing::ValuesIn(p2m_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Paging, LeafEntriesCarryTheTypeAndItsFlags)
{
    guest g(4);
    EXPECT_EQ(set_mmio_p2m_entry(g.d, 2, _mfn(g.mfn(3))), 1);
    EXPECT_EQ(p2m_change_type(g.d, 1, p2m_ram_rw, p2m_ram_ro), p2m_ram_rw);
    auto *top = static_cast<u64 *>(zalt_mfn_to_virt(g.d->arch.phys_table));
    // A top-level PAE entry carries the present bit alone, since the writable and user bits are
    // reserved at that level.
    EXPECT_EQ(top[0] & 0xfff, 0x1u);
    auto *l2 = static_cast<u64 *>(zalt_mfn_to_virt(l1e_get_pfn(top[0])));
    // 0x67 is present, writable, user, accessed and dirty; the real restrictions are left to the
    // leaf entries.
    EXPECT_EQ(l2[0] & 0xfff, 0x67u);
    auto *l1 = static_cast<u64 *>(zalt_mfn_to_virt(l1e_get_pfn(l2[0])));
    // The type sits in bits 9 to 11 above the access flags: p2m_ram_rw gives 1 << 9 | 0x67 =
    // 0x267, p2m_ram_ro gives 3 << 9 | 0x65 = 0x665 with the writable bit off, and p2m_mmio_direct
    // gives 5 << 9 | 0x77 = 0xa77 with caching disabled.
    EXPECT_EQ(l1[0], (u64(g.mfn(0)) << 12) | 0x267);
    EXPECT_EQ(l1[1], (u64(g.mfn(1)) << 12) | 0x665);
    EXPECT_EQ(l1[2], (u64(g.mfn(3)) << 12) | 0xa77);
    EXPECT_EQ(l1[4], 0u);
    // Every table page is counted as one of the domain's p2m pages.
    unsigned int n = 0;
    list_head *pos;
    list_for_each(pos, &g.d->arch.p2m->pages) n++;
    // One page per level is enough, as all the mapped frames lie in the first 2 MB.
    EXPECT_EQ(n, 3u);
    // The type words step down by 0x20000000 from one level to the next and are otherwise equal.
    EXPECT_EQ(mfn_to_page(g.d->arch.phys_table)->u.inuse.type_info, 0x68000001u);
    EXPECT_EQ(mfn_to_page(l1e_get_pfn(top[0]))->u.inuse.type_info, 0x48000001u);
    EXPECT_EQ(mfn_to_page(l1e_get_pfn(l2[0]))->u.inuse.type_info, 0x28000001u);
}

TEST_F(Paging, HardwareAssistedPagingStopsAtFourGigabytesAndSaysSoOnce)
{
    guest g(4);
    // Set only after the guest is built, because creating it with the flag on would run into the
    // BUG() of the hap set-up functions.
    g.d->arch.hvm_domain.hap_enabled = true;
    // 0x100000 frames are exactly 4 GB, so this is the first frame refused and 0xfffff the last
    // accepted.
    EXPECT_EQ(guest_physmap_add_page(g.d, 0x100000, g.mfn(1), 0), -22);
    EXPECT_EQ(guest_physmap_add_page(g.d, 0x100001, g.mfn(1), 0), -22);
    EXPECT_EQ(guest_physmap_add_page(g.d, 0xfffff, g.mfn(1), 0), 0);
    // Must be cleared before the guest is destroyed, or paging_teardown would choose hap_teardown
    // and stop in its BUG().
    g.d->arch.hvm_domain.hap_enabled = false;
    const std::string msg = "failed to populate memory beyond 4GB: specify 'hap=0' domain config option.\n";
    size_t first = printed().find(msg);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(printed().find(msg, first + 1), std::string::npos);
}

TEST_F(Paging, UntranslatedDomainsNameMachineFrames)
{
    p2m_type_t t;
    EXPECT_EQ(mfn_x(gfn_to_mfn(dom0, 1234, &t)), 1234u);
    EXPECT_EQ(t, p2m_ram_rw);
    // The two zeros differ in meaning: guest_physmap_add_page reports success, set_mmio_p2m_entry
    // reports that it set nothing.
    EXPECT_EQ(guest_physmap_add_page(dom0, 5, 6, 0), 0);
    EXPECT_EQ(set_mmio_p2m_entry(dom0, 5, _mfn(6)), 0);
}

TEST_F(Paging, TheP2mLockTakenTwiceOnOneCpuNamesItsHolder)
{
    guest g(4);
    // EXPECT_DEATH matches against stderr, so the core's output has to be sent there. The
    // statement runs in a child process, which leaves the lock free in this one for the guest's
    // teardown.
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(
        {
            mm_lock_take(&g.d->arch.p2m->lock, "the_holder");
            guest_physmap_remove_page(g.d, 1, g.mfn(1), 0);
        },
        "Error: p2m lock held by the_holder\nBUG ");
    fake_host::echo_to_stderr(false);
}

}  // namespace
