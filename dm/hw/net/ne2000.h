// The NE2000 adapter: a DP8390 register set with 48 KB of card memory behind
// I/O ports, as an ISA card and as a PCI function (an RTL8029). Main thread
// only.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct NICInfo;
struct VLANClientState;

#define NE2000_PMEM_SIZE (32 * 1024)
#define NE2000_PMEM_START (16 * 1024)
#define NE2000_PMEM_END (NE2000_PMEM_SIZE + NE2000_PMEM_START)
#define NE2000_MEM_SIZE NE2000_PMEM_END

struct NE2000State {
    uint8_t cmd;
    uint32_t start;  // receive ring, byte offsets in card memory
    uint32_t stop;
    uint8_t boundary;
    uint8_t tsr;
    uint8_t tpsr;
    uint16_t tcnt;
    uint16_t rcnt;
    uint32_t rsar;
    uint8_t rsr;
    uint8_t rxcr;
    uint8_t isr;
    uint8_t dcfg;
    uint8_t imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    uint8_t missed;  // frames dropped for their size, tally CNTR2
    gorf_irq irq;
    int tainted;  // ring pointers written: checked before the next store
    PCIDevice *pci_dev;
    VLANClientState *vc;
    uint8_t macaddr[6];
    uint8_t mem[NE2000_MEM_SIZE];
};

struct PCINE2000State {
    PCIDevice dev;
    NE2000State ne2000;
};

void isa_ne2000_init(int base, gorf_irq irq, NICInfo *nd);
void pci_ne2000_init(PCIBus *bus, NICInfo *nd, int devfn);
