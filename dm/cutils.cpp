/*
 * Supplies memory, string, date and option-parsing helpers to the rest of the program. The
 * allocation calls wrap the C library's and differ from it mainly in how they treat size 0 and
 * failure. The string copies take the full buffer size and cut what does not fit. The option
 * parsers walk text of the form name=value,name=value, each returning where it stopped so that
 * get_param_value can chain them.
 */
#include "dm/cutils.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *gorf_malloc(size_t size)
{
    return malloc(size);
}

void *gorf_mallocz(size_t size)
{
    // Size 0 still asks for one byte, so null means failure and not an empty block.
    return calloc(1, size ? size : 1);
}

void *gorf_realloc(void *block, size_t size)
{
    void *resized = realloc(block, size);
    // On failure the old block is freed, unlike with realloc, so the caller must not use or free
    // it again. Size 0 is left out because realloc may already have freed the block.
    if (!resized && size)
        free(block);
    return resized;
}

void *gorf_reallocz(void *block, size_t size)
{
    void *resized = gorf_realloc(block, size);
    // Clears the whole block, so the old contents do not survive.
    if (resized)
        memset(resized, 0, size);
    return resized;
}

char *gorf_strdup(const char *string)
{
    return strdup(string);
}

void gorf_free(void *block)
{
    free(block);
}

unsigned long get_mmap_addr(unsigned long)
{
    return 0;
}

// Cuts to size - 1 characters and terminates: size 4 turns "serial" into "ser". A size of 0 or
// less writes nothing.
void pstrcpy(char *buffer, int size, const char *source)
{
    if (size <= 0)
        return;
    char *end = buffer + size - 1;
    while (buffer < end && *source)
        *buffer++ = *source++;
    *buffer = '\0';
}

char *pstrcat(char *buffer, int size, const char *source)
{
    int length = int(strlen(buffer));
    if (length < size)
        pstrcpy(buffer + length, size - length, source);
    return buffer;
}

int strstart(const char *string, const char *prefix, const char **rest)
{
    const char *p = string, *q = prefix;
    while (*q) {
        if (*p != *q)
            return 0;
        ++p, ++q;
    }
    // Set on a match alone; after a mismatch the caller's pointer keeps its old value.
    if (rest)
        *rest = p;
    return 1;
}

int stristart(const char *string, const char *prefix, const char **rest)
{
    const char *p = string, *q = prefix;
    while (*q) {
        if (toupper((unsigned char)*p) != toupper((unsigned char)*q))
            return 0;
        ++p, ++q;
    }
    if (rest)
        *rest = p;
    return 1;
}

// The host's own asprintf, with the growth rule and a null result on failure.
extern "C" int asprintf(char **result, const char *format, ...) noexcept
{
    size_t size = 512;
    char *text = static_cast<char *>(malloc(size));
    for (;;) {
        if (!text) {
            *result = nullptr;
            return -1;
        }
        va_list args;
        // Restarted on each pass, because vsnprintf uses up the argument list.
        va_start(args, format);
        int length = vsnprintf(text, size, format, args);
        va_end(args);
        if (length >= 0 && size_t(length) < size) {
            *result = text;
            return length;
        }
        // vsnprintf reports the length it needed, so a 600-character result retries with 601
        // bytes. If growing fails, gorf_realloc has freed the old text and the null is caught at
        // the top of the loop.
        size = length >= 0 ? size_t(length) + 1 : size * 2;
        text = static_cast<char *>(gorf_realloc(text, size));
    }
}

time_t mktimegm(const struct tm *tm)
{
    long long y = tm->tm_year + 1900, m = tm->tm_mon + 1;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the year's end. For 1 January 1970, y is 1969 and m is 13, and the sum 1 + 306 + 718685 +
    // 492 - 19 + 4 - 719469 gives day 0.
    if (m < 3) {
        m += 12;
        --y;
    }
    long long days = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return time_t(86400 * days + 3600 * tm->tm_hour + 60 * tm->tm_min + tm->tm_sec);
}

const char *get_opt_name(char *buffer, int size, const char *text)
{
    const char *p = text;
    char *q = buffer;
    while (*p && *p != '=') {
        if (q && q - buffer < size - 1)
            *q++ = *p;
        ++p;
    }
    if (q && size > 0)
        *q = '\0';
    return p;
}

const char *get_opt_value(char *buffer, int size, const char *text)
{
    const char *p = text;
    char *q = buffer;
    while (*p) {
        if (*p == ',') {
            // A doubled comma stands for one literal comma: "a,,b,c" yields "a,b" and stops at the
            // comma before c.
            if (p[1] != ',')
                break;
            ++p;
        }
        if (q && q - buffer < size - 1)
            *q++ = *p;
        ++p;
    }
    if (q && size > 0)
        *q = '\0';
    return p;
}

// Returns the stored value's length after any cut to size. A missing name and an empty value both
// give 0, but a missing name leaves the buffer untouched.
int get_param_value(char *buffer, int size, const char *name, const char *string)
{
    char option[128];
    const char *p = string;
    for (;;) {
        p = get_opt_name(option, sizeof option, p);
        if (*p != '=')
            break;
        ++p;
        if (!strcmp(name, option)) {
            get_opt_value(buffer, size, p);
            return int(strlen(buffer));
        }
        // A null buffer skips the value while still honouring doubled commas.
        p = get_opt_value(nullptr, 0, p);
        if (*p != ',')
            break;
        ++p;
    }
    return 0;
}
