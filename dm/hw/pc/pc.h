// The PC board: its chipset functions and the interfaces of every device
// that the board set-up creates.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

// Declares what pc_init1 in pc.cpp calls to build the board and what devices may call back on it.
// Most types are only forward-declared, as the board handles them by pointer. Creation functions
// take their interrupt line as a gorf_irq, or the whole pic array when they choose lines
// themselves, and PCI devices take the bus first. The two structs at the end carry configuration
// into the set-up.
struct AudioState;
struct BlockDriverState;
struct CharDriverState;
struct DisplayState;
struct NICInfo;
struct PCI_EMULATION_INFO_t;
struct ParallelState;
struct RTCState;
struct SerialState;
struct fdctrl_t;
struct i2c_bus;

// Chipset.
PCIBus *i440fx_init(PCIDevice **pi440fx_state);
// Takes the device that i440fx_init stored through its argument; the board calls it after its
// other chipset devices are created.
void i440fx_init_memory_mappings(PCIDevice *d);
int piix3_init(PCIBus *bus, int devfn);
extern PCIDevice *piix3_dev;

// Board services used by devices.
void ioport_set_a20(int enable);
// Returns 0 or 1.
int ioport_get_a20(void);
// Has no effect while rtc_state is null.
void cmos_set_s3_resume(void);
void cpu_set_ferr(void);
// Board services with no caller on this machine.
uint64_t cpu_get_tsc(struct CPUX86State *env);
int apic_init(struct CPUX86State *env);
void vmport_init(struct CPUX86State *env);
// Registered by the board as the boot-order hook: 0 when the order was written, 1 when the string
// was refused.
int pc_boot_set(const char *boot_device);

// The platform device for paravirtual drivers.
void pci_vyr_platform_init(PCIBus *bus);

// Devices the board creates.
extern RTCState *rtc_state;
RTCState *rtc_init(int base, gorf_irq irq);
// Writes one CMOS byte; the board splits wider values itself, low byte at the lower address.
void rtc_set_memory(RTCState *s, int addr, int val);
SerialState *serial_init(int base, gorf_irq irq, int baudbase, CharDriverState *chr);
ParallelState *parallel_init(int base, gorf_irq irq, CharDriverState *chr);
void isa_ne2000_init(int base, gorf_irq irq, NICInfo *nd);
// Expects four entries in hd_table, null for an absent drive; entries 0 and 1 are the first
// channel.
void pci_piix3_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn, gorf_irq *pic);
void isa_ide_init(int iobase, int iobase2, gorf_irq irq, BlockDriverState *hd0,
                  BlockDriverState *hd1);
void ide_unplug_harddisks(void);
void ide_unplug_aux_harddisks(void);
void i8042_init(gorf_irq kbd_irq, gorf_irq mouse_irq, uint32_t io_base);
void DMA_init(int high_page_enable);
AudioState *AUD_init(void);
int SB16_init(AudioState *audio, gorf_irq *pic);
int es1370_init(PCIBus *bus, AudioState *audio);
fdctrl_t *fdctrl_init(gorf_irq irq, int dma_chann, int mem_mapped, uint32_t io_base,
                      BlockDriverState **fds);
// The board turns types 0, 1 and 2 into CMOS drive codes and takes other values as no drive.
int fdctrl_get_drive_type(fdctrl_t *fdctrl, int drive_num);
void usb_uhci_piix3_init(PCIBus *bus, int devfn);
i2c_bus *piix4_pm_init(PCIBus *bus, int devfn, uint32_t smb_io_base, gorf_irq sci_irq);
void *lsi_scsi_init(PCIBus *bus, int devfn);
void lsi_scsi_attach(void *opaque, BlockDriverState *bd, int id);
void pci_emulation_init(PCIBus *bus, PCI_EMULATION_INFO_t *entry);
void pci_cirrus_vga_init(PCIBus *bus, DisplayState *ds, uint8_t *vga_ram_base,
                         unsigned long vga_ram_offset, int vga_ram_size);
void isa_cirrus_vga_init(DisplayState *ds, uint8_t *vga_ram_base, unsigned long vga_ram_offset,
                         int vga_ram_size);
void pci_vmsvga_init(PCIBus *bus, DisplayState *ds, uint8_t *vga_ram_base,
                     unsigned long vga_ram_offset, int vga_ram_size);
int pci_vga_init(PCIBus *bus, DisplayState *ds, uint8_t *vga_ram_base,
                 unsigned long vga_ram_offset, int vga_ram_size, unsigned long vga_bios_offset,
                 int vga_bios_size);
int isa_vga_init(DisplayState *ds, uint8_t *vga_ram_base, unsigned long vga_ram_offset,
                 int vga_ram_size);
void vyr_vga_stolen_vram_addr(uint64_t addr);

// One configured PCI stub (-pciemulation); the list is newest first.
struct PCI_EMULATION_INFO_t {
    // Null at the end of the list, where the board's walk stops.
    PCI_EMULATION_INFO_t *next;
    char name[32];
    uint32_t vendorid, deviceid, command, status, revision, classcode, headertype, subvendorid,
        subsystemid, interruputline, interruputpin;
};
// Null when no stub is configured; the board walks the list only when it has a PCI bus.
extern PCI_EMULATION_INFO_t *PciEmulationInfoHead;

// A sound card of the -soundhw table.
struct soundhw {
    // Null marks the end of the table.
    const char *name;
    const char *descr;
    // Nonzero asks the board to create the card; both cards start at 0.
    int enabled;
    // Must agree with the member set in init, since the board calls init_isa or init_pci on its
    // word alone.
    int isa;
    union {
        int (*init_isa)(AudioState *audio, gorf_irq *pic);
        int (*init_pci)(PCIBus *bus, AudioState *audio);
    } init;
};
extern soundhw soundhw[];
