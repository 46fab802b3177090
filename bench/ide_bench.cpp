// Bus-master DMA reads of 128 KB programmed by a scripted guest, beside the
// raw driver's own asynchronous reads of the same file in the same run, and
// the same reads through the LSI53C895A SCSI adapter, a SCRIPTS program per
// read (select, command, disconnect, reselection, data, status).
#include "dm/block/aio.h"
#include "dm/block/test_monitor.h"
#include "dm/hw/storage/lsi53c895a.h"
#include "dm/hw/storage/piix_ide.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int IMAGE_MB = 64;
constexpr int CHUNK_SECTORS = 256;
// A megabyte is 2048 sectors, so one pass is 64 * 2048 / 256 = 512 reads of 128 KB.
constexpr int CHUNKS = IMAGE_MB * 2048 / CHUNK_SECTORS;
constexpr uint32_t BM = 0xC000;
constexpr uint32_t LSI_IO = 0xC100;
// Guest-physical addresses. DATA receives 0x20000 bytes and so ends at 0x120000, well inside the
// 16 MB of RAM that main allocates.
constexpr uint32_t PROG = 0x10000, BUFS = 0x20000, DATA = 0x100000;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Interrupts go nowhere: the loops below poll for completion instead.
void bus_set_irq(void *, int, int) {}
int bus_map_irq(PCIDevice *d, int pin)
{
    return (d->devfn >> 3) * 4 + pin;
}
void line_handler(void *, int, int) {}

// The transfer is over when ide_if is null. Waiting for the host read alone is not enough, so each
// turn also polls the bottom halves.
void wait_idle(BMDMAState *bm)
{
    while (bm->ide_if) {
        raw_aio_wait_any();
        gorf_bh_poll();
    }
}

double guest_dma(PCIIDEState *d, int rounds)
{
    using harness::in;
    using harness::out;
    double start = now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < CHUNKS; c++) {
            // The last chunk, c = 511, has LBA 0x1FF00: the three address registers get 0x00, 0xFF
            // and 0x01, and the top bits in 0x1F6 stay zero.
            uint32_t lba = uint32_t(c * CHUNK_SECTORS);
            out(0x1F6, 0xE0 | (lba >> 24));
            out(0x1F2, 0);  // 256 sectors
            out(0x1F3, lba & 0xFF);
            out(0x1F4, (lba >> 8) & 0xFF);
            out(0x1F5, (lba >> 16) & 0xFF);
            out(0x1F7, 0xC8);
            // The descriptor table that main put at 0x1000. Its address must be set before the
            // start bit goes in.
            out(BM + 4, 0x1000, 4);
            // Start, with the direction bit for a transfer from disk to memory. The 0x08 written
            // after the wait clears start and keeps the direction.
            out(BM, 0x09);
            wait_idle(&d->bmdma[0]);
            out(BM, 0x08);
            // Reading the status register acknowledges the drive's interrupt before the next
            // command.
            in(0x1F7);
        }
    }
    return double(rounds) * IMAGE_MB / (now() - start);
}

// The program of one read of target 0: the CDB at BUFS + 0x10.
void load_program(harness::guest_ram &ram)
{
    const uint32_t move = 0x08000000u;
    // Each instruction is two dwords. In a move, the phase sits above a 24-bit byte count, and the
    // second dword is the buffer address.
    uint32_t prog[] = {
        0x40000008u, 0,                                     // select with ATN, ID 0
        move | PHASE_MO << 24 | 1, BUFS,                    // identify
        move | PHASE_CMD << 24 | 10, BUFS + 0x10,           // READ (10)
        move | PHASE_MI << 24 | 2, BUFS + 0x20,             // save pointer, disconnect
        0x48000000u, 0,                                     // wait disconnect
        0x50000000u, 0,                                     // wait reselect
        move | PHASE_MI << 24 | 1, BUFS + 0x28,             // identify
        move | PHASE_DI << 24 | CHUNK_SECTORS * 512, DATA,  // the data
        move | PHASE_ST << 24 | 1, BUFS + 0x30,
        move | PHASE_MI << 24 | 1, BUFS + 0x31,
        0x48000000u, 0,
        0x98080000u, 0x600D,                                // interrupt: done
    };
    memcpy(ram.at(PROG), prog, sizeof prog);
    // The identify message the program sends first, for LUN 0.
    ram.at(BUFS)[0] = 0x80;
}

double lsi_reads(harness::guest_ram &ram, int rounds)
{
    double start = now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < CHUNKS; c++) {
            uint32_t lba = uint32_t(c * CHUNK_SECTORS);
            // The CDB is big-endian: a length of 256 sectors is stored as the bytes 0x01, 0x00.
            uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                               uint8_t(lba), 0, CHUNK_SECTORS >> 8, CHUNK_SECTORS & 0xFF, 0};
            memcpy(ram.at(BUFS + 0x10), cdb, sizeof cdb);
            // Writing the program's address starts it; the loop then polls for a pending DMA
            // interrupt.
            harness::out(LSI_IO + 0x2C, PROG, 4);
            while (!(harness::in(LSI_IO + 0x14) & 0x01)) {
                raw_aio_wait_any();
                gorf_bh_poll();
            }
            // 0x84 is the script interrupt with the DMA FIFO empty, so the program reached its
            // last instruction. Reading this register also clears the pending bit for the next
            // round. Any other stop, or a SCSI status other than good, makes the figure 0.
            if (harness::in(LSI_IO + 0x0C) != 0x84 || ram.at(BUFS + 0x30)[0] != 0)
                return 0;
        }
    }
    return double(rounds) * IMAGE_MB / (now() - start);
}

// 0 while a read is pending, then 1, or -1 on an error; either ends the wait.
int raw_done;
void raw_cb(void *, int ret)
{
    raw_done = ret < 0 ? -1 : 1;
}

double raw_reads(BlockDriverState *bs, int rounds)
{
    std::vector<uint8_t> buf(CHUNK_SECTORS * 512);
    double start = now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < CHUNKS; c++) {
            // Cleared before the request is submitted, so that a completion is not overwritten.
            raw_done = 0;
            if (!bdrv_aio_read(bs, int64_t(c) * CHUNK_SECTORS, buf.data(), CHUNK_SECTORS, raw_cb,
                               nullptr))
                return 0;
            while (!raw_done) {
                raw_aio_wait_any();
                gorf_bh_poll();
            }
        }
    }
    return double(rounds) * IMAGE_MB / (now() - start);
}

}  // namespace

int main()
{
    test_event_loop_init();
    bdrv_init();
    char path[] = "/tmp/ide_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 1;
    // Real data is written so that the file has no holes, which could be read without touching
    // stored blocks.
    std::vector<uint8_t> mb(1 << 20, 0x5A);
    for (int i = 0; i < IMAGE_MB; i++)
        if (write(fd, mb.data(), mb.size()) != ssize_t(mb.size()))
            return 1;
    close(fd);

    BlockDriverState *bs = bdrv_new("hda");
    if (bdrv_open2(bs, path, BDRV_OPEN_READ_WRITE, nullptr) < 0)
        return 1;
    harness::guest_ram ram(16 << 20);
    // Two descriptors of address and count. The low 16 bits of each count are zero, which means 64
    // KB, and the top bit of the last dword ends the table: 128 KB in all, landing at DATA.
    uint32_t prd[4] = {0x100000, 0x10000, 0x110000, 0x80010000};
    memcpy(ram.at(0x1000), prd, sizeof prd);
    PCIBus *bus = pci_register_bus(bus_set_irq, bus_map_irq, nullptr, 0, 128);
    gorf_irq *lines = gorf_allocate_irqs(line_handler, nullptr, 16);
    // Only the first channel's master is present, the drive guest_dma selects.
    BlockDriverState *hd[4] = {bs, nullptr, nullptr, nullptr};
    pci_piix3_ide_init(bus, hd, 9, lines);
    PCIIDEState *d = principal_ide_controller;
    // The base address goes in before I/O decoding is enabled, here and for the SCSI adapter.
    pci_default_write_config(&d->dev, 0x20, BM, 4);
    pci_default_write_config(&d->dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    LSIState *s = static_cast<LSIState *>(lsi_scsi_init(bus, 16));
    // The same block device backs both adapters, so all three figures read the same file.
    lsi_scsi_attach(s, bs, 0);
    pci_default_write_config(&s->pci_dev, PCI_BASE_ADDRESS_0, LSI_IO, 4);
    pci_default_write_config(&s->pci_dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    load_program(ram);

    const int rounds = 8;
    raw_reads(bs, 1);  // into the page cache
    double raw = raw_reads(bs, rounds);
    double dma = guest_dma(d, rounds);
    double lsi = lsi_reads(ram, rounds);
    printf("ide_dma_MBps: %.0f MB/s\n", dma);
    printf("raw_aio_read_MBps: %.0f MB/s\n", raw);
    printf("ide_dma_to_raw_ratio: %.2f ratio\n", raw > 0 ? dma / raw : 0);
    printf("lsi_read_MBps: %.0f MB/s\n", lsi);
    printf("lsi_read_ratio: %.2f ratio\n", dma > 0 ? lsi / dma : 0);
    bdrv_close(bs);
    unlink(path);
    return 0;
}
