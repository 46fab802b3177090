/*
 * Gives storage tests a scratch directory with disk images, drives opened on them and, on request,
 * an IDE controller reachable through the harness ports. SetUp prepares the event loop, block
 * layer, directory, interrupt lines and guest RAM; a test then makes images, opens them and may
 * pass the drives to start. Opened drives are kept in one file-wide list, which TearDown closes
 * before deleting the directory. The free functions at the end play the guest's driver,
 * programming the task file, moving PIO data and building PRD entries.
 */
#include "dm/hw/storage/storage_fixture.h"

#include "dm/block/aio.h"
#include "dm/block/test_monitor.h"
#include "dm/savevm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using harness::in;
using harness::out;

static std::vector<BlockDriverState *> open_drives;

static void bus_set_irq(void *, int, int) {}
static int bus_map_irq(PCIDevice *d, int pin)
{
    return (d->devfn >> 3) * 4 + pin;
}

void StorageTest::irq_handler(void *opaque, int n, int level)
{
    static_cast<StorageTest *>(opaque)->irq_levels_[n] = level;
}

void StorageTest::SetUp()
{
    harness::device_test::SetUp();
    test_event_loop_init();
    static bool block_ready;
    if (!block_ready) {
        bdrv_init();
        block_ready = true;
    }
    char tmpl[] = "/tmp/storage_test.XXXXXX";
    // mkdtemp writes the final name into tmpl, so dir_ can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    principal_ide_controller = nullptr;
    lines_ = gorf_allocate_irqs(irq_handler, this, 16);
    ram = std::make_unique<harness::guest_ram>(16 << 20);
}

void StorageTest::TearDown()
{
    for (BlockDriverState *bs : open_drives)
        bdrv_close(bs);
    open_drives.clear();
    principal_ide_controller = nullptr;
    sh("rm -rf '" + dir_ + "'");
    harness::device_test::TearDown();
}

int StorageTest::sh(const std::string &command) const
{
    // With && the command does not run at all when the directory cannot be entered.
    std::string line = "cd '" + dir_ + "' && " + command;
    return system(line.c_str());
}

std::vector<uint8_t> StorageTest::read_file(const std::string &name, uint64_t offset,
                                            size_t size) const
{
    // The result has the requested size, zero-filled, even when the file cannot be opened.
    std::vector<uint8_t> data(size);
    FILE *f = fopen(path(name).c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return data;
    fseeko(f, off_t(offset), SEEK_SET);
    EXPECT_EQ(fread(data.data(), 1, size, f), size);
    fclose(f);
    return data;
}

void StorageTest::make_image(const std::string &name, int sectors) const
{
    ASSERT_EQ(sh("head -c " + std::to_string(sectors * 512) + " /dev/urandom > " + name), 0);
}

BlockDriverState *StorageTest::open_drive(const std::string &name, int type_hint)
{
    BlockDriverState *bs = bdrv_new("");
    bdrv_set_type_hint(bs, type_hint);
    int flags = type_hint == BDRV_TYPE_CDROM ? 0 : BDRV_OPEN_READ_WRITE;
    EXPECT_EQ(bdrv_open2(bs, path(name).c_str(), flags, nullptr), 0);
    open_drives.push_back(bs);
    return bs;
}

// Earlier tests' controllers keep their sections; the harness finds the
// first section of a name, so those go.
static void drop_sections(const char *name)
{
    // p points at the link to the current entry, so removing the head needs no special case. After
    // a removal p stays put, which lets adjacent matches go too.
    for (SaveStateEntry **p = &first_se; *p;) {
        if (!strcmp((*p)->idstr, name))
            *p = (*p)->next;
        else
            p = &(*p)->next;
    }
}

void StorageTest::start(std::vector<BlockDriverState *> drives)
{
    // Two channels of two drives; places not given become null.
    drives.resize(4);
    drop_sections("ide");
    drop_sections("ide_pci");
    PCIBus *bus = pci_register_bus(bus_set_irq, bus_map_irq, nullptr, 0, 128);
    pci_piix3_ide_init(bus, drives.data(), 9, lines_);
    d = principal_ide_controller;
    ASSERT_NE(d, nullptr);
    pci_default_write_config(&d->dev, 0x20, BM_BASE, 4);
    pci_default_write_config(&d->dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
}

void StorageTest::run_dma(int channel)
{
    // Gives up silently after 1000 rounds, so callers must check the outcome.
    for (int i = 0; i < 1000 && d->bmdma[channel].ide_if; i++) {
        raw_aio_wait_any();
        gorf_bh_poll();
    }
}

void ata_select_lba(uint32_t base, int drive, uint64_t lba, uint32_t count, bool lba48)
{
    out(base + 6, 0xE0 | (drive << 4) | (lba48 ? 0 : (lba >> 24) & 0x0F));
    // Each register takes two writes for LBA48, high byte first. LBA 0x12345678 sends 0x12, 0, 0
    // and then 0x78, 0x56, 0x34; swapping the groups would address another sector.
    if (lba48) {
        out(base + 2, (count >> 8) & 0xFF);
        out(base + 3, (lba >> 24) & 0xFF);
        out(base + 4, (lba >> 32) & 0xFF);
        out(base + 5, (lba >> 40) & 0xFF);
    }
    out(base + 2, count & 0xFF);
    out(base + 3, lba & 0xFF);
    out(base + 4, (lba >> 8) & 0xFF);
    out(base + 5, (lba >> 16) & 0xFF);
}

std::vector<uint8_t> pio_read_block(uint32_t base, int bytes)
{
    std::vector<uint8_t> data;
    for (int i = 0; i < bytes; i += 2) {
        uint32_t w = in(base, 2);
        data.push_back(uint8_t(w));
        data.push_back(uint8_t(w >> 8));
    }
    return data;
}

void pio_write_block(uint32_t base, const std::vector<uint8_t> &data)
{
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        out(base, data[i] | (data[i + 1] << 8), 2);
}

void put_prd(harness::guest_ram &ram, uint64_t at, uint32_t addr, uint32_t count, bool last)
{
    uint8_t *p = ram.at(at);
    // A count of 65536 is stored as 0, which in a PRD entry means 64 KiB.
    uint32_t words[2] = {addr, (count & 0xFFFF) | (last ? 0x80000000u : 0)};
    memcpy(p, words, 8);
}
