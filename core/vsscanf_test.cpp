/*
 * Checks the core's input parsing through fixed strings with known results. The scan tests compare
 * the count returned by sscanf() as well as the stored values, since the count leaves out %n and
 * skipped fields. The number and size tests run tables of cases and also check how far the end
 * pointer moved, because callers continue parsing from there.
 */
#include <gtest/gtest.h>

#include "core/lib.h"

namespace {

TEST(scan, numbers_in_each_base)
{
    int d = 0, i = 0;
    unsigned u = 0, x = 0, o = 0;
    // "ff" and "17" carry no prefix; the conversion alone sets their base, so 17 in octal is 15.
    EXPECT_EQ(vyr::sscanf("-12 0x1f 42 ff 17", "%d %i %u %x %o", &d, &i, &u, &x, &o), 5);
    EXPECT_EQ(d, -12);
    EXPECT_EQ(i, 31);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(x, 0xffu);
    EXPECT_EQ(o, 15u);
}

TEST(scan, i_takes_base_from_prefix)
{
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(vyr::sscanf("010 0x10 10", "%i %i %i", &a, &b, &c), 3);
    EXPECT_EQ(a, 8);
    EXPECT_EQ(b, 16);
    EXPECT_EQ(c, 10);
}

TEST(scan, strings_chars_widths_and_skips)
{
    char word[8] = {}, two[3] = {};
    int n = 0, kept = 0;
    // Three fields count: word, two and kept. %2c takes "xy", %*c drops "z" and %*d drops 99. %n
    // then gives 16, the full length including the two leading spaces.
    EXPECT_EQ(vyr::sscanf("  hello xyz 99 7", "%s %2c%*c %*d %d%n", word, two, &kept, &n), 3);
    EXPECT_STREQ(word, "hello");
    EXPECT_STREQ(two, "xy");
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(n, 16);
}

TEST(scan, width_limits_a_number)
{
    int a = 0, b = 0;
    EXPECT_EQ(vyr::sscanf("12345", "%2d%d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
}

// Values too large for the target keep their low bits: 300 becomes 44 and 70000 becomes 4464.
TEST(scan, qualifiers_store_their_width)
{
    unsigned char hh = 0;
    unsigned short h = 0;
    unsigned long long ll = 0;
    size_t z = 0;
    EXPECT_EQ(vyr::sscanf("300 70000 0x123456789 5", "%hhu %hu %llx %zu", &hh, &h, &ll, &z), 4);
    EXPECT_EQ(hh, 300 & 0xff);
    EXPECT_EQ(h, 70000 & 0xffff);
    EXPECT_EQ(ll, 0x123456789ULL);
    EXPECT_EQ(z, 5u);
}

TEST(scan, stops_at_mismatch)
{
    int a = 0, b = 0;
    // The comma matches, but x is no digit, so the scan ends with the first field counted.
    EXPECT_EQ(vyr::sscanf("1,x", "%d,%d", &a, &b), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(vyr::sscanf("5%", "%d%%", &a), 1);
}

struct strto_case {
    const char *text;
    unsigned base;
    long long value;
    // Characters read, sign and prefix included; 0 when no digit was found.
    int consumed;
};

TEST(strto, parses_with_prefix_rules)
{
    // "0x" without a digit reads just its 0, so one character is consumed. "19" in base 0 is
    // decimal, as it has no leading 0.
    const strto_case cases[] = {
        {"0x1A", 0, 26, 4}, {"017", 0, 15, 3}, {"19", 0, 19, 2},     {"0", 0, 0, 1},
        {"0x1A", 16, 26, 4}, {"1a", 16, 26, 2}, {"-42", 10, -42, 3}, {"12z", 10, 12, 2},
        {"z", 10, 0, 0},     {"0x", 0, 0, 1},   {"777", 8, 511, 3},  {"9", 8, 0, 0},
    };
    for (const auto &c : cases) {
        char *end;
        EXPECT_EQ(vyr::simple_strtoll(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(vyr::simple_strtoul("4294967295", nullptr, 10), 4294967295ul);
    EXPECT_EQ(vyr::simple_strtol("-5", nullptr, 0), -5);
    EXPECT_EQ(vyr::simple_strtoull("0xffffffffffffffff", nullptr, 0), ~0ull);
}

TEST(parse_size, units_and_default_kilobytes)
{
    struct {
        const char *text;
        unsigned long long value;
        // The unit letter counts only when it is known: "4x" is 4 kilobytes with the x left
        // unread.
        int consumed;
    } cases[] = {
        {"16", 16384, 2},          {"16M", 16777216, 3}, {"16m", 16777216, 3},
        {"16b", 16, 3},            {"16B", 16, 3},       {"2G", 2ull << 30, 2},
        {"3k", 3072, 2},           {"3K", 3072, 2},      {"0x10M", 16ull << 20, 5},
        {"4x", 4096, 1},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(vyr::parse_size_and_unit(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(vyr::parse_size_and_unit("1M", nullptr), 1u << 20);
}

}  // namespace
