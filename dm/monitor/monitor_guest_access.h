// The monitor commands that read guest memory and ports.
#pragma once

#include <stdint.h>

// The parameters follow the argument strings in term_cmds: "/l" supplies the count, the format,
// the unit size and a 64-bit value as two halves, high half first, while "l" supplies the halves
// alone.
void do_memory_dump(int count, int format, int size, uint32_t addrh, uint32_t addrl);
void do_physical_memory_dump(int count, int format, int size, uint32_t addrh, uint32_t addrl);
void do_print(int count, int format, int size, uint32_t valh, uint32_t vall);
void do_ioport_read(int count, int format, int size, int addr, int has_index, int index);
void do_sum(uint32_t start, uint32_t size);
void do_memory_save(uint32_t valh, uint32_t vall, int size, const char *filename);
void do_physical_memory_save(uint32_t valh, uint32_t vall, int size, const char *filename);
