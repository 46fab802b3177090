// The e1000 adapter (82540EM class): a table-driven register file behind a
// memory BAR, receive and transmit descriptor rings in guest memory with
// checksum insertion and TCP segmentation, an EEPROM reached through EECD
// and EERD, a PHY behind MDIC. Main thread only.
#pragma once

#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct NICInfo;
struct VLANClientState;

#define E1000_TX_DATA_SIZE 65536

struct e1000_tx {
    uint8_t header[256];
    uint8_t data[E1000_TX_DATA_SIZE];
    uint32_t size;  // wider than the saved 16 bits: a full buffer is 65536
    uint8_t sum_needed;
    uint8_t ipcss, ipcso;
    uint16_t ipcse;
    uint8_t tucss, tucso;
    uint16_t tucse;
    uint8_t hdr_len;
    uint16_t mss;
    uint32_t paylen;
    uint16_t tso_frames;
    uint8_t tse, ip, tcp;
};

struct E1000State {
    PCIDevice dev;
    VLANClientState *vc;
    NICInfo *nd;
    uint32_t instance;
    uint32_t mmio_base;
    int mmio_index;
    uint32_t mac_reg[0x8000];
    uint16_t phy_reg[0x20];
    uint16_t eeprom_data[64];
    uint32_t rxbuf_size;
    uint32_t rxbuf_min_shift;
    int check_rxov;
    bool tx_dropping;  // the frame being assembled is dropped at its end of packet
    e1000_tx tx;
    struct {
        uint32_t val_in;
        uint16_t bitnum_in, bitnum_out, reading;
        uint32_t old_eecd;
    } eecd_state;
};

void pci_e1000_init(PCIBus *bus, NICInfo *nd, int devfn);
