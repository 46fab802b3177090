// The PIIX3 PCI-to-ISA bridge: its PIRQ route registers go to the core as
// PCI link routes when the guest writes them.
#include "dm/hw/pc/pc.h"

#include "dm/neighbour_services.h"
#include "dm/savevm.h"
#include "dm/zalt_win.h"

PCIDevice *piix3_dev;

namespace {

// A write may cover several registers, so each byte is matched to its own offset. Bit 7 turns a
// link off, passed on as IRQ 0; otherwise the low four bits are the IRQ. A two-byte write of
// 0x0A80 at 0x60 gives link 0 IRQ 0 and link 1 IRQ 10. Bytes outside 0x60 to 0x63 are only stored,
// by the default handler at the end.
void piix3_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    for (int i = 0; i < len; ++i) {
        uint32_t offset = address + uint32_t(i);
        if (offset < 0x60 || offset > 0x63)
            continue;
        uint8_t route = uint8_t(val >> (8 * i));
        uint8_t isa_irq = (route & 0x80) ? 0 : route & 0x0F;
        hv_hvm_set_pci_link_route(hv_handle, uint16_t(domid), uint8_t(offset - 0x60), isa_irq);
    }
    pci_default_write_config(d, address, val, len);
}

void piix3_reset(PCIDevice *d)
{
    uint8_t *c = d->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x7000);
    pci_set_word(c + PCI_COMMAND, 0x0007);
    pci_set_word(c + PCI_STATUS, 0x0200);
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0601);
    c[PCI_HEADER_TYPE] = 0x80;
    c[0x4C] = 0x4D;
    c[0x4E] = 0x03;
    c[0x4F] = 0x00;
    // Bit 7 marks all four links as not routed, in the encoding piix3_write_config decodes.
    c[0x60] = c[0x61] = c[0x62] = c[0x63] = 0x80;
    c[0x69] = 0x02;
    c[0x70] = 0x80;
    c[0x76] = 0x0C;
    c[0x77] = 0x0C;
    c[0x78] = 0x02;
    c[0x79] = 0x00;
    c[0xA0] = 0x08;
    c[0xA8] = 0x0F;
}

void piix_save(GORFFile *f, void *opaque)
{
    pci_device_save(static_cast<PCIDevice *>(opaque), f);
}

int piix_load(GORFFile *f, void *opaque, int)
{
    return pci_device_load(static_cast<PCIDevice *>(opaque), f);
}

}  // namespace

int piix3_init(PCIBus *bus, int devfn)
{
    PCIDevice *d = pci_register_device(bus, "PIIX3", sizeof(PCIDevice), devfn, nullptr,
                                       piix3_write_config);
    // A failed registration returns before piix3_dev or the saved-state handlers are set.
    if (!d)
        return -1;
    register_savevm("PIIX3", 0, 2, piix_save, piix_load, d);
    piix3_dev = d;
    piix3_reset(d);
    return d->devfn;
}
