// IDE disks and the bus-master engine, driven by a scripted guest through
// the task-file ports, the data port and PRD tables in guest RAM; what the
// guest reads and writes is compared with the image.
#include "dm/hw/storage/storage_fixture.h"

#include "dm/block/aio.h"
#include "dm/settings.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using harness::in;
using harness::out;

// Checks the IDE model from the guest's side: each test programs registers, runs a command and
// compares status, interrupt level, guest RAM or the image file with expected values. The Ide
// fixture starts a machine with one 2048-sector disk as primary master, while IdeUnplug tests
// choose their own drives. DMA tests lay out a PRD table in RAM, issue the ATA command, start the
// bus master and let run_dma finish the work. Reading the status register at P + 7 also lowers the
// interrupt line, so tests that check the line sample it before that read. Frequent status values
// are 0x50 for ready, 0x58 for data wanted, 0x41 for an aborted command and 0xD8 for a DMA command
// in progress.
constexpr uint32_t P = 0x1F0;     // primary command block
constexpr uint32_t PCTL = 0x3F6;  // primary control
constexpr int DISK_SECTORS = 2048;

// Every test gets a fresh machine whose slot 0 holds disk.img, so the expected contents can be
// read straight from that file.
class Ide : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        make_image("disk.img", DISK_SECTORS);
        disk = open_drive("disk.img");
        start({disk});
    }
    uint16_t word(const std::vector<uint8_t> &b, int w) { return uint16_t(b[2 * w] | b[2 * w + 1] << 8); }
    std::string identify_string(const std::vector<uint8_t> &b, int first, int words)
    {
        std::string s;
        // ATA strings keep the first character of each pair in the high byte of the word, so the
        // bytes are swapped back here.
        for (int w = first; w < first + words; w++) {
            s += char(b[2 * w + 1]);
            s += char(b[2 * w]);
        }
        return s;
    }
    // Starts a bus-master transfer of the primary channel.
    void bm_start(uint32_t prd, bool to_memory)
    {
        // The table address has to be in place before the start bit is written, because with a
        // command already waiting the start sets the transfer going. Bit 3 of the command selects
        // the direction towards memory.
        out(BM_BASE + 4, prd, 4);
        out(BM_BASE, (to_memory ? 0x08 : 0) | 1);
    }
    BlockDriverState *disk = nullptr;
};

TEST_F(Ide, IdentifyDescribesTheDisk)
{
    out(P + 6, 0xA0);
    out(P + 7, 0xEC);
    // The level is sampled on both sides of a status read to show that the read itself
    // acknowledges the interrupt.
    EXPECT_EQ(irq_level(14), 1);
    EXPECT_EQ(in(P + 7), 0x58u);
    EXPECT_EQ(irq_level(14), 0);
    std::vector<uint8_t> id = pio_read_block(P, 512);
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(word(id, 0), 0x0040);
    // With 16 heads and 63 sectors a cylinder holds 1008 sectors, so 2048 sectors give 2 whole
    // cylinders.
    EXPECT_EQ(word(id, 1), DISK_SECTORS / 1008);
    EXPECT_EQ(word(id, 3), 16);
    EXPECT_EQ(word(id, 6), 63);
    EXPECT_EQ(word(id, 47), 0x8010);
    EXPECT_EQ(word(id, 49), 0x0B00);
    EXPECT_EQ(word(id, 59), 0x0110);
    EXPECT_EQ(word(id, 60) | word(id, 61) << 16, DISK_SECTORS);
    EXPECT_EQ(word(id, 85), 0x4000);
    EXPECT_EQ(word(id, 88), 0x203F);
    EXPECT_EQ(word(id, 100), DISK_SECTORS);
    char serial[21];
    // The expected serial is GF and the drive number padded with zeros to five digits, then spaces
    // up to 20 characters; drive 1 gives GF00001.
    snprintf(serial, sizeof serial, "%-20s", ("GF" + std::string(5 - std::to_string(d->ide_if[0].drive_serial).size(), '0') + std::to_string(d->ide_if[0].drive_serial)).c_str());
    EXPECT_EQ(identify_string(id, 10, 10), serial);
    EXPECT_EQ(identify_string(id, 23, 4), "0.9.1   ");
    EXPECT_EQ(identify_string(id, 27, 20), "GORF HARDDISK" + std::string(27, ' '));
}

TEST_F(Ide, TransferModeShowsInTheCachedIdentifyButWriteCacheDoesNot)
{
    // This first IDENTIFY matters: it makes the drive build its cached data, so that the feature
    // changes below are tested against the cache.
    out(P + 7, 0xEC);
    pio_read_block(P, 512);
    out(P + 1, 0x02);  // write cache on
    out(P + 7, 0xEF);
    out(P + 1, 0x03);  // UDMA mode 2
    out(P + 2, 0x42);
    out(P + 7, 0xEF);
    EXPECT_EQ(in(P + 7), 0x50u);
    out(P + 7, 0xEC);
    std::vector<uint8_t> id = pio_read_block(P, 512);
    EXPECT_EQ(word(id, 85), 0x4000);
    // The value 0x42 is transfer class 0x40 with mode 2, and the selected mode appears as bit 8 +
    // 2 = 10. Word 85 stays as it was although the write cache was switched on.
    EXPECT_EQ(word(id, 88), 0x003F | 1 << 10);
    out(P + 1, 0x03);
    out(P + 2, 0x48);  // no such class
    out(P + 7, 0xEF);
    EXPECT_EQ(in(P + 7), 0x41u);
    EXPECT_EQ(in(P + 1), 0x04u);
}

TEST_F(Ide, PioReadsSectorsInLbaAndChs)
{
    ata_select_lba(P, 0, 100, 3, false);
    out(P + 7, 0x20);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(in(P + 7), 0x58u) << i;
        EXPECT_EQ(pio_read_block(P, 512), read_file("disk.img", (100 + i) * 512, 512)) << i;
    }
    EXPECT_EQ(in(P + 7), 0x50u);
    // The address registers advance with the transfer and end one past the last sector read: 100 +
    // 3 = 103.
    EXPECT_EQ(in(P + 3), 103u);
    // Cylinder 1, head 2, sector 5 with 16 heads and 63 sectors.
    out(P + 6, 0xA2);
    out(P + 2, 1);
    out(P + 3, 5);
    out(P + 4, 1);
    out(P + 5, 0);
    out(P + 7, 0x20);
    // CHS sectors count from 1, so sector 5 adds 4: (1 × 16 + 2) × 63 + 4 = linear sector 1138.
    EXPECT_EQ(pio_read_block(P, 512), read_file("disk.img", ((1 * 16 + 2) * 63 + 4) * 512, 512));
}

TEST_F(Ide, ReadMultipleDeliversBlocksOfTheChosenSize)
{
    out(P + 2, 4);
    out(P + 7, 0xC6);
    ata_select_lba(P, 0, 8, 10, false);
    out(P + 7, 0xC4);
    std::vector<uint8_t> all;
    int interrupts = 0;
    // Ten sectors in blocks of four leave a short last block of two. There is one interrupt per
    // block, not per sector, and the level is added up before the status read that clears it.
    for (int block : {4, 4, 2}) {
        interrupts += irq_level(14);
        in(P + 7);
        std::vector<uint8_t> b = pio_read_block(P, block * 512);
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(interrupts, 3);
    EXPECT_EQ(all, read_file("disk.img", 8 * 512, 10 * 512));
}

TEST_F(Ide, SectorCountZeroMeans256)
{
    ata_select_lba(P, 0, 0, 0, false);
    out(P + 7, 0x20);
    for (int i = 0; i < 256; i++)
        pio_read_block(P, 512);
    EXPECT_EQ(in(P + 7), 0x50u);
    // The final address 256 shows as 0 in the sector number register and 1 in the cylinder low
    // register.
    EXPECT_EQ(in(P + 3) | in(P + 4) << 8, 256u);
}

TEST_F(Ide, PioWritesLandInTheImage)
{
    // The expected image is made with dd from the same random data, so the final cmp also catches
    // writes that land outside sectors 40 to 42.
    ASSERT_EQ(sh("cp disk.img expect.img && head -c 1536 /dev/urandom > data.bin && "
                 "dd if=data.bin of=expect.img bs=512 seek=40 conv=notrunc status=none"),
              0);
    std::vector<uint8_t> data = read_file("data.bin", 0, 1536);
    ata_select_lba(P, 0, 40, 3, true);
    out(P + 7, 0x34);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(in(P + 7), 0x58u);
        pio_write_block(P, std::vector<uint8_t>(data.begin() + i * 512, data.begin() + (i + 1) * 512));
    }
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(sh("cmp disk.img expect.img"), 0);
}

TEST_F(Ide, Win2kHackDelaysEverySixteenthWriteBlock)
{
    // This is a global switch, so it is set back to 0 at the end to keep later tests unaffected.
    // The checks in between are non-fatal, so a failing one still reaches that line.
    win2k_install_hack = 1;
    ata_select_lba(P, 0, 0, 17, false);
    out(P + 7, 0x30);
    std::vector<uint8_t> zero(512);
    for (int i = 1; i <= 17; i++) {
        // Clears the interrupt of the previous block; without this read the level checked below
        // could be a leftover.
        in(P + 7);
        pio_write_block(P, zero);
        EXPECT_EQ(irq_level(14), i == 16 ? 0 : 1) << i;
        if (i == 16) {
            // The interrupt of block 16 is held back by a timer, so it appears only once virtual
            // time moves on.
            harness::advance_vm_time(1000000);
            EXPECT_EQ(irq_level(14), 1);
        }
    }
    win2k_install_hack = 0;
}

TEST_F(Ide, SetMultipleModeAcceptsPowersOfTwoUpTo16)
{
    // A count of 0 is accepted as well; 3 is not a power of two and 32 exceeds the limit of 16, so
    // both abort.
    struct { int n; uint32_t status; } cases[] = {
        {0, 0x40}, {1, 0x40}, {2, 0x40}, {4, 0x40}, {8, 0x40}, {16, 0x40}, {3, 0x41}, {32, 0x41}};
    for (auto c : cases) {
        out(P + 2, c.n);
        out(P + 7, 0xC6);
        EXPECT_EQ(in(P + 7), c.status) << c.n;
    }
}

TEST_F(Ide, ReadNativeMaxInChsGivesTheLastSector)
{
    out(P + 6, 0xA0);
    out(P + 7, 0xF8);
    // The last sector is 2047: cylinder 2047 / 1008 = 2, remainder 31, hence head 0 and sector 31
    // + 1 = 32.
    int64_t last = DISK_SECTORS - 1;
    EXPECT_EQ(in(P + 4) | in(P + 5) << 8, uint32_t(last / (16 * 63)));
    EXPECT_EQ(in(P + 6) & 0x0F, uint32_t(last % (16 * 63) / 63));
    EXPECT_EQ(in(P + 3), uint32_t(last % 63 + 1));
}

// Requests outside the disk abort; nothing outside the image changes.
TEST_F(Ide, AddressesOutsideTheDiskAbort)
{
    // The cases cover a start right at the end, a range that begins inside and crosses the end,
    // and an address that fits only in 48 bits.
    struct { const char *name; uint64_t lba; uint32_t count; bool lba48; uint8_t command; } cases[] = {
        {"read past end", DISK_SECTORS, 1, false, 0x20},
        {"read multiple across end", DISK_SECTORS - 2, 8, false, 0xC4},
        {"48-bit far", 1ull << 40, 1, true, 0x24},
        {"write past end", DISK_SECTORS, 1, true, 0x34},
    };
    ASSERT_EQ(sh("cp disk.img before.img"), 0);
    for (auto c : cases) {
        ata_select_lba(P, 0, c.lba, c.count, c.lba48);
        out(P + 7, c.command);
        // The write takes its data block first, and the abort is visible after that block has been
        // delivered.
        if (c.command == 0x34)
            pio_write_block(P, std::vector<uint8_t>(512, 0xAB));
        EXPECT_EQ(in(P + 7), 0x41u) << c.name;
        EXPECT_EQ(in(P + 1), 0x04u) << c.name;
    }
    // CHS sector 0 lies before the disk.
    out(P + 6, 0xA0);
    // Sector numbers start at 1, so sector 0 of cylinder 0 and head 0 works out as linear address
    // -1.
    out(P + 2, 1);
    out(P + 3, 0);
    out(P + 4, 0);
    out(P + 5, 0);
    out(P + 7, 0x20);
    EXPECT_EQ(in(P + 7), 0x41u);
    EXPECT_EQ(sh("cmp disk.img before.img"), 0);
}

TEST_F(Ide, StatusOfAMissingSlaveReadsZero)
{
    // Bit 4 of the drive register selects the slave, and this machine has none.
    out(P + 6, 0xB0);
    EXPECT_EQ(in(P + 7), 0u);
    EXPECT_EQ(in(PCTL), 0u);
    // A driver's presence check (a pattern written to the sector count and
    // number) and a reset's signature find nothing there.
    out(P + 2, 0x55);
    out(P + 3, 0xAA);
    EXPECT_EQ(in(P + 2), 0u);
    EXPECT_EQ(in(P + 3), 0u);
    // The reset is pulsed while the slave is still selected; it must not make a signature appear
    // there, yet the master has to show its own once it is selected again.
    out(PCTL, 0x04);
    out(PCTL, 0x00);
    for (unsigned reg = 1; reg <= 5; reg++)
        EXPECT_EQ(in(P + reg), 0u) << reg;
    out(P + 7, 0xEC);  // ignored: no drive
    EXPECT_EQ(in(P + 7), 0u);
    out(P + 6, 0xA0);
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(in(P + 2), 1u) << "the master's signature";
    // The secondary channel has no drive at all.
    EXPECT_EQ(in(0x177), 0u);
    EXPECT_EQ(in(0x172), 0u);
}

// Firmware sets SRST with the slave selected and waits for BSY before it
// clears the reset: the busy master answers for the missing slave then.
TEST_F(Ide, MissingSlaveShowsTheResetBusy)
{
    out(P + 6, 0xB0);
    // The value 0x06 sets reset and interrupt disable together, and 0x90 is busy plus seek.
    // Writing 0x02 afterwards ends the reset with interrupts still disabled.
    out(PCTL, 0x06);
    EXPECT_EQ(in(P + 7), 0x90u);
    EXPECT_EQ(in(PCTL), 0x90u);
    out(PCTL, 0x02);
    EXPECT_EQ(in(P + 7), 0u);
    EXPECT_EQ(in(PCTL), 0u);
    out(P + 6, 0xA0);
    EXPECT_EQ(in(P + 7), 0x50u);
}

TEST_F(Ide, SectorCountWriteClearsBit7OfTheDriveRegister)
{
    out(P + 6, 0x40);
    // Bits 7 and 5 are forced on when the drive register is written, so 0x40 reads back as 0xE0.
    // The later sector count write removes only bit 7, which leaves 0x60.
    EXPECT_EQ(in(P + 6), 0xE0u);
    out(P + 2, 1);
    EXPECT_EQ(in(P + 6), 0x60u);
}

TEST_F(Ide, SoftwareResetSetsBusyThenTheSignature)
{
    out(PCTL, 0x04);
    // Busy holds for as long as the reset bit stays set; the signature is checked after the bit is
    // cleared.
    EXPECT_EQ(in(P + 7), 0x90u);
    EXPECT_EQ(in(P + 1), 0x01u);
    out(PCTL, 0x00);
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(in(P + 2), 1u);
    EXPECT_EQ(in(P + 4), 0u);
    // nIEN keeps the line low.
    out(PCTL, 0x02);
    // Command 0x10 would normally end with an interrupt, which makes it a simple probe for the
    // disable bit.
    out(P + 7, 0x10);
    EXPECT_EQ(irq_level(14), 0);
}

TEST_F(Ide, BusMasterRegisters)
{
    // The rows run in order and depend on each other. The table address drops its low two bits
    // (0x1235 becomes 0x1234). In the status register, bits 1 and 2 are cleared by writing 1, bits
    // 5 and 6 hold what is written, and the active bit 0 ignores writes, so 0x66 reads as 0x60 and
    // 0x07 later leaves 0x01. The command register keeps only start and direction, so 0xFF becomes
    // 0x09. The last rows check the secondary channel's address register with a 16-bit write.
    EXPECT_EQ(harness::play({
                  {harness::io::out, BM_BASE + 4, 4, 0x1235, 0},
                  {harness::io::in, BM_BASE + 4, 4, 0, 0x1234},
                  {harness::io::in, BM_BASE + 5, 1, 0, 0x12},
                  {harness::io::out, BM_BASE + 2, 1, 0x66, 0},
                  {harness::io::in, BM_BASE + 2, 1, 0, 0x60},
                  {harness::io::in, BM_BASE + 1, 1, 0, 0xFF},
                  {harness::io::out, BM_BASE, 1, 0xFF, 0},
                  {harness::io::in, BM_BASE, 1, 0, 0x09},
                  {harness::io::in, BM_BASE + 2, 1, 0, 0x61},
                  {harness::io::out, BM_BASE + 2, 1, 0x07, 0},
                  {harness::io::in, BM_BASE + 2, 1, 0, 0x01},
                  {harness::io::out, BM_BASE + 0x0C, 2, 0xBEEF, 0},
                  {harness::io::in, BM_BASE + 0x0C, 4, 0, 0xBEEC},
              }),
              "");
}

TEST_F(Ide, DmaReadFollowsThePrdTable)
{
    // 300 sectors over three regions, the middle one of 64 KB (count 0).
    put_prd(*ram, 0x1000, 0x100000, 0x8000, false);
    // A count of 0 stands for 65536 bytes, so the regions hold 0x8000, 0x10000 and the remaining
    // 0xD800 of 0x25800 bytes. The 300 sectors also exceed the 256 that io_buffer holds, so the
    // position in the table has to survive from one request to the next.
    put_prd(*ram, 0x1008, 0x200000, 0, false);
    put_prd(*ram, 0x1010, 0x300000, 300 * 512 - 0x18000, true);
    ata_select_lba(P, 0, 500, 300, true);
    out(P + 7, 0x25);
    EXPECT_EQ(in(P + 7), 0xD8u);
    bm_start(0x1000, true);
    run_dma();
    // The mask 0x05 picks interrupt and active: the transfer must have raised the first and
    // dropped the second.
    EXPECT_EQ(in(BM_BASE + 2) & 0x05, 0x04u);
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(irq_level(14), 0);
    std::vector<uint8_t> image = read_file("disk.img", 500 * 512, 300 * 512);
    EXPECT_EQ(memcmp(ram->at(0x100000), image.data(), 0x8000), 0);
    EXPECT_EQ(memcmp(ram->at(0x200000), image.data() + 0x8000, 0x10000), 0);
    EXPECT_EQ(memcmp(ram->at(0x300000), image.data() + 0x18000, 300 * 512 - 0x18000), 0);
    // The 48-bit address ends at 500 + 300 = 800.
    EXPECT_EQ(in(P + 3) | in(P + 4) << 8, 800u);
}

TEST_F(Ide, DmaStartedBeforeTheCommandRunsAtOnce)
{
    put_prd(*ram, 0x1000, 0x100000, 512 * 512, true);  // odd count rounds down
    // The odd count 0xFFFF is used as 0xFFFE, and the following regions are spaced by 0xFFFE. If
    // it were not rounded, the data in RAM would be shifted against the image from the second
    // region on.
    put_prd(*ram, 0x1000, 0x100000, 0xFFFF, false);
    for (int i = 1; i < 8; i++)
        put_prd(*ram, 0x1000 + 8 * i, 0x100000 + 0xFFFE * i, 0xFFFE, i == 7);
    // With no command pending, the start only arms the channel; the READ DMA written below then
    // begins moving data without another bus-master write.
    bm_start(0x1000, true);
    ata_select_lba(P, 0, 1000, 512, true);  // two requests of 256 sectors
    out(P + 7, 0x25);
    run_dma();
    EXPECT_EQ(in(P + 7), 0x50u);
    std::vector<uint8_t> image = read_file("disk.img", 1000 * 512, 512 * 512);
    EXPECT_EQ(memcmp(ram->at(0x100000), image.data(), 512 * 512), 0);
    EXPECT_EQ(in(P + 3) | in(P + 4) << 8, 1512u);
}

TEST_F(Ide, DmaWriteReachesTheImage)
{
    ASSERT_EQ(sh("cp disk.img expect.img && head -c 65536 /dev/urandom > data.bin && "
                 "dd if=data.bin of=expect.img bs=512 seek=7 conv=notrunc status=none"),
              0);
    std::vector<uint8_t> data = read_file("data.bin", 0, 65536);
    memcpy(ram->at(0x400000), data.data(), data.size());
    put_prd(*ram, 0x2000, 0x400000, 0x4000, false);
    // The regions adjoin, and 0x4000 + 0xC000 bytes make exactly the 128 sectors of the command.
    put_prd(*ram, 0x2008, 0x404000, 0xC000, true);
    ata_select_lba(P, 0, 7, 128, true);
    out(P + 7, 0x35);
    bm_start(0x2000, false);
    run_dma();
    EXPECT_EQ(in(BM_BASE + 2) & 0x05, 0x04u);
    EXPECT_EQ(in(P + 7), 0x50u);
    EXPECT_EQ(sh("cmp disk.img expect.img"), 0);
}

TEST_F(Ide, DmaPastTheEndAbortsAndLeavesTheChannelActive)
{
    put_prd(*ram, 0x1000, 0x100000, 0x2000, true);
    // Only 2 of the 16 requested sectors exist.
    ata_select_lba(P, 0, DISK_SECTORS - 2, 16, false);
    out(P + 7, 0xC8);
    bm_start(0x1000, true);
    run_dma();
    EXPECT_EQ(in(P + 7), 0x41u);
    EXPECT_EQ(in(P + 1), 0x04u);
    // An abort does not clear the active bit; it stays set until the guest writes 0 to the command
    // register.
    EXPECT_EQ(in(BM_BASE + 2) & 0x01, 0x01u);
    out(BM_BASE, 0);
    EXPECT_EQ(in(BM_BASE + 2) & 0x01, 0x00u);
}

// A table shorter than the transfer ends it silently; one that never ends
// is cut at 512 entries; regions off guest RAM take nothing.
TEST_F(Ide, BadPrdTablesEndTheTransferWithoutTouchingOtherMemory)
{
    struct { const char *name; int entries; uint32_t addr; uint32_t count; bool last; uint32_t status; } cases[] = {
        {"too short", 1, 0x100000, 512, true, 0xD8},
        {"never ends", 600, 0x100000, 2, false, 0xD8},
        {"off guest RAM", 1, 0xF0000000, 0, false, 0x50},
    };
    for (auto c : cases) {
        memset(ram->at(0x100000), 0, 0x1000);
        // Entries of the previous case are wiped, so a shorter table cannot run on into them; 600
        // entries take 4800 bytes of the 0x2000 cleared.
        memset(ram->at(0x8000), 0, 0x2000);
        for (int i = 0; i < c.entries; i++)
            put_prd(*ram, 0x8000 + 8 * i, c.addr + (c.count ? c.count * i : 0), c.count,
                    c.last && i == c.entries - 1);
        ata_select_lba(P, 0, 0, 3, false);
        out(P + 7, 0xC8);
        bm_start(0x8000, true);
        run_dma();
        EXPECT_EQ(in(BM_BASE + 2) & 0x05, 0x04u) << c.name;
        EXPECT_EQ(in(P + 7), c.status) << c.name;  // a short table leaves the drive busy
        // The expected amount follows from the table: 512 entries of 2 bytes make 1024 bytes, the
        // short table allows 512, and the region outside RAM receives none. The off-RAM case still
        // ends with status 0x50, since its 64 KB region covers all three sectors.
        size_t written = c.entries == 600 ? 1024 : c.addr == 0x100000 ? 512 : 0;
        std::vector<uint8_t> image = read_file("disk.img", 0, written);
        EXPECT_EQ(memcmp(ram->at(0x100000), image.data(), written), 0) << c.name;
        // The kilobyte after the expected data must still be zero, which shows that the transfer
        // stopped exactly there.
        EXPECT_EQ(memcmp(ram->at(0x100000 + written), std::vector<uint8_t>(1024).data(), 1024), 0)
            << c.name;
        // Acknowledges the interrupt and error bits, so the next case cannot pass on an old
        // interrupt bit, and then stops the channel.
        out(BM_BASE + 2, 0x06);
        out(BM_BASE, 0);
    }
}

TEST_F(Ide, StoppingTheChannelDuringTheFlushCancelsIt)
{
    put_prd(*ram, 0x1000, 0x100000, 512, true);
    ata_select_lba(P, 0, 3, 1, false);
    out(P + 7, 0xCA);
    bm_start(0x1000, false);
    // Completions are taken one at a time until no sectors remain but a request is still held,
    // which is the flush after the data write. The bound of 100 keeps a failure from looping
    // forever.
    for (int i = 0; i < 100 && !(d->bmdma[0].aiocb && d->ide_if[0].nsector == 0); i++) {
        raw_aio_wait_any();
    }
    ASSERT_EQ(d->ide_if[0].nsector, 0u);
    out(BM_BASE, 0);
    raw_aio_wait_any();
    // After the cancel no completion step runs for this command, so the drive stays busy and no
    // interrupt arrives.
    EXPECT_EQ(in(P + 7), 0xD8u);
    EXPECT_EQ(irq_level(14), 0);
}

class IdeUnplug : public StorageTest {};

TEST_F(IdeUnplug, AuxDetachKeepsThePrimaryMasterAndCdroms)
{
    make_image("a.img", 64);
    make_image("b.img", 64);
    make_image("c.img", 64);
    // List positions are drive slots: 0 and 1 are the primary master and slave, 2 and 3 the
    // secondary pair, and nullptr leaves a slot empty.
    start({open_drive("a.img"), nullptr, open_drive("b.img"), open_drive("c.img", BDRV_TYPE_CDROM)});
    ide_unplug_aux_harddisks();
    EXPECT_NE(d->ide_if[0].bs, nullptr);
    EXPECT_EQ(d->ide_if[2].bs, nullptr);
    EXPECT_NE(d->ide_if[3].bs, nullptr);
    EXPECT_EQ(d->ide_if[2].lcyl, 0xFF);  // an empty slot's signature
    ide_unplug_harddisks();
    // Unlike the auxiliary detach, this one takes the primary master too, while the CD-ROM
    // remains.
    EXPECT_EQ(d->ide_if[0].bs, nullptr);
    EXPECT_NE(d->ide_if[3].bs, nullptr);
}

TEST_F(IdeUnplug, SavedStateRoundTrips)
{
    make_image("a.img", 64);
    start({open_drive("a.img")});
    // Each write leaves a mark in a different part of the state: the block size in the drive, the
    // table address in the bus master and the selected slave in the channel.
    out(P + 2, 8);
    out(P + 7, 0xC6);
    out(BM_BASE + 4, 0x5678, 4);
    out(P + 6, 0xB0);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(harness::save_and_load("ide", 0, &bytes), 0);
    EXPECT_EQ(d->ide_if[0].mult_sectors, 8);
    EXPECT_EQ(d->bmdma[0].addr, 0x5678u);
    // The selection is a pointer within the drive array, so loading has to make it point at slot 1
    // again.
    EXPECT_EQ(d->ide_if[0].cur_drive, &d->ide_if[1]);
    // The same bytes offered as version 3 must be refused with -22.
    EXPECT_EQ(harness::load_section("ide", 0, 3, bytes), -22);
}

}  // namespace

namespace {

// qcow2 reads of unallocated clusters complete inside the submitting call;
// the channel then holds no stale handle and the transfer still finishes.
TEST_F(IdeUnplug, DmaOverAFormatThatCompletesAtOnce)
{
    BlockDriver *qcow2 = bdrv_find_format("qcow2");
    ASSERT_NE(qcow2, nullptr);
    // A new image has no clusters allocated, so the reads below return zeros without touching the
    // file's data.
    ASSERT_EQ(bdrv_create(qcow2, path("q.qcow2").c_str(), 4096, nullptr, 0), 0);
    BlockDriverState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open2(bs, path("q.qcow2").c_str(), BDRV_OPEN_READ_WRITE, qcow2), 0);
    start({bs});
    // RAM is filled with 0xEE first, so the zeros found at the end prove that the transfer wrote
    // them.
    memset(ram->at(0x100000), 0xEE, 512 * 512);
    for (int i = 0; i < 8; i++)
        put_prd(*ram, 0x1000 + 8 * i, 0x100000 + 0x10000 * i, 0, i == 7);
    // At 512 sectors the transfer needs two requests of 256, so the second is submitted from
    // within a completion that itself ran inside the first call.
    ata_select_lba(P, 0, 0, 512, true);
    out(P + 7, 0x25);
    out(BM_BASE + 4, 0x1000, 4);
    out(BM_BASE, 0x09);
    run_dma();
    EXPECT_EQ(in(P + 7), 0x50u);
    // A handle stored after its request had already completed would remain here.
    EXPECT_EQ(d->bmdma[0].aiocb, nullptr);
    EXPECT_EQ(in(BM_BASE + 2) & 0x05, 0x04u);
    EXPECT_EQ(memcmp(ram->at(0x100000), std::vector<uint8_t>(512 * 512).data(), 512 * 512), 0);
    bdrv_close(bs);
}

}  // namespace
