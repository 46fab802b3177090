/*
 * Keeps the 256-byte configuration space of each PCI function and turns guest writes to it into
 * port and memory mappings. A bus is registered first, then functions on it, then their regions;
 * nothing is mapped until the registers ask for it. Configuration cycles are routed by bus number
 * and devfn to the function's read or write callback. A change to the command register or a
 * declared BAR ends in pci_update_mappings, which compares each region's recorded address with the
 * one the registers now give. Interrupt levels climb from a function's pin through any bridges to
 * a bus that has set_irq, which counts them per line.
 */
#include "dm/hw/pc/pci.h"

#include "dm/cpu_record.h"
#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/pc/nic_models.h"
#include "dm/ioport.h"
#include "dm/settings.h"
#include "dm/neighbour_services.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The bus registered last; secondary buses hang off its next pointer, so a search by number starts
// here.
PCIBus *first_bus;

namespace {

int nbus;
constexpr uint32_t unmapped = 0xFFFFFFFFu;

// Only consumes the saved counters, which keeps the stream in step. The bus's own counts are
// rebuilt as pci_device_load replays each function's pin levels through pci_set_irq.
int pcibus_load(GORFFile *f, void *, int version_id)
{
    if (version_id != 1)
        return -22;
    uint32_t n = gorf_get_be32(f);
    for (uint32_t i = 0; i < n; ++i)
        gorf_get_be32(f);
    return 0;
}

uint32_t bar_offset(int region)
{
    // Region 2 gives 0x18. The ROM needs its own case, since the formula would put slot 6 at 0x28
    // and not at 0x30.
    return region == PCI_ROM_SLOT ? PCI_ROM_ADDRESS : PCI_BASE_ADDRESS_0 + 4 * uint32_t(region);
}

uint32_t read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Where a region of the function would be mapped now, or all ones.
uint32_t region_target(PCIDevice *d, int i, uint16_t cmd)
{
    PCIIORegion *r = &d->io_regions[i];
    uint32_t bar = read_le32(d->config + bar_offset(i));
    uint32_t last;
    if (r->type & PCI_ADDRESS_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO))
            return unmapped;
        // The size is a power of two, so the mask also drops the flag bits: size 0x100 with BAR
        // 0xC101 gives base 0xC100.
        uint32_t base = bar & ~(r->size - 1);
        last = base + r->size - 1;
        // Base 0 counts as not programmed, and ports end at 0xFFFF. While the guest sizes a
        // 0x100-port BAR with all ones, base is 0xFFFFFF00 and the region stays unmapped.
        if (last <= base || base == 0 || last >= 0x10000)
            return unmapped;
        return base;
    }
    if (!(cmd & PCI_COMMAND_MEMORY))
        return unmapped;
    // Bit 0 of the ROM register is its own enable, needed on top of the memory bit in the command
    // register.
    if (i == PCI_ROM_SLOT && !(bar & 1))
        return unmapped;
    uint32_t base = bar & ~(r->size - 1);
    last = base + r->size - 1;
    // A sizing probe of a 0x1000-byte region gives base 0xFFFFF000 and last 0xFFFFFFFF, so it is
    // kept from being mapped at the top of memory.
    if (last <= base || base == 0 || last == 0xFFFFFFFFu)
        return unmapped;
    return base;
}

// Needs r->addr to hold the old address still, so it must run before the new one is stored. The
// region pointer names the claim under which the ports were taken.
void unmap_region(PCIDevice *d, PCIIORegion *r)
{
    if (r->type & PCI_ADDRESS_SPACE_IO) {
        // An IDE function's 4-port region shares its range with the legacy
        // ports; only the one port of its own goes back.
        if (pci_get_word(d->config + PCI_CLASS_DEVICE) == 0x0101 && r->size == 4)
            isa_unassign_ioport_claim(int(r->addr + 2), 1, r);
        else
            isa_unassign_ioport_claim(int(r->addr), int(r->size), r);
    } else {
        unregister_iomem(r->addr);
    }
}

// Can be called after any change to the configuration bytes: a region whose target equals its
// recorded address is left alone, so its map_func isn't called again.
void pci_update_mappings(PCIDevice *d)
{
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    for (int i = 0; i < PCI_NUM_REGIONS; ++i) {
        PCIIORegion *r = &d->io_regions[i];
        if (!r->size)
            continue;
        uint32_t target = region_target(d, i, cmd);
        if (target == r->addr)
            continue;
        if (r->addr != unmapped)
            unmap_region(d, r);
        r->addr = target;
        if (target == unmapped)
            continue;
        // The region's ports are its own claim, so that moving it gives back
        // only what it took.
        ioport_claim_begin(r);
        r->map_func(d, i, target, r->size, r->type);
        ioport_claim_end();
    }
}

// Bytes of the header that only the device itself sets.
bool read_only_byte(uint8_t header_type, uint32_t addr)
{
    if (addr <= 0x03 || (addr >= 0x08 && addr <= 0x0B) || addr == 0x0E || addr == 0x3D)
        return true;
    // 0x80 is the ordinary header with the multi-function bit. Its BAR bytes are closed here
    // because only the dword path in pci_default_write_config may change them; a BAR without a
    // declared region therefore keeps its value.
    if (header_type == 0x00 || header_type == 0x80)
        return (addr >= 0x10 && addr <= 0x27) || (addr >= 0x2C && addr <= 0x33);
    // In the bridge header the ROM register is at 0x38, while 0x10 to 0x27 hold bus numbers and
    // windows that the guest must be able to write.
    return addr >= 0x38 && addr <= 0x3B;
}

void pci_set_irq(void *opaque, int irq_num, int level)
{
    PCIDevice *d = static_cast<PCIDevice *>(opaque);
    // Only the difference reaches the bus count, so setting the same level twice counts once.
    int change = level - d->irq_state[irq_num];
    if (!change)
        return;
    d->irq_state[irq_num] = level;
    PCIBus *bus;
    // A secondary bus has no set_irq. Its map_irq gives the pin on the bridge, and the loop goes
    // on from the bridge's own bus until it meets one that drives lines.
    for (;;) {
        bus = d->bus;
        irq_num = bus->map_irq(d, irq_num);
        if (bus->set_irq)
            break;
        d = bus->parent_dev;
    }
    // A map callback naming a line the bus does not have is a board bug,
    // not something the guest can do.
    if (irq_num < 0 || irq_num >= bus->nirq)
        hw_error("pci_set_irq: bus line %d out of range", irq_num);
    // Pins sharing a line are ORed by counting: with two raised the count is 2, and when one drops
    // it is 1 and the line stays high.
    bus->irq_count[irq_num] += change;
    bus->set_irq(bus->irq_opaque, irq_num, bus->irq_count[irq_num] != 0);
}

PCIBus *find_bus(PCIBus *bus, int bus_num)
{
    while (bus && bus->bus_num != bus_num)
        bus = bus->next;
    return bus;
}

// Bits 23-16 of the address are the bus and bits 15-8 the devfn: 0x80001010 is bus 0, devfn 0x10,
// register 0x10.
PCIDevice *find_function(void *opaque, uint32_t addr)
{
    PCIBus *bus = find_bus(static_cast<PCIBus *>(opaque), int((addr >> 16) & 0xFF));
    return bus ? bus->devices[(addr >> 8) & 0xFF] : nullptr;
}

uint32_t all_ones(int len)
{
    return len == 1 ? 0xFFu : len == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

}  // namespace

PCIBus *pci_register_bus(pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void *irq_opaque,
                         int devfn_min, int nirq)
{
    PCIBus *bus = static_cast<PCIBus *>(gorf_mallocz(sizeof *bus));
    int *count = static_cast<int *>(gorf_mallocz(sizeof(int) * size_t(nirq)));
    if (!bus || !count)
        hw_error("pci_register_bus: out of memory");
    bus->set_irq = set_irq;
    bus->map_irq = map_irq;
    bus->irq_opaque = irq_opaque;
    bus->devfn_min = devfn_min;
    bus->nirq = nirq;
    bus->irq_count = count;
    first_bus = bus;
    // The running number gives each registered bus a section instance of its own. There is no save
    // callback, only a load.
    register_savevm("PCIBUS", nbus++, 1, nullptr, pcibus_load, bus);
    return bus;
}

int pci_bus_num(PCIBus *bus)
{
    return bus->bus_num;
}

// A negative devfn asks for a free slot; a given one is used as it is, replacing whatever the
// table held there. Returns null when no slot is free, the size or devfn is out of range, or
// memory runs out.
PCIDevice *pci_register_device(PCIBus *bus, const char *name, int instance_size, int devfn,
                               PCIConfigReadFunc *config_read, PCIConfigWriteFunc *config_write)
{
    if (devfn < 0) {
        // Steps by 8 to try function 0 of each slot. From devfn_min 0x10 the order is 0x10, 0x18,
        // 0x20, 0x28, then 0x40.
        for (devfn = bus->devfn_min; devfn < 256; devfn += 8) {
            // Slots 6 and 7 are never handed out automatically.
            if (devfn >= 0x30 && devfn <= 0x3F)
                continue;
            if (!bus->devices[devfn])
                break;
        }
        if (devfn >= 256)
            return nullptr;
    }
    // A record smaller than its head would be written past its end.
    if (instance_size < int(sizeof(PCIDevice)) || devfn > 255)
        return nullptr;
    // The caller's larger record begins with the PCIDevice, so one block serves both and the
    // result can be cast back.
    PCIDevice *d = static_cast<PCIDevice *>(gorf_mallocz(size_t(instance_size)));
    if (!d)
        return nullptr;
    d->bus = bus;
    d->devfn = devfn;
    pstrcpy(d->name, sizeof d->name, name);
    d->config_read = config_read ? config_read : pci_default_read_config;
    d->config_write = config_write ? config_write : pci_default_write_config;
    d->irq = gorf_allocate_irqs(pci_set_irq, d, 4);
    bus->devices[devfn] = d;
    return d;
}

// Declares a region without mapping it. A later write to the BAR or command register, or a state
// load, does that through pci_update_mappings.
void pci_register_io_region(PCIDevice *d, int region_num, uint32_t size, int type,
                            PCIMapIORegionFunc *map_func)
{
    if (region_num < 0 || region_num >= PCI_NUM_REGIONS)
        return;
    PCIIORegion *r = &d->io_regions[region_num];
    r->addr = unmapped;
    r->size = size;
    r->type = uint8_t(type);
    r->map_func = map_func;
    // The type goes into the low BAR bits so that the guest can tell ports from memory before it
    // assigns an address.
    write_le32(d->config + bar_offset(region_num), uint32_t(type));
}

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len)
{
    address &= 0xFF;
    // An access that would run past 0xFF is narrowed: a dword at 0xFE returns two bytes and at
    // 0xFF one, with the upper bits 0.
    if (len == 4 && address <= 0xFC)
        return read_le32(d->config + address);
    if ((len == 2 || len == 4) && address <= 0xFE)
        return pci_get_word(d->config + address);
    return d->config[address];
}

void pci_default_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    address &= 0xFF;
    if (len == 4 && ((address >= 0x10 && address < 0x28) || (address >= 0x30 && address < 0x34))) {
        int region = address >= 0x30 ? PCI_ROM_SLOT : int(address - 0x10) >> 2;
        PCIIORegion *r = &d->io_regions[region];
        if (r->size) {
            // The size bits read back as 0, which is how the guest learns the size: all ones
            // written to a 0x100-port BAR reads 0xFFFFFF01. The ROM register keeps bit 0 as
            // written, because that is its enable.
            if (region == PCI_ROM_SLOT)
                val &= ~(r->size - 1) | 1;
            else
                val = (val & ~(r->size - 1)) | r->type;
            write_le32(d->config + address, val);
            pci_update_mappings(d);
            return;
        }
    }
    uint8_t header_type = d->config[PCI_HEADER_TYPE];
    uint32_t addr = address;
    for (int i = 0; i < len && addr <= 0xFF; ++i, ++addr) {
        // A dword of 0xFFFFFFFF at 0x04 stores 0xFF, then 0x07. That mask empties the bytes above,
        // so 0x06 keeps its old value and 0x07 keeps only its old bits 1 and 2.
        if (!read_only_byte(header_type, addr)) {
            // The masks shape the running value, and with it the bytes
            // that follow in the same access.
            if (addr == 0x05)
                val &= 0x07;
            else if (addr == 0x06)
                val = d->config[addr];
            else if (addr == 0x07)
                val = (val & ~0x06u) | (d->config[addr] & 0x06u);
            d->config[addr] = uint8_t(val);
        }
        val >>= 8;
    }
    // True when the access touches byte 4 or 5, the command register, whose enable bits decide
    // whether regions are mapped. A dword at 0x02 counts, a word there does not.
    if (address + uint32_t(len) > 4 && address <= 5)
        pci_update_mappings(d);
}

void pci_data_write(void *opaque, uint32_t addr, uint32_t val, int len)
{
    PCIDevice *d = find_function(opaque, addr);
    if (d)
        d->config_write(d, addr & 0xFF, val, len);
}

uint32_t pci_data_read(void *opaque, uint32_t addr, int len)
{
    PCIDevice *d = find_function(opaque, addr);
    // An empty slot reads as all ones in the access width, which tells a scanning guest that no
    // function is there.
    return d ? d->config_read(d, addr & 0xFF, len) : all_ones(len);
}

void pci_for_each_device(int bus_num, void (*fn)(PCIDevice *d))
{
    PCIBus *bus = find_bus(first_bus, bus_num);
    if (!bus)
        return;
    for (int devfn = 0; devfn < 256; ++devfn)
        if (bus->devices[devfn])
            fn(bus->devices[devfn]);
}

// Only takes the function out of the table, so configuration cycles no longer find it. Its record
// and mappings stay.
void pci_hide_device(PCIDevice *d)
{
    d->bus->devices[d->devfn] = nullptr;
}

void pci_device_save(PCIDevice *s, GORFFile *f)
{
    gorf_put_be32(f, 2);
    gorf_put_buffer(f, s->config, 256);
    for (int i = 0; i < 4; ++i)
        gorf_put_be32(f, uint32_t(s->irq_state[i]));
}

int pci_device_load(PCIDevice *s, GORFFile *f)
{
    uint32_t version = 1;
    // Older streams have no version word here and start with the configuration bytes; version 1
    // carries no pin levels.
    if (loadvm_version_id >= 2) {
        version = gorf_get_be32(f);
        if (version > 2)
            return -22;
    }
    gorf_get_buffer(f, s->config, 256);
    // The bytes were loaded past the write callback and its masks, so the mappings must be brought
    // into line here.
    pci_update_mappings(s);
    if (version >= 2) {
        for (int i = 0; i < 4; ++i) {
            // A saved level is 0 or 1; anything else would skew the bus
            // counts that the wired-OR is made of.
            int level = gorf_get_be32(f) != 0;
            pci_set_irq(s, i, level);
        }
    }
    return 0;
}

// For sections that hold the bare configuration bytes, with neither a version word nor pin levels.
int generic_pci_load(GORFFile *f, void *opaque, int)
{
    PCIDevice *s = static_cast<PCIDevice *>(opaque);
    gorf_get_buffer(f, s->config, 256);
    pci_update_mappings(s);
    return 0;
}

// The model name must match exactly. Both "?" and an unknown name end the process.
void pci_nic_init(PCIBus *bus, NICInfo *nd, int devfn)
{
    struct model {
        const char *name;
        void (*init)(PCIBus *, NICInfo *, int);
    };
    static const model models[] = {
        {"ne2k_pci", pci_ne2000_init},   {"i82551", pci_i82551_init},
        {"i82557b", pci_i82557b_init},   {"i82559er", pci_i82559er_init},
        {"rtl8139", pci_rtl8139_init},   {"e1000", pci_e1000_init},
        {"pcnet", pci_pcnet_init},
    };
    for (const model &m : models) {
        if (!strcmp(nd->model, m.name)) {
            m.init(bus, nd, devfn);
            return;
        }
    }
    if (!strcmp(nd->model, "?")) {
        fprintf(stderr, "gorf: Supported PCI NICs: i82551 i82557b i82559er ne2k_pci pcnet "
                        "rtl8139 e1000\n");
        exit(1);
    }
    fprintf(stderr, "gorf: Unsupported NIC: %s\n", nd->model);
    exit(1);
}

void pci_unplug_netifs(void)
{
    PCIBus *bus = first_bus;
    if (!bus)
        return;
    for (int devfn = 0; devfn < 256; ++devfn) {
        PCIDevice *d = bus->devices[devfn];
        // Class word 0x0200 is an Ethernet controller. Only first_bus is scanned, not the buses
        // behind bridges.
        if (!d || pci_get_word(d->config + PCI_CLASS_DEVICE) != 0x0200)
            continue;
        bus->devices[devfn] = nullptr;
        for (int i = 0; i < PCI_NUM_REGIONS; ++i) {
            PCIIORegion *r = &d->io_regions[i];
            if (r->addr == unmapped || !r->size)
                continue;
            fprintf(logfile, "region type %d at [%x,%x).\n", r->type, r->addr,
                    r->addr + r->size);
            if (r->type & PCI_ADDRESS_SPACE_IO)
                isa_unassign_ioport_claim(int(r->addr), int(r->size), r);
            else if (r->type == PCI_ADDRESS_SPACE_MEM)
                unregister_iomem(r->addr);
        }
    }
}
