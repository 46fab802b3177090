// The ELF reader as the device model builds it in: the driver's reader,
// without relocation, logging to a stream.
#pragma once

#include "driver/elf_reader.h"

#include <stdio.h>

void elf_set_logfile(elf_binary *elf, FILE *stream, int verbose);
