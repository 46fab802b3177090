// A control program for the VMCS image test: it brings the hypervisor up,
// creates HVM domains with the virtual CPUs named on the command line
// ("vmcs_probe 2 1": two domains, with two and one virtual CPUs), makes one
// run call when PROBE_RUN is set, sends the debug keys of PROBE_KEYS
// (default "v"), and brings the hypervisor down. Exit status: 0, or the
// step that failed.
#include "control/zaltctllib.h"
#include "include/shared/domctl.h"
#include "platform/user/process_start.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int domctl(HANDLE h, vyr_domctl_t *op)
{
    op->interface_version = VYR_DOMCTL_INTERFACE_VERSION;
    zalt_domctl_desc desc = {op};
    return zalt_domctl(h, &desc);
}

}  // namespace

int main(int argc, char **argv)
{
    platform::start_process(argv);
    zalt_set_progname("vmcs_probe");

    HANDLE h = zalt_open(0, 1);
    if (h == INVALID_HANDLE_VALUE)
        return 2;
    if (zalt_load(h, "zalt.elf") != 0 || zalt_init(h) != 0)
        return 3;

    for (int i = 1; i < argc; i++) {
        vyr_domctl_t op;
        memset(&op, 0, sizeof(op));
        op.cmd = VYR_DOMCTL_createdomain;
        op.u.createdomain.flags = VYR_DOMCTL_CDF_hvm_guest;
        if (domctl(h, &op) != 0)
            return 4;
        uint16_t dom = op.domain;
        printf("domain %u\n", dom);

        memset(&op, 0, sizeof(op));
        op.cmd = VYR_DOMCTL_max_vcpus;
        op.domain = dom;
        op.u.max_vcpus.max = static_cast<uint32_t>(atoi(argv[i]));
        if (domctl(h, &op) != 0)
            return 5;
    }

    // PROBE_RUN: guest RAM, then one run call, which creates the guest and
    // makes its VMCS current on the guest's CPU.
    if (getenv("PROBE_RUN") != nullptr) {
        zalt_vmap chunk{nullptr};
        zalt_vmappings_desc vm{8192, &chunk};
        if (zalt_vmappings(h, &vm) != 0 || zalt_execute(h) != 0)
            return 8;
    }

    const char *keys = getenv("PROBE_KEYS");
    if (zalt_trigger_keyhandler(h, keys ? keys : "v") != 0)
        return 6;
    if (zalt_shutdown(h) != 0 || zalt_unload(h) != 0)
        return 7;
    zalt_close(h);
    return 0;
}
