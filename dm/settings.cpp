/*
 * Gives the settings their values before start-up changes them; those without an initialiser begin
 * as zero or null.
 */
#include "dm/settings.h"

int video_ram_size = 8 << 20;
int vga_ram_size = 8 << 20;
unsigned long isa_mem_base;
uint8_t *phys_ram_base;
int smp_cpus = 1;
int cirrus_vga_enabled = 1;
int vmsvga_enabled;
int usb_enabled;
int acpi_enabled = 1;
int fd_bootchk = 1;
int win2k_install_hack;
CharDriverState *serial_hds[MAX_SERIAL_PORTS];
CharDriverState *parallel_hds[MAX_PARALLEL_PORTS];
NICInfo nd_table[MAX_NICS];
int nb_nics;
