// PCI functions given on the command line that have an identity and
// nothing else: no regions, no registers beyond the default configuration
// space, no interrupts.
#include "dm/hw/pc/pci_emulation.h"

#include "dm/cutils.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <string.h>

namespace {

void pci_emulation_save(GORFFile *f, void *opaque)
{
    pci_device_save(static_cast<PCIDevice *>(opaque), f);
}

int pci_emulation_load(GORFFile *f, void *opaque, int version_id)
{
    if (version_id != 1)
        return -22;
    return pci_device_load(static_cast<PCIDevice *>(opaque), f);
}

}  // namespace

int parse_pci_emulation_info(const char *str, PCI_EMULATION_INFO_t *info)
{
    const char *colon = strchr(str, ':');
    size_t n = colon ? size_t(colon - str) : strlen(str);
    // A longer name is cut to fit with its terminator; the numbers are still read from after the
    // colon.
    if (n > sizeof info->name - 1)
        n = sizeof info->name - 1;
    memcpy(info->name, str, n);
    info->name[n] = 0;
    // With no numbers the other fields are left untouched, so the caller must pass a zeroed entry.
    if (!colon || !colon[1])
        return 0;
    // sscanf stops at the first field that is not hexadecimal, and the rest keep these zeros:
    // "1234:zz:5" sets the vendor alone and returns 1.
    unsigned v[11] = {};
    int ret = sscanf(colon + 1, "%x:%x:%x:%x:%x:%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3],
                     &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    uint32_t *fields[11] = {&info->vendorid,    &info->deviceid,       &info->command,
                            &info->status,      &info->revision,       &info->classcode,
                            &info->headertype,  &info->subvendorid,    &info->subsystemid,
                            &info->interruputline, &info->interruputpin};
    for (int i = 0; i < 11; ++i)
        *fields[i] = v[i];
    return ret;
}

void pci_emulation_init(PCIBus *bus, PCI_EMULATION_INFO_t *info)
{
    // The -1 takes the next free slot, and the null callbacks select the default configuration
    // handlers.
    PCIDevice *d = pci_register_device(bus, info->name, sizeof(PCIDevice), -1, nullptr, nullptr);
    if (!d) {
        // A full bus: the stub is left out rather than written through null.
        fprintf(stderr, "pci_emulation_init: no room on the PCI bus for %s\n", info->name);
        return;
    }
    uint8_t *c = d->config;
    // Written straight into the bytes, because the default write handler refuses the identity
    // registers.
    pci_set_word(c + PCI_VENDOR_ID, uint16_t(info->vendorid));
    pci_set_word(c + PCI_DEVICE_ID, uint16_t(info->deviceid));
    pci_set_word(c + PCI_COMMAND, uint16_t(info->command));
    pci_set_word(c + PCI_STATUS, uint16_t(info->status));
    c[PCI_REVISION] = uint8_t(info->revision);
    // The class code is 24 bits, lowest byte first: 0x20000 gives interface 0, subclass 0 and base
    // class 2, an Ethernet controller that pci_unplug_netifs would also remove.
    c[PCI_CLASS_PROG] = uint8_t(info->classcode);
    c[PCI_CLASS_DEVICE] = uint8_t(info->classcode >> 8);
    c[PCI_CLASS_DEVICE + 1] = uint8_t(info->classcode >> 16);
    c[PCI_HEADER_TYPE] = uint8_t(info->headertype);
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, uint16_t(info->subvendorid));
    pci_set_word(c + PCI_SUBSYSTEM_ID, uint16_t(info->subsystemid));
    c[PCI_INTERRUPT_LINE] = uint8_t(info->interruputline);
    c[PCI_INTERRUPT_PIN] = uint8_t(info->interruputpin);
    // The instance number joins bus and devfn, so stubs of the same name keep separate sections:
    // devfn 0x10 on bus 1 gives 0x110.
    register_savevm(info->name, d->devfn | (pci_bus_num(bus) << 8), 1, pci_emulation_save,
                    pci_emulation_load, d);
}
