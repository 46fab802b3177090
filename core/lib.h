// The core's own C library: formatted output and input, strings and memory.
#pragma once

#include "core/types.h"

namespace vyr {

// Formatted output. The return value of the plain forms is the length the
// whole output would have; the "c" forms return what was stored.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Formatted input.
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);

// Strings.
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strnicmp(const char *a, const char *b, size_t len);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
size_t strspn(const char *s, const char *accept);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **s, const char *delim);
char *strstr(const char *haystack, const char *needle);

// Memory.
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *p, int c, size_t n);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);

// A number followed by an optional unit G, M, K or B; no unit means kilobytes.
unsigned long long parse_size_and_unit(const char *s, const char **end);

// Busy-waits for the given number of microseconds on the time-stamp counter.
void __udelay(unsigned long usecs);

// Zeroes one 4096-byte page with non-temporal stores.
void clear_page_sse2(void *page);

}  // namespace vyr
