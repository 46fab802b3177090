// A PCI-to-PCI bridge with its secondary bus, and the BAR overlap check of
// device pass-through. The PC attaches neither.
#include "dm/hw/pc/pci.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"

#include <stdio.h>

namespace {

// dev must stay the first member, because the record is cast to and from PCIDevice.
struct PCIBridge {
    PCIDevice dev;
    PCIBus *bus;
};

void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    PCIBridge *s = reinterpret_cast<PCIBridge *>(d);
    // The secondary bus number is register 0x19, reached directly or as the second byte of a wider
    // write at 0x18: 0x00010100 there makes it bus 1. The default handler still stores the bytes,
    // so the guest reads them back.
    if (address == 0x19 || (address == 0x18 && len > 1)) {
        if (address == 0x19)
            s->bus->bus_num = int(val & 0xFF);
        else
            s->bus->bus_num = int((val >> 8) & 0xFF);
    }
    pci_default_write_config(d, address, val, len);
}

}  // namespace

PCIBus *pci_bridge_init(PCIBus *bus, int devfn, uint32_t id, pci_map_irq_fn map_irq,
                        const char *name)
{
    PCIBridge *s = reinterpret_cast<PCIBridge *>(pci_register_device(
        bus, name, sizeof(PCIBridge), devfn, nullptr, pci_bridge_write_config));
    if (!s)
        return nullptr;
    uint8_t *c = s->dev.config;
    // The upper half of id is the vendor: 0x11112222 is vendor 0x1111, device 0x2222.
    pci_set_word(c + PCI_VENDOR_ID, uint16_t(id >> 16));
    pci_set_word(c + PCI_DEVICE_ID, uint16_t(id));
    pci_set_word(c + PCI_COMMAND, 0x0006);
    pci_set_word(c + PCI_STATUS, 0x00A0);
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0604);
    c[0x0D] = 0x10;
    // Type 1 with the multi-function bit. This value also makes read_only_byte leave the bus
    // number registers writable.
    c[PCI_HEADER_TYPE] = 0x81;
    c[0x1E] = 0xA0;
    PCIBus *secondary = static_cast<PCIBus *>(gorf_mallocz(sizeof *secondary));
    if (!secondary)
        hw_error("pci_bridge_init: out of memory");
    // set_irq stays null, which sends pci_set_irq on to the parent bus through parent_dev.
    secondary->map_irq = map_irq;
    secondary->parent_dev = &s->dev;
    secondary->next = bus->next;
    bus->next = secondary;
    s->bus = secondary;
    return secondary;
}

int pt_chk_bar_overlap(PCIBus *bus, int devfn, uint32_t addr, uint32_t size)
{
    for (int other = 0; other < 256; ++other) {
        PCIDevice *d = bus->devices[other];
        if (!d || other == devfn)
            continue;
        for (int i = 0; i < PCI_NUM_REGIONS; ++i) {
            const PCIIORegion *r = &d->io_regions[i];
            // Ranges are half-open and the sums 64-bit, so one ending at 4 GB does not wrap to 0.
            // An undeclared region, with address and size 0, never matches.
            if (uint64_t(r->addr) < uint64_t(addr) + size &&
                uint64_t(addr) < uint64_t(r->addr) + r->size) {
                printf("Overlapped to device[%02x:%02x.%x][Region:%d][Address:%08xh][Size:%08xh]\n",
                       bus->bus_num, other >> 3, other & 7, i, r->addr, r->size);
                return 1;
            }
        }
    }
    return 0;
}
