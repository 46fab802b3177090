// The PIIX4 power-management function as the guest's ACPI code sees it: its
// only live register is PM1a control at PM base + 4, where a sleep type with
// SLP_EN puts the machine to sleep or off. The PM base is 0x1F40 until the
// guest moves it through the base register; the ports follow it, here and,
// through an HVM parameter, in the hypervisor core, where the PM timer, PM1
// status and enable and the SCI live.
#include "dm/cpu_record.h"
#include "dm/hw/pc/pc.h"
#include "dm/ioport.h"
#include "dm/run_state.h"
#include "dm/savevm.h"
#include "dm/zalt_win.h"
#include "include/shared/hvm_op.h"

#include <stdio.h>

namespace {

constexpr uint32_t PM_BASE_REG = 0x40;
constexpr uint32_t PM_BASE_DEFAULT = 0x1F40;
constexpr uint32_t PM1A_CNT_OFFSET = 4;
constexpr int PM_BLOCK_USED = 12;  // PM1a events, control and the PM timer
constexpr uint16_t SLP_EN = 1 << 13;
constexpr uint16_t GBL_RLS = 1 << 2;

struct PCIAcpiState {
    PCIDevice dev;
    uint16_t pm1_control;
    uint32_t pm_base;  // where the ports are now; 0: nowhere
};

gorf_irq sci_irq;

// Sleep types in two encodings: 5, 6 and 7 (S3, S4, S5) of the system's own
// firmware, and the chipset's own, which the standard PC BIOS's tables use:
// 1 suspend to RAM, 0 soft off (its S4 as well as its S5).
void acpi_sleep(int slp_typ)
{
    switch (slp_typ) {
    case 1:
    case 5:  // S3: devices reset, CMOS and hypervisor marked for resume
        s3_shutdown_flag = 1;
        gorf_system_reset();
        s3_shutdown_flag = 0;
        cmos_set_s3_resume();
        hv_set_hvm_param(hv_handle, domid, HVMP_ACPI_S_STATE, 3);
        break;
    case 6:
        fprintf(stderr, "ACPI: entering S4\n");
        gorf_system_shutdown_request();
        break;
    case 0:
    case 7:
        fprintf(stderr, "ACPI: entering S5\n");
        gorf_system_shutdown_request();
        break;
    default:
        fprintf(stderr, "ACPI: OSPM requested unknown SLP_TYPx 0x%x\n", slp_typ);
        break;
    }
}

bool is_low_byte(const PCIAcpiState *s, uint32_t addr)
{
    return addr == s->pm_base + PM1A_CNT_OFFSET;
}

void acpi_ioport_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    PCIAcpiState *s = static_cast<PCIAcpiState *>(opaque);
    if (is_low_byte(s, addr)) {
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
    if (is_low_byte(s, addr))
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

void claim_pm_ports(PCIAcpiState *s)
{
    int port = int(s->pm_base + PM1A_CNT_OFFSET);
    ioport_claim_begin(s);
    register_ioport_write(port, 2, 1, acpi_ioport_writeb, s);
    register_ioport_read(port, 2, 1, acpi_ioport_readb, s);
    register_ioport_write(port, 1, 2, acpi_ioport_writew, s);
    register_ioport_read(port, 1, 2, acpi_ioport_readw, s);
    ioport_claim_end();
}

// The block's ports the core serves (PM1a events, control and the timer)
// go there only when no device of this model holds one of them: the core
// answers its ports before the device model sees them.
uint32_t core_pm_base(const PCIAcpiState *s)
{
    static int logged;  // a guest that keeps moving the block must not fill the log
    if (!s->pm_base || ioport_range_free(int(s->pm_base), PM_BLOCK_USED, s))
        return s->pm_base;
    if (logged < 16) {
        ++logged;
        fprintf(logfile, "PM base 0x%x lies over other devices' ports: its registers stay off\n",
                unsigned(s->pm_base));
    }
    return 0;
}

// The base register as the chipset keeps it: bits 15-6 place the 64-port
// block, bit 0 reads 1 (an I/O base), the other bits read 0. When the base
// changes, the ports go there, in this model and in the core; base 0 puts
// them nowhere.
void follow_pm_base(PCIAcpiState *s)
{
    uint8_t *reg = s->dev.config + PM_BASE_REG;
    reg[0] = uint8_t((reg[0] & 0xC0) | 1);
    reg[2] = reg[3] = 0;
    uint32_t base = pci_get_word(reg) & 0xFFC0u;
    if (base == s->pm_base)
        return;
    if (s->pm_base != 0)
        isa_unassign_ioport_claim(int(s->pm_base + PM1A_CNT_OFFSET), 2, s);
    s->pm_base = base;
    if (base != 0)
        claim_pm_ports(s);
    hv_set_hvm_param(hv_handle, domid, HVMP_ACPI_PM_BASE, core_pm_base(s));
}

void pm_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(d, address, val, len);
    if (address < PM_BASE_REG + 4 && address + uint32_t(len) > PM_BASE_REG)
        follow_pm_base(reinterpret_cast<PCIAcpiState *>(d));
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
    follow_pm_base(s);
    return 0;
}

}  // namespace

i2c_bus *piix4_pm_init(PCIBus *bus, int devfn, uint32_t, gorf_irq irq)
{
    PCIAcpiState *s = reinterpret_cast<PCIAcpiState *>(pci_register_device(
        bus, "PIIX4 ACPI", sizeof(PCIAcpiState), devfn, nullptr, pm_write_config));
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
    pci_set_word(c + PM_BASE_REG, PM_BASE_DEFAULT | 1);
    // Device activity B, APMC_EN: the platform has no system management
    // mode, so the APM control port's SMI is shown as set up already; firmware
    // that finds it clear installs an SMI handler and waits on the APM status
    // port for a handler that never runs.
    c[0x5B] = 0x02;
    sci_irq = irq;
    s->pm_base = PM_BASE_DEFAULT;
    claim_pm_ports(s);

    register_savevm("piix4acpi", 0, 1, piix4acpi_save, piix4acpi_load, s);
    register_savevm("piix4acpi_pci", 0, 1, nullptr, generic_pci_load, &s->dev);
    // No SMBus in this system.
    return nullptr;
}
