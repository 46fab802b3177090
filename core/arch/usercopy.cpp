// Copies to and from the calling process. A fault on the caller's side is
// caught through the exception table: each copying instruction has a fix-up
// that computes how many bytes were left.
#include "core/arch/usercopy.h"

#include "core/arch/extable.h"
#include "core/lib.h"

namespace vyr {

namespace {

// Bytes up to a 4-byte boundary of the destination, then 4-byte words, then
// the rest; short copies go byte by byte. Returns the bytes not copied.
unsigned long copy_ll(void *to, const void *from, unsigned long n)
{
    unsigned long rest = n, d0, d1, d2;
    asm volatile(
        "cmpl $7, %%ecx\n\t"
        "jbe 3f\n\t"
        "movl %%edi, %%eax\n\t"
        "negl %%eax\n\t"
        "andl $3, %%eax\n\t"
        "subl %%eax, %%ecx\n\t"
        "xchgl %%eax, %%ecx\n"
        "1:\trep movsb\n\t"
        "movl %%eax, %%ecx\n\t"
        "shrl $2, %%ecx\n\t"
        "andl $3, %%eax\n"
        "2:\trep movsl\n\t"
        "movl %%eax, %%ecx\n"
        "3:\trep movsb\n"
        "4:\n\t"
        ".pushsection .text.fixup, \"ax\"\n"
        "5:\taddl %%eax, %%ecx\n\t"
        "jmp 4b\n"
        "6:\tleal (%%eax, %%ecx, 4), %%ecx\n\t"
        "jmp 4b\n\t"
        ".popsection\n\t"
        EXTABLE_ENTRY("1b", "5b")
        EXTABLE_ENTRY("2b", "6b")
        EXTABLE_ENTRY("3b", "4b")
        : "=c"(rest), "=D"(d0), "=S"(d1), "=&a"(d2)
        : "0"(rest), "1"(to), "2"(from)
        : "memory", "cc");
    return rest;
}

}  // namespace

unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n)
{
    unsigned long left = copy_ll(to, from, n);
    if (left != 0)
        memset(static_cast<u8 *>(to) + (n - left), 0, left);
    return left;
}

unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n)
{
    return copy_ll(to, from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (!access_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    return __copy_from_user_ll(to, from, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return __copy_to_user_ll(to, from, n);
}

}  // namespace vyr
