// Services of runtime subsystems built elsewhere that device code calls:
// the save-file loader's format version and the monitor's output.
// neighbour_services.cpp holds weak stand-ins until their own subsystem is
// linked in.
#pragma once

#include <stdint.h>

// The format version of the save file being loaded.
extern int loadvm_version_id;

void term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void term_print_filename(const char *filename);
