// The PIIX3 IDE function: two channels at the legacy ports and its
// bus-master DMA block, which walks the guest's PRD tables between a drive's
// transfer buffer and guest memory.
#include "dm/hw/storage/piix_ide.h"

#include "dm/cpu_record.h"
#include "dm/drive_table.h"
#include "dm/guest_memory.h"
#include "dm/ioport.h"
#include "dm/savevm.h"
#include "dm/vyrstore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A transfer starts once two things have happened, in either order: the drive code hands its
// callback to ide_dma_start, and the guest sets the start bit through bmdma_cmd_writeb. The
// callback is both first step and completion: it finishes the previous chunk, prepares the next
// and submits a block request that calls it again, until nsector is 0, the PRD table runs out or
// an error occurs. BMDMAState carries the run, and a null ide_if in it means no drive is being
// served. The rest sets up the PCI functions, saves and loads their state, and detaches hard
// disks.
PCIIDEState *principal_ide_controller;

// Completion steps that have run. A format may complete a request inside
// the submitting call; its handle is then no longer the channel's.
static unsigned dma_steps_run;

// Stores the handle only if no step ran since steps_before was taken. A step that ran inside the
// submit may have ended the run or stored the handle of a newer request, which this older one must
// not overwrite.
static void bm_submitted(BMDMAState *bm, unsigned steps_before, BlockDriverAIOCB *acb)
{
    if (dma_steps_run == steps_before)
        bm->aiocb = acb;
}

BlockDriverAIOCB *bmdma_aio_read(BMDMAState *bm, int64_t sector_num, uint8_t *buf,
                                 int nb_sectors, BlockDriverCompletionFunc *cb)
{
    unsigned before = dma_steps_run;
    BlockDriverAIOCB *acb = bdrv_aio_read(bm->ide_if->bs, sector_num, buf, nb_sectors, cb, bm);
    if (acb)
        bm_submitted(bm, before, acb);
    return acb;
}

// The first call in each completion callback here. The finished request's handle is dropped so
// that it is not cancelled later, and a null result tells the callback that the run was stopped
// meanwhile and it must do nothing.
IDEState *bm_step_drive(BMDMAState *bm)
{
    dma_steps_run++;
    bm->aiocb = nullptr;
    return bm->ide_if;
}

void ide_dma_start(IDEState *s, BlockDriverCompletionFunc *dma_cb)
{
    BMDMAState *bm = s->bmdma;
    if (!bm)
        return;
    if ((bm->status & BM_STATUS_DMAING) && bm->ide_if) {
        fprintf(stderr, "ide_dma_start error: dma transfer already in progress!\n");
        return;
    }
    bm->ide_if = s;
    bm->dma_cb = dma_cb;
    // A zero cur_prd_len makes dma_buf_rw fetch a descriptor before it moves the first byte.
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    // If the guest set the start bit first, the transfer begins here; otherwise bmdma_cmd_writeb
    // calls dma_cb once the bit is set.
    if (bm->status & BM_STATUS_DMAING)
        bm->dma_cb(bm, 0);
}

// Ends a run. Clearing dma_cb keeps a later start bit from running the old callback, and clearing
// ide_if lets ide_dma_start accept the next command.
void ide_dma_eot(BMDMAState *bm)
{
    bm->status &= ~BM_STATUS_DMAING;
    bm->status |= BM_STATUS_INT;
    bm->dma_cb = nullptr;
    bm->ide_if = nullptr;
    bm->aiocb = nullptr;
}

void ide_dma_error(IDEState *s)
{
    ide_transfer_stop(s);
    s->error = ABRT_ERR;
    s->status = READY_STAT | ERR_STAT;
    ide_set_irq(s);
}

// Loads the next 8-byte descriptor, or returns false after the one marked last or after 4096 bytes
// of table, which is 512 entries. The limit also ends the walk of a table that has no end mark.
static bool prd_fetch(BMDMAState *bm)
{
    if (bm->cur_prd_last || bm->cur_addr - bm->addr >= 4096)
        return false;
    uint32_t entry[2];
    cpu_physical_memory_read(bm->cur_addr, entry, 8);
    bm->cur_addr += 8;
    // Bit 0 of the count is ignored, and a count of 0 stands for 64 KiB. For example, 0x80000200
    // gives 512 bytes and, through bit 31, marks the last descriptor.
    uint32_t len = entry[1] & 0xFFFE;
    bm->cur_prd_len = len ? len : 0x10000;
    bm->cur_prd_addr = entry[0];
    bm->cur_prd_last = entry[1] & 0x80000000;
    return true;
}

// Moves io_buffer from io_buffer_index up to io_buffer_size and returns 0 if the table ends first.
// A nonzero is_write stores into guest memory, as a disk read needs. Descriptor state stays in bm
// between calls, so one descriptor may span several chunks, and a 4096-byte chunk may use one of
// 1024 and then one of 3072 bytes.
int dma_buf_rw(BMDMAState *bm, int is_write)
{
    IDEState *s = bm->ide_if;
    while (s->io_buffer_index < s->io_buffer_size) {
        if (bm->cur_prd_len == 0 && !prd_fetch(bm))
            return 0;
        uint32_t l = uint32_t(s->io_buffer_size - s->io_buffer_index);
        if (l > bm->cur_prd_len)
            l = bm->cur_prd_len;
        cpu_physical_memory_rw(bm->cur_prd_addr, s->io_buffer + s->io_buffer_index, int(l),
                               is_write);
        bm->cur_prd_addr += l;
        bm->cur_prd_len -= l;
        s->io_buffer_index += int(l);
    }
    return 1;
}

static int dma_chunk(IDEState *s)
{
    return s->nsector < uint32_t(IDE_DMA_BUF_SECTORS) ? int(s->nsector) : IDE_DMA_BUF_SECTORS;
}

// Advances the drive past the sectors of the chunk just moved.
static void dma_advance(IDEState *s)
{
    // io_buffer_size still holds the size of the previous chunk; if it is 0, no chunk has been
    // moved and the position stays.
    int n = s->io_buffer_size / 512;
    if (n > 0) {
        ide_set_sector(s, ide_get_sector(s) + n);
        s->nsector -= n;
    }
}

// The read's step, entered with ret 0 to start and again after each block request. The previous
// chunk is copied to the guest first, because the next request fills the same io_buffer.
void ide_read_dma_cb(void *opaque, int ret)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    IDEState *s = bm_step_drive(bm);
    if (!s)
        return;
    if (ret < 0) {
        ide_dma_error(s);
        return;
    }
    if (!s->bs) {
        ide_dma_eot(bm);
        return;
    }
    int n = s->io_buffer_size / 512;
    dma_advance(s);
    if (n > 0 && !dma_buf_rw(bm, 1)) {
        ide_dma_eot(bm);
        return;
    }
    if (s->nsector == 0) {
        s->status = READY_STAT | SEEK_STAT;
        ide_set_irq(s);
        ide_dma_eot(bm);
        return;
    }
    n = dma_chunk(s);
    s->io_buffer_index = 0;
    s->io_buffer_size = n * 512;
    if (!bmdma_aio_read(bm, ide_get_sector(s), s->io_buffer, n, ide_read_dma_cb))
        ide_read_dma_cb(bm, -1);
}

static void ide_write_flush_cb(void *opaque, int ret)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    IDEState *s = bm_step_drive(bm);
    if (!s)
        return;
    if (ret) {
        ide_dma_error(s);
        return;
    }
    s->status = READY_STAT | SEEK_STAT;
    ide_set_irq(s);
    ide_dma_eot(bm);
}

// The write's step. Unlike the read, it gathers guest data into io_buffer before the request, and
// the position advances only when that request has completed.
void ide_write_dma_cb(void *opaque, int ret)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    IDEState *s = bm_step_drive(bm);
    if (!s)
        return;
    if (ret < 0) {
        ide_dma_error(s);
        return;
    }
    if (!s->bs) {
        ide_dma_eot(bm);
        return;
    }
    dma_advance(s);
    // Taken after bm_step_drive has counted this step; an earlier value would never match in
    // bm_submitted, and a later stop would have no handle to cancel.
    unsigned before = dma_steps_run;
    if (s->nsector == 0) {
        if (s->write_cache) {
            s->status = READY_STAT | SEEK_STAT;
            ide_set_irq(s);
            ide_dma_eot(bm);
            return;
        }
        BlockDriverAIOCB *acb = bdrv_aio_flush(s->bs, ide_write_flush_cb, bm);
        if (!acb) {
            ide_write_flush_cb(bm, -1);
            return;
        }
        bm_submitted(bm, before, acb);
        return;
    }
    int n = dma_chunk(s);
    s->io_buffer_size = n * 512;
    s->io_buffer_index = 0;
    // A table too short for the chunk ends the run before any of this chunk is written to the
    // image.
    if (!dma_buf_rw(bm, 0)) {
        ide_dma_eot(bm);
        return;
    }
    BlockDriverAIOCB *acb =
        bdrv_aio_write(s->bs, ide_get_sector(s), s->io_buffer, n, ide_write_dma_cb, bm);
    if (!acb) {
        ide_write_dma_cb(bm, -1);
        return;
    }
    bm_submitted(bm, before, acb);
}

static void bmdma_cmd_writeb(void *opaque, uint32_t, uint32_t val)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if (!(val & BM_CMD_START)) {
        if (bm->status & BM_STATUS_DMAING) {
            // The run is cleared before the cancel, so a callback that runs during bdrv_aio_cancel
            // finds no drive and returns.
            bm->status &= ~BM_STATUS_DMAING;
            bm->ide_if = nullptr;
            bm->dma_cb = nullptr;
            if (bm->aiocb) {
                bdrv_aio_cancel(bm->aiocb);
                bm->aiocb = nullptr;
            }
        }
    } else if (!(bm->status & BM_STATUS_DMAING)) {
        bm->status |= BM_STATUS_DMAING;
        if (bm->dma_cb)
            bm->dma_cb(bm, 0);
    }
    bm->cmd = uint8_t(val & 0x09);
}

// The CMD646's configuration bytes that its bus-master block shows: the
// interrupt and mode byte, and the channel's timing byte.
static uint8_t *cmd646_bm_config(BMDMAState *bm, uint32_t addr)
{
    PCIIDEState *d = bm->pci_dev;
    if (!d || d->type != 1)
        return nullptr;
    if ((addr & 3) == 1)
        return &d->dev.config[CMD646_MRDMODE];
    return &d->dev.config[bm == &d->bmdma[0] ? 0x73 : 0x7B];
}

static uint32_t bmdma_readb(void *opaque, uint32_t addr)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    switch (addr & 3) {
    case 0:
        return bm->cmd;
    case 2:
        return bm->status;
    default: {
        uint8_t *c = cmd646_bm_config(bm, addr);
        return c ? *c : 0xFF;
    }
    }
}

static void bmdma_writeb(void *opaque, uint32_t addr, uint32_t val)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if ((addr & 3) == 2) {
        // Bits 5 and 6 take the written value, bit 0 keeps its own, and bits 1 and 2 are cleared
        // by writing 1. With status 0x05, writing 0x64 leaves 0x61.
        bm->status = uint8_t((val & 0x60) | (bm->status & 0x01) | (bm->status & ~val & 0x06));
        return;
    }
    uint8_t *c = cmd646_bm_config(bm, addr);
    if (!c)
        return;
    if ((addr & 3) == 1) {
        *c = uint8_t((*c & ~0x30) | (val & 0x30));
        cmd646_update_irq(bm->pci_dev);
    } else {
        *c = uint8_t(val);
    }
}

// The PRD address at offsets 4 to 7, in any width.
static uint32_t bmdma_addr_read(BMDMAState *bm, uint32_t addr, int size)
{
    int shift = (addr & 3) * 8;
    // The 4-byte case is separate because shifting a 32-bit value by 32 is undefined. With addr
    // 0x12345678, a byte read at offset 1 gives 0x56.
    uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    return (bm->addr >> shift) & mask;
}

// Merges a partial write into the table address, clears the low two bits and restarts the walk
// there. With addr 0x12345678, the word 0xABCD at offset 2 gives 0xABCD5678.
static void bmdma_addr_write(BMDMAState *bm, uint32_t addr, uint32_t val, int size)
{
    int shift = (addr & 3) * 8;
    uint32_t mask = size == 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift;
    bm->addr = ((bm->addr & ~mask) | ((val << shift) & mask)) & ~3u;
    bm->cur_addr = bm->addr;
}

static uint32_t bmdma_addr_readb(void *o, uint32_t a) { return bmdma_addr_read(static_cast<BMDMAState *>(o), a, 1); }
static uint32_t bmdma_addr_readw(void *o, uint32_t a) { return bmdma_addr_read(static_cast<BMDMAState *>(o), a, 2); }
static uint32_t bmdma_addr_readl(void *o, uint32_t a) { return bmdma_addr_read(static_cast<BMDMAState *>(o), a, 4); }
static void bmdma_addr_writeb(void *o, uint32_t a, uint32_t v) { bmdma_addr_write(static_cast<BMDMAState *>(o), a, v, 1); }
static void bmdma_addr_writew(void *o, uint32_t a, uint32_t v) { bmdma_addr_write(static_cast<BMDMAState *>(o), a, v, 2); }
static void bmdma_addr_writel(void *o, uint32_t a, uint32_t v) { bmdma_addr_write(static_cast<BMDMAState *>(o), a, v, 4); }

// Gives each channel 8 ports, the second channel's starting at addr + 8, and makes its two drives
// share one BMDMAState. The cast needs dev to stay the first member of PCIIDEState.
void bmdma_map(PCIDevice *pci_dev, int, uint32_t addr, uint32_t, int)
{
    PCIIDEState *d = reinterpret_cast<PCIIDEState *>(pci_dev);
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &d->bmdma[i];
        d->ide_if[2 * i].bmdma = bm;
        d->ide_if[2 * i + 1].bmdma = bm;
        bm->pci_dev = d;
        int base = int(addr) + 8 * i;
        register_ioport_write(base, 1, 1, bmdma_cmd_writeb, bm);
        register_ioport_write(base + 1, 3, 1, bmdma_writeb, bm);
        register_ioport_read(base, 4, 1, bmdma_readb, bm);
        register_ioport_read(base + 4, 4, 1, bmdma_addr_readb, bm);
        register_ioport_read(base + 4, 4, 2, bmdma_addr_readw, bm);
        register_ioport_read(base + 4, 4, 4, bmdma_addr_readl, bm);
        register_ioport_write(base + 4, 4, 1, bmdma_addr_writeb, bm);
        register_ioport_write(base + 4, 4, 2, bmdma_addr_writew, bm);
        register_ioport_write(base + 4, 4, 4, bmdma_addr_writel, bm);
    }
}

// The order of the fields is the stream format and must match pci_ide_load. cur_drive is a
// pointer, so it is stored as 0 or 1 within its channel.
static void pci_ide_save(GORFFile *f, void *opaque)
{
    PCIIDEState *d = static_cast<PCIIDEState *>(opaque);
    pci_device_save(&d->dev, f);
    for (BMDMAState &bm : d->bmdma) {
        gorf_put_byte(f, bm.cmd);
        gorf_put_byte(f, bm.status);
        gorf_put_be32(f, bm.addr);
    }
    for (int i = 0; i < 2; i++) {
        IDEState *s = &d->ide_if[i * 2];
        gorf_put_byte(f, s->cmd);
        gorf_put_byte(f, s->cur_drive != s);
    }
    for (IDEState &s : d->ide_if)
        ide_save(f, &s);
}

static int pci_ide_load(GORFFile *f, void *opaque, int version_id)
{
    PCIIDEState *d = static_cast<PCIIDEState *>(opaque);
    if (version_id != 1 && version_id != 2)
        return -22;
    int ret = pci_device_load(&d->dev, f);
    if (ret < 0)
        return ret;
    for (BMDMAState &bm : d->bmdma) {
        bm.cmd = uint8_t(gorf_get_byte(f));
        bm.status = uint8_t(gorf_get_byte(f));
        bm.addr = gorf_get_be32(f) & ~3u;
        // The walk position is not in the stream, so it goes back to the table's beginning.
        bm.cur_addr = bm.addr;
    }
    for (int i = 0; i < 2; i++) {
        IDEState *s = &d->ide_if[i * 2];
        uint8_t cmd = uint8_t(gorf_get_byte(f));
        s[0].cmd = s[1].cmd = cmd;
        s->cur_drive = &s[gorf_get_byte(f) ? 1 : 0];
    }
    for (IDEState &s : d->ide_if)
        ide_load(f, &s, version_id);
    return 0;
}

// The PIIX3 and PIIX4 functions: legacy ports and lines, one bus-master
// block, the "ide" section.
static PCIIDEState *piix_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn,
                                  gorf_irq *pic, const char *name, uint16_t device, int type)
{
    PCIIDEState *d = reinterpret_cast<PCIIDEState *>(
        pci_register_device(bus, name, sizeof(PCIIDEState), devfn, nullptr, nullptr));
    if (!d)
        return nullptr;
    d->type = type;
    uint8_t *c = d->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, device);
    c[PCI_CLASS_PROG] = 0x80;
    c[0x0a] = 0x01;
    c[0x0b] = 0x01;
    c[PCI_HEADER_TYPE] = 0x00;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x6E8B);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0001);
    pci_set_word(c + PCI_COMMAND, 0x0000);
    pci_set_word(c + PCI_STATUS, 0x0280);
    c[0x20] = 0x01;
    pci_register_io_region(&d->dev, 4, 0x10, PCI_ADDRESS_SPACE_IO, bmdma_map);
    ide_init2(&d->ide_if[0], hd_table[0], hd_table[1], pic[14]);
    ide_init2(&d->ide_if[2], hd_table[2], hd_table[3], pic[15]);
    ide_init_ioport(&d->ide_if[0], 0x1F0, 0x3F6);
    ide_init_ioport(&d->ide_if[2], 0x170, 0x376);
    register_savevm("ide", 0, 2, pci_ide_save, pci_ide_load, d);
    return d;
}

void pci_piix3_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn, gorf_irq *pic)
{
    PCIIDEState *d = piix_ide_init(bus, hd_table, devfn, pic, "PIIX3 IDE", 0x7010, 0);
    if (!d)
        return;
    // ide_unplug_from works through this single pointer, so a second PIIX3 function stops the
    // program.
    if (principal_ide_controller)
        abort();
    principal_ide_controller = d;
    register_savevm("ide_pci", 0, 1, nullptr, generic_pci_load, d);
}

// Leaves principal_ide_controller alone, so the unplug functions do not reach the drives of this
// function.
void pci_piix4_ide_init(PCIBus *bus, BlockDriverState **hd_table, int devfn, gorf_irq *pic)
{
    piix_ide_init(bus, hd_table, devfn, pic, "PIIX4 IDE", 0x7111, 2);
}

// Detaches hard disks from slot first upward and leaves CD-ROM drives in place. The name is looked
// up before bdrv_close, and the drive table entry is cleared so that it no longer points to the
// closed image.
static void ide_unplug_from(int first)
{
    PCIIDEState *d = principal_ide_controller;
    if (!d) {
        fprintf(stderr, "No principal controller?\n");
        return;
    }
    for (int i = first; i < 4; i++) {
        IDEState *s = &d->ide_if[i];
        if (!s->bs || s->is_cdrom)
            continue;
        int index = vyrstore_find_device(bdrv_get_device_name(s->bs));
        if (index >= 0 && index < MAX_DRIVES)
            drives_table[index].bdrv = nullptr;
        bdrv_close(s->bs);
        s->bs = nullptr;
        ide_reset(s);
    }
}

void ide_unplug_harddisks(void)
{
    ide_unplug_from(0);
}

// Starts at slot 1, which spares the first channel's master.
void ide_unplug_aux_harddisks(void)
{
    ide_unplug_from(1);
}
