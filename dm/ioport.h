// The guest's I/O ports: per width (byte, word, long) one table of 65536
// read and write handlers, one opaque per port shared by all of them.
#pragma once

#include <stdint.h>

struct CPUX86State;

typedef uint32_t IOPortReadFunc(void *opaque, uint32_t address);
typedef void IOPortWriteFunc(void *opaque, uint32_t address, uint32_t data);

#define MAX_IOPORTS 65536

int register_ioport_read(int start, int length, int size, IOPortReadFunc *func, void *opaque);
int register_ioport_write(int start, int length, int size, IOPortWriteFunc *func, void *opaque);
void isa_unassign_ioport(int start, int length);

void cpu_outb(CPUX86State *env, int addr, int val);
void cpu_outw(CPUX86State *env, int addr, int val);
void cpu_outl(CPUX86State *env, int addr, int val);
int cpu_inb(CPUX86State *env, int addr);
int cpu_inw(CPUX86State *env, int addr);
int cpu_inl(CPUX86State *env, int addr);

uint32_t do_inp(CPUX86State *env, uint64_t addr, uint64_t size);
void do_outp(CPUX86State *env, uint64_t addr, uint64_t size, uint32_t val);
