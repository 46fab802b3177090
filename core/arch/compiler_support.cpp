// The memory routines the compiler itself calls. They exist only inside the
// image; host builds of the core use the host's.
#include "core/lib.h"

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    return vyr::memcpy(dst, src, n);
}

void *memset(void *s, int c, size_t n)
{
    return vyr::memset(s, c, n);
}

void *memmove(void *dst, const void *src, size_t n)
{
    return vyr::memmove(dst, src, n);
}

int memcmp(const void *a, const void *b, size_t n)
{
    return vyr::memcmp(a, b, n);
}

}  // extern "C"
