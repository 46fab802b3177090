// Shadow paging of hand-built guest page tables in fake guest memory:
// faults, propagation, write emulation, out-of-sync pages, CR3 loads,
// INVLPG, removal of write access and dirty tracking of video memory.
#include "core/mm/paging_fixture.h"

#include "core/hvm/vmx_ops.h"
#include "core/keyhandler.h"
#include "core/mm/hvm_services_fake.h"
#include "core/mm/shadow_audit.h"
#include "core/mm/shadow_internal.h"
#include "core/mm/shadow_propagate.h"
#include "core/mm/shadow_remove.h"
#include "core/mm/shadow_vram.h"
#include "core/perfc.h"
#include "tests/support/fake_cpus.h"
#include "core/time.h"

namespace {

using namespace vyr;
using paging_test::as_control;
using paging_test::guest;
using paging_test::printed;

constexpr u32 P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PSE = 0x80;

// Guest frames: 1 the l2 table (CR3), 2 the l1 table of 4-8 MB, 3 a
// second l2 table, 5 code, 10 and up data. Virtual 0x400000 + n * 4 KB is
// l1 entry n.
constexpr unsigned long CR3 = 0x1000, CR3_B = 0x3000;
constexpr unsigned long L1 = 0x2000;
constexpr unsigned long VA(unsigned int n)
{
    return 0x400000 + n * 0x1000ul;
}
enum : unsigned int {
    DATA = 0,       // gfn 10, writable
    READONLY = 1,   // gfn 11, read-only
    ABSENT = 2,     // not present
    L1_MAP = 3,     // the l1 table itself, writable (supervisor)
    L2_MAP = 4,     // the l2 table, writable (supervisor)
    CODE = 5,       // gfn 5
    MMIO = 6,       // gfn 0x900, outside guest RAM
    CLEAN = 7,      // gfn 12, writable, dirty bit clear
    UNUSED = 8,     // gfn 13, accessed bit clear
};

class Shadow : public paging_test::Paging {
protected:
    guest g{64};
    u16 ec = 0;
    cpu_user_regs regs{};

    void SetUp() override
    {
        hvm_fake::reset();
        g.at<u32>(CR3 + 4 * 1) = L1 | P | RW | US | A;
        set_l1(DATA, 10, P | RW | US | A | D);
        set_l1(READONLY, 11, P | US | A | D);
        set_l1(L1_MAP, 2, P | RW | A | D);
        set_l1(L2_MAP, 1, P | RW | A | D);
        set_l1(CODE, 5, P | RW | A | D);
        set_l1(MMIO, 0x900, P | RW | US | A | D);
        set_l1(CLEAN, 12, P | RW | US | A);
        set_l1(UNUSED, 13, P | RW | US);
        g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, 0, CR3);
    }
    void TearDown() override { as_control(); }

    void set_l1(unsigned int n, unsigned long gfn, u32 flags) { g.at<u32>(L1 + 4 * n) = u32(gfn << 12) | flags; }
    int fault(unsigned long va, u16 error_code)
    {
        regs.error_code = error_code;
        g.as_guest();
        int rc = paging_fault(va, &regs);
        as_control();
        ec = regs.error_code;
        return rc;
    }
    u64 sl1e(unsigned long va)
    {
        mfn_t m;
        u64 *p = shadow_get_l1e<2>(g.v, va, &m);
        return p ? read_pte(p) : 0;
    }
    u64 maps(unsigned long gfn, u32 flags) { return (u64(g.mfn(gfn)) << 12) | flags; }
    // Puts "mov [addr], eax" at the code page and runs it as a write fault.
    int emulated_store(unsigned long addr, u32 value)
    {
        u8 *code = g.page(5);
        code[0] = 0xA3;
        std::memcpy(code + 1, &addr, 4);
        regs = cpu_user_regs{};
        regs.eip = VA(CODE);
        regs.eax = value;
        return fault(addr, 0x3);
    }
    u32 counter(perfcounter c) { return perfcounters[smp_processor_id()][c]; }
};

TEST_F(Shadow, ADemandReadFillsTheEntryAndPrefetchesItsNeighbours)
{
    EXPECT_EQ(fault(VA(DATA), 0x0), 1);
    // Writable only after a write fault sets the guest's dirty bit: here
    // it is set already.
    EXPECT_EQ(sl1e(VA(DATA)), maps(10, P | RW | US | A));
    EXPECT_EQ(sl1e(VA(READONLY)), maps(11, P | US | A));
    EXPECT_EQ(sl1e(VA(ABSENT)), SH_L1E_GNP);
    EXPECT_EQ(sl1e(VA(L1_MAP)), maps(2, P | A));  // a shadowed page table: read-only
    EXPECT_EQ(sl1e(VA(MMIO)), sh_l1e_mmio(0x900, P | RW | US));
    EXPECT_TRUE(g.d->arch.paging.shadow.has_fast_mmio_entries);
    // Prefetch stops at the first entry whose guest bits need an update.
    EXPECT_EQ(sl1e(VA(CLEAN)), 0u);
    EXPECT_EQ(sl1e(VA(UNUSED)), 0u);
    // The guest's accessed bit is set by the walk.
    EXPECT_EQ(g.at<u32>(L1 + 4 * DATA) & A, A);
}

TEST_F(Shadow, AWriteFaultOnACleanPageSetsTheGuestDirtyBitAndMakesItWritable)
{
    EXPECT_EQ(fault(VA(CLEAN), 0x2), 1);
    EXPECT_EQ(g.at<u32>(L1 + 4 * CLEAN), (12u << 12) | P | RW | US | A | D);
    EXPECT_EQ(sl1e(VA(CLEAN)), maps(12, P | RW | US | A));
    EXPECT_EQ(fault(VA(UNUSED), 0x0), 1);
    EXPECT_EQ(sl1e(VA(UNUSED)), maps(13, P | US | A));  // read-only until written
}

TEST_F(Shadow, RealGuestFaultsGoBackWithTheGuestsErrorCode)
{
    EXPECT_EQ(fault(VA(ABSENT), 0x0), 0);
    EXPECT_EQ(ec, 0x0);
    EXPECT_EQ(fault(VA(READONLY), 0x3), 0);
    EXPECT_EQ(ec, 0x3);
    EXPECT_EQ(fault(VA(L1_MAP), 0x4), 0);  // user access to a supervisor page
    EXPECT_EQ(ec, 0x5);
    EXPECT_EQ(fault(0x00800000, 0x0), 0);  // no l2 entry
    EXPECT_EQ(ec, 0x0);
}

TEST_F(Shadow, TheGuestNotPresentMarkerFaultsFastWithTheBitsFlipped)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(sl1e(VA(ABSENT)), SH_L1E_GNP);
    u32 before = counter(PERFC_shadow_fault_fast_gnp);
    EXPECT_EQ(fault(VA(ABSENT), 0xb), 0);  // reserved | write | present
    EXPECT_EQ(ec, 0x2);
    EXPECT_EQ(counter(PERFC_shadow_fault_fast_gnp), before + 1);
}

TEST_F(Shadow, DeviceModelMmioGoesToTheDeviceModelOnBothPaths)
{
    EXPECT_EQ(fault(VA(MMIO) + 0x10, 0x0), 1);
    ASSERT_EQ(hvm_fake::mmios().size(), 1u);
    EXPECT_EQ(hvm_fake::mmios()[0].gpfn, 0x900u);
    EXPECT_EQ(mmio_pagefaults[0].gpa, 0x900u);
    EXPECT_EQ(fault(VA(MMIO) + 0x20, 0x9), 1);  // through the marker
    ASSERT_EQ(hvm_fake::mmios().size(), 2u);
    EXPECT_EQ(hvm_fake::mmios()[1].gva, VA(MMIO) + 0x20);
    EXPECT_EQ(hvm_fake::mmios()[1].gpfn, 0x900u);
}

TEST_F(Shadow, AWriteToTheL2TableIsEmulatedAndTheShadowFollows)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);  // l1 shadow of gfn 2 exists now
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    // l2 entry 2 (4-8 MB's neighbour, 8-12 MB) := the same l1 table.
    EXPECT_EQ(emulated_store(VA(L2_MAP) + 8, L1 | P | RW | US | A), 1);
    EXPECT_EQ(g.at<u32>(CR3 + 8), L1 | P | RW | US | A);
    EXPECT_EQ(regs.eip, VA(CODE) + 5);
    mfn_t sl1;
    u64 *e = shadow_get_l1e<2>(g.v, 0x800000, &sl1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(sl1, _mfn(l1e_get_pfn(*sh_get_sl2e_for_va<2>(g.v, 0x400000, nullptr))));
    // The next write to the same frame goes straight to emulation.
    u32 fast = counter(PERFC_shadow_fault_fast_emulate);
    EXPECT_EQ(emulated_store(VA(L2_MAP) + 12, 0), 1);
    EXPECT_EQ(counter(PERFC_shadow_fault_fast_emulate), fast + 1);
    EXPECT_EQ(g.at<u32>(CR3 + 12), 0u);
}

TEST_F(Shadow, AWriteToAnL1TableTakesItOutOfSyncUntilTheNextCr3Load)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    EXPECT_EQ(fault(VA(L1_MAP) + 4 * ABSENT, 0x3), 1);
    EXPECT_TRUE(mfn_is_out_of_sync(_mfn(g.mfn(2))));
    EXPECT_EQ(sl1e(VA(L1_MAP)), maps(2, P | RW | A));  // now writable
    // The guest writes its table directly; the shadow learns it at resync.
    set_l1(ABSENT, 14, P | RW | US | A | D);
    EXPECT_EQ(sl1e(VA(ABSENT)), SH_L1E_GNP);
    g.as_guest();
    g.load_cr3(CR3);
    as_control();
    EXPECT_FALSE(mfn_is_out_of_sync(_mfn(g.mfn(2))));
    EXPECT_EQ(sl1e(VA(ABSENT)), maps(14, P | RW | US | A));
    EXPECT_EQ(sl1e(VA(L1_MAP)), maps(2, P | A));  // read-only again
}

// Four l1 tables written one after another: a virtual CPU keeps three out
// of sync, each in its home slot (frame % 3) or the next one.
TEST_F(Shadow, AFourthOutOfSyncTableEvictsAnOccupant)
{
    const unsigned long tables[4] = {2, 6, 7, 8};
    for (unsigned int k = 1; k < 4; k++) {
        g.at<u32>(CR3 + 4 * (1 + k)) = u32(tables[k] << 12) | P | RW | US | A;
        g.at<u32>(u32(tables[k] << 12)) = (10u << 12) | P | RW | US | A | D;
        set_l1(20 + k, tables[k], P | RW | A | D);  // a writable view of the table
    }
    for (unsigned int k = 0; k < 4; k++)
        ASSERT_EQ(fault(0x400000 * (1 + k), 0x0), 1);  // shadows every table
    const unsigned long views[4] = {VA(L1_MAP), VA(21), VA(22), VA(23)};
    for (unsigned int k = 0; k < 4; k++) {
        ASSERT_EQ(fault(views[k], 0x3), 1);
        EXPECT_TRUE(mfn_is_out_of_sync(_mfn(g.mfn(tables[k])))) << k;
    }
    unsigned int oos = 0;
    for (unsigned long t : tables)
        oos += mfn_is_out_of_sync(_mfn(g.mfn(t)));
    EXPECT_EQ(oos, 3u);
    const shadow_vcpu &sv = g.v->arch.paging.shadow;
    for (unsigned int i = 0; i < SHADOW_OOS_PAGES; i++) {
        ASSERT_NE(sv.oos[i], INVALID_MFN);
        unsigned int home = mfn_x(sv.oos[i]) % SHADOW_OOS_PAGES;
        EXPECT_TRUE(i == home || i == (home + 1) % SHADOW_OOS_PAGES) << i;
        EXPECT_TRUE(mfn_is_out_of_sync(sv.oos[i]));
        // Each keeps its own snapshot: a copy of its page as last seen.
        EXPECT_EQ(std::memcmp(sh_map(mfn_x(sv.oos_snapshot[i])), zalt_mfn_to_virt(mfn_x(sv.oos[i])), 4096), 0);
    }
    // The CR3 load brings them all back in sync.
    g.as_guest();
    g.load_cr3(CR3);
    as_control();
    for (unsigned long t : tables)
        EXPECT_FALSE(mfn_is_out_of_sync(_mfn(g.mfn(t)))) << t;
}

TEST_F(Shadow, InvlpgClearsTheEntryOnlyWhileTheTableIsOutOfSync)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    EXPECT_EQ(paging_invlpg(g.v, VA(DATA)), 1);
    EXPECT_EQ(sl1e(VA(DATA)), maps(10, P | RW | US | A));
    ASSERT_EQ(fault(VA(L1_MAP), 0x3), 1);
    ASSERT_TRUE(mfn_is_out_of_sync(_mfn(g.mfn(2))));
    EXPECT_EQ(paging_invlpg(g.v, VA(DATA)), 1);
    EXPECT_EQ(sl1e(VA(DATA)), 0u);
    EXPECT_EQ(paging_invlpg(g.v, 0x40000000), 0);  // nothing shadowed there
}

// 0x600000 is in the second half of the 4 MB table: its shadow entry lives
// in the second page of the l1 shadow.
TEST_F(Shadow, TheSecondPageOfATwoLevelL1ShadowIsReachedThroughItsOwnEntry)
{
    g.at<u32>(L1 + 4 * 512) = (20u << 12) | P | RW | US | A | D;
    ASSERT_EQ(fault(0x600000, 0x2), 1);
    EXPECT_EQ(sl1e(0x600000), maps(20, P | RW | US | A));
    g.as_guest();
    shadow_lock(g.d);
    EXPECT_EQ(sh_guess_wrmap<2>(g.v, 0x600000, _mfn(g.mfn(20))), 1);
    shadow_unlock(g.d);
    as_control();
    EXPECT_EQ(sl1e(0x600000), maps(20, P | US | A));
    ASSERT_EQ(fault(VA(L1_MAP), 0x3), 1);  // out of sync
    EXPECT_EQ(paging_invlpg(g.v, 0x600000), 1);
    EXPECT_EQ(sl1e(0x600000), 0u);
    EXPECT_EQ(sl1e(VA(DATA)), 0u);  // never faulted in: untouched
}

TEST_F(Shadow, PaeGuestsFaultOnTheirOwnTopLevelSlots)
{
    // PAE tables: top at gfn 1, l2 at gfn 3 for the first GB, l1 at gfn 4.
    g.at<u64>(CR3) = 0x3000 | P;
    g.at<u64>(0x3000 + 8 * 2) = 0x4000 | P | RW | US | A;
    g.at<u64>(0x4000 + 8 * 3) = (10ull << 12) | P | RW | US | A | D;
    g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, X86_CR4_PAE, CR3);
    EXPECT_EQ(fault(0x403000, 0x0), 1);
    mfn_t m;
    u64 *e = shadow_get_l1e<3>(g.v, 0x403000, &m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, maps(10, P | RW | US | A));
    EXPECT_EQ(mfn_to_shadow_page(mfn_x(m))->type, SHT_l1_pae);
    EXPECT_EQ(fault(0x40000000, 0x0), 0);  // top entry 1 not present
    EXPECT_EQ(fault(0x404000, 0x0), 0);    // l1 entry not present
}

// A PAE guest writes a 64-bit entry as two 32-bit halves (high, then low)
// into its own l1 table; the fault of the first half emulates the second
// too, and the shadow sees the whole entry. Emulation after the first half
// goes on through at most four instructions that write no page table.
TEST_F(Shadow, APaeEntryWrittenInTwoHalvesIsEmulatedAndValidatedInOneFault)
{
    constexpr unsigned long TOP = 0x1000, L2 = 0x3000, PL1 = 0x4000;
    constexpr unsigned long CODE_VA = 0x405000, PL1_VA = 0x406000, NEW_VA = 0x407000;
    g.at<u64>(TOP) = L2 | P;
    g.at<u64>(L2 + 8 * 2) = PL1 | P | RW | US | A;
    g.at<u64>(PL1 + 8 * 5) = (5ull << 12) | P | RW | A | D;  // code
    g.at<u64>(PL1 + 8 * 6) = PL1 | P | RW | A | D;           // the l1 table itself
    g.set_paging(X86_CR0_PE | X86_CR0_PG | X86_CR0_WP, X86_CR4_PAE, TOP);
    g.d->arch.paging.shadow.oos_active = 0;  // every write to it is emulated
    ASSERT_EQ(fault(CODE_VA, 0x0), 1);
    ASSERT_EQ(fault(PL1_VA, 0x0), 1);
    const u32 entry = PL1_VA + 8 * 7, low = (11u << 12) | P | RW | US | A | D;
    auto store = [](std::vector<u8> opcode, u32 addr) {  // mov %eax or %edx to addr
        for (int i = 0; i < 4; i++)
            opcode.push_back(u8(addr >> (8 * i)));
        return opcode;
    };
    const std::vector<u8> store_high = store({0x89, 0x15}, entry + 4), store_low = store({0xA3}, entry);
    std::vector<u8> low_then_nops = store_low;
    low_then_nops.insert(low_then_nops.end(), 5, 0x90);
    struct {
        const char *what;
        std::vector<u8> code;
        u32 fault_at, eip_after;
        perfcounter stopped_by;
    } cases[] = {
        {"high half, then low half", store_high, entry + 4, 11, PERFC_shadow_em_ex_pt},
        {"low half, then five NOPs: the fifth is left to the guest", low_then_nops, entry, 9,
         PERFC_shadow_em_ex_non_pt},
    };
    cases[0].code.insert(cases[0].code.end(), store_low.begin(), store_low.end());
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        g.at<u64>(PL1 + 8 * 7) = 0;
        (void)fault(NEW_VA, 0x0);  // the shadow entry says not present
        std::memcpy(g.page(5), c.code.data(), c.code.size());
        regs = cpu_user_regs{};
        regs.eip = CODE_VA;
        regs.eax = low;
        regs.edx = 0;
        u32 before = counter(c.stopped_by);
        EXPECT_EQ(fault(c.fault_at, 0x3), 1);
        EXPECT_EQ(regs.eip, CODE_VA + c.eip_after);
        EXPECT_EQ(g.at<u64>(PL1 + 8 * 7), u64(low));
        EXPECT_GT(counter(c.stopped_by), before);
        mfn_t m;
        u64 *e = shadow_get_l1e<3>(g.v, NEW_VA, &m);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(read_pte(e), maps(11, P | RW | US | A));
    }
}

TEST_F(Shadow, Cr3SwitchesKeepTheOldTopLevelShadowPinned)
{
    g.at<u32>(CR3_B + 4 * 1) = L1 | P | RW | US | A;
    g.as_guest();
    unsigned long first = g.v->arch.shadow_table[0];
    g.load_cr3(CR3_B);
    unsigned long second = g.v->arch.shadow_table[0];
    EXPECT_NE(second, first);
    EXPECT_TRUE(mfn_to_shadow_page(first)->pinned);
    g.load_cr3(CR3);
    EXPECT_EQ(g.v->arch.shadow_table[0], first);
    for (unsigned int i = 0; i < 4; i++)
        EXPECT_EQ(l1e_get_pfn(g.v->arch.paging.shadow.l3table[i]), sh_chunk_page(first, i));
    as_control();
}

TEST_F(Shadow, PagingOffRunsOnTheUnpagedTableInFourMegabyteSplinters)
{
    g.set_paging(X86_CR0_PE, 0);
    EXPECT_EQ(g.v->arch.paging.mode, &sh_paging_mode__guest_2);
    EXPECT_EQ(g.v->arch.guest_table, g.d->arch.paging.shadow.unpaged_pagetable);
    EXPECT_EQ(g.d->arch.paging.shadow.oos_active, 0);
    EXPECT_EQ(fault(0x5000, 0x2), 1);
    EXPECT_EQ(sl1e(0x5000), maps(5, P | RW | US | A));
    mfn_t sl1;
    ASSERT_NE(shadow_get_l1e<2>(g.v, 0x5000, &sl1), nullptr);
    EXPECT_EQ(mfn_to_shadow_page(mfn_x(sl1))->type, SHT_fl1_32);
    EXPECT_EQ(fault(0x80000000, 0x0), 1);  // beyond RAM: device-model MMIO
    ASSERT_EQ(hvm_fake::mmios().size(), 1u);
    EXPECT_EQ(hvm_fake::mmios()[0].gpfn, 0x80000u);
}

TEST_F(Shadow, ModesFollowTheGuestsPagingState)
{
    EXPECT_EQ(g.v->arch.paging.mode, &sh_paging_mode__guest_2);
    EXPECT_EQ(g.d->arch.paging.shadow.oos_active, 1);
    printed().clear();
    paging_dump_vcpu_info(g.v);
    paging_dump_domain_info(g.d);
    EXPECT_EQ(printed(), "    paging assistance: shadowed 2-on-3\n"
                         "    paging assistance: shadow refcounts translate external \n");
    g.at<u64>(CR3) = 0x4000 | P;
    g.set_paging(X86_CR0_PE | X86_CR0_PG, X86_CR4_PAE, CR3);
    EXPECT_EQ(g.v->arch.paging.mode, &sh_paging_mode__guest_3);
    EXPECT_EQ(g.v->arch.shadow_table[1], 0u);
    EXPECT_NE(g.v->arch.shadow_table[0], 0u);
    printed().clear();
    paging_dump_vcpu_info(g.v);
    EXPECT_EQ(printed(), "    paging assistance: shadowed 3-on-3\n");
    EXPECT_EQ(shadow_enable(g.d, PG_refcounts | PG_translate | PG_external), -22);
}

TEST_F(Shadow, RemovingWriteAccessFindsTheMappingByBruteForce)
{
    ASSERT_EQ(fault(VA(DATA), 0x2), 1);
    ASSERT_EQ(sl1e(VA(DATA)) & RW, RW);
    shadow_lock(g.d);
    EXPECT_EQ(sh_remove_write_access(g.v, _mfn(g.mfn(10)), 0, 0), 1);
    EXPECT_EQ(sh_remove_write_access(g.v, _mfn(g.mfn(10)), 0, 0), 0);  // nothing left
    shadow_unlock(g.d);
    EXPECT_EQ(sl1e(VA(DATA)), maps(10, P | US | A));
    EXPECT_EQ(mfn_to_page(g.mfn(10))->u.inuse.type_info & PGT_count_mask, 0u);
}

// A guest that maps its page tables linearly at 0xC0000000 (its l2 table as
// the l1 table of that range) has its writable mapping of an l1 table found
// by the first guess.
TEST_F(Shadow, TheLinearMapGuessFindsTheWritableMappingOfAnL1Table)
{
    g.at<u32>(CR3 + 4 * 0x300) = CR3 | P | RW | A;
    g.at<u32>(CR3 + 4 * 1) |= D;  // seen as an l1 entry through the linear map
    ASSERT_EQ(fault(0xC0001000, 0x2), 1);
    ASSERT_EQ(sl1e(0xC0001000), maps(2, P | RW | US | A));
    u32 guesses = counter(PERFC_shadow_writeable_h_1), brute = counter(PERFC_shadow_writeable_bf);
    EXPECT_EQ(fault(VA(DATA), 0x0), 1);  // shadows the l1 table
    EXPECT_EQ(counter(PERFC_shadow_writeable_h_1), guesses + 1);
    EXPECT_EQ(counter(PERFC_shadow_writeable_bf), brute);
    EXPECT_EQ(sl1e(0xC0001000), maps(2, P | US | A));
}

TEST_F(Shadow, WritesToReadOnlyMemoryCompleteWithoutStoring)
{
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    ASSERT_EQ(p2m_change_type(g.d, 10, p2m_ram_rw, p2m_ram_ro), p2m_ram_rw);
    g.at<u32>(0xA000) = 0x5555;
    printed().clear();
    EXPECT_EQ(emulated_store(VA(DATA), 0x1234), 1);
    EXPECT_EQ(regs.eip, VA(CODE) + 5);
    EXPECT_EQ(g.at<u32>(0xA000), 0x5555u);
    EXPECT_EQ(sl1e(VA(DATA)), maps(10, P | US | A));
    EXPECT_EQ(emulated_store(VA(DATA) + 4, 0x1234), 1);
    const std::string msg = "guest attempted write to read-only memory page. va page=0x400000";
    size_t first = printed().find(msg);
    ASSERT_NE(first, std::string::npos) << printed();
    EXPECT_EQ(printed().find(msg, first + 1), std::string::npos);
}

TEST_F(Shadow, AProcessDyingHintUnhooksOnlyUserEntries)
{
    g.at<u32>(CR3 + 4 * 2) = L1 | P | RW | A;  // 8-12 MB: supervisor only
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(fault(0x800000, 0x0), 1);
    paging_process_dying(g.v);
    EXPECT_EQ(sl1e(VA(DATA)), 0u);  // its l2 entry is gone
    EXPECT_EQ(sl1e(0x800000), maps(10, P | RW | US | A));
    EXPECT_TRUE(mfn_to_page(g.mfn(1))->shadow_flags & SHF_pagetable_dying);
    EXPECT_TRUE(g.v->arch.paging.shadow.process_dying);
    EXPECT_EQ(g.d->arch.paging.shadow.process_dying_op, 1);
}

TEST_F(Shadow, AUserWriteToAPageTableUnshadowsIt)
{
    set_l1(L1_MAP, 2, P | RW | US | A | D);
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_TRUE(mfn_is_page_table(_mfn(g.mfn(2))));
    EXPECT_EQ(fault(VA(L1_MAP), 0x7), 1);
    EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(2))));
    EXPECT_EQ(g.at<u32>(L1), (10u << 12) | P | RW | US | A | D);  // not written
}

// Without out-of-sync pages (another virtual CPU with paging off, say),
// every write to an l1 table is emulated.
TEST_F(Shadow, AnEmulatedL1WriteIsPropagatedAtOnce)
{
    g.d->arch.paging.shadow.oos_active = 0;
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    EXPECT_EQ(emulated_store(VA(L1_MAP) + 4 * ABSENT, (15u << 12) | P | RW | US | A | D), 1);
    EXPECT_FALSE(mfn_is_out_of_sync(_mfn(g.mfn(2))));
    EXPECT_EQ(sl1e(VA(ABSENT)), maps(15, P | RW | US | A));
    // A second write of zero to an entry in a row unshadows the l1 table.
    EXPECT_EQ(emulated_store(VA(L1_MAP) + 4 * ABSENT, 0), 1);
    EXPECT_TRUE(mfn_is_page_table(_mfn(g.mfn(2))));
    EXPECT_EQ(emulated_store(VA(L1_MAP) + 4 * READONLY, 0), 1);
    EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(2))));
    EXPECT_EQ(g.at<u32>(L1 + 4 * READONLY), 0u);
}

TEST_F(Shadow, AWriteAcrossAPageEndReachesBothPagesAndUnshadowsThem)
{
    g.d->arch.paging.shadow.oos_active = 0;
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    g.at<u32>(CR3 + 4 * 5) = L1 | P | RW | US | A;  // 20-24 MB: the same l1 table
    // The l1 table's last two bytes and the l2 table's first two. The
    // mapping of the pair goes away with a flush of every online CPU.
    fake_cpus::deliver_kicks(true);
    EXPECT_EQ(emulated_store(VA(L2_MAP) - 2, 0xAABBCCDD), 1);
    fake_cpus::deliver_kicks(false);
    EXPECT_EQ(g.at<u16>(L1 + 0xffe), 0xCCDDu);
    EXPECT_EQ(g.at<u16>(CR3), 0xAABBu);
    EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(2))));  // misaligned: no longer a page table
    EXPECT_FALSE(mfn_to_shadow_page(g.v->arch.shadow_table[0])->pinned);
}

TEST_F(Shadow, APageTableWriteDuringEventInjectionUnshadowsInsteadOfEmulating)
{
    g.d->arch.paging.shadow.oos_active = 0;
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    hvm_fake::set_event_pending(true);
    EXPECT_EQ(emulated_store(VA(L1_MAP) + 4 * ABSENT, 0x1), 1);
    EXPECT_EQ(g.at<u32>(L1 + 4 * ABSENT), 0u);
    EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(2))));
    EXPECT_NE(printed().find("write to pagetable during event injection"), std::string::npos);
}

TEST_F(Shadow, ARemovedP2mFrameLosesItsShadowMappings)
{
    ASSERT_EQ(fault(VA(DATA), 0x2), 1);
    guest_physmap_remove_page(g.d, 10, g.mfn(10), 0);
    EXPECT_EQ(sl1e(VA(DATA)), 0u);
    EXPECT_EQ(mfn_to_page(g.mfn(10))->count_info & PGC_count_mask, 1u);
}

// A 2 MB leaf of the guest-physical map over 512 heap frames: its frames
// are looked up through it; setting an entry inside it splits it, and only
// the frames replaced lose their shadow mappings. Removing its range goes
// entry by entry (the invalid frame is not 2 MB-aligned), which leaves a
// table of small entries behind, where no large leaf may go again.
TEST_F(Shadow, TwoMegabyteP2mLeavesAndTheirShadowMappings)
{
    g.d->max_pages = g.d->tot_pages + 512;
    heap_index_t idx = alloc_domheap_pages(g.d, 9, 0);
    ASSERT_TRUE(idx);
    const unsigned long base = heap_index_to_mfn(idx);
    ASSERT_EQ(base % 512, 0u) << "an order-9 chunk of the test heap";
    auto lookup = [&](unsigned long gfn, p2m_type_t want) {
        p2m_type_t t;
        unsigned long m = mfn_x(gfn_to_mfn(g.d, gfn, &t));
        EXPECT_EQ(t, want) << "gfn " << gfn;
        return m;
    };
    auto map_leaf_and_fault_in = [&](unsigned long gfn) {
        ASSERT_EQ(set_p2m_entry(g.d, gfn, _mfn(base), 9, p2m_ram_rw), 1);
        EXPECT_EQ(lookup(gfn, p2m_ram_rw), base);
        EXPECT_EQ(lookup(gfn + 511, p2m_ram_rw), base + 511);
        EXPECT_GE(g.d->arch.p2m->max_mapped_pfn, gfn + 511);
        set_l1(20, gfn + 5, P | RW | US | A | D);
        set_l1(21, gfn + 6, P | RW | US | A | D);
        ASSERT_EQ(fault(VA(20), 0x0), 1);
        ASSERT_EQ(fault(VA(21), 0x0), 1);
        EXPECT_EQ(sl1e(VA(20)), (u64(base + 5) << 12) | P | RW | US | A);
        EXPECT_EQ(sl1e(VA(21)), (u64(base + 6) << 12) | P | RW | US | A);
    };
    map_leaf_and_fault_in(512);
    ASSERT_EQ(set_p2m_entry(g.d, 512, INVALID_MFN, 9, p2m_invalid), 1);
    EXPECT_EQ(lookup(517, p2m_mmio_dm), mfn_x(INVALID_MFN));
    EXPECT_EQ(sl1e(VA(20)), 0u);
    EXPECT_EQ(sl1e(VA(21)), 0u);
    EXPECT_EQ(set_p2m_entry(g.d, 512, _mfn(base), 9, p2m_ram_rw), 0);
    EXPECT_NE(printed().find("pg error: p2m_set_entry(): configure P2M table 4KB L2 entry with large page"),
              std::string::npos);
    EXPECT_TRUE(g.d->is_shutting_down);
    g.d->is_shutting_down = false;  // the guest goes on for the rest

    map_leaf_and_fault_in(1024);
    ASSERT_EQ(set_p2m_entry(g.d, 1029, _mfn(g.mfn(15)), 0, p2m_ram_rw), 1);
    EXPECT_EQ(lookup(1028, p2m_ram_rw), base + 4);
    EXPECT_EQ(lookup(1029, p2m_ram_rw), g.mfn(15));
    EXPECT_EQ(lookup(1030, p2m_ram_rw), base + 6);
    EXPECT_EQ(sl1e(VA(20)), 0u);
    EXPECT_EQ(sl1e(VA(21)), (u64(base + 6) << 12) | P | RW | US | A);
    EXPECT_EQ(printed().find("sh error"), std::string::npos) << printed();
}

TEST_F(Shadow, VideoMemoryWritesShowInTheBitmap)
{
    static u8 bitmap[1];
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), -61);
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 64, bitmap), -22);
    ASSERT_EQ(fault(VA(DATA), 0x2), 1);   // gfn 10: one writable mapping
    ASSERT_EQ(fault(VA(CLEAN), 0x0), 1);  // gfn 12: mapped read-only
    mfn_t m;
    u64 *e = shadow_get_l1e<2>(g.v, VA(DATA), &m);
    *e |= D;  // the processor's write
    bitmap[0] = 0xff;
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), 0);
    EXPECT_EQ(bitmap[0], 0x1);
    EXPECT_EQ(*e & D, 0u);
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), 0);
    EXPECT_EQ(bitmap[0], 0x0);
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 0, bitmap), 0);
    EXPECT_EQ(g.d->dirty_vram, nullptr);
}

TEST_F(Shadow, AfterTwoCleanSecondsTheRangeGoesIdleUntilTheNextWrite)
{
    static u8 bitmap[1];
    ASSERT_EQ(fault(VA(DATA), 0x2), 1);
    ASSERT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), -61);
    ASSERT_EQ(fault(VA(DATA), 0x2), 1);  // mappings were removed: mapped again, recorded
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), 0);
    dirty_vram_of(g.d)->last_dirty = NOW() - 3000000000ll;  // last seen dirty 3 s ago
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), 0);
    EXPECT_EQ(dirty_vram_of(g.d)->last_dirty, VRAM_IDLE);
    EXPECT_EQ(sl1e(VA(DATA)) & RW, 0u);  // read-only while idle
    bitmap[0] = 0xff;
    EXPECT_EQ(shadow_track_dirty_vram(g.d, 10, 3, bitmap), 0);
    EXPECT_EQ(bitmap[0], 0u);
    EXPECT_EQ(fault(VA(DATA), 0x3), 1);  // the first write restarts tracking
    EXPECT_NE(dirty_vram_of(g.d)->last_dirty, VRAM_IDLE);
    EXPECT_EQ(sl1e(VA(DATA)) & RW, RW);
}

TEST_F(Shadow, WalkAuditsPassOnACorrectSystemAndFindABrokenEntry)
{
    shadow_audit_enable = 1;
    EXPECT_EQ(fault(VA(DATA), 0x0), 1);
    EXPECT_EQ(fault(VA(CLEAN), 0x2), 1);
    EXPECT_EQ(fault(VA(MMIO), 0x0), 1);
    shadow_audit_enable = 0;
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(
        {
            mfn_t m;
            *shadow_get_l1e<2>(g.v, VA(READONLY), &m) = maps(12, P | US | A);  // the wrong frame
            shadow_audit_enable = 1;
            fault(VA(UNUSED), 0x0);
        },
        "Shadow 2-on-3 audit failed at level 1, index 1\n"
        "gmfn=\\w+ smfn=\\w+ gl1e=\\w+ sl1e=\\w+\n"
        "Error: bad translation: gfn 0000b --> \\w+ != mfn \\w+\nBUG ");
    fake_host::echo_to_stderr(false);
}

// Mode bits one at a time, as the log-dirty hooks use them: each change
// re-chooses the virtual CPU's tables; setting a bit already set, or any
// change for the current domain, is refused.
TEST_F(Shadow, ModeBitsChangeOneAtATime)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    log_dirty_domain &ld = g.d->arch.paging.log_dirty;
    EXPECT_EQ(ld.enable_log_dirty(g.d), 0);
    EXPECT_TRUE(shadow_mode_log_dirty(g.d));
    EXPECT_EQ(sl1e(VA(DATA)), 0u) << "the tables were blown away";
    EXPECT_NE(g.v->arch.shadow_table[0], 0u);
    EXPECT_EQ(ld.enable_log_dirty(g.d), -22);
    EXPECT_EQ(ld.disable_log_dirty(g.d), 0);
    EXPECT_FALSE(shadow_mode_log_dirty(g.d));
    EXPECT_EQ(ld.disable_log_dirty(g.d), -22);
    EXPECT_EQ(g.d->arch.paging.mode, PG_SH_enable | PG_refcounts | PG_translate | PG_external);
    g.as_guest();
    shadow_lock(g.d);
    EXPECT_EQ(shadow_one_bit_enable(g.d, PG_log_dirty), -22);
    shadow_unlock(g.d);
    as_control();
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    EXPECT_NE(sl1e(VA(DATA)), 0u);
    shadow_blow_tables_per_domain(g.d);
    EXPECT_EQ(sl1e(VA(DATA)), 0u);
    EXPECT_TRUE(list_empty(&g.d->arch.paging.shadow.pinned_shadows));
    EXPECT_EQ(fault(VA(DATA), 0x0), 1);
}

// Tables that map themselves, serve at two levels, name frames outside
// guest RAM, and a directory that is also an l1 table: each access ends in
// the guest's own fault or in the mapping its tables say, and the domain's
// death leaves no shadow, no page-table mark and no reference behind.
TEST_F(Shadow, OddTableShapesEndInFaultsOrMappingsAndLeaveNothingBehind)
{
    constexpr unsigned long SELF = 0xE000;  // gfn 14: an l1 table mapping itself
    shadow_audit_enable = 1;  // the shadows agree with the tables all along
    g.at<u32>(CR3 + 4 * 1023) = CR3 | P | RW | A | D;  // the directory as its own l1
    g.at<u32>(CR3 + 4 * 2) = CR3 | P | RW | US | A;    // ... and again, for users
    g.at<u32>(CR3 + 4 * 3) = 0x900000 | P | RW | US | A;  // outside guest RAM
    g.at<u32>(CR3 + 4 * 4) = SELF | P | RW | US | A;
    g.at<u32>(SELF) = SELF | P | RW | US | A | D;
    g.at<u32>(SELF + 4) = CR3 | P | RW | US | A | D;
    struct {
        const char *what;
        unsigned long va;
        u16 error_code;
        int handled;
        unsigned long gfn;  // what the shadow maps afterwards (~0: nothing)
    } cases[] = {
        {"the directory through its own entry", 0xFFFFF000, 0x0, 1, 1},
        {"the l1 table through the directory as an l1", 0xFFC01000, 0x0, 1, 2},
        {"a user read through the directory as a user l1", 0x801000, 0x4, 1, 2},
        {"an l1 table outside guest RAM", 0xC00000, 0x0, 0, ~0ul},
        {"an l1 table through its own first entry", 0x1000000, 0x0, 1, 14},
        {"the directory through that table", 0x1001000, 0x0, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fault(c.va, c.error_code), c.handled);
        if (c.gfn == ~0ul)
            EXPECT_FALSE(sl1e(c.va) & P);
        else
            EXPECT_EQ(l1e_get_pfn(sl1e(c.va)), g.mfn(c.gfn));
    }
    // The directory written through its own mapping: entry 5 (20-24 MB).
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    EXPECT_EQ(emulated_store(0xFFFFF000 + 4 * 5, L1 | P | RW | US | A), 1);
    EXPECT_EQ(fault(0x1400000, 0x0), 1);
    EXPECT_EQ(l1e_get_pfn(sl1e(0x1400000)), g.mfn(10));
    // The l1 table loaded as a directory: its entry 3 (the l1 table's own
    // mapping) now maps 12-16 MB through the l1 table itself.
    g.as_guest();
    g.load_cr3(L1);
    as_control();
    EXPECT_EQ(fault(0xC00000, 0x0), 1);
    EXPECT_EQ(l1e_get_pfn(sl1e(0xC00000)), g.mfn(10));
    EXPECT_EQ(fault(0x0, 0x0), 0) << "gfn 10 as an l1 table: nothing present";
    g.as_guest();
    g.load_cr3(CR3);
    as_control();

    shadow_audit_enable = 0;
    EXPECT_EQ(printed().find("sh error"), std::string::npos) << printed();
    g.kill();
    EXPECT_EQ(g.d->arch.paging.shadow.total_pages, 0u);
    EXPECT_EQ(g.d->arch.paging.shadow.p2m_pages, 0u);
    for (unsigned long gfn = 0; gfn < g.nr_pages; gfn++) {
        const page_info *pg = mfn_to_page(g.mfn(gfn));
        EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(gfn)))) << gfn;
        EXPECT_EQ(pg->count_info & PGC_count_mask, 1u) << gfn;
        EXPECT_EQ(pg->u.inuse.type_info & PGT_count_mask, 0u) << gfn;
    }
}

TEST_F(Shadow, TheDomainsDeathReturnsEveryPoolPage)
{
    ASSERT_EQ(fault(VA(DATA), 0x0), 1);
    ASSERT_EQ(fault(VA(L1_MAP), 0x3), 1);
    ASSERT_EQ(fault(VA(CODE), 0x0), 1);
    EXPECT_EQ(emulated_store(VA(L2_MAP) + 8, L1 | P | RW | US | A), 1);
    g.kill();
    EXPECT_EQ(g.d->arch.paging.shadow.total_pages, 0u);
    EXPECT_EQ(g.d->arch.paging.shadow.p2m_pages, 0u);
    for (unsigned long gfn = 0; gfn < 16; gfn++)
        EXPECT_FALSE(mfn_is_page_table(_mfn(g.mfn(gfn)))) << gfn;
    EXPECT_EQ(mfn_to_page(g.mfn(10))->count_info & PGC_count_mask, 1u);
}

}  // namespace
