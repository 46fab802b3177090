// The PCI IDE functions: the PIIX3 (function 1 of the PIIX3), the PIIX4 and
// the CMD646, each with four drive slots on two channels and one bus-master
// DMA channel per IDE channel.
#pragma once

#include "dm/hw/pc/pci.h"
#include "dm/hw/storage/ide.h"

struct PCIIDEState {
    PCIDevice dev;
    IDEState ide_if[4];
    BMDMAState bmdma[2];
    int type;  // 0 PIIX3, 1 CMD646, 2 PIIX4
};

// The CMD646's interrupt and mode byte: bits 2 and 3 the channels'
// interrupts, bits 4 and 5 their masks.
constexpr int CMD646_MRDMODE = 0x71;
void cmd646_update_irq(PCIIDEState *d);

// The bus-master block's ports (region 4).
void bmdma_map(PCIDevice *pci_dev, int region_num, uint32_t addr, uint32_t size, int type);

void pci_piix4_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn, gorf_irq *pic);
void pci_cmd646_ide_init(PCIBus *bus, BlockDriverState **hd_table, int secondary_ide_enabled);
