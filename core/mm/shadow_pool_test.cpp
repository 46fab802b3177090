/*
 * Tests the shadow page pool, the hash of shadows, pinning, reference counts and the audits. Most
 * tests build a small guest and call the shadow functions directly, holding the shadow lock
 * through a locked object. Death tests take the lock inside EXPECT_DEATH instead: that statement
 * runs in a child process, so neither the lock nor the damage it does reaches the parent. Results
 * are read from the pool counters, the free lists, the hash buckets and the guest frame's own
 * counts and flags.
 */
#include "core/mm/paging_fixture.h"

#include <vector>

#include "core/keyhandler.h"
#include "core/mm/shadow_audit.h"
#include "core/mm/shadow_internal.h"

namespace {

using namespace vyr;
using paging_test::guest;
using paging_test::Paging;
using paging_test::printed;

shadow_domain &sd(guest &g)
{
    return g.d->arch.paging.shadow;
}

// Walks the list, so the result is a number of chunks, not pages: one entry at order 2 stands for
// four pages.
unsigned int free_chunks(guest &g, unsigned int order)
{
    unsigned int n = 0;
    list_head *pos;
    list_for_each(pos, &sd(g).freelists[order]) n++;
    return n;
}

// Holds the shadow lock for a test's pool and hash work.
struct locked {
    domain *d;
    // Tests declare this after the guest, so it is destroyed first and the lock is released before
    // the guest's destructor runs.
    explicit locked(guest &g) : d(g.d) { shadow_lock(d); }
    ~locked() { shadow_unlock(d); }
};

TEST_F(Paging, PoolSizesKeepTheFloorAndZeroEmptiesIt)
{
    guest g(64);
    locked l(g);
    // 128 pages per virtual CPU plus tot_pages / 256, a multiple of 4.
    EXPECT_EQ(sh_set_allocation(g.d, 10, nullptr), 0);
    // The request for 10 is below the floor, which is 128 + 64 / 256 = 128 for this guest, so the
    // pool is raised to the floor and the call still succeeds.
    EXPECT_EQ(sd(g).total_pages, 128u);
    // The requested size includes the p2m pages, while total_pages leaves them out, so they are
    // added here to end up with exactly 1000.
    EXPECT_EQ(sh_set_allocation(g.d, 1000 + sd(g).p2m_pages, nullptr), 0);
    EXPECT_EQ(sd(g).total_pages, 1000u);
    // 1001 rounds up to 1004, not down to 1000.
    EXPECT_EQ(sh_set_allocation(g.d, 1001 + sd(g).p2m_pages, nullptr), 0);
    EXPECT_EQ(sd(g).total_pages, 1004u);
}

TEST_F(Paging, PoolPagesComeBackToTheHeapWhenTheDomainDies)
{
    // Read before the guest exists and compared after the inner block has run its destructor, so a
    // page kept by either the pool or the guest would show up.
    unsigned long before = avail_domheap_pages();
    {
        guest g(32);
        g.set_paging(X86_CR0_PE | X86_CR0_PG, 0, 0x1000);  // shadows, a monitor table
        EXPECT_LE(avail_domheap_pages(), before - 256);
        g.kill();
        EXPECT_EQ(sd(g).total_pages, 0u);
        EXPECT_EQ(sd(g).p2m_pages, 0u);
    }
    EXPECT_EQ(avail_domheap_pages(), before);
}

// A domain without shadow mode gets a pool and a hash with its first mode
// bit, and gives both back when its last bit goes, with the out-of-sync
// snapshot pages its virtual CPU took from the pool.
TEST_F(Paging, TheFirstModeBitBringsAPoolAndTheLastTakesItAway)
{
    unsigned long before = avail_domheap_pages();
    domain *d = domain_create(900, 0, 0);
    ASSERT_NE(d, nullptr);
    vcpu *v = alloc_vcpu(d, 0, 1);
    ASSERT_NE(v, nullptr);
    shadow_lock(d);
    // Only PG_refcounts is asked for, but PG_SH_enable is set along with it, and the pool starts
    // at the smallest acceptable size.
    EXPECT_EQ(shadow_one_bit_enable(d, PG_refcounts), 0);
    EXPECT_EQ(d->arch.paging.mode, PG_SH_enable | PG_refcounts);
    EXPECT_EQ(d->arch.paging.shadow.total_pages, shadow_min_acceptable_pages(d));
    EXPECT_NE(d->arch.paging.shadow.hash_table, nullptr);
    // Clearing PG_refcounts leaves PG_SH_enable set, and a domain with that bit still has its mode
    // on. It takes the second call, which clears the last bit, to release the pool and the hash.
    EXPECT_EQ(shadow_one_bit_disable(d, PG_refcounts), 0);
    EXPECT_EQ(d->arch.paging.mode, PG_SH_enable);
    EXPECT_EQ(shadow_one_bit_disable(d, PG_SH_enable), 0);
    EXPECT_EQ(d->arch.paging.mode, 0u);
    EXPECT_EQ(d->arch.paging.shadow.total_pages, 0u);
    EXPECT_EQ(d->arch.paging.shadow.hash_table, nullptr);
    shadow_unlock(d);
    EXPECT_EQ(avail_domheap_pages(), before);
}

TEST_F(Paging, SplitChunksMergeBackInEitherOrder)
{
    guest g(8);
    locked l(g);
    // Use up the order-1 chunks, so that the next ones are split.
    std::vector<mfn_t> held;
    // An l1_32 shadow takes an order-1 chunk. With that list empty, the next such allocation has
    // to split an order-2 chunk, which the counts below depend on.
    while (free_chunks(g, 1))
        held.push_back(shadow_alloc(g.d, SHT_l1_32, 0));
    for (int order_of_frees = 0; order_of_frees < 2; order_of_frees++) {
        // Taken again in each round, because the round must end with the same number of order-2
        // chunks as it began with.
        unsigned int big = free_chunks(g, 2);
        // Two order-1 chunks split from one order-2 chunk.
        mfn_t a = shadow_alloc(g.d, SHT_l1_32, 1);
        mfn_t b = shadow_alloc(g.d, SHT_l1_32, 2);
        // The first allocation split one order-2 chunk and left a free half; the second took that
        // half, so no order-1 chunk remains.
        EXPECT_EQ(free_chunks(g, 2), big - 1);
        EXPECT_EQ(free_chunks(g, 1), 0u);
        // Round 0 frees b and then a, round 1 frees a and then b. The first free leaves a lone
        // half on the order-1 list, and the second must find it and join it into an order-2 chunk.
        shadow_free(g.d, order_of_frees ? a : b);
        EXPECT_EQ(free_chunks(g, 1), 1u);
        shadow_free(g.d, order_of_frees ? b : a);
        EXPECT_EQ(free_chunks(g, 1), 0u);
        EXPECT_EQ(free_chunks(g, 2), big);
    }
    for (mfn_t m : held)
        shadow_free(g.d, m);
}

TEST_F(Paging, AllocationZeroesTheChunkAndRecordsTheBackpointer)
{
    guest g(8);
    locked l(g);
    // An l2_32 shadow is a chunk of four pages. The type, backpointer and count are checked on
    // every page, since code may hold the frame number of a later page rather than the head.
    mfn_t s = shadow_alloc(g.d, SHT_l2_32, 0x1234);
    for (unsigned int k = 0; k < 4; k++) {
        unsigned long m = sh_chunk_page(mfn_x(s), k);
        shadow_page_info *sp = mfn_to_shadow_page(m);
        EXPECT_EQ(sp->type, SHT_l2_32);
        EXPECT_EQ(sp->backpointer, 0x1234u);
        EXPECT_EQ(sp->count, 0u);
        auto *p = static_cast<u64 *>(sh_map(m));
        for (unsigned int i = 0; i < 512; i++)
            ASSERT_EQ(p[i], 0u);
    }
    shadow_free(g.d, s);
}

TEST_F(Paging, PreallocationThatCannotMakeRoomStops)
{
    guest g(8);
    // EXPECT_DEATH matches its pattern against the child's stderr, so the console text has to be
    // echoed there while the test runs.
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(
        {
            shadow_lock(g.d);
            // Unpinned, unhooked pages: nothing can be reclaimed.
            while (sd(g).free_pages)
                (void)shadow_alloc(g.d, SHT_monitor_table, 0);
            shadow_prealloc(g.d, SHT_l1_pae, 1);
        },
        "sh error: _shadow_prealloc\\(\\): Can't pre-allocate 1 order-0 shadow pages!");
    fake_host::echo_to_stderr(false);
}

TEST_F(Paging, PreallocationUnpinsTheLeastRecentlyPinnedTopLevelShadowsFirst)
{
    guest g(8);
    locked l(g);
    mfn_t top[2];
    for (int i = 0; i < 2; i++) {
        top[i] = sh_make_shadow(g.v, _mfn(g.mfn(1 + i)), SHT_l2_pae);
        // The pin is the only reference to each shadow, so unpinning one destroys it and returns
        // its page to the pool.
        ASSERT_EQ(sh_pin(g.v, top[i]), 1);
    }
    // Fill the pool with pages nothing can reclaim.
    std::vector<mfn_t> held;
    while (sd(g).free_pages)
        held.push_back(shadow_alloc(g.d, SHT_monitor_table, 0));
    // One order-0 page is wanted and none is free. Unpinning the older shadow yields exactly one
    // page, so the work stops there and the newer shadow survives.
    shadow_prealloc(g.d, SHT_l1_pae, 1);
    EXPECT_EQ(sd(g).free_pages, 1u);
    EXPECT_EQ(get_shadow_status(g.v, _mfn(g.mfn(1)), SHT_l2_pae), INVALID_MFN);  // pinned first: gone
    EXPECT_EQ(get_shadow_status(g.v, _mfn(g.mfn(2)), SHT_l2_pae), top[1]);
    for (mfn_t m : held)
        shadow_free(g.d, m);
    // Only top[1] is unpinned: top[0] was already destroyed by the preallocation, and its page may
    // not be touched as a shadow any more.
    sh_unpin(g.v, top[1]);
}

TEST_F(Paging, RepinningMovesToTheHeadWithoutASecondReference)
{
    guest g(8);
    locked l(g);
    mfn_t a = sh_make_shadow(g.v, _mfn(g.mfn(1)), SHT_l2_pae);
    mfn_t b = sh_make_shadow(g.v, _mfn(g.mfn(2)), SHT_l2_pae);
    ASSERT_EQ(sh_pin(g.v, a), 1);
    ASSERT_EQ(sh_pin(g.v, b), 1);
    // The second pin of a must succeed, keep its count at 1 and move it in front of b, which was
    // pinned later than a's first pin.
    ASSERT_EQ(sh_pin(g.v, a), 1);
    EXPECT_EQ(mfn_to_shadow_page(mfn_x(a))->count, 1u);
    EXPECT_EQ(list_entry(sd(g).pinned_shadows.next, shadow_page_info, list), mfn_to_shadow_page(mfn_x(a)));
    sh_unpin(g.v, a);
    sh_unpin(g.v, b);
    EXPECT_FALSE(mfn_to_page(g.mfn(1))->count_info & PGC_page_table);  // demoted with its last shadow
}

TEST_F(Paging, HashKeysMixTheFrameBytesIntoTheType)
{
    EXPECT_EQ(sh_hash(0, 1), 193u);
    // 0x43EC5F01 is 1139564289, which leaves 193 when divided by the 251 buckets. This confirms
    // the expected value above by plain arithmetic, without calling sh_hash.
    EXPECT_EQ(0x43EC5F01u % 251, 193u);
    EXPECT_NE(sh_hash(1, 1), sh_hash(0, 1));
    EXPECT_NE(sh_hash(0, 4), sh_hash(0, 1));
}

TEST_F(Paging, AHitFurtherDownTheChainMovesToTheFrontExceptDuringAWalk)
{
    guest g(64);
    locked l(g);
    // Two guest frames that collide in the hash for l1 shadows: among 64
    // frames in 251 buckets a pair is all but certain, and a run's frames
    // are always the same.
    unsigned long a = 0, b = 0;
    // b doubles as the found flag: once it is non-zero, both loops end.
    for (unsigned long i = 0; i < 64 && !b; i++)
        for (unsigned long j = i + 1; j < 64 && !b; j++)
            if (sh_hash(g.mfn(i), SHT_l1_pae) == sh_hash(g.mfn(j), SHT_l1_pae)) {
                a = g.mfn(i);
                b = g.mfn(j);
            }
    ASSERT_NE(b, 0u) << "no collision among 64 frames";
    mfn_t sa = sh_make_shadow(g.v, _mfn(a), SHT_l1_pae);
    mfn_t sb = sh_make_shadow(g.v, _mfn(b), SHT_l1_pae);
    shadow_page_info **bucket = &sd(g).hash_table[sh_hash(a, SHT_l1_pae)];
    // A new shadow goes in at the front of its chain, so sb, made last, precedes sa.
    EXPECT_EQ(*bucket, mfn_to_shadow_page(mfn_x(sb)));

    // Reordering a chain while something walks it could make the walk skip or repeat entries, so a
    // lookup made with hash_walking set must find sa but leave sb in front.
    sd(g).hash_walking = true;
    EXPECT_EQ(shadow_hash_lookup(g.v, a, SHT_l1_pae), sa);
    EXPECT_EQ(*bucket, mfn_to_shadow_page(mfn_x(sb)));
    sd(g).hash_walking = false;
    EXPECT_EQ(shadow_hash_lookup(g.v, a, SHT_l1_pae), sa);
    EXPECT_EQ(*bucket, mfn_to_shadow_page(mfn_x(sa)));
    EXPECT_EQ(shadow_hash_lookup(g.v, b, SHT_l1_pae), sb);
    // The type is part of the key, so the same frame with another type is a miss.
    EXPECT_EQ(shadow_hash_lookup(g.v, a, SHT_l2_pae), INVALID_MFN);

    // Destroying each takes it out of the chain.
    ASSERT_EQ(sh_get_ref(g.v, sb, 0), 1);
    sh_put_ref(g.v, sb, 0);
    EXPECT_EQ(*bucket, mfn_to_shadow_page(mfn_x(sa)));
    EXPECT_EQ(shadow_hash_lookup(g.v, b, SHT_l1_pae), INVALID_MFN);
    ASSERT_EQ(sh_get_ref(g.v, sa, 0), 1);
    sh_put_ref(g.v, sa, 0);
    EXPECT_EQ(shadow_hash_lookup(g.v, a, SHT_l1_pae), INVALID_MFN);
}

TEST_F(Paging, ShadowReferencesUnderflowStops)
{
    guest g(8);
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(
        {
            shadow_lock(g.d);
            mfn_t s = sh_make_shadow(g.v, _mfn(g.mfn(1)), SHT_l1_pae);
            sh_put_ref(g.v, s, 0);
        },
        "sh error: sh_put_ref\\(\\): shadow ref underflow");
    fake_host::echo_to_stderr(false);
}

TEST_F(Paging, TheLastReferenceDestroysTheShadowAndDemotesTheFrame)
{
    guest g(8);
    locked l(g);
    mfn_t s = sh_make_shadow(g.v, _mfn(g.mfn(3)), SHT_l1_pae);
    page_info *pg = mfn_to_page(g.mfn(3));
    EXPECT_TRUE(pg->count_info & PGC_page_table);
    EXPECT_EQ(pg->shadow_flags, 1u << SHT_l1_pae);
    EXPECT_EQ(pg->count_info & PGC_count_mask, 2u);  // the hash's reference
    // Read after the shadow was made, so its single page coming back shows as one more than this.
    unsigned int free_before = sd(g).free_pages;
    ASSERT_EQ(sh_get_ref(g.v, s, 0x1238), 1);
    // The first reference records the address of the entry that points at the shadow, and the
    // matching put passes the same address.
    EXPECT_EQ(mfn_to_shadow_page(mfn_x(s))->up, 0x1238u);
    sh_put_ref(g.v, s, 0x1238);
    EXPECT_FALSE(pg->count_info & PGC_page_table);
    EXPECT_EQ(pg->count_info & PGC_count_mask, 1u);
    EXPECT_EQ(sd(g).free_pages, free_before + 1);
    EXPECT_EQ(get_shadow_status(g.v, _mfn(g.mfn(3)), SHT_l1_pae), INVALID_MFN);
}

TEST_F(Paging, TheShadowLockTakenTwiceOnOneCpuNamesItsHolder)
{
    guest g(8);
    fake_host::echo_to_stderr(true);
    // shadow_update_paging_modes takes the lock itself, so it must be called without it. The
    // message names TestBody, the function that took the lock first, and shows CPU 0 on both
    // sides.
    EXPECT_DEATH(
        {
            shadow_lock(g.d);
            shadow_update_paging_modes(g.v);
        },
        "Error: shadow lock held by TestBody \\(\\w+/0 == \\w+/0\\)\nBUG ");
    fake_host::echo_to_stderr(false);
}

TEST_F(Paging, KeyOTogglesAudits)
{
    zalt_handle_keypress('O');
    EXPECT_EQ(shadow_audit_enable, 1);
    // The second key press also leaves audits off for the tests that follow.
    zalt_handle_keypress('O');
    EXPECT_EQ(shadow_audit_enable, 0);
    EXPECT_EQ(printed(), "shadow_audit_key shadow_audit_enable=1\nshadow_audit_key shadow_audit_enable=0\n");
}

TEST_F(Paging, TheBucketAuditFindsAShadowItsFrameDoesNotKnow)
{
    guest g(8);
    {
        locked l(g);
        mfn_t s = sh_make_shadow(g.v, _mfn(g.mfn(2)), SHT_l1_pae);
        shadow_audit_enable = 1;
        EXPECT_EQ(shadow_hash_lookup(g.v, g.mfn(2), SHT_l1_pae), s);  // consistent: runs unchanged
        ASSERT_EQ(sh_get_ref(g.v, s, 0), 1);
        sh_put_ref(g.v, s, 0);
        // Restored by hand because the flag is global. The child below sets it again, but that
        // change dies with the child.
        shadow_audit_enable = 0;
    }
    fake_host::echo_to_stderr(true);
    EXPECT_DEATH(
        {
            shadow_lock(g.d);
            (void)sh_make_shadow(g.v, _mfn(g.mfn(2)), SHT_l1_pae);
            mfn_to_page(g.mfn(2))->shadow_flags &= ~(1u << SHT_l1_pae);  // the broken entry
            shadow_audit_enable = 1;
            (void)shadow_hash_lookup(g.v, g.mfn(2), SHT_l1_pae);
        },
        "BUG sh_hash_audit_bucket ");
    fake_host::echo_to_stderr(false);
}

struct flags_case {
    int level;
    u32 gflags, sflags;
    const char *error;  // null: consistent
};

TEST_F(Paging, FlagAuditNamesTheFirstBrokenRule)
{
    guest g(4);
    // Flags are in x86 layout with NX at bit 31. Guest 0x27 is writable but lacks dirty (0x40), so
    // at level 1 a writable shadow breaks the dirty rule. At level 2 it is accepted, as the entry
    // points to a table, until 0xa7 adds the PS bit (0x80) and makes it map data. Guest 0x67 with
    // shadow 0x65 passes, because a shadow may grant less write access than the guest.
    const flags_case cases[] = {
        {1, 0x00, 0x01, "shadow is present but guest is not present"},
        {2, 0xe7, 0xa7, "PS bit set in shadow"},
        {3, 0x01, 0x27, nullptr},
        {1, 0x07, 0x05, "accessed bit not propagated"},
        {1, 0x27, 0x27, "dirty bit not propagated"},
        {2, 0x27, 0x67, nullptr},
        {2, 0xa7, 0x27, "dirty bit not propagated"},
        {1, 0x67, 0x63, "user/supervisor bit does not match"},
        {1, 0x80000065, 0x65, "NX bit does not match"},
        {1, 0x65, 0x61, "user/supervisor bit does not match"},
        {1, 0x65, 0x67, "shadow grants write access but guest does not"},
        {1, 0x67, 0x65, nullptr},
        {1, 0x00, 0x00, nullptr},
    };
    for (const flags_case &c : cases) {
        const char *e = sh_audit_flags(g.v, c.level, c.gflags, c.sflags);
        // EXPECT_STREQ treats two null pointers as equal, so the consistent cases need no branch
        // of their own.
        EXPECT_STREQ(e, c.error) << "level " << c.level << " g " << std::hex << c.gflags << " s " << c.sflags;
    }
}

}  // namespace
