// The PCI bus core: buses, functions with their 256-byte configuration
// spaces, BAR decoding into port and memory mappings, and the routing of
// each function's four interrupt pins up to the bus owner.
#pragma once

#include "dm/hw/pc/irq.h"

#include <stdint.h>

struct GORFFile;
struct NICInfo;
struct PCIBus;
struct PCIDevice;

// Through pci_data_write and pci_data_read the address arrives as a register offset from 0 to
// 0xFF, with bus and devfn already removed.
typedef void PCIConfigWriteFunc(PCIDevice *pci_dev, uint32_t address, uint32_t data, int len);
typedef uint32_t PCIConfigReadFunc(PCIDevice *pci_dev, uint32_t address, int len);
// Called with a valid address each time the region gets a new place, after the old one was given
// up. Ports registered inside it belong to the region's claim.
typedef void PCIMapIORegionFunc(PCIDevice *pci_dev, int region_num, uint32_t addr,
                                uint32_t size, int type);
typedef void (*pci_set_irq_fn)(void *opaque, int irq_num, int level);
// Returns the line number on a bus that has set_irq, or the bridge's pin on a secondary bus.
typedef int (*pci_map_irq_fn)(PCIDevice *pci_dev, int irq_num);

#define PCI_ADDRESS_SPACE_MEM 0x00
#define PCI_ADDRESS_SPACE_IO 0x01
#define PCI_ADDRESS_SPACE_MEM_PREFETCH 0x08

// Six BARs and the expansion ROM, which takes the last index.
#define PCI_NUM_REGIONS 7
#define PCI_ROM_SLOT 6

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_STATUS 0x06
#define PCI_REVISION 0x08
#define PCI_CLASS_PROG 0x09
// Read as a word, with the base class in the high byte: 0x0200 is base class 2, subclass 0.
#define PCI_CLASS_DEVICE 0x0a
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d

struct PCIIORegion {
    uint32_t addr;  // all ones while unmapped
    uint32_t size;  // a power of two; 0 = not declared
    // PCI_ADDRESS_SPACE flags, which are also the low bits the guest reads in the BAR.
    uint8_t type;
    PCIMapIORegionFunc *map_func;
};

// A device with more state puts this first in its own record and passes the full size to
// pci_register_device, so pointers to the two can be cast to each other.
struct PCIDevice {
    uint8_t config[256];
    PCIBus *bus;
    int devfn;
    char name[64];
    PCIIORegion io_regions[PCI_NUM_REGIONS];
    // Filled with the default handlers when the device gives none, so callers need no null check.
    PCIConfigReadFunc *config_read;
    PCIConfigWriteFunc *config_write;
    gorf_irq *irq;     // pins INTA to INTD
    int irq_state[4];  // the last level set on each pin
};

// Either a bus that drives interrupt lines, with set_irq, nirq and irq_count filled in, or a
// secondary bus behind a bridge, with parent_dev set and set_irq null.
struct PCIBus {
    int bus_num;
    int devfn_min;
    pci_set_irq_fn set_irq;
    pci_map_irq_fn map_irq;
    void *irq_opaque;
    // Indexed by devfn, slot times 8 plus function; null where nothing answers.
    PCIDevice *devices[256];
    PCIDevice *parent_dev;
    PCIBus *next;
    int nirq;
    // One entry per line, holding the sum of the pin levels routed to it; the line is high while
    // it is not 0.
    int *irq_count;
};

extern PCIBus *first_bus;

PCIBus *pci_register_bus(pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void *irq_opaque,
                         int devfn_min, int nirq);
int pci_bus_num(PCIBus *bus);
PCIDevice *pci_register_device(PCIBus *bus, const char *name, int instance_size, int devfn,
                               PCIConfigReadFunc *config_read, PCIConfigWriteFunc *config_write);
void pci_register_io_region(PCIDevice *pci_dev, int region_num, uint32_t size, int type,
                            PCIMapIORegionFunc *map_func);
uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len);
void pci_default_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len);
void pci_data_write(void *opaque, uint32_t addr, uint32_t val, int len);
uint32_t pci_data_read(void *opaque, uint32_t addr, int len);
void pci_for_each_device(int bus_num, void (*fn)(PCIDevice *d));
void pci_info(void);
void pci_hide_device(PCIDevice *d);

void pci_device_save(PCIDevice *s, GORFFile *f);
int pci_device_load(PCIDevice *s, GORFFile *f);
int generic_pci_load(GORFFile *f, void *opaque, int version_id);

void pci_nic_init(PCIBus *bus, NICInfo *nd, int devfn);
void pci_unplug_netifs(void);

PCIBus *pci_bridge_init(PCIBus *bus, int devfn, uint32_t id, pci_map_irq_fn map_irq,
                        const char *name);
int pt_chk_bar_overlap(PCIBus *bus, int devfn, uint32_t addr, uint32_t size);

// Configuration-space fields are little-endian.
static inline void pci_set_word(uint8_t *config, uint16_t value)
{
    config[0] = uint8_t(value);
    config[1] = uint8_t(value >> 8);
}
static inline uint16_t pci_get_word(const uint8_t *config)
{
    // Bytes 00 02 give 0x0200. Byte access also works at odd offsets and on any host byte order.
    return uint16_t(config[0] | config[1] << 8);
}
