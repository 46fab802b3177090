// The PIIX3 UHCI function: two root ports and a 1 ms frame timer that
// walks the guest's frame list, queue heads and transfer descriptors.
#pragma once

#include "dm/hw/pc/pci.h"
#include "dm/timers.h"
#include "dm/usb.h"

#define UHCI_CMD_FGR (1 << 4)
#define UHCI_CMD_EGSM (1 << 3)
#define UHCI_CMD_GRESET (1 << 2)
#define UHCI_CMD_HCRESET (1 << 1)
#define UHCI_CMD_RS (1 << 0)

#define UHCI_STS_HCHALTED (1 << 5)
#define UHCI_STS_HCPERR (1 << 4)
#define UHCI_STS_HSERR (1 << 3)
#define UHCI_STS_RD (1 << 2)
#define UHCI_STS_USBERR (1 << 1)
#define UHCI_STS_USBINT (1 << 0)

#define TD_CTRL_SPD (1 << 29)
#define TD_CTRL_ERROR_SHIFT 27
#define TD_CTRL_IOS (1 << 25)
#define TD_CTRL_IOC (1 << 24)
#define TD_CTRL_ACTIVE (1 << 23)
#define TD_CTRL_STALL (1 << 22)
#define TD_CTRL_BABBLE (1 << 20)
#define TD_CTRL_NAK (1 << 19)
#define TD_CTRL_TIMEOUT (1 << 18)
#define TD_CTRL_STATUS_MASK (0x3F << 17)

#define UHCI_PORT_RESET (1 << 9)
#define UHCI_PORT_LSDA (1 << 8)
#define UHCI_PORT_ENC (1 << 3)
#define UHCI_PORT_EN (1 << 2)
#define UHCI_PORT_CSC (1 << 1)
#define UHCI_PORT_CCS (1 << 0)

#define NB_PORTS 2

struct UHCIPort {
    USBPort port;
    uint16_t ctrl;
};

// A guest page found to be plain RAM; host null when none is known.
struct UHCIRamPage {
    uint32_t base;
    uint8_t *host;
};

struct UHCIState {
    PCIDevice dev;
    uint16_t cmd;
    uint16_t status;
    uint16_t intr;
    uint16_t frnum;
    uint32_t fl_base_addr;
    uint8_t sof_timing;
    uint8_t status2;
    GORFTimer *frame_timer;
    UHCIPort ports[NB_PORTS];
    uint32_t pending_int_mask;
    uint32_t async_qh;
    uint32_t async_frame_addr;
    USBPacket usb_packet;
    uint8_t usb_buf[2048];
    // Where an IN packet's data went straight to guest RAM, and how much
    // room it had there.
    uint32_t in_buffer;
    int in_len;
    // Pages of descriptors and of packet buffers met in one frame's walk or
    // one completion, forgotten at the start of the next: the memory map
    // may change between them.
    UHCIRamPage schedule_page;
    UHCIRamPage buffer_page;
};

struct UHCI_TD {
    uint32_t link;
    uint32_t ctrl;
    uint32_t token;
    uint32_t buffer;
};

struct UHCI_QH {
    uint32_t link;
    uint32_t el_link;
};

// Links and descriptors walked in one frame at most.
#define UHCI_FRAME_BUDGET 100

// The function's state is the PCIDevice the bus holds at devfn.
void usb_uhci_piix3_init(PCIBus *bus, int devfn);
void usb_uhci_piix4_init(PCIBus *bus, int devfn);
