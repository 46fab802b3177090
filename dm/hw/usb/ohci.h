// The OHCI host controller, in a PCI and a memory-mapped variant; no board
// of this system attaches it.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pci.h"
#include "dm/timers.h"
#include "dm/usb.h"

#define OHCI_MAX_PORTS 15

enum ohci_type { OHCI_TYPE_PCI, OHCI_TYPE_PXA };

struct OHCIPort {
    USBPort port;
    uint32_t ctrl;
};

struct OHCIState {
    gorf_irq irq;
    ohci_type type;
    uint64_t mem_base;
    int mem;
    int num_ports;
    const char *name;
    GORFTimer *eof_timer;
    int64_t sof_time;
    uint32_t ctl, status, intr_status, intr;
    uint32_t hcca, ctrl_head, ctrl_cur, bulk_head, bulk_cur, per_cur, done;
    int done_count;
    uint16_t fsmps;
    uint8_t fit;
    uint16_t fi;
    uint8_t frt;
    uint16_t frame_number;
    uint32_t pstart, lst;
    uint32_t rhdesc_a, rhdesc_b, rhstatus;
    OHCIPort rhport[OHCI_MAX_PORTS];
    uint32_t hstatus, hmask, hreset, htest;
    uint32_t old_ctl;
    USBPacket usb_packet;
    uint8_t usb_buf[8192];
    uint32_t async_td;
    int async_complete;
};

struct OHCIPCIState {
    PCIDevice pci_dev;
    OHCIState state;
};

extern int64_t usb_frame_time;
extern int64_t usb_bit_time;

void usb_ohci_init(OHCIState *ohci, int num_ports, int devfn, gorf_irq irq, ohci_type type,
                   const char *name);
// The function's record is the PCIDevice the bus holds at its devfn.
void usb_ohci_init_pci(PCIBus *bus, int num_ports, int devfn);
void usb_ohci_init_pxa(uint64_t base, int num_ports, int devfn, gorf_irq irq);
