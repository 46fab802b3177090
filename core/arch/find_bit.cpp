// Bit search over arrays of 32-bit words.
#include "core/bitops.h"
#include "core/bug.h"

namespace vyr {

namespace {

// Scans whole words from word index `first`, each word passed through
// `flip` (0 to find set bits, all ones to find clear ones).
unsigned scan_words(const unsigned long *addr, unsigned words, unsigned first,
                    unsigned long flip)
{
    for (unsigned w = first; w < words; w++) {
        unsigned long bits = addr[w] ^ flip;
        if (bits)
            return w * BITS_PER_LONG + find_first_set_bit(bits);
    }
    return words * BITS_PER_LONG;
}

unsigned find_next(const unsigned long *addr, unsigned size, unsigned offset, unsigned long flip)
{
    ASSERT(offset <= size);
    unsigned words = BITS_TO_LONGS(size);
    unsigned w = offset / BITS_PER_LONG;
    unsigned bit = offset % BITS_PER_LONG;
    unsigned found;
    if (bit) {
        unsigned long bits = (addr[w] ^ flip) & (~0ul << bit);
        found = bits ? w * BITS_PER_LONG + find_first_set_bit(bits)
                     : scan_words(addr, words, w + 1, flip);
    } else {
        found = scan_words(addr, words, w, flip);
    }
    return found < size ? found : size;
}

}  // namespace

unsigned __find_first_bit(const unsigned long *addr, unsigned size)
{
    return scan_words(addr, BITS_TO_LONGS(size), 0, 0);
}

unsigned __find_first_zero_bit(const unsigned long *addr, unsigned size)
{
    return scan_words(addr, BITS_TO_LONGS(size), 0, ~0ul);
}

unsigned __find_next_bit(const unsigned long *addr, unsigned size, unsigned offset)
{
    return find_next(addr, size, offset, 0);
}

unsigned __find_next_zero_bit(const unsigned long *addr, unsigned size, unsigned offset)
{
    return find_next(addr, size, offset, ~0ul);
}

}  // namespace vyr
