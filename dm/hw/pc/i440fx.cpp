// The i440FX host bridge: owner of the PC's PCI bus, configuration
// mechanism 1 on ports 0xCF8 and 0xCFC-0xCFF, and the bus's interrupt lines
// sent to the core as PCI INTx levels.
#include "dm/hw/pc/pc.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/ioport.h"
#include "dm/neighbour_services.h"
#include "dm/savevm.h"
#include "dm/zalt_win.h"

namespace {

struct I440FXState {
    uint32_t config_reg;
    PCIBus *bus;
};

void i440fx_addr_writel(void *opaque, uint32_t, uint32_t val)
{
    static_cast<I440FXState *>(opaque)->config_reg = val;
}

uint32_t i440fx_addr_readl(void *opaque, uint32_t)
{
    return static_cast<I440FXState *>(opaque)->config_reg;
}

// The bus address of a data access; byte and word accesses add their
// position within the data port.
uint32_t data_address(const I440FXState *s, uint32_t port, int len)
{
    return len == 4 ? s->config_reg : s->config_reg | (port & 3);
}

template <int len>
void pci_host_data_write(void *opaque, uint32_t port, uint32_t val)
{
    I440FXState *s = static_cast<I440FXState *>(opaque);
    if (s->config_reg & 0x80000000u)
        pci_data_write(s->bus, data_address(s, port, len), val, len);
}

template <int len>
uint32_t pci_host_data_read(void *opaque, uint32_t port)
{
    I440FXState *s = static_cast<I440FXState *>(opaque);
    if (!(s->config_reg & 0x80000000u))
        return len == 1 ? 0xFFu : len == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    return pci_data_read(s->bus, data_address(s, port, len), len);
}

// The core puts device d's pin p on link (d + p) mod 4; the standard BIOS the
// board boots describes slot s's pin p as wired to link (s + p - 1) mod 4, in
// its ACPI, MP and PIRQ tables alike. The board hands the core the pin one
// lower, so the link the core drives is the one the guest was told of.
int pci_slot_get_pirq(PCIDevice *pci_dev, int irq_num)
{
    return (pci_dev->devfn >> 3) * 4 + ((irq_num + 3) & 3);
}

void i440fx_set_irq(void *, int irq_num, int level)
{
    hv_hvm_set_pci_intx_level(hv_handle, uint16_t(domid), 0, 0, uint8_t(irq_num >> 2),
                              uint8_t(irq_num & 3), uint8_t(level));
}

void i440fx_save(GORFFile *f, void *opaque)
{
    pci_device_save(static_cast<PCIDevice *>(opaque), f);
}

int i440fx_load(GORFFile *f, void *opaque, int version_id)
{
    if (version_id > 2)
        return -22;
    int ret = pci_device_load(static_cast<PCIDevice *>(opaque), f);
    return ret < 0 ? ret : 0;
}

}  // namespace

PCIBus *i440fx_init(PCIDevice **pi440fx_state)
{
    I440FXState *s = static_cast<I440FXState *>(gorf_mallocz(sizeof *s));
    if (!s)
        hw_error("i440fx_init: out of memory");
    PCIBus *b = pci_register_bus(i440fx_set_irq, pci_slot_get_pirq, nullptr, 0, 128);
    s->bus = b;
    register_ioport_write(0xCF8, 4, 4, i440fx_addr_writel, s);
    register_ioport_read(0xCF8, 4, 4, i440fx_addr_readl, s);
    register_ioport_write(0xCFC, 4, 1, pci_host_data_write<1>, s);
    register_ioport_write(0xCFC, 4, 2, pci_host_data_write<2>, s);
    register_ioport_write(0xCFC, 4, 4, pci_host_data_write<4>, s);
    register_ioport_read(0xCFC, 4, 1, pci_host_data_read<1>, s);
    register_ioport_read(0xCFC, 4, 2, pci_host_data_read<2>, s);
    register_ioport_read(0xCFC, 4, 4, pci_host_data_read<4>, s);

    PCIDevice *d = pci_register_device(b, "i440FX", sizeof(PCIDevice), 0, nullptr, nullptr);
    pci_set_word(d->config + PCI_VENDOR_ID, 0x8086);
    pci_set_word(d->config + PCI_DEVICE_ID, 0x1237);
    d->config[PCI_REVISION] = 0x02;
    pci_set_word(d->config + PCI_CLASS_DEVICE, 0x0600);
    d->config[PCI_HEADER_TYPE] = 0x00;
    register_savevm("I440FX", 0, 2, i440fx_save, i440fx_load, d);
    *pi440fx_state = d;
    return b;
}

void i440fx_init_memory_mappings(PCIDevice *) {}
