// String and memory routines of the core.
#include "core/lib.h"

namespace vyr {

namespace {

// Folds ASCII letters only; bytes from 0x80 up come back unchanged.
int to_lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char *s, size_t count)
{
    const char *p = s;
    // The count is tested before the byte, so s[count] is never read and a string with no
    // terminator yields count.
    while (count-- && *p)
        p++;
    return p - s;
}

// Returns the full source length, so a result of size or more tells the caller the copy was cut.
// The source must be terminated even when size is small, as strlen walks all of it.
size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        // One byte is kept for the terminator: "abcdef" into size 4 gives len 6 and n 3, storing
        // "abc". A size of 0 skips this block, since size - 1 would wrap.
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
    // Bounded by size, so a destination with no terminator gives have == size and the append below
    // is skipped.
    size_t have = strnlen(dst, size);
    size_t len = strlen(src);
    if (have < size)
        strlcpy(dst + have, src, size - have);
    return have + len;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        // Bytes compare as unsigned, so 0xff sorts above 'a' even where char is signed.
        unsigned char ca = *a, cb = *b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char ca = *a, cb = *b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            break;
    }
    return 0;
}

int strnicmp(const char *a, const char *b, size_t len)
{
    for (; len; len--, a++, b++) {
        unsigned char ca = *a, cb = *b;
        // Reached when either string ends: both ending gives 0, otherwise the shorter one sorts
        // first.
        if (!ca || !cb)
            return ca - cb;
        if (ca != cb && to_lower(ca) != to_lower(cb))
            return to_lower(ca) - to_lower(cb);
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    // The match is tested before the end, so searching for '\0' returns the terminator's address.
    for (; *s != (char)c; s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *found = nullptr;
    // The body runs for the terminator too, so '\0' can be found here as well.
    do {
        if (*s == (char)c)
            found = s;
    } while (*s++);
    return const_cast<char *>(found);
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    // The s[n] test is needed because strchr would match the terminator in accept and the scan
    // would run past the end.
    for (; s[n] && strchr(accept, s[n]); n++)
        ;
    return n;
}

char *strpbrk(const char *s, const char *accept)
{
    for (; *s; s++)
        if (strchr(accept, *s))
            return const_cast<char *>(s);
    return nullptr;
}

// Cuts the next token out of *s in place and advances *s past the delimiter. Adjacent delimiters
// yield an empty token.
char *strsep(char **s, const char *delim)
{
    char *start = *s;
    if (!start)
        return nullptr;
    // With no delimiter left, end stays null and is stored in *s, so the next call returns null.
    char *end = strpbrk(start, delim);
    if (end)
        *end++ = '\0';
    *s = end;
    return start;
}

char *strstr(const char *haystack, const char *needle)
{
    size_t n = strlen(needle);
    if (!n)
        return const_cast<char *>(haystack);
    // left counts the bytes remaining in haystack; stopping below n keeps memcmp inside the
    // string.
    for (size_t left = strlen(haystack); left >= n; left--, haystack++)
        if (!memcmp(haystack, needle, n))
            return const_cast<char *>(haystack);
    return nullptr;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (; n; n--, pa++, pb++)
        if (*pa != *pb)
            return *pa - *pb;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return const_cast<unsigned char *>(p);
    return nullptr;
}

// Unlike memchr, a miss returns p + n, one past the range, not null.
void *memscan(void *p, int c, size_t n)
{
    unsigned char *q = static_cast<unsigned char *>(p);
    for (; n && *q != (unsigned char)c; n--)
        q++;
    return q;
}

namespace {

// Short copies (instruction bytes, operands, guest words) are most of the
// emulator's: a string move's start-up costs more than they do. A length
// from one to two words moves as the word at each end; both loads come
// before the stores, so an overlap runs as memmove needs.
template <typename Word>
void copy_ends(unsigned char *d, const unsigned char *s, size_t n)
{
    Word head, tail;
    __builtin_memcpy(&head, s, sizeof head);
    // For n = 5 with a 4-byte word, head covers bytes 0-3 and tail bytes 1-4; the shared bytes are
    // written twice with the same values.
    __builtin_memcpy(&tail, s + n - sizeof tail, sizeof tail);
    __builtin_memcpy(d, &head, sizeof head);
    __builtin_memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

void copy_short(unsigned char *d, const unsigned char *s, size_t n)
{
    // Each word size serves n up to twice its width, so 8-byte words reach 16, the limit memcpy
    // passes. Zero matches no branch.
    if (n >= 8)
        copy_ends<u64>(d, s, n);
    else if (n >= 4)
        copy_ends<u32>(d, s, n);
    else if (n >= 2)
        copy_ends<u16>(d, s, n);
    else if (n == 1)
        *d = *s;
}

}  // namespace

void *memcpy(void *dst, const void *src, size_t n)
{
    if (n <= 16) {
        copy_short(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), n);
        return dst;
    }
    void *d = dst;
    size_t words = n / 4;
    // Whole words go first, then ecx is reloaded with the 0 to 3 bytes left over: n = 19 moves 4
    // words and 3 bytes. memmove relies on this copy running upwards.
    asm volatile("rep movsl\n\t"
                 "movl %3, %%ecx\n\t"
                 "rep movsb"
                 : "+D"(d), "+S"(src), "+c"(words)
                 : "r"(n & 3)
                 : "memory");
    return dst;
}

void *memset(void *s, int c, size_t n)
{
    void *d = s;
    size_t words = n / 4;
    // Repeats the byte in all four lanes, 0x5A becoming 0x5A5A5A5A; stosb then stores the low byte
    // for the tail.
    unsigned int pattern = (unsigned char)c * 0x01010101u;
    asm volatile("rep stosl\n\t"
                 "movl %3, %%ecx\n\t"
                 "rep stosb"
                 : "+D"(d), "+c"(words)
                 : "a"(pattern), "r"(n & 3)
                 : "memory");
    return s;
}

void *memmove(void *dst, const void *src, size_t n)
{
    // With dst below src, an upward copy reads each source byte before overwriting it, so memcpy
    // serves here.
    if (dst < src)
        return memcpy(dst, src, n);
    // Otherwise the copy runs from the end down, so a destination overlapping the source's upper
    // part cannot destroy unread bytes.
    unsigned char *d = static_cast<unsigned char *>(dst) + n;
    const unsigned char *s = static_cast<const unsigned char *>(src) + n;
    while (n--)
        *--d = *--s;
    return dst;
}

}  // namespace vyr
