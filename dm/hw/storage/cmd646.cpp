// The CMD646 PCI IDE controller: both channels' task files and control ports
// where its BARs put them, the PIIX bus-master block, and the interrupt
// bits of configuration byte 0x71 that feed PCI pin A.
#include "dm/hw/storage/piix_ide.h"

#include "dm/ioport.h"

#include <stdlib.h>

namespace {

void ide_map(PCIDevice *pci_dev, int region_num, uint32_t addr, uint32_t, int)
{
    PCIIDEState *d = reinterpret_cast<PCIIDEState *>(pci_dev);
    // Regions 0 and 1 belong to the first channel, 2 and 3 to the second. Each channel owns two
    // drive states, so region 3 gives ide_if[2].
    IDEState *channel = &d->ide_if[(region_num >> 1) * 2];
    // An odd region is a control block, whose one used port sits at offset 2.
    if (region_num & 1)
        ide_init_ctrl_port(channel, int(addr) + 2);
    else
        ide_init_ioport(channel, int(addr), 0);
}

void cmd646_set_irq(void *opaque, int channel, int level)
{
    PCIIDEState *d = static_cast<PCIIDEState *>(opaque);
    // Channel 0 reports in bit 0x04, channel 1 in bit 0x08.
    uint8_t bit = uint8_t(1 << (channel + 2));
    if (level)
        d->dev.config[CMD646_MRDMODE] |= bit;
    else
        d->dev.config[CMD646_MRDMODE] &= uint8_t(~bit);
    cmd646_update_irq(d);
}

}  // namespace

void cmd646_update_irq(PCIIDEState *d)
{
    uint8_t m = d->dev.config[CMD646_MRDMODE];
    // Bits 0x10 and 0x20 mask channels 0 and 1. A masked channel keeps its pending bit, so
    // clearing the mask and calling this again raises the pin. 0x14 gives level 0, while 0x18
    // gives 1 because only the other channel is masked.
    int level = ((m & 0x04) && !(m & 0x10)) || ((m & 0x08) && !(m & 0x20));
    gorf_set_irq(d->dev.irq[0], level);
}

void pci_cmd646_ide_init(PCIBus *bus, BlockDriverState **hd_table, int secondary_ide_enabled)
{
    // The cast, like the one back in ide_map, needs the PCIDevice to lie at the very start of
    // PCIIDEState.
    PCIIDEState *d = reinterpret_cast<PCIIDEState *>(
        pci_register_device(bus, "CMD646 IDE", sizeof(PCIIDEState), -1, nullptr, nullptr));
    if (!d)
        return;
    // There is one global principal controller, so a second one stops the program.
    if (principal_ide_controller)
        abort();
    principal_ide_controller = d;
    d->type = 1;
    uint8_t *c = d->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x1095);
    pci_set_word(c + PCI_DEVICE_ID, 0x0646);
    c[PCI_REVISION] = 0x07;
    c[PCI_CLASS_PROG] = 0x8F;
    c[0x0a] = 0x01;
    c[0x0b] = 0x01;
    c[PCI_HEADER_TYPE] = 0x00;
    // This only changes what the guest reads; both channels are set up below either way.
    if (secondary_ide_enabled)
        c[0x51] = 0x80;
    c[PCI_INTERRUPT_PIN] = 1;
    // Eight ports for a task file and four for a control block, per channel.
    static const uint32_t sizes[4] = {8, 4, 8, 4};
    for (int i = 0; i < 4; i++)
        pci_register_io_region(&d->dev, i, sizes[i], PCI_ADDRESS_SPACE_IO, ide_map);
    pci_register_io_region(&d->dev, 4, 0x10, PCI_ADDRESS_SPACE_IO, bmdma_map);
    gorf_irq *irq = gorf_allocate_irqs(cmd646_set_irq, d, 2);
    ide_init2(&d->ide_if[0], hd_table[0], hd_table[1], irq[0]);
    ide_init2(&d->ide_if[2], hd_table[2], hd_table[3], irq[1]);
    for (IDEState &s : d->ide_if)
        s.pci_dev = &d->dev;
}
