// The guest's registers for the monitor: "info registers" and "$name" in
// expressions. The virtual CPU runs in the hypervisor, which reports them
// as the virtual CPU last left the guest (after "stop", where it waits).
#pragma once

#include <stdint.h>

// The value of the register named (eax ... esp, eip, eflags, cr0 ... cr4);
// false with the reason when there is none.
bool monitor_register(const char *name, int64_t *value, const char **error);
void monitor_print_registers(void);

// Whether the guest's processor runs 32-bit code, as far as its registers
// tell: protected mode outside virtual-8086 mode (true when they cannot be
// read).
bool monitor_code32(void);
