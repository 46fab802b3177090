// Process-wide settings that start-up fills from the command line and the
// machine and its devices read afterwards.
#pragma once

#include <stdint.h>

struct CharDriverState;
struct VLANState;

#define MAX_SERIAL_PORTS 4
#define MAX_PARALLEL_PORTS 3
#define MAX_NICS 8

// The guest's RAM without -m (or with -m 0), as the usage text says.
#define DEFAULT_RAM_MEGS 128
// The most guest RAM the driver can map into this 32-bit process beside
// everything else it holds.
#define MAX_RAM_MEGS 2560

struct NICInfo {
    uint8_t macaddr[6];
    const char *model;
    VLANState *vlan;
};

extern int video_ram_size;
extern int vga_ram_size;
extern unsigned long isa_mem_base;
extern uint8_t *phys_ram_base;
extern int smp_cpus;
extern int cirrus_vga_enabled;
extern int vmsvga_enabled;
extern int usb_enabled;
extern int acpi_enabled;
extern int fd_bootchk;
extern int win2k_install_hack;
extern CharDriverState *serial_hds[MAX_SERIAL_PORTS];
extern CharDriverState *parallel_hds[MAX_PARALLEL_PORTS];
extern NICInfo nd_table[MAX_NICS];
extern int nb_nics;
// The VM name (-name), null when none was given.
extern const char *gorf_name;
