// Text that guest code writes to a port a byte at a time, passed on to the
// device model's log stream a line at a time.
#pragma once

#include <stdint.h>

struct LogLines {
    const char *prefix;  // put before each line
    char text[256];
    int length;
};

// A line feed, or a full line, writes the line; carriage returns are dropped.
void log_lines_put(LogLines *lines, uint8_t byte);
