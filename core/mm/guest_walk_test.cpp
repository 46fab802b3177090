/*
 * Runs the guest table walker and the gva-to-gfn lookup over small page tables written straight
 * into a test guest's memory. The parameterised cases share one path: build writes the tables for
 * VA and turns paging on, a single walk follows, and then the missing rights, the walk's l1 entry
 * and the guest's own entries are compared with the row. The remaining tests cover tables outside
 * guest RAM and cached translations, and also write their tables before set_paging.
 */
#include "core/mm/paging_fixture.h"

#include "core/hvm/vmx_ops.h"
#include "core/mm/shadow_internal.h"

namespace {

using namespace vyr;
using paging_test::guest;
using paging_test::Paging;

constexpr unsigned long VA = 0x00403000;  // 2-level: l2 1, l1 3; PAE: top 0, l2 2, l1 3
constexpr unsigned long TOP = 0x1000, L2 = 0x2000, L1 = 0x3000;
constexpr u32 P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PSE = 0x80;
constexpr u32 PFEC_W = 0x2, PFEC_U = 0x4;

// One walk and its outcome. gfn and l1e_flags are compared only when missing is 0, whereas the
// guest's entries are checked in either case, so a failed walk must leave them untouched.
struct walk_case {
    const char *name;
    unsigned int levels;
    u32 l2_flags;  // with PSE: a large page at frame 0x401
    u32 l1_flags;
    bool wp;       // guest CR0.WP
    u32 pfec;
    u32 missing;
    unsigned long gfn;  // of the walk's l1 entry when nothing is missing
    u32 l1e_flags;      // the walk's l1 entry flags then
    u32 guest_l2_after, guest_l1_after;
};

// Builds the guest's tables for VA and turns its paging on.
void build(guest &g, const walk_case &c)
{
    if (c.levels == 2) {
        // A large entry gets frame 0x401, whose low bit falls on the entry's bit 12, PAT. The
        // walker must strip it from the frame and return it as bit 7 of the l1 entry.
        g.at<u32>(TOP + 4 * (VA >> 22)) =
            (c.l2_flags & PSE ? 0x401u << 12 : static_cast<u32>(L1)) | c.l2_flags;
        g.at<u32>(L1 + 4 * ((VA >> 12) & 1023)) = (10u << 12) | c.l1_flags;
        // CR4.PSE is on in every 2-level case, so the PSE flag of the entry alone decides on a
        // large page.
        g.set_paging(X86_CR0_PE | X86_CR0_PG | (c.wp ? X86_CR0_WP : 0), X86_CR4_PSE, TOP);
    } else {
        // A PAE top entry carries no RW or user right, so only P is set.
        g.at<u64>(TOP + 8 * (VA >> 30)) = L2 | P;
        g.at<u64>(L2 + 8 * ((VA >> 21) & 511)) = (c.l2_flags & PSE ? 0x401ull << 12 : L1) | c.l2_flags;
        g.at<u64>(L1 + 8 * ((VA >> 12) & 511)) = (10ull << 12) | c.l1_flags;
        g.set_paging(X86_CR0_PE | X86_CR0_PG | (c.wp ? X86_CR0_WP : 0), X86_CR4_PAE, TOP);
    }
}

u32 guest_flags(guest &g, const walk_case &c, unsigned long table, unsigned int index)
{
    return c.levels == 2 ? g.at<u32>(table + 4 * index) & 0xfff : g.at<u64>(table + 8 * index) & 0xfff;
}

class Walk : public Paging, public ::testing::WithParamInterface<walk_case> {};

TEST_P(Walk, ReportsMissingRightsAndSetsAccessedAndDirty)
{
    const walk_case &c = GetParam();
    guest g(16);
    build(g, c);
    u32 missing;
    unsigned long gfn, l1e_flags;
    bool large;
    if (c.levels == 2) {
        walk_t<2> gw;
        missing = sh_walk_guest_tables<2>(g.v, VA, &gw, c.pfec);
        gfn = guest_walk_to_gfn<2>(&gw);
        l1e_flags = gw.l1e & 0xfff;
        large = gw.l1mfn == INVALID_MFN;
    } else {
        walk_t<3> gw;
        missing = sh_walk_guest_tables<3>(g.v, VA, &gw, c.pfec);
        gfn = guest_walk_to_gfn<3>(&gw);
        l1e_flags = gw.l1e & 0xfff;
        large = gw.l1mfn == INVALID_MFN;
    }
    EXPECT_EQ(missing, c.missing);
    if (!missing) {
        EXPECT_EQ(gfn, c.gfn);
        EXPECT_EQ(l1e_flags, c.l1e_flags);
        EXPECT_EQ(large, (c.l2_flags & PSE) != 0);
    }
    unsigned int l2_index = c.levels == 2 ? VA >> 22 : (VA >> 21) & 511;
    EXPECT_EQ(guest_flags(g, c, c.levels == 2 ? TOP : L2, l2_index), c.guest_l2_after);
    EXPECT_EQ(guest_flags(g, c, L1, c.levels == 2 ? (VA >> 12) & 1023 : (VA >> 12) & 511), c.guest_l1_after);
}

// In ReadOnlyWriteWithoutWp, for example, the l1 flags are 0x5 and a supervisor write with WP
// clear needs only P, so the walk succeeds and the l1 entry becomes 0x65, with dirty, while the l2
// entry gains accessed alone. PaeNotPresentWrite finds l1 flags 0, so P and RW are both missing.
const walk_case walk_cases[] = {
    // 2-level tables.
    {"Read", 2, P | RW | US, P | RW | US, true, 0, 0, 10, P | RW | US | A, P | RW | US | A, P | RW | US | A},
    {"WriteSetsDirty", 2, P | RW | US, P | RW | US, true, PFEC_W, 0, 10, P | RW | US | A | D, P | RW | US | A,
     P | RW | US | A | D},
    {"NotPresent", 2, P | RW | US, RW | US, true, 0, P, 0, 0, P | RW | US, RW | US},
    {"L2NotPresent", 2, RW | US, P | RW | US, true, 0, P, 0, 0, RW | US, P | RW | US},
    {"ReadOnlyWrite", 2, P | RW | US, P | US, true, PFEC_W, RW, 0, 0, P | RW | US, P | US},
    {"ReadOnlyWriteWithoutWp", 2, P | RW | US, P | US, false, PFEC_W, 0, 10, P | US | A | D, P | RW | US | A,
     P | US | A | D},
    {"UserWriteWithoutWpStillFaults", 2, P | RW | US, P | US, false, PFEC_W | PFEC_U, RW, 0, 0, P | RW | US,
     P | US},
    {"UserBitMissingAtL2", 2, P | RW, P | RW | US, true, PFEC_U, US, 0, 0, P | RW, P | RW | US},
    {"FourMegabytePage", 2, P | RW | US | PSE | 0x18, 0, true, PFEC_W, 0, 0x403, 0x67 | 0x80 | 0x18,
     P | RW | US | PSE | 0x18 | A | D, 0},
    // PAE tables.
    {"PaeRead", 3, P | RW | US, P | RW | US, true, 0, 0, 10, P | RW | US | A, P | RW | US | A, P | RW | US | A},
    {"PaeWrite", 3, P | RW | US, P | RW | US, true, PFEC_W, 0, 10, P | RW | US | A | D, P | RW | US | A,
     P | RW | US | A | D},
    {"PaeNotPresentWrite", 3, P | RW | US, 0, true, PFEC_W, P | RW, 0, 0, P | RW | US, 0},
    {"PaeUserBitMissingAtL1", 3, P | RW | US, P | RW, true, PFEC_U, US, 0, 0, P | RW | US, P | RW},
    {"PaeTwoMegabytePage", 3, P | RW | PSE, 0, true, 0, 0, 0x403, 0x67 | 0x80, P | RW | PSE | A, 0},
};

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Walk, ::testing::ValuesIn(walk_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Paging, PaeTopEntryNotPresentOrNotRamIsNotPresent)
{
    guest g(16);
    g.at<u64>(TOP) = 0;
    g.at<u64>(TOP + 8) = (0x800ull << 12) | P;  // beyond guest RAM
    g.set_paging(X86_CR0_PE | X86_CR0_PG, X86_CR4_PAE, TOP);
    walk_t<3> gw;
    // Bits 30 and up pick the top entry: 0x00001000 uses entry 0, which is zero, and 0x40001000
    // uses entry 1, whose l2 table is at frame 0x800.
    EXPECT_EQ(sh_walk_guest_tables<3>(g.v, 0x00001000, &gw, 0), P);
    EXPECT_EQ(sh_walk_guest_tables<3>(g.v, 0x40001000, &gw, 0), P);
}

TEST_F(Paging, AGuestTablePointingOutsideGuestRamIsAGuestFault)
{
    guest g(16);
    g.at<u32>(TOP) = (0x9000u << 12) | P | RW;  // l1 table far outside RAM
    g.set_paging(X86_CR0_PE | X86_CR0_PG, 0, TOP);
    walk_t<2> gw;
    EXPECT_EQ(sh_walk_guest_tables<2>(g.v, 0x1000, &gw, 0), P);
}

TEST_F(Paging, TranslationsAreCachedInTheVtlbByRights)
{
    guest g(16);
    // Accessed and dirty are preset as far as a walk would set them, so the walks have no reason
    // to write these entries.
    g.at<u32>(TOP + 4 * (VA >> 22)) = L1 | P | RW | US | A;
    g.at<u32>(L1 + 4 * ((VA >> 12) & 1023)) = (10u << 12) | P | RW | US | A | D;
    g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, 0, TOP);
    u32 pfec = 0x1;
    EXPECT_EQ(paging_gva_to_gfn(g.v, VA, &pfec), 10u);
    // The guest changes its mapping: a read still hits the vTLB, a write
    // (more rights) walks again.
    g.at<u32>(L1 + 4 * ((VA >> 12) & 1023)) = (11u << 12) | P | RW | US | A | D;
    pfec = 0x1;
    EXPECT_EQ(paging_gva_to_gfn(g.v, VA, &pfec), 10u);
    pfec = 0x3;
    EXPECT_EQ(paging_gva_to_gfn(g.v, VA, &pfec), 11u);
    // A page 13 pages on shares the vTLB slot and evicts it.
    g.at<u32>(L1 + 4 * (((VA >> 12) + 13) & 1023)) = (12u << 12) | P | RW | US | A | D;
    pfec = 0x1;
    EXPECT_EQ(paging_gva_to_gfn(g.v, VA + 13 * 4096, &pfec), 12u);
    EXPECT_EQ(vtlb_lookup(g.v, VA, 0x1), ~0ul);
    // Not present: all ones and the present bit cleared.
    pfec = 0x1;
    // This page's l1 entry, index 4, is not filled in by the test.
    EXPECT_EQ(paging_gva_to_gfn(g.v, VA + 4096, &pfec), ~0ul);
    EXPECT_EQ(pfec, 0u);
}

}  // namespace
