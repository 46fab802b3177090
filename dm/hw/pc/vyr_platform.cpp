// The platform PCI device through which paravirtual guest drivers announce
// themselves, log text into the device model's log, give the address of the
// video memory in guest RAM and unplug the emulated disks and network cards.
#include "dm/hw/pc/pc.h"

#include "dm/cpu_record.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/neighbour_services.h"
#include "dm/savevm.h"
#include "dm/settings.h"
#include "dm/vyrstore.h"

#include <inttypes.h>
#include <stdio.h>

namespace {

// Registers a PCI device with an I/O BAR and a memory BAR, plus sixteen fixed ports from 0x10, and
// turns guest accesses to them into log text, a video memory address or the unplugging of emulated
// devices. The I/O BAR handlers get the device through opaque and use its own state, while the
// fixed-port handlers get none and rely on file-wide variables. On the fixed ports a driver has to
// write its product number before its build number, because the blacklist lookup needs both. The
// file-wide variables are not part of the record that vyr_pci_save writes.
struct PCIVyrPlatformState {
    // Has to stay the first member: the pointer from pci_register_device is cast to this struct,
    // and platform_ioport_map passes a PCIDevice pointer as the opaque that the port handlers cast
    // back.
    PCIDevice pci_dev;
    uint8_t platform_flags;
    uint64_t vga_stolen_ram;
};

// One partial line, shared by offset 8 of the I/O BAR and fixed port 0x12, so text sent through
// both ends up in the same line.
char log_buffer[4096];
int log_buffer_off;
// Zero means that no product has been announced yet, and platform_fixed_ioport_write4 then refuses
// a build number.
uint16_t driver_product_version;
int drivers_blacklisted;
uint32_t ioport_base;
int mmio_read_warnings;
int mmio_write_warnings;
constexpr int max_mmio_warnings = 5;

void log_writeb(uint32_t val)
{
    // The last byte is kept for the terminator, so a line goes out once 4095 characters are held
    // even if no newline comes. That keeps the offset within the buffer whatever the guest sends.
    if (val == '\n' || log_buffer_off == int(sizeof log_buffer) - 1) {
        log_buffer[log_buffer_off] = '\0';
        fprintf(logfile, "%s\n", log_buffer);
        log_buffer_off = 0;
        return;
    }
    log_buffer[log_buffer_off++] = char(val);
}

uint32_t platform_ioport_readb(void *opaque, uint32_t addr)
{
    // The BAR is 0x100 bytes long and PCI aligns a BAR to its size, so the low eight bits are the
    // offset wherever the guest places it.
    if ((addr & 0xFF) == 0)
        return static_cast<PCIVyrPlatformState *>(opaque)->platform_flags;
    return 0xFF;
}

void platform_ioport_writeb(void *, uint32_t addr, uint32_t val)
{
    // Offset 0 holds the flags, which the guest cannot change.
    if ((addr & 0xFF) == 8)
        log_writeb(val);
}

uint32_t platform_ioport_readl(void *opaque, uint32_t addr)
{
    PCIVyrPlatformState *s = static_cast<PCIVyrPlatformState *>(opaque);
    switch (addr & 0xFF) {
    case 4:
        return uint32_t(s->vga_stolen_ram);
    case 8:
        return uint32_t(video_ram_size);
    }
    return 0xFFFFFFFFu;
}

void platform_ioport_writel(void *opaque, uint32_t addr, uint32_t val)
{
    PCIVyrPlatformState *s = static_cast<PCIVyrPlatformState *>(opaque);
    if ((addr & 0xFF) != 4)
        return;
    // The register has two uses: a non-zero value is the video memory address, and zero asks for
    // the disks and network cards to be unplugged, leaving the stored address as it was.
    if (val) {
        s->vga_stolen_ram = val;
        vyr_vga_stolen_vram_addr(val);
        return;
    }
    fprintf(stderr, "Disconnect IDE hard disk...\n");
    ide_unplug_harddisks();
    fprintf(stderr, "Disconnect netifs...\n");
    pci_unplug_netifs();
    fprintf(stderr, "Done.\n");
}

void platform_ioport_map(PCIDevice *d, int, uint32_t addr, uint32_t size, int)
{
    ioport_base = addr;
    register_ioport_write(int(addr), int(size), 1, platform_ioport_writeb, d);
    register_ioport_write(int(addr), int(size), 4, platform_ioport_writel, d);
    register_ioport_read(int(addr), int(size), 1, platform_ioport_readb, d);
    register_ioport_read(int(addr), int(size), 4, platform_ioport_readl, d);
}

uint32_t platform_mmio_read(void *, uint64_t addr)
{
    // The cap holds for the whole process, so a guest that keeps touching this space cannot flood
    // the log. Writes have a counter of their own.
    if (mmio_read_warnings < max_mmio_warnings) {
        ++mmio_read_warnings;
        fprintf(logfile,
                "Warning: attempted read from physical address 0x%" PRIx64
                " in vyr platform mmio space\n",
                addr);
    }
    return 0;
}

void platform_mmio_write(void *, uint64_t addr, uint32_t val)
{
    if (mmio_write_warnings < max_mmio_warnings) {
        ++mmio_write_warnings;
        fprintf(logfile,
                "Warning: attempted write of 0x%x to physical address 0x%" PRIx64
                " in vyr platform mmio space\n",
                val, addr);
    }
}

CPUReadMemoryFunc *platform_mmio_read_funcs[3] = {platform_mmio_read, platform_mmio_read,
                                                  platform_mmio_read};
CPUWriteMemoryFunc *platform_mmio_write_funcs[3] = {platform_mmio_write, platform_mmio_write,
                                                    platform_mmio_write};

// One handler set serves every placement: a set per mapping would let a
// guest that keeps moving the BAR use up the process's handler sets.
int platform_mmio_io_addr;

void platform_mmio_map(PCIDevice *, int, uint32_t addr, uint32_t size, int)
{
    // Zero stands for "not registered yet": the first mapping creates the handler set and later
    // ones reuse it.
    if (!platform_mmio_io_addr)
        platform_mmio_io_addr = cpu_register_io_memory(0, platform_mmio_read_funcs,
                                                       platform_mmio_write_funcs, nullptr);
    cpu_register_physical_memory(addr, size, uint32_t(platform_mmio_io_addr));
}

void platform_fixed_ioport_write2(void *, uint32_t addr, uint32_t val)
{
    // Ports 0x10 and 0x12 become cases 0 and 2; the other ports of the block match neither and are
    // ignored.
    switch (addr - 0x10) {
    case 0:
        // The bits are independent and taken in this order, so 3 unplugs the IDE disks and then
        // the network cards.
        if (val & 1)
            ide_unplug_harddisks();
        if (val & 2)
            pci_unplug_netifs();
        if (val & 4)
            ide_unplug_aux_harddisks();
        break;
    case 2:
        driver_product_version = uint16_t(val);
        switch (val) {
        case 0:
            fprintf(logfile, "Guest claimed to be running PV product 0?\n");
            break;
        case 1:
            fprintf(logfile, "Dravon Windows PV drivers loaded in guest\n");
            break;
        default:
            fprintf(logfile, "Unknown PV product %d loaded in guest\n", int(val));
            break;
        }
        break;
    }
}

void platform_fixed_ioport_write4(void *, uint32_t addr, uint32_t val)
{
    if (addr != 0x10)
        return;
    // The lookup below is keyed by product and build together, so a build without a product cannot
    // be judged.
    if (!driver_product_version) {
        fprintf(logfile,
                "Drivers tried to set their version number (%d) before setting the product "
                "number?\n",
                int(val));
        return;
    }
    fprintf(logfile, "PV driver build %d\n", int(val));
    if (vyrstore_pv_driver_build_blacklisted(driver_product_version, val)) {
        fprintf(logfile, "Drivers are blacklisted!\n");
        drivers_blacklisted = 1;
    }
}

void platform_fixed_ioport_write1(void *, uint32_t addr, uint32_t val)
{
    if (addr == 0x12)
        log_writeb(val);
}

uint32_t platform_fixed_ioport_read2(void *, uint32_t addr)
{
    // This is how a driver learns the verdict: after a blacklisted build has been announced, the
    // port returns the other constant.
    if (addr == 0x10)
        return drivers_blacklisted ? 0xD249 : 0x49D2;
    return 0xFFFF;
}

uint32_t platform_fixed_ioport_read1(void *, uint32_t addr)
{
    return addr == 0x12 ? 1 : 0xFF;
}

void vyr_pci_save(GORFFile *f, void *opaque)
{
    PCIVyrPlatformState *s = static_cast<PCIVyrPlatformState *>(opaque);
    // vyr_pci_load reads the fields back in this same order, so a change here needs the same
    // change there and a new version number.
    pci_device_save(&s->pci_dev, f);
    gorf_put_byte(f, s->platform_flags);
    gorf_put_be64(f, s->vga_stolen_ram);
}

int vyr_pci_load(GORFFile *f, void *opaque, int version_id)
{
    PCIVyrPlatformState *s = static_cast<PCIVyrPlatformState *>(opaque);
    int ret = pci_device_load(&s->pci_dev, f);
    if (ret < 0)
        return ret;
    // Records older than version 2 hold the PCI state alone; reading further would consume bytes
    // that belong to whatever follows.
    if (version_id >= 2) {
        platform_ioport_writeb(s, 0, uint32_t(gorf_get_byte(f)));
        s->vga_stolen_ram = gorf_get_be64(f);
    }
    return 0;
}

}  // namespace

void pci_vyr_platform_init(PCIBus *bus)
{
    printf("Register vyr platform.\n");
    PCIVyrPlatformState *d = reinterpret_cast<PCIVyrPlatformState *>(pci_register_device(
        bus, "vyr-platform", sizeof(PCIVyrPlatformState), -1, nullptr, nullptr));
    if (!d)
        return;
    uint8_t *c = d->pci_dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_DEVICE_ID, 0x0001);
    // Bits 0 and 1 of the PCI command register enable I/O and memory decoding from the start.
    pci_set_word(c + PCI_COMMAND, 0x0003);
    c[PCI_REVISION] = 0x01;
    c[PCI_CLASS_PROG] = 0;
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0100);
    c[PCI_HEADER_TYPE] = 0x00;
    c[PCI_INTERRUPT_PIN] = 3;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0001);
    // The size has to agree with the 0xFF mask in the port handlers.
    pci_register_io_region(&d->pci_dev, 0, 0x100, PCI_ADDRESS_SPACE_IO, platform_ioport_map);
    pci_register_io_region(&d->pci_dev, 1, 0x1000000, PCI_ADDRESS_SPACE_MEM_PREFETCH,
                           platform_mmio_map);
    platform_ioport_writeb(d, 0, 0);
    register_savevm("platform", 0, 2, vyr_pci_save, vyr_pci_load, d);
    printf("Done register platform.\n");

    // These ports work without the guest configuring a BAR. No four-byte read or BAR state is
    // offered here, hence the null opaque.
    register_ioport_write(0x10, 16, 4, platform_fixed_ioport_write4, nullptr);
    register_ioport_write(0x10, 16, 2, platform_fixed_ioport_write2, nullptr);
    register_ioport_write(0x10, 16, 1, platform_fixed_ioport_write1, nullptr);
    register_ioport_read(0x10, 16, 2, platform_fixed_ioport_read2, nullptr);
    register_ioport_read(0x10, 16, 1, platform_fixed_ioport_read1, nullptr);
}
