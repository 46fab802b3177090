// Debug keys: 256 slots, each with a handler and a description, run by the
// host's key request.
#pragma once

#include "core/types.h"

namespace vyr {

struct cpu_user_regs;

using keyhandler_t = void (*)(unsigned char key);
using irq_keyhandler_t = void (*)(unsigned char key, cpu_user_regs *regs);

constexpr unsigned int KEYHANDLER_IRQ_CALLBACK = 0x1;
constexpr unsigned int KEYHANDLER_DESC_LEN = 64;

struct key_entry {
    union {
        keyhandler_t handler;
        irq_keyhandler_t irq_handler;
    } u;
    unsigned int flags;
    char desc[KEYHANDLER_DESC_LEN];
};

extern key_entry key_table[256];

// The slot must be empty and the description shorter than 64 bytes.
void register_keyhandler(unsigned char key, keyhandler_t handler, const char *desc);
void register_irq_keyhandler(unsigned char key, irq_keyhandler_t handler, const char *desc);

void handle_keypress(unsigned char key, cpu_user_regs *regs);
extern "C" void zalt_handle_keypress(unsigned char key);

// Guest-physical addresses of the page faults that went to the device
// model, with their counts; the first empty entry ends the table.
struct mmio_pagefault {
    u32 gpa;
    u32 count;
};
constexpr unsigned int NR_MMIO_PAGEFAULTS = 64;
extern mmio_pagefault mmio_pagefaults[NR_MMIO_PAGEFAULTS];

// Prints a CPU set as "{0-2,5}" into buf.
char *cpuset_print(char *buf, unsigned int len, u32 mask);

// Registers the keys of the console itself ('d', 'h', 'q', 'R', '0', 'k')
// and the counters ('p', 'P').
void initialize_keytable();

}  // namespace vyr
