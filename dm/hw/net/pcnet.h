// The PCnet-PCI adapter: an address PROM and indirectly addressed CSRs and
// BCRs behind an I/O and a memory BAR, an initialization block and two
// descriptor rings in guest memory, polled from a timer and from every
// register access. Main thread only.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct GORFTimer;
struct NICInfo;
struct VLANClientState;

#define PCNET_BUFFER_SIZE 4096

struct PCNetState {
    PCIDevice dev;
    PCIDevice *pci_dev;
    VLANClientState *vc;
    NICInfo *nd;
    GORFTimer *poll_timer;
    int mmio_index;
    int rap;
    int isr;
    int lnkst;
    uint32_t rdra;
    uint32_t tdra;
    uint8_t prom[16];
    uint16_t csr[128];
    uint16_t bcr[32];
    uint64_t timer;
    int xmit_pos;
    int recv_pos;
    uint8_t buffer[PCNET_BUFFER_SIZE];
    int tx_busy;
    gorf_irq irq;
};

void pci_pcnet_init(PCIBus *bus, NICInfo *nd, int devfn);
