/*
 * Exercises range sets through their public calls and checks them mostly by their printed form,
 * which shows order, merging and splitting in one string. Each fixture test starts from a fresh
 * fake host and an empty decimal set without an owner. The table-driven tests apply steps to the
 * same set, so each expected string depends on all the steps before it. The later tests cover
 * membership, the top of the number range, sets owned by a domain, and arguments that must stop
 * the core.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/domain.h"
#include "core/rangeset.h"
#include "tests/support/fake_heap.h"

namespace {

using ranges = std::vector<std::pair<unsigned long, unsigned long>>;

// A host with the core's heaps, from which the sets take their records.
void reset_host()
{
    fake_host::reset();
    fake_heap::install();
}

// The set as printed, which shows its ranges in order.
std::string shown(vyr::rangeset *r)
{
    // Output gathers in one shared buffer, so it is emptied first and the result holds this one
    // print only.
    fake_host::printed().clear();
    vyr::rangeset_printk(r);
    return fake_host::printed();
}

class rangeset_test : public testing::Test {
protected:
    void SetUp() override
    {
        reset_host();
        r = vyr::rangeset_new(nullptr, "ports", 0);
        ASSERT_NE(r, nullptr);
    }
    void TearDown() override { vyr::rangeset_destroy(r); }

    // A failed ASSERT_EQ returns from this helper only. The calling test carries on with its next
    // line.
    void add(unsigned long s, unsigned long e) { ASSERT_EQ(vyr::rangeset_add_range(r, s, e), 0); }
    void remove(unsigned long s, unsigned long e)
    {
        ASSERT_EQ(vyr::rangeset_remove_range(r, s, e), 0);
    }

    vyr::rangeset *r = nullptr;
};

// 8 follows 7 directly, so 5-7 and 8-9 must become one range. Taking 6 out of 5-9 leaves 5 alone,
// printed without a dash, and 7-9.
TEST_F(rangeset_test, adjacent_ranges_merge_and_removal_splits)
{
    add(5, 7);
    add(8, 9);
    EXPECT_EQ(shown(r), "ports      { 5-9 }");
    remove(6, 6);
    EXPECT_EQ(shown(r), "ports      { 5, 7-9 }");
}

// The table is cumulative. For example, 3-9 meets 1-2 and 10-40: 3 is 2+1 and 9 is 10-1, so all
// three join into 1-40.
TEST_F(rangeset_test, additions_keep_ranges_sorted_disjoint_and_apart)
{
    struct step {
        unsigned long s, e;
        const char *after;
    } steps[] = {
        {10, 20, "{ 10-20 }"},
        {30, 40, "{ 10-20, 30-40 }"},
        {1, 2, "{ 1-2, 10-20, 30-40 }"},
        {15, 35, "{ 1-2, 10-40 }"},          // bridges two ranges
        {3, 9, "{ 1-40 }"},                  // adjacent on both sides
        {50, 50, "{ 1-40, 50 }"},
        {0, 100, "{ 0-100 }"},               // swallows everything
        {100, 100, "{ 0-100 }"},             // already inside
    };
    for (const auto &st : steps) {
        add(st.s, st.e);
        EXPECT_EQ(shown(r), std::string("ports      ") + st.after) << st.s << "-" << st.e;
    }
}

// Removing 18-32 cuts 18-20 off the first range and 30-32 off the second. Removing 33-55 then
// drops 33-34 and 37-40 whole and cuts 50-60 down to 56-60.
TEST_F(rangeset_test, removals_trim_split_and_drop)
{
    add(10, 20);
    add(30, 40);
    add(50, 60);
    struct step {
        unsigned long s, e;
        const char *after;
    } steps[] = {
        {0, 5, "{ 10-20, 30-40, 50-60 }"},   // nothing there
        {10, 12, "{ 13-20, 30-40, 50-60 }"}, // trims the start
        {18, 32, "{ 13-17, 33-40, 50-60 }"}, // trims across two
        {35, 36, "{ 13-17, 33-34, 37-40, 50-60 }"},
        {33, 55, "{ 13-17, 56-60 }"},        // drops whole ranges
        {0, ~0ul, "{ }"},
    };
    for (const auto &st : steps) {
        remove(st.s, st.e);
        EXPECT_EQ(shown(r), std::string("ports      ") + st.after) << st.s << "-" << st.e;
    }
    EXPECT_TRUE(vyr::rangeset_is_empty(r));
}

// Both ends of 8-11 are in the set, but 10 is not, so the answer must be false. Adding 10 closes
// the gap and makes one range, 5-12.
TEST_F(rangeset_test, contains_needs_one_covering_range)
{
    add(5, 9);
    add(11, 12);
    EXPECT_TRUE(vyr::rangeset_contains_range(r, 5, 9));
    EXPECT_TRUE(vyr::rangeset_contains_singleton(r, 7));
    EXPECT_FALSE(vyr::rangeset_contains_range(r, 8, 11));
    EXPECT_FALSE(vyr::rangeset_contains_singleton(r, 10));
    EXPECT_FALSE(vyr::rangeset_contains_singleton(r, 4));
    EXPECT_EQ(vyr::rangeset_add_singleton(r, 10), 0);
    EXPECT_TRUE(vyr::rangeset_contains_range(r, 5, 12));
    EXPECT_EQ(vyr::rangeset_remove_singleton(r, 5), 0);
    EXPECT_FALSE(vyr::rangeset_contains_singleton(r, 5));
}

// One past ~0ul wraps to 0, so a plain e + 1 test for neighbours would take 0 for the number after
// the top range. Having 0 in the set as well exercises that case.
TEST_F(rangeset_test, limits_at_the_top_of_the_number_range)
{
    add(~0ul - 1, ~0ul);
    add(0, 0);
    EXPECT_TRUE(vyr::rangeset_contains_singleton(r, ~0ul));
    remove(~0ul, ~0ul);
    EXPECT_FALSE(vyr::rangeset_contains_singleton(r, ~0ul));
    EXPECT_TRUE(vyr::rangeset_contains_singleton(r, ~0ul - 1));
}

TEST(rangeset, hex_names_and_domains)
{
    reset_host();
    vyr::domain d{};
    d.domain_id = 3;
    vyr::rangeset_domain_initialise(&d);

    fake_host::printed().clear();
    vyr::rangeset_domain_printk(&d);
    EXPECT_EQ(fake_host::printed(), "Rangesets belonging to domain 3:\n    None\n");

    vyr::rangeset *mem = vyr::rangeset_new(&d, "I/O Memory", vyr::RANGESETF_prettyprint_hex);
    vyr::rangeset *unnamed = vyr::rangeset_new(&d, nullptr, 0);
    // The name field holds 32 bytes, so 40 characters are cut to 31 and a terminating zero.
    vyr::rangeset *longname = vyr::rangeset_new(nullptr, std::string(40, 'n').c_str(), 0);
    ASSERT_TRUE(mem && unnamed && longname);
    EXPECT_EQ(vyr::rangeset_add_range(mem, 0xa0, 0xbf), 0);
    EXPECT_EQ(vyr::rangeset_add_singleton(unnamed, 16), 0);
    EXPECT_EQ(std::string(longname->name), std::string(31, 'n'));

    fake_host::printed().clear();
    vyr::rangeset_domain_printk(&d);
    // Sets print in order of creation, with names padded to ten characters. The flag belongs to
    // each set: 0xa0 prints as a0 in the first, while 16 stays decimal in the second.
    EXPECT_EQ(fake_host::printed(),
              "Rangesets belonging to domain 3:\n"
              "    I/O Memory { a0-bf }\n"
              "    (no name)  { 16 }\n");

    // This frees both sets on the domain's list, so mem and unnamed must not be used or destroyed
    // afterwards. longname has no owner and needs its own destroy call.
    vyr::rangeset_domain_destroy(&d);
    EXPECT_TRUE(vyr::list_empty(&d.rangesets));
    vyr::rangeset_destroy(longname);
}

// EXPECT_EXIT runs its statement in a child process, so the fatal signal does not end the test
// program. Flag value 2 lies outside the one defined flag, and 2-1 has its start above its end.
TEST(rangeset, unknown_flags_and_reversed_ranges_stop_the_core)
{
    EXPECT_EXIT(
        {
            reset_host();
            (void)vyr::rangeset_new(nullptr, "x", 2);
        },
        testing::KilledBySignal(SIGILL), "");
    EXPECT_EXIT(
        {
            reset_host();
            vyr::rangeset *r = vyr::rangeset_new(nullptr, "x", 0);
            (void)vyr::rangeset_add_range(r, 2, 1);
        },
        testing::KilledBySignal(SIGILL), "");
}

}  // namespace
