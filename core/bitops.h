// Bit operations on arrays of 32-bit words: bit n lives in word n / 32 at
// position n % 32. The plain forms are atomic; the "__" forms are not.
#pragma once

#include "core/types.h"

namespace vyr {

constexpr unsigned BITS_PER_LONG = 32;

constexpr unsigned BITS_TO_LONGS(unsigned bits)
{
    return (bits + BITS_PER_LONG - 1) / BITS_PER_LONG;
}

inline void set_bit(unsigned nr, volatile unsigned long *addr)
{
    asm volatile("lock btsl %1, %0" : "+m"(*addr) : "Ir"(nr) : "memory");
}

inline void clear_bit(unsigned nr, volatile unsigned long *addr)
{
    asm volatile("lock btrl %1, %0" : "+m"(*addr) : "Ir"(nr) : "memory");
}

inline void change_bit(unsigned nr, volatile unsigned long *addr)
{
    asm volatile("lock btcl %1, %0" : "+m"(*addr) : "Ir"(nr) : "memory");
}

inline bool test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
    bool old;
    asm volatile("lock btsl %2, %1" : "=@ccc"(old), "+m"(*addr) : "Ir"(nr) : "memory");
    return old;
}

inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    bool old;
    asm volatile("lock btrl %2, %1" : "=@ccc"(old), "+m"(*addr) : "Ir"(nr) : "memory");
    return old;
}

inline void __set_bit(unsigned nr, unsigned long *addr)
{
    addr[nr / BITS_PER_LONG] |= 1ul << (nr % BITS_PER_LONG);
}

inline void __clear_bit(unsigned nr, unsigned long *addr)
{
    addr[nr / BITS_PER_LONG] &= ~(1ul << (nr % BITS_PER_LONG));
}

inline bool test_bit(unsigned nr, const volatile unsigned long *addr)
{
    return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1;
}

// Index of the lowest set bit of a nonzero word.
inline unsigned find_first_set_bit(unsigned long word)
{
    return __builtin_ctzl(word);
}

// 1-based positions of the lowest and highest set bit; 0 for an empty word.
inline int ffs(unsigned long x)
{
    return x ? __builtin_ctzl(x) + 1 : 0;
}

inline int fls(unsigned long x)
{
    return x ? BITS_PER_LONG - __builtin_clzl(x) : 0;
}

inline unsigned generic_hweight32(unsigned int w)
{
    unsigned res = (w & 0x55555555) + ((w >> 1) & 0x55555555);
    res = (res & 0x33333333) + ((res >> 2) & 0x33333333);
    res = (res & 0x0F0F0F0F) + ((res >> 4) & 0x0F0F0F0F);
    res = (res & 0x00FF00FF) + ((res >> 8) & 0x00FF00FF);
    return (res & 0x0000FFFF) + ((res >> 16) & 0x0000FFFF);
}

// Bit search. With no bit found, the first forms return a value of at least
// size (size rounded up to whole words), the "next" forms return size.
unsigned __find_first_bit(const unsigned long *addr, unsigned size);
unsigned __find_first_zero_bit(const unsigned long *addr, unsigned size);
unsigned __find_next_bit(const unsigned long *addr, unsigned size, unsigned offset);
unsigned __find_next_zero_bit(const unsigned long *addr, unsigned size, unsigned offset);

}  // namespace vyr
