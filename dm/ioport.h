// The guest's I/O ports: per width (byte, word, long) one table of 65536
// read and write handlers, one opaque per port shared by all of them.
#pragma once

#include <stdint.h>

struct CPUX86State;

typedef uint32_t IOPortReadFunc(void *opaque, uint32_t address);
typedef void IOPortWriteFunc(void *opaque, uint32_t address, uint32_t data);

#define MAX_IOPORTS 65536

// A port belongs to the device that took it first (its opaque) until it is
// given back; a later registration for another device leaves it to its owner
// and says so on the log stream. A port taken without an opaque belongs to
// the claim it was taken under.
int register_ioport_read(int start, int length, int size, IOPortReadFunc *func, void *opaque);
int register_ioport_write(int start, int length, int size, IOPortWriteFunc *func, void *opaque);
// Gives back every port of the range, whoever holds it.
void isa_unassign_ioport(int start, int length);

// Registrations between these two calls are made under `claim` (a mapping
// the guest places and moves, such as a BAR); a claim gives back only the
// ports it took.
void ioport_claim_begin(const void *claim);
void ioport_claim_end(void);
void isa_unassign_ioport_claim(int start, int length, const void *claim);
// Whether no port of the range belongs to anyone but the claim.
bool ioport_range_free(int start, int length, const void *claim);

void cpu_outb(CPUX86State *env, int addr, int val);
void cpu_outw(CPUX86State *env, int addr, int val);
void cpu_outl(CPUX86State *env, int addr, int val);
int cpu_inb(CPUX86State *env, int addr);
int cpu_inw(CPUX86State *env, int addr);
int cpu_inl(CPUX86State *env, int addr);

uint32_t do_inp(CPUX86State *env, uint64_t addr, uint64_t size);
void do_outp(CPUX86State *env, uint64_t addr, uint64_t size, uint32_t val);
