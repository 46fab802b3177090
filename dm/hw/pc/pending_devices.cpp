// The devices of the board whose models are not part of this build yet.
// Each stand-in is weak and creates nothing, so the board set-up keeps its
// fixed order and a device takes its place the moment its own file defines
// the real init. This file is the one list of what the PC still lacks.
#include "dm/hw/pc/nic_models.h"
#include "dm/hw/pc/pc.h"

#define PENDING __attribute__((weak))

// Disk, CD-ROM and SCSI controllers.
PENDING void *lsi_scsi_init(PCIBus *, int) { return nullptr; }
PENDING void lsi_scsi_attach(void *, BlockDriverState *, int) {}

// Graphics adapters.
PENDING void pci_cirrus_vga_init(PCIBus *, DisplayState *, uint8_t *, unsigned long, int) {}
PENDING void isa_cirrus_vga_init(DisplayState *, uint8_t *, unsigned long, int) {}
PENDING void pci_vmsvga_init(PCIBus *, DisplayState *, uint8_t *, unsigned long, int) {}
PENDING int pci_vga_init(PCIBus *, DisplayState *, uint8_t *, unsigned long, int, unsigned long, int) { return 0; }
PENDING int isa_vga_init(DisplayState *, uint8_t *, unsigned long, int) { return 0; }
PENDING void vyr_vga_stolen_vram_addr(uint64_t) {}

// Network adapters.
PENDING void isa_ne2000_init(int, gorf_irq, NICInfo *) {}
PENDING void pci_ne2000_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_i82551_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_i82557b_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_i82559er_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_rtl8139_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_e1000_init(PCIBus *, NICInfo *, int) {}
PENDING void pci_pcnet_init(PCIBus *, NICInfo *, int) {}

// Audio and USB.
PENDING AudioState *AUD_init(void) { return nullptr; }
PENDING int SB16_init(AudioState *, gorf_irq *) { return 0; }
PENDING int es1370_init(PCIBus *, AudioState *) { return 0; }
PENDING void usb_uhci_piix3_init(PCIBus *, int) {}
