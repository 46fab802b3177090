// The PIIX3 IDE function (PCI function 1 of the PIIX3): four drive slots on
// two channels and one bus-master DMA channel per IDE channel.
#pragma once

#include "dm/hw/pc/pci.h"
#include "dm/hw/storage/ide.h"

struct PCIIDEState {
    PCIDevice dev;
    IDEState ide_if[4];
    BMDMAState bmdma[2];
    int type;  // 0 PIIX3, 1 CMD646, 2 PIIX4
};
