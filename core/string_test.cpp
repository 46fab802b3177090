/*
 * Checks the core's string and memory routines against fixed results, with the host library's
 * std:: versions filling buffers, comparing bytes and serving as reference in places. Calls are
 * qualified with vyr:: so the core's routines are tested and not the library's of the same name.
 * Within a test, buffers and cursors carry over from one check to the next, so the order of the
 * calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/lib.h"

namespace {

TEST(strlcpy, copies_within_size_and_returns_source_length)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Size 0 must write nothing, yet still report the source length.
    EXPECT_EQ(vyr::strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vyr::strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(vyr::strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
}

TEST(strlcat, appends_within_size)
{
    char buf[8] = "abc";
    // Three bytes are present, so five remain: "defg" and the terminator fit, while the result is
    // the untruncated 3 + 5.
    EXPECT_EQ(vyr::strlcat(buf, "defgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    // An unterminated destination counts as size long and gets nothing.
    char full[3] = {'a', 'b', 'c'};
    EXPECT_EQ(vyr::strlcat(full, "xy", sizeof(full)), 5u);
    EXPECT_EQ(std::memcmp(full, "abc", 3), 0);
}

TEST(compare, orders_and_case_folding)
{
    EXPECT_EQ(vyr::strcmp("abc", "abc"), 0);
    EXPECT_LT(vyr::strcmp("abc", "abd"), 0);
    EXPECT_GT(vyr::strcmp("abd", "abc"), 0);
    // The terminator compares as 0, below 'c', so a prefix sorts first.
    EXPECT_LT(vyr::strcmp("ab", "abc"), 0);
    EXPECT_GT(vyr::strcmp("\xff", "a"), 0);  // bytes compare unsigned
    EXPECT_EQ(vyr::strncmp("abcx", "abcy", 3), 0);
    EXPECT_NE(vyr::strncmp("abcx", "abcy", 4), 0);
    EXPECT_EQ(vyr::strnicmp("HeLLo", "hello", 5), 0);
    // The length stops the comparison before the differing third letter.
    EXPECT_EQ(vyr::strnicmp("abc", "ABD", 2), 0);
    EXPECT_NE(vyr::strnicmp("abc", "ABD", 3), 0);
    EXPECT_NE(vyr::strnicmp("ab", "abc", 3), 0);
}

TEST(search, finds_characters_and_substrings)
{
    const char *s = "a,b;c,d";
    EXPECT_EQ(vyr::strchr(s, ','), s + 1);
    EXPECT_EQ(vyr::strrchr(s, ','), s + 5);
    // The terminator counts as part of the string, at index 7.
    EXPECT_EQ(vyr::strchr(s, '\0'), s + 7);
    EXPECT_EQ(vyr::strchr(s, 'z'), nullptr);
    EXPECT_EQ(vyr::strpbrk(s, ";"), s + 3);
    EXPECT_EQ(vyr::strspn("aabx", "ab"), 3u);
    EXPECT_EQ(vyr::strstr("hello world", "o w"), std::strstr("hello world", "o w"));
    EXPECT_EQ(vyr::strstr("abc", "abcd"), nullptr);
    EXPECT_STREQ(vyr::strstr("abc", ""), "abc");
    EXPECT_EQ(vyr::strnlen("abcdef", 3), 3u);
    EXPECT_EQ(vyr::strlen(""), 0u);
}

TEST(strsep, splits_at_each_delimiter)
{
    // A writable array, because strsep overwrites each delimiter with a terminator.
    char text[] = "a,b;;c";
    char *cursor = text;
    EXPECT_STREQ(vyr::strsep(&cursor, ",;"), "a");
    EXPECT_STREQ(vyr::strsep(&cursor, ",;"), "b");
    // The cursor stands on the second ';', so the token is empty.
    EXPECT_STREQ(vyr::strsep(&cursor, ",;"), "");
    EXPECT_STREQ(vyr::strsep(&cursor, ",;"), "c");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(vyr::strsep(&cursor, ","), nullptr);
}

TEST(memory, copies_fills_and_scans_every_length)
{
    unsigned char src[64], dst[64];
    // Multiplying by 7 keeps all 64 bytes distinct modulo 256 and none of them zero, which the
    // searches below depend on.
    for (int i = 0; i < 64; i++)
        src[i] = i * 7 + 1;
    // Lengths 0 to 16 take every branch of the short copy; 17 to 19 take the string moves with
    // tails of 1 to 3 bytes.
    for (size_t n = 0; n <= 19; n++) {
        std::memset(dst, 0xEE, sizeof(dst));
        EXPECT_EQ(vyr::memcpy(dst + 1, src + 3, n), dst + 1);
        EXPECT_EQ(std::memcmp(dst + 1, src + 3, n), 0) << n;
        // The first byte past the copy must keep its fill value.
        EXPECT_EQ(dst[1 + n], 0xEE) << n;
        EXPECT_EQ(vyr::memset(dst + 2, 0x5A, n), dst + 2);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(dst[2 + i], 0x5A);
        EXPECT_EQ(dst[2 + n], n ? 0xEE : dst[2 + n]);
    }
    EXPECT_EQ(vyr::memchr(src, src[10], 64), src + 10);
    EXPECT_EQ(vyr::memchr(src, 0, 64), nullptr);
    EXPECT_EQ(vyr::memscan(src, src[5], 64), src + 5);
    // A miss gives the end of the range, where memchr gives null.
    EXPECT_EQ(vyr::memscan(src, 0, 64), src + 64);
    EXPECT_EQ(vyr::memcmp("ab", "ab", 2), 0);
    // Unsigned bytes: 0x01 is below 0xff, which would be negative as a signed char.
    EXPECT_LT(vyr::memcmp("a\x01", "a\xff", 2), 0);
}

TEST(memory, memmove_handles_overlap_both_ways)
{
    char buf[16];
    std::memcpy(buf, "0123456789", 11);
    // The destination is above the source, so this takes the downward loop; a bytewise upward copy
    // would leave "0101010101".
    vyr::memmove(buf + 2, buf, 8);
    EXPECT_STREQ(buf, "0101234567");
    std::memcpy(buf, "0123456789", 11);
    // Seven bytes go through two overlapping 4-byte words; the old "789" stays behind them.
    vyr::memmove(buf, buf + 3, 7);
    EXPECT_STREQ(buf, "3456789789");
    // Downwards by one byte, every short length and beyond.
    for (size_t n = 1; n <= 20; n++) {
        char wide[24], want[24];
        for (int i = 0; i < 24; i++)
            wide[i] = want[i] = char('a' + i);
        // The library's memmove supplies the expected bytes; comparing the whole array also
        // catches writes outside the n moved.
        std::memmove(want, want + 1, n);
        vyr::memmove(wide, wide + 1, n);
        EXPECT_EQ(std::memcmp(wide, want, sizeof wide), 0) << n;
    }
}

}  // namespace
