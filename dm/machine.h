// The machine registry and the one machine this device model knows, the
// hardware-virtualised PC "vyrfv".
#pragma once

#include <stdint.h>

struct DisplayState;

typedef int GORFMachineInitFunc(uint64_t ram_size, int vga_ram_size, const char *boot_device,
                                DisplayState *ds, const char *kernel_filename,
                                const char *kernel_cmdline, const char *initrd_filename,
                                const char *cpu_model, const char *direct_pci);

// Bit 0 of ram_require: the machine's RAM size is fixed.
#define RAMSIZE_FIXED 1

struct GORFMachine {
    const char *name;
    const char *desc;
    GORFMachineInitFunc *init;
    uint64_t ram_require;
    GORFMachine *next;
};

extern GORFMachine *first_machine;
extern GORFMachine vyrfv_machine;
extern GORFMachine pc_machine;

int gorf_register_machine(GORFMachine *m);
GORFMachine *find_machine(const char *name);
void register_machines(void);

GORFMachineInitFunc vyr_init_fv;
// A reboot: the guest starts again from its firmware.
void vyr_restart_fv(void);
// The PC board set-up, which creates every device.
GORFMachineInitFunc pc_init_pci;
