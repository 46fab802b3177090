// The Intel 8255x Fast Ethernet adapters (82551, 82557B, 82559ER): the
// System Control Block behind a memory and an I/O BAR, a command unit that
// runs a linked list of command blocks and a receive unit that fills a
// linked list of receive frame descriptors, both in guest memory, with a
// 93C46 EEPROM, PORT and MDI. Main thread only.
#pragma once

#include "dm/hw/net/eeprom93xx.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct NICInfo;
struct VLANClientState;

struct eepro100_stats_t {
    uint32_t tx_good_frames, tx_max_collisions, tx_late_collisions, tx_underruns, tx_lost_crs,
        tx_deferred, tx_single_collisions, tx_multiple_collisions, tx_total_collisions;
    uint32_t rx_good_frames, rx_crc_errors, rx_alignment_errors, rx_resource_errors,
        rx_overrun_errors, rx_cdt_errors, rx_short_frame_errors;
    uint32_t fc_xmt_pause, fc_rcv_pause, fc_rcv_unsupported;
    uint16_t xmt_tco_frames, rcv_tco_frames;
    uint32_t complete;
};

struct EEPRO100State {
    // A register block of which only the multicast filter is used; the
    // rest is kept for the saved state.
    uint8_t cmd;
    uint32_t start, stop;
    uint8_t boundary, tsr, tpsr;
    uint16_t tcnt, rcnt;
    uint32_t rsar;
    uint8_t rsr, rxcr, isr, dcfg, imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    int mmio_index;
    PCIDevice *pci_dev;
    VLANClientState *vc;
    uint8_t scb_stat;
    uint8_t int_stat;
    uint32_t region[3];
    uint8_t macaddr[6];
    uint32_t statcounter[19];
    uint16_t mdimem[32];
    eeprom_t *eeprom;
    uint32_t device;
    uint32_t pointer;
    uint32_t cu_base, cu_offset;
    uint32_t ru_base, ru_offset;
    uint32_t statsaddr;
    eepro100_stats_t statistics;
    uint8_t configuration[22];
    uint8_t mem[4096];
};

struct PCIEEPRO100State {
    PCIDevice dev;
    EEPRO100State eepro100;
};

void pci_i82551_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_i82557b_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_i82559er_init(PCIBus *bus, NICInfo *nd, int devfn);
