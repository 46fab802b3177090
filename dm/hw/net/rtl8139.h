// The RTL8139C+ adapter: a 256-byte register window behind an I/O and a
// memory BAR, receiving into a ring buffer (C mode) or descriptor rings (C+
// mode) in guest memory, with a 93C46 EEPROM on Cfg9346 and a 33 MHz timer.
// The parts below are shared by the adapter's files. Main thread only.
#pragma once

#include "dm/hw/pc/irq.h"
#include "dm/hw/pc/pci.h"

#include <stdint.h>

struct GORFFile;
struct GORFTimer;
struct NICInfo;
struct VLANClientState;

enum Chip9346Mode {
    Chip9346_none = 0,
    Chip9346_enter_command_mode,
    Chip9346_read_command,
    Chip9346_data_read,
    Chip9346_data_write,
    Chip9346_data_write_all,
};

// Word-organised storage: 64 entries of 16 bits, 128 bytes in all. It sits inside RTL8139State,
// but prom9346_save and prom9346_load take it on its own.
struct EEprom9346 {
    uint16_t contents[64];
    int mode;
    uint32_t tick;
    uint8_t address;
    uint16_t input;
    uint16_t output;
    uint8_t eecs;
    uint8_t eesk;
    uint8_t eedi;
    uint8_t eedo;
};

// The field widths add up to 64 bytes, the size of the image rtl8139_tally_counters_dump writes.
// Dump, save and load all walk tally_layout in rtl8139_cplus.cpp, so a field added or resized here
// needs the matching entry there.
struct RTL8139TallyCounters {
    uint64_t TxOk;
    uint64_t RxOk;
    uint64_t TxERR;
    uint32_t RxERR;
    uint16_t MissPkt;
    uint16_t FAE;
    uint32_t Tx1Col;
    uint32_t TxMCol;
    uint64_t RxOkPhy;
    uint64_t RxOkBrd;
    uint32_t RxOkMul;
    uint16_t TxAbt;
    uint16_t TxUndrn;
};

struct RTL8139State {
    uint8_t phys[8];
    uint8_t mult[8];
    uint32_t TxStatus[4];
    // For C+ transmit the first two entries are the low and high halves of the ring's base:
    // TxAddr[0] = 0x1000 with TxAddr[1] = 1 gives 0x100001000.
    uint32_t TxAddr[4];
    uint32_t RxBuf;
    uint32_t RxBufferSize;
    uint32_t RxBufPtr;
    uint32_t RxBufAddr;
    uint16_t IntrStatus;
    uint16_t IntrMask;
    uint32_t TxConfig;
    uint32_t RxConfig;
    uint32_t RxMissed;
    uint16_t CSCR;
    uint8_t Cfg9346;
    uint8_t Config0;
    uint8_t Config1;
    uint8_t Config3;
    uint8_t Config4;
    uint8_t Config5;
    uint8_t clock_enabled;
    uint8_t bChipCmdState;
    uint16_t MultiIntr;
    uint16_t BasicModeCtrl;
    uint16_t BasicModeStatus;
    uint16_t NWayAdvert;
    uint16_t NWayLPAR;
    uint16_t NWayExpansion;
    uint16_t CpCmd;
    uint8_t TxThresh;
    PCIDevice *pci_dev;
    VLANClientState *vc;
    uint8_t macaddr[6];
    int rtl8139_mmio_io_addr;
    uint32_t currTxDesc;
    uint32_t currCPlusRxDesc;
    // An index, not a byte offset: descriptors are 16 bytes, so index 3 lies 48 bytes into the
    // ring.
    uint32_t currCPlusTxDesc;
    uint32_t RxRingAddrLO;
    uint32_t RxRingAddrHI;
    EEprom9346 eeprom;
    uint32_t TCTR;
    uint32_t TimerInt;
    int64_t TCTR_base;
    RTL8139TallyCounters tally_counters;
    // Heap buffer owned by the state, allocated when a descriptor first needs it. It is detached
    // while a finished frame is being sent, so code reached from the send finds null here.
    uint8_t *cplus_txbuffer;
    // Allocated capacity, not the frame's length; 0 when the transmitter leaves no buffer here.
    int cplus_txbuffer_len;
    // Bytes gathered so far, and so the place where the next descriptor's data goes.
    int cplus_txbuffer_offset;
    GORFTimer *timer;
    int cplus_tx_running;  // a descriptor's DMA may reach our own registers
};

struct PCIRTL8139State {
    PCIDevice dev;
    RTL8139State rtl8139;
};

void pci_rtl8139_init(PCIBus *bus, NICInfo *nd, int devfn);

enum : uint16_t {
    RxOK = 0x0001,
    RxErr = 0x0002,
    TxOK = 0x0004,
    TxErr = 0x0008,
    RxOverflow = 0x0010,
    PCSTimeout = 0x4000,
};
enum : uint8_t { RxBufEmpty = 0x01, CmdTxEnb = 0x04, CmdRxEnb = 0x08, CmdReset = 0x10 };
enum : uint32_t {
    AcceptAllPhys = 0x01,
    AcceptMyPhys = 0x02,
    AcceptMulticast = 0x04,
    AcceptBroadcast = 0x08,
    RxNoWrap = 0x80,
};
enum : uint32_t {
    TxHostOwns = 0x2000,
    TxUnderrun = 0x4000,
    TxStatOK = 0x8000,
    TxAborted = 0x40000000,
};
enum : uint16_t {
    RxStatusOK = 0x0001,
    RxBroadcast = 0x2000,
    RxPhysical = 0x4000,
    RxMulticast = 0x8000,
};
enum : uint16_t { CPlusTxEnb = 0x0001, CPlusRxEnb = 0x0002 };
constexpr uint32_t TxLoopBack = 0x60000;

// C+ rings hold at most this many descriptors.
constexpr uint32_t CPLUS_RING_SIZE = 64;

void rtl8139_update_irq(RTL8139State *s);
int rtl8139_receiver_enabled(const RTL8139State *s);
int rtl8139_transmitter_enabled(const RTL8139State *s);
int rtl8139_cp_receiver_enabled(const RTL8139State *s);
// C+ transmit needs both this and rtl8139_transmitter_enabled, and asks again before each
// descriptor.
int rtl8139_cp_transmitter_enabled(const RTL8139State *s);

// Receive (rtl8139_rx.cpp).
void rtl8139_do_receive(void *opaque, const uint8_t *buf, int size, int do_interrupt);
void rtl8139_receive(void *opaque, const uint8_t *buf, int size);
int rtl8139_can_receive(void *opaque);
// The C+ sender passes a stack buffer for segments and a heap buffer it later reuses or frees, so
// buf must not be kept past the return. size is 0 in the closing call after a segmented send.
void rtl8139_transfer_frame(RTL8139State *s, const uint8_t *buf, int size, int do_interrupt);

// C+ transmit, offloads and the tally dump (rtl8139_cplus.cpp).
void rtl8139_cplus_transmit(RTL8139State *s);
void rtl8139_tally_counters_clear(RTL8139TallyCounters *counters);
void rtl8139_tally_counters_dump(RTL8139State *s, uint64_t address);
void rtl8139_tally_counters_save(GORFFile *f, const RTL8139TallyCounters *counters);
// Reads the fields in the order and widths rtl8139_tally_counters_save wrote them; the stream
// carries no tags to resynchronise on.
void rtl8139_tally_counters_load(GORFFile *f, RTL8139TallyCounters *counters);

// The EEPROM behind Cfg9346 (rtl8139_eeprom.cpp).
void prom9346_set_wire(RTL8139State *s, int eecs, int eesk, int eedi);
int prom9346_get_wire(const RTL8139State *s);
void prom9346_reset(RTL8139State *s);
void prom9346_save(GORFFile *f, const EEprom9346 *eeprom);
void prom9346_load(GORFFile *f, EEprom9346 *eeprom);
