// Bitmap operations of the core.
#include "core/bitmap.h"

#include "core/lib.h"

namespace vyr {

namespace {

// Region calls return these negated, so a negative result is a failure and zero or more is a bit
// position or success.
constexpr int EINVAL = 22;
constexpr int ENOMEM = 12;
constexpr int EBUSY = 16;

// The bits of the last word that belong to a bitmap of n bits.
unsigned long last_word_mask(int bits)
{
    // For 40 bits rest is 8 and the mask 0xFF. A multiple of 32 fills its last word, so it needs
    // all ones; the formula alone would give 0 and drop that word.
    unsigned rest = bits % BITS_PER_LONG;
    return rest ? (1ul << rest) - 1 : ~0ul;
}

int whole_words(int bits)
{
    // This is also the index of the partial word, if there is one: 40 bits have one whole word,
    // and the other 8 bits are in word 1.
    return bits / BITS_PER_LONG;
}

bool has_partial_word(int bits)
{
    // When this is false, the index from whole_words lies one past the end, so callers check it
    // before they read that word.
    return bits % BITS_PER_LONG;
}

unsigned long region_mask(int order)
{
    unsigned pages = 1u << order;
    // Order 2 gives 0xF. Order 5 covers all 32 bits and is handled apart, because shifting a
    // 32-bit value by 32 is undefined.
    return pages >= BITS_PER_LONG ? ~0ul : (1ul << pages) - 1;
}

}  // namespace

bool __bitmap_empty(const unsigned long *bitmap, int bits)
{
    for (int k = 0; k < whole_words(bits); k++)
        if (bitmap[k])
            return false;
    return !has_partial_word(bits) || !(bitmap[whole_words(bits)] & last_word_mask(bits));
}

bool __bitmap_full(const unsigned long *bitmap, int bits)
{
    // Complementing turns a clear bit into a set one, so any nonzero result means the map is not
    // full. With bits at 0 a map counts as both empty and full.
    for (int k = 0; k < whole_words(bits); k++)
        if (~bitmap[k])
            return false;
    return !has_partial_word(bits) ||
           !(~bitmap[whole_words(bits)] & last_word_mask(bits));
}

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, int bits)
{
    for (int k = 0; k < whole_words(bits); k++)
        if (a[k] != b[k])
            return false;
    int k = whole_words(bits);
    return !has_partial_word(bits) || !((a[k] ^ b[k]) & last_word_mask(bits));
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits)
{
    for (unsigned k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = ~src[k];
    // The complement sets the unused bits of the last word, so they are cleared again here.
    if (has_partial_word(bits))
        dst[whole_words(bits)] &= last_word_mask(bits);
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
    int lim = BITS_TO_LONGS(bits);
    int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    // Shifting by more than the map holds must give all zeros: 100 over 64 bits makes off 3, cut
    // to 2, so the loop does nothing and the memset clears both words. Without the limit, lim -
    // off would be negative.
    if (off > lim)
        off = lim;
    unsigned long mask = last_word_mask(bits);
    // Going upwards, each step reads words at or above the one it writes, so dst may be the same
    // array as src.
    for (int k = 0; off + k < lim; k++) {
        // The upper part of each result word comes from the next source word.
        unsigned long upper = 0;
        // With rem at 0 the shift below would be by 32, which is undefined, and the last word has
        // no next one. The masks keep bits beyond the size from moving into the result.
        if (rem && off + k + 1 < lim) {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= BITS_PER_LONG - rem;
        }
        unsigned long lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        dst[k] = (rem ? lower >> rem : lower) | upper;
    }
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits)
{
    int lim = BITS_TO_LONGS(bits);
    int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    if (off > lim)
        off = lim;
    // Going downwards keeps an in-place shift correct, as words still to be read lie below the one
    // just written.
    for (int k = lim - off - 1; k >= 0; k--) {
        // The lower part of each result word comes from the previous source word.
        unsigned long lower = (rem && k > 0) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
        unsigned long upper = rem ? src[k] << rem : src[k];
        dst[k + off] = lower | upper;
    }
    // A left shift can push bits past the size within the last word; they are dropped here.
    if (lim > 0 && has_partial_word(bits))
        dst[lim - 1] &= last_word_mask(bits);
    if (off)
        memset(dst, 0, off * sizeof(unsigned long));
}

void __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
    // The and, or, xor and andnot forms combine whole words and do not trim the last one, unlike
    // complement and left shift. Bits beyond the size therefore come from the operands.
    for (unsigned k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] & b[k];
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
    for (unsigned k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
    for (unsigned k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] ^ b[k];
}

void __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits)
{
    for (unsigned k = 0; k < BITS_TO_LONGS(bits); k++)
        dst[k] = a[k] & ~b[k];
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, int bits)
{
    for (int k = 0; k < whole_words(bits); k++)
        if (a[k] & b[k])
            return true;
    int k = whole_words(bits);
    return has_partial_word(bits) && (a[k] & b[k] & last_word_mask(bits));
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, int bits)
{
    // A bit set in a but not in b disproves the subset, so an empty a is a subset of every b.
    for (int k = 0; k < whole_words(bits); k++)
        if (a[k] & ~b[k])
            return false;
    int k = whole_words(bits);
    return !has_partial_word(bits) || !(a[k] & ~b[k] & last_word_mask(bits));
}

int __bitmap_weight(const unsigned long *bitmap, int bits)
{
    int w = 0;
    for (int k = 0; k < whole_words(bits); k++)
        w += generic_hweight32(bitmap[k]);
    if (has_partial_word(bits))
        w += generic_hweight32(bitmap[whole_words(bits)] & last_word_mask(bits));
    return w;
}

int bitmap_find_free_region(unsigned long *bitmap, int bits, int order)
{
    int pages = 1 << order;
    // A region must fit one word, so order 6, which is 64 bits, is refused before the map is read.
    if (pages > static_cast<int>(BITS_PER_LONG))
        return -EINVAL;
    unsigned long mask = region_mask(order);
    // Stepping by the region size keeps results aligned, and a tail shorter than a region is not
    // tried. With map 0b0001 and order 1, position 0 is busy and 2 is returned, leaving 0b1101.
    for (int i = 0; i + pages <= bits; i += pages) {
        unsigned long *word = &bitmap[i / BITS_PER_LONG];
        unsigned long region = mask << (i % BITS_PER_LONG);
        // The test and the update are separate plain accesses, so concurrent users of one map need
        // a lock around the call.
        if (!(*word & region)) {
            *word |= region;
            return i;
        }
    }
    return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, int pos, int order)
{
    // pos must be a multiple of the region size, or bits shifted out of the word would stay set.
    // Bits already clear are no error.
    bitmap[pos / BITS_PER_LONG] &= ~(region_mask(order) << (pos % BITS_PER_LONG));
}

int bitmap_allocate_region(unsigned long *bitmap, int pos, int order)
{
    unsigned long *word = &bitmap[pos / BITS_PER_LONG];
    unsigned long region = region_mask(order) << (pos % BITS_PER_LONG);
    // One busy bit refuses the whole region and leaves the map unchanged.
    if (*word & region)
        return -EBUSY;
    *word |= region;
    return 0;
}

void bitmap_long_to_byte(u8 *bp, const unsigned long *lp, int nbits)
{
    // Bytes are taken from the low end of each word, and the count is rounded up: 36 bits write
    // five bytes, the last with all eight bits of its source.
    for (int b = 0; nbits > 0; b++, nbits -= 8)
        bp[b] = lp[b / sizeof(unsigned long)] >> (8 * (b % sizeof(unsigned long)));
}

void bitmap_byte_to_long(unsigned long *lp, const u8 *bp, int nbits)
{
    for (int b = 0; nbits > 0; b++, nbits -= 8) {
        unsigned shift = 8 * (b % sizeof(unsigned long));
        // The first byte of each word clears it, so old contents do not mix with the new bits.
        if (!shift)
            lp[b / sizeof(unsigned long)] = 0;
        lp[b / sizeof(unsigned long)] |= static_cast<unsigned long>(bp[b]) << shift;
    }
}

int bitmap_scnprintf(char *buf, unsigned len, const unsigned long *map, int nbits)
{
    // The highest chunk comes first and may be short: 34 bits leave 2, printed as (2 + 3) / 4 = 1
    // digit, and each later chunk takes eight.
    int chunk_bits = nbits % BITS_PER_LONG;
    if (!chunk_bits)
        chunk_bits = BITS_PER_LONG;
    const char *sep = "";
    int out = 0;
    for (int word = BITS_TO_LONGS(nbits) - 1; word >= 0; word--) {
        unsigned long val = map[word];
        if (chunk_bits < static_cast<int>(BITS_PER_LONG))
            val &= (1ul << chunk_bits) - 1;
        out += scnprintf(buf + out, len - out, "%s%0*lx", sep, (chunk_bits + 3) / 4, val);
        chunk_bits = BITS_PER_LONG;
        sep = ",";
    }
    return out;
}

int bitmap_scnlistprintf(char *buf, unsigned len, const unsigned long *map, int nbits)
{
    int out = 0;
    // An empty map never reaches a print below, so the terminator is set up front.
    if (len > 0)
        buf[0] = '\0';
    const char *sep = "";
    for (unsigned start = __find_next_bit(map, nbits, 0); start < static_cast<unsigned>(nbits);) {
        // The run ends just before the next clear bit. If there is none, the search returns nbits
        // and end becomes nbits - 1, which also ends the loop below.
        unsigned end = __find_next_zero_bit(map, nbits, start) - 1;
        if (start == end)
            out += scnprintf(buf + out, len - out, "%s%d", sep, start);
        else
            out += scnprintf(buf + out, len - out, "%s%d-%d", sep, start, end);
        sep = ",";
        start = end + 1 < static_cast<unsigned>(nbits) ? __find_next_bit(map, nbits, end + 1) : nbits;
    }
    return out;
}

}  // namespace vyr
