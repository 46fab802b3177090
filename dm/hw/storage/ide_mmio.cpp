// The memory-mapped IDE channel: register n of the task file at n × 16, the
// alternate status and device control at registers 8 and 22, the data port
// at register 0 for 16- and 32-bit accesses.
#include "dm/hw/storage/ide_mmio.h"

#include "dm/cutils.h"
#include "dm/guest_memory.h"
#include "dm/hw/storage/ide.h"

namespace {

// Translates memory accesses into calls on the port-style register functions of an IDE channel.
// pmac_ide_init allocates the channel's two drives and registers their address as the opaque value
// the handlers pass on. Byte accesses reach the task file and control registers, wider ones just
// the data port. Address bits 4 to 8 select the register, so 0x70 gives 7, 0x160 gives 22 and
// 0x200 wraps round to 0.
int ide_mmio_register(uint64_t addr)
{
    return int((addr >> 4) & 0x1F);
}

bool is_control(int reg)
{
    return reg == 8 || reg == 22;
}

uint32_t ide_mmio_readb(void *opaque, uint64_t addr)
{
    int reg = ide_mmio_register(addr);
    if (reg >= 1 && reg <= 7)
        return ide_ioport_read(opaque, uint32_t(reg));
    if (is_control(reg))
        return ide_status_read(opaque, 0);
    // Register 0 ends up here too, since the data port answers only wider accesses.
    return 0xFF;
}

void ide_mmio_writeb(void *opaque, uint64_t addr, uint32_t val)
{
    int reg = ide_mmio_register(addr);
    if (reg >= 1 && reg <= 7)
        ide_ioport_write(opaque, uint32_t(reg), val & 0xFF);
    else if (is_control(reg))
        ide_cmd_write(opaque, 0, val & 0xFF);
}

uint32_t ide_mmio_readw(void *opaque, uint64_t addr)
{
    return ide_mmio_register(addr) == 0 ? ide_data_readw(opaque, 0) : 0xFFFF;
}

void ide_mmio_writew(void *opaque, uint64_t addr, uint32_t val)
{
    if (ide_mmio_register(addr) == 0)
        ide_data_writew(opaque, 0, val & 0xFFFF);
}

uint32_t ide_mmio_readl(void *opaque, uint64_t addr)
{
    return ide_mmio_register(addr) == 0 ? ide_data_readl(opaque, 0) : 0xFFFFFFFFu;
}

void ide_mmio_writel(void *opaque, uint64_t addr, uint32_t val)
{
    if (ide_mmio_register(addr) == 0)
        ide_data_writel(opaque, 0, val);
}

// The order is by access width: 8, 16, then 32 bits.
CPUReadMemoryFunc *ide_mmio_read[3] = {ide_mmio_readb, ide_mmio_readw, ide_mmio_readl};
CPUWriteMemoryFunc *ide_mmio_write[3] = {ide_mmio_writeb, ide_mmio_writew, ide_mmio_writel};

}  // namespace

int pmac_ide_init(BlockDriverState **hd_table, gorf_irq irq)
{
    // The block must outlive the mapping, because the handlers keep using it through opaque.
    IDEState *ide_if = static_cast<IDEState *>(gorf_mallocz(sizeof(IDEState) * 2));
    if (!ide_if)
        return -1;
    ide_init2(ide_if, hd_table[0], hd_table[1], irq);
    return cpu_register_io_memory(0, ide_mmio_read, ide_mmio_write, ide_if);
}
