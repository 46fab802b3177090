// Sizes written with a unit, such as "16M".
#include "core/lib.h"

namespace vyr {

unsigned long long parse_size_and_unit(const char *s, const char **end)
{
    char *cursor;
    unsigned long long size = simple_strtoull(s, &cursor, 0);
    switch (*cursor) {
    case 'G':
    case 'g':
        size <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        size <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        size <<= 10;
        [[fallthrough]];
    case 'B':
    case 'b':
        cursor++;
        break;
    default:
        size <<= 10;  // a bare number counts kilobytes
        break;
    }
    if (end)
        *end = cursor;
    return size;
}

}  // namespace vyr
