// The core's version: its numbers and the strings fixed when the image is
// built, and the start-up banner.
#include "core/version.h"

#ifndef ZALT_COMPILE_BY
// The build may define this on the compiler's command line; the fallback applies only when it does
// not.
#define ZALT_COMPILE_BY "zalt"
#endif
#ifndef ZALT_COMPILE_HOST
#define ZALT_COMPILE_HOST "localhost"
#endif
#ifndef ZALT_COMPILE_DOMAIN
#define ZALT_COMPILE_DOMAIN "localdomain"
#endif

namespace vyr {

namespace {

// Each line carries its own newline, so it can be printed as it stands. The array has no null
// entry at its end, and a caller of vyr_banner() must stop after six.
const char *const banner_lines[6] = {
    "    _________    ____\n",
    "   |___  /   \\  | |  |_\n",
    "      / / / \\ \\ | |  __|\n",
    "     / / /___\\ \\| |  |_\n",
    "    / /_________\\_|\\___|\n",
    "   /________| hosted hypervisor core\n",
};

}  // namespace


unsigned int vyr_major_version()
{
    return 3;
}
unsigned int vyr_minor_version()
{
    return 3;
}
const char *vyr_extra_version()
{
    return ".1-zalt";
}
const char *vyr_changeset()
{
    return "";
}
const char *vyr_compiler()
{
    return "gcc version " __VERSION__;
}
const char *vyr_compile_date()
{
    // The day on which this one source file was compiled; rebuilding other files leaves it
    // unchanged.
    return __DATE__;
}
const char *vyr_compile_time()
{
    return __TIME__;
}
const char *vyr_compile_by()
{
    return ZALT_COMPILE_BY;
}
const char *vyr_compile_domain()
{
    return ZALT_COMPILE_DOMAIN;
}
const char *vyr_compile_host()
{
    return ZALT_COMPILE_HOST;
}
const char *const *vyr_banner()
{
    return banner_lines;
}

console_version vyr_console_version()
{
    // The values go in by position, and several neighbours are plain strings, so swapping two of
    // them would still compile.
    return console_version{static_cast<int>(vyr_major_version()),
                           static_cast<int>(vyr_minor_version()),
                           vyr_extra_version(),
                           vyr_compile_by(),
                           vyr_compile_domain(),
                           vyr_compiler(),
                           vyr_compile_date(),
                           vyr_changeset()};
}

}  // namespace vyr
