// The controllers that no board of this machine attaches, played through
// their own registers: the ESP with the board's DMA callbacks, the CMD646
// and PIIX4 functions, the memory-mapped IDE channel and the microdrive card.
#include "dm/hw/storage/esp.h"
#include "dm/hw/storage/ide_mmio.h"
#include "dm/hw/storage/microdrive.h"
#include "dm/hw/storage/storage_fixture.h"

#include "dm/block/aio.h"
#include "dm/event_loop.h"
#include "dm/guest_memory.h"
#include "dm/savevm.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using harness::in;
using harness::mmio_read;
using harness::mmio_write;
using harness::out;

constexpr int DISK_SECTORS = 256;

// The board's side of the ESP's DMA: what it reads comes from `source`,
// what it writes goes to `sink`.
struct Dma {
    std::vector<uint8_t> source, sink;
    size_t pos = 0;
    std::vector<int> read_lengths;
    static void read(void *opaque, uint8_t *buf, int len)
    {
        Dma *d = static_cast<Dma *>(opaque);
        d->read_lengths.push_back(len);
        for (int i = 0; i < len; i++)
            buf[i] = d->pos < d->source.size() ? d->source[d->pos++] : 0;
    }
    static void write(void *opaque, uint8_t *buf, int len)
    {
        static_cast<Dma *>(opaque)->sink.insert(static_cast<Dma *>(opaque)->sink.end(), buf,
                                                buf + len);
    }
};

constexpr uint64_t ESP_BASE = 0xF1000000;
constexpr int SHIFT = 2;

class Esp : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("disk.img", DISK_SECTORS);
        gorf_irq *line = gorf_allocate_irqs(set_level, this, 1);
        s = esp_init(ESP_BASE + 0x10000 * instances++, SHIFT, Dma::read, Dma::write, &dma,
                     line[0], &reset);
        base = ESP_BASE + 0x10000 * (instances - 1);
        esp_scsi_attach(s, open_drive("disk.img"), -1);
    }
    void TearDown() override
    {
        s->scsi_dev[0]->destroy(s->scsi_dev[0]);
        StorageTest::TearDown();
    }
    static void set_level(void *opaque, int, int level) { static_cast<Esp *>(opaque)->level = level; }
    uint32_t reg(int r) { return mmio_read(base + (uint64_t(r) << SHIFT), 1); }
    void set(int r, uint32_t v) { mmio_write(base + (uint64_t(r) << SHIFT), v, 1); }
    void count(uint32_t n)
    {
        set(0, n & 0xFF);
        set(1, (n >> 8) & 0xFF);
    }
    void run_requests()
    {
        for (int i = 0; i < 100; i++) {
            raw_aio_wait_any();
            gorf_bh_poll();
        }
    }
    static int instances;
    ESPState *s = nullptr;
    Dma dma;
    gorf_irq reset = nullptr;
    uint64_t base = 0;
    int level = 0;
};
int Esp::instances;

TEST_F(Esp, SelectionReadAndStatusByDma)
{
    EXPECT_EQ(reg(14), 0x04u);  // chip ID after reset
    dma.source = {0x00, 0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};  // LUN byte, READ(10) of block 5
    set(4, 0);  // bus ID 0
    count(uint32_t(dma.source.size()));
    set(3, 0x80 | 0x42);  // select with ATN, by DMA
    EXPECT_EQ(reg(4) & 0x17, 0x11u);  // terminal count, data in
    EXPECT_EQ(reg(6), 4u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(reg(5), 0x18u);  // reading the interrupt lowers the line
    EXPECT_EQ(level, 0);
    count(512);
    set(3, 0x80 | 0x10);  // transfer information
    run_requests();
    EXPECT_TRUE(dma.sink == read_file("disk.img", 5 * 512, 512));
    EXPECT_EQ(reg(4) & 0x17, 0x13u);  // status phase, count done
    dma.sink.clear();
    set(3, 0x80 | 0x11);  // the status and message bytes
    EXPECT_EQ(dma.sink, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(reg(5), 0x18u);
    // The reset line.
    set(8, 0x07);
    EXPECT_EQ(reg(8), 0x07u);
    gorf_set_irq(reset, 1);
    EXPECT_EQ(reg(8), 0u);
}

TEST_F(Esp, CommandBufferAndFifoHoldTheirRoom)
{
    // A DMA selection with the largest count reads no more than the buffer.
    dma.source.assign(70000, 0);
    dma.source[1] = 0x00;  // TEST UNIT READY
    count(0xFFFF);
    set(3, 0x80 | 0x42);
    ASSERT_FALSE(dma.read_lengths.empty());
    EXPECT_LE(dma.read_lengths[0], ESP_BUF_SIZE);
    // Selection and stop, then far more FIFO bytes than the command buffer holds.
    dma.read_lengths.clear();
    dma.pos = 0;
    count(6);
    set(3, 0x80 | 0x43);
    EXPECT_EQ(s->do_cmd, 1u);
    for (int i = 0; i < 100; i++)
        set(2, 0);
    EXPECT_EQ(s->cmdlen, uint32_t(ESP_BUF_SIZE));
    // A DMA transfer of the rest of the command stays inside it as well.
    count(0);
    set(3, 0x80 | 0x10);
    for (int len : dma.read_lengths)
        EXPECT_LE(len, ESP_BUF_SIZE);
}

TEST_F(Esp, SavedStateRefusesOtherVersionsAndPositions)
{
    int instance = int(base);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(harness::save_and_load("esp", instance, &bytes), 0);
    EXPECT_EQ(harness::load_section("esp", instance, 2, bytes), -22);
    bytes[32 + 4 + 7] = 200;  // ti_wptr past the FIFO
    EXPECT_EQ(harness::load_section("esp", instance, 3, bytes), -22);
}

class PciIde : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("disk.img", DISK_SECTORS);
        disk = open_drive("disk.img");
        bus = pci_register_bus(set_irq, map_irq, this, 0, 4);
    }
    static void set_irq(void *opaque, int, int level) { static_cast<PciIde *>(opaque)->level = level; }
    static int map_irq(PCIDevice *, int pin) { return pin; }
    PCIBus *bus = nullptr;
    BlockDriverState *disk = nullptr;
    int level = 0;
};

TEST_F(PciIde, Cmd646ChannelsAndInterruptBits)
{
    BlockDriverState *drives[4] = {disk, nullptr, nullptr, nullptr};
    pci_cmd646_ide_init(bus, drives, 1);
    PCIIDEState *d = principal_ide_controller;
    ASSERT_NE(d, nullptr);
    uint8_t *c = d->dev.config;
    EXPECT_EQ(pci_get_word(c + PCI_VENDOR_ID), 0x1095);
    EXPECT_EQ(pci_get_word(c + PCI_DEVICE_ID), 0x0646);
    EXPECT_EQ(c[PCI_CLASS_PROG], 0x8F);
    EXPECT_EQ(c[0x51], 0x80);
    for (int r = 0; r < 5; r++)
        pci_default_write_config(&d->dev, PCI_BASE_ADDRESS_0 + 4 * r,
                                 r == 4 ? BM_BASE : 0xD000 + 0x10 * r, 4);
    pci_default_write_config(&d->dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    // The task file at region 0, the control port at region 1 + 2.
    out(0xD000 + 6, 0xA0);
    out(0xD000 + 7, 0xEC);
    EXPECT_EQ(c[0x71] & 0x04, 0x04);  // channel 0's interrupt
    EXPECT_EQ(level, 1);
    EXPECT_EQ(in(0xD010 + 2), 0x58u);
    std::vector<uint8_t> id = pio_read_block(0xD000, 512);
    EXPECT_EQ(id[0], 0x40);
    // The bus-master block's offsets 1 and 3 are configuration bytes 0x71 and 0x73.
    out(BM_BASE + 1, 0x10);  // mask channel 0
    EXPECT_EQ(level, 0);
    EXPECT_EQ(in(BM_BASE + 1) & 0x30, 0x10u);
    out(BM_BASE + 3, 0x5A);
    EXPECT_EQ(c[0x73], 0x5A);
    out(BM_BASE + 8 + 3, 0xA5);
    EXPECT_EQ(c[0x7B], 0xA5);
}

TEST_F(PciIde, Piix4FunctionBesideThePrincipalController)
{
    BlockDriverState *drives[4] = {disk, nullptr, nullptr, nullptr};
    pci_piix4_ide_init(bus, drives, 16, lines());
    EXPECT_EQ(principal_ide_controller, nullptr);
    PCIDevice *f = bus->devices[16];
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pci_get_word(f->config + PCI_DEVICE_ID), 0x7111);
    EXPECT_EQ(reinterpret_cast<PCIIDEState *>(f)->type, 2);
    out(0x1F6, 0xA0);
    out(0x1F7, 0xEC);
    EXPECT_EQ(in(0x1F7), 0x58u);
}

TEST_F(PciIde, MemoryMappedChannelStride)
{
    BlockDriverState *drives[2] = {disk, nullptr};
    gorf_irq *line = gorf_allocate_irqs(set_irq, this, 1);
    int io = pmac_ide_init(drives, line[0]);
    ASSERT_GT(io, 0);
    const uint64_t at = 0xF3000000;
    cpu_register_physical_memory(at, 0x1000, uint32_t(io));
    mmio_write(at + 6 * 16, 0xA0, 1);
    mmio_write(at + 7 * 16, 0xEC, 1);
    EXPECT_EQ(mmio_read(at + 8 * 16, 1), 0x58u);   // alternate status
    EXPECT_EQ(mmio_read(at + 22 * 16, 1), 0x58u);
    EXPECT_EQ(mmio_read(at + 9 * 16, 1), 0xFFu);   // no register there
    EXPECT_EQ(mmio_read(at + 16, 2), 0xFFFFu);     // wide accesses only at the data port
    EXPECT_EQ(mmio_read(at, 2), 0x0040u);          // identify word 0
    EXPECT_EQ(mmio_read(at + 7 * 16, 1), 0x58u);
}

}  // namespace

namespace {

class Microdrive : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("card.img", DISK_SECTORS);
        card = dscm1xxxx_init(open_drive("card.img"));
        ASSERT_NE(card, nullptr);
        socket.irq = gorf_allocate_irqs(set_level, this, 1)[0];
        card->slot = &socket;
        card->attach(card->state);
    }
    static void set_level(void *opaque, int, int level)
    {
        static_cast<Microdrive *>(opaque)->level = level;
    }
    uint16_t rd(uint32_t at) { return card->common_read(card->state, at); }
    void wr(uint32_t at, uint16_t v) { card->common_write(card->state, at, v); }
    std::vector<uint16_t> words(uint32_t data_port, int n)
    {
        std::vector<uint16_t> w;
        for (int i = 0; i < n; i++)
            w.push_back(rd(data_port));
        return w;
    }
    pcmcia_card_s *card = nullptr;
    pcmcia_socket_s socket = {};
    int level = -1;
};

TEST_F(Microdrive, CardInformationAndConfiguration)
{
    EXPECT_EQ(card->attr_read(card->state, 0), 0x01);  // first tuple: device
    EXPECT_EQ(card->attr_read(card->state, 1), 0x00);  // odd bytes are empty
    EXPECT_EQ(card->attr_read(card->state, 0x74) | card->attr_read(card->state, 0x76) << 8, 0x200);
    EXPECT_EQ(card->attr_read(card->state, 0x200 + 4), 0x0C);  // pins
    EXPECT_STREQ(socket.card_string, "DSCM-1xxxx Hitachi Microdrive");
    card->attr_write(card->state, 0x200, 0xFF);  // bit 7 resets the card
    EXPECT_EQ(card->attr_read(card->state, 0x200), 0x00);
    card->attr_write(card->state, 0x200, 0x01);
    EXPECT_EQ(card->attr_read(card->state, 0x200), 0x01);
}

TEST_F(Microdrive, TaskFileByModeAndCardCommands)
{
    struct Case {
        uint8_t mode;
        uint32_t command, alt_status, data;
    } cases[] = {
        {0, 0x07, 0x0E, 0x400},  // memory: 0x400-0x7FF is the data port
        {1, 0x17, 0x1E, 0x10},     // 16-byte I/O window
        {2, 0x1F7, 0x3F6, 0x1F0},  // primary ports
        {3, 0x177, 0x376, 0x170},  // secondary ports
    };
    for (const Case &c : cases) {
        card->attr_write(card->state, 0x200, c.mode);
        wr(c.command - 1, 0xA0);
        wr(c.command, 0xEC);
        EXPECT_EQ(rd(c.alt_status), 0x58u) << int(c.mode);
        std::vector<uint16_t> id = words(c.data, 256);
        EXPECT_EQ(id[0], 0x848A) << int(c.mode);
        EXPECT_EQ(id[27], 'G' << 8 | 'O') << int(c.mode);  // "GORF MICRODRIVE"
        EXPECT_EQ(id[160], 0x8100);
    }
    // The card's line is high while the drive's interrupt is not pending.
    card->attr_write(card->state, 0x200, 1);
    wr(0x06, 0xE0);
    wr(0x03, 5);
    wr(0x04, 0);
    wr(0x05, 0);
    wr(0x07, 0x87);  // TRANSLATE SECTOR of LBA 5
    EXPECT_EQ(level, 0);
    EXPECT_EQ(rd(0x07) & 0xFF, 0x48u);
    EXPECT_EQ(level, 1);
    std::vector<uint16_t> t = words(0x00, 256);
    EXPECT_EQ(t[3] & 0xFF, 5);  // byte 6: the sector number's low byte
    EXPECT_EQ(t[13], 0x0001);
    // Metadata: the inquiry gives its size; an offset past it is refused.
    wr(0x01, 0x02);
    wr(0x07, 0xB8);
    std::vector<uint16_t> inq = words(0x00, 256);
    EXPECT_EQ(inq[0], 1);
    EXPECT_EQ(inq[3], 32);
    wr(0x01, 0x03);
    wr(0x04, 1);  // offset 512
    wr(0x07, 0xB8);
    EXPECT_EQ(rd(0x07) & 0x01, 0x01u);
    EXPECT_EQ(rd(0x0D) & 0x04, 0x04u);  // aborted
}

TEST_F(Microdrive, SavedStateVersion)
{
    std::vector<uint8_t> bytes;
    int instance = -1;
    for (SaveStateEntry *se = first_se; se; se = se->next)
        if (!strcmp(se->idstr, "microdrive") && se->opaque == card->state)
            instance = se->instance_id;
    EXPECT_EQ(harness::save_and_load("microdrive", instance, &bytes), 0);
    EXPECT_EQ(harness::load_section("microdrive", instance, 1, bytes), -22);
}

}  // namespace
