// What the block layer uses of the device-model runtime: the event loop's wait
// objects and bottom halves, host events, and the monitor's output.
#pragma once

#include "dm/event_loop.h"
#include "platform/user/wait_objects.h"

void term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void term_print_filename(const char *filename);
