// The driver's sink for the ELF reader's messages: the kernel debug output.
#include "driver/elf_reader.h"
#include "platform/kernel/kernel_services.h"

#include <stdarg.h>

void elf_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vDbgPrintEx(0, 0, format, args);
    va_end(args);
}
