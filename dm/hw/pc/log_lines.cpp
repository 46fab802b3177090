/*
 * Collects bytes in a buffer and writes them to the log as prefixed lines.
 */
#include "dm/hw/pc/log_lines.h"

#include "dm/cpu_record.h"

#include <stdio.h>

void log_lines_put(LogLines *lines, uint8_t byte)
{
    if (byte == '\r')
        return;
    if (byte != '\n')
        lines->text[lines->length++] = char(byte);
    // Flushing at 255 characters keeps the last byte of the buffer for the terminator.
    if (byte == '\n' || lines->length == int(sizeof lines->text) - 1) {
        lines->text[lines->length] = '\0';
        fprintf(logfile, "%s%s\n", lines->prefix, lines->text);
        lines->length = 0;
    }
}
