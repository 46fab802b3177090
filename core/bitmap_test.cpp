/*
 * Checks the bit searches and the bitmap operations on small maps whose results can be worked out
 * by hand. Most maps span two or three 32-bit words, and sizes are often picked one bit either
 * side of a deciding bit, to show that the last word is cut at the right place. Outputs are
 * compared as whole words or strings, so stray bits beyond the size show up too. Each test builds
 * its own maps, but within a test later checks may build on what earlier calls left in them.
 */
#include <gtest/gtest.h>

#include "core/bitmap.h"

namespace {

using vyr::__find_first_bit;
using vyr::__find_first_zero_bit;
using vyr::__find_next_bit;
using vyr::__find_next_zero_bit;

TEST(find_bit, first_and_next)
{
    // Bit 5 of word 1 is bit 37 of the map, and bit 31 of word 2 is bit 95.
    unsigned long map[3] = {0, 1ul << 5, 1ul << 31};
    EXPECT_EQ(__find_first_bit(map, 96), 37u);
    EXPECT_EQ(__find_next_bit(map, 96, 37), 37u);
    EXPECT_EQ(__find_next_bit(map, 96, 38), 95u);
    EXPECT_EQ(__find_next_bit(map, 95, 38), 95u);  // bit 95 is beyond the size
    EXPECT_EQ(__find_next_bit(map, 96, 96), 96u);  // offset equal to size
    unsigned long empty[2] = {0, 0};
    // The first forms may round the size up to whole words, here 64, so only a lower bound is
    // checked; the next form must return exactly 40.
    EXPECT_GE(__find_first_bit(empty, 40), 40u);
    EXPECT_EQ(__find_next_bit(empty, 40, 3), 40u);
}

TEST(find_bit, zero_bits)
{
    // The only clear bit is bit 9 of word 1, which is 32 + 9 = 41.
    unsigned long map[2] = {~0ul, ~0ul ^ (1ul << 9)};
    EXPECT_EQ(__find_first_zero_bit(map, 64), 41u);
    EXPECT_EQ(__find_next_zero_bit(map, 64, 42), 64u);
    EXPECT_EQ(__find_next_zero_bit(map, 64, 3), 41u);
    unsigned long full[1] = {~0ul};
    EXPECT_GE(__find_first_zero_bit(full, 20), 20u);
}

TEST(bitmap, tests_ignore_bits_beyond_size)
{
    unsigned long a[2] = {0, 0xFFFF0000};  // only bits at 48 and up set
    EXPECT_TRUE(vyr::__bitmap_empty(a, 48));
    EXPECT_FALSE(vyr::__bitmap_empty(a, 49));
    // 32 bits of word 0 and 8 of word 1 make exactly 40 set bits, so size 41 takes in the first
    // clear one.
    unsigned long f[2] = {~0ul, 0xFF};
    EXPECT_TRUE(vyr::__bitmap_full(f, 40));
    EXPECT_FALSE(vyr::__bitmap_full(f, 41));
    // The maps a and b differ only in bits 60 to 63, so they are equal at size 60 and differ at
    // 61. The subset checks below turn on the same four bits.
    unsigned long b[2] = {0, 0x0FFF0000};
    EXPECT_TRUE(vyr::__bitmap_equal(a, b, 60));
    EXPECT_FALSE(vyr::__bitmap_equal(a, b, 61));
    EXPECT_EQ(vyr::__bitmap_weight(a, 52), 4);
    EXPECT_EQ(vyr::__bitmap_weight(f, 64), 40);
    EXPECT_FALSE(vyr::__bitmap_intersects(a, f, 64));
    EXPECT_TRUE(vyr::__bitmap_intersects(f, f, 1));
    EXPECT_TRUE(vyr::__bitmap_subset(b, a, 64));
    EXPECT_FALSE(vyr::__bitmap_subset(a, b, 64));
    EXPECT_TRUE(vyr::__bitmap_subset(a, b, 60));
}

TEST(bitmap, logic_and_complement)
{
    unsigned long a[1] = {0b1100}, b[1] = {0b1010}, d[1];
    vyr::__bitmap_and(d, a, b, 4);
    EXPECT_EQ(d[0], 0b1000ul);
    vyr::__bitmap_or(d, a, b, 4);
    EXPECT_EQ(d[0], 0b1110ul);
    vyr::__bitmap_xor(d, a, b, 4);
    EXPECT_EQ(d[0], 0b0110ul);
    vyr::__bitmap_andnot(d, a, b, 4);
    EXPECT_EQ(d[0], 0b0100ul);
    vyr::__bitmap_complement(d, a, 6);
    // The complement of 001100 in six bits is 110011; the 26 bits above must come out clear.
    EXPECT_EQ(d[0], 0b110011ul);
}

TEST(bitmap, shifts_across_words)
{
    unsigned long src[2] = {0x80000001, 0x5}, dst[2];
    vyr::__bitmap_shift_left(dst, src, 4, 40);
    EXPECT_EQ(dst[0], 0x00000010ul);
    // Word 1 gets 5 << 4 = 0x50 plus the top four bits of word 0, which are 8.
    EXPECT_EQ(dst[1], 0x58ul);
    vyr::__bitmap_shift_left(dst, src, 36, 64);
    EXPECT_EQ(dst[0], 0ul);
    // A shift of 36 is one word and four bits, so 0x80000001 moves to word 1 as 0x10 and its top
    // bit is lost.
    EXPECT_EQ(dst[1], 0x10ul);
    vyr::__bitmap_shift_right(dst, src, 1, 64);
    // Bit 0 of word 1 comes in as bit 31, next to the old bit 31 now at 30.
    EXPECT_EQ(dst[0], 0xC0000000ul);
    EXPECT_EQ(dst[1], 0x2ul);
    vyr::__bitmap_shift_right(dst, src, 32, 64);
    EXPECT_EQ(dst[0], 0x5ul);
    EXPECT_EQ(dst[1], 0ul);
    unsigned long wide[2] = {~0ul, ~0ul};
    vyr::__bitmap_shift_right(dst, wide, 4, 36);  // bits beyond 36 do not shift in
    EXPECT_EQ(dst[0], ~0ul);
    EXPECT_EQ(dst[1], 0ul);
    vyr::__bitmap_shift_left(dst, wide, 100, 64);  // shifting everything out
    EXPECT_EQ(dst[0], 0ul);
    EXPECT_EQ(dst[1], 0ul);
}

TEST(bitmap, regions)
{
    unsigned long map[1] = {0b0001};
    // Bit 0 is taken, so the aligned pair at 0 is busy and the next one, at 2, is used.
    EXPECT_EQ(vyr::bitmap_find_free_region(map, 32, 1), 2);
    EXPECT_EQ(map[0], 0b1101ul);
    EXPECT_EQ(vyr::bitmap_find_free_region(map, 32, 2), 4);
    // The call before took bits 4 to 7, so a single bit at 4 is busy. The release and second
    // allocation then bring the map back to 0xFD.
    EXPECT_EQ(vyr::bitmap_allocate_region(map, 4, 0), -16);
    vyr::bitmap_release_region(map, 4, 2);
    EXPECT_EQ(vyr::bitmap_allocate_region(map, 4, 2), 0);
    EXPECT_EQ(map[0], 0xFDul);
    unsigned long small[1] = {0b11};
    EXPECT_EQ(vyr::bitmap_find_free_region(small, 4, 2), -12);
    // The order is refused before the map is read, so one word is enough for the stated size of
    // 64.
    EXPECT_EQ(vyr::bitmap_find_free_region(small, 64, 6), -22);
    unsigned long whole[1] = {0};
    EXPECT_EQ(vyr::bitmap_find_free_region(whole, 32, 5), 0);
    EXPECT_EQ(whole[0], ~0ul);
}

TEST(bitmap, byte_arrays_round_trip)
{
    const unsigned long map[2] = {0x04030201, 0x0807};
    unsigned char bytes[6];
    memset(bytes, 0xEE, sizeof(bytes));
    vyr::bitmap_long_to_byte(bytes, map, 40);
    // 40 bits are five bytes, so the 0x08 in the sixth is left out and the 0xEE there must
    // survive.
    const unsigned char expected[6] = {1, 2, 3, 4, 7, 0xEE};
    EXPECT_EQ(memcmp(bytes, expected, 6), 0);
    // Starting from all ones shows that each word is cleared before its bytes are put in.
    unsigned long back[2] = {~0ul, ~0ul};
    vyr::bitmap_byte_to_long(back, bytes, 40);
    EXPECT_EQ(back[0], 0x04030201ul);
    EXPECT_EQ(back[1], 0x07ul);
}

TEST(bitmap, printing)
{
    char buf[64];
    unsigned long map[2] = {0x0000F00F, 0x3};
    // One digit, a comma and eight digits make 10; at 64 bits both chunks have eight digits, which
    // makes 17.
    EXPECT_EQ(vyr::bitmap_scnprintf(buf, sizeof(buf), map, 34), 10);
    EXPECT_STREQ(buf, "3,0000f00f");
    EXPECT_EQ(vyr::bitmap_scnprintf(buf, sizeof(buf), map, 64), 17);
    EXPECT_STREQ(buf, "00000003,0000f00f");
    unsigned long one[1] = {0x5};
    vyr::bitmap_scnprintf(buf, sizeof(buf), one, 8);
    EXPECT_STREQ(buf, "05");
    vyr::bitmap_scnlistprintf(buf, sizeof(buf), map, 64);
    EXPECT_STREQ(buf, "0-3,12-15,32-33");
    unsigned long lone[1] = {0x80000001};
    vyr::bitmap_scnlistprintf(buf, sizeof(buf), lone, 32);
    EXPECT_STREQ(buf, "0,31");
    unsigned long none[1] = {0};
    EXPECT_EQ(vyr::bitmap_scnlistprintf(buf, sizeof(buf), none, 32), 0);
    EXPECT_STREQ(buf, "");
    // Four bytes hold three characters and the terminator. The result counts what was stored, not
    // what the full list would need.
    EXPECT_EQ(vyr::bitmap_scnlistprintf(buf, 4, map, 64), 3);  // truncated
    EXPECT_STREQ(buf, "0-3");
}

}  // namespace
