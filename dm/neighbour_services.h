// Services of runtime subsystems built elsewhere that device code calls:
// the monitor's output (saved-state sections are in dm/savevm.h).
// neighbour_services.cpp holds weak stand-ins until their own subsystem is
// linked in.
#pragma once

#include "dm/savevm.h"

#include <stdint.h>

void term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void term_print_filename(const char *filename);
void term_flush(void);

struct CharDriverState;
struct DisplayState;
// The monitor on a channel, and its "commit" command on every drive ("all").
void monitor_init(CharDriverState *hd, int show_banner);
void do_commit(const char *device);
// A text console channel of the console layer; null until it is linked in.
CharDriverState *text_console_init(DisplayState *ds, const char *p);
