// The UHCI function's cost per 1 ms frame with one idle HID device polled
// by an interrupt queue, and bulk reads from USB mass storage through a
// schedule in guest RAM beside IDE bus-master DMA reads of the same image,
// both in host time.
#include "dm/block/aio.h"
#include "dm/block/block.h"
#include "dm/event_loop.h"
#include "dm/guest_memory.h"
#include "dm/hw/storage/ide.h"
#include "dm/hw/storage/piix_ide.h"
#include "dm/hw/testing/device_harness.h"
#include "dm/hw/usb/uhci.h"
#include "dm/timers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr uint32_t UHCI_IO = 0xC040;
constexpr uint32_t BM = 0xC000;
constexpr uint32_t FL = 0x10000;
constexpr uint32_t QH = 0x11000;
constexpr uint32_t TDS = 0x20000;
constexpr uint32_t DATA = 0x100000;
constexpr int IMAGE_MB = 4;
constexpr int READ_BLOCKS = 128;  // 64 KiB per command
constexpr int PACKET = 64;
constexpr uint32_t TD_TOKEN_TOGGLE = 1u << 19;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void bus_set_irq(void *, int, int) {}
int bus_map_irq(PCIDevice *d, int pin)
{
    return (d->devfn >> 3) * 4 + pin;
}
void line_handler(void *, int, int) {}

harness::guest_ram *ram;

void put32(uint32_t at, uint32_t v)
{
    memcpy(ram->at(at), &v, 4);
}

uint32_t td_token(int pid, int len, int addr, int ep)
{
    return uint32_t(len - 1) << 21 | uint32_t(ep) << 15 | uint32_t(addr) << 8 | uint32_t(pid);
}

// Descriptor n of the chain, linked depth first to the next.
void td(int n, bool last, uint32_t token, uint32_t buffer)
{
    uint32_t at = TDS + 16 * uint32_t(n);
    put32(at, last ? 1 : (at + 16) | 4);
    put32(at + 4, TD_CTRL_ACTIVE | 3u << TD_CTRL_ERROR_SHIFT);
    put32(at + 8, token);
    put32(at + 12, buffer);
}

void schedule(uint32_t first_td)
{
    put32(QH, 1);
    put32(QH + 4, first_td);
    for (uint32_t i = 0; i < 1024; i++)
        put32(FL + 4 * i, QH | 2);
}

UHCIState *uhci;

// One frame: the frame timer's own work, without moving the clock.
void frame()
{
    uhci->frame_timer->cb(uhci->frame_timer->opaque);
}

double idle_frame_us(UHCIState *s)
{
    USBDevice *mouse = usb_mouse_init();
    usb_attach(&s->ports[0].port, mouse);
    harness::out(UHCI_IO + 0x10, 0x0200, 2);
    harness::out(UHCI_IO + 0x10, 0x000E, 2);
    td(0, true, td_token(USB_TOKEN_IN, 4, 0, 1), DATA);  // answered NAK: nothing moves
    schedule(TDS);
    harness::out(UHCI_IO + 0x08, FL, 4);
    harness::out(UHCI_IO + 0x00, UHCI_CMD_RS, 2);
    const int frames = 20000;
    double start = now();
    for (int i = 0; i < frames; i++)
        frame();
    double us = (now() - start) * 1e6 / frames;
    harness::out(UHCI_IO + 0x00, 0, 2);
    frame();
    usb_attach(&s->ports[0].port, nullptr);
    mouse->handle_destroy(mouse);
    return us;
}

// The storage driver's descriptor pool: linked once, depth first, as a
// driver keeps it; each command rewrites only what changes per transfer
// (status, token with its data toggle, buffer) through the guest's own
// view of its memory, and points the queue head at the chain.
struct td_pool {
    uint32_t *words = nullptr;  // 4 per descriptor
    int in_toggle = 0;
    int out_toggle = 0;

    void link(int n)
    {
        words = reinterpret_cast<uint32_t *>(ram->at(TDS));
        for (int i = 0; i < n; i++)
            words[4 * i] = i + 1 < n ? (TDS + 16 * uint32_t(i + 1)) | 4 : 1;
    }

    void arm(int n, int pid, int len, int ep, uint32_t buffer)
    {
        int &toggle = pid == USB_TOKEN_IN ? in_toggle : out_toggle;
        uint32_t *td = words + 4 * n;
        td[1] = TD_CTRL_ACTIVE | 3u << TD_CTRL_ERROR_SHIFT;
        td[2] = td_token(pid, len, 1, ep) | (toggle ? TD_TOKEN_TOGGLE : 0);
        td[3] = buffer;
        toggle ^= 1;
    }
};

td_pool pool;

// One READ(10) of READ_BLOCKS blocks from `lba` as a bulk-only command:
// the wrapper out, the data in, the status in. The index of the last
// descriptor.
int read_command(uint32_t lba)
{
    uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0};
    uint32_t len = READ_BLOCKS * 512;
    memcpy(cbw + 8, &len, 4);
    cbw[12] = 0x80;
    cbw[14] = 10;
    uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                       uint8_t(lba), 0, uint8_t(READ_BLOCKS >> 8), uint8_t(READ_BLOCKS), 0};
    memcpy(cbw + 15, cdb, sizeof cdb);
    memcpy(ram->at(DATA - 64), cbw, sizeof cbw);
    int n = 0;
    pool.arm(n++, USB_TOKEN_OUT, 31, 2, DATA - 64);
    for (uint32_t at = 0; at < len; at += PACKET)
        pool.arm(n++, USB_TOKEN_IN, PACKET, 1, DATA + at);
    pool.arm(n, USB_TOKEN_IN, 13, 1, DATA - 32);
    put32(QH + 4, TDS);
    return n;
}

double storage_MBps(int rounds)
{
    int commands = IMAGE_MB * 2048 / READ_BLOCKS;
    pool.link(READ_BLOCKS * 512 / PACKET + 2);
    schedule(1);
    double start = now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < commands; c++) {
            const uint32_t *last = pool.words + 4 * read_command(uint32_t(c * READ_BLOCKS));
            while (last[1] & TD_CTRL_ACTIVE) {
                frame();
                raw_aio_wait_any();
                gorf_bh_poll();
            }
        }
    }
    return double(rounds) * IMAGE_MB / (now() - start);
}

double ide_MBps(int rounds)
{
    uint32_t prd[2] = {DATA, 0x80000000u};  // 64 KiB, last
    memcpy(ram->at(0x1000), prd, sizeof prd);
    BMDMAState *bm = &principal_ide_controller->bmdma[0];
    int commands = IMAGE_MB * 2048 / READ_BLOCKS;
    double start = now();
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < commands; c++) {
            uint32_t lba = uint32_t(c * READ_BLOCKS);
            harness::out(0x1F6, 0xE0);
            harness::out(0x1F2, READ_BLOCKS);
            harness::out(0x1F3, lba & 0xFF);
            harness::out(0x1F4, (lba >> 8) & 0xFF);
            harness::out(0x1F5, (lba >> 16) & 0xFF);
            harness::out(0x1F7, 0xC8);
            harness::out(BM + 4, 0x1000, 4);
            harness::out(BM, 0x09);
            while (bm->ide_if) {
                raw_aio_wait_any();
                gorf_bh_poll();
            }
            harness::out(BM, 0x08);
            harness::in(0x1F7);
        }
    }
    return double(rounds) * IMAGE_MB / (now() - start);
}

}  // namespace

int main()
{
    init_get_clock();
    init_timers();
    bdrv_init();
    harness::set_vm_time(1000000000);
    // Two copies of one image: a drive opens its file for itself alone.
    char path[] = "/tmp/usb_bench.XXXXXX";
    char usb_path[] = "/tmp/usb_bench.XXXXXX";
    std::vector<uint8_t> mb(1 << 20, 0xA5);
    for (char *p : {path, usb_path}) {
        int fd = mkstemp(p);
        if (fd < 0)
            return 1;
        for (int i = 0; i < IMAGE_MB; i++)
            if (write(fd, mb.data(), mb.size()) != ssize_t(mb.size()))
                return 1;
        close(fd);
    }

    harness::guest_ram guest(16 << 20);
    ram = &guest;
    PCIBus *bus = pci_register_bus(bus_set_irq, bus_map_irq, nullptr, 0, 128);
    gorf_irq *lines = gorf_allocate_irqs(line_handler, nullptr, 16);
    usb_uhci_piix3_init(bus, 10);
    UHCIState *s = reinterpret_cast<UHCIState *>(bus->devices[10]);
    uhci = s;
    pci_default_write_config(&s->dev, 0x20, UHCI_IO, 4);
    pci_default_write_config(&s->dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    printf("uhci_idle_frame_us: %.2f us\n", idle_frame_us(s));

    BlockDriverState *bs = bdrv_new("hda");
    if (bdrv_open2(bs, path, BDRV_OPEN_READ_WRITE, &bdrv_raw) < 0) {
        fprintf(stderr, "usb_bench: cannot open %s\n", path);
        return 1;
    }
    BlockDriverState *hd[4] = {bs, nullptr, nullptr, nullptr};
    pci_piix3_ide_init(bus, hd, 9, lines);
    pci_default_write_config(&principal_ide_controller->dev, 0x20, BM, 4);
    pci_default_write_config(&principal_ide_controller->dev, PCI_COMMAND, PCI_COMMAND_IO, 2);

    USBDevice *disk = usb_msd_init(usb_path, &bdrv_raw);
    if (!disk) {
        fprintf(stderr, "usb_bench: no mass-storage device on %s\n", usb_path);
        return 1;
    }
    usb_attach(&s->ports[1].port, disk);
    harness::out(UHCI_IO + 0x12, 0x0200, 2);
    harness::out(UHCI_IO + 0x12, 0x000E, 2);
    disk->addr = 1;
    harness::out(UHCI_IO + 0x00, UHCI_CMD_RS, 2);
    const int rounds = 8;
    ide_MBps(1);  // into the page cache
    double ide = ide_MBps(rounds);
    double usb = storage_MBps(rounds);
    printf("usb_storage_read_MBps: %.1f MB/s\n", usb);
    printf("ide_dma_read_MBps: %.1f MB/s\n", ide);
    printf("usb_storage_read_ratio: %.3f ratio\n", ide > 0 ? usb / ide : 0);
    unlink(path);
    unlink(usb_path);
    return 0;
}
