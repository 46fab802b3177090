// Small-object allocator of the core. Blocks live inside vyr-heap pages;
// requests whose block would reach a page get whole pages of their own.
#pragma once

#include "core/types.h"

namespace vyr {

// Largest alignment a caller may ask for: the block layout keeps the data
// 256 bytes behind a 128-byte aligned header.
constexpr unsigned long XMALLOC_MAX_ALIGN = 128;

// Returns size bytes aligned to align (at most 128), or NULL when the vyr
// heap is exhausted.
[[nodiscard]] void *_xmalloc(unsigned long size, unsigned long align);

// num elements of size bytes each; NULL when size * num overflows 32 bits.
[[nodiscard]] void *_xmalloc_array(unsigned long size, unsigned long align, unsigned long num);

// NULL does nothing.
void xfree(void *p);

// Empties the free list; start-up calls it when it builds the heaps.
void xmalloc_init();

// Typed forms.
template <typename T>
[[nodiscard]] inline T *xmalloc()
{
    return static_cast<T *>(_xmalloc(sizeof(T), alignof(T)));
}

template <typename T>
[[nodiscard]] inline T *xmalloc_array(unsigned long num)
{
    return static_cast<T *>(_xmalloc_array(sizeof(T), alignof(T), num));
}

}  // namespace vyr
