/*
 * Maps guest-physical memory onto I/O ports: handlers for three access widths derive the port from
 * the address and make the port access of the same width. isa_mmio_init registers them once and
 * maps a window per call.
 */
#include "dm/hw/pc/isa_mmio.h"

#include "dm/guest_memory.h"
#include "dm/ioport.h"

namespace {

int isa_mmio_iomemtype;

// The port comes from the address, not from the offset in the window: 0xE0000124 is port 0x124
// whatever the base.
int port_of(uint64_t addr)
{
    return int(addr & 0xFFFF);
}

void isa_mmio_writeb(void *, uint64_t addr, uint32_t val) { cpu_outb(nullptr, port_of(addr), int(val)); }
void isa_mmio_writew(void *, uint64_t addr, uint32_t val) { cpu_outw(nullptr, port_of(addr), int(val)); }
void isa_mmio_writel(void *, uint64_t addr, uint32_t val) { cpu_outl(nullptr, port_of(addr), int(val)); }
uint32_t isa_mmio_readb(void *, uint64_t addr) { return uint32_t(cpu_inb(nullptr, port_of(addr))); }
uint32_t isa_mmio_readw(void *, uint64_t addr) { return uint32_t(cpu_inw(nullptr, port_of(addr))); }
uint32_t isa_mmio_readl(void *, uint64_t addr) { return uint32_t(cpu_inl(nullptr, port_of(addr))); }

// Both tables are ordered by access width: byte, word, long.
CPUReadMemoryFunc *isa_mmio_read[3] = {isa_mmio_readb, isa_mmio_readw, isa_mmio_readl};
CPUWriteMemoryFunc *isa_mmio_write[3] = {isa_mmio_writeb, isa_mmio_writew, isa_mmio_writel};

}  // namespace

void isa_mmio_init(uint64_t base, uint32_t size)
{
    // The handlers keep no state, so later windows reuse the first registration.
    if (!isa_mmio_iomemtype) {
        int index = cpu_register_io_memory(0, isa_mmio_read, isa_mmio_write, nullptr);
        if (index < 0)
            return;  // every handler set is taken: no window
        isa_mmio_iomemtype = index;
    }
    cpu_register_physical_memory(base, size, uint32_t(isa_mmio_iomemtype));
}
