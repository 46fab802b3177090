// The monitor's listing of the PCI functions ("info pci").
#include "dm/hw/pc/pci.h"

#include "dm/neighbour_services.h"

namespace {

struct pci_class_desc {
    uint16_t cls;
    const char *desc;
};

const pci_class_desc pci_class_descriptions[] = {
    {0x0100, "SCSI controller"},     {0x0101, "IDE controller"},
    {0x0102, "Floppy controller"},   {0x0103, "IPI controller"},
    {0x0104, "RAID controller"},     {0x0106, "SATA controller"},
    {0x0107, "SAS controller"},      {0x0180, "Storage controller"},
    {0x0200, "Ethernet controller"}, {0x0201, "Token Ring controller"},
    {0x0202, "FDDI controller"},     {0x0203, "ATM controller"},
    {0x0280, "Network controller"},  {0x0300, "VGA controller"},
    {0x0301, "XGA controller"},      {0x0302, "3D controller"},
    {0x0380, "Display controller"},  {0x0400, "Video controller"},
    {0x0401, "Audio controller"},    {0x0402, "Phone"},
    {0x0480, "Multimedia controller"}, {0x0500, "RAM controller"},
    {0x0501, "Flash controller"},    {0x0580, "Memory controller"},
    {0x0600, "Host bridge"},         {0x0601, "ISA bridge"},
    {0x0602, "EISA bridge"},         {0x0603, "MC bridge"},
    {0x0604, "PCI bridge"},          {0x0605, "PCMCIA bridge"},
    {0x0606, "NUBUS bridge"},        {0x0607, "CARDBUS bridge"},
    {0x0608, "RACEWAY bridge"},      {0x0680, "Bridge"},
    {0x0C03, "USB controller"},
};

// Callback for pci_for_each_device, also called again from its own last step, so a bridge is
// printed before the functions behind it. It only reads the configuration bytes and region
// records.
void pci_info_device(PCIDevice *d)
{
    const uint8_t *c = d->config;
    // devfn packs the device number above three function bits: 0x29 prints as device 5, function
    // 1.
    term_printf("  Bus %2d, device %3d, function %d:\n", d->bus->bus_num, d->devfn >> 3,
                d->devfn & 7);
    term_printf("    ");
    uint16_t cls = pci_get_word(c + PCI_CLASS_DEVICE);
    const char *desc = nullptr;
    // The codes in the table are distinct, so running on after a match changes nothing; a code
    // without an entry leaves desc null and is printed in hex.
    for (const pci_class_desc &entry : pci_class_descriptions)
        if (entry.cls == cls)
            desc = entry.desc;
    if (desc)
        term_printf("%s", desc);
    else
        term_printf("Class %04x", cls);
    term_printf(": PCI device %04x:%04x\n", pci_get_word(c + PCI_VENDOR_ID),
                pci_get_word(c + PCI_DEVICE_ID));
    if (c[PCI_INTERRUPT_PIN] != 0)
        term_printf("      IRQ %d.\n", c[PCI_INTERRUPT_LINE]);
    if (cls == 0x0604)
        term_printf("      BUS %d.\n", c[0x19]);
    for (int i = 0; i < PCI_NUM_REGIONS; ++i) {
        const PCIIORegion *r = &d->io_regions[i];
        // Size 0 marks a region that was never registered.
        if (!r->size)
            continue;
        term_printf("      BAR%d: ", i);
        // The second number is the last address, inclusive, in 32-bit arithmetic. An unmapped
        // region has addr 0xFFFFFFFF, so with size 8 the end wraps round to 6.
        if (r->type & PCI_ADDRESS_SPACE_IO)
            term_printf("I/O at 0x%04x [0x%04x].\n", r->addr, r->addr + r->size - 1);
        else
            term_printf("32 bit memory at 0x%08x [0x%08x].\n", r->addr, r->addr + r->size - 1);
    }
    // Byte 0x19 is the bridge's secondary bus number. While it is 0, following it would list bus 0
    // again, bridge included, and never end.
    if (cls == 0x0604 && c[0x19] != 0)
        pci_for_each_device(c[0x19], pci_info_device);
}

}  // namespace

void pci_info(void)
{
    pci_for_each_device(0, pci_info_device);
}
