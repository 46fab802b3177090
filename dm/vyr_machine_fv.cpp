// The vyrfv machine's init: the hypervisor comes up for the process here.
#include "dm/domain_builder.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/machine.h"
#include "dm/zalt_win.h"

#include <stdio.h>
#include <stdlib.h>

int vyr_init_fv(uint64_t ram_size, int vga_ram_size, const char *boot_device, DisplayState *ds,
                const char *kernel_filename, const char *kernel_cmdline,
                const char *initrd_filename, const char *cpu_model, const char *direct_pci)
{
    if (zalt_setup() != 0) {
        fprintf(stderr, "Could not zalt_setup\n");
        exit(1);
    }
    vmapping_table = zalt_alloc_mem(phys_ram_size);
    if (!vmapping_table) {
        fprintf(stderr, "Could not allocate physical memory\n");
        exit(1);
    }
    if (hv_hvm_build(-1, domid, int(phys_ram_size >> 20), "guestfw") != 0)
        err(1, "hv_hvm_build failed");
    timeoffset_get();
    return pc_machine.init(ram_size, vga_ram_size, boot_device, ds, kernel_filename,
                           kernel_cmdline, initrd_filename, cpu_model, direct_pci);
}
