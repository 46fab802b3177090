// The vyrfv machine's init: the hypervisor comes up for the process here.
#include "dm/domain_builder.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/machine.h"
#include "dm/zalt_win.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char firmware_name[] = "guestfw";
constexpr size_t request_pages_size = 0x4000;  // from the buffered page to above the request page

int build_guest(void)
{
    return hv_hvm_build(-1, domid, int(phys_ram_size >> 20), firmware_name);
}

}  // namespace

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
    if (build_guest() != 0)
        err(1, "hv_hvm_build failed");
    timeoffset_get();
    return pc_machine.init(ram_size, vga_ram_size, boot_device, ds, kernel_filename,
                           kernel_cmdline, initrd_filename, cpu_model, direct_pci);
}

// The firmware, its memory map and information table go into guest RAM as
// at start-up. The request pages lie in the frames the builder clears: the
// request being answered and the ring's pointers must survive it.
void vyr_restart_fv(void)
{
    uint8_t *pages = phys_addr_vmap((phys_ram_size & ~uint64_t(0xFFF)) - request_pages_size);
    static uint8_t saved[request_pages_size];
    if (pages)
        memcpy(saved, pages, sizeof saved);
    int built = build_guest();
    if (pages)
        memcpy(pages, saved, sizeof saved);
    if (built != 0 || hv_hvm_restart(-1, domid) != 0) {
        fprintf(stderr, "gorf: the guest cannot be restarted from its firmware\n");
        exit(1);
    }
}
