// The PIIX4 power-management function as the guest's ACPI code sees it: its
// only live register is PM1a control at the fixed port 0x1F44, where a sleep
// type with SLP_EN puts the machine to sleep or off. Firmware that moves the
// PM base (config 0x40, enabled by bit 0 of config 0x80) finds PM1a control
// at its base + 4 as well. The PM timer, PM1 status and enable and the SCI
// live in the hypervisor core, at 0x1F40 only.
#include "dm/cpu_record.h"
#include "dm/hw/pc/pc.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/zalt_win.h"

#include <stdio.h>

namespace {

constexpr uint32_t PM1A_CNT = 0x1F44;
constexpr uint16_t SLP_EN = 1 << 13;
constexpr uint16_t GBL_RLS = 1 << 2;
constexpr int HVM_PARAM_ACPI_S_STATE = 14;

constexpr uint32_t PM_BASE_DEFAULT = 0x1F40;

struct PCIAcpiState {
    PCIDevice dev;
    uint16_t pm1_control;
    uint32_t moved_base;  // where PM1a control is decoded besides 0x1F44, or 0
};

gorf_irq sci_irq;

void acpi_sleep(int slp_typ)
{
    switch (slp_typ) {
    case 0:  // the chipset's own code for soft off, which firmware made for it puts in \_S5
    case 7:
        fprintf(stderr, "ACPI: entering S5\n");
        gorf_system_shutdown_request();
        break;
    case 5:  // S3: devices reset, CMOS and hypervisor marked for resume
        s3_shutdown_flag = 1;
        gorf_system_reset();
        s3_shutdown_flag = 0;
        cmos_set_s3_resume();
        hv_set_hvm_param(hv_handle, domid, HVM_PARAM_ACPI_S_STATE, 3);
        break;
    case 6:
        fprintf(stderr, "ACPI: entering S4\n");
        gorf_system_shutdown_request();
        break;
    default:
        fprintf(stderr, "ACPI: OSPM requested unknown SLP_TYPx 0x%x\n", slp_typ);
        break;
    }
}

// The byte handlers tell the low byte from the high one by the fixed port.
uint32_t fixed_port(PCIAcpiState *s, uint32_t addr)
{
    return s->moved_base && addr - (s->moved_base + 4) < 2 ? addr - s->moved_base + PM_BASE_DEFAULT
                                                           : addr;
}

void acpi_ioport_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    if (fixed_port(s, addr) == PM1A_CNT) {
        s->pm1_control = uint16_t((s->pm1_control & 0xFF00) | (val & 0xFF));
        return;
    }
    // The high byte: SLP_EN is acted on, never kept.
    s->pm1_control = uint16_t((s->pm1_control & 0x00FF) | ((val & ~0x20u & 0xFF) << 8));
    if (val & 0x20)
        acpi_sleep(int((val >> 2) & 7));
}

uint32_t acpi_ioport_readb(void *opaque, uint32_t addr)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    if (fixed_port(s, addr) == PM1A_CNT)
        return s->pm1_control & 0xFF & ~uint32_t(GBL_RLS);
    return (s->pm1_control >> 8) & ~0x20u & 0xFF;
}

void acpi_ioport_writew(void *opaque, uint32_t, uint32_t val)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    s->pm1_control = uint16_t(val & ~uint32_t(SLP_EN));
    if (val & SLP_EN)
        acpi_sleep(int((val >> 10) & 7));
}

uint32_t acpi_ioport_readw(void *opaque, uint32_t)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    return s->pm1_control & ~uint32_t(SLP_EN | GBL_RLS);
}

void map_pm1a_control(PCIAcpiState *s, uint32_t base)
{
    register_ioport_write(int(base + 4), 2, 1, acpi_ioport_writeb, s);
    register_ioport_read(int(base + 4), 2, 1, acpi_ioport_readb, s);
    register_ioport_write(int(base + 4), 1, 2, acpi_ioport_writew, s);
    register_ioport_read(int(base + 4), 1, 2, acpi_ioport_readw, s);
}

// Follows the PM base the firmware programmed.
void update_pm_base(PCIAcpiState *s)
{
    const uint8_t *c = s->dev.config;
    uint32_t base = (c[0x40] | uint32_t(c[0x41]) << 8) & 0xFFC0;
    if (!(c[0x80] & 1) || base == PM_BASE_DEFAULT || base + 0x40 > 0x10000)
        base = 0;
    if (base == s->moved_base)
        return;
    if (s->moved_base)
        isa_unassign_ioport(int(s->moved_base + 4), 2);
    s->moved_base = base;
    if (base)
        map_pm1a_control(s, base);
}

void piix4acpi_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(d, address, val, len);
    address &= 0xFF;
    if ((address < 0x44 && address + unsigned(len) > 0x40) || address == 0x80)
        update_pm_base(reinterpret_cast<PCIAcpiState *>(d));
}

void piix4acpi_save(GORFFile *f, void *opaque)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    pci_device_save(&s->dev, f);
    gorf_put_be16(f, s->pm1_control);
}

int piix4acpi_load(GORFFile *f, void *opaque, int version_id)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    if (version_id > 1)
        return -22;
    // Files of format version 1 carry only the register.
    if (loadvm_version_id != 1) {
        int ret = pci_device_load(&s->dev, f);
        if (ret < 0)
            return ret;
    }
    s->pm1_control = uint16_t(gorf_get_be16(f));
    update_pm_base(s);
    return 0;
}

}  // namespace

i2c_bus *piix4_pm_init(PCIBus *bus, int devfn, uint32_t, gorf_irq irq)
{
    PCIAcpiState *s = reinterpret_cast<PCIAcpiState *>(
        pci_register_device(bus, "PIIX4 ACPI", sizeof(PCIAcpiState), devfn, nullptr,
                            piix4acpi_write_config));
    if (!s) {
        fprintf(stderr, "piix4_pm_init: no room on the PCI bus\n");
        return nullptr;
    }
    s->pm1_control = 1;  // SCI_EN: ACPI mode on
    uint8_t *c = s->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x7113);
    c[PCI_REVISION] = 0x01;
    c[PCI_CLASS_PROG] = 0x00;
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0680);
    c[PCI_HEADER_TYPE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 0x01;
    // The PM base 0x1F40 with the I/O bit.
    c[0x40] = 0x41;
    c[0x41] = 0x1F;
    c[0x42] = 0x00;
    c[0x43] = 0x00;
    // Device activity B, APMC_EN: the platform has no system management
    // mode, so the APM control port's SMI is shown as set up already; firmware
    // that finds it clear installs an SMI handler and waits on the APM status
    // port for a handler that never runs.
    c[0x5B] = 0x02;
    sci_irq = irq;

    map_pm1a_control(s, PM_BASE_DEFAULT);

    register_savevm("piix4acpi", 0, 1, piix4acpi_save, piix4acpi_load, s);
    register_savevm("piix4acpi_pci", 0, 1, nullptr, generic_pci_load, &s->dev);
    // No SMBus in this system.
    return nullptr;
}
