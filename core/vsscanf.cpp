// Formatted input and number parsing of the core.
#include "core/lib.h"

namespace vyr {

namespace {

bool is_space(char c)
{
    // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
    // which are consecutive in ASCII.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The value of c as a digit of any base up to 36, or 36 when it is none.
unsigned digit_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 36 fails the "digit < base" test for bases up to 36, so parse_unsigned() also stops at the
    // terminating NUL.
    return 36;
}

bool has_hex_prefix(const char *cp)
{
    // The tests run left to right, so nothing behind the terminator is read. A digit must follow
    // the x: "0x" alone is no prefix and parses as the octal number 0, leaving the x unread.
    return cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X') && digit_value(cp[2]) < 16;
}

// Base 0 reads the base from the prefix: "0x" is 16, a leading 0 is 8.
unsigned long long parse_unsigned(const char *cp, char **endp, unsigned base)
{
    if (base == 0) {
        if (has_hex_prefix(cp)) {
            base = 16;
            cp += 2;
        } else {
            base = cp[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(cp)) {
        cp += 2;
    }
    unsigned long long result = 0;
    // Stops at the first character that is no digit of the base: "12z" in base 10 gives 12, "9" in
    // base 8 gives 0. A value too large for the type wraps silently.
    for (unsigned d; (d = digit_value(*cp)) < base; cp++)
        result = result * base + d;
    // Points at the first unread character. It equals the start when no digit was found, which is
    // how vsscanf() detects a missing number; a skipped "0x" is known to have a digit behind it.
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

}  // namespace

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    return parse_unsigned(cp, endp, base);
}

// The value is parsed at full width and then cut to unsigned long, which drops high bits where
// that type has 32 bits.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return parse_unsigned(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    // The sign is taken off before the prefix is looked at, so "-0x10" in base 0 gives -16.
    // Neither a plus sign nor leading white space is accepted here.
    if (*cp == '-')
        return -parse_unsigned(cp + 1, endp, base);
    return parse_unsigned(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    return simple_strtoll(cp, endp, base);
}

// Returns the number of fields stored, which is 0 rather than EOF for empty input. The pointers in
// args must match the conversions in order and type; a field skipped with * takes no pointer.
int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int stored = 0;

    while (*fmt) {
        // White space in the format matches any amount in the input.
        if (is_space(*fmt)) {
            while (is_space(*fmt))
                fmt++;
            while (is_space(*str))
                str++;
            continue;
        }
        if (*fmt != '%' || fmt[1] == '%') {
            if (*fmt == '%')
                fmt++;
            // The end of input is tested first, so str does not move past the terminator.
            if (!*str || *fmt++ != *str++)
                break;
            continue;
        }
        fmt++;

        bool skip = false;
        if (*fmt == '*') {
            skip = true;
            fmt++;
        }

        // -1 means that no width was given; %c then takes one character, %s and numbers have their
        // own limits.
        int width = -1;
        if (is_digit(*fmt)) {
            width = 0;
            while (is_digit(*fmt))
                width = width * 10 + *fmt++ - '0';
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
            qualifier = *fmt++;
            // A doubled h or l becomes a single code: "hh" is 'H' and "ll" is 'L', so the store at
            // the end needs just one switch.
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        char conversion = *fmt++;
        // Handled before the test for the end of input, so that a %n closing the format still
        // reports the length of fully consumed input.
        if (conversion == 'n') {
            // Not a field: it does not count as stored.
            *va_arg(args, int *) = str - buf;
            continue;
        }
        if (!*str)
            break;

        unsigned base = 10;
        bool is_signed = false;
        switch (conversion) {
        case 'c': {
            char *out = skip ? nullptr : va_arg(args, char *);
            if (width < 0)
                width = 1;
            // White space counts as data here and no terminator is written. Input shorter than the
            // width is accepted as it is.
            while (width-- > 0 && *str) {
                if (out)
                    *out++ = *str;
                str++;
            }
            if (out)
                stored++;
            continue;
        }
        case 's': {
            char *out = skip ? nullptr : va_arg(args, char *);
            if (width < 0)
                width = ~0u >> 1;
            while (is_space(*str))
                str++;
            // Stops at white space or at the width, whichever comes first. The caller's buffer
            // needs one byte more than the characters read, for the terminator.
            while (*str && !is_space(*str) && width-- > 0) {
                if (out)
                    *out++ = *str;
                str++;
            }
            if (out) {
                *out = '\0';
                stored++;
            }
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_signed = true;
            break;
        case 'd':
            is_signed = true;
            break;
        case 'u':
            break;
        default:
            // An unknown conversion ends the scan, but fields stored before it still count.
            return stored;
        }

        while (is_space(*str))
            str++;

        // A field may not reach past its width: parse a bounded copy.
        char field[64];
        // White space skipped above is not part of the width, but a sign or prefix is. For "12345"
        // and "%2d" the copy is "12", and the next conversion goes on at "345".
        size_t len = strnlen(str, width > 0 && width < 63 ? width : 63);
        memcpy(field, str, len);
        field[len] = '\0';

        const char *digits = field;
        bool negative = false;
        if (is_signed && (*digits == '-' || *digits == '+'))
            negative = *digits++ == '-';
        char *end;
        unsigned long long value = parse_unsigned(digits, &end, base);
        // This leaves the scan loop, not a switch. str has not moved, and nothing is stored for
        // this field.
        if (end == digits)
            break;
        // Measured from field, not digits, so that the sign is stepped over as well.
        str += end - field;
        // Unsigned negation wraps, and the low bits are those of the negative number: 12 becomes
        // 0xFFFFFFF4 in 32 bits, which an int reads as -12. The stores below therefore need no
        // signed variants.
        if (negative)
            value = -value;
        if (skip)
            continue;

        // The qualifier decides how many bytes are written; higher bits are dropped, so 300 stored
        // through "hh" becomes 44.
        switch (qualifier) {
        case 'H':
            *va_arg(args, unsigned char *) = value;
            break;
        case 'h':
            *va_arg(args, unsigned short *) = value;
            break;
        case 'l':
            *va_arg(args, unsigned long *) = value;
            break;
        case 'L':
            *va_arg(args, unsigned long long *) = value;
            break;
        case 'Z':
        case 'z':
            *va_arg(args, size_t *) = value;
            break;
        default:
            *va_arg(args, unsigned int *) = value;
            break;
        }
        stored++;
    }
    return stored;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int stored = vsscanf(buf, fmt, args);
    va_end(args);
    return stored;
}

}  // namespace vyr
