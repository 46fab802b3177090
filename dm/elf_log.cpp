// The device model's sink for the ELF reader's messages: a stream, standard
// output until the builder names one, in the reader's own format.
#include "dm/elf_log.h"

#include "platform/kernel/debug_output.h"

#include <stdarg.h>

namespace {

FILE *elf_stream;

}  // namespace

void elf_set_logfile(elf_binary *elf, FILE *stream, int verbose)
{
    elf_stream = stream;
    elf->verbose = verbose;
}

void elf_log(const char *format, ...)
{
    std::string translated = platform::kernel::translate_debug_format(format);
    va_list args;
    va_start(args, format);
    vfprintf(elf_stream ? elf_stream : stdout, translated.c_str(), args);
    va_end(args);
}
