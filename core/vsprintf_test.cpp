/*
 * Checks the core's own formatter against fixed expected texts and its handling of small buffers.
 * Directives are covered by a table whose rows each hold a name, a call and the expected text; one
 * parameterized test runs every row. Separate tests cover what a table of strings cannot show:
 * return values, truncation, size 0, the stored count of %n and the stop on a negative size. Apart
 * from the last one, which needs the fake host reset first, they work on local buffers and share
 * no state.
 */
#include <gtest/gtest.h>

#include "core/lib.h"
#include "tests/support/fake_host.h"

namespace {

// run is a plain function pointer, so a row's lambda must not capture anything; its arguments are
// written inside it with their exact types.
struct format_case {
    const char *name;
    std::string (*run)();
    const char *expected;
};

// Hands the arguments on with the types the row gives them, since the formatter trusts the
// directive to say how wide each one is. Output beyond 255 characters would be cut before the
// comparison.
template <typename... Args>
std::string fmt(const char *f, Args... args)
{
    char buf[256];
    vyr::snprintf(buf, sizeof(buf), f, args...);
    return buf;
}

// The bars and brackets in many formats mark where a field ends, so missing or extra blanks show
// up in the comparison. The row "pointer" expects eight digits and so relies on pointers of four
// bytes.
const format_case cases[] = {
    {"plain decimal", [] { return fmt("%d", 42); }, "42"},
    {"negative decimal", [] { return fmt("%d", -42); }, "-42"},
    {"i is decimal", [] { return fmt("%i", -7); }, "-7"},
    {"unsigned of negative", [] { return fmt("%u", -1); }, "4294967295"},
    {"width right-justifies", [] { return fmt("%5d|", 42); }, "   42|"},
    {"minus left-justifies", [] { return fmt("%-5d|", 42); }, "42   |"},
    {"zero pads", [] { return fmt("%05d", -42); }, "-0042"},
    {"minus beats zero", [] { return fmt("%-05d|", 42); }, "42   |"},
    {"plus shows sign", [] { return fmt("%+d %+d", 5, -5); }, "+5 -5"},
    {"blank before positive", [] { return fmt("% d|% d", 5, -5); }, " 5|-5"},
    {"plus beats blank", [] { return fmt("%+ d", 5); }, "+5"},
    {"precision pads digits", [] { return fmt("%.4d", 7); }, "0007"},
    {"width and precision", [] { return fmt("%6.3d|", 7); }, "   007|"},
    {"star width", [] { return fmt("%*d|", 4, 1); }, "   1|"},
    {"negative star width is left", [] { return fmt("%*d|", -4, 1); }, "1   |"},
    {"star precision", [] { return fmt("%.*d", 3, 1); }, "001"},
    {"hex lower", [] { return fmt("%x", 0xBEEFu); }, "beef"},
    {"hex upper", [] { return fmt("%X", 0xbeefu); }, "BEEF"},
    {"hash hex prefix", [] { return fmt("%#x %#X", 255u, 255u); }, "0xff 0XFF"},
    {"hash prefix counts in width", [] { return fmt("%#06x", 255u); }, "0x00ff"},
    {"octal", [] { return fmt("%o", 8u); }, "10"},
    {"hash octal", [] { return fmt("%#o", 8u); }, "010"},
    {"short qualifier truncates", [] { return fmt("%hd %hu", 0x18000, 0x18000); }, "-32768 32768"},
    {"long", [] { return fmt("%ld %lx", -3L, 0xabcdefUL); }, "-3 abcdef"},
    {"long long", [] { return fmt("%lld", -1234567890123LL); }, "-1234567890123"},
    {"L is long long", [] { return fmt("%Lx", 0x123456789abcdefULL); }, "123456789abcdef"},
    {"long long hex max", [] { return fmt("%llx", ~0ULL); }, "ffffffffffffffff"},
    {"Z and z take size_t", [] { return fmt("%Zu %zu", size_t(7), size_t(8)); }, "7 8"},
    {"zd and Zd are signed", [] { return fmt("%zd %Zd %zi", ssize_t(-3), ssize_t(-4), ssize_t(5)); }, "-3 -4 5"},
    {"precision turns zero pad off", [] { return fmt("%08.3d|%-08.3d|", 5, 5); }, "     005|005     |"},
    {"precision turns hex zero pad off", [] { return fmt("%06.2x|%#08.3x", 0xau, 0xau); }, "    0a|   0x00a"},
    {"zero precision prints no zero", [] { return fmt("[%.0d][%3.0d][%.0x][%.0u]", 0, 0, 0u, 0u); }, "[][   ][][]"},
    {"zero precision keeps a sign", [] { return fmt("[%+.0d][%-3.0d]", 0, 0); }, "[+][   ]"},
    {"zero precision of nonzero", [] { return fmt("%.0d", 7); }, "7"},
    {"char", [] { return fmt("[%c]", 'a'); }, "[a]"},
    {"char width", [] { return fmt("[%3c][%-3c]", 'a', 'b'); }, "[  a][b  ]"},
    {"string", [] { return fmt("[%s]", "abc"); }, "[abc]"},
    {"string width", [] { return fmt("[%5s][%-5s]", "ab", "cd"); }, "[   ab][cd   ]"},
    {"string precision", [] { return fmt("[%.2s]", "abcdef"); }, "[ab]"},
    {"null string", [] { return fmt("%s", static_cast<const char *>(nullptr)); }, "<NULL>"},
    {"low pointer string", [] { return fmt("%s", reinterpret_cast<const char *>(4095)); }, "<NULL>"},
    {"pointer", [] { return fmt("%p", reinterpret_cast<void *>(0x1234)); }, "00001234"},
    {"pointer with width", [] { return fmt("%6p|", reinterpret_cast<void *>(0x1234)); }, "  1234|"},
    {"percent", [] { return fmt("100%%"); }, "100%"},
    {"unknown conversion", [] { return fmt("%y|%w", 1); }, "%y|%w"},
    {"percent at end", [] { return fmt("ab%"); }, "ab%"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// format_case. A failing row is then shown by name and text and not as raw bytes.
void PrintTo(const format_case &c, std::ostream *os)
{
    *os << c.name << " -> \"" << c.expected << "\"";
}

class format : public testing::TestWithParam<format_case> {};

TEST_P(format, prints_as_expected)
{
    // The left side is a std::string, so the texts are compared by content and not by address.
    EXPECT_EQ(GetParam().run(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(directives, format, testing::ValuesIn(cases),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique: "plain decimal" becomes
                             // "plain_decimal". Two rows whose names differ only in punctuation
                             // would collide.
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(format_sizes, truncates_and_reports_full_length)
{
    // Filled without a terminator, so the one that ends "abc" must come from the call.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vyr::snprintf(buf, sizeof(buf), "%s", "abcde"), 5);
    EXPECT_STREQ(buf, "abc");
    // The same cut output gives 3 here and 5 above: the stored length against the full length.
    EXPECT_EQ(vyr::scnprintf(buf, sizeof(buf), "%s", "abcde"), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(format_sizes, zero_size_stores_nothing)
{
    // The buffer is real although the size is 0, so that a stray write of a digit or terminator
    // would change the x.
    char buf[2] = {'x', 'x'};
    EXPECT_EQ(vyr::snprintf(buf, 0, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vyr::scnprintf(buf, 0, "%d", 12345), 0);
    EXPECT_EQ(buf[0], 'x');
}

TEST(format_sizes, short_output_is_counted_exactly)
{
    char buf[16];
    EXPECT_EQ(vyr::scnprintf(buf, sizeof(buf), "%d", 123), 3);
    // One byte has room for the terminator alone, yet all three digits are counted.
    EXPECT_EQ(vyr::snprintf(buf, 1, "%d", 123), 3);
    EXPECT_STREQ(buf, "");
}

TEST(format_sizes, n_stores_count_so_far)
{
    char buf[32];
    // Starts at a value that no count can have, so 3 must have been stored. The directive itself
    // prints nothing, and the text after it follows directly.
    int n = -1;
    vyr::snprintf(buf, sizeof(buf), "abc%nde", &n);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(buf, "abcde");
}

TEST(format_sizes, negative_size_is_a_bug_stop)
{
    char buf[8];
    // The size reads as -1 when taken as an int, which trips the BUG_ON at the start of vsnprintf.
    // GoogleTest runs the block in a child process, so the signal ends that child and not the test
    // run.
    EXPECT_EXIT(
        {
            fake_host::reset();
            vyr::snprintf(buf, static_cast<size_t>(-1), "x");
        },
        testing::KilledBySignal(SIGILL), "");
}

}  // namespace
