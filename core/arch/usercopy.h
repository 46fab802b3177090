// Copies between the core and the memory of the calling process (the
// control side's argument records). Each returns the number of bytes not
// copied: 0 on success.
#pragma once

#include "core/types.h"

namespace vyr {

// Nothing at or above this address belongs to the caller.
constexpr unsigned long USER_COPY_LIMIT = 0xF5800000ul;

// The range [addr, addr + n) lies below the limit and does not wrap.
inline bool access_ok(const void *addr, unsigned long n)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a + n >= a && a + n <= USER_COPY_LIMIT;
}

// Checked forms: a range outside the caller's part copies nothing. A
// failed copy_from_user zero-fills what it did not copy.
[[nodiscard]] unsigned long copy_from_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long copy_to_user(void *to, const void *from, unsigned long n);

// The same without the range check; a fault on the caller's side still
// ends the copy through the exception table.
[[nodiscard]] unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n);

}  // namespace vyr
