// Formatted output of the core.
#include "core/arch/div64.h"
#include "core/bug.h"
#include "core/lib.h"

namespace vyr {

namespace {

enum : unsigned {
    ZEROPAD = 1,   // pad with zeros
    SIGN = 2,      // signed conversion
    PLUS = 4,      // show a plus sign
    SPACE = 8,     // a blank in place of a plus sign
    LEFT = 16,     // left-justified
    SPECIAL = 32,  // 0x prefix, or 0 for octal
    LARGE = 64,    // upper-case digits
};

constexpr char small_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
// The order matches small_digits, so index 33 is the letter x in either case and number() can take
// its prefix from the same table.
constexpr char large_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The output cursor: it counts every character, stores only those that fit.
struct sink {
    // May run past end; the distance from the start of the buffer is the full length of the
    // output, stored or not.
    char *pos;
    char *end;

    void put(char c)
    {
        if (pos < end)
            *pos = c;
        pos++;
    }
    void repeat(char c, int n)
    {
        // A zero or negative count emits nothing, so callers pass width minus length without
        // checking, even when width is -1 for "none given".
        while (n-- > 0)
            put(c);
    }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves the caller's pointer past the digits: "12d" gives 12 and leaves it on the d.
int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

// size starts as the field width and is reduced by sign, prefix and digits until only the padding
// is left. For "%#06x" with 255 it goes from 6 to 4 for "0x", then to 2 for "ff", and those two
// become zeros: "0x00ff".
void number(sink &out, u64 num, unsigned base, int size, int precision, unsigned flags)
{
    const char *digits = (flags & LARGE) ? large_digits : small_digits;
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    if (base < 2 || base > 36)
        return;

    char sign = 0;
    if (flags & SIGN) {
        // The caller has already sign-extended the value to 64 bits, so the top bit decides for
        // each argument width. Negating the unsigned value wraps, so even the most negative number
        // yields its magnitude.
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -num;
            size--;
        } else if (flags & PLUS) {
            sign = '+';
            size--;
        } else if (flags & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (flags & SPECIAL)
        size -= base == 16 ? 2 : base == 8 ? 1 : 0;

    // Base 2 is the longest case with 64 digits. Zeros asked for by the precision never go in
    // here; they are emitted directly.
    char tmp[66];
    int i = 0;
    if (num == 0 && precision != 0)  // a zero precision prints no digit for 0
        tmp[i++] = '0';
    // do_div leaves the quotient in num and gives back the remainder, so the digits arrive lowest
    // first and are printed backwards below.
    while (num != 0)
        tmp[i++] = digits[do_div(num, base)];
    // From here on precision is the count of digits to print, at least i, so that precision - i is
    // the number of leading zeros.
    if (i > precision)
        precision = i;
    size -= precision;

    // Blanks go before the sign and zeros after the prefix. Clearing size once it is used keeps
    // the later padding steps from padding again.
    if (!(flags & (ZEROPAD | LEFT)))
        out.repeat(' ', size), size = 0;
    if (sign)
        out.put(sign);
    if (flags & SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put(digits[33]);  // 'x' or 'X'
        }
    }
    if (!(flags & LEFT))
        out.repeat((flags & ZEROPAD) ? '0' : ' ', size), size = 0;
    out.repeat('0', precision - i);
    while (i-- > 0)
        out.put(tmp[i]);
    // Only a left-justified field still has size left at this point.
    out.repeat(' ', size);
}

void string(sink &out, const char *s, int width, int precision, unsigned flags)
{
    // Null and any other address in the first 4096 bytes prints as a marker instead of being read.
    if (reinterpret_cast<unsigned long>(s) < 4096)
        s = "<NULL>";
    // With a precision the scan stops at that many characters, so the string needs no terminator
    // within them.
    int len = strnlen(s, precision < 0 ? ~0u : static_cast<size_t>(precision));
    if (!(flags & LEFT))
        out.repeat(' ', width - len);
    for (int i = 0; i < len; i++)
        out.put(s[i]);
    if (flags & LEFT)
        out.repeat(' ', width - len);
}

}  // namespace

// Returns the length the whole output would have, without the terminator, even if less was stored.
// Each directive is read in a fixed order: flags, width, precision, qualifier, conversion.
// Conversions that print for themselves use continue; the integer ones break out of the switch to
// the shared argument fetch and number().
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    // A size that reads as negative is a caller's error, not a huge buffer.
    BUG_ON(static_cast<int>(size) < 0);

    // A buffer that would reach past the address space ends at its top.
    uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(buf);
    sink out{buf, buf + (size < room ? size : room)};

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            out.put(*fmt);
            continue;
        }

        unsigned flags = 0;
        for (bool more = true; more;) {
            // Steps past the percent sign or the previous flag first, so the loop ends with fmt on
            // the first character that is no flag. The breaks leave only the switch, hence the
            // variable more.
            switch (*++fmt) {
            case '-': flags |= LEFT; break;
            case '+': flags |= PLUS; break;
            case ' ': flags |= SPACE; break;
            case '#': flags |= SPECIAL; break;
            case '0': flags |= ZEROPAD; break;
            default: more = false; break;
            }
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            // A negative width argument means left-justified: -4 with the value 1 gives "1" and
            // three blanks.
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
        }

        // -1 stands for no precision at all. A dot with no number after it gives 0, which is
        // different: it prints no digit for the value 0.
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            }
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
            qualifier = *fmt++;
            // A double l is folded into L, so the fetch below has one case for long long.
            if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                ++fmt;
            }
        }

        unsigned base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT))
                out.repeat(' ', width - 1);
            out.put(static_cast<char>(va_arg(args, int)));
            if (flags & LEFT)
                out.repeat(' ', width - 1);
            continue;

        case 's':
            string(out, va_arg(args, const char *), width, precision, flags);
            continue;

        case 'p':
            // Without a width an address fills all its digits: with four-byte pointers 0x1234
            // prints as "00001234". A given width pads with blanks instead.
            if (width == -1) {
                width = 2 * sizeof(void *);
                flags |= ZEROPAD;
            }
            number(out, reinterpret_cast<unsigned long>(va_arg(args, void *)), 16, width,
                   precision, flags);
            continue;

        case 'n': {
            // Counts characters that did not fit as well, since pos moves on regardless.
            size_t count = out.pos - buf;
            if (qualifier == 'l')
                *va_arg(args, long *) = count;
            else if (qualifier == 'L')
                *va_arg(args, long long *) = count;
            else if (qualifier == 'Z' || qualifier == 'z')
                *va_arg(args, size_t *) = count;
            else
                *va_arg(args, int *) = count;
            continue;
        }

        case '%':
            out.put('%');
            continue;

        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= LARGE;
            [[fallthrough]];
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;

        default:
            // An unknown conversion is echoed and takes no argument. If the format ends right
            // after the percent sign, fmt steps back so that the loop's increment lands on the
            // terminator and not beyond it.
            out.put('%');
            if (*fmt)
                out.put(*fmt);
            else
                --fmt;
            continue;
        }

        // With a precision the digits are padded, the field with blanks.
        if (precision >= 0)
            flags &= ~ZEROPAD;

        // The argument must be fetched with the width the caller passed, or the later ones are
        // misread. Signed conversions are then widened through the signed type: an int of -42 is
        // fetched as 4294967254 and becomes a 64-bit -42, which number() recognises as negative.
        u64 num;
        if (qualifier == 'L') {
            num = va_arg(args, long long);
        } else if (qualifier == 'l') {
            num = va_arg(args, unsigned long);
            if (flags & SIGN)
                num = static_cast<long>(num);
        } else if (qualifier == 'Z' || qualifier == 'z') {
            num = va_arg(args, size_t);
            if (flags & SIGN)
                num = static_cast<ptrdiff_t>(num);  // the signed type of size_t's width
        } else if (qualifier == 'h') {
            // A short arrives promoted to int, so the upper bits are cut here: 0x18000 becomes
            // 0x8000, printed as -32768 or 32768.
            num = static_cast<unsigned short>(va_arg(args, int));
            if (flags & SIGN)
                num = static_cast<short>(num);
        } else {
            num = va_arg(args, unsigned int);
            if (flags & SIGN)
                num = static_cast<int>(num);
        }
        number(out, num, base, width, precision, flags);
    }

    // When the output fills the buffer, the terminator replaces the last stored character: "abcde"
    // in four bytes leaves "abc". With size 0 even the terminator is left out.
    if (size > 0) {
        if (out.pos < out.end)
            *out.pos = '\0';
        else
            out.end[-1] = '\0';
    }
    return out.pos - buf;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int len = vsnprintf(buf, size, fmt, args);
    // Unlike vsnprintf, this returns what was really stored, so a caller can add it to a position:
    // five characters into four bytes give 3. The size 0 case is separate because size - 1 would
    // wrap.
    if (static_cast<size_t>(len) < size)
        return len;
    return size ? size - 1 : 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return len;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return len;
}

}  // namespace vyr
