/*
 * Prints warnings behind a program name shared by both forms, followed by the text of the system
 * error or of errno.
 */
#include "control/messages.h"
#include "control/zaltctllib.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

namespace {
const char *progname = program_invocation_short_name;
}

void zalt_set_progname(const char *name)
{
    // Keeps the pointer, not a copy, so the string must outlive all later messages.
    progname = name;
}

const char *zalt_progname(void)
{
    return progname;
}

namespace zaltctllib {

void Wwarn(const char *fmt, ...)
{
    // Read first, as the calls below may change it.
    DWORD error = GetLastError();
    char text[512];
    // An error without a system text is shown by number.
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr) == 0)
        snprintf(text, sizeof text, "system error %lu\n", (unsigned long)error);
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", progname);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, ": %s", text);
    va_end(ap);
}

void warn(const char *fmt, ...)
{
    int error = errno;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", progname);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, ": %s\n", strerror(error));
    va_end(ap);
}

}  // namespace zaltctllib
