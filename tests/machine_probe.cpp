// A device-model program for the machine bring-up test: it runs the vyrfv
// machine's init as start-up does (hypervisor up from "zalt.elf", guest RAM
// from the driver, "guestfw" built into it), prints what the guest will find
// in its RAM, and with PROBE_RUN makes the first run call and applies the
// CPUID policy; with PROBE_GUEST it starts the virtual clock and runs the
// main loop, which serves the guest until the run ends (the process then
// exits with status 0). Argument: the RAM size in MB. Exit status 0, or the step
// that failed; the machine's own failures end it with their own status.
#include "control/zaltctllib.h"
#include "dm/cpu_record.h"
#include "dm/cpuid_policy.h"
#include "dm/guest_memory.h"
#include "dm/ioreq_service.h"
#include "dm/run_state.h"
#include "dm/runner.h"
#include "dm/machine.h"
#include "dm/timers.h"
#include "dm/zalt_win.h"
#include "platform/user/process_start.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    platform::start_process(argv);
    zalt_set_progname("gorf-dm");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    init_get_clock();
    init_timers();
    register_machines();
    phys_ram_size = ram_size = uint64_t(atoi(argv[1])) << 20;
    domid = 1;
    if (first_machine->init(ram_size, 0, "cad", nullptr, "", "", "", nullptr, nullptr) != 0)
        return 3;
    if (cpu_single_env == nullptr)
        return 4;

    uint8_t info[24];
    cpu_physical_memory_read(0x9F800, info, sizeof info);
    uint8_t sum = 0;
    for (uint8_t b : info)
        sum = uint8_t(sum + b);
    printf("probe: e820 entries %u\n", ldub_phys(0x901E8));
    printf("probe: hvm info %.8s sum %u\n", reinterpret_cast<char *>(info), sum);
    printf("probe: jump %02x %08x\n", ldub_phys(0), ldl_phys(1));
    printf("probe: firmware %08x\n", ldl_phys(0x100000));
    printf("probe: request page at %s\n",
           reinterpret_cast<uint8_t *>(shared_page) == phys_addr_vmap(ram_size - 0x2000) ? "n-2"
                                                                                       : "?");

    if (getenv("PROBE_GUEST")) {
        vm_start();
        main_loop();
    }
    if (getenv("PROBE_RUN")) {
        if (zalt_run() != 0)
            return 5;
        printf("probe: cpuid policy %d\n", hv_cpuid_apply_policy(-1, domid));
    }
    return 0;
}
