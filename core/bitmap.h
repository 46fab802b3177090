// Operations over bitmaps of n bits held in 32-bit words. Bits beyond n in
// the last word are ignored by the tests and the weight.
#pragma once

#include "core/bitops.h"

namespace vyr {

bool __bitmap_empty(const unsigned long *bitmap, int bits);
bool __bitmap_full(const unsigned long *bitmap, int bits);
bool __bitmap_equal(const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, int bits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, int shift, int bits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, int shift, int bits);
void __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
void __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, int bits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, int bits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, int bits);
int __bitmap_weight(const unsigned long *bitmap, int bits);

// Regions of 2^order bits aligned to their size, within one word.
int bitmap_find_free_region(unsigned long *bitmap, int bits, int order);
void bitmap_release_region(unsigned long *bitmap, int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, int pos, int order);

// Conversions from and to the byte arrays of the control side.
void bitmap_long_to_byte(u8 *bp, const unsigned long *lp, int nbits);
void bitmap_byte_to_long(unsigned long *lp, const u8 *bp, int nbits);

// "hhhh,hhhhhhhh" from the highest chunk down, and "0-3,8" lists.
int bitmap_scnprintf(char *buf, unsigned len, const unsigned long *map, int nbits);
int bitmap_scnlistprintf(char *buf, unsigned len, const unsigned long *map, int nbits);

}  // namespace vyr
